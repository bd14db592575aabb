#include "dataplane/userspace/wg/codec.h"

#include <algorithm>
#include <cstring>

#include "dataplane/userspace/wg/bytes.h"
#include "dataplane/userspace/wg/constants.h"
#include "dataplane/userspace/wg/header_mask.h"

namespace tarnvelle::wg {
namespace {

// How many message bytes the protection covers: all of a handshake message, the 16-byte header of
// a data message (the rest is already ciphertext).
size_t ProtectedLen(uint32_t kind, size_t message_len) {
  if (kind == MessageHandshakeInitiation || kind == MessageHandshakeResponse ||
      kind == MessageHandshakeCookie) {
    return message_len;
  }
  return std::min(message_len, DataHeaderSize);
}

struct Row {
  uint32_t kind;
  size_t prefix;
  uint32_t type;
  size_t len;  // 0 = the rest of the datagram
};

}  // namespace

size_t ObfuscationParams::PrefixLen(uint32_t kind) const {
  switch (kind) {
    case MessageHandshakeInitiation:
      return S1;
    case MessageHandshakeResponse:
      return S2;
    case MessageHandshakeCookie:
      return S3;
    default:
      return S4;
  }
}

std::span<const uint8_t, SymmetricKeyLen> ObfuscationParams::ProtectionKey() const {
  return std::span<const uint8_t, SymmetricKeyLen>(
      reinterpret_cast<const uint8_t*>(HeaderProtectionKey.data()), SymmetricKeyLen);
}

bool ObfuscationParams::ProtectionOn(size_t prefix_len) const {
  return HeaderProtectionKey.size() == SymmetricKeyLen && prefix_len >= 12;
}

base::Result<uint32_t> randInt(int64_t n) {
  if (n <= 0) return 0;
  std::array<uint8_t, 4> b;
  if (auto st = secureRandom(b); !st) return std::unexpected(st.error());
  const uint32_t v = LoadLE32(b.data());
  return static_cast<uint32_t>(v % static_cast<uint64_t>(n));
}

base::Result<std::vector<uint8_t>> ObfuscationParams::JunkPacket() const {
  auto extra = randInt(int64_t{Jmax} - int64_t{Jmin} + 1);
  if (!extra) return std::unexpected(extra.error());
  std::vector<uint8_t> junk(std::max<size_t>(1, size_t{Jmin} + *extra));
  if (auto st = randomBytes(junk); !st) return std::unexpected(st.error());
  return junk;
}

base::Result<std::vector<std::vector<uint8_t>>> ObfuscationParams::EmitJunk() const {
  std::vector<std::vector<uint8_t>> out;
  if (Jc == 0 || Jmax == 0) return out;
  out.reserve(Jc);
  for (int i = 0; i < Jc; ++i) {
    auto j = JunkPacket();
    if (!j) return std::unexpected(j.error());
    out.push_back(std::move(*j));
  }
  return out;
}

base::Status ObfuscationParams::ObfuscateInPlace(std::span<uint8_t> datagram, uint32_t kind) const {
  const size_t s = PrefixLen(kind);
  if (datagram.size() < s) return Fail("obfs: datagram too short");
  std::span<uint8_t> msg = datagram.subspan(s);
  const size_t n = ProtectedLen(kind, msg.size());
  if (ProtectionOn(s) && n == HeaderMaskLen) {
    // A data header: the nonce (the first 12 prefix bytes) and its mask come ready-made.
    HeaderMask mask;
    if (auto st = NextHeaderMask(ProtectionKey(), datagram.first<HeaderNonceLen>(), mask); !st) {
      return st;
    }
    if (auto st = randomBytes(datagram.subspan(HeaderNonceLen, s - HeaderNonceLen)); !st) {
      return st;
    }
    for (size_t i = 0; i < HeaderMaskLen; ++i) msg[i] ^= mask[i];
    return base::Ok();
  }
  if (auto st = randomBytes(datagram.first(s)); !st) return st;
  if (!ProtectionOn(s)) return base::Ok();
  uint8_t stream[InitiationSize];
  if (n > sizeof stream) return Fail("obfs: message too long");
  auto st = chacha20Keystream(std::span(stream, n), ProtectionKey(),
                              std::span<const uint8_t, 12>(datagram.data(), 12));
  if (!st) return st;
  for (size_t i = 0; i < n; ++i) msg[i] ^= stream[i];
  return base::Ok();
}

base::Result<std::vector<uint8_t>> ObfuscationParams::ObfuscatePacket(Bytes message,
                                                                      uint32_t kind) const {
  const size_t s = PrefixLen(kind);
  std::vector<uint8_t> d(s + message.size());
  if (!message.empty()) std::memcpy(d.data() + s, message.data(), message.size());
  if (auto st = ObfuscateInPlace(d, kind); !st) return std::unexpected(st.error());
  return d;
}

base::Result<Unwrapped> ObfuscationParams::DeobfuscateInPlace(std::span<uint8_t> d) const {
  return unwrap(d, nullptr);
}

void ObfuscationParams::DeobfuscateBatch(std::span<const std::span<uint8_t>> datagrams,
                                         std::span<base::Result<Unwrapped>> out) const {
  // Below this many datagrams the masks one by one cost less than a batch of lanes.
  constexpr size_t kMinBatch = 4;
  datagrams = datagrams.first(std::min(datagrams.size(), out.size()));
  size_t i = 0;
  if (HeaderProtectionKey.size() == SymmetricKeyLen) {
    std::array<HeaderNonce, HeaderMaskBatch> nonces{};
    std::array<HeaderMask, HeaderMaskBatch> masks;
    while (datagrams.size() - i >= kMinBatch) {
      const size_t n = std::min(HeaderMaskBatch, datagrams.size() - i);
      for (size_t k = 0; k < n; ++k) {
        const auto d = datagrams[i + k];
        if (d.size() >= HeaderNonceLen) std::memcpy(nonces[k].data(), d.data(), HeaderNonceLen);
      }
      MakeHeaderMasks(masks, ProtectionKey(), nonces);
      for (size_t k = 0; k < n; ++k, ++i) {
        const auto d = datagrams[i];
        out[i] = unwrap(d, d.size() >= HeaderNonceLen ? &masks[k] : nullptr);
      }
    }
  }
  for (; i < datagrams.size(); ++i) out[i] = unwrap(datagrams[i], nullptr);
}

base::Result<Unwrapped> ObfuscationParams::unwrap(std::span<uint8_t> d,
                                                  const HeaderMask* mask) const {
  const size_t len = d.size();
  // With Jc 0 the codec expects the plain types.
  const bool substituted = Jc != 0;
  const Row rows[] = {
      {MessageHandshakeInitiation, S1, substituted ? H1 : MessageHandshakeInitiation,
       InitiationSize},
      {MessageHandshakeResponse, S2, substituted ? H2 : MessageHandshakeResponse, ResponseSize},
      {MessageHandshakeCookie, S3, substituted ? H3 : MessageHandshakeCookie, CookieReplySize},
      {MessageData, S4, substituted ? H4 : MessageData, 0},
  };
  // Every row's nonce is the first 12 datagram bytes under the same key, so one mask serves the
  // type of every row; it is made only when a row needs it.
  bool have_mask = mask != nullptr;
  HeaderMaskWords m{};
  if (have_mask) m = {LoadLE64(mask->data()), LoadLE64(mask->data() + 8)};
  for (const Row& r : rows) {
    if (len < r.prefix + DataHeaderSize) continue;
    if (r.len != 0 && len < r.prefix + r.len) continue;
    const bool protect = ProtectionOn(r.prefix);
    uint32_t type = LoadLE32(d.data() + r.prefix);
    if (protect) {
      if (!have_mask) {
        m = MakeHeaderMaskWords(ProtectionKey(), d.first<HeaderNonceLen>());
        have_mask = true;
      }
      type ^= static_cast<uint32_t>(m.Low);
    }
    if (type != r.type) continue;
    const size_t msg_len = r.len != 0 ? r.len : len - r.prefix;
    std::span<uint8_t> msg = d.subspan(r.prefix, msg_len);
    if (protect && r.len == 0) {
      // Word stores, so that the transport's loads of the header fields read them straight back.
      StoreLE64(msg.data(), LoadLE64(msg.data()) ^ m.Low);
      StoreLE64(msg.data() + 8, LoadLE64(msg.data() + 8) ^ m.High);
    } else if (protect) {
      // A handshake message is covered whole: the keystream goes on past the mask.
      uint8_t stream[InitiationSize];
      if (!chacha20Keystream(std::span(stream, msg_len), ProtectionKey(),
                             d.first<HeaderNonceLen>())) {
        break;
      }
      for (size_t i = 0; i < msg_len; ++i) msg[i] ^= stream[i];
    }
    return Unwrapped{msg, type};
  }
  // The error is made only when nothing matched: junk is common and must stay cheap.
  return Fail("obfs: unknown packet");
}

base::Result<ObfuscationParams::Packet> ObfuscationParams::DeobfuscatePacket(Bytes datagram) const {
  std::vector<uint8_t> copy(datagram.begin(), datagram.end());
  auto u = DeobfuscateInPlace(copy);
  if (!u) return std::unexpected(u.error());
  Packet p;
  p.Type = u->Type;
  p.Message.assign(u->Message.begin(), u->Message.end());
  return p;
}

ObfuscationParams ObfuscationFromCluster(const dataplane::ObfuscationParams& o) {
  ObfuscationParams p;
  p.Jc = static_cast<uint16_t>(o.Jc);
  p.Jmin = static_cast<uint16_t>(o.Jmin);
  p.Jmax = static_cast<uint16_t>(o.Jmax);
  p.S1 = static_cast<uint16_t>(o.S1);
  p.S2 = static_cast<uint16_t>(o.S2);
  p.S3 = static_cast<uint16_t>(o.S3);
  p.S4 = static_cast<uint16_t>(o.S4);
  p.H1 = o.H1;
  p.H2 = o.H2;
  p.H3 = o.H3;
  p.H4 = o.H4;
  p.HeaderProtectionKey = o.HeaderProtectionKey.value_or("");
  return p;
}

base::Result<ObfuscationParams> ObfuscationFromJSON(std::string_view json) {
  auto o = dataplane::ObfuscationFromJSON(json);
  if (!o) return std::unexpected(o.error());
  return ObfuscationFromCluster(*o);
}

}  // namespace tarnvelle::wg
