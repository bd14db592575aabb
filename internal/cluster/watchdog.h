// The Raft watchdog: one task per Raft node that looks at the node every 5 s.
//
// Raft traffic rides long-lived streams that can stay open while carrying nothing. On the leader
// the watchdog closes dialled streams that have gone silent and recreates the streams when
// replication does not advance; elsewhere it recreates the streams when contact with a leader is
// lost, and a voting member without contact for longer than a growing threshold while some peer
// answers on TCP ends the process with status 1 so that the service manager starts it again.
// The counter file "raft-watchdog.attempt" in the data directory makes the threshold grow across
// such restarts.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/raft_node.h"

namespace tarnvelle::cluster {

struct watchdogEnv {
  bool enabled = true;
  std::chrono::nanoseconds contactTimeout = std::chrono::seconds(10);
  std::chrono::nanoseconds restartAfter = std::chrono::seconds(60);
  std::chrono::nanoseconds interval = std::chrono::seconds(5);

  // TARNVELLE_RAFT_WATCHDOG, TARNVELLE_RAFT_CONTACT_TIMEOUT_S, TARNVELLE_RAFT_WATCHDOG_RESTART_S.
  static watchdogEnv FromEnv();
};

using WatchdogTime = std::chrono::system_clock::time_point;

struct watchdogState {
  bool IsLeader = false;
  bool SelfVoter = false;
  bool LeaderKnown = false;
  std::chrono::nanoseconds ContactAge{0};
  WatchdogTime StuckSince{};
  bool PeersReachable = false;
  WatchdogTime Now{};
  // The node has been seen as a member of its cluster; a profile that has not joined yet (or
  // whose join failed) never ends the process.
  bool Joined = true;
};

enum watchdogAction { wdNone = 0, wdReconnect = 1, wdExit = 2 };

// The restart threshold after `n` restarts: restartAfter × 2^n for n up to 4, at most 30 min.
std::chrono::nanoseconds watchdogThreshold(std::chrono::nanoseconds restartAfter, int n);

// What a member that is not leader does at one tick.
watchdogAction decideWatchdog(const watchdogState& s, const watchdogEnv& env, int restarts);

// True when the commit index has stayed behind the last log index for the contact timeout;
// keeps the time since which it has been behind in `stuckSince` (zero while it is not).
bool replicationStuck(uint64_t lastLogIndex, uint64_t commitIndex, WatchdogTime now,
                      WatchdogTime* stuckSince, std::chrono::nanoseconds contactTimeout);

// The counter file in `dir`: missing, unreadable or negative counts as 0.
int readWatchdogAttempt(const std::string& dir);
// Writes `n` (removing the file for 0); failures are ignored.
void writeWatchdogAttempt(const std::string& dir, int n);

// True when a TCP connection to one of `addrs` succeeds within `limit` each.
bool anyPeerReachable(const std::vector<std::string>& addrs, std::chrono::milliseconds limit);

// Reads a contact age: nullopt for text that is no duration; *known false for "never" or "".
std::optional<std::chrono::nanoseconds> parseContactAge(const std::string& text, bool* known);

// What the watchdog reads of a node and the actions it takes on it.
class WatchdogTarget {
 public:
  virtual ~WatchdogTarget() = default;
  virtual std::string StateName() const = 0;
  virtual bool IsLeader() const = 0;
  virtual std::string Leader() const = 0;
  virtual std::map<std::string, std::string> Stats() const = 0;
  virtual base::Result<std::vector<RaftServer>> Configuration() const = 0;
  virtual std::string ID() const = 0;
  virtual std::string Addr() const = 0;
  virtual std::string DataDir() const = 0;
  // Closes dialled connections silent for `idle`; -1 when there is no stream layer.
  virtual int CloseStaleOutbound(std::chrono::nanoseconds idle) = 0;
  virtual void RecreateStreams() = 0;
  virtual void Exit(int status) = 0;
  // False while the profile has not been seen as a member of its cluster.
  virtual bool Joined() const { return true; }
};

class RaftWatchdog {
 public:
  RaftWatchdog(std::shared_ptr<WatchdogTarget> target, watchdogEnv env);
  ~RaftWatchdog();

  // Starts the loop task (first tick one interval later).
  void Start();
  // Signals the loop to stop and waits for it.
  void Stop();

  // One tick at `now`; returns the action taken. The loop calls it; tests call it directly.
  watchdogAction Tick(WatchdogTime now);
  // Reads the counter file as the loop does at its start.
  void LoadAttempts();
  int Attempts() const { return restarts_; }

  std::chrono::milliseconds probeLimit{700};

 private:
  void Loop();

  std::shared_ptr<WatchdogTarget> t_;
  watchdogEnv env_;
  int restarts_ = 0;
  WatchdogTime noContactSince_{};
  WatchdogTime stuckSince_{};
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread th_;
};

// Starts the watchdog of `node` when the environment leaves it on; null otherwise.
std::shared_ptr<RaftWatchdog> StartWatchdog(RaftNode* node);

}  // namespace tarnvelle::cluster
