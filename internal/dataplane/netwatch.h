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
#include <optional>
#include <string>

namespace tarnvelle::dataplane {

// The last full apply of a periodic re-check: what it was made from and the host's change count
// after it (which then holds the notices of that apply's own changes).
struct ApplyRecord {
  // Passes that may leave an unchanged host alone before one applies everything again anyway: a
  // change someone made while an apply ran is counted with that apply's own, and is repaired by
  // that pass at the latest.
  static constexpr int kQuietPasses = 5;

  // Whether this pass may leave the host alone: the same inputs and the same count as at the last
  // apply, for at most kQuietPasses passes in a row (a pass so answered is counted). Never without
  // a count.
  bool Quiet(const std::string& inputs, std::optional<uint64_t> gen) {
    if (!applied || !gen || inputs != this->inputs || *gen != this->gen || quiet >= kQuietPasses) {
      return false;
    }
    ++quiet;
    return true;
  }
  // Remembers a full apply made from `inputs`; the count is read after it. Without a count
  // nothing is remembered and every pass applies.
  void Applied(std::string inputs, std::optional<uint64_t> gen) {
    if (!gen) return;
    *this = {true, std::move(inputs), *gen, 0};
  }

  bool applied = false;
  std::string inputs;
  uint64_t gen = 0;
  int quiet = 0;  // passes since the apply that left the host alone

  bool operator==(const ApplyRecord&) const = default;
};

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
