// The hub agent's side of a cluster with real daemons in network namespaces: the endpoints from
// which spokes behind a NAT reach the hub become their candidates, once; an exit hub's uplink
// probe reaches a listener in an "internet" namespace and its verdict follows a cut uplink into
// the status the tool shows; and the hub's diagnostics answer without any key.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/text.h"
#include "db/db.h"
#include "harness/net.h"

namespace tarnvelle::harness {
namespace {

// The hub agent's pass comes every 10 s; a change shows within one period and some slack.
constexpr auto kPass = 15s;

class HubSideNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Net::Missing(); !why.empty()) GTEST_SKIP() << why;
    if (auto why = MissingWgClient(); !why.empty()) GTEST_SKIP() << why;
    cluster_ = "c" + net_.id();
  }
  // The node of `name` as the hub's network status shows it; null when it is not there.
  Json StatusOf(Daemon& d, const std::string& name) {
    Json all = d.ToolJson({"show", "topology"});
    if (all.is_object() && all["nodes"].is_array()) {
      for (const auto& n : all["nodes"])
        if (n.value("name", "") == name) return n;
    }
    return nullptr;
  }
  int LogCount(const Daemon& d, const std::string& part) {
    const std::string log = d.Log();
    int n = 0;
    for (size_t at = 0; (at = log.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
  }

  Net net_;
  std::string cluster_;
};

// Two clients behind one NAT router: one that reports (the test writes its status rows, as a
// spoke's reports would) and one that never does.
TEST_F(HubSideNet, SpokesBehindANatAreSeenAtTheirTranslatedEndpoint) {
  auto& hub = net_.AddHost("hub", "10.77.0.1");
  auto& nat = net_.AddHost("nat", "10.77.0.3");
  ASSERT_TRUE(nat.Exec({"/usr/sbin/sysctl", "-qw", "net.ipv4.ip_forward=1"}).ok());
  ASSERT_TRUE(nat.Nft("add table ip tvnat\n"
                      "add chain ip tvnat post { type nat hook postrouting priority 100; }\n"
                      "add rule ip tvnat post oifname \"" +
                      nat.dev + "\" masquerade\n")
                  .ok());
  std::vector<Host> clients;
  for (int i = 0; i < 2; ++i) {
    const std::string ns = net_.Namespace("c" + std::to_string(i));
    const std::string inner = "192.168.7" + std::to_string(i);
    auto [outer, dev] = net_.Link(nat.ns, inner + ".1/24", ns, inner + ".2/24");
    ASSERT_TRUE(net_.Must({kIP, "-n", ns, "route", "add", "default", "via", inner + ".1"}));
    clients.push_back(Host{ns, inner + ".2", dev});
  }
  auto& d = net_.AddDaemon(hub, "hub1");
  d.env["TARNVELLE_STALE_NODE_S"] = "5";
  ASSERT_TRUE(d.Start()) << d.Log();
  ASSERT_TRUE(d.InitCluster(cluster_).ok()) << d.Log();

  // The reporting client's own status row, fresh while the test writes it.
  auto store = db::DB::Open(d.ProfileDir(cluster_) + "/state.db");
  ASSERT_TRUE(store) << store.error().text();
  std::atomic<bool> reporting{true}, done{false};
  std::thread reports([&] {
    while (!done) {
      if (reporting) {
        db::Status row;
        row.Peer = "node:phone";
        (void)(*store)->PutStatus(row);
      }
      std::this_thread::sleep_for(1s);
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& t;
    ~Join() {
      done = true;
      t.join();
    }
  } join{done, reports};

  ASSERT_NE(LoadWgClient(net_, d, clients[0], "phone", "tvwa" + net_.id()), "") << d.Log();
  ASSERT_NE(LoadWgClient(net_, d, clients[1], "tablet", "tvwb" + net_.id()), "") << d.Log();
  for (const auto& c : clients) EXPECT_TRUE(c.PingEventually("10.99.0.1", kPass)) << d.Log();

  // The hub sees both at the NAT's address; the reporting one gets it as its candidate.
  EXPECT_TRUE(d.WaitLog("hub-observed: phone obs=10.77.0.3:", 2 * kPass)) << d.Log();
  Json phone = StatusOf(d, "phone");
  ASSERT_TRUE(phone.is_object());
  const std::string seen = phone.value("endpoint_observed", "");
  EXPECT_TRUE(seen.starts_with("10.77.0.3:")) << phone.dump();
  EXPECT_EQ(phone["endpoint_candidates"], Json::array({seen})) << phone.dump();
  // The hub publishes its peers' endpoints once a pass.
  EXPECT_TRUE(Eventually(
      [&] {
        return StatusOf(d, "tablet").value("endpoint_observed", "").starts_with("10.77.0.3:");
      },
      kPass));

  // The candidate stays and is not pushed again; the client that never reports never gets
  // one (the clean-up would take it out again in the same pass).
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(LogCount(d, "hub-observed: phone obs="), 1) << d.Log();
  EXPECT_EQ(LogCount(d, "hub-observed: tablet"), 0) << d.Log();
  EXPECT_EQ(LogCount(d, "cleanup: спок tablet"), 0) << d.Log();
  EXPECT_EQ(StatusOf(d, "phone")["endpoint_candidates"], Json::array({seen}));

  // A client that stops reporting loses its candidate once, and gets none again.
  reporting = false;
  EXPECT_TRUE(
      d.WaitLog("cleanup: спок phone не слал heartbeat — очищаю endpoint_candidates", 5s + kPass))
      << d.Log();
  EXPECT_TRUE(
      Eventually([&] { return StatusOf(d, "phone")["endpoint_candidates"] == Json::array(); }, 5s));
  std::this_thread::sleep_for(12s);
  EXPECT_EQ(LogCount(d, "hub-observed: phone obs="), 1) << d.Log();
  EXPECT_EQ(LogCount(d, "cleanup: спок phone"), 1) << d.Log();

  // Removed, it is deleted once it no longer reports.
  ASSERT_TRUE(d.Tool({"peers", "remove", "tablet"}).ok()) << d.Log();
  // A removed node keeps its record for the quiet time, so that it can still hear of it.
  EXPECT_TRUE(d.WaitLog("cleanup: удаляю removed-узел tablet (heartbeat нет)", 30s + kPass))
      << d.Log();
  EXPECT_TRUE(Eventually([&] { return StatusOf(d, "tablet").is_null(); }, 5s));
  EXPECT_TRUE(d.Stop()) << d.Log();
}

// An exit hub with a second link into an "internet" namespace that holds the probe's listener.
TEST_F(HubSideNet, ExitHubUplinkVerdictFollowsTheUplink) {
  auto& hub = net_.AddHost("hub", "10.77.0.1");
  const std::string inet = net_.Namespace("inet");
  auto [hubSide, inetSide] = net_.Link(hub.ns, "10.88.0.1/24", inet, "10.88.0.2/24");
  const Host internet{inet, "10.88.0.2", inetSide};
  TcpListener server(internet, 8443);
  ASSERT_TRUE(server.ok());

  auto& d = net_.AddDaemon(hub, "hub1");
  d.env["TARNVELLE_EXIT_PROBE_ADDR"] = "10.88.0.2:8443";
  d.env["TARNVELLE_EXIT_PROBE_INTERVAL_S"] = "1";
  ASSERT_TRUE(d.Start()) << d.Log();
  ASSERT_TRUE(d.InitCluster(cluster_).ok()) << d.Log();
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(server.accepted(), 0) << "a hub that is no exit does not probe";
  ASSERT_TRUE(d.Tool({"set", "--exit-node", "on", "--node", "hub1"}).ok()) << d.Log();

  // The verdict as the network status has it: "ok", "НЕТ" or "-" before the first probe.
  auto internetOf = [&]() -> std::string {
    const Json n = StatusOf(d, "hub1");
    if (!n.is_object()) return "?";
    if (n.value("internet_at", int64_t{0}) <= 0) return "-";
    return n.value("internet_ok", false) ? "ok" : "НЕТ";
  };
  EXPECT_TRUE(Eventually([&] { return internetOf() == "ok"; }, kPass)) << internetOf() << d.Log();
  EXPECT_GT(server.accepted(), 0);

  // Cut: the third failed probe in a row flips the verdict, and the next pass's status row
  // carries it.
  ASSERT_TRUE(net_.Must({kIP, "-n", hub.ns, "link", "set", hubSide, "down"}));
  EXPECT_TRUE(d.WaitLog(
      "hub-uplink: интернета НЕТ (3 провалов пробы 10.88.0.2:8443) — выход hub1 снят с публикации",
      10s))
      << d.Log();
  EXPECT_TRUE(Eventually([&] { return internetOf() == "НЕТ"; }, kPass)) << internetOf();
  auto table = d.Tool({"show", "nodes"});
  EXPECT_NE(table.out.find("НЕТ"), std::string::npos) << "the INTERNET column: " << table.out;

  ASSERT_TRUE(net_.Must({kIP, "-n", hub.ns, "link", "set", hubSide, "up"}));
  EXPECT_TRUE(d.WaitLog("hub-uplink: интернет доступен (tcp) — выход hub1 снова кандидат", 10s))
      << d.Log();
  EXPECT_TRUE(Eventually([&] { return internetOf() == "ok"; }, kPass)) << internetOf();
  EXPECT_EQ(LogCount(d, "hub-uplink: интернета НЕТ"), 1) << "one warning per change";
  EXPECT_TRUE(d.Stop()) << d.Log();
}

// Every key of the test, in every form a dump could show it.
std::vector<std::string> KeyForms(const std::vector<std::string>& raw) {
  std::vector<std::string> out;
  for (const auto& k : raw) {
    out.push_back(base::Base64Encode(k));
    static const char* hex = "0123456789abcdef";
    std::string h;
    for (unsigned char c : k) {
      h += hex[c >> 4];
      h += hex[c & 15];
    }
    out.push_back(h);
  }
  return out;
}

// The value after "Key = " in an exported configuration.
std::string ConfValue(const std::string& conf, const std::string& key) {
  const size_t at = conf.find("\n" + key + " = ");
  if (at == std::string::npos) return "";
  const size_t from = at + key.size() + 4;
  return conf.substr(from, conf.find('\n', from) - from);
}

TEST_F(HubSideNet, DiagnosticsAnswerWithTheirKeysAndNoSecret) {
  auto& hub = net_.AddHost("hub", "10.77.0.1");
  auto& client = net_.AddHost("cl", "10.77.0.2");
  auto& d = net_.AddDaemon(hub, "hub1");
  ASSERT_TRUE(d.Start()) << d.Log();
  ASSERT_TRUE(d.InitCluster(cluster_).ok()) << d.Log();
  // An obfuscated client that never connects, and a plain one that does.
  const std::string obfsConf = net_.dir() + "/tablet.conf";
  ASSERT_TRUE(
      d.Tool({"config", "export", "tablet", "--mode", "obfuscated", "--out", obfsConf}).ok());
  ASSERT_NE(LoadWgClient(net_, d, client, "phone", "tvwg" + net_.id()), "") << d.Log();
  ASSERT_TRUE(client.PingEventually("10.99.0.1", kPass)) << d.Log();

  // The secrets: the hub's and the clients' private keys, and the header-protection key that the
  // obfuscated client is given.
  std::vector<std::string> raw = {ReadFile(d.ProfileDir(cluster_) + "/wg.key"),
                                  ReadFile(d.ProfileDir(cluster_) + "/wg-leg.key")};
  for (const auto& conf : {ReadFile(net_.dir() + "/phone.conf"), ReadFile(obfsConf)}) {
    for (const char* key : {"PrivateKey", "PresharedKey", "HeaderProtectionKey"}) {
      if (auto v = base::Base64Decode(ConfValue(conf, key)); v && !v->empty()) raw.push_back(*v);
    }
  }
  ASSERT_GE(raw.size(), 5u) << "two hub keys, two client keys and a header-protection key\n"
                            << ReadFile(obfsConf);
  const auto secrets = KeyForms(raw);
  auto expectNoSecret = [&](const std::string& what, const std::string& text) {
    for (const auto& s : secrets) EXPECT_EQ(text.find(s), std::string::npos) << what << ": " << s;
  };

  const struct {
    const char* kind;
    std::vector<std::string> keys;
  } kinds[] = {
      {"config",
       {"role", "dataplane", "data_dir", "listen", "socket", "wg_subnet", "domain", "hub_name",
        "hub_ip", "plain_port", "awg_port", "raft_listen", "wg_addr", "wg_pub"}},
      {"diag", {"role", "hub_name", "wg_pub", "ifaces", "peers_count"}},
      {"counters", {"hub", "peers"}},
      {"supervision", {"hub", "peers"}},
  };
  for (const auto& k : kinds) {
    auto r = d.Tool({"--json", "show", k.kind});
    ASSERT_TRUE(r.ok()) << k.kind << ": " << r.err << d.Log();
    const Json j = Json::parse(r.out, nullptr, false);
    ASSERT_TRUE(j.is_object()) << k.kind << ": " << r.out;
    for (const auto& key : k.keys) EXPECT_TRUE(j.contains(key)) << k.kind << " lacks " << key;
    expectNoSecret(k.kind, r.out);
    auto text = d.Tool({"show", k.kind});
    EXPECT_TRUE(text.ok()) << k.kind << ": " << text.err;
    expectNoSecret(std::string(k.kind) + " as text", text.out);
  }
  Json diag = d.ToolJson({"show", "diag"});
  EXPECT_EQ(diag["ifaces"], (Json{"tarnvelle0", "tarnvelle1"}));
  EXPECT_EQ(diag["peers_count"], 2);
  EXPECT_EQ(diag["dataplane"], "userspace");
  Json counters = d.ToolJson({"show", "counters"});
  ASSERT_EQ(counters["peers"].size(), 2u) << counters.dump();
  EXPECT_EQ(counters["peers"][0]["iface"], "tarnvelle0") << "interfaces in name order";
  EXPECT_EQ(counters["peers"][0]["endpoint"], "") << "the obfuscated client never came";
  EXPECT_EQ(counters["peers"][1]["iface"], "tarnvelle1");
  EXPECT_TRUE(counters["peers"][1]["endpoint"].get<std::string>().starts_with("10.77.0.2:"))
      << counters.dump();
  EXPECT_GT(counters["peers"][1]["rx"].get<uint64_t>(), 0u);
  EXPECT_EQ(d.ToolJson({"show", "supervision"})["peers"], Json::array())
      << "no probe monitor on the userspace data plane";

  // The report collects every kind, the dumps among them.
  auto report = d.Tool({"--json", "diag"}, 90s);
  ASSERT_TRUE(report.ok()) << report.err;
  const Json rep = Json::parse(report.out, nullptr, false);
  ASSERT_TRUE(rep.is_object()) << report.out;
  const Json& dumps = rep["sections"]["dumps"];
  EXPECT_TRUE(dumps.value("ok", false)) << dumps.dump();
  EXPECT_EQ(dumps["data"]["current_state"]["ifname"], "tarnvelle0") << dumps.dump();
  EXPECT_EQ(dumps["data"]["backend"], "userspace");
  expectNoSecret("diag report", report.out);
  auto dumpCall = d.Call("show_diag", Json{{"kind", "dumps"}});
  ASSERT_TRUE(dumpCall) << dumpCall.error().text();
  expectNoSecret("dumps", dumpCall->dump());
  EXPECT_TRUE(d.Stop()) << d.Log();
}

}  // namespace
}  // namespace tarnvelle::harness
