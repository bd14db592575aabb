// The prune command with every host tool recorded and answered by the test, below a test root;
// its rule finders on listings as the tools print them.
#include "prune.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "config/testing.h"
#include "maint_testing.h"

namespace tarnvelle::daemon {
namespace {

namespace fs = std::filesystem;
using testing::Argv;

const std::vector<std::string> kIfaces = {"tarnvelle0", "tarnvelle1"};

TEST(PruneFinders, NftRulesOfTheDaemonAndNoOthers) {
  // The shape of `nft -j -a list chain` output.
  const std::string forward = R"({"nftables": [{"metainfo": {"version": "1.0.6"}},
    {"chain": {"family": "ip", "table": "filter", "name": "FORWARD", "handle": 1}},
    {"rule": {"family": "ip", "table": "filter", "chain": "FORWARD", "handle": 12, "expr": [
      {"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "tarnvelle0"}},
      {"accept": null}]}},
    {"rule": {"family": "ip", "table": "filter", "chain": "FORWARD", "handle": 13, "expr": [
      {"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "eth9"}},
      {"accept": null}]}},
    {"rule": {"family": "ip", "table": "filter", "chain": "FORWARD", "handle": 14, "expr": [
      {"match": {"op": "==", "left": {"meta": {"key": "oifname"}},
                 "right": {"set": ["eth9", "tarnvelle1"]}}}, {"accept": null}]}},
    {"rule": {"family": "ip", "table": "filter", "chain": "FORWARD", "handle": 15, "expr": [
      {"match": {"op": "==", "left": {"meta": {"key": "iifname"}}, "right": "tarnvelle10"}},
      {"accept": null}]}},
    {"rule": {"family": "ip", "table": "filter", "chain": "FORWARD", "handle": 16,
      "comment": "tarnvelle", "expr": [{"accept": null}]}},
    {"rule": {"family": "ip", "table": "filter", "chain": "FORWARD", "handle": 17,
      "comment": "tarnvelle-not", "expr": [{"accept": null}]}}]})";
  const std::string postrouting = R"({"nftables": [
    {"rule": {"family": "ip", "table": "nat", "chain": "POSTROUTING", "handle": 2,
      "comment": "tarnvelle", "expr": [
      {"match": {"op": "==", "left": {"meta": {"key": "oifname"}}, "right": "eth0"}},
      {"masquerade": null}]}},
    {"rule": {"family": "ip", "table": "nat", "chain": "POSTROUTING", "handle": 3, "expr": [
      {"match": {"op": "==", "left": {"meta": {"key": "oifname"}}, "right": "eth0"}},
      {"masquerade": null}]}}]})";
  auto del = [](const char* table, const char* chain, const char* handle) {
    return Argv{"delete", "rule", "ip", table, chain, "handle", handle};
  };
  // The stale rule of tarnvelle10 and the foreign ones stay; an unparsable listing deletes nothing.
  EXPECT_EQ(pruneNftRuleDel(forward, kIfaces),
            (std::vector<Argv>{del("filter", "FORWARD", "12"), del("filter", "FORWARD", "14"),
                               del("filter", "FORWARD", "16")}));
  EXPECT_EQ(pruneNftRuleDel(postrouting, kIfaces),
            (std::vector<Argv>{del("nat", "POSTROUTING", "2")}));
  EXPECT_TRUE(pruneNftRuleDel("Error: No such file or directory", kIfaces).empty());
}

TEST(PruneFinders, IptablesRulesOfTheDaemonAndNoOthers) {
  const std::string forward =
      "-P FORWARD ACCEPT\n"
      "-A FORWARD -i tarnvelle0 -j ACCEPT\n"
      "-A FORWARD -i tarnvelle10 -j ACCEPT\n"
      "-A FORWARD -o tarnvelle1 -j ACCEPT\n"
      "-A FORWARD -i docker0 -j ACCEPT\n";
  const std::string nat =
      "-P POSTROUTING ACCEPT\n"
      "-A POSTROUTING -o eth0 -m comment --comment tarnvelle -j MASQUERADE\n"
      "-A POSTROUTING -o eth0 -j MASQUERADE\n"
      "-A POSTROUTING -s 172.17.0.0/16 -o eth0 -m comment --comment docker -j MASQUERADE\n";
  EXPECT_EQ(
      pruneIptablesRuleDel("filter", "FORWARD", forward, kIfaces),
      (std::vector<Argv>{{"-t", "filter", "-D", "FORWARD", "-i", "tarnvelle0", "-j", "ACCEPT"},
                         {"-t", "filter", "-D", "FORWARD", "-o", "tarnvelle1", "-j", "ACCEPT"}}));
  EXPECT_EQ(pruneIptablesRuleDel("nat", "POSTROUTING", nat, kIfaces),
            (std::vector<Argv>{{"-t", "nat", "-D", "POSTROUTING", "-o", "eth0", "-m", "comment",
                                "--comment", "tarnvelle", "-j", "MASQUERADE"}}));
}

TEST(PruneFinders, PortFromListen) {
  struct Case {
    const char* listen;
    int64_t port;
  } cases[] = {
      {":9443", 9443}, {"[::]:9443", 9443}, {"0.0.0.0:443", 443}, {"8080", 8080}, {"", 0}, {"x", 0},
      {":", 0}};
  for (const auto& c : cases) EXPECT_EQ(portFromListen(c.listen), c.port) << c.listen;
}

class PruneTest : public testing::MaintTest {
 protected:
  void SetUp() override {
    ::setenv("TARNVELLE_SOCKET", "/run/tv.sock", 1);
    ::setenv("TARNVELLE_HUB_PORT_BASE", "40000", 1);
    root_.Write("root/var/lib/tarnvelled/state.db", "x");
    root_.Write("root/var/lib/tarnvelled/clusters/alpha/state.db", "x");
    runner_.answer = [this](const Argv& a) { return Answer(a); };
  }

  // The host as the tools would describe it: the unit in the states of `states_`, the listings
  // of `outputs_`. systemctl's is-active exits 0 only for "active" and "reloading".
  base::CommandResult Answer(const Argv& a) {
    const std::string& tool = a[0];
    if (tool == "systemctl" && (a[1] == "is-active" || (a[1] == "show" && a[3] == "ActiveState"))) {
      const std::string state = states_.front();
      if (states_.size() > 1) states_.erase(states_.begin());
      const bool active = state == "active" || state == "reloading";
      return testing::Exit(a[1] == "is-active" && !active ? 3 : 0, state + "\n");
    }
    if (tool == "systemctl" && a[1] == "show") return testing::Exit(0, fragment_ + "\n");
    if (auto it = outputs_.find(a); it != outputs_.end()) return testing::Exit(0, it->second);
    return testing::Exit(0);
  }
  bool Ran(const Argv& argv) const { return runner_.Ran(argv); }
  ::testing::AssertionResult Prune(const Argv& args, uid_t euid = 0) {
    return Check(RunPrune(args, runner_, euid));
  }
  // The unit's state at each look, the last one from then on.
  std::vector<std::string> states_{"inactive"};
  std::string fragment_;
  std::map<Argv, std::string> outputs_{
      {{"ip", "-j", "link", "show"},
       R"([{"ifname":"lo"},{"ifname":"eth0"},{"ifname":"tarnvelle0"}])"}};
};

TEST_F(PruneTest, RefusalsTouchNothing) {
  ASSERT_FALSE(Prune({"--force"}, 1000));
  EXPECT_EQ(last_error_, "prune: требуется root (запустите: sudo tarnvelled prune)");
  EXPECT_TRUE(runner_.argvs.empty());

  states_ = {"active"};
  ASSERT_FALSE(Prune({}));
  EXPECT_EQ(last_error_,
            "prune: сервис активен — остановите его: systemctl stop tarnvelle.service (или "
            "запустите с --force)");
  // A unit that will not stop.
  ASSERT_FALSE(Prune({"-force"}));
  EXPECT_EQ(last_error_,
            "prune: не удалось остановить сервис (systemctl stop tarnvelle.service) — остановите "
            "вручную и повторите");
  EXPECT_TRUE(Ran({"systemctl", "stop", "tarnvelle.service"}));
  EXPECT_TRUE(fs::exists(Data() / "state.db"));
  EXPECT_TRUE(runner_.Calls("ip").empty());
}

TEST_F(PruneTest, ForceStopsPrunesAndStartsTheServiceAgain) {
  runner_.tools = {"ufw"};
  // Running, still running at the stop's first look, then stopped.
  states_ = {"active", "active", "inactive"};
  fragment_ = "/etc/systemd/system/tarnvelle.service";
  // A socket file as a daemon leaves it.
  fs::create_directories(root_.path() / "root/run");
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", (root_.path() / "root/run/tv.sock").c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ::close(fd);
  }
  ASSERT_TRUE(Prune({"--force"}));

  EXPECT_FALSE(fs::exists(Data() / "state.db"));
  EXPECT_FALSE(fs::exists(Data() / "clusters"));
  EXPECT_FALSE(fs::exists(root_.path() / "root/run/tv.sock"));
  EXPECT_TRUE(log_.Has("prune: сокет /run/tv.sock удалён"));
  EXPECT_TRUE(log_.Has("prune: останавливаю сервис"));
  EXPECT_GT(runner_.LimitOf({"systemctl", "stop", "tarnvelle.service"}), std::chrono::seconds(30))
      << "the stop is cut off before the unit's own TimeoutStopSec";
  EXPECT_TRUE(Ran({"resolvectl", "revert", "tarnvelle0"}));
  EXPECT_TRUE(Ran({"ip", "link", "del", "dev", "tarnvelle0"}));
  EXPECT_FALSE(Ran({"ip", "link", "del", "dev", "eth0"}));
  EXPECT_TRUE(log_.Has("prune: интерфейс tarnvelle0 удалён"));
  EXPECT_TRUE(log_.Has("dp: exit policy снят"));
  EXPECT_EQ(runner_.Calls("ufw"), (std::vector<Argv>{{"delete", "allow", "9443/tcp"},
                                                     {"delete", "allow", "40000/udp"},
                                                     {"delete", "allow", "40001/udp"},
                                                     {"delete", "allow", "40002/udp"},
                                                     {"delete", "allow", "40003/udp"}}));
  // No iptables and no nft on this pretend host: their steps are skipped.
  EXPECT_TRUE(runner_.Calls("iptables").empty());
  EXPECT_EQ(runner_.argvs.back(), (Argv{"systemctl", "start", "tarnvelle.service"}));
  EXPECT_TRUE(log_.Has("prune: сервис перезапущен (холостой ход, готов к cluster init/join)"));
  EXPECT_TRUE(log_.Has("prune: узел очищен — данные и сетевые артефакты tarnvelle удалены"));
}

// A daemon killed while it carried a multi-hop exit, or while it probed a module, never closed
// them: the legs would keep their ports and handshakes, their rules would send old spokes'
// addresses towards the old exit, the redirect would keep its port, and a probe link makes the
// module look absent to every later start.
TEST_F(PruneTest, ChainLegsTheirRulesTheAltPortRedirectAndProbeLinksGo) {
  runner_.tools = {"nft"};
  outputs_[{"ip", "-j", "link", "show"}] =
      R"([{"ifname":"lo"},{"ifname":"eth0"},{"ifname":"qzchn0"},{"ifname":"qzprobe-aw"}])";
  outputs_[{"ip", "-N", "-j", "rule", "show", "protocol", "99"}] =
      R"([{"priority":50,"src":"10.99.0.5","srclen":32,"table":"200","protocol":"99"}])";
  outputs_[{"ip", "-j", "-4", "route", "show", "table", "all", "proto", "99"}] =
      R"([{"dst":"default","dev":"qzchn0","table":"200"}])";
  ASSERT_TRUE(Prune({}));

  EXPECT_TRUE(Ran({"ip", "link", "del", "dev", "qzchn0"}));
  EXPECT_TRUE(Ran({"ip", "link", "del", "dev", "qzprobe-aw"}));
  EXPECT_FALSE(Ran({"ip", "link", "del", "dev", "eth0"}));
  EXPECT_TRUE(Ran({"ip", "rule", "del", "prio", "50", "from", "10.99.0.5/32", "lookup", "200",
                   "protocol", "99"}));
  EXPECT_TRUE(
      Ran({"ip", "route", "del", "table", "200", "0.0.0.0/0", "dev", "qzchn0", "proto", "99"}));
  EXPECT_TRUE(Ran({"nft", "delete", "table", "ip", "qz_altport"}));
}

TEST_F(PruneTest, AUnitOnItsWayUpOrDownIsRunning) {
  struct Case {
    const char* why;
    std::vector<std::string> states;
    Argv args;
    const char* error;  // nullptr: pruned
  } cases[] = {
      {"a stop cut off by its limit leaves the daemon stopping with its databases open",
       {"active", "active", "deactivating"},
       {"--force"},
       "prune: не удалось остановить сервис (systemctl stop tarnvelle.service) — остановите "
       "вручную и повторите"},
      {"a daemon in its restart back-off is started again at any moment",
       {"activating"},
       {},
       "prune: сервис активен — остановите его: systemctl stop tarnvelle.service (или "
       "запустите с --force)"},
      {"a failed unit runs nothing", {"failed"}, {}, nullptr},
  };
  for (const auto& c : cases) {
    runner_.argvs.clear();
    states_ = c.states;
    if (c.error == nullptr) {
      EXPECT_TRUE(Prune(c.args)) << c.why;
      EXPECT_FALSE(fs::exists(Data() / "state.db")) << c.why;
      continue;
    }
    ASSERT_FALSE(Prune(c.args)) << c.why;
    EXPECT_EQ(last_error_, c.error) << c.why;
    EXPECT_TRUE(fs::exists(Data() / "clusters/alpha/state.db")) << c.why;
    EXPECT_TRUE(runner_.Calls("ip").empty()) << c.why;
  }
}

TEST_F(PruneTest, ServiceIsStartedOnlyWhenItsUnitIsInstalled) {
  struct Case {
    const char* fragment;
    const char* unit_file;  // below the test root, or none
    bool started;
  } cases[] = {
      {"", nullptr, false},
      {"/dev/null", nullptr, false},
      {"", "lib/systemd/system/tarnvelle.service", true},
      {"/etc/systemd/system/tarnvelle.service", nullptr, true},
  };
  for (const auto& c : cases) {
    runner_.argvs.clear();
    fragment_ = c.fragment;
    if (c.unit_file) root_.Write(std::string("root/") + c.unit_file, "[Unit]\n");
    ASSERT_TRUE(Prune({}));
    EXPECT_EQ(Ran({"systemctl", "start", "tarnvelle.service"}), c.started) << c.fragment;
    if (c.unit_file) fs::remove(root_.path() / "root" / c.unit_file);
  }
  EXPECT_TRUE(log_.Has("prune: юнит не установлен — запустите демон: sudo tarnvelled serve"));
}

TEST_F(PruneTest, MacOSDrivesLaunchd) {
  ::setenv("OSTYPE", "darwin", 1);
  runner_.answer = [](const Argv& a) {
    return testing::Exit(0, a[0] == "launchctl" && a[1] == "list" ? "123\t0\ttarnvelle\n" : "");
  };
  ASSERT_FALSE(Prune({}));
  EXPECT_EQ(last_error_,
            "prune: сервис активен — остановите его: launchctl bootout system/tarnvelle (или "
            "запустите с --force)");
  EXPECT_TRUE(runner_.Calls("ip").empty()) << "refused before any network step";

  root_.Write("root/Library/LaunchDaemons/tarnvelle.plist", "<plist/>");
  runner_.argvs.clear();
  ASSERT_TRUE(Prune({"--force"}));
  EXPECT_EQ(runner_.Calls("launchctl"),
            (std::vector<Argv>{{"list"},
                               {"bootout", "system/tarnvelle"},
                               {"bootstrap", "system", "/Library/LaunchDaemons/tarnvelle.plist"}}));
  EXPECT_TRUE(runner_.Calls("systemctl").empty());
}

}  // namespace
}  // namespace tarnvelle::daemon
