// Configuration changes of the Raft member: adding voters and non-voters, demoting, removing.
//
// The library takes one change at a time and answers each through a callback on the loop. A
// change here is a short sequence of library steps (a new server enters as a spare, then gets
// its role), each issued on the loop; the caller waits at most its time limit for the whole.
#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <thread>

extern "C" {
#include <raft.h>
}

#include "base/text.h"
#include "cluster/raft_log.h"
#include "cluster/raft_node.h"

namespace tarnvelle::cluster {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

// A request of the library's that a caller waits for with a time limit: the request keeps
// itself alive until the library answers, so a caller that gave up leaves nothing dangling.
template <typename Req>
struct Pending {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  int status = 0;
  Req req{};
  std::shared_ptr<Pending> self;

  // Waits until the library answered or `until` passed; `what` names the request in errors.
  base::Status Await(SteadyClock::time_point until, std::chrono::milliseconds timeout,
                     std::string_view what) {
    std::unique_lock lk(mu);
    if (!cv.wait_until(lk, until, [&] { return done; })) {
      return base::Failf("raft: {}: timed out after {}", what, base::FormatDuration(timeout));
    }
    if (status != 0) return base::Failf("raft: {}: {}", what, raft_strerror(status));
    return base::Ok();
  }

  static void Done(Req* req, int status) {
    auto* w = static_cast<Pending*>(req->data);
    std::shared_ptr<Pending> keep;
    {
      std::lock_guard lk(w->mu);
      w->done = true;
      w->status = status;
      keep = std::move(w->self);
      w->cv.notify_all();
    }
  }
};
using ChangeWait = Pending<struct raft_change>;

// Our refusal to take the last vote away, beside the library's codes.
constexpr int kLastVoter = -1;

// The role a server should end with.
enum class Target { kNonVoter, kVoter, kDemoted, kRemoved };

// The next library step towards `t` for the server `id`, or none when it is reached. Runs on the
// loop.
int NextStep(struct raft* r, Target t, uint64_t id, const std::string& addr,
             struct raft_change* req, bool* reached) {
  const struct raft_server* cur = nullptr;
  unsigned voters = 0;
  for (unsigned i = 0; i < r->configuration.n; ++i) {
    if (r->configuration.servers[i].id == id) cur = &r->configuration.servers[i];
    if (r->configuration.servers[i].role == RAFT_VOTER) ++voters;
  }
  *reached = false;
  // The library would take away the last vote, and a cluster without a voter never commits
  // again: such a change is refused.
  if ((t == Target::kRemoved || t == Target::kDemoted) && cur != nullptr &&
      cur->role == RAFT_VOTER && voters == 1) {
    return kLastVoter;
  }
  switch (t) {
    case Target::kRemoved:
      if (cur == nullptr) break;
      return raft_remove(r, req, id, ChangeWait::Done);
    case Target::kDemoted:
      if (cur == nullptr || cur->role != RAFT_VOTER) break;
      return raft_assign(r, req, id, RAFT_STANDBY, ChangeWait::Done);
    case Target::kNonVoter:
      if (cur == nullptr) return raft_add(r, req, id, addr.c_str(), ChangeWait::Done);
      // A voter keeps its vote: adding it again as a non-voter changes nothing.
      if (cur->role != RAFT_SPARE) break;
      return raft_assign(r, req, id, RAFT_STANDBY, ChangeWait::Done);
    case Target::kVoter:
      if (cur == nullptr) return raft_add(r, req, id, addr.c_str(), ChangeWait::Done);
      if (cur->role == RAFT_VOTER) break;
      return raft_assign(r, req, id, RAFT_VOTER, ChangeWait::Done);
  }
  *reached = true;
  return 0;
}

}  // namespace

base::Status RaftNode::ChangeServer(int target, const std::string& id, const std::string& addr,
                                    std::chrono::milliseconds timeout) {
  const auto t = static_cast<Target>(target);
  const uint64_t rid = ServerID(id);
  const std::string address = addr.empty() ? id : addr;
  if (!ValidServerAddress(address)) {
    return base::Failf("raft: адрес сервера {} содержит управляющий символ", base::Quote(address));
  }
  if (t == Target::kNonVoter || t == Target::kVoter) Remember(rid, id);
  return ChangeServerID(target, rid, id, address, timeout);
}

base::Status RaftNode::ChangeServerID(int target, uint64_t rid, const std::string& id,
                                      const std::string& address,
                                      std::chrono::milliseconds timeout) {
  const auto t = static_cast<Target>(target);
  const auto until = SteadyClock::now() + timeout;
  for (;;) {
    auto w = std::make_shared<ChangeWait>();
    int rv = 0;
    bool reached = false;
    auto ran = RunOnLoop([&](struct raft* r) {
      w->req.data = w.get();
      w->self = w;
      rv = NextStep(r, t, rid, address, &w->req, &reached);
      if (rv != 0 || reached) w->self.reset();
    });
    if (!ran) return ran;
    if (reached) return base::Ok();
    if (rv == RAFT_CANTCHANGE) {
      // Another change is still being committed; ours follows it.
      if (SteadyClock::now() + 50ms >= until) {
        return base::Failf("raft: configuration change of {}: {}", id, raft_strerror(rv));
      }
      std::this_thread::sleep_for(50ms);
      continue;
    }
    if (rv == kLastVoter) {
      return base::Failf("raft: configuration change of {}: the last voter keeps its vote", id);
    }
    if (rv != 0) return base::Failf("raft: configuration change of {}: {}", id, raft_strerror(rv));
    if (auto st = w->Await(until, timeout, "configuration change of " + id); !st) return st;
  }
}

base::Status RaftNode::AddVoter(const std::string& id, const std::string& addr,
                                std::chrono::milliseconds timeout) {
  return ChangeServer(int(Target::kVoter), id, addr, timeout);
}

base::Status RaftNode::AddNonvoter(const std::string& id, const std::string& addr,
                                   std::chrono::milliseconds timeout) {
  return ChangeServer(int(Target::kNonVoter), id, addr, timeout);
}

base::Status RaftNode::DemoteVoter(const std::string& id, std::chrono::milliseconds timeout) {
  return ChangeServer(int(Target::kDemoted), id, "", timeout);
}

base::Status RaftNode::RemoveServer(const std::string& id, std::chrono::milliseconds timeout) {
  return ChangeServer(int(Target::kRemoved), id, "", timeout);
}

base::Status RaftNode::DemoteVoterID(uint64_t raft_id, std::chrono::milliseconds timeout) {
  return ChangeServerID(int(Target::kDemoted), raft_id, std::to_string(raft_id), "", timeout);
}

base::Status RaftNode::RemoveServerID(uint64_t raft_id, std::chrono::milliseconds timeout) {
  return ChangeServerID(int(Target::kRemoved), raft_id, std::to_string(raft_id), "", timeout);
}

base::Status RaftNode::Barrier(std::chrono::milliseconds timeout) {
  using BarrierWait = Pending<struct raft_barrier>;
  auto w = std::make_shared<BarrierWait>();
  int rv = 0;
  auto ran = RunOnLoop([&](struct raft* r) {
    w->req.data = w.get();
    w->self = w;
    rv = raft_barrier(r, &w->req, BarrierWait::Done);
    if (rv != 0) w->self.reset();
  });
  if (!ran) return ran;
  if (rv != 0) return base::Failf("raft: barrier: {}", raft_strerror(rv));
  if (auto st = w->Await(SteadyClock::now() + timeout, timeout, "barrier"); !st) return st;
  // The entries committed with the barrier were applied in the same turn, and the store writer
  // takes them only at its end: the caller reads the store next.
  return RunOnLoop([](struct raft*) {});
}

}  // namespace tarnvelle::cluster
