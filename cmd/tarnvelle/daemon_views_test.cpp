// The show views and the action commands against the real `tarnvelled serve`, started on
// temporary paths and a loopback port with one hub cluster made through its socket; the tool runs
// as a child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/exec.h"
#include "base/testing.h"
#include "config/testing.h"
#include "localcli/local.h"

namespace tarnvelle::cli {
namespace {

using namespace std::chrono_literals;
using localcli::Json;

// gtest builds a new fixture object for each test, so each one gets its own directory, port and
// daemon, and nothing one test stores is seen by the next. Tests act through Tool, which runs the
// command-line program; the fixture itself uses Local only to wait for the daemon and to make the
// first cluster.
class DaemonViewsTest : public ::testing::Test {
 protected:
  // A fatal ASSERT here ends SetUp alone; gtest then skips the test body but still calls TearDown,
  // which is why pid_ has to be right at every exit.
  void SetUp() override {
    socket_ = dir_ / "d.sock";
    // With pid 4211 the name is "tv4211": lowercase letters and digits, which fit the DNS-label
    // rule the daemon quotes in its refusals.
    cluster_ = "tv" + std::to_string(::getpid());
    // Kept in a member because InvitesAndAccessTokens expects this port inside the invite tokens.
    port_ = base::testing::FreeLoopbackPort();
    // Built before the fork, so the child only has to take pointers into its own copy. execv does
    // not search PATH, so the first element must be the path of the binary.
    std::vector<std::string> argv = {
        TARNVELLED_BIN, "serve",    "-data-dir", dir_ / "data",
        "-socket",      socket_,    "-listen",   "127.0.0.1:" + std::to_string(port_),
        "-hub-name",    "hub-test", "-hub-ip",   "127.0.0.1"};
    const std::string log = dir_ / "daemon.log";
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    // The child must leave this branch through execv or _exit. Falling out of it would run the
    // tests a second time in a copy of the process; _exit also skips the exit handlers and stdio
    // buffers inherited from the parent.
    if (pid_ == 0) {
      // Standard output and error share one open file, so their lines stay in the order written.
      // The environment is changed after the fork and so only for the daemon, not for the test
      // process or the tools it starts later.
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("TARNVELLE_LOG_FILE", "0", 1);
      ::setenv("TARNVELLE_RAFT_LISTEN", "", 1);
      // ufw keeps its rules in /etc, which no namespace separates.
      ::setenv("TARNVELLE_UFW", "off", 1);
      // execv wants a null-terminated array of mutable char pointers. The strings stay owned by
      // argv, which lives until the new program replaces this one.
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ASSERT_TRUE(WaitReady());
    // Made over the socket rather than with the tool, so a test of any command starts from a
    // cluster that does not depend on the tool working.
    auto init = Local("cluster_init", {{"name", cluster_}});
    ASSERT_TRUE(init) << init.error().text();
  }
  void TearDown() override {
    // The guard matters: pid_ is -1 after a failed fork or an early death of the daemon, and
    // kill(-1) would signal every process this user may signal. The blocking wait lets the daemon
    // end before dir_ is destroyed.
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Opens a new connection for each call. A failed connect is returned as an error and not
  // reported to gtest, since WaitReady expects such failures while the daemon is still starting.
  base::Result<Json> Local(const std::string& method, const Json& params) {
    auto l = localcli::LocalConnect(socket_);
    if (!l) return base::Fail(l.error());
    return (*l)->Call(base::Context::Background(), method, params);
  }

  bool WaitReady() {
    // Tries every 50 ms for up to 30 s. Ready means that a "status" call succeeded, not just that
    // the socket file exists.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      // A daemon that died at startup is noticed here at once instead of after the full 30 s. This
      // waitpid also reaps it, so pid_ is reset to keep TearDown from signalling a number the
      // system may have given to another process.
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (Local("status", Json::object())) return true;
    }
    return false;
  }

  // The record of `name` in the tool's node list; null when the cluster has none.
  Json Node(const std::string& name) {
    // Asks the tool anew on each call, so a caller sees the state left by the command it has just
    // run.
    auto nodes = Tool({"--json", "show", "nodes"});
    EXPECT_EQ(nodes.exit_code, 0) << nodes.err;
    // With exceptions turned off, unreadable text gives a discarded value, which is not an object
    // and so ends as null below.
    const Json all = Json::parse(nodes.out, nullptr, false);
    if (!all.is_object() || !all["nodes"].is_array()) return nullptr;
    for (const auto& n : all["nodes"]) {
      if (n.is_object() && n.value("name", "") == name) return n;
    }
    return nullptr;
  }

  base::CommandResult Tool(std::vector<std::string> args) {
    // env -u drops a TARNVELLE_CLUSTER inherited from the developer's shell, so that the cluster
    // is picked by --cluster or by the daemon's default alone.
    std::vector<std::string> argv = {"/usr/bin/env", "-u",       "TARNVELLE_CLUSTER",
                                     TV_TOOL_PATH,   "--socket", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = base::HostRunner().Run({argv, 60s, ""});
    // Checks only that the program could be run. A nonzero exit code is an ordinary result here,
    // and the caller judges it, as the refusal tests do with exit code 1.
    EXPECT_TRUE(r) << r.error().text();
    // A failed run is already recorded, but the test goes on with an empty result, so its later
    // checks may fail as well.
    return r ? *r : base::CommandResult{};
  }

  // Holds the socket, the daemon's data and log, and the files the tests write or export.
  config::testing::TempDir dir_;
  std::string socket_, cluster_;
  int port_ = 0;
  // Above zero only while there is a child still to be stopped and reaped.
  pid_t pid_ = -1;
};

// No command here passes --cluster, so all of them reach the default cluster, which is the one
// made in SetUp.
TEST_F(DaemonViewsTest, AdminViewsOfAOneHubCluster) {
  auto brief = Tool({"show", "brief"});
  ASSERT_EQ(brief.exit_code, 0) << brief.err;
  // Takes the first line; if there were no newline, find gives npos and the whole output would be
  // compared.
  EXPECT_EQ(brief.out.substr(0, brief.out.find('\n')), "кластер " + cluster_ + " (default):");
  EXPECT_NE(brief.out.find("\n  hub-test  hub"), std::string::npos) << brief.out;

  auto nodes = Tool({"show", "nodes"});
  ASSERT_EQ(nodes.exit_code, 0) << nodes.err;
  // Rows start with a one-character mark and two spaces, as in ">  hub-test", so the NAME heading
  // must begin at offset 3.
  EXPECT_EQ(nodes.out.substr(0, nodes.out.find('\n')).find("NAME"), 3u) << nodes.out;
  EXPECT_NE(nodes.out.find("\n>  hub-test  *  hub"), std::string::npos) << nodes.out;

  auto detail = Tool({"show", "nodes", "hub-test"});
  ASSERT_EQ(detail.exit_code, 0) << detail.err;
  EXPECT_EQ(detail.out.substr(0, detail.out.find('\n')), "имя             hub-test");
  // The newlines on both sides make the match cover a whole line, so a longer value could not
  // pass.
  EXPECT_NE(detail.out.find("\nleader          v\n"), std::string::npos) << detail.out;

  auto cluster = Tool({"show", "cluster"});
  ASSERT_EQ(cluster.exit_code, 0) << cluster.err;
  EXPECT_EQ(cluster.out.substr(0, cluster.out.find('\n')), "кластер:     " + cluster_);
  EXPECT_NE(cluster.out.find("\nподключение: on / down\n"), std::string::npos) << cluster.out;

  auto peers = Tool({"show", "peers"});
  // The hub is the only node, so the list of spokes is empty and its placeholder is the entire
  // output.
  EXPECT_EQ(peers.out, "(нет спиц)\n") << peers.err;

  auto dns = Tool({"--json", "show", "dns"});
  ASSERT_EQ(dns.exit_code, 0) << dns.err;
  // The domain's value is left open. If the field were absent or not a string, get would throw,
  // which gtest reports as a failure.
  EXPECT_EQ(Json::parse(dns.out)["internal_domain"].get<std::string>().empty(), false);

  auto topology = Tool({"show", "topology"});
  ASSERT_EQ(topology.exit_code, 0) << topology.err;
  EXPECT_NE(topology.out.find("\nhub-test  hub"), std::string::npos) << topology.out;

  auto candidates = Tool({"--json", "show", "candidates", "hub-test"});
  ASSERT_EQ(candidates.exit_code, 0) << candidates.err;
  EXPECT_EQ(Json::parse(candidates.out)["name"], "hub-test");
  // An unknown name is an error with exit code 1, not an empty list of candidates.
  auto missing = Tool({"show", "candidates", "nobody"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "show candidates: узел \"nobody\" не найден в кластере\n");

  auto info = Tool({"show", "info"});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_NE(info.out.find("\nhub-test"), std::string::npos) << info.out;
}

TEST_F(DaemonViewsTest, LocalViewsOfAHubProfile) {
  auto timers = Tool({"show", "timers"});
  ASSERT_EQ(timers.exit_code, 0) << timers.err;
  // Offset 0 makes this a prefix check; the headings after the first two are left open.
  EXPECT_EQ(timers.out.substr(0, timers.out.find('\n')).find("ГРУППА  ПАРАМЕТР"), 0u) << timers.out;

  // A hub answers neither the reachability of a spoke nor the spoke's exit state.
  auto reach = Tool({"show", "reach"});
  EXPECT_EQ(reach.exit_code, 1);
  // "reach: " is 7 bytes, all ASCII; the reason that follows is not pinned.
  EXPECT_EQ(reach.err.substr(0, 7), "reach: ") << reach.err;
  auto exit = Tool({"show", "exit"});
  EXPECT_EQ(exit.exit_code, 1);
  EXPECT_EQ(exit.err, "show_diag: show exit не поддерживается на хабе\n");

  auto other = Tool({"--cluster", "nosuch", "show", "nodes"});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_NE(other.err.find("nosuch"), std::string::npos) << other.err;
  // One newline in total: the error is a single line, with no usage text or second message after
  // it.
  EXPECT_EQ(std::count(other.err.begin(), other.err.end(), '\n'), 1);
}

// Unlike `show exit`, which a hub refuses, both forms of the setting must succeed while the
// default cluster is one where this node is the hub.
TEST_F(DaemonViewsTest, TheNodesExitChoiceIsSetOnAHubToo) {
  // The node's own exit choice is the node agent's, whatever cluster is the default.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"set", "--exit", "off"}, {"set", "--exit-preferred", "off"}}) {
    auto r = Tool(args);
    EXPECT_EQ(r.exit_code, 0) << args[1] << ": " << r.err;
    // An empty error stream also rules out a warning printed beside a successful exit code.
    EXPECT_EQ(r.err, "") << args[1];
  }
}

std::string ReadFile(const std::string& path) { return config::testing::TempDir::Read(path); }

// For helper programs other than the tool under test. As with Tool, a nonzero exit code is handed
// to the caller, and only a failure to run at all is recorded.
base::CommandResult RunCommand(std::vector<std::string> argv) {
  auto r = base::HostRunner().Run({std::move(argv), 30s, ""});
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : base::CommandResult{};
}

// The value of "Key = value" in a WireGuard configuration text; nullopt when the key is absent.
std::optional<std::string> ConfValue(const std::string& conf, const std::string& key) {
  std::istringstream lines(conf);
  for (std::string line; std::getline(lines, line);) {
    // The match is exact and starts at the line's beginning, so key "S1" does not match "S10 = 5".
    // For "S1 = 40" the value starts at 2 + 3 = 5, giving "40". Sections are ignored and the first
    // match wins.
    if (line.rfind(key + " = ", 0) == 0) return line.substr(key.size() + 3);
  }
  return std::nullopt;
}

// A text padded with spaces to `width` characters, counting UTF-8 code points.
std::string Pad(const std::string& text, size_t width) {
  size_t points = 0;
  // UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 gives 0x80 for them and
  // they are not counted. "КЛАСТЕР" is 14 bytes but 7 characters.
  for (unsigned char c : text) points += (c & 0xC0) != 0x80;
  // Text already at or over the width is returned unchanged; without the comparison the unsigned
  // subtraction would wrap to a huge count.
  return text + std::string(width > points ? width - points : 0, ' ');
}

// Takes UTC times in whole seconds: "1970-01-02T00:00:00Z" gives 86400. Text that does not fit the
// pattern gives -1.
int64_t UnixOfRFC3339(const std::string& text) {
  std::tm tm{};
  if (!::strptime(text.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm)) return -1;
  // timegm reads the fields as UTC, where mktime would shift them by the machine's time zone.
  return ::timegm(&tm);
}

// The inverse of UnixOfRFC3339, used to build the expected EXPIRES column from the number in the
// JSON answer. The text is 20 characters for a four-digit year, well within the buffer.
std::string RFC3339OfUnix(int64_t t) {
  const time_t tt = t;
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

TEST_F(DaemonViewsTest, ClusterInitListAndDefault) {
  // One character longer than the first name, so this name sets the column width whenever it
  // exceeds the heading.
  const std::string second = cluster_ + "b";
  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  // These run while only the first cluster exists, which the subnet conflict and the duplicate
  // name rely on. The table checked later also proves that no refused name was left behind as a
  // cluster.
  const Refusal refusals[] = {
      // Without a seed the second cluster takes the default subnet the first one holds.
      {{"cluster", "init", second},
       "cluster init: подсеть 10.99.0.0/24 конфликтует с другим подключённым кластером "
       "(FR-AGENT-10)\n"},
      {{"cluster", "init", cluster_},
       "cluster init: кластер \"" + cluster_ + "\" уже существует\n"},
      {{"cluster", "init", "Bad_Name"},
       "cluster init: имя \"Bad_Name\" невалидно (DNS-label [a-z0-9][a-z0-9-]* ≤63)\n"},
      {{"cluster", "init", "default"},
       "server: имя кластера \"default\" недопустимо для профиля\n"},
      {{"cluster", "default", "nosuch"}, "set_default_cluster: кластер \"nosuch\" не подключён\n"},
  };
  for (const auto& c : refusals) {
    auto r = Tool(c.args);
    // The failure text reads args[1] and args[2], so each refusal needs at least three arguments.
    EXPECT_EQ(r.exit_code, 1) << c.args[1] << " " << c.args[2];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }

  // A seed with its own subnet makes a second cluster next to the first.
  const std::string seed = dir_ / "seed.conf";
  // The temporary stream is destroyed at the end of this statement, which writes and closes the
  // file before the tool reads it.
  std::ofstream(seed) << "TARNVELLE_WG_SUBNET=10.98.0.0/24\n";
  auto init = Tool({"cluster", "init", second, "--cluster-config", seed});
  ASSERT_EQ(init.exit_code, 0) << init.err;
  EXPECT_EQ(init.out, "кластер инициализирован: " + second + "\n");

  // The column is as wide as its longest cell but at least 7, the letters in "КЛАСТЕР". Pid 4211
  // gives "tv4211b" and width 7; pid 123456 gives "tv123456b" and width 9.
  const size_t width = std::max<size_t>(7, second.size());
  const std::string head = Pad("КЛАСТЕР", width) + "  DEFAULT\n";
  // The first cluster made on this daemon became its default at once; the second leaves it.
  auto ls = Tool({"cluster", "ls"});
  ASSERT_EQ(ls.exit_code, 0) << ls.err;
  // The last column is padded to the 7 letters of "DEFAULT", so even a row without the mark ends
  // in spaces.
  EXPECT_EQ(ls.out, head + Pad(cluster_, width) + "  " + Pad("*", 7) + "\n" + Pad(second, width) +
                        "  " + Pad("", 7) + "\n");

  auto def = Tool({"cluster", "default", second});
  ASSERT_EQ(def.exit_code, 0) << def.err;
  EXPECT_EQ(def.out, "default кластер: " + second + "\n");
  ls = Tool({"cluster", "ls"});
  // The mark must have moved: the first row loses it as the second gains it, so one default
  // remains.
  EXPECT_EQ(ls.out, head + Pad(cluster_, width) + "  " + Pad("", 7) + "\n" + Pad(second, width) +
                        "  " + Pad("*", 7) + "\n");
  auto json = Tool({"--json", "cluster", "ls"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // The outer braces become an object because each element is a pair starting with a string. The
  // inner list holds plain strings, so it stays an array of two names.
  EXPECT_EQ(Json::parse(json.out), (Json{{"clusters", {cluster_, second}}, {"default", second}}));

  // The new cluster answers on its own, with the seeded subnet in its exports.
  auto status = Tool({"--cluster", second, "show", "cluster"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  EXPECT_EQ(status.out.substr(0, status.out.find('\n')), "кластер:     " + second);
  const std::string conf = dir_ / "second.conf";
  auto exp = Tool({"--cluster", second, "config", "export", "c1", "--out", conf});
  ASSERT_EQ(exp.exit_code, 0) << exp.err;
  EXPECT_EQ(ConfValue(ReadFile(conf), "Address"), "10.98.0.2/24");
}

TEST_F(DaemonViewsTest, LeavingTheDefaultClusterEndsItsChoice) {
  const std::string second = cluster_ + "b";
  const std::string seed = dir_ / "seed.conf";
  std::ofstream(seed) << "TARNVELLE_WG_SUBNET=10.98.0.0/24\n";
  ASSERT_EQ(Tool({"cluster", "init", second, "--cluster-config", seed}).exit_code, 0);
  // The second cluster has to be the chosen default before it is left; otherwise the stale choice
  // this test looks for could not arise.
  ASSERT_EQ(Tool({"cluster", "default", second}).exit_code, 0);
  auto left = Tool({"cluster", "leave", second});
  ASSERT_EQ(left.exit_code, 0) << left.err;

  auto json = Tool({"--json", "cluster", "ls"});
  ASSERT_EQ(json.exit_code, 0) << json.err;
  // Json::array states that the one name is a list, leaving no doubt between a one-element array
  // and a bare string.
  EXPECT_EQ(Json::parse(json.out)["clusters"], Json::array({cluster_}));
  // Requires only that the departed cluster is no longer named; what the field holds instead is
  // left open.
  EXPECT_NE(Json::parse(json.out)["default"], second);
  // An operation without --cluster reaches the cluster that is still here.
  auto issued = Tool({"auth", "issue", "ci"});
  EXPECT_EQ(issued.exit_code, 0) << issued.err;
}

TEST_F(DaemonViewsTest, InvitesAndAccessTokens) {
  // An invite token names the hub's address, port and cluster before its secret.
  const std::string prefix = "127.0.0.1:" + std::to_string(port_) + ":" + cluster_ + ":";
  struct Invite {
    std::vector<std::string> args;
    std::string lead;
  };
  // The lead runs up to the token's fixed marker, so what follows it is the encoded body alone.
  // Both cases expect the same marker, whatever the mode.
  const Invite invites[] = {
      {{"peers", "add", "s1"}, "инвайт для s1:\n  tarnvelle peers join tarnvelled:peer:v1:"},
      {{"peers", "add", "s2", "--mode", "plain"},
       "инвайт для s2:\n  tarnvelle peers join tarnvelled:peer:v1:"},
  };
  for (const auto& c : invites) {
    auto invite = Tool(c.args);
    ASSERT_EQ(invite.exit_code, 0) << invite.err;
    ASSERT_EQ(invite.out.substr(0, c.lead.size()), c.lead) << invite.out;
    ASSERT_EQ(invite.out.back(), '\n');
    // The extra 1 drops the final newline. The two asserts above guarantee that the output is
    // longer than the lead, so the subtraction cannot wrap.
    auto body = base::Base64RawUrlDecode(
        invite.out.substr(c.lead.size(), invite.out.size() - c.lead.size() - 1));
    ASSERT_TRUE(body) << invite.out;
    EXPECT_EQ(body->substr(0, prefix.size()), prefix);
  }

  // This hub runs without Raft: a cluster invite could never be used, so none is issued.
  auto server = Tool({"cluster", "add", "hub2", "--role", "observer"});
  EXPECT_EQ(server.exit_code, 1);
  EXPECT_EQ(server.out, "");
  // Only the start of the message is pinned, which is enough to show that the lack of Raft is the
  // reason.
  EXPECT_TRUE(server.err.starts_with("cluster add: хаб работает без Raft")) << server.err;

  std::map<std::string, std::string> tokens;
  for (const auto& [name, ttl] : {std::pair{"forever", ""}, std::pair{"timed", "2d"}}) {
    std::vector<std::string> args = {"auth", "issue", name};
    // An empty ttl means that the option is not passed at all, which differs from passing it with
    // an empty value.
    if (*ttl) args.insert(args.end(), {"--ttl", ttl});
    auto issued = Tool(args);
    ASSERT_EQ(issued.exit_code, 0) << issued.err;
    const std::string head = std::string("PAT для ") + name + ":\n  ";
    ASSERT_EQ(issued.out.substr(0, head.size()), head) << issued.out;
    tokens[name] = issued.out.substr(head.size(), issued.out.size() - head.size() - 1);
    auto secret = base::Base64RawUrlDecode(tokens[name]);
    ASSERT_TRUE(secret) << issued.out;
    // 32 bytes are 43 characters in unpadded Base64, so a shortened token would be noticed here.
    EXPECT_EQ(secret->size(), 32u);
  }
  EXPECT_NE(tokens["forever"], tokens["timed"]);

  auto raw = Tool({"--json", "auth", "list"});
  ASSERT_EQ(raw.exit_code, 0) << raw.err;
  const Json pats = Json::parse(raw.out)["pats"];
  ASSERT_EQ(pats.size(), 2u) << raw.out;
  EXPECT_EQ(pats[0]["name"], "forever");
  // Zero marks a token without an expiry; the text table shows it as "бессрочно".
  EXPECT_EQ(pats[0]["ttl"], 0);
  EXPECT_EQ(pats[1]["name"], "timed");
  const std::string created0 = pats[0]["created_at"], created1 = pats[1]["created_at"];
  // Despite its name, the field holds the moment of expiry in Unix seconds, not a duration, so the
  // creation time is subtracted to get the lifetime.
  const int64_t expiry = pats[1]["ttl"].get<int64_t>();
  // The expiry is taken a moment after the creation time, within the same or the next second.
  const int64_t lifetime = expiry - UnixOfRFC3339(created1);
  EXPECT_TRUE(lifetime == 2 * 86400 || lifetime == 2 * 86400 + 1) << lifetime;

  // The name column is as wide as "forever", 7, plus two spaces; the time columns are 20 wide, the
  // length of one timestamp.
  const std::string head = "NAME     CREATED               EXPIRES             \n";
  auto list = Tool({"auth", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out, head + "forever  " + created0 + "  " + Pad("бессрочно", 20) + "\n" +
                          "timed    " + created1 + "  " + RFC3339OfUnix(expiry) + "\n");

  auto revoke = Tool({"auth", "revoke", "forever"});
  ASSERT_EQ(revoke.exit_code, 0) << revoke.err;
  EXPECT_EQ(revoke.out, "PAT отозван: forever\n");
  list = Tool({"auth", "list"});
  // With "forever" gone the longest name is "timed", so the first column shrinks from 7 to 5 and
  // the heading moves with it.
  EXPECT_EQ(list.out, "NAME   CREATED               EXPIRES             \ntimed  " + created1 +
                          "  " + RFC3339OfUnix(expiry) + "\n");
  // Revoking a name twice is an error and not a silent success, which also shows that the first
  // call really removed the record.
  auto again = Tool({"auth", "revoke", "forever"});
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.err, "auth revoke: PAT \"forever\" не найден\n");
  EXPECT_EQ(again.out, "");
  ASSERT_EQ(Tool({"auth", "revoke", "timed"}).exit_code, 0);
  list = Tool({"auth", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  // An empty list is not an error: the exit code stays 0 and a placeholder replaces the table,
  // headings included.
  EXPECT_EQ(list.out, "(нет PAT)\n");
}

TEST_F(DaemonViewsTest, PeerAdministrationOfAnExportedClient) {
  // An exported outside client is a spoke record of the cluster; enrolling a real spoke needs
  // a second node with its own identity, which this fixture does not start.
  auto exp = Tool({"config", "export", "cl", "--out", dir_ / "cl.conf"});
  ASSERT_EQ(exp.exit_code, 0) << exp.err;
  ASSERT_EQ(Node("cl").value("role", ""), "spoke");
  EXPECT_EQ(Node("cl")["enabled"], true);

  auto block = Tool({"peers", "block", "cl"});
  ASSERT_EQ(block.exit_code, 0) << block.err;
  EXPECT_EQ(block.out, "заблокирован: cl\n");
  EXPECT_EQ(Node("cl")["enabled"], false);
  auto unblock = Tool({"peers", "unblock", "cl"});
  ASSERT_EQ(unblock.exit_code, 0) << unblock.err;
  EXPECT_EQ(unblock.out, "разблокирован: cl\n");
  EXPECT_EQ(Node("cl")["enabled"], true);

  auto rename = Tool({"peers", "rename", "cl", "cl2"});
  ASSERT_EQ(rename.exit_code, 0) << rename.err;
  EXPECT_EQ(rename.out, "переименован: cl → cl2\n");
  // Node returns a JSON null for an unknown name, so this shows that the old name is gone, while
  // the next check finds the record under its new one.
  EXPECT_EQ(Node("cl"), nullptr);
  EXPECT_EQ(Node("cl2").value("role", ""), "spoke");

  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  // Placed after the rename because the first two cases need "cl2" to exist. "x" is a valid, free
  // name, so in the cases using it the refusal can come only from the node being renamed.
  const Refusal refusals[] = {
      {{"peers", "rename", "cl2", "hub-test"}, "node rename: имя \"hub-test\" занято\n"},
      {{"peers", "rename", "cl2", "Bad_"},
       "node rename: невалидное имя \"Bad_\" (DNS-label [a-z0-9][a-z0-9-]* ≤63)\n"},
      {{"peers", "rename", "nobody", "x"}, "node rename: узел \"nobody\" не найден\n"},
      {{"peers", "rename", "hub-test", "x"},
       "node rename: \"hub-test\" — hub, серверный узел; переименовывать можно только спицу\n"},
      {{"peers", "remove", "hub-test"},
       "peers remove: \"hub-test\" — hub, серверный узел; удаляйте через cluster remove (или "
       "cluster leave на самом узле)\n"},
      // A missing record is answered with the operation's own words, the store's cause after.
      {{"peers", "block", "nobody"},
       "peers block: узел \"nobody\" не найден: sql: no rows in result set\n"},
      {{"peers", "unblock", "nobody"},
       "peers unblock: узел \"nobody\" не найден: sql: no rows in result set\n"},
  };
  for (const auto& c : refusals) {
    auto r = Tool(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[1] << " " << c.args[2];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The hub was the target of a refused rename and a refused removal; it must still be there with
  // its role.
  EXPECT_EQ(Node("hub-test").value("role", ""), "hub");

  // Also shows that the refused renames left "cl2" under its own name.
  auto remove = Tool({"peers", "remove", "cl2"});
  ASSERT_EQ(remove.exit_code, 0) << remove.err;
  EXPECT_EQ(remove.out, "удалён: cl2\n");
  EXPECT_EQ(Node("cl2"), nullptr);
}

TEST_F(DaemonViewsTest, DynamicClusterKeyIsSetAndCommitted) {
  auto unset = Tool({"cluster", "config", "get", "TARNVELLE_EXIT_K"});
  ASSERT_EQ(unset.exit_code, 0) << unset.err;
  // Version 0 stands for a key that was never set; the default is shown but not stored as a value.
  // The first commit makes it version 1.
  EXPECT_EQ(unset.out, "TARNVELLE_EXIT_K: не задан (по умолчанию: 3; version 0)\n");

  // A dynamic key is prepared and committed by one command, which prints the commit alone.
  auto set = Tool({"cluster", "config", "set", "TARNVELLE_EXIT_K", "4"});
  ASSERT_EQ(set.exit_code, 0) << set.err;
  EXPECT_EQ(set.out, "TARNVELLE_EXIT_K=4 применён (version 1)\n");
  auto get = Tool({"cluster", "config", "get", "TARNVELLE_EXIT_K"});
  ASSERT_EQ(get.exit_code, 0) << get.err;
  EXPECT_EQ(get.out, "TARNVELLE_EXIT_K=4 (version 1)\n");

  struct Refusal {
    std::vector<std::string> args;
    std::string err;
  };
  // The first case depends on the order: the set above prepared and committed in one step, so
  // nothing is left for a bare --commit to take.
  const Refusal refusals[] = {
      {{"cluster", "config", "set", "TARNVELLE_EXIT_K", "--commit"},
       "cluster config: нет подготовленного значения (сначала set TARNVELLE_EXIT_K <value> "
       "--prepare)\n"},
      {{"cluster", "config", "set", "TARNVELLE_EXIT_K"},
       "cluster config set: нужен <value> (или --commit для коммита подготовленного)\n"},
      {{"cluster", "config", "set", "TARNVELLE_NOSUCH", "1"},
       "cluster config: \"TARNVELLE_NOSUCH\" не является кластерным параметром (instance-level или "
       "неизвестен)\n"},
  };
  for (const auto& c : refusals) {
    auto r = Tool(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args[3];
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // The refused commands changed neither the value nor the version.
  EXPECT_EQ(Tool({"cluster", "config", "get", "TARNVELLE_EXIT_K"}).out,
            "TARNVELLE_EXIT_K=4 (version 1)\n");
}

// The idle status has to be read first, because the rotation started further down changes what the
// same command answers.
TEST_F(DaemonViewsTest, RotationCommandsOnAHub) {
  auto idle = Tool({"obfuscation", "status"});
  ASSERT_EQ(idle.exit_code, 0) << idle.err;
  // Both epochs are equal while nothing is pending; once a rotation starts, the right one becomes
  // the pending epoch 1.
  EXPECT_EQ(idle.out, "обфускация: idle | epoch=0 → 0 | stage 0/0, пропущено 0 (откат через 0с)\n");

  auto identity = Tool({"identity", "rotate"});
  EXPECT_EQ(identity.exit_code, 1);
  EXPECT_EQ(identity.err,
            "identity_rotate: ротация identity — команда спицы, не поддерживается на хабе\n");
  EXPECT_EQ(identity.out, "");

  // The hub is the one node with an obfuscated interface, so it alone takes part.
  auto rotate = Tool({"obfuscation", "rotate"});
  ASSERT_EQ(rotate.exit_code, 0) << rotate.err;
  EXPECT_EQ(rotate.out,
            "ротация обфускации: prepare отправлен (epoch=0, required=1)\n"
            "состояние — tarnvelle obfuscation status\n");
  auto status = Tool({"--json", "obfuscation", "status"});
  ASSERT_EQ(status.exit_code, 0) << status.err;
  const Json s = Json::parse(status.out);
  // The rotation moves on inside the daemon by itself, so the test requires only that it has
  // started and names no particular state.
  EXPECT_NE(s["state"], "idle") << status.out;
  EXPECT_EQ(s["epoch"], 0);
  EXPECT_EQ(s["epoch_pending"], 1);
  EXPECT_EQ(s["required"], 1);
  ASSERT_EQ(s["pending_nodes"].size(), 1u) << status.out;
  EXPECT_EQ(s["pending_nodes"][0]["name"], "hub-test");
  auto text = Tool({"obfuscation", "status"});
  ASSERT_EQ(text.exit_code, 0) << text.err;
  // The state is copied from the JSON answer because it is not known in advance. The head stops at
  // "stage ", leaving the stage numbers open.
  const std::string head =
      "обфускация: " + s["state"].get<std::string>() + " | epoch=0 → 1 | stage ";
  EXPECT_EQ(text.out.substr(0, head.size()), head) << text.out;
  EXPECT_NE(text.out.find("\n  ["), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("] hub-test              "), std::string::npos) << text.out;
}

// Runs a client configuration through WireGuard's own tools: `wg-quick strip` and `wg setconf`
// on a wireguard-go interface inside a network namespace made for the check and removed after.
class WireGuardCheck {
 public:
  // Why the check cannot run here; empty when it can.
  static std::string Unavailable() {
    // Tests use the returned reason as the skip message. The tool paths are the same absolute ones
    // the methods below run, so what is checked is what gets used.
    if (::geteuid() != 0) return "needs root for wg-quick and network namespaces";
    for (const char* tool : {"/usr/bin/wg-quick", "/usr/bin/wg", "/usr/bin/wireguard-go",
                             "/usr/sbin/ip", "/usr/bin/bash"}) {
      if (::access(tool, X_OK) != 0) return std::string(tool) + " is missing";
    }
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) return "/dev/net/tun is missing";
    return "";
  }

  // The pid keeps parallel runs apart. Linux allows 15 characters in an interface name; "tvx" with
  // a seven-digit pid takes 10.
  WireGuardCheck()
      : iface_("tvx" + std::to_string(::getpid())), ns_("tvexp" + std::to_string(::getpid())) {}
  // Undoes only what SetConf got done. The process goes first: while it ran inside the namespace,
  // deleting the name would not free the namespace itself.
  ~WireGuardCheck() {
    if (wggo_ > 0) {
      ::kill(wggo_, SIGTERM);
      ::waitpid(wggo_, nullptr, 0);
    }
    if (ns_made_) RunCommand({"/usr/sbin/ip", "netns", "del", ns_});
  }

  // The stripped text of `conf`; the file is copied under the interface's name first.
  base::Result<std::string> Strip(const std::string& dir, const std::string& conf) {
    // wg-quick takes the interface name from the file name, so the text has to be stored as
    // "<interface>.conf".
    const std::string path = dir + "/" + iface_ + ".conf";
    {
      // The inner scope closes the stream, so the whole text is on disk before wg-quick opens it.
      std::ofstream out(path);
      out << conf;
    }
    ::chmod(path.c_str(), 0600);
    auto r = RunCommand({"/usr/bin/wg-quick", "strip", path});
    // Removed before the result is checked, so the copy with the private key is deleted on failure
    // too.
    std::filesystem::remove(path);
    if (r.exit_code != 0) return base::Fail("wg-quick strip: " + r.err);
    return r.out;
  }

  // Sets the stripped text on a fresh interface; returns `wg showconf` of it.
  base::Result<std::string> SetConf(const std::string& dir, const std::string& stripped) {
    // Works once per object: a second call would stop here, because the namespace name is already
    // taken.
    if (auto r = RunCommand({"/usr/sbin/ip", "netns", "add", ns_}); r.exit_code != 0) {
      return base::Fail("ip netns add: " + r.err);
    }
    // Set as soon as the namespace exists, so the destructor deletes it whichever later step
    // fails.
    ns_made_ = true;
    // `ip netns exec` replaces itself with the given program, so this pid becomes that of
    // wireguard-go.
    wggo_ = ::fork();
    if (wggo_ < 0) return base::Fail("fork");
    // -f keeps wireguard-go in the foreground. Otherwise it would go on in a process of its own,
    // and the kill and waitpid on this child would miss it. Its output goes to /dev/null to keep
    // the test log readable.
    if (wggo_ == 0) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::setenv("WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD", "1", 1);
      ::execl("/usr/sbin/ip", "ip", "netns", "exec", ns_.c_str(), "/usr/bin/wireguard-go", "-f",
              iface_.c_str(), nullptr);
      ::_exit(127);
    }
    // Run inside the namespace, where the interface lives; it succeeds only once the interface
    // exists and answers.
    const std::vector<std::string> show = {"/usr/sbin/ip", "netns", "exec", ns_,
                                           "/usr/bin/wg",  "show",  iface_};
    bool up = false;
    for (auto until = std::chrono::steady_clock::now() + 20s;
         !up && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      // An early end is reported at once rather than after 20 s. The child is reaped here, so the
      // pid is cleared to make the destructor leave it alone.
      if (::waitpid(wggo_, nullptr, WNOHANG) == wggo_) {
        wggo_ = -1;
        return base::Fail("wireguard-go ended before its interface came up");
      }
      up = RunCommand(show).exit_code == 0;
    }
    if (!up) return base::Fail("wireguard-go: interface did not come up");
    const std::string path = dir + "/" + iface_ + ".stripped";
    {
      std::ofstream out(path);
      out << stripped;
    }
    auto set =
        RunCommand({"/usr/sbin/ip", "netns", "exec", ns_, "/usr/bin/wg", "setconf", iface_, path});
    std::filesystem::remove(path);
    if (set.exit_code != 0) return base::Fail("wg setconf: " + set.err);
    // Reads the settings back from the running interface, so the caller compares what WireGuard
    // took in and not the text it was given.
    auto conf =
        RunCommand({"/usr/sbin/ip", "netns", "exec", ns_, "/usr/bin/wg", "showconf", iface_});
    if (conf.exit_code != 0) return base::Fail("wg showconf: " + conf.err);
    return conf.out;
  }

 private:
  std::string iface_, ns_;
  bool ns_made_ = false;
  // Above zero only while wireguard-go still has to be stopped and reaped.
  pid_t wggo_ = -1;
};

// The configuration without the lines WireGuard does not know: the obfuscation parameters and
// the header protection key.
std::string WithoutObfuscation(const std::string& conf) {
  // `wg setconf` rejects a file with a key it does not know, so a single one of these lines would
  // make the check fail.
  static const std::set<std::string> keys = {
      "Jc", "Jmin", "Jmax", "S1", "S2", "S3", "S4", "H1", "H2", "H3", "H4", "HeaderProtectionKey"};
  std::istringstream lines(conf);
  std::string out;
  for (std::string line; std::getline(lines, line);) {
    // "Jc = 4" gives the key "Jc" and is dropped. A line without " = ", such as "[Peer]" or a
    // blank one, is looked up whole, matches nothing and is kept.
    if (!keys.count(line.substr(0, line.find(" = ")))) out += line + "\n";
  }
  return out;
}

// The exported client's keys and peer as WireGuard read them back.
void ExpectSetAsExported(const std::string& conf, const std::string& shown) {
  // Values are compared as text, so WireGuard has to print them in the same spelling as the
  // export. The ASSERT leaves only this helper, not the calling test.
  for (const char* key :
       {"PrivateKey", "PublicKey", "Endpoint", "AllowedIPs", "PersistentKeepalive"}) {
    auto want = ConfValue(conf, key);
    ASSERT_TRUE(want) << key << " missing in\n" << conf;
    EXPECT_EQ(ConfValue(shown, key), want) << key << " in\n" << shown;
  }
}

TEST_F(DaemonViewsTest, PlainExportIsAcceptedByWireGuard) {
  const std::string out = dir_ / "conf/plain.conf";
  auto exp = Tool({"config", "export", "phone", "--mode", "plain", "--out", out});
  ASSERT_EQ(exp.exit_code, 0) << exp.err;
  EXPECT_EQ(exp.out, "конфиг: " + out + "\n");
  EXPECT_EQ(exp.err, "");
  struct stat st {};
  ASSERT_EQ(::stat(out.c_str(), &st), 0);
  // The mask removes the file type bits. The file holds a private key, so only its owner may read
  // it.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const std::string conf = ReadFile(out);
  EXPECT_EQ(ConfValue(conf, "Jc"), std::nullopt) << conf;
  EXPECT_EQ(ConfValue(conf, "Endpoint").value_or("").substr(0, 10), "127.0.0.1:") << conf;

  // A second export of the same client issues it a new key and says so.
  auto again = Tool({"config", "export", "phone", "--mode", "plain", "--out", out});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(
      again.err,
      "предупреждение: узел phone — WG-ключ перевыпущен, прежний конфиг больше не работает\n");
  const std::string renewed = ReadFile(out);
  EXPECT_NE(ConfValue(renewed, "PrivateKey"), ConfValue(conf, "PrivateKey"));

  // The export checks above have run by now, and a failure among them still counts: gtest reports
  // a test that both failed and skipped as failed.
  if (auto why = WireGuardCheck::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  WireGuardCheck wg;
  auto stripped = wg.Strip(dir_.path(), renewed);
  ASSERT_TRUE(stripped) << stripped.error().text();
  // Address and DNS are keys of wg-quick alone, which `wg setconf` would refuse, so strip must
  // have taken them out.
  EXPECT_EQ(ConfValue(*stripped, "Address"), std::nullopt) << *stripped;
  EXPECT_EQ(ConfValue(*stripped, "DNS"), std::nullopt) << *stripped;
  auto shown = wg.SetConf(dir_.path(), *stripped);
  ASSERT_TRUE(shown) << shown.error().text();
  ExpectSetAsExported(renewed, *shown);
}

TEST_F(DaemonViewsTest, ObfuscatedExportCarriesTheClusterParameters) {
  if (::access("/usr/bin/sqlite3", X_OK) != 0) {
    GTEST_SKIP() << "/usr/bin/sqlite3 is missing: the hub's stored parameters cannot be read";
  }
  // The hub's obfuscation parameters as the cluster's replicated state holds them; no answer of
  // the daemon carries them.
  const std::string db = dir_ / ("data/clusters/" + cluster_ + "/state.db");
  // Opened read-only because the daemon is using the same database. If the query gives no row, the
  // empty text parses to a discarded value, which the is_object check after the first read
  // catches.
  auto stored = [&] {
    auto r = RunCommand({"/usr/bin/sqlite3", "-readonly", db,
                         "SELECT obfuscation FROM interfaces WHERE node = 'hub-test' AND mode = "
                         "'obfuscated'"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    return Json::parse(r.out, nullptr, false);
  };
  const Json params = stored();
  ASSERT_TRUE(params.is_object()) << db;

  const std::string out = dir_ / "obfs.conf";
  auto exp = Tool({"config", "export", "router", "--mode", "obfuscated", "--out", out});
  ASSERT_EQ(exp.exit_code, 0) << exp.err;
  EXPECT_EQ(exp.out, "конфиг: " + out + "\n");
  // Reading the state again shows that the values compared below were in force both before and
  // after the export.
  ASSERT_EQ(stored(), params) << "the parameters changed during the export";
  const std::string conf = ReadFile(out);
  for (const char* key : {"Jc", "Jmin", "Jmax", "S1", "S2", "S3", "S4", "H1", "H2", "H3", "H4"}) {
    ASSERT_TRUE(params[key].is_number_unsigned()) << key << " in " << params.dump();
    // The stored numbers are turned into decimal text, because the configuration is compared as
    // text.
    EXPECT_EQ(ConfValue(conf, key), std::to_string(params[key].get<uint64_t>())) << key;
  }
  EXPECT_EQ(ConfValue(conf, "HeaderProtectionKey"), params.value("Hpk", "")) << conf;
  // The header protection key is the hub's 32-byte key in standard Base64.
  auto key = base::Base64Decode(ConfValue(conf, "HeaderProtectionKey").value_or(""));
  ASSERT_TRUE(key) << conf;
  EXPECT_EQ(key->size(), 32u);

  if (auto why = WireGuardCheck::Unavailable(); !why.empty()) GTEST_SKIP() << why;
  WireGuardCheck wg;
  const std::string plain = WithoutObfuscation(conf);
  auto stripped = wg.Strip(dir_.path(), plain);
  ASSERT_TRUE(stripped) << stripped.error().text();
  auto shown = wg.SetConf(dir_.path(), *stripped);
  ASSERT_TRUE(shown) << shown.error().text();
  ExpectSetAsExported(plain, *shown);
}
}  // namespace
}  // namespace tarnvelle::cli
