// Operating a Raft cluster of real daemons on loopback, as an operator does with the tool:
// removing a hub and joining it again through another hub, declining a join request, a Raft
// listen address the cluster cannot reach, changing the cluster's subnet, stopping and killing
// the leader.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <sstream>

#include "api/invite.h"
#include "harness/net.h"
#include "pki/identity.h"

namespace tarnvelle::harness {
namespace {

namespace fs = std::filesystem;

// The pin of a daemon's node identity, as "server.pin" holds it.
std::string Pin(const Daemon& d) {
  auto cert = pki::ParseCertPEM(ReadFile(d.data() + "/identity.cert"));
  return cert ? pki::PinHex(pki::SPKIFingerprintFromCert(*cert)) : "";
}

bool HasCluster(Daemon& d, const std::string& cluster) {
  auto r = d.Call("list_clusters");
  if (!r) return false;
  for (const auto& c : (*r)["clusters"]) {
    if (c == cluster) return true;
  }
  return false;
}

// The member table of a daemon's profile: "name role accepted" per member.
std::string Members(const Daemon& d, const std::string& cluster) {
  std::string out;
  for (const auto& row :
       d.Query(cluster, "SELECT name, roles, accepted FROM cluster_members ORDER BY name")) {
    out += row[0] + " " + row[1] + " " + row[2] + "; ";
  }
  return out;
}

// The names the answer of an operation lists under `key` (nodes, members).
std::set<std::string> Names(Daemon& d, const std::string& op, const std::string& key) {
  std::set<std::string> names;
  auto r = d.Admin(op);
  if (!r || !r->contains(key)) return {"?"};
  for (const auto& n : (*r)[key]) names.insert(n.value("name", ""));
  return names;
}

// The value of "key = value" in a client configuration.
std::string ConfValue(const std::string& conf, const std::string& key) {
  std::istringstream in(conf);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + " = ", 0) == 0) return line.substr(key.size() + 3);
  }
  return "";
}

std::string LeaderOf(Daemon& d) { return ClusterStatus(d).value("leader", std::string()); }

// A hub removed from the cluster joins again with a new invite from another hub: its stored pin
// (of the first hub) is reset for that explicit join and put back when the join fails, a failed
// join leaves the node as it was, and afterwards every member, the rejoined one included, holds
// the leader's view of the membership.
TEST(ClusterOps, RemovedHubRejoinsThroughAnotherHub) {
  Net net;
  ClusterSpec spec;
  spec.name = "c" + net.id();
  auto hubs = net.RaftCluster(spec);
  ASSERT_EQ(hubs.size(), 3u) << net.Error();
  Daemon &h1 = *hubs[0], &h2 = *hubs[1], &h3 = *hubs[2];
  const std::string c = spec.name;
  const std::string pinFile = h3.ProfileDir(c) + "/server.pin";
  const std::string firstPin = ReadFile(pinFile);
  ASSERT_EQ(firstPin, Pin(h1));

  auto rm = h1.Tool({"cluster", "remove", "hub3"});
  ASSERT_TRUE(rm.ok()) << rm.err;
  ASSERT_TRUE(Eventually([&] { return !HasCluster(h3, c); }, 30s)) << h3.Log();
  // hub2 leads now, so that its invite names it.
  auto lead = h1.Tool({"cluster", "leader", "hub2"});
  ASSERT_TRUE(lead.ok()) << lead.err;
  ASSERT_TRUE(Eventually([&] { return LeaderOf(h1) == "hub2"; }, 10s));
  auto inv = h2.ToolJson({"cluster", "add", "hub3"});
  ASSERT_TRUE(inv.is_object() && inv["token"].is_string()) << inv.dump();
  const std::string token = inv["token"];
  auto tok = api::ParseToken(token);
  ASSERT_TRUE(tok) << tok.error().text();
  ASSERT_EQ(tok->Addr, h2.listen());

  // A join that fails at hub2 leaves hub3 as it was: no profile, the directory marked left, the
  // pin of the earlier membership in place.
  auto bad = h3.Tool(
      {"cluster", "join", api::ComposeToken("cluster", tok->Addr, tok->Cluster, "not-the-secret")});
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.err.find("cluster join: токен не найден"), std::string::npos) << bad.err;
  EXPECT_EQ(ReadFile(pinFile), firstPin);
  EXPECT_FALSE(HasCluster(h3, c));
  EXPECT_TRUE(fs::exists(h3.ProfileDir(c) + "/left"));

  // With the invite itself the join goes through, and hub2's pin is the one kept.
  auto join = h3.Tool({"cluster", "join", token});
  ASSERT_TRUE(join.ok()) << join.err << join.out << h3.Log();
  EXPECT_EQ(ReadFile(pinFile), Pin(h2));
  auto acc = h2.Tool({"cluster", "requests", "accept", "hub3"});
  ASSERT_TRUE(acc.ok()) << acc.err;
  ASSERT_TRUE(net.WaitVoters(hubs, 3)) << net.Error();

  const std::string want = "hub1 hub 1; hub2 hub 1; hub3 hub 1; ";
  EXPECT_TRUE(Eventually(
      [&] { return Members(h1, c) == want && Members(h2, c) == want && Members(h3, c) == want; },
      15s))
      << "hub1: " << Members(h1, c) << "\nhub2: " << Members(h2, c) << "\nhub3: " << Members(h3, c);
  // ... also once the rejoined member leads.
  // Under load a transfer can time out while the new member still catches up, or an election can
  // move leadership first; what matters here is that hub3 ends up leading, so it is asked again.
  std::string transferErr;
  ASSERT_TRUE(Eventually(
      [&] {
        if (LeaderOf(h3) == "hub3") return true;
        auto lead3 = h2.Tool({"cluster", "leader", "hub3"});
        if (!lead3.ok()) transferErr = lead3.err;
        return Eventually([&] { return LeaderOf(h3) == "hub3"; }, 3s);
      },
      30s, 100ms))
      << transferErr << h3.Log();
  auto reqs = h3.Tool({"cluster", "requests", "list"});
  EXPECT_EQ(reqs.out, "(нет заявок)\n") << reqs.err;
  EXPECT_TRUE(h3.running()) << h3.Log();
}

// Declining a join request removes what the join wrote: the node record with its DNS name, the
// member and its Raft server; the declined node takes its profile down.
TEST(ClusterOps, DeclinedJoinRequestLeavesNothingBehind) {
  Net net;
  ClusterSpec spec;
  spec.name = "c" + net.id();
  auto ds = net.ClusterDaemons(spec);
  for (auto* d : ds) ASSERT_TRUE(d->Start()) << d->Log();
  Daemon &h1 = *ds[0], &h2 = *ds[1], &h3 = *ds[2];
  ASSERT_TRUE(h1.InitCluster(spec.name).ok());
  ASSERT_TRUE(net.Join(h1, h2)) << net.Error();
  ASSERT_TRUE(net.WaitVoters({&h1, &h2}, 2)) << net.Error();
  ASSERT_TRUE(net.Join(h1, h3, "hub", /*accept=*/false)) << net.Error();
  auto pending = h1.Tool({"cluster", "requests", "list"});
  ASSERT_NE(pending.out.find("hub3"), std::string::npos) << pending.out;
  ASSERT_TRUE(
      Eventually([&] { return Names(h1, "ClusterStatus", "members").contains("hub3"); }, 10s));
  ASSERT_NE(h1.Admin("Dns")->value("zone", "").find("hub3 IN A"), std::string::npos);

  auto deny = h2.Tool({"cluster", "requests", "deny", "hub3"});
  ASSERT_TRUE(deny.ok()) << deny.err;
  EXPECT_EQ(deny.out, "заявка hub3: отклонена\n");
  const std::set<std::string> two = {"hub1", "hub2"};
  for (Daemon* d : {&h1, &h2}) {
    EXPECT_TRUE(Eventually(
        [&] {
          return Names(*d, "ListNodes", "nodes") == two &&
                 Names(*d, "ClusterStatus", "members") == two &&
                 d->Admin("Dns")->value("zone", "").find("hub3") == std::string::npos;
        },
        15s))
        << d->name() << ": " << d->Admin("ListNodes")->dump() << "\n"
        << ClusterStatus(*d).dump();
  }
  EXPECT_EQ(h1.Tool({"cluster", "requests", "list"}).out, "(нет заявок)\n");
  EXPECT_TRUE(Eventually([&] { return !HasCluster(h3, spec.name); }, 30s)) << h3.Log();
}

// The Raft stream rides the gRPC port: a Raft listen address on another port is refused at the
// start, and accepting a member that cannot be reached says so.
TEST(ClusterOps, UnreachableRaftAddressesAreReported) {
  Net net;
  ClusterSpec spec;
  spec.name = "c" + net.id();
  spec.hubs = 2;
  auto ds = net.ClusterDaemons(spec);
  Daemon &h1 = *ds[0], &h2 = *ds[1];
  const std::string host = h2.listen().substr(0, h2.listen().rfind(':'));
  h2.raft_listen = host + ":" + std::to_string(base::testing::FreeLoopbackPort());
  EXPECT_FALSE(h2.Start(15s));
  EXPECT_TRUE(h2.LogHas("не совпадает с портом --listen")) << h2.Log();

  h2.raft_listen = h2.listen();
  ASSERT_TRUE(h1.Start()) << h1.Log();
  ASSERT_TRUE(h2.Start()) << h2.Log();
  ASSERT_TRUE(h1.InitCluster(spec.name).ok());
  ASSERT_TRUE(net.Join(h1, h2, "hub", /*accept=*/false)) << net.Error();
  h2.Kill();
  auto acc = h1.Tool({"cluster", "requests", "accept", "hub2"});
  EXPECT_TRUE(acc.ok()) << acc.err;
  EXPECT_EQ(acc.out, "заявка hub2: принята\n");
  EXPECT_NE(acc.err.find("член hub2 недоступен по " + h2.listen()), std::string::npos) << acc.err;
}

// A committed change of the cluster's subnet is in force wholly: the addresses, the DNS server
// and the routed network of every configuration handed out afterwards, also after a restart.
TEST(ClusterOps, CommittedSubnetIsInForceWholly) {
  Net net;
  ClusterSpec spec;
  spec.name = "c" + net.id();
  spec.hubs = 1;
  Daemon& d = *net.ClusterDaemons(spec)[0];
  d.raft_listen.clear();  // a single hub without Raft, as `make run` starts one
  ASSERT_TRUE(d.Start()) << d.Log();
  ASSERT_TRUE(d.InitCluster(spec.name).ok());
  // A cluster without Raft issues no cluster invite: nobody could ever use it.
  auto add = d.Tool({"cluster", "add", "hub2"});
  EXPECT_FALSE(add.ok());
  EXPECT_NE(add.err.find("cluster add: хаб работает без Raft"), std::string::npos) << add.err;

  auto exportConf = [&](const std::string& name) {
    auto r = d.ToolJson({"config", "export", name});
    return r.is_object() ? r.value("config", std::string()) : std::string();
  };
  const std::string before = exportConf("cl1");
  ASSERT_EQ(ConfValue(before, "Address"), "10.99.0.2/24") << before;
  ASSERT_EQ(ConfValue(before, "DNS"), "10.99.0.1");

  auto prep = d.Tool({"cluster", "config", "set", "TARNVELLE_WG_SUBNET", "10.50.0.0/16"});
  ASSERT_TRUE(prep.ok()) << prep.err;
  // The exported client never reports a stage: the administrator commits.
  auto commit = d.Tool({"cluster", "config", "set", "TARNVELLE_WG_SUBNET", "--commit"});
  ASSERT_TRUE(commit.ok()) << commit.err;

  auto check = [&](const std::string& name, const std::string& addr) {
    const std::string conf = exportConf(name);
    EXPECT_EQ(ConfValue(conf, "Address"), addr + "/16") << conf;
    EXPECT_EQ(ConfValue(conf, "DNS"), "10.50.0.1") << conf;
    EXPECT_EQ(ConfValue(conf, "AllowedIPs"), "10.50.0.0/16") << conf;
  };
  check("cl1", "10.50.0.2");
  check("cl2", "10.50.0.3");
  ASSERT_TRUE(d.Stop()) << d.Log();
  ASSERT_TRUE(d.Start()) << d.Log();
  check("cl3", "10.50.0.4");
  auto nodes = d.Admin("ListNodes");
  ASSERT_TRUE(nodes) << nodes.error().text();
  for (const auto& n : (*nodes)["nodes"]) {
    EXPECT_EQ(n.value("wg_addr", "").rfind("10.50.0.", 0), 0u) << n.dump();
  }
}

// The diagnostics report keeps the integers of the daemon's answers integers, in its JSON and
// in its bundle.
TEST(ClusterOps, DiagnosticsWriteIntegersAsIntegers) {
  Net net;
  ClusterSpec spec;
  spec.name = "c" + net.id();
  spec.hubs = 1;
  Daemon& d = *net.ClusterDaemons(spec)[0];
  d.raft_listen.clear();
  ASSERT_TRUE(d.Start()) << d.Log();
  ASSERT_TRUE(d.InitCluster(spec.name).ok());
  auto report = d.Tool({"--json", "diag", "--section", "cluster", "--no-probe"});
  ASSERT_TRUE(report.ok()) << report.err;
  EXPECT_NE(report.out.find("\"voters\":0"), std::string::npos) << report.out;
  EXPECT_EQ(report.out.find("\"voters\":0.0"), std::string::npos) << report.out;
  const std::string bundle = net.dir() + "/diag.tar.gz";
  ASSERT_TRUE(d.Tool({"diag", "--section", "cluster", "--no-probe", "--out", bundle}).ok());
  auto inside = harness::Run({"/usr/bin/tar", "-xzOf", bundle, "report.json"});
  EXPECT_NE(inside.out.find("\"voters\": 0"), std::string::npos) << inside.out;
  // No JSON number with a zero fraction (the timestamps' texts may well hold "0.0").
  EXPECT_FALSE(std::regex_search(inside.out, std::regex(R"([:\[,]\s*-?[0-9]+\.0+\s*[,}\]])")))
      << inside.out;
}

// An orderly stop of the leader hands leadership to another hub first; gRPC's own log says
// nothing false about the names the members dial.
TEST(ClusterOps, OrderlyStopOfTheLeaderHandsLeadershipOver) {
  Net net;
  auto hubs = net.RaftCluster({});
  ASSERT_EQ(hubs.size(), 3u) << net.Error();
  Daemon* leader = Net::Leader(hubs);
  ASSERT_NE(leader, nullptr);
  ASSERT_TRUE(leader->Stop()) << leader->Log();
  EXPECT_TRUE(leader->LogHas("stop: лидерство передано hub")) << leader->Log();
  std::vector<Daemon*> rest;
  for (auto* d : hubs) {
    if (d != leader) rest.push_back(d);
  }
  EXPECT_TRUE(Eventually([&] { return Net::Leader(rest) != nullptr; }, 10s));
  for (auto* d : hubs) EXPECT_FALSE(d->LogHas("No match found for server name")) << d->name();
}

// Killing the leader: writes through a follower fail with the operation's own words until a new
// leader is elected, then go on; the killed member, started again, holds every acknowledged
// write.
TEST(ClusterOps, KilledLeaderLosesNoAcknowledgedWrite) {
  Net net;
  ClusterSpec spec;
  spec.name = "c" + net.id();
  auto hubs = net.RaftCluster(spec);
  ASSERT_EQ(hubs.size(), 3u) << net.Error();
  Daemon* leader = Net::Leader(hubs);
  ASSERT_NE(leader, nullptr);
  Daemon* via = leader == hubs[0] ? hubs[1] : hubs[0];
  std::vector<std::string> acked;
  auto write = [&](const std::string& name) {
    auto r = via->Admin("AddJoinKey", Json{{"name", name}});
    if (r) acked.push_back(name);
    return r;
  };
  ASSERT_TRUE(write("before"));
  leader->Kill();
  std::string errors;
  for (int i = 0; i < 600 && acked.size() < 2; ++i) {
    auto r = write("after" + std::to_string(i));
    if (!r) {
      errors += r.error().text() + "\n";
      // The operation's own words first (forwarding, or the member's own write while it takes
      // over), never the transport's bare text.
      const std::string& e = r.error().text();
      EXPECT_TRUE(e.starts_with("forward to leader: ") || e.starts_with("cluster: ")) << e;
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_EQ(acked.size(), 2u) << errors;
  ASSERT_TRUE(leader->Start()) << leader->Log();
  auto keys = [&](Daemon& d) {
    std::set<std::string> names;
    for (const auto& row :
         d.Query(spec.name, "SELECT value FROM meta WHERE key LIKE 'joinkey:%'")) {
      names.insert(row[0].substr(0, row[0].find('|')));
    }
    return names;
  };
  for (auto* d : hubs) {
    EXPECT_TRUE(Eventually(
        [&] {
          auto have = keys(*d);
          for (const auto& a : acked) {
            if (!have.contains(a)) return false;
          }
          return true;
        },
        30s))
        << d->name();
  }
}

}  // namespace
}  // namespace tarnvelle::harness
