/*
 * Runs a background thread that judges a Raft node once per interval and repairs its streams or
 * ends the process. A tick reads the node through WatchdogTarget, turns the contact text into an
 * age and probes the peers, then branches: a leader is judged by its log indexes, another member
 * by decideWatchdog. Time without contact counts from the first tick that noticed it, so the state
 * kept between ticks matters as much as the current readings. mu_ covers just the stop flag, so
 * Tick and LoadAttempts must not be called from outside while the loop runs.
 */
#include "cluster/watchdog.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "cluster/raft_wire.h"
#include "logx/logx.h"

namespace tarnvelle::cluster {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr const char* kAttemptFile = "raft-watchdog.attempt";
constexpr auto kMaxThreshold = 30min;

std::optional<long long> ParseInt(std::string_view s) { return ParseWholeNumber(s); }

// Unset, unparsable, zero and negative values all give `def`, so a mistyped setting can't produce
// a zero timeout, under which any lost contact would count as overdue at once.
std::chrono::nanoseconds EnvSeconds(const char* name, std::chrono::nanoseconds def) {
  const char* v = std::getenv(name);
  if (v == nullptr) return def;
  auto n = ParseInt(v);
  if (!n || *n <= 0) return def;
  return std::chrono::seconds(*n);
}

// For log text only; decisions use the unrounded values. Ties go to the even second, so 2.5 s
// prints as 2 s.
std::chrono::nanoseconds RoundSec(std::chrono::nanoseconds d) {
  return std::chrono::round<std::chrono::seconds>(d);
}

std::string Dur(std::chrono::nanoseconds d) { return base::FormatDuration(d); }

// "host:port", "[v6]:port".
bool SplitHostPort(const std::string& addr, std::string* host, std::string* port) {
  // Brackets keep the colons of an IPv6 host apart from the port's colon: "[::1]:7000" has its
  // bracket at index 4, giving host "::1" and port "7000".
  if (!addr.empty() && addr[0] == '[') {
    auto close = addr.find(']');
    if (close == std::string::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return false;
    }
    *host = addr.substr(1, close - 1);
    *port = addr.substr(close + 2);
    return true;
  }
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return false;
  *host = addr.substr(0, colon);
  *port = addr.substr(colon + 1);
  return true;
}

// A finished handshake is the whole test; nothing is sent, so this shows that something listens at
// the address, not that Raft works there.
bool TcpConnects(const std::string& addr, std::chrono::milliseconds limit) {
  std::string host, port;
  if (!SplitHostPort(addr, &host, &port)) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &res) != 0) return false;
  bool ok = false;
  // One deadline shared by all resolved addresses, so a name with several records does not
  // multiply the limit.
  const auto until = std::chrono::steady_clock::now() + limit;
  for (addrinfo* ai = res; ai != nullptr && !ok; ai = ai->ai_next) {
    // Non-blocking, because a blocking connect to a silent host would wait for the kernel's own
    // timeout instead of `limit`.
    int fd =
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc == 0) {
      ok = true;
    } else if (errno == EINPROGRESS) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      // poll also wakes for a refused connection, so readiness alone proves nothing; SO_ERROR
      // tells whether the handshake succeeded.
      pollfd p{fd, POLLOUT, 0};
      if (left.count() > 0 && ::poll(&p, 1, static_cast<int>(left.count())) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        ok = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return ok;
}

}  // namespace

watchdogEnv watchdogEnv::FromEnv() {
  watchdogEnv e;
  if (const char* v = std::getenv("TARNVELLE_RAFT_WATCHDOG")) {
    std::string s = base::ToLower(base::TrimSpace(v));
    // Only these four words switch the watchdog off, after trimming and lowercasing. Any other
    // text, such as "disable", leaves it on.
    if (s == "0" || s == "off" || s == "false" || s == "no") e.enabled = false;
  }
  e.contactTimeout = EnvSeconds("TARNVELLE_RAFT_CONTACT_TIMEOUT_S", 10s);
  e.restartAfter = EnvSeconds("TARNVELLE_RAFT_WATCHDOG_RESTART_S", 60s);
  return e;
}

std::chrono::nanoseconds watchdogThreshold(std::chrono::nanoseconds restartAfter, int n) {
  if (n < 0) n = 0;
  // From the fifth restart on the cap applies whatever the base: 10 s gives 160 s at n = 4, then
  // 30 min rather than 320 s. It also keeps the shift below small for any counter value read from
  // the file.
  if (n >= 5) return kMaxThreshold;
  auto t = restartAfter * (int64_t{1} << n);
  return std::min<std::chrono::nanoseconds>(t, kMaxThreshold);
}

watchdogAction decideWatchdog(const watchdogState& s, const watchdogEnv& env, int restarts) {
  // The contact timeout is checked first, so it is also the earliest moment for an exit: with a
  // restart setting of 7 s and a contact timeout of 10 s, the first exit comes at 10 s.
  if (s.ContactAge < env.contactTimeout) return wdNone;
  // Each condition rules out a pointless restart. Without a reachable peer the fault may be the
  // network, which a new process can't mend. With 60 s and one earlier restart the wait is 120 s;
  // until then the result is wdReconnect.
  if (s.SelfVoter && s.Joined && s.PeersReachable &&
      s.Now - s.StuckSince >= watchdogThreshold(env.restartAfter, restarts)) {
    return wdExit;
  }
  return wdReconnect;
}

bool replicationStuck(uint64_t lastLogIndex, uint64_t commitIndex, WatchdogTime now,
                      WatchdogTime* stuckSince, std::chrono::nanoseconds contactTimeout) {
  if (commitIndex >= lastLogIndex) {
    *stuckSince = WatchdogTime{};
    return false;
  }
  // The zero time point means "not behind", so the first lagging call only records the time. With
  // a 10 s timeout and calls every 5 s, the third call in a row returns true.
  if (*stuckSince == WatchdogTime{}) {
    *stuckSince = now;
    return false;
  }
  return now - *stuckSince >= contactTimeout;
}

int readWatchdogAttempt(const std::string& dir) {
  std::ifstream in(fs::path(dir) / kAttemptFile);
  if (!in) return 0;
  std::stringstream ss;
  ss << in.rdbuf();
  auto n = ParseInt(ss.str());
  // The upper bound also guarantees that the cast to int can't overflow.
  if (!n || *n < 0 || *n > 1'000'000) return 0;
  return static_cast<int>(*n);
}

void writeWatchdogAttempt(const std::string& dir, int n) {
  const fs::path p = fs::path(dir) / kAttemptFile;
  std::error_code ec;
  // No file and a count of 0 read back the same, so clearing the counter means deleting it.
  if (n <= 0) {
    fs::remove(p, ec);
    return;
  }
  // O_TRUNC keeps digits of a longer old number from surviving, and O_NOFOLLOW makes the open fail
  // if the file name is a symlink. The fchmod is needed because open applies its mode only to new
  // files, and then reduced by the umask.
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0640);
  if (fd < 0) return;
  (void)::fchmod(fd, 0640);
  const std::string text = std::to_string(n);
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

// Peers are tried one after another up to the first that answers, so silent peers add up: three of
// them at 700 ms take about 2.1 s.
bool anyPeerReachable(const std::vector<std::string>& addrs, std::chrono::milliseconds limit) {
  for (const auto& a : addrs) {
    if (TcpConnects(a, limit)) return true;
  }
  return false;
}

// Sums number and unit pairs in nanoseconds: "1m30s" is 1 × 60e9 + 30 × 1e9, or 90 s. `known`
// separates a real age of 0 from no contact at all, since both return 0.
std::optional<std::chrono::nanoseconds> parseContactAge(const std::string& text, bool* known) {
  *known = false;
  if (text.empty() || text == "never") return std::chrono::nanoseconds(0);
  *known = true;
  if (text == "0") return std::chrono::nanoseconds(0);
  // Duration text: sequences of a decimal number and a unit.
  double total = 0;
  size_t i = 0;
  const std::string& s = text;
  if (s.empty()) return std::nullopt;
  while (i < s.size()) {
    size_t start = i;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    // No digits where a number must start, as in "soon" or "-5s", makes the whole text invalid.
    if (start == i) return std::nullopt;
    double v = std::strtod(s.substr(start, i - start).c_str(), nullptr);
    size_t us = i;
    while (i < s.size() && !std::isdigit(static_cast<unsigned char>(s[i])) && s[i] != '.') ++i;
    // The unit runs up to the next digit or dot and is compared whole, so "250ms" is not taken for
    // minutes.
    const std::string unit = s.substr(us, i - us);
    double mul;
    if (unit == "ns") {
      mul = 1;
    } else if (unit == "us" || unit == "µs") {
      mul = 1e3;
    } else if (unit == "ms") {
      mul = 1e6;
    } else if (unit == "s") {
      mul = 1e9;
    } else if (unit == "m") {
      mul = 60e9;
    } else if (unit == "h") {
      mul = 3600e9;
    } else {
      return std::nullopt;
    }
    total += v * mul;
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

RaftWatchdog::RaftWatchdog(std::shared_ptr<WatchdogTarget> target, watchdogEnv env)
    : t_(std::move(target)), env_(env) {}

RaftWatchdog::~RaftWatchdog() { Stop(); }

void RaftWatchdog::LoadAttempts() { restarts_ = readWatchdogAttempt(t_->DataDir()); }

void RaftWatchdog::Start() {
  th_ = std::thread([this] { Loop(); });
}

void RaftWatchdog::Stop() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
    cv_.notify_all();
  }
  // Once joined, the thread is no longer joinable, so an explicit Stop followed by the destructor
  // is harmless. The id check keeps the loop thread from joining itself.
  if (th_.joinable() && th_.get_id() != std::this_thread::get_id()) th_.join();
}

void RaftWatchdog::Loop() {
  LoadAttempts();
  std::unique_lock lk(mu_);
  for (;;) {
    // The predicate is checked before waiting, so a stop requested during a tick is seen at once
    // and not lost.
    if (cv_.wait_for(lk, env_.interval, [&] { return stop_; })) return;
    // The lock is released for the tick because probing can be slow and Stop needs it to set the
    // flag. Stop still waits for the running tick to end.
    lk.unlock();
    Tick(std::chrono::system_clock::now());
    lk.lock();
  }
}

watchdogAction RaftWatchdog::Tick(WatchdogTime now) {
  const auto stats = t_->Stats();
  bool ageKnown = false;
  std::chrono::nanoseconds raw{0};
  {
    auto it = stats.find("last_contact");
    auto age = parseContactAge(it == stats.end() ? "" : it->second, &ageKnown);
    // Unreadable contact text says nothing either way, so the tick ends with the timers and the
    // counter untouched.
    if (!age) return wdNone;
    raw = *age;
  }
  const bool leader = t_->IsLeader();
  const std::string leaderAddr = t_->Leader();
  // A recent contact without a known leader is not enough: during an election the node has nobody
  // to follow.
  const bool fresh = leader || (!leaderAddr.empty() && ageKnown && raw < env_.contactTimeout);
  std::chrono::nanoseconds age{0};
  if (fresh) {
    // Healthy again: the next outage starts from the base threshold. Testing the count first
    // avoids touching the disk on healthy ticks.
    if (restarts_ > 0) {
      writeWatchdogAttempt(t_->DataDir(), 0);
      restarts_ = 0;
    }
    noContactSince_ = WatchdogTime{};
  } else {
    // Counting starts here and not from `raw`, because "never" carries no age. The first tick
    // without contact therefore yields age 0 and no action.
    if (noContactSince_ == WatchdogTime{}) noContactSince_ = now;
    age = now - noContactSince_;
  }

  bool voter = false;
  std::vector<std::string> peers;
  // If the configuration can't be read, `voter` stays false and `peers` empty, which rules out an
  // exit.
  if (auto conf = t_->Configuration()) {
    const std::string id = t_->ID(), addr = t_->Addr();
    for (const auto& s : *conf) {
      // An entry with this node's address under another ID is also itself; probing it would let
      // the node count its own listener as a reachable peer.
      bool self = s.ID == id || (!addr.empty() && s.Address == addr);
      if (self) {
        voter = voter || s.Voter;
      } else if (!s.Address.empty()) {
        peers.push_back(s.Address);
      }
    }
  }
  const bool reachable = anyPeerReachable(peers, probeLimit);
  std::string peerList;
  for (const auto& p : peers) peerList += (peerList.empty() ? "" : " ") + p;
  logx::Debugf(
      "raft-watchdog: state=%s leader=%q voter=%v last_contact=%s raw=%s fresh=%v stuck=%s "
      "peers=%v",
      t_->StateName(), leaderAddr, voter, Dur(RoundSec(age)), Dur(RoundSec(raw)), fresh,
      Dur(RoundSec(fresh ? std::chrono::nanoseconds(0) : now - noContactSince_)),
      "[" + peerList + "]");

  if (leader) {
    // Missing, unparsable or negative numbers become 0; with both indexes missing, 0 is not behind
    // 0 and nothing counts as stuck.
    auto num = [&](const char* key) -> uint64_t {
      auto it = stats.find(key);
      if (it == stats.end()) return 0;
      auto v = ParseInt(it->second);
      return v && *v > 0 ? static_cast<uint64_t>(*v) : 0;
    };
    const uint64_t last = num("last_log_index"), commit = num("commit_index");
    const bool stuck = replicationStuck(last, commit, now, &stuckSince_, env_.contactTimeout);
    const int closed = t_->CloseStaleOutbound(env_.contactTimeout);
    if (closed > 0) {
      logx::Warnf(
          "raft-watchdog: %d стрим(ов) без ответов дольше %s — закрываю (raft переподключится)",
          closed, Dur(env_.contactTimeout));
    }
    if (stuck) {
      logx::Warnf(
          "raft-watchdog: репликация застряла (last_log_index=%d commit_index=%d, %s) — "
          "пересоздаём raft-стримы",
          last, commit, Dur(RoundSec(now - stuckSince_)));
      t_->RecreateStreams();
      // Gives the new streams a full contact timeout to catch up before they are recreated again.
      stuckSince_ = WatchdogTime{};
      return wdReconnect;
    }
    // A leader returns here, before decideWatchdog, so it can't reach the exit branch. Closing
    // silent streams alone is not reported as an action.
    return wdNone;
  }

  watchdogState st;
  st.IsLeader = false;
  st.SelfVoter = voter;
  st.LeaderKnown = !leaderAddr.empty();
  st.ContactAge = age;
  st.StuckSince = noContactSince_;
  st.PeersReachable = reachable;
  st.Now = now;
  st.Joined = t_->Joined();
  const auto action = decideWatchdog(st, env_, restarts_);
  if (action == wdReconnect) {
    logx::Warnf("raft-watchdog: нет контакта с лидером %s — пересоздаём raft-стримы",
                Dur(RoundSec(age)));
    t_->RecreateStreams();
  } else if (action == wdExit) {
    logx::Errorf(
        "raft-watchdog: контакта нет %s, пиры доступны — перезапуск процесса (attempt %d, "
        "следующий порог %s)",
        Dur(RoundSec(age)), restarts_ + 1,
        Dur(watchdogThreshold(env_.restartAfter, restarts_ + 1)));
    // Must precede Exit, or the next process would read the old count and wait no longer than this
    // one did.
    writeWatchdogAttempt(t_->DataDir(), restarts_ + 1);
    t_->Exit(1);
  }
  return action;
}

namespace {

// The watchdog's view of a live node.
class NodeTarget : public WatchdogTarget {
 public:
  explicit NodeTarget(RaftNode* n) : n_(n) {}
  std::string StateName() const override { return n_->StateName(); }
  bool IsLeader() const override { return n_->IsLeader(); }
  std::string Leader() const override { return n_->Leader(); }
  std::map<std::string, std::string> Stats() const override { return n_->Stats(); }
  base::Result<std::vector<RaftServer>> Configuration() const override {
    return n_->Configuration();
  }
  std::string ID() const override { return n_->ID(); }
  std::string Addr() const override { return n_->Addr(); }
  std::string DataDir() const override { return n_->DataDir(); }
  int CloseStaleOutbound(std::chrono::nanoseconds idle) override {
    auto sl = n_->StreamLayerRef();
    return sl ? sl->CloseStaleOutbound(idle) : -1;
  }
  void RecreateStreams() override { n_->Transport().RecreateStreams(); }
  void Exit(int status) override { n_->Exit(status); }
  bool Joined() const override { return n_->Joined(); }

 private:
  // Not owned: the node must outlive the watchdog, whose thread calls it on each tick.
  RaftNode* n_;
};

}  // namespace

std::shared_ptr<RaftWatchdog> StartWatchdog(RaftNode* node) {
  const auto env = watchdogEnv::FromEnv();
  if (!env.enabled) return nullptr;
  logx::Infof("raft-watchdog: включён (contact_timeout=%s, restart=%s)", Dur(env.contactTimeout),
              Dur(env.restartAfter));
  // The caller holds the owning reference; dropping the last one stops the thread and joins it.
  auto wd = std::make_shared<RaftWatchdog>(std::make_shared<NodeTarget>(node), env);
  wd->Start();
  return wd;
}

}  // namespace tarnvelle::cluster
