// Desired configuration of one spoke and of one hub for clusters of 100, 1,000 and 5,000 nodes
// (3 hubs, 2 of them exits, a few declared chains) on a real store file. One spoke's
// configuration lists every other spoke, so it should grow linearly; a hub's sorts its peers,
// so at most N log N. The reported complexity fit shows a quadratic step at once.
//
// The same for the configuration fetch's cached answers: with nothing changed, and just after a
// write, against the uncached computation measured in the same run; and the admin node listing
// and network status at 5,000 nodes. Each is also measured on a store handle opened anew, which
// reads every record from the file as the generator did before it kept them in memory. A summary
// with the targets and both ratios closes the run.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

#include "api/admin.h"
#include "api/server.h"
#include "db/db.h"
#include "topo/generator.h"

namespace tarnvelle::topo {
namespace {

struct Cluster {
  std::string dir;
  std::unique_ptr<db::DB> db;
  std::unique_ptr<Generator> gen;
  std::unique_ptr<api::Server> server;
  ~Cluster() {
    server.reset();
    gen.reset();
    if (db) (void)db->Close();
    std::filesystem::remove_all(dir);
  }
};

// The certificate pin spoke-00001 fetches with.
const std::string kPin = [] {
  std::string p(32, 'p');
  p.back() = 1;
  return p;
}();

// Spoke i's certificate pin; spoke 1's is kPin.
db::Bytes PinOf(int i) {
  db::Bytes pin(kPin.begin(), kPin.end());
  pin[30] = static_cast<uint8_t>('p' + (i >> 8));
  pin[31] = static_cast<uint8_t>(i);
  return pin;
}

std::string Addr(int i) {
  return fmt::format("10.{}.{}.{}", 99, (i + 10) / 250, (i + 10) % 250 + 1);
}

std::unique_ptr<Generator> NewGenerator(db::DB* db) {
  auto gen = std::make_unique<Generator>(db);
  gen->SetWGSubnet("10.99.0.0/16");
  gen->SetLeader("hub-a");
  gen->SetResolver([](const std::string&, std::chrono::milliseconds) {
    return base::Result<std::vector<std::string>>(base::Fail("no lookups in benchmarks"));
  });
  return gen;
}

std::unique_ptr<Cluster> Build(int nodes) {
  auto c = std::make_unique<Cluster>();
  std::string tmpl = (std::filesystem::temp_directory_path() / "bench-topo-XXXXXX").string();
  c->dir = mkdtemp(tmpl.data());
  auto db = db::DB::Open(c->dir + "/state.db");
  if (!db) throw std::runtime_error(db.error().text());
  c->db = std::move(*db);
  auto st = c->db->InTx([&](db::DB& d) -> base::Status {
    const char* hubs[] = {"hub-a", "hub-b", "hub-c"};
    for (int h = 0; h < 3; ++h) {
      db::Node n;
      n.Name = hubs[h];
      n.Role = "hub";
      n.Iface = "tarnvelle0";
      n.PublicIP = fmt::format("198.51.100.{}", h + 1);
      n.Enabled = true;
      n.ExitNode = h > 0;
      n.ChainsCapable = true;
      n.WGPub = fmt::format("hubkey{}", h);
      n.WGAddr = fmt::format("10.99.0.{}", h + 1);
      n.LegPub = fmt::format("legkey{}", h);
      n.Endpoints = fmt::format(R"([{{"address":"198.51.100.{}","port":51831}}])", h + 1);
      if (auto s = d.PutNode(n); !s) return s;
      db::Interface i{n.Name, "tarnvelle0", "obfuscated", 51831, R"({"Jc":4,"Jmin":8})", "", 0};
      if (auto s = d.UpsertInterface(i); !s) return s;
    }
    for (int i = 0; i < nodes - 3; ++i) {
      db::Node n;
      n.Name = fmt::format("spoke-{:05d}", i);
      n.Role = "spoke";
      n.Iface = "tarnvelle0";
      n.Enabled = true;
      n.WGPub = fmt::format("spokekey{}", i);
      n.WGAddr = Addr(i);
      n.PrimaryHub = hubs[i % 3];
      n.EndpointCands = fmt::format(R"(["192.168.{}.{}:20000","203.0.113.{}"])", i % 200,
                                    i % 250 + 1, i % 250 + 1);
      n.PublicIP = fmt::format("203.0.{}.{}", 100 + i % 100, i % 250 + 1);
      n.IdentityPub = PinOf(i);
      if (i < 5) {  // a few chains: entry hub-a, exit hub-b or hub-c
        n.ExitChain = R"({"entry":["hub-a"],"middle":null,"exit":["hub-b","hub-c"]})";
        n.ChainPath = fmt::format(R"({{"path":["hub-a","{}"],"reason":"canonical","ts":1}})",
                                  i % 2 ? "hub-b" : "hub-c");
      }
      if (auto s = d.PutNode(n); !s) return s;
      db::Interface iface{n.Name, "tarnvelle0", "obfuscated", 0, "", "", 0};
      if (auto s = d.UpsertInterface(iface); !s) return s;
      db::Status row;
      row.Peer = "node:" + n.Name;
      row.Rx = uint64_t(i) * 7;
      row.HubActive = hubs[(i + 1) % 3];
      if (auto s = d.PutStatus(row); !s) return s;
    }
    return d.MetaSet("cluster_config.TARNVELLE_EXIT_DEFAULT", "allow");
  });
  if (!st) throw std::runtime_error(st.error().text());
  c->gen = NewGenerator(c->db.get());
  c->server = std::make_unique<api::Server>(c->db.get(), c->gen.get());
  return c;
}

Cluster& Get(int nodes) {
  static std::map<int, std::unique_ptr<Cluster>> clusters;
  auto& c = clusters[nodes];
  if (!c) c = Build(nodes);
  return *c;
}

void BM_SpokeDesired(benchmark::State& state) {
  Cluster& c = Get(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto d = c.gen->Desired("spoke-00001");
    if (!d) state.SkipWithError(d.error().text().c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetComplexityN(state.range(0));
}

void BM_HubDesiredAll(benchmark::State& state) {
  Cluster& c = Get(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto d = c.gen->DesiredAll("hub-b");  // an exit hub: it ranks exits for roaming spokes
    if (!d) state.SkipWithError(d.error().text().c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetComplexityN(state.range(0));
}

// A fetch whose inputs have not changed since the last one.
void BM_SpokeFetchUnchanged(benchmark::State& state) {
  Cluster& c = Get(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto d = c.gen->CachedDesired("spoke-00001");
    if (!d) state.SkipWithError(d.error().text().c_str());
    benchmark::DoNotOptimize(d);
  }
}

void BM_HubFetchUnchanged(benchmark::State& state) {
  Cluster& c = Get(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto d = c.gen->CachedDesired("hub-b");
    if (!d) state.SkipWithError(d.error().text().c_str());
    benchmark::DoNotOptimize(d);
  }
}

// A fetch just after another spoke's key changed (the write itself not timed).
template <bool kHub>
void FetchAfterChange(benchmark::State& state) {
  Cluster& c = Get(static_cast<int>(state.range(0)));
  int64_t round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    if (auto st = c.db->SetNodeWGPub("spoke-00002", fmt::format("rekey{}", ++round)); !st) {
      state.SkipWithError(st.error().text().c_str());
    }
    state.ResumeTiming();
    auto d = c.gen->CachedDesired(kHub ? "hub-b" : "spoke-00001");
    if (!d) state.SkipWithError(d.error().text().c_str());
    benchmark::DoNotOptimize(d);
  }
  state.SetComplexityN(state.range(0));
}
void BM_SpokeFetchAfterChange(benchmark::State& state) { FetchAfterChange<false>(state); }
void BM_HubFetchAfterChange(benchmark::State& state) { FetchAfterChange<true>(state); }

// The whole configuration fetch of spoke-00001, as its call arrives and in the bytes the front
// sends: caller check, configuration, hub endpoints, settings and peers' epochs; with its last
// ETag, so no peers unless a change made a new one. `kKept` serves the reply kept per caller;
// otherwise it is assembled by FetchConfig and serialized as the front did before it took the
// kept bytes (on the generator's kept answers), the peer measured in the same run.
template <bool kChange, bool kKept>
void WholeFetch(benchmark::State& state) {
  Cluster& c = Get(static_cast<int>(state.range(0)));
  api::CallInfo call;
  call.has_cert = true;
  call.pin = kPin;
  v1::FetchRequest req;
  auto first = c.server->FetchConfig(call, req);
  if (!first) {
    state.SkipWithError(first.error().text().c_str());
    return;
  }
  req.set_etag(first->etag());
  int64_t round = 0;
  for (auto _ : state) {
    if (kChange) {
      state.PauseTiming();
      if (auto st = c.db->SetNodeWGPub("spoke-00002", fmt::format("whole{}", ++round)); !st) {
        state.SkipWithError(st.error().text().c_str());
      }
      state.ResumeTiming();
    }
    api::WireReply bytes;
    if (kKept) {
      auto r = c.server->FetchConfigReply(call, req);
      if (!r) state.SkipWithError(r.error().text().c_str());
      if (r) bytes = *r;
    } else {
      auto r = c.server->FetchConfig(call, req);
      if (!r) state.SkipWithError(r.error().text().c_str());
      if (r) bytes.segments = {std::make_shared<const std::string>(r->SerializeAsString())};
    }
    benchmark::DoNotOptimize(bytes);
  }
}
void BM_WholeFetchUnchanged(benchmark::State& state) { WholeFetch<false, true>(state); }
void BM_WholeFetchUnchangedBuilt(benchmark::State& state) { WholeFetch<false, false>(state); }
void BM_WholeFetchAfterChange(benchmark::State& state) { WholeFetch<true, true>(state); }

// One admin call per iteration; `call` gives its error text, empty on success.
template <typename Call>
void AdminCall(benchmark::State& state, Call call) {
  Cluster& c = Get(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (std::string err = call(c.server->admin()); !err.empty()) state.SkipWithError(err.c_str());
  }
}
template <typename R>
std::string ErrorText(const base::Result<R>& r) {
  return r ? "" : r.error().text();
}
void BM_ListNodes(benchmark::State& state) {
  AdminCall(state, [](api::Admin& a) { return ErrorText(a.AdminListNodes("")); });
}
void BM_NetworkStatus(benchmark::State& state) {
  AdminCall(state, [](api::Admin& a) { return ErrorText(a.AdminNetworkStatus()); });
}

// The same calls on a store handle opened anew for each (the opening not timed), so that every
// record is read from the file: the cost of a design without the in-memory copy.
template <typename Call>
void FromFile(benchmark::State& state, Call call) {
  Cluster& c = Get(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    auto db = db::DB::Open(c.dir + "/state.db");
    if (!db) state.SkipWithError(db.error().text().c_str());
    auto gen = NewGenerator(db->get());
    auto server = std::make_unique<api::Server>(db->get(), gen.get());
    state.ResumeTiming();
    if (std::string err = call(*gen, server->admin()); !err.empty()) {
      state.SkipWithError(err.c_str());
    }
    state.PauseTiming();
    server.reset();
    gen.reset();
    (void)(*db)->Close();
    db->reset();
    state.ResumeTiming();
  }
}
void BM_SpokeFromFile(benchmark::State& state) {
  FromFile(state, [](Generator& g, api::Admin&) { return ErrorText(g.Desired("spoke-00001")); });
}
void BM_HubFromFile(benchmark::State& state) {
  FromFile(state, [](Generator& g, api::Admin&) { return ErrorText(g.DesiredAll("hub-b")); });
}
void BM_ListNodesFromFile(benchmark::State& state) {
  FromFile(state, [](Generator&, api::Admin& a) { return ErrorText(a.AdminListNodes("")); });
}
void BM_NetworkStatusFromFile(benchmark::State& state) {
  FromFile(state, [](Generator&, api::Admin& a) { return ErrorText(a.AdminNetworkStatus()); });
}

BENCHMARK(BM_SpokeDesired)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_HubDesiredAll)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);

BENCHMARK(BM_SpokeFetchUnchanged)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_HubFetchUnchanged)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SpokeFetchAfterChange)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oN);
BENCHMARK(BM_HubFetchAfterChange)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(5000)
    ->Unit(benchmark::kMillisecond)
    ->Complexity(benchmark::oNLogN);
BENCHMARK(BM_WholeFetchUnchanged)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeFetchUnchangedBuilt)->Arg(5000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_WholeFetchAfterChange)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListNodes)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetworkStatus)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SpokeFromFile)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HubFromFile)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ListNodesFromFile)->Arg(5000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetworkStatusFromFile)->Arg(5000)->Unit(benchmark::kMillisecond);

// Keeps every run's time per iteration (milliseconds) for the summary.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.run_type == Run::RT_Iteration && !r.error_occurred) {
        ms[r.benchmark_name()] =
            r.GetAdjustedRealTime() * (r.time_unit == benchmark::kMicrosecond ? 1e-3 : 1.0);
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> ms;
};

void Summary(const std::map<std::string, double>& ms) {
  auto at = [&](const std::string& name) {
    auto it = ms.find(name);
    return it == ms.end() ? -1.0 : it->second;
  };
  struct Line {
    const char* what;
    double got, target;
    double uncached;   // the same answer computed afresh on the in-memory copy (the whole
                       // fetch: its reply assembled and serialized anew)
    double from_file;  // the same answer with every record read from the file
  };
  const double spoke = at("BM_SpokeDesired/5000"), hub = at("BM_HubDesiredAll/5000");
  const double spoke_file = at("BM_SpokeFromFile/5000"), hub_file = at("BM_HubFromFile/5000");
  const Line lines[] = {
      {"spoke fetch, nothing changed", at("BM_SpokeFetchUnchanged/5000"), 0.1, spoke, spoke_file},
      {"hub fetch, nothing changed", at("BM_HubFetchUnchanged/5000"), 0.1, hub, hub_file},
      {"spoke fetch after a change", at("BM_SpokeFetchAfterChange/5000"), 10, spoke, spoke_file},
      {"hub fetch after a change", at("BM_HubFetchAfterChange/5000"), 10, hub, hub_file},
      {"whole FetchConfig, unchanged", at("BM_WholeFetchUnchanged/5000"), 0.1,
       at("BM_WholeFetchUnchangedBuilt/5000"), -1},
      {"whole FetchConfig after change", at("BM_WholeFetchAfterChange/5000"), 10, -1, -1},
      {"ListNodes", at("BM_ListNodes/5000"), 20, -1, at("BM_ListNodesFromFile/5000")},
      {"NetworkStatus", at("BM_NetworkStatus/5000"), 20, -1, at("BM_NetworkStatusFromFile/5000")},
  };
  fmt::print(
      "\nAt 5,000 nodes (uncached on the in-memory copy: spoke {:.3f} ms, hub {:.3f} ms; every "
      "record read from the file: spoke {:.3f} ms, hub {:.3f} ms):\n",
      spoke, hub, spoke_file, hub_file);
  auto ratio = [](double base, double got, const char* to) {
    return base > 0 ? fmt::format("  {:8.1f}x vs {}", base / got, to) : std::string();
  };
  for (const auto& l : lines) {
    if (l.got < 0) continue;
    fmt::print("  {:<30} {:9.4f} ms  target <= {:5.1f} ms  {:6}{}{}\n", l.what, l.got, l.target,
               l.got <= l.target ? "met" : "MISSED", ratio(l.uncached, l.got, "uncached"),
               ratio(l.from_file, l.got, "read from the file"));
  }
}

// Bytes the allocator has handed out and not taken back.
double HeapBytes() { return double(mallinfo2().uordblks); }

// What the fetch caches hold per node in a fresh 5,000-node cluster when every spoke has
// fetched: the generator's kept answers (CachedFetch) and the replies kept per caller
// (FetchConfigReply with the spoke's own pin and its configuration's ETag, as a spoke polls).
// The peer measured in the same run is what the answers held when each kept a list of its own
// peers (as they did before the entries were shared), from a sample of them.
void CacheMemory() {
  constexpr int kNodes = 5000, kSpokes = kNodes - 3, kPrivateSample = 100;
  auto c = Build(kNodes);
  auto spoke = [](int i) { return fmt::format("spoke-{:05d}", i); };
  api::CallInfo call;
  call.has_cert = true;
  v1::FetchRequest req;
  // One fetch before the counting reads the store copy and the records' facts and hands the
  // cluster's settings to the generator, as on a hub that has been serving.
  const db::Bytes last = PinOf(kSpokes - 1);
  call.pin.assign(last.begin(), last.end());
  if (auto r = c->server->FetchConfigReply(call, req); !r) {
    fmt::print("cache memory: {}\n", r.error().text());
    return;
  }
  malloc_trim(0);
  const double before = HeapBytes();
  // FetchConfig fills the generator's answers the fetch uses (those for a hub the spoke is
  // forced to included) and gives the ETag; the message itself is freed.
  std::vector<std::string> etags;
  for (int i = 0; i < kSpokes; ++i) {
    const db::Bytes pin = PinOf(i);
    call.pin.assign(pin.begin(), pin.end());
    auto r = c->server->FetchConfig(call, req);
    if (!r) {
      fmt::print("cache memory: {}: {}\n", spoke(i), r.error().text());
      return;
    }
    etags.push_back(r->etag());
  }
  const double gen_bytes = HeapBytes() - before;
  // Spoke i's reply to a fetch with `etag`; false, said, when it fails.
  auto reply = [&](int i, const std::string& etag) {
    const db::Bytes pin = PinOf(i);
    call.pin.assign(pin.begin(), pin.end());
    req.set_etag(etag);
    auto r = c->server->FetchConfigReply(call, req);
    if (!r) fmt::print("cache memory: reply of {}: {}\n", spoke(i), r.error().text());
    return r.has_value();
  };
  for (int i = 0; i < kSpokes; ++i) {
    if (!reply(i, etags[i])) return;
  }
  const double reply_bytes = HeapBytes() - before - gen_bytes;
  // Right after a change every node fetches with its old ETag and gets the peers: what a hub
  // holds of those replies once they are sent, from a sample of them.
  constexpr int kStaleSample = 200;
  const double before_stale = HeapBytes();
  for (int i = 0; i < kStaleSample; ++i) {
    if (!reply(i, "stale")) return;
  }
  const double stale_bytes = (HeapBytes() - before_stale) / kStaleSample;
  // The same answers' peers, each list built of its own entry by entry as the answers were.
  std::vector<PeerList::Table> apart(kPrivateSample);
  const double before_apart = HeapBytes();
  for (int i = 0; i < kPrivateSample; ++i) {
    auto answer = c->gen->CachedFetch(spoke(i), std::nullopt);
    if (!answer) return;
    for (const auto& p : (*answer)->Config.Peers) apart[i].push_back(p);
  }
  const double apart_bytes = (HeapBytes() - before_apart) / kPrivateSample;
  const double mb = 1024.0 * 1024.0;
  auto answer = c->gen->CachedFetch(spoke(0), std::nullopt);
  if (!answer) return;
  const auto& d = (*answer)->Config;
  size_t routes = 0;
  for (const auto& r : *d.HostRoutes) routes += r.size();
  fmt::print(
      "\nCache memory per node at {} nodes, all {} spokes fetched (allocator bytes in use; one "
      "zone {:.1f} KB, host routes {:.1f} KB of text, {} peers):\n"
      "  generator answers   {:8.1f} KB per node  {:9.1f} MB in total  target <= 100 KB  {}\n"
      "  kept replies        {:8.1f} KB per node  {:9.1f} MB in total\n"
      "  after a change      {:8.1f} KB per node  (a sample of {} replies with the peers)\n"
      "  own peer lists      {:8.1f} KB per node  (a sample of {}, built as each answer kept "
      "its own before: {:.0f}x the shared answers)\n",
      kNodes, kSpokes, d.DNSZone->size() / 1024.0, routes / 1024.0, d.Peers.size(),
      gen_bytes / kSpokes / 1024, gen_bytes / mb,
      gen_bytes / kSpokes <= 100 * 1024 ? "met" : "MISSED", reply_bytes / kSpokes / 1024,
      reply_bytes / mb, stale_bytes / 1024, kStaleSample, apart_bytes / 1024, kPrivateSample,
      apart_bytes / (gen_bytes / kSpokes));
}

}  // namespace
}  // namespace tarnvelle::topo

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarnvelle::topo::Collector collector;
  benchmark::RunSpecifiedBenchmarks(&collector);
  benchmark::Shutdown();
  tarnvelle::topo::Summary(collector.ms);
  tarnvelle::topo::CacheMemory();
  return 0;
}
