// Desired configuration of one spoke and of one hub for clusters of 100, 1,000 and 5,000 nodes
// (3 hubs, 2 of them exits, a few declared chains) on a real store file. One spoke's
// configuration lists every other spoke, so it should grow linearly; a hub's sorts its peers,
// so at most N log N. The reported complexity fit shows a quadratic step at once.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <memory>

#include "db/db.h"
#include "topo/generator.h"

namespace tarnvelle::topo {
namespace {

struct Cluster {
  std::string dir;
  std::unique_ptr<db::DB> db;
  std::unique_ptr<Generator> gen;
  ~Cluster() {
    gen.reset();
    if (db) (void)db->Close();
    std::filesystem::remove_all(dir);
  }
};

std::string Addr(int i) {
  return fmt::format("10.{}.{}.{}", 99, (i + 10) / 250, (i + 10) % 250 + 1);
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
  c->gen = std::make_unique<Generator>(c->db.get());
  c->gen->SetWGSubnet("10.99.0.0/16");
  c->gen->SetLeader("hub-a");
  c->gen->SetResolver([](const std::string&, std::chrono::milliseconds) {
    return base::Result<std::vector<std::string>>(base::Fail("no lookups in benchmarks"));
  });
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

}  // namespace
}  // namespace tarnvelle::topo

BENCHMARK_MAIN();
