#include "dataplane/userspace/wg/noise.h"

#include <chrono>
#include <cstring>
#include <string_view>

#include "dataplane/userspace/wg/bytes.h"

namespace tarnvelle::wg {
namespace {

constexpr std::string_view mac1Label = "mac1----";
constexpr std::string_view handshakeName = "Noise_IKpsk2_25519_ChaChaPoly_BLAKE2s";
constexpr std::string_view identifierName = "WireGuard v1 zx2c4 Jason@zx2c4.com";
static_assert(handshakeName.size() == 37 && identifierName.size() == 34);

Bytes AsBytes(std::string_view s) {
  return Bytes(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// initChainingKey = HASH(handshakeName), initHash = HASH(initChainingKey ‖ identifierName).
struct InitialState {
  Key initChainingKey{};
  Key initHash{};
  bool ok = false;
};

const InitialState& Initial() {
  static const InitialState state = [] {
    InitialState s;
    s.ok = blake2sSum(s.initChainingKey, {AsBytes(handshakeName)}).has_value() &&
           blake2sSum(s.initHash, {s.initChainingKey, AsBytes(identifierName)}).has_value();
    return s;
  }();
  return state;
}

template <size_t N>
void Take(std::array<uint8_t, N>& dst, Bytes src, size_t off) {
  std::memcpy(dst.data(), src.data() + off, N);
}

template <size_t N>
void Put(std::span<uint8_t> dst, size_t off, const std::array<uint8_t, N>& src) {
  std::memcpy(dst.data() + off, src.data(), N);
}

bool VerifyMac1(Bytes buf, size_t size, size_t mac_off, const Key& own_static) {
  if (buf.size() != size) return false;
  auto want = ComputeMac1(own_static, buf.first(mac_off));
  return want && ConstantTimeEqual(*want, buf.subspan(mac_off, MacLen));
}

base::Status SetMac1(std::span<uint8_t> buf, size_t mac_off, const Key& key) {
  auto mac = ComputeMac1(key, buf.first(mac_off));
  if (!mac) return std::unexpected(mac.error());
  Put(buf, mac_off, *mac);
  return base::Ok();
}

}  // namespace

std::array<uint8_t, InitiationSize> HandshakeInitiation::Marshal() const {
  std::array<uint8_t, InitiationSize> b{};
  StoreLE32(b.data(), Type);
  StoreLE32(b.data() + 4, SenderIndex);
  Put(b, 8, UnencryptedEphemeral);
  Put(b, 40, EncryptedStatic);
  Put(b, 88, EncryptedTimestamp);
  Put(b, InitMac1Offset, Mac1);
  Put(b, InitMac2Offset, Mac2);
  return b;
}

std::array<uint8_t, ResponseSize> HandshakeResponse::Marshal() const {
  std::array<uint8_t, ResponseSize> b{};
  StoreLE32(b.data(), Type);
  StoreLE32(b.data() + 4, SenderIndex);
  StoreLE32(b.data() + 8, ReceiverIndex);
  Put(b, 12, UnencryptedEphemeral);
  Put(b, 44, EncryptedNothing);
  Put(b, ResponseMac1Offset, Mac1);
  Put(b, ResponseMac2Offset, Mac2);
  return b;
}

base::Result<HandshakeInitiation> ParseInit(Bytes buf) {
  if (buf.size() != InitiationSize) return Fail("bad init length");
  HandshakeInitiation m;
  m.Type = LoadLE32(buf.data());
  m.SenderIndex = LoadLE32(buf.data() + 4);
  Take(m.UnencryptedEphemeral, buf, 8);
  Take(m.EncryptedStatic, buf, 40);
  Take(m.EncryptedTimestamp, buf, 88);
  Take(m.Mac1, buf, InitMac1Offset);
  Take(m.Mac2, buf, InitMac2Offset);
  return m;
}

base::Result<HandshakeResponse> ParseResponse(Bytes buf) {
  if (buf.size() != ResponseSize) return Fail("bad response length");
  HandshakeResponse m;
  m.Type = LoadLE32(buf.data());
  m.SenderIndex = LoadLE32(buf.data() + 4);
  m.ReceiverIndex = LoadLE32(buf.data() + 8);
  Take(m.UnencryptedEphemeral, buf, 12);
  Take(m.EncryptedNothing, buf, 44);
  Take(m.Mac1, buf, ResponseMac1Offset);
  Take(m.Mac2, buf, ResponseMac2Offset);
  return m;
}

base::Result<Mac> ComputeMac1(const Key& static_public, Bytes message) {
  Key mac_key;
  if (auto st = blake2sSum(mac_key, {AsBytes(mac1Label), static_public}); !st) {
    return std::unexpected(st.error());
  }
  Mac mac;
  if (auto st = keyedBlake2s(mac, mac_key, message); !st) return std::unexpected(st.error());
  return mac;
}

base::Status SetInitMacs(std::span<uint8_t> buf, const Key& responder_static) {
  if (buf.size() != InitiationSize) return Fail("init size");
  return SetMac1(buf, InitMac1Offset, responder_static);
}

base::Status SetResponseMacs(std::span<uint8_t> buf, const Key& initiator_static) {
  if (buf.size() != ResponseSize) return Fail("response size");
  return SetMac1(buf, ResponseMac1Offset, initiator_static);
}

bool VerifyInitMac1(Bytes buf, const Key& own_static) {
  return VerifyMac1(buf, InitiationSize, InitMac1Offset, own_static);
}

bool VerifyResponseMac1(Bytes buf, const Key& own_static) {
  return VerifyMac1(buf, ResponseSize, ResponseMac1Offset, own_static);
}

Tai64N tai64n() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const auto secs = std::chrono::floor<std::chrono::seconds>(now);
  const uint64_t s = 0x400000000000000AULL + static_cast<uint64_t>(secs.count());
  const uint32_t ns = static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(now - secs).count() & ~0xFFFFFFLL);
  Tai64N t;
  for (int i = 0; i < 8; ++i) t[i] = static_cast<uint8_t>(s >> (56 - 8 * i));
  for (int i = 0; i < 4; ++i) t[8 + i] = static_cast<uint8_t>(ns >> (24 - 8 * i));
  return t;
}

bool TimestampAfter(const Tai64N& a, const Tai64N& b) {
  return std::memcmp(a.data(), b.data(), a.size()) > 0;
}

base::Result<uint32_t> randIndex() {
  std::array<uint8_t, 4> b;
  if (auto st = secureRandom(b); !st) return std::unexpected(st.error());
  const uint32_t v = LoadLE32(b.data());
  return v == 0 ? 1 : v;
}

NoiseHandshake::~NoiseHandshake() {
  Wipe(StaticPrivate);
  if (Preshared) Wipe(*Preshared);
  Wipe(chainingKey);
  Wipe(ephemeralPriv);
  if (precomputedSS) Wipe(*precomputedSS);
}

base::Status NoiseHandshake::resetHashCk() {
  const InitialState& init = Initial();
  if (!init.ok) return Fail("blake2s unavailable");
  chainingKey = init.initChainingKey;
  return blake2sSum(hash, {init.initHash, ResponderStatic});
}

base::Status NoiseHandshake::mixHash(Bytes data) {
  Key next;
  if (auto st = blake2sSum(next, {hash, data}); !st) return st;
  hash = next;
  return base::Ok();
}

base::Result<Key> NoiseHandshake::mixDh(const Key& priv, const Key& pub) {
  auto ss = DH(priv, pub);
  if (!ss) return std::unexpected(ss.error());
  Key ck, k;
  auto st = kdf2(ck, k, chainingKey, *ss);
  Wipe(*ss);
  if (!st) return std::unexpected(st.error());
  chainingKey = ck;
  Wipe(ck);
  return k;
}

base::Status NoiseHandshake::messageEncrypt(std::span<uint8_t> out, const Key& key,
                                            Bytes plaintext) {
  if (auto st = aeadSeal(out, key, 0, plaintext, hash); !st) return st;
  return mixHash(out);
}

base::Status NoiseHandshake::messageDecrypt(std::span<uint8_t> out, const Key& key,
                                            Bytes ciphertext) {
  // The hash moves on only when the ciphertext opened.
  if (auto st = aeadOpen(out, key, 0, ciphertext, hash); !st) return st;
  return mixHash(ciphertext);
}

base::Result<uint32_t> NoiseHandshake::newSenderIndex() {
  // With a handful of live indices out of 2^32 a repeat is rare; the bound only keeps a broken
  // predicate from looping for ever.
  for (int attempt = 0; attempt < 64; ++attempt) {
    auto idx = randIndex();
    if (!idx || !IndexInUse || !IndexInUse(*idx)) return idx;
  }
  return Fail("no free sender index");
}

base::Status NoiseHandshake::mixEphemeral(const Key& e) {
  if (auto st = mixHash(e); !st) return st;
  Key ck, unused;
  auto st = kdf2(ck, unused, chainingKey, e);
  if (st) chainingKey = ck;
  Wipe(ck);
  Wipe(unused);
  return st;
}

base::Result<Key> NoiseHandshake::newEphemeral() {
  auto eph = NewEphemeral();
  if (!eph) return std::unexpected(eph.error());
  ephemeralPriv = eph->Priv;
  Wipe(eph->Priv);
  if (auto st = mixEphemeral(eph->Pub); !st) return std::unexpected(st.error());
  return eph->Pub;
}

base::Status NoiseHandshake::mixDhOnly(const Key& priv, const Key& pub) {
  auto unused = mixDh(priv, pub);
  if (!unused) return std::unexpected(unused.error());
  Wipe(*unused);
  return base::Ok();
}

base::Result<Key> NoiseHandshake::mixPreshared() {
  Key psk = Preshared.value_or(Key{});
  Key ck, tau, k;
  auto st = kdf3(ck, tau, k, chainingKey, psk);
  if (st) {
    chainingKey = ck;
    st = mixHash(tau);
  }
  Wipe(psk);
  Wipe(ck);
  Wipe(tau);
  if (!st) {
    Wipe(k);
    return std::unexpected(st.error());
  }
  return k;
}

base::Result<HandshakeInitiation> NoiseHandshake::CreateInitiation() {
  if (auto st = resetHashCk(); !st) return std::unexpected(st.error());
  HandshakeInitiation msg;
  msg.Type = InitType;
  auto eph = newEphemeral();
  if (!eph) return std::unexpected(eph.error());
  msg.UnencryptedEphemeral = *eph;

  auto key = mixDh(ephemeralPriv, RemoteStatic);
  if (!key) return std::unexpected(key.error());
  auto st = messageEncrypt(msg.EncryptedStatic, *key, StaticPublic);
  if (st && !precomputedSS) {
    auto ss = DH(StaticPrivate, RemoteStatic);
    if (ss) {
      precomputedSS = *ss;
      Wipe(*ss);
    } else {
      st = std::unexpected(ss.error());
    }
  }
  Key ck;
  if (st) st = kdf2(ck, *key, chainingKey, *precomputedSS);
  if (st) {
    chainingKey = ck;
    st = messageEncrypt(msg.EncryptedTimestamp, *key, tai64n());
  }
  Wipe(ck);
  Wipe(*key);
  if (!st) return std::unexpected(st.error());

  auto idx = newSenderIndex();
  if (!idx) return std::unexpected(idx.error());
  SenderIndex = *idx;
  msg.SenderIndex = SenderIndex;
  return msg;
}

base::Result<NoiseHandshake::Initiator> NoiseHandshake::ConsumeInitiation(
    const HandshakeInitiation& msg) {
  if (auto st = resetHashCk(); !st) return std::unexpected(st.error());
  const Key& e = msg.UnencryptedEphemeral;
  if (auto st = mixEphemeral(e); !st) return std::unexpected(st.error());
  remoteEphemeral = e;

  auto key = mixDh(StaticPrivate, e);
  if (!key) return std::unexpected(key.error());
  Initiator out{};
  auto st = messageDecrypt(out.Static, *key, msg.EncryptedStatic);
  if (st && precomputedSS) {
    Key ck;
    st = kdf2(ck, *key, chainingKey, *precomputedSS);
    if (st) chainingKey = ck;
    Wipe(ck);
  } else if (st) {
    Wipe(*key);
    key = mixDh(StaticPrivate, out.Static);
    if (!key) return std::unexpected(key.error());
  }
  if (st) st = messageDecrypt(out.Timestamp, *key, msg.EncryptedTimestamp);
  Wipe(*key);
  if (!st) return std::unexpected(st.error());

  remoteIndex = msg.SenderIndex;
  return out;
}

base::Result<HandshakeResponse> NoiseHandshake::CreateResponse() {
  HandshakeResponse msg;
  msg.Type = RespType;
  auto eph = newEphemeral();
  if (!eph) return std::unexpected(eph.error());
  msg.UnencryptedEphemeral = *eph;
  if (auto st = mixDhOnly(ephemeralPriv, remoteEphemeral); !st) return std::unexpected(st.error());
  if (auto st = mixDhOnly(ephemeralPriv, RemoteStatic); !st) return std::unexpected(st.error());

  auto key = mixPreshared();
  if (!key) return std::unexpected(key.error());
  auto st = messageEncrypt(msg.EncryptedNothing, *key, {});
  Wipe(*key);
  if (!st) return std::unexpected(st.error());

  auto idx = newSenderIndex();
  if (!idx) return std::unexpected(idx.error());
  SenderIndex = *idx;
  msg.SenderIndex = SenderIndex;
  return msg;
}

base::Status NoiseHandshake::ConsumeResponse(const HandshakeResponse& msg) {
  // Anyone who knows our public key can send a response with a valid mac1; a forged one must not
  // spoil the pending handshake, so the running state is restored on every failure.
  struct Restore {
    NoiseHandshake& hs;
    Key ck, h;
    bool commit = false;
    ~Restore() {
      if (!commit) {
        hs.chainingKey = ck;
        hs.hash = h;
      }
      Wipe(ck);
    }
  } restore{*this, chainingKey, hash};

  const Key& e = msg.UnencryptedEphemeral;
  if (auto st = mixEphemeral(e); !st) return st;
  if (auto st = mixDhOnly(ephemeralPriv, e); !st) return st;
  if (auto st = mixDhOnly(StaticPrivate, e); !st) return st;
  auto key = mixPreshared();
  if (!key) return std::unexpected(key.error());
  std::array<uint8_t, 0> nothing;
  auto st = messageDecrypt(nothing, *key, msg.EncryptedNothing);
  Wipe(*key);
  if (!st) return st;

  remoteIndex = msg.SenderIndex;
  restore.commit = true;
  return base::Ok();
}

}  // namespace tarnvelle::wg
