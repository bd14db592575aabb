// The serve command's pure pieces: its options, the debug endpoint's address and the leave
// decision. The daemon as a whole is exercised by the tests under tests/.
#include "serve.h"

#include <gtest/gtest.h>

#include "serve_debug.h"
#include "serve_options.h"

namespace tarnvelle::daemon {
namespace {

using namespace std::chrono_literals;

ServeParse Parse(std::vector<std::string> args, config::Set cfg = {}) {
  return ParseServeOptions(args, cfg);
}

TEST(ServeOptions, DefaultsComeFromTheConfigurationThroughTheLenientReaders) {
  config::Set cfg = {{"TARNVELLE_POLL", "5"},
                     {"TARNVELLE_HUB_PORT_BASE", "52000x"},
                     {"TARNVELLE_RATELIMIT_LOG", " Yes "},
                     {"TARNVELLE_RATELIMIT_CONN_RATE", "2.5/s"},
                     {"TARNVELLE_LISTEN", ""}};
  auto r = Parse({}, cfg);
  ASSERT_TRUE(r.opts);
  EXPECT_EQ(r.opts->poll, 5s);  // a bare number in the configuration counts in seconds
  EXPECT_EQ(r.opts->hubPortBase, 52000);
  EXPECT_TRUE(r.opts->rateLimit.Log);
  EXPECT_DOUBLE_EQ(r.opts->rateLimit.ConnRate, 2.5);
  EXPECT_EQ(r.opts->listen, ":443");  // an empty key takes the built-in default
  EXPECT_EQ(r.opts->socket, "/var/run/tarnvelled.sock");
  EXPECT_EQ(r.opts->subnet, "10.99.0.0/24");
}

TEST(ServeOptions, CommandLineForms) {
  auto r = Parse({"-listen", "127.0.0.1:9443", "--socket=/tmp/s.sock", "-ratelimit-log",
                  "-poll=1m30s", "--hub-port-base", "-5", "rest", "-domain", "ignored"});
  ASSERT_TRUE(r.opts) << r.message;
  EXPECT_EQ(r.opts->listen, "127.0.0.1:9443");
  EXPECT_EQ(r.opts->socket, "/tmp/s.sock");
  EXPECT_TRUE(r.opts->rateLimit.Log);
  EXPECT_EQ(r.opts->poll, 90s);
  EXPECT_EQ(r.opts->hubPortBase, -5);
  EXPECT_EQ(r.opts->domain, "tarnvelle");  // parsing stopped at "rest"

  auto dashes = Parse({"--", "-listen", "x:1"});
  ASSERT_TRUE(dashes.opts);
  EXPECT_EQ(dashes.opts->listen, ":443");
}

TEST(ServeOptions, ErrorsEndWithStatusTwoAndHelpWithZero) {
  struct Case {
    std::vector<std::string> args;
    std::string first_line;
  };
  const Case cases[] = {
      {{"-nope"}, "flag provided but not defined: -nope"},
      {{"-poll", "5"}, "invalid value \"5\" for flag -poll: invalid duration \"5\""},
      {{"-hub-port-base=1.5"}, "invalid value \"1.5\" for flag -hub-port-base: parse error"},
      {{"-ratelimit-conn-rate", "fast"},
       "invalid value \"fast\" for flag -ratelimit-conn-rate: parse error"},
      {{"-ratelimit-log=maybe"}, "invalid value \"maybe\" for flag -ratelimit-log: parse error"},
      {{"-listen"}, "flag needs an argument: -listen"},
      {{"---listen=x"}, "bad flag syntax: ---listen=x"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.args);
    EXPECT_FALSE(r.opts) << c.args[0];
    EXPECT_EQ(r.status, 2) << c.args[0];
    EXPECT_EQ(r.message.substr(0, r.message.find('\n')), c.first_line);
    EXPECT_NE(r.message.find("  -ratelimit-fail-burst int"), std::string::npos);
  }
  for (const char* h : {"-h", "-help", "--help"}) {
    auto r = Parse({h});
    EXPECT_FALSE(r.opts);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.message.find("каталог данных"), std::string::npos);
  }
}

TEST(ServeOptions, GoDurations) {
  EXPECT_EQ(ParseGoDuration("0"), 0ns);
  EXPECT_EQ(ParseGoDuration("250ms"), 250ms);
  EXPECT_EQ(ParseGoDuration("1.5h"), 90min);
  EXPECT_EQ(ParseGoDuration("2h45m10s"), 2h + 45min + 10s);
  EXPECT_EQ(ParseGoDuration("-3us"), -3us);
  for (const char* bad : {"", "5", "1x", "s", "1..5s", "1h 2m"}) {
    EXPECT_FALSE(ParseGoDuration(bad)) << bad;
  }
}

TEST(ServeDebug, EndpointListensOnLoopbackOnly) {
  struct Case {
    const char* option;
    const char* addr;
  };
  const Case ok[] = {
      {"", ""},
      {"6060", "127.0.0.1:6060"},
      {":6060", "127.0.0.1:6060"},
      {"0.0.0.0:6060", "127.0.0.1:6060"},
      {"127.0.0.2:6060", "127.0.0.2:6060"},
      {"[::1]:6060", "[::1]:6060"},
      {"localhost:6060", "localhost:6060"},
  };
  for (const auto& c : ok) {
    auto a = PprofAddr(c.option);
    ASSERT_TRUE(a) << c.option;
    EXPECT_EQ(*a, c.addr);
  }
  for (const char* refused : {"10.0.0.5:6060", "[::]:6060", "example.org:6060", "10.0.0.5:", "abc",
                              ":", "0.0.0.0:", "6060x", "127.0.0.1:70000"}) {
    auto a = PprofAddr(refused);
    EXPECT_FALSE(a) << refused;
  }
  EXPECT_NE(PprofAddr("10.0.0.5:6060").error().text().find("только loopback"), std::string::npos);
}

TEST(ServeDebug, EveryTypeLineGetsAHelpLine) {
  EXPECT_EQ(WithHelp("# TYPE tarnvelle_uptime_seconds gauge\ntarnvelle_uptime_seconds 3\n"
                     "# TYPE x_total counter\nx_total{a=\"1\"} 2\n"),
            "# HELP tarnvelle_uptime_seconds seconds since the daemon started serving\n"
            "# TYPE tarnvelle_uptime_seconds gauge\ntarnvelle_uptime_seconds 3\n"
            "# HELP x_total tarnvelle metric x_total\n# TYPE x_total counter\n"
            "x_total{a=\"1\"} 2\n");
  EXPECT_EQ(WithHelp(""), "");
}

TEST(ServeDataplane, KernelIsTheOldNameOfAmneziawg) {
  auto k = ChooseDataplane("kernel");
  EXPECT_EQ(k.kind, "amneziawg");
  EXPECT_NE(k.warning.find("TARNVELLE_DATAPLANE=kernel устарел"), std::string::npos);
  EXPECT_EQ(ChooseDataplane("auto").kind, "auto");
  EXPECT_TRUE(ChooseDataplane("userspace").warning.empty());
}

db::ClusterMember Member(std::string name, std::string roles) {
  db::ClusterMember m;
  m.Name = std::move(name);
  m.Roles = std::move(roles);
  return m;
}

db::Node Spoke(std::string name, bool removed = false) {
  db::Node n;
  n.Name = std::move(name);
  n.Role = "spoke";
  n.Removed = removed;
  return n;
}

TEST(ServeLeave, PlanAndBlockers) {
  // The only hub with an observer and two spokes: refused, observers named first, sorted.
  auto blocked = leavePlan("h1", {Member("h1", "hub"), Member("o1", "observer")},
                           {Spoke("s2"), Spoke("s1"), Spoke("gone", true)});
  EXPECT_FALSE(blocked.Transfer);
  EXPECT_FALSE(blocked.DeleteAll);
  EXPECT_EQ(blockersText(blocked), "observer'ы: o1; спицы: s1, s2");

  auto alone = leavePlan("h1", {Member("h1", "hub")}, {Spoke("old", true)});
  EXPECT_TRUE(alone.DeleteAll);
  EXPECT_FALSE(alone.Transfer);

  auto other = leavePlan("h1", {Member("h1", "hub"), Member("h2", "hub")}, {Spoke("s1")});
  EXPECT_TRUE(other.Transfer);
  EXPECT_FALSE(other.DeleteAll);

  LeaveDecision only_spokes;
  only_spokes.Spokes = {"a"};
  EXPECT_EQ(blockersText(only_spokes), "спицы: a");
}

}  // namespace
}  // namespace tarnvelle::daemon
