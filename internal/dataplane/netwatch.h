// Counts the kernel's notices of changes to links, IPv4 addresses, IPv4 routes, policy rules and
// the nftables ruleset in the process's network namespace. A count that has not moved since routing
// was applied means nothing of it changed underneath, so the periodic re-check can leave the host
// alone: reading the count is one non-blocking receive, with no process to start and no thread to
// wake.
//
// An overrun of the socket's queue (the kernel dropped notices) counts as a change, so the count
// can only err towards applying again. The count also moves on its own every `kRecheck`: a change
// someone made while an apply ran is counted with that apply's own, and is repaired by then at
// the latest. It is a time, not a number of passes, so that a loop on a short tick does not start
// the full apply's commands every few seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace tarnvelle::dataplane {

// The last full apply of a periodic re-check: what it was made from and the host's change count
// after it (which then holds the notices of that apply's own changes).
struct ApplyRecord {
  // Whether this pass may leave the host alone: the same inputs and the same count as at the last
  // apply. Never without a count.
  bool Quiet(const std::string& inputs, std::optional<uint64_t> gen) const {
    return applied && gen && inputs == this->inputs && *gen == this->gen;
  }
  // Remembers a full apply made from `inputs`; the count is read after it. Without a count
  // nothing is remembered and every pass applies.
  void Applied(std::string inputs, std::optional<uint64_t> gen) {
    if (!gen) return;
    *this = {true, std::move(inputs), *gen};
  }

  bool applied = false;
  std::string inputs;
  uint64_t gen = 0;

  bool operator==(const ApplyRecord&) const = default;
};

class NetWatch {
 public:
  // Subscribes to the notices; nullptr when either socket cannot be opened or bound.
  static std::unique_ptr<NetWatch> Open();
  ~NetWatch();
  NetWatch(const NetWatch&) = delete;
  NetWatch& operator=(const NetWatch&) = delete;

  static constexpr std::chrono::minutes kRecheck{5};

  // The count after taking every pending notice.
  uint64_t Generation(std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());

 private:
  NetWatch(int route, int nft) : fds_{route, nft}, recheckedAt_(std::chrono::steady_clock::now()) {}
  uint64_t drain(int fd);
  std::mutex mu_;  // one reader at a time: profile loops and the chain engine share the watch
  int fds_[2];     // rtnetlink, nfnetlink
  uint64_t gen_ = 0;
  std::chrono::steady_clock::time_point recheckedAt_;  // when the count last moved on its own
};

}  // namespace tarnvelle::dataplane
