// A spoke's internet traffic through an exit of its cluster, with real daemons in namespaces: two
// exit hubs of one Raft cluster NAT into an "internet" namespace that holds the probe listener
// and a server. `set --exit on` installs the exit policy and the exit table's default through
// the tunnel, and a connection from the spoke leaves through the pool owner; cutting that
// exit's uplink takes it out of the candidates and the pool moves to the other; a preferred exit
// is chosen; a hard setting on the hub costs one warning and no storm of fetches; `down` removes
// the exit default; the spoke's main table is never touched.
#include <gtest/gtest.h>

#include "harness/net.h"

namespace tarnvelle::harness {
namespace {

constexpr const char* kInternet = "203.0.113.1";
constexpr int kProbePort = 443;
constexpr int kServerPort = 8080;
// The exit hubs' addresses towards the internet namespace.
const char* const kUplink[] = {"198.51.100.1", "198.51.100.5"};

// The spoke's default route in the main table as `ip -j route` prints it: the uplink's, which
// the exit never takes (the tunnel's own routes come and go with the tunnel).
std::string MainRoutes(const Host& h) {
  return h.Exec({kIP, "-j", "route", "show", "table", "main", "default"}).out;
}

// Whether the exit table holds the default route through the tunnel.
bool ExitDefault(const Host& h) {
  Json routes = Json::parse(
      h.Exec({kIP, "-j", "-4", "route", "show", "table", "100", "exact", "0.0.0.0/0"}).out, nullptr,
      false);
  if (!routes.is_array()) return false;
  for (const auto& r : routes)
    if (r.value("dev", "") == "tarnvelle0") return true;
  return false;
}

bool ExitRules(const Host& h) {
  const std::string rules = h.Exec({kIP, "rule", "show"}).out;
  return rules.find("fwmark 0x666 lookup main") != std::string::npos &&
         rules.find("lookup 100") != std::string::npos;
}

// The pool owner the spoke's log named last; empty when none.
std::string Owner(const Daemon& d) {
  const std::string log = d.Log(), mark = "exit: владелец пула → ";
  const size_t at = log.rfind(mark);
  if (at == std::string::npos) return "";
  const size_t from = at + mark.size();
  return log.substr(from, log.find_first_of(" \n\"", from) - from);
}

size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(part, at)) != std::string::npos; at += part.size()) ++n;
  return n;
}

class ExitPoolNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Net::Missing(); !why.empty()) GTEST_SKIP() << why;
    if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "python3 is missing";
    cluster_ = "c" + net_.id();
  }

  // One connection from the spoke to the internet server; whether it was accepted.
  bool Connect() {
    const std::string code = std::string("import socket; socket.create_connection(('") + kInternet +
                             "', " + std::to_string(kServerPort) + "), timeout=2).close()";
    return spoke_->host().Exec({"/usr/bin/python3", "-c", code}, 10s).ok();
  }
  // Connects until a connection arrives from `from`, at most `limit`.
  bool ArrivesFrom(const std::string& from, std::chrono::milliseconds limit) {
    return Eventually(
        [&] {
          if (!Connect()) return false;
          auto s = server_->sources();
          return !s.empty() && s.back() == from;
        },
        limit, 500ms);
  }
  // The uplink of exit hub `k` (0 or 1) cut or restored: nothing of it reaches the internet.
  void Cut(int k, bool cut) {
    const Host& h = hubs_[k]->host();
    if (cut) {
      auto r =
          h.Nft(std::string("add table inet tvcut\n"
                            "add chain inet tvcut cutout { type filter hook output priority 0; }\n"
                            "add chain inet tvcut cutfwd { type filter hook forward priority 0; }\n"
                            "add rule inet tvcut cutout ip daddr ") +
                kInternet + " drop\nadd rule inet tvcut cutfwd ip daddr " + kInternet + " drop\n");
      ASSERT_TRUE(r.ok()) << r.err;
    } else {
      h.Exec({kNft, "delete", "table", "inet", "tvcut"});
    }
  }
  int HubOf(const std::string& owner) {
    for (int k = 0; k < 2; ++k)
      if (owner == cluster_ + "/hub" + std::to_string(k + 1)) return k;
    return -1;
  }
  std::string Logs() {
    std::string out = "\n==== spoke\n" + spoke_->Log();
    for (auto* d : hubs_) out += "\n==== " + d->name() + "\n" + d->Log();
    return out;
  }

  Net net_;
  std::string cluster_;
  std::vector<Daemon*> hubs_;
  Daemon* spoke_ = nullptr;
  std::unique_ptr<TcpListener> server_;
};

TEST_F(ExitPoolNet, SpokeLeavesThroughTheElectedExitAndMovesWhenItsUplinkFails) {
  ClusterSpec spec;
  spec.name = cluster_;
  spec.hubs = 2;
  spec.namespaces = true;
  const std::map<std::string, std::string> exitKeys = {
      {"TARNVELLE_EXIT_PROBE_ADDR", std::string(kInternet) + ":" + std::to_string(kProbePort)},
      {"TARNVELLE_EXIT_PROBE_INTERVAL_S", "1"},
      {"TARNVELLE_EXIT_PROBE_K", "2"},
      {"TARNVELLE_EXIT_PROBATION_S", "5"},
      {"TARNVELLE_EXIT_COOLDOWN_S", "10"}};
  spec.env = exitKeys;
  hubs_ = net_.RaftCluster(spec);
  ASSERT_EQ(hubs_.size(), 2u) << net_.Error();
  Daemon& leader = *hubs_[0];

  // The internet: a namespace behind both exits with the probe listener and a server.
  const std::string inet = net_.Namespace("inet");
  net_.Link(hubs_[0]->host().ns, "198.51.100.1/30", inet, "198.51.100.2/30");
  net_.Link(hubs_[1]->host().ns, "198.51.100.5/30", inet, "198.51.100.6/30");
  hubs_[0]->host().Exec({kIP, "route", "add", "default", "via", "198.51.100.2"});
  hubs_[1]->host().Exec({kIP, "route", "add", "default", "via", "198.51.100.6"});
  ASSERT_TRUE(
      net_.Must({kIP, "-n", inet, "addr", "add", std::string(kInternet) + "/32", "dev", "lo"}));
  const Host internet{inet, kInternet, "lo"};
  TcpListener probes(internet, kProbePort);
  server_ = std::make_unique<TcpListener>(internet, kServerPort);
  ASSERT_TRUE(probes.ok() && server_->ok());

  for (const auto& [key, value] : exitKeys) {
    auto r = leader.Tool({"cluster", "config", "set", key, value});
    ASSERT_TRUE(r.ok()) << key << ": " << r.err << r.out;
  }
  ASSERT_TRUE(leader.Tool({"cluster", "config", "set", "TARNVELLE_EXIT_DEFAULT", "allow"}).ok());
  for (const char* hub : {"hub1", "hub2"}) {
    auto r = leader.Tool({"set", "--exit-node", "on", "--node", hub});
    ASSERT_TRUE(r.ok()) << r.err << Logs();
  }

  // The spoke: its uplink's default route leads nowhere, so the internet is reached only
  // through an exit.
  spoke_ = &net_.AddDaemon(net_.AddHost("sp", "10.77.0.10", 24, "10.77.0.254"), "sp");
  spoke_->extra = {"-poll", "2s"};
  // Only a failing exit moves the pool here, never a faster one.
  spoke_->env["TARNVELLE_EXIT_SWITCH_MARGIN_MS"] = "100000";
  const Host& sp = spoke_->host();
  const std::string mainBefore = MainRoutes(sp);
  ASSERT_FALSE(mainBefore.find("10.77.0.254") == std::string::npos) << mainBefore;
  ASSERT_TRUE(spoke_->Start()) << spoke_->Log();
  auto join = spoke_->Tool({"peers", "join", leader.Invite("sp1")});
  ASSERT_TRUE(join.ok()) << join.err << Logs();
  ASSERT_TRUE(Eventually(
      [&] {
        auto st = spoke_->Call("status");
        if (!st) return false;
        for (const auto& c : (*st)["clusters"])
          if (c.value("connected", false)) return true;
        return false;
      },
      30s))
      << Logs();
  EXPECT_FALSE(Connect()) << "no way out before the exit is on";

  // Both exits probe the internet and are offered; the exit goes on.
  ASSERT_TRUE(Eventually(
      [&] {
        Json st = spoke_->ToolJson({"set", "--exit", "on"});
        return st.is_object() && st.value("candidates", Json::array()).size() == 2 &&
               st.value("tunneled", false);
      },
      60s, 2s))
      << Logs();
  EXPECT_TRUE(ExitRules(sp)) << sp.Exec({kIP, "rule", "show"}).out;
  EXPECT_TRUE(ExitDefault(sp)) << sp.Exec({kIP, "route", "show", "table", "100"}).out << Logs();
  const std::string first = Owner(*spoke_);
  const int a = HubOf(first);
  ASSERT_GE(a, 0) << first << Logs();
  const int b = 1 - a;
  EXPECT_TRUE(ArrivesFrom(kUplink[a], 20s)) << first << Logs();
  EXPECT_EQ(MainRoutes(sp), mainBefore);

  // The owner's uplink fails: its hub's verdict flips after two probes, it leaves the
  // candidates, and the pool moves to the other exit.
  // (Each hub saw the internet come and go once already while the namespaces were being made.)
  const auto verdicts = [&](const char* text) { return Count(hubs_[a]->Log(), text); };
  const char* kDown = "hub-uplink: интернета НЕТ";
  const char* kUp = "hub-uplink: интернет доступен";
  const size_t downs = verdicts(kDown), ups = verdicts(kUp);
  const std::string only_b = "exit-candidates=[hub" + std::to_string(b + 1) + "]";
  const std::string both = "exit-candidates=[hub1 hub2]";
  size_t mark = spoke_->Log().size();
  const auto since = [&](const std::string& text) {
    return spoke_->Log().find(text, mark) != std::string::npos;
  };
  Cut(a, true);
  ASSERT_TRUE(Eventually([&] { return verdicts(kDown) > downs; }, 30s)) << Logs();
  ASSERT_TRUE(Eventually([&] { return since(only_b); }, 40s)) << Logs();
  EXPECT_TRUE(ArrivesFrom(kUplink[b], 30s)) << Logs();
  EXPECT_EQ(HubOf(Owner(*spoke_)), b);
  EXPECT_TRUE(ExitDefault(sp));
  EXPECT_EQ(MainRoutes(sp), mainBefore);
  {
    // The diagnostics tell the same: the node's exit state and the pool's owner.
    Json st = spoke_->ToolJson({"show", "exit"});
    ASSERT_TRUE(st.is_object()) << Logs();
    EXPECT_EQ(st.value("active", ""), Owner(*spoke_)) << st.dump();
    EXPECT_TRUE(st.value("tunneled", false)) << st.dump();
    Json diag = spoke_->ToolJson({"show", "diag"});
    ASSERT_TRUE(diag.is_object()) << Logs();
    EXPECT_EQ(diag.value("exit_active", ""), Owner(*spoke_)) << diag.dump();
    EXPECT_TRUE(diag["exit_blacklist"].is_object()) << diag.dump();
  }

  // Restored, it is offered again; preferred, it carries the traffic again.
  mark = spoke_->Log().size();
  Cut(a, false);
  ASSERT_TRUE(Eventually([&] { return verdicts(kUp) > ups; }, 30s)) << Logs();
  ASSERT_TRUE(Eventually([&] { return since(both); }, 40s)) << Logs();
  ASSERT_TRUE(Eventually(
      [&] {
        return spoke_->Tool({"set", "--exit-preferred", first}).ok();
      },
      60s, 2s))
      << Logs();
  EXPECT_TRUE(ArrivesFrom(kUplink[a], 30s)) << Logs();
  ASSERT_TRUE(spoke_->Tool({"set", "--exit-preferred", "off"}).ok());

  // The administrator makes the spoke's exit use hard: the spoke's own choice is refused once,
  // the hub's value stands, and the loops are not poked over and over.
  ASSERT_TRUE(leader.Tool({"set", "--node", "sp1", "--exit", "on", "--hard"}).ok()) << Logs();
  const size_t fetchesBefore = Count(spoke_->Log(), "exit-candidates=");
  ASSERT_TRUE(spoke_->Tool({"set", "--exit", "off"}).ok());
  ASSERT_TRUE(spoke_->WaitLog("отклонено хабом", 15s)) << Logs();
  std::this_thread::sleep_for(12s);
  const std::string log = spoke_->Log();
  EXPECT_EQ(Count(log, "отклонено хабом"), 1u);
  EXPECT_EQ(Count(log, "персист намерения в кластере"), 0u);
  // One fetch per 2 s tick, and not one per poke on top.
  EXPECT_LE(Count(log, "exit-candidates=") - fetchesBefore, 9u);
  EXPECT_TRUE(Eventually([&] { return ExitDefault(sp); }, 10s))
      << "the hub's hard value keeps the exit on";

  // Down: the exit default goes with the tunnel; the main table is as it was.
  ASSERT_TRUE(spoke_->Tool({"down"}).ok()) << Logs();
  EXPECT_TRUE(Eventually([&] { return !ExitDefault(sp); }, 20s)) << Logs();
  EXPECT_EQ(MainRoutes(sp), mainBefore);
  EXPECT_FALSE(Connect());
}

}  // namespace
}  // namespace tarnvelle::harness
