// The speed test's datagrams: one common 8-byte header ("QZSP", version, type, two reserved
// bytes) followed by the body of one of seven messages, all integers big-endian and unsigned,
// times in Unix nanoseconds. Every datagram of a test carries the client's 8-byte test
// identifier right after the header.
//
// The encoders write exactly the length each message has on the wire; `Parse` accepts a datagram
// at least as long as its type needs and ignores what follows (except a reject's reason, which
// runs to the end). Everything here is pure and may be used from any thread.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnvelle::speedtest {

inline constexpr std::array<uint8_t, 4> Magic = {'Q', 'Z', 'S', 'P'};
inline constexpr uint8_t Version = 1;
// The responder's UDP port.
inline constexpr int Port = 51999;

inline constexpr size_t HeaderLen = 8;
// The meaningful part of a data datagram, and its shortest length.
inline constexpr size_t DataHdrLen = 32;
inline constexpr size_t ReportLen = 64;
inline constexpr size_t HelloLen = 27;
inline constexpr size_t AckLen = 16;
inline constexpr size_t RejectLen = 17;  // without the reason text
inline constexpr size_t StopLen = 24;    // stop and stop-back alike

// Bounds of a test: the requested data datagram length, one measuring phase, a pacing rate.
inline constexpr int MinSize = 64;
inline constexpr int MaxSize = 1400;
inline constexpr std::chrono::milliseconds MaxDuration{15000};
inline constexpr uint64_t MaxRateBps = 1'000'000'000;

// How long a client waits for the answer to its hello. A hello that waited in the responder's
// socket longer than this has nobody left to answer.
inline constexpr std::chrono::milliseconds AckWait{3000};

// Every reader receives into a buffer of this size; a longer datagram is cut to it.
inline constexpr size_t RecvBufferLen = 2048;

enum MsgType : uint8_t {
  MsgHello = 1,     // client: asks for a test
  MsgAck = 2,       // responder: accepts it
  MsgReject = 3,    // responder: refuses it, with a code and a reason
  MsgData = 4,      // the sending side of a phase: counted filler
  MsgStop = 5,      // client: ends its send phase
  MsgReport = 6,    // responder: what it received in the client's send phase
  MsgStopBack = 7,  // responder: ends its send phase
};

enum Direction : uint8_t {
  DirTX = 1,    // the client sends, the responder receives
  DirRX = 2,    // the responder sends, the client receives
  DirBoth = 3,  // first as DirTX, then as DirRX
};

enum RejectCode : uint8_t {
  RejectBusy = 1,      // a test is already running
  RejectCooldown = 2,  // the same source finished a test less than `Cooldown` ago
};

// What any received datagram decodes into. Only the fields of its type are filled.
struct Message {
  uint8_t Type = 0;
  uint64_t TestID = 0;
  uint8_t Direction = 0;
  uint32_t DurationMs = 0;
  uint16_t Size = 0;
  uint32_t RateBps = 0;
  uint64_t Seq = 0;
  uint64_t Ts = 0;
  uint64_t Sent = 0;
  uint64_t Received = 0;
  uint64_t Packets = 0;
  uint64_t MaxSeq = 0;
  uint64_t Bytes = 0;
  uint64_t StartNs = 0;
  uint64_t EndNs = 0;
  uint8_t Code = 0;
  std::string Reason;

  bool operator==(const Message&) const = default;
};

// The type byte of a datagram whose common header is sound.
base::Result<uint8_t> CheckHeader(std::span<const uint8_t> b);
// The message of one datagram; its errors only decide that the datagram is dropped.
base::Result<Message> Parse(std::span<const uint8_t> b);

struct Hello {
  uint64_t TestID = 0;
  uint32_t DurationMs = 0;
  uint16_t Size = 0;
  uint32_t RateBps = 0;
  uint8_t Direction = 0;
};
struct Report {
  uint64_t TestID = 0;
  uint64_t Received = 0;  // also written as the packet count
  uint64_t MaxSeq = 0;
  uint64_t Bytes = 0;
  uint64_t StartNs = 0;
  uint64_t EndNs = 0;
};

std::vector<uint8_t> EncodeHello(const Hello& h);
std::vector<uint8_t> EncodeAck(uint64_t test_id);
std::vector<uint8_t> EncodeReject(uint64_t test_id, uint8_t code, std::string_view reason);
// `type` is MsgStop or MsgStopBack.
std::vector<uint8_t> EncodeStop(uint8_t type, uint64_t test_id, uint64_t sent);
std::vector<uint8_t> EncodeReport(const Report& r);

// A data datagram is written in place: the header and identifier once, then the sequence number
// and send time before every send. REQUIRES: b.size() >= DataHdrLen and the bytes from DataHdrLen
// on already zero.
void PutDataHeader(std::span<uint8_t> b, uint64_t test_id);
void PutDataSeq(std::span<uint8_t> b, uint64_t seq, uint64_t ts_ns);

}  // namespace tarnvelle::speedtest
