// Speed of the userspace WireGuard core: full handshakes per second (initiation and response,
// both sides, transport keys derived), and sealing and opening of transport messages of 64 and
// 1,420 bytes with and without the obfuscation codec. Each packet benchmark interleaves its chunks
// with chunks of a bare ChaCha20-Poly1305 loop on the same padded size, in place, through the same
// library as our transport for that size (a new nonce per message: the least any implementation
// must do), so "ratio" is our throughput over the bare loop's under the same load; the medians
// are printed at the end with the targets of the codec on (>= 0.9 at 1,420 bytes, >= 0.8 at 64).
// "allocs/msg" counts C++ and OpenSSL allocations on our side: the per-packet path must make
// none. The Time column is that of a pair of chunks, ours and the bare one.
#include <benchmark/benchmark.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "dataplane/userspace/wg/codec.h"
#include "dataplane/userspace/wg/noise.h"
#include "dataplane/userspace/wg/transport.h"

namespace {

std::atomic<uint64_t> g_allocs{0};

void* CountedMalloc(size_t n, const char*, int) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n);
}
void* CountedRealloc(void* p, size_t n, const char*, int) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  return std::realloc(p, n);
}
void PlainFree(void* p, const char*, int) { std::free(p); }

}  // namespace

void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace tarnvelle::wg {
namespace {

ObfuscationParams Codec() {
  ObfuscationParams p;
  p.Jc = 6;
  p.Jmin = 8;
  p.Jmax = 80;
  p.S1 = 40;
  p.S2 = 60;
  p.S3 = 30;
  p.S4 = 24;
  p.H1 = 0x11111111;
  p.H2 = 0x22222222;
  p.H3 = 0x33333333;
  p.H4 = 0x44444444;
  p.HeaderProtectionKey = std::string(32, '\x42');
  return p;
}

struct KeyPair {
  std::unique_ptr<TransportKeys> send, recv;
};

KeyPair Keys(uint32_t type) {
  Key ck;
  ck.fill(0x33);
  KeyPair kp{std::move(*DeriveTransportKeys(ck, true, 1, 2)),
             std::move(*DeriveTransportKeys(ck, false, 2, 1))};
  kp.send->DataType = type;
  kp.recv->DataType = type;
  return kp;
}

std::vector<uint8_t> Packet(size_t n) {
  std::vector<uint8_t> p(n, 0xA5);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(n >> 8);
  p[3] = static_cast<uint8_t>(n);
  return p;
}

void BM_Handshake(benchmark::State& state) {
  auto a = *dataplane::GenerateWGKeypair();
  auto b = *dataplane::GenerateWGKeypair();
  const Key ss = *DH(a.Priv, b.Pub);
  for (auto _ : state) {
    NoiseHandshake ini;
    ini.StaticPrivate = a.Priv;
    ini.StaticPublic = a.Pub;
    ini.RemoteStatic = b.Pub;
    ini.ResponderStatic = b.Pub;
    ini.precomputedSS = ss;
    auto init = ini.CreateInitiation();
    auto wire = init->Marshal();
    (void)SetInitMacs(wire, b.Pub);

    if (!VerifyInitMac1(wire, b.Pub)) state.SkipWithError("mac1");
    NoiseHandshake res;
    res.StaticPrivate = b.Priv;
    res.StaticPublic = b.Pub;
    res.ResponderStatic = b.Pub;
    auto who = res.ConsumeInitiation(*ParseInit(wire));
    res.RemoteStatic = who->Static;
    auto resp = res.CreateResponse();
    resp->ReceiverIndex = init->SenderIndex;
    auto rwire = resp->Marshal();
    (void)SetResponseMacs(rwire, a.Pub);

    if (!VerifyResponseMac1(rwire, a.Pub)) state.SkipWithError("mac1");
    if (!ini.ConsumeResponse(*ParseResponse(rwire))) state.SkipWithError("response");
    auto t1 = DeriveTransportKeys(ini.chainingKey, true, ini.SenderIndex, ini.remoteIndex);
    auto t2 = DeriveTransportKeys(res.chainingKey, false, res.SenderIndex, res.remoteIndex);
    benchmark::DoNotOptimize(t1);
    benchmark::DoNotOptimize(t2);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Handshake)->Unit(benchmark::kMicrosecond);

// The header mask alone, per datagram: made on arrival one at a time (each nonce depends on the
// mask before it, as a receiver's next datagram waits for this one: the block's latency), and
// 16 nonces per call in SIMD lanes. The first is what a single-datagram open adds before the
// counter, and so the AEAD, can start.
void BM_HeaderMask(benchmark::State& state) {
  const ObfuscationParams codec = Codec();
  const HeaderKey key(reinterpret_cast<const uint8_t*>(codec.HeaderProtectionKey.data()), 32);
  HeaderMask m{};
  for (auto _ : state) {
    MakeHeaderMask(m, key, std::span(m).first<HeaderNonceLen>());
    benchmark::DoNotOptimize(m);
  }
  state.counters["ns/mask"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HeaderMask);

void BM_HeaderMasks16(benchmark::State& state) {
  const ObfuscationParams codec = Codec();
  const HeaderKey key(reinterpret_cast<const uint8_t*>(codec.HeaderProtectionKey.data()), 32);
  std::array<HeaderNonce, HeaderMaskBatch> nonces{};
  std::array<HeaderMask, HeaderMaskBatch> masks{};
  for (auto _ : state) {
    MakeHeaderMasks(masks, key, nonces);
    std::memcpy(nonces[0].data(), masks[HeaderMaskBatch - 1].data(), HeaderNonceLen);
    benchmark::DoNotOptimize(masks);
  }
  state.counters["ns/mask"] =
      benchmark::Counter(static_cast<double>(state.iterations() * HeaderMaskBatch),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_HeaderMasks16);

// --- the bare AEAD --------------------------------------------------------------------------

// The least any implementation must do for one message: ChaCha20-Poly1305 over the padded payload,
// in place, with a new nonce, through the same library our transport uses for that size (libsodium
// for small messages, one keyed OpenSSL context for large ones).
struct BareAead {
  uint8_t key[32] = {7};
  EVP_CIPHER_CTX* seal = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* open = EVP_CIPHER_CTX_new();
  BareAead() {
    EVP_CipherInit_ex2(seal, EVP_chacha20_poly1305(), key, nullptr, 1, nullptr);
    EVP_CipherInit_ex2(open, EVP_chacha20_poly1305(), key, nullptr, 0, nullptr);
  }
  ~BareAead() {
    EVP_CIPHER_CTX_free(seal);
    EVP_CIPHER_CTX_free(open);
  }

  static void Nonce(uint8_t iv[12], uint64_t c) {
    std::memset(iv, 0, 12);
    std::memcpy(iv + 4, &c, 8);
  }

  // n bytes at p become ciphertext, followed by the tag.
  void Seal(uint64_t c, uint8_t* p, size_t n) {
    uint8_t iv[12];
    Nonce(iv, c);
    if (n <= SmallMessageMax) {
      crypto_aead_chacha20poly1305_ietf_encrypt_detached(p, p + n, nullptr, p, n, nullptr, 0,
                                                         nullptr, iv, key);
      return;
    }
    int len;
    EVP_CipherInit_ex2(seal, nullptr, nullptr, iv, 1, nullptr);
    EVP_CipherUpdate(seal, p, &len, p, static_cast<int>(n));
    EVP_CipherFinal_ex(seal, p + n, &len);
    EVP_CIPHER_CTX_ctrl(seal, EVP_CTRL_AEAD_GET_TAG, 16, p + n);
  }

  // n bytes of ciphertext at p, followed by the tag, become plaintext.
  bool Open(uint64_t c, uint8_t* p, size_t n) {
    uint8_t iv[12];
    Nonce(iv, c);
    if (n <= SmallMessageMax) {
      return crypto_aead_chacha20poly1305_ietf_decrypt_detached(p, nullptr, p, n, p + n, nullptr, 0,
                                                                iv, key) == 0;
    }
    int len;
    EVP_CipherInit_ex2(open, nullptr, nullptr, iv, 0, nullptr);
    EVP_CipherUpdate(open, p, &len, p, static_cast<int>(n));
    EVP_CIPHER_CTX_ctrl(open, EVP_CTRL_AEAD_SET_TAG, 16, p + n);
    return EVP_CipherFinal_ex(open, p + n, &len) == 1;
  }
};

// Our seal and open run in chunks interleaved with chunks of the bare loop on the same size, each
// chunk timed on its own, so that load on the machine falls on both alike and the ratio stays
// meaningful. Chunks alternate which side goes first.
constexpr int kChunk = 64;

using Clock = std::chrono::steady_clock;

struct Timing {
  double ours_ns = 0, bare_ns = 0;
  uint64_t ours_allocs = 0;

  void Report(benchmark::State& state, size_t bytes) {
    const double msgs = static_cast<double>(state.iterations()) * kChunk;
    state.counters["MB/s"] = static_cast<double>(bytes) * 1e3 / (ours_ns / msgs);
    state.counters["ns/msg"] = ours_ns / msgs;
    state.counters["bare ns/msg"] = bare_ns / msgs;
    state.counters["ratio"] = bare_ns / ours_ns;
    state.counters["allocs/msg"] = static_cast<double>(ours_allocs) / msgs;
  }
};

// `prepare` runs before every pair of chunks, outside the timing.
template <typename Bare, typename Ours, typename Prepare>
void Interleave(benchmark::State& state, Timing& t, Bare bare, Ours ours, Prepare prepare) {
  bool bare_first = true;
  for (auto _ : state) {
    prepare();
    for (int side = 0; side < 2; ++side) {
      const bool run_bare = (side == 0) == bare_first;
      const uint64_t a0 = g_allocs.load(std::memory_order_relaxed);
      const auto t0 = Clock::now();
      for (int k = 0; k < kChunk; ++k) run_bare ? bare() : ours();
      const double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
      if (run_bare) {
        t.bare_ns += ns;
      } else {
        t.ours_ns += ns;
        t.ours_allocs += g_allocs.load(std::memory_order_relaxed) - a0;
      }
    }
    bare_first = !bare_first;
  }
}

// Both sides work in place on datagrams of one layout: the codec's prefix (when on), the 16-byte
// header, the padded payload and the tag, so that the cipher sees the same sizes and alignments.
struct Layout {
  size_t prefix, payload, padded;
  size_t Datagram() const { return prefix + TransportKeys::MessageSize(payload); }
  size_t Body() const { return prefix + DataHeaderSize; }  // where the payload sits
};

Layout LayoutOf(size_t n, bool codec) {
  return {codec ? Codec().S4 : size_t{0}, n, TransportKeys::MessageSize(n) - DataHeaderSize - 16};
}

template <bool kCodec>
void BM_Seal(benchmark::State& state) {
  const Layout l = LayoutOf(static_cast<size_t>(state.range(0)), kCodec);
  const ObfuscationParams codec = Codec();
  KeyPair kp = Keys(kCodec ? codec.H4 : MessageData);
  // The payload already sits where it is sealed, as a packet read into the send buffer does.
  std::vector<uint8_t> ours(l.Datagram()), bare_buf(l.Datagram());
  const auto pkt = Packet(l.payload);
  std::memcpy(ours.data() + l.Body(), pkt.data(), l.payload);
  std::span<uint8_t> msg = std::span(ours).subspan(l.prefix);
  BareAead bare;
  uint64_t bare_counter = 0;
  Timing t;
  Interleave(
      state, t, [&] { bare.Seal(bare_counter++, bare_buf.data() + l.Body(), l.padded); },
      [&] {
        auto len = kp.send->EncodeDataInto(msg.subspan(DataHeaderSize, l.payload), msg);
        if (!len) state.SkipWithError("seal");
        if constexpr (kCodec) {
          if (!codec.ObfuscateInPlace(std::span(ours).first(l.prefix + *len), MessageData)) {
            state.SkipWithError("obfuscate");
          }
        }
        benchmark::DoNotOptimize(ours.data());
      },
      [] {});
  t.Report(state, l.payload);
}

// With kBatched the codec unwraps the datagrams kRecvBatch at a time, as a receive call of
// several datagrams hands them over; the messages are then opened one by one.
constexpr int kRecvBatch = 16;

template <bool kCodec, bool kBatched = false>
void BM_Open(benchmark::State& state) {
  const Layout l = LayoutOf(static_cast<size_t>(state.range(0)), kCodec);
  const ObfuscationParams codec = Codec();
  const auto pkt = Packet(l.payload);

  // Each pair of chunks opens messages sealed just before it, outside the timing, so that they
  // are in the cache as a datagram just received is (both sides open in place).
  std::vector<std::vector<uint8_t>> batch(kChunk, std::vector<uint8_t>(l.Datagram()));
  std::vector<std::vector<uint8_t>> bare_batch(kChunk, std::vector<uint8_t>(l.Datagram()));
  KeyPair kp = Keys(kCodec ? codec.H4 : MessageData);
  BareAead bare;
  uint64_t bare_counter = 0;
  std::vector<std::span<uint8_t>> spans(batch.begin(), batch.end());
  std::vector<base::Result<Unwrapped>> unwrapped(kChunk);
  int next = 0, bare_next = 0;
  Timing t;
  Interleave(
      state, t,
      [&] {
        const int k = bare_next++;
        if (!bare.Open(bare_counter - kChunk + k, bare_batch[k].data() + l.Body(), l.padded)) {
          state.SkipWithError("bare open");
        }
      },
      [&] {
        std::span<uint8_t> d = batch[next++];
        std::span<uint8_t> msg = d;
        if constexpr (kCodec && kBatched) {
          if (next % kRecvBatch == 1) {
            codec.DeobfuscateBatch(std::span(spans).subspan(next - 1, kRecvBatch),
                                   std::span(unwrapped).subspan(next - 1, kRecvBatch));
          }
          const auto& u = unwrapped[next - 1];
          if (!u) state.SkipWithError("deobfuscate");
          msg = d.subspan(l.prefix);
        } else if constexpr (kCodec) {
          auto u = codec.DeobfuscateInPlace(d);
          if (!u) state.SkipWithError("deobfuscate");
          msg = d.subspan(l.prefix);
        }
        // Opened where it lies, as the sessions do.
        auto p = kp.recv->DecodeDataInto(msg, msg.subspan(DataHeaderSize));
        if (!p || p->size() != l.payload) state.SkipWithError("open");
      },
      [&] {
        for (int i = 0; i < kChunk; ++i) {
          (void)kp.send->EncodeDataInto(pkt, std::span(batch[i]).subspan(l.prefix));
          if constexpr (kCodec) (void)codec.ObfuscateInPlace(batch[i], MessageData);
          std::memcpy(bare_batch[i].data() + l.Body(), pkt.data(), l.payload);
          bare.Seal(bare_counter++, bare_batch[i].data() + l.Body(), l.padded);
        }
        next = bare_next = 0;
      });
  t.Report(state, l.payload);
}

BENCHMARK(BM_Seal<false>)->Arg(64)->Arg(1420);
BENCHMARK(BM_Seal<true>)->Arg(64)->Arg(1420);
BENCHMARK(BM_Open<false>)->Arg(64)->Arg(1420);
BENCHMARK(BM_Open<true>)->Arg(64)->Arg(1420);
BENCHMARK(BM_Open<true, true>)->Name("BM_OpenBatched<true>")->Arg(64)->Arg(1420);

// Collects each run's ratio (and the figures that explain the single-datagram open) so that a
// summary can be printed after the table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
      for (const char* counter : {"ratio", "ns/mask", "bare ns/msg"}) {
        auto it = r.counters.find(counter);
        if (it == r.counters.end()) continue;
        std::string name = r.run_name.function_name;
        if (!r.run_name.args.empty()) name += "/" + r.run_name.args;
        values_[counter][name].push_back(it->second.value);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }

  // The targets hold for the codec on (padding and header protection); the codec off is shown
  // beside it.
  void PrintRatios() {
    std::printf(
        "\nthroughput relative to the bare AEAD on the same size (libsodium up to %zu padded "
        "bytes, OpenSSL above), median of the repetitions; BM_Open unwraps one datagram at a "
        "time, BM_OpenBatched %d per call\n",
        SmallMessageMax, kRecvBatch);
    for (auto& [name, values] : values_["ratio"]) {
      const double ratio = Median(values);
      const bool codec = name.find("<true") != std::string::npos;
      const double target = name.ends_with("/64") ? 0.8 : 0.9;
      if (codec) {
        std::printf("  %-28s %.3f  target >= %.1f: %s\n", name.c_str(), ratio, target,
                    ratio >= target ? "met" : "NOT met");
      } else {
        std::printf("  %-28s %.3f  (codec off, no target)\n", name.c_str(), ratio);
      }
    }
    // A single-datagram open makes its mask before the counter, the AEAD nonce, is known: the
    // block's latency is added whole to the bare open.
    auto& masks = values_["ns/mask"];
    auto& bare = values_["bare ns/msg"];
    if (masks.contains("BM_HeaderMask") && bare.contains("BM_Open<true>/1420") &&
        bare.contains("BM_Open<true>/64")) {
      const double one = 1e9 * Median(masks["BM_HeaderMask"]);  // the counters are in seconds
      std::printf(
          "  one header mask on arrival: %.0f ns, %.1f%% of the bare open at 1,420 B and %.1f%% "
          "at 64 B",
          one, 100 * one / Median(bare["BM_Open<true>/1420"]),
          100 * one / Median(bare["BM_Open<true>/64"]));
      if (masks.contains("BM_HeaderMasks16")) {
        std::printf("; %.0f ns a mask 16 at a time", 1e9 * Median(masks["BM_HeaderMasks16"]));
      }
      std::printf("\n");
    }
  }

 private:
  static double Median(std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  }

  // counter -> benchmark -> value of every repetition
  std::map<std::string, std::map<std::string, std::vector<double>>> values_;
};

}  // namespace
}  // namespace tarnvelle::wg

int main(int argc, char** argv) {
  CRYPTO_set_mem_functions(CountedMalloc, CountedRealloc, PlainFree);
  // Several short repetitions by default, so that the ratios rest on the least disturbed run.
  std::vector<char*> args(argv, argv + argc);
  std::string reps = "--benchmark_repetitions=5", min_time = "--benchmark_min_time=0.2";
  bool has_reps = false, has_min_time = false;
  for (int i = 1; i < argc; ++i) {
    has_reps |= std::string(argv[i]).starts_with("--benchmark_repetitions");
    has_min_time |= std::string(argv[i]).starts_with("--benchmark_min_time");
  }
  if (!has_reps) args.push_back(reps.data());
  if (!has_min_time) args.push_back(min_time.data());
  argc = static_cast<int>(args.size());
  args.push_back(nullptr);
  argv = args.data();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarnvelle::wg::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.PrintRatios();
  benchmark::Shutdown();
  return 0;
}
