// Counts the kernel's notices of changes to links, IPv4 addresses, IPv4 routes, policy rules and
// the nftables ruleset in the process's network namespace. A count that has not moved since routing
// was applied means nothing of it changed underneath, so the periodic re-check can leave the host
// alone: reading the count is one non-blocking receive, with no process to start and no thread to
// wake.
//
// An overrun of the socket's queue (the kernel dropped notices) counts as a change, so the count
// can only err towards applying again.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

namespace tarnvelle::dataplane {

// Passes of a periodic re-check that may leave an unchanged host alone before one applies
// everything again anyway: a change someone made while an apply ran is counted with that apply's
// own, and is repaired by that pass at the latest.
inline constexpr int kQuietPasses = 5;

class NetWatch {
 public:
  // Subscribes to the notices; nullptr when either socket cannot be opened or bound.
  static std::unique_ptr<NetWatch> Open();
  ~NetWatch();
  NetWatch(const NetWatch&) = delete;
  NetWatch& operator=(const NetWatch&) = delete;

  // The count after taking every pending notice.
  uint64_t Generation();

 private:
  NetWatch(int route, int nft) : fds_{route, nft} {}
  uint64_t drain(int fd);
  std::mutex mu_;  // one reader at a time: profile loops and the chain engine share the watch
  int fds_[2];     // rtnetlink, nfnetlink
  uint64_t gen_ = 0;
};

}  // namespace tarnvelle::dataplane
