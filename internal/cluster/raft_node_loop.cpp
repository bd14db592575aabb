// The loop of the Raft member: the one thread on which the library runs, its tick, and the start
// and stop of the library's instance.
#include <cstring>
#include <functional>
#include <set>
#include <string>

#include "cluster/raft_node_internal.h"
#include "logx/logx.h"

namespace tarnvelle::cluster {

using namespace raftnode;

// Work reaches the loop thread as functions in q, which Run takes out in batches, followed by the
// tick when it is due and then by the sends, appends and applies gathered meanwhile. Other threads
// enter through Post or Call, while the library's completions are put off with Defer so that they
// don't run inside the call that caused them. mu guards q and stop; st_mu guards the copy of the
// library's state that Refresh takes for readers. StartInstance and CloseInstance bracket the
// instance's life, and a close finishes only in a later round.
int64_t raftnode::SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             SteadyClock::now().time_since_epoch())
      .count();
}

std::string raftnode::RaftErr(int rv, const char* msg) {
  if (msg != nullptr && *msg != '\0') return msg;
  return raft_strerror(rv);
}

// An empty input still gets one byte, so a null result means only that memory ran out. The caller
// owns the copy, which raft_free releases.
void* raftnode::RaftCopy(std::string_view data) {
  void* p = raft_malloc(data.empty() ? 1 : data.size());
  if (p != nullptr && !data.empty()) std::memcpy(p, data.data(), data.size());
  return p;
}

// False means that stop is set and fn will not run. Work accepted before that is still run,
// because Run leaves only with q empty.
bool RaftNode::Core::Post(std::function<void()> fn) {
  std::lock_guard lk(mu);
  if (stop) return false;
  q.push_back(std::move(fn));
  cv.notify_one();
  return true;
}

// Does not wake the loop, so it suits callers on the loop's own thread: Run looks at q again
// before it sleeps.
void RaftNode::Core::Defer(std::function<void()> fn) {
  std::lock_guard lk(mu);
  q.push_back(std::move(fn));
}

// On the loop thread fn runs directly, as waiting there for a queued job would block forever.
// Elsewhere fn can be captured by reference because the caller stays until it has run. The mutex
// and flag are shared because the caller may return while the job is still notifying.
bool RaftNode::Core::Call(const std::function<void()>& fn) {
  if (OnLoop()) {
    fn();
    return true;
  }
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto flag = std::make_shared<bool>(false);
  bool posted = Post([this, &fn, done, flag] {
    fn();
    // The caller may read the store next: what was applied goes to the store writer, and the
    // caller waits for it below. Waiting here would hold back heartbeats and appends for as
    // long as a store transaction takes.
    FlushApplies();
    std::lock_guard lk(done->first);
    *flag = true;
    done->second.notify_all();
  });
  if (!posted) return false;
  {
    std::unique_lock lk(done->first);
    done->second.wait(lk, [&] { return *flag; });
  }
  store_writer.Sync();
  return true;
}

void RaftNode::Core::Run() {
  tid = std::this_thread::get_id();
  std::unique_lock lk(mu);
  for (;;) {
    auto ready = [&] { return stop || !q.empty(); };
    if (tick_cb != nullptr) {
      const auto until = SteadyClock::time_point(std::chrono::milliseconds(next_tick));
      cv.wait_until(lk, until, ready);
    } else {
      cv.wait(lk, ready);
    }
    if (stop && q.empty()) break;
    std::deque<std::function<void()>> batch;
    batch.swap(q);
    lk.unlock();
    // The lock is released here because these functions, and the flushes below, take mu themselves
    // through Defer. What they queue waits for the next round.
    for (auto& fn : batch) fn();
    if (tick_cb != nullptr && !closing && SteadyMs() >= next_tick) {
      // The next tick counts from now, not from the missed time, so a slow round causes no burst.
      // With 100 ms ticks, one due at 1000 but run at 1350 is followed by one at 1450.
      next_tick = SteadyMs() + tick_ms;
      tick_cb(&io);
      if (inited) ArmSnapshots();
    }
    FlushSends();
    FlushAppends();
    FlushApplies();
    // Comes last, so that readers see the state as this round left it.
    Refresh();
    lk.lock();
  }
}

// Arms at most once per snapshot_every. The flag then stays set until IoSnapshotPut stores a
// snapshot of the member's own or the instance starts again.
void RaftNode::Core::ArmSnapshots() {
  const auto now = SteadyClock::now();
  if (now < next_snapshot) return;
  next_snapshot = now + snapshot_every;
  snapshot_armed = true;
  SetSnapshotBar();
}

// A forced snapshot wins over the interval: the threshold of 1 lets the library take one as soon
// as a single entry has been applied since the last. If neither flag is set, the threshold is
// kNoSnapshot.
void RaftNode::Core::SetSnapshotBar() {
  raft_set_snapshot_threshold(&r, snapshot_forced  ? 1
                                  : snapshot_armed ? threshold
                                                   : raftnode::kNoSnapshot);
}

// The transport is called after RefreshState has released st_mu, so readers of the state don't
// wait for it.
void RaftNode::Core::Refresh() {
  std::set<std::string> peers;
  std::set<uint64_t> servers;
  if (RefreshState(&peers, &servers)) {
    tr->KeepPeers(peers);
    tr->KeepServers(servers);
  }
}

// True means that both sets are filled and the transport should be told. Without an instance
// conf_key is reset, so the configuration is read afresh after the next start.
bool RaftNode::Core::RefreshState(std::set<std::string>* peers, std::set<uint64_t>* servers) {
  std::lock_guard lk(st_mu);
  if (!inited) {
    state = RAFT_UNAVAILABLE;
    leader_id = 0;
    leader_addr.clear();
    conf_key = {};
    return false;
  }
  state = raft_state(&r);
  raft_id lid = 0;
  const char* laddr = nullptr;
  raft_leader(&r, &lid, &laddr);
  leader_id = lid;
  leader_addr = laddr ? laddr : "";
  last_index = raft_last_index(&r);
  commit = r.commit_index;
  applied = raft_last_applied(&r);
  term = r.current_term;
  // Taken once per term led: a member first seen leading term 4 with last index 120 keeps
  // lead_from at 120 for that term, however far the log grows.
  if (state == RAFT_LEADER && lead_term != term) {
    lead_term = term;
    lead_from = last_index;
  }
  // The configuration changes only with a configuration entry.
  const std::tuple<uint64_t, uint64_t, unsigned> key{
      r.configuration_index, r.configuration_uncommitted_index, r.configuration.n};
  if (key == conf_key) return false;
  conf = FromRaftConf(r.configuration);
  conf_key = key;
  // The library sends to the servers of its configuration, and answers the leader, whose
  // configuration may still be ahead of this member's. Until a configuration is known nothing is
  // known to have left.
  if (conf.empty()) return false;
  for (const auto& s : conf) {
    peers->insert(s.address);
    servers->insert(s.id);
  }
  if (!leader_addr.empty()) peers->insert(leader_addr);
  return true;
}

// A message without a name leaves an already known one in place.
void RaftNode::Core::Learn(uint64_t id, const std::string& name) {
  if (name.empty()) return;
  std::lock_guard lk(st_mu);
  names[id] = name;
}

void RaftNode::Core::IoClose(struct raft_io* io, raft_io_close_cb cb) {
  Core* c = Of(io);
  // Flushing and syncing first puts the completions of sends and appends into q ahead of the close
  // callback queued below.
  c->FlushSends();
  c->SyncLog();
  c->SyncApplies();
  c->closing = true;
  c->tick_cb = nullptr;
  // Every completion posted before runs first.
  c->Defer([io, cb] {
    if (cb) cb(io);
  });
}

int RaftNode::Core::IoStart(struct raft_io* io, unsigned msecs, raft_io_tick_cb tick,
                            raft_io_recv_cb recv) {
  Core* c = Of(io);
  c->tick_ms = msecs;
  c->tick_cb = tick;
  c->recv_cb = recv;
  c->next_tick = SteadyMs() + msecs;
  return 0;
}

// Both ends are included. The early return also meets the distribution's need for min not to
// exceed max.
int RaftNode::Core::IoRandom(struct raft_io* io, int min, int max) {
  if (max <= min) return min;
  return std::uniform_int_distribution<int>(min, max)(Of(io)->rng);
}

// The work runs at once and holds up the loop while it lasts; only its completion is put off.
int RaftNode::Core::IoAsyncWork(struct raft_io* io, struct raft_io_async_work* req,
                                raft_io_async_work_cb cb) {
  Core* c = Of(io);
  int rv = req->work ? req->work(req) : 0;
  c->Defer([req, cb, rv] {
    if (cb) cb(req, rv);
  });
  return 0;
}

// A nonzero return after raft_init leaves inited set, and the caller then has to close the
// instance. A failed bootstrap does not stop the start: its code goes to boot_rv if given, else to
// the log.
int RaftNode::Core::StartInstance(bool bootstrap, std::string* err, int* boot_rv) {
  int rv = raft_init(&r, &io, &fsm, self_id, self_addr.c_str());
  if (rv != 0) {
    *err = RaftErr(rv, raft_errmsg(&r));
    return rv;
  }
  inited = true;
  closing = false;
  raft_set_election_timeout(&r, election_ms);
  raft_set_heartbeat_timeout(&r, heartbeat_ms);
  snapshot_armed = false;
  snapshot_forced = false;
  next_snapshot = SteadyClock::now() + snapshot_every;
  SetSnapshotBar();
  raft_set_snapshot_trailing(&r, trailing);
  if (bootstrap) {
    struct raft_configuration conf;
    raft_configuration_init(&conf);
    raft_configuration_add(&conf, self_id, self_addr.c_str(), RAFT_VOTER);
    int b = raft_bootstrap(&r, &conf);
    raft_configuration_close(&conf);
    if (boot_rv != nullptr) {
      *boot_rv = b;
      if (b != 0) *err = RaftErr(b, raft_errmsg(&r));
    } else if (b != 0) {
      logx::Warnf("raft: bootstrap: %v", RaftErr(b, raft_errmsg(&r)));
    }
  }
  starting = true;
  rv = raft_start(&r);
  starting = false;
  if (rv != 0) {
    *err = RaftErr(rv, raft_errmsg(&r));
    return rv;
  }
  return 0;
}

// A then passed during a close waits for that close to end. The callback travels in r.data as a
// heap copy, because raft_close returns before the close is complete.
void RaftNode::Core::CloseInstance(std::function<void()> then) {
  if (close_pending) {
    close_waiters.push_back(std::move(then));
    return;
  }
  if (!inited) {
    if (then) then();
    return;
  }
  close_pending = true;
  r.data = new std::function<void()>(std::move(then));
  raft_close(&r, [](struct raft* rr) {
    auto* fn = static_cast<std::function<void()>*>(rr->data);
    Core* c = static_cast<Core*>(rr->io->impl);
    c->inited = false;
    c->tick_cb = nullptr;
    c->recv_cb = nullptr;
    c->SyncApplies();
    // Appenders whose entries the library dropped learn it here.
    for (auto& [_, w] : c->pending) w->Finish(base::Fail("raft apply: raft is shut down"));
    c->pending.clear();
    c->close_pending = false;
    // close_pending is already false here, so the callback may start a new instance or close
    // again.
    if (*fn) (*fn)();
    delete fn;
    // The list is moved out first, since CloseInstance may add to close_waiters during the walk.
    // Going through it again also closes an instance that the callback above has just started.
    auto waiters = std::move(c->close_waiters);
    c->close_waiters.clear();
    for (auto& w : waiters) c->CloseInstance(std::move(w));
  });
}
}  // namespace tarnvelle::cluster
