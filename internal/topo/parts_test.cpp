// Ports, addresses, resolution, the zone, host routes and the JSON form.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <iterator>
#include <mutex>
#include <thread>
#include <utility>

#include "ipnet/hostvalue.h"
#include "topo/generator.h"
#include "topo/topo_fixture.h"
#include "topo/view.h"

namespace tarnvelle::topo {
namespace {

using Lines = std::vector<std::string>;
using testing::Render;

TEST(TopoPorts, SpokeListenPort) {
  struct Case {
    const char* addr;
    const char* iface;
    int64_t want;
  } cases[] = {
      {"10.99.1.7", "tarnvelle2", 20519},
      {"10.99.1.7", "tarnvelle0", 20007},
      {"10.99.0.5/16", "", 20005},
      {"::ffff:10.0.0.9", "tarnvelle0", 20009},
      {"10.0.0.5", "tarnvelle48", 32293},
      {"2001:db8::1", "", 0},
      {"10.0.0.5", "eth0", 0},
      {"10.0.0.5", "tarnvelle49", 0},
      {"", "", 0},
      {"010.0.0.5", "", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(SpokeListenPort(c.addr, c.iface), c.want) << c.addr;
}

TEST(TopoPorts, NamesAndHostPort) {
  EXPECT_EQ(PlainFor("tarnvelle4"), "tarnvelle5");
  EXPECT_EQ(PlainFor("eth0"), "tarnvelle1");
  EXPECT_EQ(IfaceIndex("tarnvelle12"), 12);
  EXPECT_EQ(IfaceIndex("tarnvelle-3"), 0);
  EXPECT_EQ((EndpointAddr{"2001:db8::1", 51831}).HostPort(), "[2001:db8::1]:51831");
  EXPECT_EQ((EndpointAddr{"hub.example", 0}).HostPort(), "hub.example");
  EXPECT_EQ((EndpointAddr{"192.0.2.1", 7}).HostPort(), "192.0.2.1:7");
}

TEST(TopoPorts, EnvironmentBases) {
  struct Case {
    const char* value;  // nullptr: unset
    int64_t port, table, keepalive;
  } cases[] = {
      {nullptr, 51900, 200, 5},       {"", 51900, 200, 5},
      {"abc", 51900, 200, 5},         {"0", 51900, 0, 5},
      {"-5", 51900, -5, 5},           {"70000", 51900, 70000, 70000},
      {"52000", 52000, 52000, 52000},
  };
  for (const auto& c : cases) {
    for (const char* k :
         {"TARNVELLE_CHAIN_PORT_BASE", "TARNVELLE_CHAIN_TABLE_BASE", "TARNVELLE_KEEPALIVE_S"}) {
      if (c.value == nullptr) {
        unsetenv(k);
      } else {
        setenv(k, c.value, 1);
      }
    }
    const std::string v = c.value ? c.value : "<unset>";
    EXPECT_EQ(ChainPortBase(), c.port) << v;  // never a port that cannot be bound
    EXPECT_EQ(ChainTableBase(), c.table) << v;
    EXPECT_EQ(KeepaliveS(), c.keepalive) << v;
  }
  unsetenv("TARNVELLE_CHAIN_PORT_BASE");
  unsetenv("TARNVELLE_CHAIN_TABLE_BASE");
  unsetenv("TARNVELLE_KEEPALIVE_S");
  db::DB* none = nullptr;
  Generator g(none);
  for (int64_t bad : {0, -1, 65536}) {
    g.SetHubPortBase(bad);
    EXPECT_EQ(g.HubPortBase(), 51830) << bad;
  }
}

class TopoAddrs : public testing::TopoTest {};

TEST_F(TopoAddrs, HubEndpointPorts) {
  auto h = Hub("h", "10.99.0.1", "192.0.2.1");
  h.Iface = "tarnvelle2";
  h.Endpoints = R"([{"address":"192.0.2.8"},{"address":"v6only.example","priority":3},)"
                R"({"address":"192.0.2.9","port":7000,"priority":1}])";
  Put(h);
  names_["v6only.example"] = {"2001:db8::5"};
  // Without an interface row: the computed port, base + index + 1 (obfuscated), base + 3 - 1
  // (plain twin tarnvelle3).
  auto obf = gen_->HubEndpointAddrs("h", "obfuscated");
  ASSERT_EQ(obf.size(), 3u);
  EXPECT_EQ(obf[0], (EndpointAddr{"192.0.2.8", 51833, "", 0}));
  EXPECT_EQ(obf[1], (EndpointAddr{"192.0.2.9", 7000, "", 1}));
  EXPECT_EQ(obf[2], (EndpointAddr{"v6only.example", 51833, "", 3}));  // keeps its name
  EXPECT_EQ(gen_->HubEndpointAddrs("h", "plain")[0].Port, 51832);
  EXPECT_EQ(gen_->DataplanePort("h"), 51833);
  // The stored port of the record's interface wins.
  Iface("h", "tarnvelle2", "obfuscated", 40000);
  EXPECT_EQ(gen_->HubEndpointAddrs("h", "obfuscated")[0].Port, 40000);
  EXPECT_EQ(gen_->HubEndpoint("h", "obfuscated"), "192.0.2.8:40000");
  EXPECT_EQ(gen_->DataplanePort("h"), 40000);
  EXPECT_EQ(gen_->DataplanePort("ghost"), 51831);
  EXPECT_EQ(gen_->DataplanePort(db::Node{}), 51831);
  // The IPv6-only answer was remembered: one lookup for all of the calls above.
  EXPECT_EQ(lookups_["v6only.example"], 1);

  // No usable endpoint: the public IP alone, priority 0.
  Update("h", [](db::Node& n) { n.Endpoints = "not json"; });
  EXPECT_EQ(gen_->HubEndpointAddrs("h", "obfuscated"),
            (std::vector<EndpointAddr>{{"192.0.2.1", 40000, "", 0}}));
  EXPECT_TRUE(gen_->HubEndpointAddrs("ghost", "obfuscated").empty());
}

TEST_F(TopoAddrs, Resolution) {
  names_["hub.example"] = {"192.0.2.44", "::ffff:192.0.2.45", "2001:db8::1"};
  EXPECT_EQ(gen_->resolveHost("hub.example"), (Lines{"192.0.2.44", "192.0.2.45"}));
  now_ += 29;
  EXPECT_EQ(gen_->resolveHost("hub.example").size(), 2u);
  EXPECT_EQ(lookups_["hub.example"], 1);
  now_ += 2;  // 31 s after the lookup
  names_["hub.example"] = {"192.0.2.46"};
  EXPECT_EQ(gen_->resolveHost("hub.example"), Lines{"192.0.2.46"});
  EXPECT_EQ(lookups_["hub.example"], 2);
  // A failed lookup is not remembered.
  EXPECT_TRUE(gen_->resolveHost("nx.example").empty());
  EXPECT_TRUE(gen_->resolveHost("nx.example").empty());
  EXPECT_EQ(lookups_["nx.example"], 2);
  // Literals are never looked up.
  EXPECT_EQ(gen_->resolveHost("2001:db8::9"), Lines{"2001:db8::9"});
  EXPECT_TRUE(gen_->resolveHost("").empty());
  EXPECT_EQ(lookups_.count("2001:db8::9"), 0u);
}

TEST(TopoResolve, SystemResolverAnswersNumericHosts) {
  auto r = SystemResolve("127.0.0.1", std::chrono::milliseconds(2000));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, Lines{"127.0.0.1"});
}

// While the name server is slow, the other uses of a name wait for the lookup under way instead
// of starting lookups (and threads) of their own: those that outwait the limit come back empty,
// and the lookup's answer, once in, serves every later use.
TEST_F(TopoAddrs, UsesOfANameWaitForTheLookupUnderWay) {
  constexpr int kUses = 20;
  std::mutex mu;  // guards calls and release
  std::condition_variable cv;
  int calls = 0;
  bool release = false;
  gen_->SetResolver([&](const std::string&, std::chrono::milliseconds) {
    std::unique_lock lock(mu);
    // Held until the test lets it go, or until every use is in one (none of them waited).
    if (++calls == kUses) release = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return base::Result<std::vector<std::string>>(Lines{"192.0.2.9"});
  });
  std::thread first([&] { EXPECT_EQ(gen_->resolveHost("slow.example"), Lines{"192.0.2.9"}); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return calls == 1; });
  }
  std::vector<std::thread> others;
  for (int i = 1; i < kUses; ++i) {
    others.emplace_back([&] { EXPECT_TRUE(gen_->resolveHost("slow.example").empty()); });
  }
  for (auto& t : others) t.join();
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(calls, 1);
    release = true;
  }
  cv.notify_all();
  first.join();
  EXPECT_EQ(gen_->resolveHost("slow.example"), Lines{"192.0.2.9"});
  std::lock_guard lock(mu);
  EXPECT_EQ(calls, 1);
}

void* Idle(void*) { return nullptr; }

// A lookup that cannot get a thread (the task limit reached) fails like any other lookup,
// rather than ending the daemon.
TEST(TopoResolve, SystemResolverWithoutAThreadFails) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // No task more for this process's user; root first becomes one that the limit binds.
    rlimit none{0, 0};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) ::_exit(2);
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(2);
    if (pthread_t probe; ::pthread_create(&probe, nullptr, Idle, nullptr) == 0) ::_exit(3);
    try {
      auto r = SystemResolve("127.0.0.1", std::chrono::milliseconds(2000));
      ::_exit(!r && r.error().text().starts_with("lookup 127.0.0.1: ") ? 0 : 1);
    } catch (...) {
      ::_exit(4);  // in the daemon nothing above the lookup catches it, and the daemon ends
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child died of signal " << WTERMSIG(status);
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "the task limit does not hold here";
  EXPECT_EQ(WEXITSTATUS(status), 0)
      << "2: the limit could not be set, 1: the lookup did not fail, 4: it threw";
}

TEST_F(TopoAddrs, DirectEndpoint) {
  Put(Hub("h", "10.99.0.1", "192.0.2.1"));
  auto s = Spoke("s", "10.99.0.7");
  s.EndpointCands = R"(["192.0.2.1:20007","127.0.0.1:20007"])";
  s.PublicIP = "198.51.100.7";
  Put(s);
  // Only hub and loopback candidates: the spoke's own public IP.
  EXPECT_EQ(gen_->P2PEndpoint("s"), "198.51.100.7:20007");
  Update("s", [](db::Node& n) { n.PublicIP = ""; });
  // PutNode keeps a stored public IP that the record leaves empty; clear it the raw way.
  db::testing::RawExec(path_, "UPDATE nodes SET public_ip = '' WHERE name = 's'");
  EXPECT_EQ(gen_->P2PEndpoint("s"), "");
  Update("s", [](db::Node& n) { n.EndpointCands = R"(["10.0.0.9:1","192.168.1.9"])"; });
  EXPECT_EQ(gen_->P2PEndpoint("s"), "192.168.1.9:20007");  // the last, with the port added
  EXPECT_EQ(gen_->P2PEndpoint("ghost"), "");
  EXPECT_EQ(gen_->P2PEndpoint(*db_->GetNode("s")), "192.168.1.9:20007");
}

TEST_F(TopoAddrs, ZoneCarriesOnlyDNSNamesAndAddresses) {
  Put(Hub("h1", "10.99.0.1/16", ""));
  Put(Spoke("evil\nx IN A 6.6.6.6", "10.99.0.2"));
  Put(Spoke("with space", "10.99.0.3"));
  Put(Spoke("badaddr", "10.99.0.4\n@ IN NS x"));
  auto off = Spoke("off", "10.99.0.5/32");
  off.Enabled = false;
  Put(off);
  Put(Spoke("noaddr", ""));
  Put(Spoke("trail-", "10.99.0.6"));
  const std::string head =
      "$TTL 300\n@ IN SOA ns.tarnvelle. admin.tarnvelle. (1 3600 600 86400 300)\n";
  const std::string records = "h1 IN A 10.99.0.1\noff IN A 10.99.0.5\n";
  gen_->SetClusterName("default");
  EXPECT_EQ(gen_->Zone(), "$ORIGIN tarnvelle.\n" + head + records);
  gen_->SetClusterName("bad name\n$ORIGIN x");
  EXPECT_EQ(gen_->DNSName(), "tarnvelle");
  gen_->SetClusterName("lab");
  gen_->SetInternalDomain("corp.example");
  EXPECT_EQ(gen_->DNSName(), "lab.corp.example");
  gen_->SetInternalDomain("x\ny");
  EXPECT_EQ(gen_->DNSName(), "lab.tarnvelle");
  // Every domain served is one the spokes' split DNS accepts; a name it would refuse counts as
  // unset, as any other name that is no DNS name.
  struct Case {
    std::string cluster, domain, want;
  };
  const std::vector<Case> cases = {
      {"lab-", "", "tarnvelle"},
      {"-lab", "", "tarnvelle"},
      {"lab", "a-b-", "lab.tarnvelle"},
      {"a-b.c", "corp", "a-b.c.corp"},
  };
  for (const auto& c : cases) {
    gen_->SetClusterName(c.cluster);
    gen_->SetInternalDomain(c.domain);
    EXPECT_EQ(gen_->DNSName(), c.want) << c.cluster << " " << c.domain;
    EXPECT_TRUE(ipnet::ValidDNSName(gen_->DNSName())) << c.cluster << " " << c.domain;
  }
}

TEST_F(TopoAddrs, HostRoutes) {
  names_["up.example"] = {"192.0.2.30"};
  auto h1 = Hub("h1", "10.99.0.1", "10.99.0.200");  // public IP inside the subnet
  h1.Endpoints = R"([{"address":"up.example"},{"address":"nx.example"},{"address":"2001:db8::1"}])";
  Put(h1);
  Put(Hub("h2", "10.99.0.2", ""));  // reached through its member record
  db::ClusterMember m;
  m.Name = "h2";
  m.Endpoint = "192.0.2.31:9443";
  ASSERT_TRUE(db_->PutClusterMember(m));
  auto s = Spoke("s", "10.99.0.9");
  s.PublicIP = "::ffff:192.0.2.32";
  s.EndpointCands = R"(["192.0.2.30:5","192.0.2.33","[2001:db8::2]:5"])";
  Put(s);
  EXPECT_EQ(gen_->HostRoutes(),
            (Lines{"192.0.2.30/32", "192.0.2.31/32", "192.0.2.32/32", "192.0.2.33/32"}));
  gen_->SetWGSubnet("not a cidr");  // excludes nothing
  EXPECT_EQ(gen_->HostRoutes().front(), "10.99.0.200/32");
}

TEST(TopoJSON, ExactForm) {
  DesiredConfig c;
  c.Iface = "tarnvelle0";
  c.Mode = "obfuscated";
  c.ListenPort = 51831;
  c.Address = "10.0.0.1";
  Peer p;
  p.Name = "a\"b\\c";
  p.Pubkey = "<k>&";
  p.PSK = std::string("\x01\x02\x03\x04", 4);
  p.AllowedIPs = List<std::string>::Made();
  p.Keepalive = 5;
  p.Direct = true;
  c.Peers.push_back(p);
  c.DNSZone = std::string("l1\nl2\r\t\b\f\x01 \xe2\x80\xa8\xe2\x80\xa9 \xff ю");
  c.Obfuscation = R"({"Jc":4})";
  c.HostRoutes = List<std::string>::Made();
  c.ChainLegs = List<ChainLeg>::Made();
  c.ChainLegs.push_back({"qzchn0", 51900, "x", "k", "", 5, {}, "s"});
  c.ChainRules.push_back({50, "10.0.0.2/32", 200, "qzchn0"});
  c.ETag = "ignored";
  EXPECT_EQ(ConfigJSON(c),
            R"({"Iface":"tarnvelle0","Mode":"obfuscated","ListenPort":51831,"Address":"10.0.0.1",)"
            R"("Peers":[{"Name":"a\"b\\c","Pubkey":"\u003ck\u003e\u0026","PSK":"AQIDBA==",)"
            R"("AllowedIPs":[],"Endpoint":"","Keepalive":5,"EndpointCandidates":null,)"
            R"("Direct":true,"TrustSrc":false}],)"
            R"("DNSZone":"l1\nl2\r\t\b\f\u0001 \u2028\u2029 \ufffd ю",)"
            R"("Obfuscation":"{\"Jc\":4}","ExitNode":false,"HostRoutes":[],)"
            R"("FilteredNetworks":null,"ChainLegs":[{"Iface":"qzchn0","ListenPort":51900,)"
            R"("Peer":"x","Pubkey":"k","Endpoint":"","Keepalive":5,"NextCandidates":null,)"
            R"("Chain":"s"}],"ChainRules":[{"Prio":50,"Source":"10.0.0.2/32","Table":200,)"
            R"("Iface":"qzchn0"}],"ETag":"ignored"})");
  // The ETag is the hash of the form with the ETag itself empty.
  DesiredConfig blank = c;
  blank.ETag.clear();
  const std::string body = ConfigJSON(blank);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), d);
  char hex[65] = {};
  for (int i = 0; i < 32; ++i) snprintf(hex + 2 * i, 3, "%02x", d[i]);
  EXPECT_EQ(ComputeETag(c), hex);
}

TEST(TopoJSON, EveryFieldMovesTheETag) {
  DesiredConfig base;
  base.Peers.push_back(Peer{});
  base.ChainLegs.push_back(ChainLeg{});
  base.ChainRules.push_back(ChainRule{});
  std::vector<std::function<void(DesiredConfig&)>> changes = {
      [](auto& c) { c.Iface = "x"; },
      [](auto& c) { c.Mode = "x"; },
      [](auto& c) { c.ListenPort = 1; },
      [](auto& c) { c.Address = "x"; },
      [](auto& c) { c.Peers.clear(); },
      [](auto& c) { c.Peers[0].Name = "x"; },
      [](auto& c) { c.Peers[0].Pubkey = "x"; },
      [](auto& c) { c.Peers[0].PSK = "x"; },
      [](auto& c) { c.Peers[0].AllowedIPs.made = true; },
      [](auto& c) { c.Peers[0].Endpoint = "x"; },
      [](auto& c) { c.Peers[0].Keepalive = 1; },
      [](auto& c) { c.Peers[0].EndpointCandidates.push_back("x"); },
      [](auto& c) { c.Peers[0].Direct = true; },
      [](auto& c) { c.Peers[0].TrustSrc = true; },
      [](auto& c) { c.DNSZone = std::string("x"); },
      [](auto& c) { c.Obfuscation = "x"; },
      [](auto& c) { c.ExitNode = true; },
      [](auto& c) { c.HostRoutes = List<std::string>::Made(); },
      [](auto& c) { c.FilteredNetworks.made = true; },
      [](auto& c) { c.ChainLegs[0].ListenPort = 1; },
      [](auto& c) { c.ChainLegs[0].NextCandidates.made = true; },
      [](auto& c) { c.ChainLegs[0].Chain = "x"; },
      [](auto& c) { c.ChainRules[0].Table = 1; },
      [](auto& c) { c.ChainRules[0].Source = "x"; },
  };
  std::set<std::string> seen = {ComputeETag(base)};
  for (size_t i = 0; i < changes.size(); ++i) {
    DesiredConfig c = base;
    changes[i](c);
    EXPECT_TRUE(seen.insert(ComputeETag(c)).second) << "change " << i;
  }
  DesiredConfig with_tag = base;
  with_tag.ETag = "whatever";
  EXPECT_EQ(ComputeETag(with_tag), ComputeETag(base));
}

// A peer list made of shared runs and peers of its own reads, compares, merges and hashes as
// the same list held whole.
TEST(TopoPeerList, SharedRunsActAsOneList) {
  auto peer = [](std::string name, std::string key = "k") {
    Peer p;
    p.Name = std::move(name);
    p.Pubkey = std::move(key);
    return p;
  };
  auto names = [](const PeerList& l) {
    std::string out;
    for (const auto& p : l) out += p.Name + (p.Pubkey == "k" ? "" : ":" + p.Pubkey) + " ";
    return out;
  };
  auto table = std::make_shared<const PeerList::Table>(
      PeerList::Table{peer("b"), peer("d"), peer("f"), peer("h")});
  struct Case {
    const char* what;
    std::vector<Peer> tail;  // own peers appended after the shared ones, then merged
    const char* want;
  } cases[] = {
      {"nothing to merge", {}, "a b d f h "},
      {"already after", {peer("x"), peer("y")}, "a b d f h x y "},
      {"between shared runs, unsorted", {peer("g"), peer("c"), peer("e")}, "a b c d e f g h x "},
      {"before everything", {peer("0")}, "0 a b d f h "},
      {"a name already there goes after it", {peer("d", "tail")}, "a b d d:tail f h "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PeerList l;
    l.push_back(peer("a"));
    l.AppendShared(table, &(*table)[0], 2);
    l.AppendShared(table, &(*table)[2], 2);  // joins the run before
    if (std::string_view(c.what).starts_with("between")) {
      l.push_back(peer("x"));  // own peers after the shared ones stay in the head
    }
    const size_t from = l.size();
    for (const auto& p : c.tail) l.push_back(p);
    l.MergeByName(from);
    EXPECT_EQ(names(l), c.want);
    EXPECT_EQ(static_cast<size_t>(std::distance(l.begin(), l.end())), l.size());
    // The shared peers are referenced, not copied.
    const Peer* d = nullptr;
    for (const auto& p : l) {
      if (p.Name == "d" && p.Pubkey == "k") d = &p;
    }
    EXPECT_EQ(d, &(*table)[1]);
    // Held whole, the list is equal and hashes alike.
    PeerList whole = l;
    whole.Own();
    EXPECT_NE(&whole[2], &std::as_const(l)[2]);
    EXPECT_EQ(whole, l);
    DesiredConfig a, b;
    a.Peers = l;
    b.Peers = whole;
    EXPECT_EQ(ComputeETag(a), ComputeETag(b));
    whole[whole.size() - 1].Endpoint = "x";
    EXPECT_NE(whole, l);
  }
}

}  // namespace
}  // namespace tarnvelle::topo
