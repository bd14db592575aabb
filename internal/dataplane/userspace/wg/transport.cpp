/*
 * Seals payloads into data messages and opens them again, either through a keypair under its locks
 * or through lanes that each hold their own copy of a key. Both routes end in the same two
 * helpers, so they produce the same bytes; they differ in who supplies the counter and who runs
 * the replay test. When sending, the counter is taken first and becomes both a header field and
 * the nonce. When receiving through a keypair, the order is header check, replay test, opening,
 * marking, trimming. With lanes, the caller reserves counters before sealing, and calls Accept and
 * TrimPayload after opening.
 */
#include "dataplane/userspace/wg/transport.h"

#include <openssl/err.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>

#include "dataplane/userspace/wg/bytes.h"
#include "dataplane/userspace/wg/crypto.h"

namespace tarnvelle::wg {
namespace {

constexpr uint8_t kProbeMagic[4] = {'Q', 'Z', 'B', 'F'};
constexpr size_t kProbeRecordLen = 30;

// OpenSSL's ChaCha20-Poly1305 IV: 4 zero bytes, then the counter little-endian.
void Nonce(uint8_t iv[12], uint64_t counter) {
  std::memset(iv, 0, 4);
  StoreLE64(iv + 4, counter);
}

// Rounds up to the next multiple and leaves exact multiples alone: with 16, 37 becomes 48, 48
// stays 48 and 0 stays 0, which keeps a keepalive's body empty.
size_t Padded(size_t n) { return (n + PaddingMultiple - 1) / PaddingMultiple * PaddingMultiple; }

// Sets the cipher and key but no IV, so the key set-up is done once and each message later
// supplies only its nonce. The caller owns the context; null means failure.
EVP_CIPHER_CTX* KeyedContext(const Key& key, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr) return nullptr;
  if (EVP_CipherInit_ex2(ctx, EVP_chacha20_poly1305(), key.data(), nullptr, encrypt ? 1 : 0,
                         nullptr) != 1) {
    EVP_CIPHER_CTX_free(ctx);
    return nullptr;
  }
  return ctx;
}

// Seals `payload` into `out` as the data message with `counter`; `ctx` is keyed with `key`.
base::Result<size_t> SealData(EVP_CIPHER_CTX* ctx, const Key& key, uint32_t type, uint32_t receiver,
                              uint64_t counter, Bytes payload, std::span<uint8_t> out) {
  const size_t padded = Padded(payload.size());
  const size_t total = DataHeaderSize + padded + AuthtagLen;
  if (out.size() < total) return Fail("data buffer too small");
  uint8_t* body = out.data() + DataHeaderSize;
  // The regions may overlap, hence memmove. A payload already in place is left where it is, and an
  // empty one may have a null pointer, which must not reach memmove.
  if (payload.data() != body && !payload.empty()) {
    std::memmove(body, payload.data(), payload.size());
  }
  // The padding is encrypted and sent, so it must be zeroed first or old contents of `out` would
  // go to the peer.
  std::memset(body + payload.size(), 0, padded - payload.size());
  uint8_t iv[12];
  Nonce(iv, counter);
  // The choice goes by the padded length, which is also the ciphertext length OpenData sees: a
  // 256-byte payload stays with libsodium, while 257 bytes pad to 272 and go to OpenSSL.
  if (padded <= SmallMessageMax) {
    crypto_aead_chacha20poly1305_ietf_encrypt_detached(body, body + padded, nullptr, body, padded,
                                                       nullptr, 0, nullptr, iv, key.data());
  } else {
    int len = 0;
    // Null cipher and key keep those already in the context and change only the IV. The tag can be
    // read only after the final call.
    if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, 1, nullptr) != 1 ||
        EVP_CipherUpdate(ctx, body, &len, body, static_cast<int>(padded)) != 1 ||
        EVP_CipherFinal_ex(ctx, body + padded, &len) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, AuthtagLen, body + padded) != 1) {
      ERR_clear_error();
      return Fail("aead: seal failed");
    }
  }
  // The header goes in last, so a payload overlapping the first 16 bytes of `out` has already been
  // moved away.
  StoreLE32(out.data(), type);
  StoreLE32(out.data() + 4, receiver);
  StoreLE64(out.data() + 8, counter);
  return total;
}

// The checks of a data message's header that need no replay window.
base::Status CheckDataHeader(Bytes msg, uint32_t type, uint32_t index) {
  if (msg.size() < DataHeaderSize) return Fail("data too short");
  if (LoadLE32(msg.data()) != type) return Fail("not a data message");
  if (LoadLE32(msg.data() + 4) != index) return Fail("unknown key index");
  return base::Ok();
}

// Opens the body of the data message `msg` (its header already checked) into `out` with
// `counter`; `ctx` is keyed with `key`. Returns the untrimmed plaintext; on failure `out` holds
// nothing of it.
base::Result<std::span<uint8_t>> OpenData(EVP_CIPHER_CTX* ctx, const Key& key, uint64_t counter,
                                          Bytes msg, std::span<uint8_t> out) {
  const Bytes sealed = msg.subspan(DataHeaderSize);
  // Keeps the subtraction below from wrapping: a 31-byte message has a full header but only 15
  // bytes behind it.
  if (sealed.size() < AuthtagLen) return Fail("aead: ciphertext too short");
  const size_t n = sealed.size() - AuthtagLen;
  if (out.size() < n) return Fail("data buffer too small");
  uint8_t iv[12];
  Nonce(iv, counter);
  bool opened;
  if (n <= SmallMessageMax) {
    opened = crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, sealed.data(),
                                                                n, sealed.data() + n, nullptr, 0,
                                                                iv, key.data()) == 0;
  } else {
    int len = 0;
    // The expected tag must be set before the final call, which compares it. When opening in
    // place, `out` covers only the n ciphertext bytes, so the tag behind them is still intact
    // here.
    opened = EVP_CipherInit_ex2(ctx, nullptr, nullptr, iv, 0, nullptr) == 1 &&
             EVP_CipherUpdate(ctx, out.data(), &len, sealed.data(), static_cast<int>(n)) == 1 &&
             EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, AuthtagLen,
                                 const_cast<uint8_t*>(sealed.data() + n)) == 1 &&
             EVP_CipherFinal_ex(ctx, out.data() + n, &len) == 1;
    if (!opened) ERR_clear_error();
  }
  if (!opened) {
    // OpenSSL has written plaintext before the tag is compared, so it must not stay behind. When
    // opening in place, this destroys the ciphertext too.
    Wipe(out.first(n));
    return Fail("aead: authentication failed");
  }
  return out.first(n);
}

}  // namespace

base::Result<std::unique_ptr<TransportKeys>> DeriveTransportKeys(const Key& chaining_key,
                                                                 bool initiator, uint32_t own_index,
                                                                 uint32_t peer_index) {
  // The constructor is private, so make_unique cannot reach it. From here on, each early return
  // runs the destructor, which also copes with contexts that are still null.
  std::unique_ptr<TransportKeys> tk(new TransportKeys());
  Key t1, t2;
  if (auto st = kdf2(t1, t2, chaining_key, {}); !st) return std::unexpected(st.error());
  tk->sending_ = initiator ? t1 : t2;
  tk->receiving_ = initiator ? t2 : t1;
  Wipe(t1);
  Wipe(t2);
  tk->SenderIndex = own_index;
  tk->ReceiverIndex = peer_index;
  tk->seal_ = KeyedContext(tk->sending_, true);
  tk->open_ = KeyedContext(tk->receiving_, false);
  if (tk->seal_ == nullptr || tk->open_ == nullptr || !SodiumReady()) {
    ERR_clear_error();
    return Fail("aead: cannot set up the cipher");
  }
  return tk;
}

TransportKeys::~TransportKeys() {
  // Freeing a context clears its key schedule.
  EVP_CIPHER_CTX_free(seal_);
  EVP_CIPHER_CTX_free(open_);
  Wipe(sending_);
  Wipe(receiving_);
}

size_t TransportKeys::MessageSize(size_t payload_len) {
  return DataHeaderSize + Padded(payload_len) + AuthtagLen;
}

std::pair<std::string, std::string> TransportKeys::Fingerprints() const {
  return {KeyFingerprint(receiving_), KeyFingerprint(sending_)};
}

uint64_t TransportKeys::SendingCounter() const {
  std::lock_guard lock(send_mu_);
  return sending_counter_;
}

uint64_t TransportKeys::Highest() const {
  std::lock_guard lock(recv_mu_);
  return highest_;
}

base::Result<size_t> TransportKeys::EncodeDataInto(Bytes payload, std::span<uint8_t> out) {
  std::lock_guard lock(send_mu_);
  if (sending_counter_ >= RejectAfterMessages) return Fail("sending counter exhausted");
  auto n = SealData(seal_, sending_, DataType, ReceiverIndex, sending_counter_, payload, out);
  // A failed seal returns no message, so its counter stays free. After a success it must advance,
  // because using a nonce twice under one key breaks ChaCha20-Poly1305.
  if (n) ++sending_counter_;
  return n;
}

base::Result<TransportKeys::CounterRange> TransportKeys::ReserveCounters(size_t n) {
  std::lock_guard lock(send_mu_);
  if (sending_counter_ >= RejectAfterMessages) return Fail("sending counter exhausted");
  // The check above keeps the subtraction from wrapping. With 3 counters left, a request for 8
  // gets 3.
  const CounterRange r{sending_counter_, static_cast<size_t>(std::min<uint64_t>(
                                             n, RejectAfterMessages - sending_counter_))};
  sending_counter_ += r.count;
  return r;
}

CipherLane::CipherLane() : ctx_(EVP_CIPHER_CTX_new()) {}

CipherLane::~CipherLane() {
  EVP_CIPHER_CTX_free(ctx_);
  Wipe(key_);
}

base::Status CipherLane::Bind(const Key& key, uint32_t type, uint32_t index, bool encrypt) {
  if (bound_ && type_ == type && index_ == index && encrypt_ == encrypt &&
      ConstantTimeEqual(key_, key)) {
    return base::Ok();
  }
  // Cleared before the fields change: if the set-up fails, the lane refuses work, and a repeated
  // Bind with the same arguments tries again instead of returning early.
  bound_ = false;
  key_ = key;
  type_ = type;
  index_ = index;
  encrypt_ = encrypt;
  if (ctx_ == nullptr || EVP_CipherInit_ex2(ctx_, EVP_chacha20_poly1305(), key_.data(), nullptr,
                                            encrypt ? 1 : 0, nullptr) != 1) {
    ERR_clear_error();
    return Fail("aead: cannot set up the cipher");
  }
  bound_ = true;
  return base::Ok();
}

// Takes no lock and does not check the counter against the limit; ReserveCounters has done that
// for the keypair the lane is bound to.
base::Result<size_t> SealLane::Seal(uint64_t counter, Bytes payload, std::span<uint8_t> out) {
  if (!bound_) return Fail("aead: cannot set up the cipher");
  return SealData(ctx_, key_, type_, index_, counter, payload, out);
}

base::Result<std::vector<uint8_t>> TransportKeys::EncodeData(Bytes payload) {
  std::vector<uint8_t> out(MessageSize(payload.size()));
  auto n = EncodeDataInto(payload, out);
  if (!n) return std::unexpected(n.error());
  return out;
}

// Needs recv_mu_ held. Counter 0 on a fresh keypair is not above highest_, yet passes because its
// bit is still clear.
bool TransportKeys::replayOK(uint64_t counter) const {
  if (counter >= RejectAfterMessages) return false;
  if (counter > highest_) return true;
  // With a highest of 5000 and a window of 2048, 2953 is 2047 behind and goes on to the bit test,
  // while 2952 is refused.
  if (highest_ - counter >= ReplayWindowSize) return false;
  return (ring_[(counter / 64) % kRingWords] >> (counter % 64) & 1) == 0;
}

// Call only after replayOK accepted the counter under the same lock; one far behind would set a
// bit in a word that now stands for newer counters.
void TransportKeys::checkReplay(uint64_t counter) {
  if (counter > highest_) {
    // The words the new highest counter moves into held counters a whole ring behind; clear
    // them instead of shifting the window.
    const uint64_t from = highest_ / 64, to = counter / 64;
    // A jump this long would clear every word anyway, and filling bounds the work however far the
    // counter leaps.
    if (to - from >= kRingWords) {
      ring_.fill(0);
    } else {
      // Starts after word `from`, which may hold counters still in the window: going from 100 to
      // 164 clears word 2 and keeps the bits of 99 and 100 in word 1.
      for (uint64_t w = from + 1; w <= to; ++w) ring_[w % kRingWords] = 0;
    }
    highest_ = counter;
  }
  ring_[(counter / 64) % kRingWords] |= uint64_t{1} << (counter % 64);
}

base::Result<std::span<uint8_t>> TransportKeys::DecodeDataInto(Bytes msg, std::span<uint8_t> out) {
  // The type and index are set before the keypair is used, so they need no lock.
  if (auto st = CheckDataHeader(msg, DataType, SenderIndex); !st)
    return std::unexpected(st.error());
  std::lock_guard lock(recv_mu_);
  const uint64_t counter = LoadLE64(msg.data() + 8);
  if (!replayOK(counter)) return Fail("replay: counter < expected");
  auto plain = OpenData(open_, receiving_, counter, msg, out);
  if (!plain) return std::unexpected(plain.error());
  // Marked only once the tag has proved genuine; otherwise a forged high counter would slide the
  // window past messages still to come.
  checkReplay(counter);
  return TrimPayload(*plain);
}

// Reads the header without a length check, so `msg` must have passed OpenLane::Open. Two copies
// may both open in different lanes; testing and marking under one lock lets only the first
// through.
base::Status TransportKeys::Accept(Bytes msg) {
  const uint64_t counter = LoadLE64(msg.data() + 8);
  std::lock_guard lock(recv_mu_);
  if (!replayOK(counter)) return Fail("replay: counter < expected");
  checkReplay(counter);
  return base::Ok();
}

base::Result<std::span<uint8_t>> OpenLane::Open(Bytes msg, std::span<uint8_t> out) {
  if (!bound_) return Fail("aead: cannot set up the cipher");
  if (auto st = CheckDataHeader(msg, type_, index_); !st) return std::unexpected(st.error());
  return OpenData(ctx_, key_, LoadLE64(msg.data() + 8), msg, out);
}

base::Result<std::vector<uint8_t>> TransportKeys::DecodeData(Bytes msg) {
  // Leaves room for the tag as well, more than the plaintext needs. A message no longer than the
  // header gets an empty buffer and fails in the checks.
  std::vector<uint8_t> out(msg.size() > DataHeaderSize ? msg.size() - DataHeaderSize : 0);
  auto payload = DecodeDataInto(msg, out);
  if (!payload) return std::unexpected(payload.error());
  // The trimmed payload starts at the front of `out`, so shrinking the vector is enough.
  out.resize(payload->size());
  return out;
}

std::span<uint8_t> TrimPayload(std::span<uint8_t> plain) {
  const size_t n = plain.size();
  if (n >= 20 && plain[0] >> 4 == 4) {
    const size_t l = size_t{plain[2]} << 8 | plain[3];
    // An implausible length falls through to the probe test, which cannot match a first byte with
    // high nibble 4, so the result is empty.
    if (l >= 20 && l <= n) return plain.first(l);
  } else if (n >= 40 && plain[0] >> 4 == 6) {
    // IPv6 counts only what follows its 40-byte header, unlike IPv4's total length: a field of 8
    // gives 48 bytes.
    const size_t l = (size_t{plain[4]} << 8 | plain[5]) + 40;
    if (l <= n) return plain.first(l);
  }
  if (n >= kProbeRecordLen && std::memcmp(plain.data(), kProbeMagic, sizeof kProbeMagic) == 0) {
    return plain.first(kProbeRecordLen);
  }
  // Empty is not an error: DecodeDataInto still succeeds and the counter stays marked.
  return plain.first(0);
}

}  // namespace tarnvelle::wg
