/*
 * Drives the firewall code through a runner that records command lines and plays back prepared
 * replies, so no ufw is needed. A test sets replies, calls `Manager` and compares the recorded
 * lines, whose number and order show when ufw was really run. `RussianHostRunner` adds a host
 * locale on top, which makes a test fail if the C locale is ever dropped from the ufw commands.
 */
#include "firewall/firewall.h"

#include <gtest/gtest.h>

#include "dataplane/host_testing.h"

namespace tarnvelle::firewall {
namespace {

using dataplane::testing::RecordingRunner;
using Lines = std::vector<std::string>;

// Answers ufw as its gettext would on a host whose locale is Russian: the language comes from the
// first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG that is set, the command's own entries over the
// host's, and only "C" leaves the English replies untranslated.
class RussianHostRunner : public RecordingRunner {
 public:
  // The base class records the call and picks the reply; only then is the text translated, so
  // tests can write every reply in English.
  base::Result<base::CommandResult> Run(const base::Command& cmd) override {
    auto res = RecordingRunner::Run(cmd);
    if (!res || English(cmd)) return res;
    for (const auto& [en, ru] :
         {std::pair{"Status: active", "Состояние: активен"},
          {"Skipping adding existing rule", "Пропуск добавления существующего правила"},
          {"Rule added", "Правило добавлено"}})
      for (size_t at; (at = res->out.find(en)) != std::string::npos;)
        res->out.replace(at, std::string_view(en).size(), ru);
    return res;
  }

 private:
  // The map starts with the host's LANG, and the command's entries are laid over it. With
  // LANGUAGE=C the first name looked up already decides; with no entries the search falls through
  // to LANG and answers false. An empty value counts as unset.
  static bool English(const base::Command& cmd) {
    std::map<std::string, std::string> env{{"LANG", "ru_RU.UTF-8"}};
    for (const auto& e : cmd.env) env[e.substr(0, e.find('='))] = e.substr(e.find('=') + 1);
    for (const char* name : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"})
      if (auto it = env.find(name); it != env.end() && !it->second.empty())
        return it->second == "C";
    return false;
  }
};

// "reactivated" contains the word but is not equal to it, and the active line after it is no
// longer read.
TEST(Ufw, StatusActiveNeedsTheWordItself) {
  struct Case {
    const char* text;
    bool active;
  } cases[] = {
      {"Status: active\n\nTo Action From\n", true},
      {"  Status: inactive\n", false},
      {"Status: reactivated\nStatus: active\n", false},  // only the first Status line counts
      {"Status: x active y\n", true},
      {"nothing here\n", false},
  };
  for (const auto& c : cases) EXPECT_EQ(StatusActive(c.text), c.active) << c.text;
}

TEST(Ufw, DetectFollowsModeAndStatus) {
  RecordingRunner run;
  run.Reply("ufw status", "Status: active\n");
  EXPECT_FALSE(Manager::Detect(" off ", run)->On());
  // Mode "off" must not even ask for the status, although the prepared reply says active.
  EXPECT_TRUE(run.calls.empty());
  EXPECT_TRUE(Manager::Detect("auto", run)->On());
  run.Reply("ufw status", "Status: inactive\n");
  EXPECT_FALSE(Manager::Detect("auto", run)->On());
  // From here the runner does not find ufw, and the prepared status reply must stay unused.
  run.missing = {"ufw"};
  run.calls.clear();
  auto off = Manager::Detect("auto", run);
  EXPECT_FALSE(off->On());
  // An opening on a manager that is off succeeds without a command.
  ASSERT_TRUE(off->Allow(443, "tcp"));
  EXPECT_TRUE(run.calls.empty());

  // ufw's status is read in English whatever language the host speaks.
  RussianHostRunner russian;
  russian.Reply("ufw status", "Status: active\n");
  EXPECT_TRUE(Manager::Detect("auto", russian)->On());
}

// No replies are prepared, so ufw's output holds no skipped line and both rules count as added;
// that is why they are deleted at the end.
TEST(Ufw, OpeningsAreCountedAndRunOnce) {
  RecordingRunner run;
  Manager m(NewUfwCmd(run), true);
  ASSERT_TRUE(m.Allow(443, "tcp"));
  ASSERT_TRUE(m.Allow(443, "tcp"));
  ASSERT_TRUE(m.AllowOnIface("tarnvelle0", 53, "udp"));
  // Ports of 0 and below succeed but leave no trace in the recorded lines.
  ASSERT_TRUE(m.Allow(0, "tcp"));
  ASSERT_TRUE(m.Allow(-5, "tcp"));
  m.Remove(443, "tcp");
  // Two users share 443/tcp, so after one removal there are still just the two allow runs.
  EXPECT_EQ(run.calls.size(), 2u);
  m.Remove(443, "tcp");
  m.RemoveOnIface("tarnvelle0", 53, "udp");
  m.Remove(8443, "tcp");  // never opened
  EXPECT_EQ(run.Lines(),
            (Lines{"ufw allow 443/tcp", "ufw allow in on tarnvelle0 to any port 53 proto udp",
                   "ufw delete allow 443/tcp",
                   "ufw delete allow in on tarnvelle0 to any port 53 proto udp"}));
}

// A rule ufw skips as one it has already was the administrator's, so it stays after the last
// user; so does one skipped for IPv4 only, since the delete would take both.
TEST(Ufw, RulesUfwAlreadyHadAreLeftInPlace) {
  // The Russian host matters here: in translation the skipped lines would not be recognised, the
  // rules would count as added and the deletes would run.
  RussianHostRunner run;
  run.Reply("ufw allow 9443/tcp",
            "Skipping adding existing rule\nSkipping adding existing rule (v6)\n");
  // The mixed case: the IPv4 rule was there and only the IPv6 one is new, so neither is deleted.
  run.Reply("ufw allow in on tarnvelle0", "Skipping adding existing rule\nRule added (v6)\n");
  run.Reply("ufw allow 51831/udp", "Rule added\nRule added (v6)\n");
  Manager m(NewUfwCmd(run), true);
  ASSERT_TRUE(m.Allow(9443, "tcp"));
  ASSERT_TRUE(m.Allow(9443, "tcp"));
  ASSERT_TRUE(m.AllowOnIface("tarnvelle0", 53, "udp"));
  ASSERT_TRUE(m.Allow(51831, "udp"));
  m.Remove(9443, "tcp");
  // This is the last user of 9443, yet no delete follows; of the three rules only 51831/udp was
  // wholly added by ufw.
  m.Remove(9443, "tcp");
  m.RemoveOnIface("tarnvelle0", 53, "udp");
  m.Remove(51831, "udp");
  EXPECT_EQ(run.Lines(),
            (Lines{"ufw allow 9443/tcp", "ufw allow in on tarnvelle0 to any port 53 proto udp",
                   "ufw allow 51831/udp", "ufw delete allow 51831/udp"}));
}

TEST(Ufw, FailedOpeningCountsNothingAndHostileValuesRunNothing) {
  RecordingRunner run;
  // Exit status 1 with empty output stands for a ufw that refuses the rule.
  run.Reply("ufw allow 443/tcp", "", 1);
  Manager m(NewUfwCmd(run), true);
  auto st = m.Allow(443, "tcp");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("ufw allow 443/tcp: ")) << st.error().text();
  EXPECT_FALSE(m.Allow(443, "tcp"));
  EXPECT_EQ(run.calls.size(), 2u) << "a failed opening is tried again";

  // Cleared so that the check at the end sees only the refused values. The blanks in "eth0 to any"
  // and "udp proto tcp" would otherwise carry extra ufw words into a rule.
  run.calls.clear();
  EXPECT_FALSE(m.AllowOnIface("eth0 to any", 53, "udp"));
  EXPECT_FALSE(m.AllowOnIface("eth0", 53, "udp proto tcp"));
  EXPECT_FALSE(m.Allow(70000, "tcp"));
  EXPECT_FALSE(m.Allow(22, "any"));
  EXPECT_TRUE(run.calls.empty());
}

// A key without "@" gives an empty interface, one without a number keeps its protocol with port 0,
// and one without "/" loses both parts.
TEST(Ufw, KeysSplitBack) {
  EXPECT_EQ(SplitKeyOnIface(KeyOnIface("tarnvelle0", 53, "udp")),
            std::make_tuple(std::string("tarnvelle0"), 53, std::string("udp")));
  EXPECT_EQ(std::get<0>(SplitKeyOnIface(Key(443, "tcp"))), "");
  EXPECT_EQ(SplitKey("443/tcp"), std::make_pair(443, std::string("tcp")));
  EXPECT_EQ(SplitKey("x/tcp"), std::make_pair(0, std::string("tcp")));
  EXPECT_EQ(SplitKey("443"), std::make_pair(0, std::string()));
}

}  // namespace
}  // namespace tarnvelle::firewall
