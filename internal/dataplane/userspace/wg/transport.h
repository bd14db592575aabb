// Transport keys of one completed handshake and the transport data messages sealed and opened with
// them, with the sliding replay window and the trimming of a decrypted payload back to the packet
// that was sent.
//
// Transport data message (integers little-endian):
//   type u32 | receiver index u32 | counter u64 | payload padded to 16, encrypted | tag 16
// A keepalive has an empty payload and is exactly 32 bytes.
//
// Thread safety: each keypair has a lock for its sending side, held for the whole of every
// encode, and one for its receiving side, held for the whole of every decode, so that the replay
// test, the opening and the marking form one step while a sending thread and a receiving thread
// never wait for each other (the two sides share no state). A burst can also be sealed by several
// threads at once: the counters for it are taken under the sending lock in one step, and each
// thread seals its share with them through a `SealLane` of its own. `SenderIndex`, `ReceiverIndex`
// and `DataType` are set by the session before the keypair is shared and are read-only afterwards.
// The per-packet calls allocate nothing (the *Into forms); the cipher contexts live with the
// keypair.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "dataplane/userspace/wg/constants.h"
#include "dataplane/userspace/wg/crypto.h"

namespace tarnvelle::wg {

// Messages whose padded payload is at most this many bytes are sealed and opened by libsodium,
// larger ones by OpenSSL: libsodium's set-up per message is cheaper, OpenSSL's wide code paths
// win on long messages. Both are RFC 8439, so the bytes are the same either way.
inline constexpr size_t SmallMessageMax = 256;

class TransportKeys {
 public:
  ~TransportKeys();
  TransportKeys(const TransportKeys&) = delete;
  TransportKeys& operator=(const TransportKeys&) = delete;

  // Own index of the handshake; every received data message must carry it as receiver index.
  uint32_t SenderIndex = 0;
  // The peer's index, written into every sent data message.
  uint32_t ReceiverIndex = 0;
  // Type of sent data messages and the only type accepted: 4, or the cluster's substitute.
  uint32_t DataType = 0;

  // Size of the message that EncodeDataInto makes of a payload of n bytes.
  static size_t MessageSize(size_t payload_len);

  // Seals `payload` into `out`, which needs MessageSize(payload.size()) bytes; `payload` may
  // already sit at out + 16 (then it is not copied). Returns the message length. Fails with
  // "wg: sending counter exhausted" once 2^64 - 2^13 messages were sent, without using a counter.
  base::Result<size_t> EncodeDataInto(Bytes payload, std::span<uint8_t> out);
  base::Result<std::vector<uint8_t>> EncodeData(Bytes payload);

  // Takes up to `n` consecutive sending counters for a burst and returns the first and how many
  // were taken (fewer than `n` only just before exhaustion); each is then sealed with a SealLane.
  // Fails with "wg: sending counter exhausted" when none is left, without using a counter.
  struct CounterRange {
    uint64_t first = 0;
    size_t count = 0;
  };
  base::Result<CounterRange> ReserveCounters(size_t n);

  // Opens `msg` into `out` (at least msg.size() - 32 bytes; it may be msg + 16) and returns the
  // trimmed payload as a view into `out`: an IPv4 or IPv6 packet cut to its own length, an
  // in-tunnel probe record cut to 30 bytes, else empty (a keepalive or something unknown). A
  // failure changes nothing, so the genuine copy of a forged message is still accepted.
  base::Result<std::span<uint8_t>> DecodeDataInto(Bytes msg, std::span<uint8_t> out);
  base::Result<std::vector<uint8_t>> DecodeData(Bytes msg);
  // For a message an OpenLane opened: marks its counter as received, or fails as DecodeDataInto
  // does when the counter is outside the window or was already received.
  base::Status Accept(Bytes msg);

  // Fingerprints of the receiving and the sending key, for debug lines.
  std::pair<std::string, std::string> Fingerprints() const;

  // Reads under the lock, for statistics and tests.
  uint64_t SendingCounter() const;
  uint64_t Highest() const;

 private:
  friend base::Result<std::unique_ptr<TransportKeys>> DeriveTransportKeys(const Key&, bool,
                                                                          uint32_t, uint32_t);
  friend class TransportKeysTest;
  friend class SealLane;
  friend class OpenLane;
  TransportKeys() = default;

  // Whether `counter` may be accepted; changes nothing.
  bool replayOK(uint64_t counter) const;
  // Marks `counter` as received, sliding the window when it is new.
  void checkReplay(uint64_t counter);

  Key sending_{};
  Key receiving_{};

  mutable std::mutex send_mu_;  // guards sending_counter_ and seal_
  uint64_t sending_counter_ = 0;
  EVP_CIPHER_CTX* seal_ = nullptr;  // keyed with sending_

  mutable std::mutex recv_mu_;  // guards highest_, ring_ and open_
  uint64_t highest_ = 0;
  // Received counters: bit c % 64 of word (c / 64) % kRingWords stands for counter c. The ring
  // holds twice the window, so the counters within the window never share a word with older ones;
  // older bits are ignored (the window test comes first) and cleared as the highest advances.
  static constexpr size_t kRingWords = 2 * ReplayWindowWords;
  std::array<uint64_t, kRingWords> ring_{};
  EVP_CIPHER_CTX* open_ = nullptr;  // keyed with receiving_
};

// One thread's cipher state for one direction of a keypair: a copy of the key and a cipher
// context keyed with it, so that several threads work through one keypair's burst without
// sharing a context or a lock. Binding again to the same key costs nothing; the key is wiped when
// the lane is bound elsewhere or destroyed.
//
// Thread safety: used by one thread at a time.
class CipherLane {
 public:
  CipherLane(const CipherLane&) = delete;
  CipherLane& operator=(const CipherLane&) = delete;

 protected:
  CipherLane();
  ~CipherLane();
  // `index`: the receiver index the messages carry; `encrypt`: the direction.
  base::Status Bind(const Key& key, uint32_t type, uint32_t index, bool encrypt);

  Key key_{};
  uint32_t type_ = 0, index_ = 0;
  EVP_CIPHER_CTX* ctx_ = nullptr;
  bool encrypt_ = false;
  bool bound_ = false;
};

// Seals with counters taken with ReserveCounters. Bound once per burst.
class SealLane : public CipherLane {
 public:
  base::Status Bind(const TransportKeys& keys) {
    return CipherLane::Bind(keys.sending_, keys.DataType, keys.ReceiverIndex, true);
  }
  // Seals like EncodeDataInto, with a counter the caller reserved (each used once).
  base::Result<size_t> Seal(uint64_t counter, Bytes payload, std::span<uint8_t> out);
};

// Opens a burst's messages: only authenticates and decrypts; the caller then takes the messages
// to the keypair's Accept in the order they arrived, which keeps the replay window exact.
class OpenLane : public CipherLane {
 public:
  base::Status Bind(const TransportKeys& keys) {
    return CipherLane::Bind(keys.receiving_, keys.DataType, keys.SenderIndex, false);
  }
  // Checks the header against the bound keypair and opens the message into `out` as
  // DecodeDataInto does, without the replay window; returns the untrimmed plaintext.
  base::Result<std::span<uint8_t>> Open(Bytes msg, std::span<uint8_t> out);
};

// (T1, T2) = KDF2(chaining key, empty). The initiator sends with T1 and receives with T2, the
// responder the other way round. DataType is left 0 for the caller to set.
base::Result<std::unique_ptr<TransportKeys>> DeriveTransportKeys(const Key& chaining_key,
                                                                 bool initiator, uint32_t own_index,
                                                                 uint32_t peer_index);

// The decrypted payload cut back to the packet it carries (see DecodeDataInto).
std::span<uint8_t> TrimPayload(std::span<uint8_t> plain);

}  // namespace tarnvelle::wg
