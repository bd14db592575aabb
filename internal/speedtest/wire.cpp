#include "speedtest/wire.h"

#include <algorithm>

namespace tarnvelle::speedtest {
namespace {

uint64_t get64(std::span<const uint8_t> b, size_t off) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = v << 8 | b[off + i];
  return v;
}
uint32_t get32(std::span<const uint8_t> b, size_t off) {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) v = v << 8 | b[off + i];
  return v;
}
uint16_t get16(std::span<const uint8_t> b, size_t off) {
  return static_cast<uint16_t>(b[off] << 8 | b[off + 1]);
}

void put64(std::span<uint8_t> b, size_t off, uint64_t v) {
  for (size_t i = 0; i < 8; ++i) b[off + i] = static_cast<uint8_t>(v >> (56 - 8 * i));
}
void put32(std::span<uint8_t> b, size_t off, uint32_t v) {
  for (size_t i = 0; i < 4; ++i) b[off + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
void put16(std::span<uint8_t> b, size_t off, uint16_t v) {
  b[off] = static_cast<uint8_t>(v >> 8);
  b[off + 1] = static_cast<uint8_t>(v);
}

// A zeroed datagram of `len` bytes with the header and the test identifier written.
std::vector<uint8_t> start(uint8_t type, size_t len, uint64_t test_id) {
  std::vector<uint8_t> b(len, 0);
  std::copy(Magic.begin(), Magic.end(), b.begin());
  b[4] = Version;
  b[5] = type;
  put64(b, 8, test_id);
  return b;
}

}  // namespace

base::Result<uint8_t> CheckHeader(std::span<const uint8_t> b) {
  if (b.size() < HeaderLen) return base::Failf("speedtest: короткий пакет {}", b.size());
  if (!std::equal(Magic.begin(), Magic.end(), b.begin())) {
    return base::Fail("speedtest: чужой magic");
  }
  if (b[4] != Version) return base::Failf("speedtest: версия {} (ожидалась {})", b[4], Version);
  return b[5];
}

base::Result<Message> Parse(std::span<const uint8_t> b) {
  auto type = CheckHeader(b);
  if (!type) return base::Fail(type.error());
  Message m;
  m.Type = *type;
  auto need = [&](size_t len, std::string_view what) -> base::Status {
    if (b.size() < len) return base::Failf("speedtest: короткий {}", what);
    m.TestID = get64(b, 8);
    return base::Ok();
  };
  base::Status ok;
  switch (m.Type) {
    case MsgHello:
      if (ok = need(HelloLen, "HELLO"); ok) {
        m.DurationMs = get32(b, 16);
        m.Size = get16(b, 20);
        m.RateBps = get32(b, 22);
        m.Direction = b[26];
      }
      break;
    case MsgAck:
      ok = need(AckLen, "ACK");
      break;
    case MsgReject:
      if (ok = need(RejectLen, "REJECT"); ok) {
        m.Code = b[16];
        m.Reason.assign(reinterpret_cast<const char*>(b.data()) + RejectLen, b.size() - RejectLen);
      }
      break;
    case MsgData:
      if (ok = need(DataHdrLen, "DATA"); ok) {
        m.Seq = get64(b, 16);
        m.Ts = get64(b, 24);
      }
      break;
    case MsgStop:
    case MsgStopBack:
      if (ok = need(StopLen, "тип " + std::to_string(m.Type)); ok) m.Sent = get64(b, 16);
      break;
    case MsgReport:
      if (ok = need(ReportLen, "REPORT"); ok) {
        m.Received = get64(b, 16);
        m.Packets = get64(b, 24);
        m.MaxSeq = get64(b, 32);
        m.Bytes = get64(b, 40);
        m.StartNs = get64(b, 48);
        m.EndNs = get64(b, 56);
      }
      break;
    default:
      return base::Failf("speedtest: неизвестный тип {}", m.Type);
  }
  if (!ok) return base::Fail(ok.error());
  return m;
}

std::vector<uint8_t> EncodeHello(const Hello& h) {
  auto b = start(MsgHello, HelloLen, h.TestID);
  put32(b, 16, h.DurationMs);
  put16(b, 20, h.Size);
  put32(b, 22, h.RateBps);
  b[26] = h.Direction;
  return b;
}

std::vector<uint8_t> EncodeAck(uint64_t test_id) { return start(MsgAck, AckLen, test_id); }

std::vector<uint8_t> EncodeReject(uint64_t test_id, uint8_t code, std::string_view reason) {
  auto b = start(MsgReject, RejectLen + reason.size(), test_id);
  b[16] = code;
  std::copy(reason.begin(), reason.end(), b.begin() + RejectLen);
  return b;
}

std::vector<uint8_t> EncodeStop(uint8_t type, uint64_t test_id, uint64_t sent) {
  auto b = start(type, StopLen, test_id);
  put64(b, 16, sent);
  return b;
}

std::vector<uint8_t> EncodeReport(const Report& r) {
  auto b = start(MsgReport, ReportLen, r.TestID);
  put64(b, 16, r.Received);
  put64(b, 24, r.Received);
  put64(b, 32, r.MaxSeq);
  put64(b, 40, r.Bytes);
  put64(b, 48, r.StartNs);
  put64(b, 56, r.EndNs);
  return b;
}

void PutDataHeader(std::span<uint8_t> b, uint64_t test_id) {
  std::copy(Magic.begin(), Magic.end(), b.begin());
  b[4] = Version;
  b[5] = MsgData;
  b[6] = b[7] = 0;
  put64(b, 8, test_id);
}

void PutDataSeq(std::span<uint8_t> b, uint64_t seq, uint64_t ts_ns) {
  put64(b, 16, seq);
  put64(b, 24, ts_ns);
}

}  // namespace tarnvelle::speedtest
