/*
 * Exercises the watchdog without its thread or any waiting. The plain tests check settings,
 * thresholds, counter file, contact text and the decision by themselves; the fixture tests call
 * Tick with made-up times against a FakeTarget that records what was asked of it. Peer
 * reachability is real, though: it depends on loopback sockets that are either listening or
 * closed. Each RaftWatchdog stands for one process lifetime, and a second one on the same
 * directory plays the restarted process.
 */
#include "cluster/watchdog.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cluster/transport_pipe_test.h"

namespace tarnvelle::cluster {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(RaftWatchdogTest, Settings) {
  struct Case {
    const char* watchdog;
    const char* contact;
    const char* restart;
    bool enabled;
    std::chrono::nanoseconds contactTimeout, restartAfter;
  };
  // Covers trimming and case ("  Off "), numbers with blanks around them (" 12 " is 12 s), and
  // text that falls back to the defaults: "0", "abc", "-5" and the fraction "2.5". "disable" is
  // not an accepted word, so the watchdog stays on.
  const std::vector<Case> cases = {
      {nullptr, nullptr, nullptr, true, 10s, 60s}, {"  Off ", "0", "abc", false, 10s, 60s},
      {"no", "abc", "-5", false, 10s, 60s},        {"FALSE", "3", "7", false, 3s, 7s},
      {"0", nullptr, nullptr, false, 10s, 60s},    {"disable", " 12 ", "2.5", true, 12s, 60s},
  };
  for (const auto& c : cases) {
    testing::EnvGuard a("TARNVELLE_RAFT_WATCHDOG", c.watchdog);
    testing::EnvGuard b("TARNVELLE_RAFT_CONTACT_TIMEOUT_S", c.contact);
    testing::EnvGuard d("TARNVELLE_RAFT_WATCHDOG_RESTART_S", c.restart);
    auto env = watchdogEnv::FromEnv();
    EXPECT_EQ(env.enabled, c.enabled) << (c.watchdog ? c.watchdog : "unset");
    EXPECT_EQ(env.contactTimeout, c.contactTimeout);
    EXPECT_EQ(env.restartAfter, c.restartAfter);
    EXPECT_EQ(env.interval, 5s);
  }
}

TEST(RaftWatchdogTest, Thresholds) {
  const std::vector<std::chrono::nanoseconds> at60 = {1min, 2min, 4min, 8min, 16min, 30min, 30min};
  // The sixth value shows the fixed cap at five restarts: doubling alone would give 320 s. In the
  // 60 s row the cap and the doubling meet, as 32 min exceeds 30 min anyway.
  const std::vector<std::chrono::nanoseconds> at10 = {10s, 20s, 40s, 80s, 160s, 30min};
  for (size_t n = 0; n < at60.size(); ++n) EXPECT_EQ(watchdogThreshold(60s, int(n)), at60[n]) << n;
  for (size_t n = 0; n < at10.size(); ++n) EXPECT_EQ(watchdogThreshold(10s, int(n)), at10[n]) << n;
  // Here the product itself hits the limit: 20 min × 2 is 40 min, cut to 30 min although the count
  // is only 1.
  EXPECT_EQ(watchdogThreshold(20min, 1), 30min) << "capped";
}

TEST(RaftWatchdogTest, CounterFile) {
  auto dir = fs::temp_directory_path() / ("tv-wd-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const auto file = dir / "raft-watchdog.attempt";
  struct Case {
    std::string text;
    int want;
  };
  for (const Case& c : std::vector<Case>{{"3", 3}, {" 2\n", 2}, {"-3", 0}, {"x", 0}, {"", 0}}) {
    // The temporary stream is destroyed at the end of this statement, which flushes the text
    // before the next line reads the file.
    std::ofstream(file) << c.text;
    EXPECT_EQ(readWatchdogAttempt(dir.string()), c.want) << c.text;
  }
  // The last case left an empty file behind, so this writes to an existing one. The mode check
  // below thus depends on the explicit fchmod and not on the mode given to open.
  writeWatchdogAttempt(dir.string(), 4);
  std::ifstream in(file);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "4");
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  writeWatchdogAttempt(dir.string(), 0);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(readWatchdogAttempt(dir.string()), 0);
  fs::remove_all(dir);
}

TEST(RaftWatchdogTest, ContactAgeText) {
  // Starts as true so that the check after "never" proves the function cleared it.
  bool known = true;
  EXPECT_EQ(parseContactAge("never", &known), 0ns);
  EXPECT_FALSE(known);
  EXPECT_EQ(parseContactAge("0", &known), 0ns);
  EXPECT_TRUE(known);
  EXPECT_EQ(parseContactAge("1.5s", &known), 1500ms);
  EXPECT_EQ(parseContactAge("250ms", &known), 250ms);
  EXPECT_EQ(parseContactAge("1m30s", &known), 90s);
  EXPECT_FALSE(parseContactAge("soon", &known));
}

// A node as the watchdog sees it, set up by the test.
class FakeTarget : public WatchdogTarget {
 public:
  std::string StateName() const override { return leader ? "Leader" : "Follower"; }
  bool IsLeader() const override { return leader; }
  std::string Leader() const override { return leaderAddr; }
  std::map<std::string, std::string> Stats() const override { return stats; }
  base::Result<std::vector<RaftServer>> Configuration() const override { return conf; }
  std::string ID() const override { return "self"; }
  std::string Addr() const override { return "self:1"; }
  std::string DataDir() const override { return dir; }
  // Keeps the idle time it was given, so a test can check that the contact timeout is what gets
  // passed on.
  int CloseStaleOutbound(std::chrono::nanoseconds idle) override {
    staleAsked = idle;
    return stale;
  }
  void RecreateStreams() override { ++recreated; }
  // Returns, unlike a real process exit, so Tick runs to its end and the test can see wdExit and
  // go on with more ticks.
  void Exit(int status) override { exits.push_back(status); }
  bool Joined() const override { return joined; }

  bool joined = true;
  bool leader = false;
  std::string leaderAddr;
  std::map<std::string, std::string> stats;
  std::vector<RaftServer> conf;
  std::string dir;
  int stale = 0;
  std::chrono::nanoseconds staleAsked{0};
  int recreated = 0;
  std::vector<int> exits;
};

// A TCP listener on 127.0.0.1 that accepts (the kernel's backlog) for the probe.
class Listener {
 public:
  Listener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed port lets the kernel pick a free one, so parallel runs don't collide; getsockname
    // then tells which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  }
  ~Listener() { ::close(fd_); }
  const std::string& addr() const { return addr_; }

 private:
  int fd_;
  std::string addr_;
};

// A loopback port nobody listens on.
std::string ClosedPort() {
  // The return value is copied before `l` closes its socket, so the text stays valid while the
  // port goes back to refusing connections.
  Listener l;
  return l.addr();  // closed when `l` goes
}

class WatchdogTickTest : public ::testing::Test {
 protected:
  // The directory name holds the process id and the test name, so counter files of different tests
  // never mix. The starting state is a follower with no leader and no contact.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tv-wdt-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    t_ = std::make_shared<FakeTarget>();
    t_->dir = dir_.string();
    t_->stats = {{"last_contact", "never"}, {"last_log_index", "0"}, {"commit_index", "0"}};
  }
  void TearDown() override { fs::remove_all(dir_); }

  // "self" and "self:1" match what FakeTarget reports, so the first entry decides the voter flag
  // and only `peer` is probed.
  void Members(bool selfVoter, const std::string& peer) {
    t_->conf = {RaftServer{1, "self", "self:1", selfVoter, 0}, RaftServer{2, "p", peer, true, 1}};
  }
  // A missing file reads as "", which tests use to show that no restart was recorded.
  std::string Counter() {
    std::ifstream in(dir_ / "raft-watchdog.attempt");
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  fs::path dir_;
  std::shared_ptr<FakeTarget> t_;
  // Built from the struct's defaults, not the environment: 10 s contact timeout and 60 s base
  // threshold, on which the times in these tests rest.
  watchdogEnv env_;
  // A real time rather than zero, because the zero time point means "not counting" to the
  // watchdog.
  WatchdogTime t0_ = std::chrono::system_clock::now();
};

TEST_F(WatchdogTickTest, FreshContactClearsTheCounter) {
  std::ofstream(dir_ / "raft-watchdog.attempt") << "2";
  t_->leaderAddr = "p:1";
  t_->stats["last_contact"] = "2s";
  RaftWatchdog wd(t_, env_);
  // Tick does not read the file, so without this call the count would be 0 and the file would
  // stay.
  wd.LoadAttempts();
  EXPECT_EQ(wd.Attempts(), 2);
  EXPECT_EQ(wd.Tick(t0_), wdNone);
  EXPECT_EQ(wd.Attempts(), 0);
  EXPECT_FALSE(fs::exists(dir_ / "raft-watchdog.attempt"));
  EXPECT_EQ(t_->recreated, 0);
}

TEST_F(WatchdogTickTest, LostLeaderRecreatesStreamsAtEveryTick) {
  Members(true, ClosedPort());
  RaftWatchdog wd(t_, env_);
  EXPECT_EQ(wd.Tick(t0_), wdNone) << "the first tick without a leader only starts counting";
  // 5 s without contact is still below the 10 s timeout; the next tick reaches it exactly, and the
  // limit is inclusive.
  EXPECT_EQ(wd.Tick(t0_ + 5s), wdNone);
  EXPECT_EQ(wd.Tick(t0_ + 10s), wdReconnect);
  EXPECT_EQ(wd.Tick(t0_ + 15s), wdReconnect);
  EXPECT_EQ(t_->recreated, 2);
  // Unreachable peers: a voter never restarts, however long it lasts.
  EXPECT_EQ(wd.Tick(t0_ + 2h), wdReconnect);
  EXPECT_TRUE(t_->exits.empty());
}

TEST_F(WatchdogTickTest, VoterRestartsWhenPeersAnswer) {
  Listener peer;
  Members(true, peer.addr());
  {
    RaftWatchdog wd(t_, env_);
    wd.LoadAttempts();
    EXPECT_EQ(wd.Tick(t0_), wdNone);
    // Past the 10 s contact timeout but below the 60 s threshold, so streams are recreated and the
    // process stays.
    EXPECT_EQ(wd.Tick(t0_ + 55s), wdReconnect);
    EXPECT_EQ(wd.Tick(t0_ + 60s), wdExit);
    EXPECT_EQ(t_->exits, std::vector<int>{1});
    EXPECT_EQ(Counter(), "1");
  }
  // The next process starts with the count and waits twice as long.
  t_->exits.clear();
  // A new object has no start of outage, so `t0_` can serve again as its first tick. The count of
  // 1 from the file doubles the threshold to 120 s, which the ticks at 119 s and 120 s bracket.
  RaftWatchdog wd(t_, env_);
  wd.LoadAttempts();
  EXPECT_EQ(wd.Attempts(), 1);
  EXPECT_EQ(wd.Tick(t0_), wdNone);
  EXPECT_EQ(wd.Tick(t0_ + 119s), wdReconnect);
  EXPECT_EQ(wd.Tick(t0_ + 120s), wdExit);
  EXPECT_EQ(Counter(), "2");
}

TEST_F(WatchdogTickTest, NonVoterNeverRestarts) {
  Listener peer;
  Members(false, peer.addr());
  RaftWatchdog wd(t_, env_);
  EXPECT_EQ(wd.Tick(t0_), wdNone);
  // An hour is far beyond any threshold and the peer answers, so the missing vote is the one thing
  // holding back the exit.
  EXPECT_EQ(wd.Tick(t0_ + 1h), wdReconnect);
  EXPECT_TRUE(t_->exits.empty());
}

// A profile whose node has not been seen as a member (a join under way, or a directory of an
// earlier membership that still names it a voter) is no reason to end the daemon.
TEST_F(WatchdogTickTest, ProfileThatHasNotJoinedNeverRestarts) {
  Listener peer;
  Members(true, peer.addr());
  t_->joined = false;
  RaftWatchdog wd(t_, env_);
  EXPECT_EQ(wd.Tick(t0_), wdNone);
  EXPECT_EQ(wd.Tick(t0_ + 1h), wdReconnect);
  EXPECT_TRUE(t_->exits.empty());
  EXPECT_EQ(Counter(), "");
  t_->joined = true;
  // The outage has been counted since `t0_` all along, so joining makes the overdue exit happen at
  // the very next tick.
  EXPECT_EQ(wd.Tick(t0_ + 1h + 5s), wdExit);
}

TEST_F(WatchdogTickTest, LeaderReplicationAndSilentStreams) {
  t_->leader = true;
  t_->leaderAddr = "self:1";
  t_->stats = {{"last_contact", "0"}, {"last_log_index", "12"}, {"commit_index", "10"}};
  t_->stale = 2;
  RaftWatchdog wd(t_, env_);
  // Two silent streams are reported closed on this tick, yet the result is wdNone: closing them is
  // not counted as a reconnect.
  EXPECT_EQ(wd.Tick(t0_), wdNone);
  EXPECT_EQ(t_->staleAsked, 10s);
  EXPECT_EQ(wd.Tick(t0_ + 5s), wdNone);
  // Index 12 against 10 has lasted since `t0_`, which makes 10 s here and meets the timeout.
  EXPECT_EQ(wd.Tick(t0_ + 10s), wdReconnect);
  EXPECT_EQ(t_->recreated, 1);
  // Counting starts anew.
  EXPECT_EQ(wd.Tick(t0_ + 15s), wdNone);
  EXPECT_EQ(wd.Tick(t0_ + 20s), wdNone);
  // The reset at 10 s made the tick at 15 s the new start, so 25 s is the next one to reach the
  // timeout.
  EXPECT_EQ(wd.Tick(t0_ + 25s), wdReconnect);
  // Caught up: nothing to do.
  t_->stats["commit_index"] = "12";
  EXPECT_EQ(wd.Tick(t0_ + 30s), wdNone);
  // Thirty more seconds change nothing, because a commit index level with the log keeps the start
  // time at zero.
  EXPECT_EQ(wd.Tick(t0_ + 60s), wdNone);
  EXPECT_EQ(t_->recreated, 2);
  EXPECT_TRUE(t_->exits.empty());
}

TEST(RaftWatchdogTest, Decision) {
  watchdogEnv env;
  const auto now = std::chrono::system_clock::now();
  struct Case {
    bool voter, reachable;
    std::chrono::nanoseconds age, since;
    int restarts;
    watchdogAction want;
  };
  // Age and outage length are equal in each row, as Tick would supply them. The rows pin both
  // limits (9 s against 10 s, and 60 s), then change one thing at a time from the exit case: an
  // earlier restart, an unreachable peer, no vote.
  const std::vector<Case> cases = {
      {true, true, 9s, 9s, 0, wdNone},         {true, true, 10s, 10s, 0, wdReconnect},
      {true, true, 60s, 60s, 0, wdExit},       {true, true, 60s, 60s, 1, wdReconnect},
      {true, false, 60s, 60s, 0, wdReconnect}, {false, true, 60s, 60s, 0, wdReconnect},
  };
  for (const auto& c : cases) {
    // Joined keeps its default of true; the unjoined case is covered through Tick above.
    watchdogState s;
    s.SelfVoter = c.voter;
    s.PeersReachable = c.reachable;
    s.ContactAge = c.age;
    s.Now = now;
    s.StuckSince = now - c.since;
    EXPECT_EQ(decideWatchdog(s, env, c.restarts), c.want);
  }
}

}  // namespace
}  // namespace tarnvelle::cluster
