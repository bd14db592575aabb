// prune against real host network state: the test seeds a network namespace of its own with the
// daemon's interfaces, exit policy and rules next to foreign ones, and runs prune with a runner
// that executes ip and nft only inside that namespace (through `ip netns exec`) and records every
// other tool. Files are removed only below the test root.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "config/testing.h"
#include "maint_testing.h"
#include "prune.h"

namespace tarnvelle::daemon {
namespace {

namespace fs = std::filesystem;
using testing::Argv;
using Json = nlohmann::json;

// Runs ip and nft inside one namespace; answers every other tool (systemctl: unit inactive)
// without running it.
class NamespaceRunner : public base::Runner {
 public:
  NamespaceRunner(std::string ns, std::string ip) : ns_(std::move(ns)), ip_(std::move(ip)) {}

  base::Result<base::CommandResult> Run(const base::Command& cmd) override {
    const std::string tool = cmd.argv[0].substr(cmd.argv[0].rfind('/') + 1);
    if (tool != "ip" && tool != "nft" && tool != "iptables") {
      others.push_back(cmd.argv);
      return testing::Exit(3);
    }
    auto program = cmd.argv[0].starts_with('/') ? base::Result<std::string>(cmd.argv[0])
                                                : base::FindTool(cmd.argv[0], cmd.dirs);
    if (!program) return std::unexpected(program.error());
    base::Command inside = cmd;
    inside.argv = {ip_, "netns", "exec", ns_, *program};
    inside.argv.insert(inside.argv.end(), cmd.argv.begin() + 1, cmd.argv.end());
    return base::SystemRunner().Run(inside);
  }
  base::Result<std::string> Find(std::string_view name, base::ToolDirs dirs) override {
    if (name != "ip" && name != "nft" && name != "iptables")
      return base::Fail("not run in this test");
    return base::FindTool(name, dirs);
  }

  std::vector<Argv> others;

 private:
  std::string ns_;
  std::string ip_;
};

class PruneNetns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    auto ip = base::FindTool("ip", base::kSystemDirs);
    auto nft = base::FindTool("nft", base::kSbinDirs);
    if (!ip || !nft) GTEST_SKIP() << "needs ip and nft";
    ip_ = *ip;
    nft_ = *nft;
    ns_ = "tvprune" + std::to_string(::getpid());
    ASSERT_TRUE(Host({ip_, "netns", "add", ns_}));
    created_ = true;
    ::unsetenv("TARNVELLE_DATA_DIR");
    ::setenv("TARNVELLE_SOCKET", "/run/tv.sock", 1);
  }
  void TearDown() override {
    if (created_) Host({ip_, "netns", "del", ns_});
    ::unsetenv("TARNVELLE_SOCKET");
  }

  ::testing::AssertionResult Host(const Argv& argv) {
    auto r = base::SystemRunner().Run(base::Command{argv});
    if (r && r->ok()) return ::testing::AssertionSuccess();
    std::string text;
    for (const auto& a : argv) text += a + " ";
    return ::testing::AssertionFailure() << text << ": " << (r ? r->err : r.error().text());
  }
  // A command inside the namespace.
  ::testing::AssertionResult In(Argv argv) {
    argv.insert(argv.begin(), {ip_, "netns", "exec", ns_});
    return Host(argv);
  }
  std::string Out(Argv argv) {
    argv.insert(argv.begin(), {ip_, "netns", "exec", ns_});
    auto r = base::SystemRunner().Run(base::Command{argv});
    return r ? r->out : "";
  }
  // The comments (or "-" for none) and first match's right side of the rules of one chain.
  std::vector<std::string> Rules(const char* table, const char* chain) {
    std::vector<std::string> out;
    Json j = Json::parse(Out({nft_, "-j", "list", "chain", "ip", table, chain}), nullptr, false);
    if (!j.is_object()) return out;
    for (const auto& item : j["nftables"]) {
      if (!item.contains("rule")) continue;
      const Json& r = item["rule"];
      std::string who = r.value("comment", "-");
      for (const auto& e : r["expr"])
        if (e.contains("match") && e["match"]["right"].is_string())
          who += " " + e["match"]["right"].get<std::string>();
      out.push_back(who);
    }
    return out;
  }

  std::string ip_, nft_, ns_;
  bool created_ = false;
};

TEST_F(PruneNetns, RemovesTheDaemonsStateAndKeepsTheForeign) {
  // The uplink with the default route, and the daemon's interfaces.
  ASSERT_TRUE(In({ip_, "link", "add", "uplink0", "type", "veth", "peer", "name", "uplink0p"}));
  ASSERT_TRUE(In({ip_, "addr", "add", "192.0.2.1/24", "dev", "uplink0"}));
  ASSERT_TRUE(In({ip_, "link", "set", "uplink0", "up"}));
  ASSERT_TRUE(In({ip_, "link", "set", "uplink0p", "up"}));
  ASSERT_TRUE(In({ip_, "route", "add", "default", "via", "192.0.2.254", "dev", "uplink0"}));
  for (const char* dev : {"tarnvelle0", "tarnvelle1"}) {
    ASSERT_TRUE(In({ip_, "tuntap", "add", "dev", dev, "mode", "tun"}));
    ASSERT_TRUE(In({ip_, "link", "set", dev, "up"}));
  }
  ASSERT_TRUE(In({ip_, "addr", "add", "10.99.0.1/24", "dev", "tarnvelle0"}));
  // A chain leg with its rule and table, and the link of a module probe, as a daemon killed
  // while it carried a multi-hop exit or probed a module leaves them; a foreign rule into the
  // same table stays.
  for (const char* dev : {"qzchn0", "qzprobe-aw"}) {
    ASSERT_TRUE(In({ip_, "tuntap", "add", "dev", dev, "mode", "tun"}));
    ASSERT_TRUE(In({ip_, "link", "set", dev, "up"}));
  }
  ASSERT_TRUE(In(
      {ip_, "rule", "add", "prio", "50", "from", "10.99.0.5", "lookup", "200", "protocol", "99"}));
  ASSERT_TRUE(In({ip_, "rule", "add", "prio", "60", "from", "10.99.0.6", "lookup", "200"}));
  ASSERT_TRUE(In({ip_, "route", "add", "default", "dev", "qzchn0", "table", "200", "proto", "99"}));
  // The exit policy, and a foreign rule whose table number begins like the daemon's.
  ASSERT_TRUE(In({ip_, "rule", "add", "fwmark", "0x666", "lookup", "main", "pref", "100"}));
  ASSERT_TRUE(In({ip_, "rule", "add", "lookup", "100", "pref", "200"}));
  ASSERT_TRUE(In({ip_, "rule", "add", "lookup", "1000", "pref", "300"}));
  ASSERT_TRUE(
      In({ip_, "route", "add", "default", "dev", "tarnvelle0", "table", "100", "proto", "99"}));
  ASSERT_TRUE(In({ip_, "route", "add", "default", "dev", "uplink0", "table", "1000"}));
  const std::string ruleset = R"(
table ip mangle {
  chain PREROUTE {
    type filter hook prerouting priority -100;
    ct state established,related meta mark set 0x666 comment "tarnvelle"
  }
  chain FOREIGN {
    type filter hook output priority -150;
    meta mark 0x1 accept
  }
}
table ip filter {
  chain FORWARD {
    type filter hook forward priority 0;
    iifname "tarnvelle0" accept
    iifname "tarnvelle1" accept
    iifname "docker0" accept
  }
}
table ip nat {
  chain POSTROUTING {
    type nat hook postrouting priority 100;
    oifname "uplink0" masquerade comment "tarnvelle"
    oifname "uplink0" masquerade
  }
}
table ip qz_altport {
  chain PREROUTING {
    type nat hook prerouting priority dstnat; policy accept;
    udp dport 443 redirect to :51820 comment "tarnvelle"
  }
}
)";
  {
    base::Command load{{ip_, "netns", "exec", ns_, nft_, "-f", "-"}};
    load.input = ruleset;
    auto r = base::SystemRunner().Run(load);
    ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().text());
  }

  ASSERT_EQ(Rules("nat", "POSTROUTING"),
            (std::vector<std::string>{"tarnvelle uplink0", "- uplink0"}));
  ASSERT_EQ(Rules("filter", "FORWARD").size(), 3u);

  config::testing::TestRoot root;
  root.Write("root/var/lib/tarnvelled/identity.key", "secret");
  root.Write("root/var/lib/tarnvelled/clusters/alpha/state.db", "x");
  root.Write("root/var/lib/tarnvelled/tarnvelle.log", "log");
  testing::LogCapture log;
  NamespaceRunner runner(ns_, ip_);
  auto st = RunPrune({"--force"}, runner, 0);
  ASSERT_TRUE(st) << st.error().text();

  // Interfaces: only the uplink pair and loopback are left.
  Json links = Json::parse(Out({ip_, "-j", "link", "show"}), nullptr, false);
  std::vector<std::string> names;
  for (const auto& l : links) names.push_back(l.value("ifname", ""));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "uplink0", "uplink0p"}));
  // Exit policy and chain rule: rules and tables 100 and 200 gone, the foreign table 1000 and
  // its rule kept, and the foreign rule into table 200.
  Json rules = Json::parse(Out({ip_, "-j", "rule", "show"}), nullptr, false);
  std::vector<int> prefs;
  for (const auto& r : rules) prefs.push_back(r.value("priority", -1));
  EXPECT_EQ(prefs, (std::vector<int>{0, 60, 300, 32766, 32767}));
  EXPECT_EQ(Out({ip_, "route", "show", "table", "100"}), "");
  EXPECT_EQ(Out({ip_, "route", "show", "table", "200"}), "");
  EXPECT_NE(Out({ip_, "route", "show", "table", "1000"}).find("uplink0"), std::string::npos);
  // nft: the marking chain gone, the foreign chain (and so its table) kept.
  EXPECT_NE(Out({nft_, "list", "table", "ip", "mangle"}).find("FOREIGN"), std::string::npos);
  EXPECT_EQ(Out({nft_, "list", "table", "ip", "mangle"}).find("PREROUTE"), std::string::npos);
  EXPECT_EQ(Rules("filter", "FORWARD"), (std::vector<std::string>{"- docker0"}));
  EXPECT_EQ(Rules("nat", "POSTROUTING"), (std::vector<std::string>{"- uplink0"}));
  EXPECT_EQ(Out({nft_, "list", "tables"}).find("qz_altport"), std::string::npos);
  // Split DNS reverted per interface; systemctl asked, nothing else run outside the namespace.
  for (const auto& a : runner.others) {
    const std::string tool = a[0].substr(a[0].rfind('/') + 1);
    EXPECT_TRUE(tool == "systemctl" || tool == "resolvectl") << a[0];
  }
  EXPECT_TRUE(log.Has("prune: интерфейс tarnvelle0 удалён"));
  EXPECT_TRUE(log.Has("prune: интерфейс tarnvelle1 удалён"));
  // Data below the test root: the node's data gone, the log kept.
  const fs::path data = root.path() / "root/var/lib/tarnvelled";
  EXPECT_FALSE(fs::exists(data / "identity.key"));
  EXPECT_FALSE(fs::exists(data / "clusters"));
  EXPECT_TRUE(fs::exists(data / "tarnvelle.log"));
}

// The same through iptables, whose rules carry the tag as a comment match.
TEST_F(PruneNetns, IptablesRulesOfTheDaemonGoForeignOnesStay) {
  auto iptables = base::FindTool("iptables", base::kSbinDirs);
  if (!iptables) GTEST_SKIP() << "needs iptables";
  ASSERT_TRUE(In({ip_, "link", "add", "uplink0", "type", "veth", "peer", "name", "uplink0p"}));
  ASSERT_TRUE(In({ip_, "tuntap", "add", "dev", "tarnvelle0", "mode", "tun"}));
  const std::vector<Argv> seeds = {
      {"-A", "FORWARD", "-i", "tarnvelle0", "-j", "ACCEPT"},
      {"-A", "FORWARD", "-i", "docker0", "-j", "ACCEPT"},
      {"-t", "nat", "-A", "POSTROUTING", "-o", "uplink0", "-m", "comment", "--comment", "tarnvelle",
       "-j", "MASQUERADE"},
      {"-t", "nat", "-A", "POSTROUTING", "-o", "uplink0", "-j", "MASQUERADE"},
  };
  for (Argv seed : seeds) {
    seed.insert(seed.begin(), *iptables);
    ASSERT_TRUE(In(seed));
  }

  config::testing::TestRoot root;
  testing::LogCapture log;
  NamespaceRunner runner(ns_, ip_);
  auto st = RunPrune({}, runner, 0);
  ASSERT_TRUE(st) << st.error().text();

  EXPECT_EQ(Out({*iptables, "-S", "FORWARD"}),
            "-P FORWARD ACCEPT\n-A FORWARD -i docker0 -j ACCEPT\n");
  EXPECT_EQ(Out({*iptables, "-t", "nat", "-S", "POSTROUTING"}),
            "-P POSTROUTING ACCEPT\n-A POSTROUTING -o uplink0 -j MASQUERADE\n");
}

}  // namespace
}  // namespace tarnvelle::daemon
