// The public face of the Raft member: building it, its state as other threads read it, and the
// operations that post their work to the loop and wait for it.
#include "cluster/raft_node.h"

extern "C" {
#include <raft.h>
}

#include <fmt/ranges.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "cluster/raft_log.h"
#include "cluster/raft_node_internal.h"
#include "cluster/watchdog.h"
#include "logx/logx.h"

namespace tarnvelle::cluster {

using namespace raftnode;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Bounds only the wait for the loop to take an operation. Once it is taken, the wait for its
// result has no limit.
constexpr auto kApplyAcceptLimit = 5s;

// A member's stream carries that member's messages only: the sender a message names is the
// member itself, and so is the candidate a vote request asks for.
bool SentBy(const WireMsg& m, const std::vector<std::string>& senders) {
  // The name is checked against the stream's senders first, then the number against the name, so a
  // message cannot pair an admitted name with another member's number.
  if (std::find(senders.begin(), senders.end(), m.from_name) == senders.end()) return false;
  if (m.from_id != RaftNode::ServerID(m.from_name)) return false;
  // The candidate comparison applies to vote requests alone; for other types the field plays no
  // part in this test.
  return m.type != RAFT_IO_REQUEST_VOTE || m.b == m.from_id;
}

}  // namespace

// The number is computed from the name and is not turned back. LeaderName and Configuration
// therefore find an unknown name by hashing the names in the member table and comparing.
uint64_t RaftNode::ServerID(std::string_view name) { return RaftServerID(name); }

// The order of construction matters: the log store opens first, then the writers and the loop
// thread start, then the instance starts on that loop. The transport comes after that, so no
// message can reach an instance that failed to start, and the watchdog comes last because it uses
// the finished node.
base::Result<std::unique_ptr<RaftNode>> RaftNode::New(std::shared_ptr<RaftNetTransport> tr,
                                                      RaftConfig cfg) {
  std::error_code ec;
  fs::create_directories(cfg.DataDir, ec);
  if (ec) return base::Fail(fmt::format("raft datadir: {}", ec.message()));
  ::chmod(cfg.DataDir.c_str(), 0750);
  if (cfg.ID.empty()) return base::Fail("raft: id обязателен");

  auto store = RaftLogStore::Open(cfg.DataDir);
  if (!store) return base::Fail(store.error().Wrap("raft log store"));

  std::unique_ptr<RaftNode> n(new RaftNode());
  n->tr_ = tr;
  n->id_ = cfg.ID;
  n->addr_ = cfg.RaftAddr.empty() ? cfg.ID : cfg.RaftAddr;
  n->data_dir_ = cfg.DataDir;
  n->db_ = cfg.DB;
  n->cluster_ = cfg.Cluster;
  // std::_Exit ends the process without running destructors or atexit handlers, so nothing waits
  // for this node's threads. SetExitFunc can replace it.
  n->exit_fn_ = [](int status) { std::_Exit(status); };
  n->joined_ = cfg.Joined;

  auto core = std::make_shared<Core>();
  n->core_ = core;
  core->store = std::move(*store);
  core->sm = std::make_unique<FSM>(cfg.DB);
  core->on_applied = cfg.Applied;
  core->tr = tr;
  core->db = cfg.DB;
  core->self_id = ServerID(cfg.ID);
  core->self_addr = n->addr_;
  core->self_name = cfg.ID;
  // The node's own name is known from the start, so LeaderName and Configuration need no member
  // table to name this server.
  core->names[core->self_id] = cfg.ID;
  core->threshold =
      cfg.SnapshotThreshold ? static_cast<unsigned>(cfg.SnapshotThreshold) : kDefaultThreshold;
  core->snapshot_every = cfg.SnapshotInterval;
  core->trailing = cfg.TrailingLogs ? static_cast<unsigned>(cfg.TrailingLogs) : kDefaultTrailing;
  core->heartbeat_ms = static_cast<unsigned>(cfg.HeartbeatTimeout.count());
  core->election_ms = static_cast<unsigned>(cfg.ElectionTimeout.count());

  // The callbacks are static functions that find their way back through a raw Core pointer in
  // `impl`, and in `data` for the state machine below. The Core must therefore outlive the library
  // instance.
  auto& io = core->io;
  io.version = 2;
  io.impl = core.get();
  io.init = Core::IoInit;
  io.close = Core::IoClose;
  io.load = Core::IoLoad;
  io.start = Core::IoStart;
  io.bootstrap = Core::IoBootstrap;
  io.recover = Core::IoRecover;
  io.set_term = Core::IoSetTerm;
  io.set_vote = Core::IoSetVote;
  io.send = Core::IoSend;
  io.append = Core::IoAppend;
  io.truncate = Core::IoTruncate;
  io.snapshot_put = Core::IoSnapshotPut;
  io.snapshot_get = Core::IoSnapshotGet;
  io.time = Core::IoTime;
  io.random = Core::IoRandom;
  io.async_work = Core::IoAsyncWork;
  auto& fsm = core->fsm;
  fsm.version = 1;
  fsm.data = core.get();
  fsm.apply = Core::FsmApply;
  fsm.snapshot = Core::FsmSnapshot;
  fsm.restore = Core::FsmRestore;

  // These tasks and the loop hold a raw Core pointer, so they must be stopped and joined before
  // the Core goes. Both the failure path below and Shutdown do so.
  core->log_writer.Start([c = core.get()](auto& b) { c->WriteLogBatches(b); });
  core->store_writer.Start([c = core.get()](auto& b) { c->WriteApplies(b); });
  core->th = std::thread([c = core.get()] { c->Run(); });

  std::string err;
  int rv = 0;
  // Runs on the loop like other library calls. Capturing `rv` and `err` by reference works because
  // Call returns after the function has run.
  core->Call([&] { rv = core->StartInstance(cfg.Bootstrap, &err); });
  if (rv != 0) {
    // Undo in the order Shutdown uses: close the instance, stop and join the loop, then stop the
    // writers it feeds. Returning destroys `n`, whose destructor runs Shutdown over this stopped
    // core; the joinable() test there keeps the thread from being joined twice.
    core->Call([&] { core->CloseInstance(nullptr); });
    {
      std::lock_guard lk(core->mu);
      core->stop = true;
      core->cv.notify_all();
    }
    core->th.join();
    core->log_writer.Stop();
    core->store_writer.Stop();
    return base::Fail(fmt::format("raft new: {}", err));
  }

  // The transport is shared with the caller and may outlive the node. A weak reference keeps its
  // callback from holding the Core alive, and records that come after the Core is gone are
  // ignored.
  std::weak_ptr<Core> weak = core;
  tr->Start([weak](const std::vector<std::string>& senders, std::vector<std::string> records) {
    auto c = weak.lock();
    if (!c) return;
    std::vector<WireMsg> msgs;
    msgs.reserve(records.size());
    for (const auto& record : records) {
      auto m = DecodeMessage(record);
      if (!m) {
        logx::Warnf("raft: dropped record: %v", m.error());
        continue;
      }
      // Drops the one record and goes on: of three records with a bad second one, the first and
      // third are still delivered, in their order.
      if (!SentBy(*m, senders)) {
        logx::Warnf("raft: dropped a message in the name of %q from a stream of [%s]", m->from_name,
                    fmt::format("{}", fmt::join(senders, " ")));
        continue;
      }
      msgs.push_back(std::move(*m));
    }
    // Messages that arrived together are handled in one turn of the loop, so that the entries
    // they carry share one log write.
    if (msgs.empty()) return;
    c->Post([c = c.get(), msgs = std::move(msgs)]() mutable {
      for (auto& m : msgs) c->Deliver(std::move(m));
    });
  });

  // The watchdog gets a plain pointer to the node, which is why Shutdown stops it before it takes
  // anything else apart.
  n->wd_ = StartWatchdog(n.get());
  return n;
}

// Calling Shutdown earlier is allowed; the second call does nothing more. An error from closing
// the store is lost here, so a caller who needs it must call Shutdown itself.
RaftNode::~RaftNode() {
  (void)Shutdown();
  if (core_ && core_->th.joinable()) core_->th.join();
}

void RaftNode::SetStreamLayer(std::shared_ptr<RaftStreamLayer> sl) {
  std::lock_guard lk(mu_);
  sl_ = std::move(sl);
}

// Returns a shared reference copied under the lock, so the layer stays alive for the caller even
// if SetStreamLayer replaces it meanwhile.
std::shared_ptr<RaftStreamLayer> RaftNode::StreamLayerRef() const {
  std::lock_guard lk(mu_);
  return sl_;
}

std::string RaftNode::ClusterName() const {
  std::lock_guard lk(mu_);
  return cluster_;
}

// Reads the state published under `st_mu` instead of asking the loop, so it answers without
// waiting for the loop's turn. The role may have changed by the time the caller acts on it.
bool RaftNode::IsLeader() const {
  std::lock_guard lk(core_->st_mu);
  return core_->state == RAFT_LEADER;
}

std::string RaftNode::Leader() const {
  std::lock_guard lk(core_->st_mu);
  if (core_->leader_id == 0) return "";
  return core_->leader_addr;
}

// Goes from the leader's address to its number through the configuration, then to a name: first
// the names learnt so far, then the member table. If neither knows the number, the address itself
// is returned; with no known leader, the result is empty.
std::string RaftNode::LeaderName() const {
  std::string addr;
  uint64_t id = 0;
  {
    std::lock_guard lk(core_->st_mu);
    if (core_->leader_id == 0 || core_->leader_addr.empty()) return "";
    addr = core_->leader_addr;
    for (const auto& s : core_->conf) {
      if (s.address == addr) {
        id = s.id;
        break;
      }
    }
    // An address outside the configuration gives no number to look a name up by.
    if (id == 0) return addr;
    auto it = core_->names.find(id);
    if (it != core_->names.end()) return it->second;
  }
  // The table is queried after `st_mu` is released, so a slow query does not hold up others who
  // need the published state.
  if (db_ != nullptr) {
    if (auto members = db_->ListClusterMembers()) {
      for (const auto& m : *members) {
        if (ServerID(m.Name) == id) return m.Name;
      }
    }
  }
  return addr;
}

std::string RaftNode::StateName() const {
  std::lock_guard lk(core_->st_mu);
  // Must precede the switch: Shutdown also sets RAFT_UNAVAILABLE, which would otherwise read as
  // "Unknown".
  if (core_->shut) return "Shutdown";
  switch (core_->state) {
    case RAFT_FOLLOWER:
      return "Follower";
    case RAFT_CANDIDATE:
      return "Candidate";
    case RAFT_LEADER:
      return "Leader";
    default:
      return "Unknown";
  }
}

// Role, leader and cluster are read under separate locks, so during an election they may describe
// slightly different moments.
nlohmann::ordered_json RaftNode::StateJSON() const {
  nlohmann::ordered_json j;
  j["role"] = StateName();
  j["leader"] = Leader();
  j["cluster"] = ClusterName();
  // Stays 0 without a database and also when the listing fails, so 0 does not prove an empty
  // cluster.
  size_t members = 0;
  if (db_ != nullptr) {
    if (auto list = db_->ListClusterMembers()) members = list->size();
  }
  j["members_count"] = members;
  return j;
}

// Works in two passes: the servers are copied under the lock with the names known so far, then the
// gaps are filled from the member table with the lock released.
base::Result<std::vector<RaftServer>> RaftNode::Configuration() const {
  std::vector<RaftServer> out;
  bool unnamed = false;
  {
    std::lock_guard lk(core_->st_mu);
    if (core_->shut) return base::Fail("raft: shut down");
    for (const auto& s : core_->conf) {
      RaftServer rs;
      rs.RaftID = s.id;
      auto it = core_->names.find(s.id);
      if (it != core_->names.end()) {
        rs.ID = it->second;
      } else {
        // The address stands in until the table below supplies a name, and it remains if the table
        // has none.
        rs.ID = s.address;
        unnamed = true;
      }
      rs.Address = s.address;
      rs.Role = s.role;
      rs.Voter = s.role == RAFT_VOTER;
      out.push_back(std::move(rs));
    }
  }
  // A server this member has not heard from yet is named by the member table.
  if (unnamed && db_ != nullptr) {
    if (auto members = db_->ListClusterMembers()) {
      for (auto& rs : out) {
        for (const auto& m : *members) {
          if (ServerID(m.Name) == rs.RaftID) {
            rs.ID = m.Name;
            break;
          }
        }
      }
    }
  }
  return out;
}

void RaftNode::Remember(uint64_t raft_id, const std::string& name) { core_->Learn(raft_id, name); }

std::map<std::string, std::string> RaftNode::Stats() const {
  std::lock_guard lk(core_->st_mu);
  std::map<std::string, std::string> m;
  // The library's number for the role, unlike the word StateName gives.
  m["state"] = core_->shut ? "Shutdown" : std::to_string(core_->state);
  m["term"] = std::to_string(core_->term);
  m["last_log_index"] = std::to_string(core_->last_index);
  m["commit_index"] = std::to_string(core_->commit);
  m["applied_index"] = std::to_string(core_->applied);
  // A leader has no leader to hear from, so its contact counts as current. A negative time marks a
  // member that has heard from none.
  if (core_->state == RAFT_LEADER) {
    m["last_contact"] = "0";
  } else if (core_->last_contact < 0) {
    m["last_contact"] = "never";
  } else {
    m["last_contact"] =
        base::FormatDuration(std::chrono::milliseconds(SteadyMs() - core_->last_contact));
  }
  return m;
}

// Decides on the published indexes, then sends an empty function through the loop. For a follower
// told of commit index 120, applied 119 gives false and 120 goes on to that second step. A
// follower that has been told no commit index is not caught up.
bool RaftNode::CaughtUp() const {
  bool up = false;
  {
    std::lock_guard lk(core_->st_mu);
    if (core_->shut) return false;
    if (core_->state == RAFT_LEADER) {
      // A leader's log holds every committed entry; it has caught up once all of it is applied.
      up = core_->applied >= core_->last_index;
    } else {
      up = core_->leader_commit && core_->applied >= *core_->leader_commit;
    }
  }
  if (!up) return false;
  // The library has applied them; the store holds them once its writer is through.
  return core_->Call([] {});
}

// Answers true when this member does not lead or is shut down, as there is then no leadership to
// wait for. While it leads, entries up to `lead_from` must be applied: with `lead_from` 41,
// applied 40 gives false. A positive answer is remembered for the term, so later calls return
// early.
bool RaftNode::CaughtUpAsLeader() const {
  uint64_t term = 0;
  {
    std::lock_guard lk(core_->st_mu);
    if (core_->shut || core_->state != RAFT_LEADER) return true;
    if (core_->lead_caught_up == core_->lead_term) return true;
    if (core_->applied < core_->lead_from) return false;
    term = core_->lead_term;
  }
  // The library has applied them; the store holds them once its writer is through.
  if (!core_->Call([] {})) return false;
  std::lock_guard lk(core_->st_mu);
  // The lock was released during the Call, and leadership may have moved to a new term since. The
  // answer is recorded only for the term it was checked in; a new term has to pass the check
  // itself.
  if (core_->lead_term == term) core_->lead_caught_up = term;
  return true;
}

// `ok` tells a function that ran from one skipped because the instance is closed; both that and a
// stopped loop are reported as shut down. The raft pointer is for use within `fn`, since outside
// the loop the instance may be in use or closed.
base::Status RaftNode::RunOnLoop(std::function<void(struct raft*)> fn) const {
  bool ok = false;
  bool ran = core_->Call([&] {
    if (!core_->inited) return;
    fn(&core_->r);
    ok = true;
  });
  if (!ran || !ok) return base::Fail("raft: shut down");
  return base::Ok();
}

// Succeeds without change to the log when a configuration or stored state already exists, so it
// can be repeated. Otherwise it closes the idle instance and starts it again with a one-server
// configuration, waiting for both.
base::Status RaftNode::Bootstrap(const std::string& cluster) {
  int rv = 0;
  std::string err;
  bool need = false;
  // Closing may complete after Call has returned, so the end is signalled separately. The callback
  // shares ownership of the signal, and may refer to `rv` and `err` on this stack because the
  // method waits for `finished` before it leaves.
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto finished = std::make_shared<bool>(false);
  bool ran = core_->Call([&] {
    if (!core_->inited) {
      rv = RAFT_SHUTDOWN;
      err = raft_strerror(rv);
      return;
    }
    if (core_->r.configuration.n != 0) return;
    // Log writes run on their own task, so the log is synced before the store is asked whether it
    // holds state.
    core_->SyncLog();
    if (core_->store->HasState()) {
      rv = RAFT_CANTBOOTSTRAP;
      return;
    }
    need = true;
    // A running instance loads its state at start only: start it again on the new
    // configuration.
    core_->CloseInstance([this, &rv, &err, done, finished] {
      // Shutdown sets `shut_` before it posts its own close. Either the flag is seen here and
      // nothing starts, or that close comes later and finds the new instance.
      if (shut_) {
        // The shut-down closes the instance next: nothing to start.
        rv = RAFT_SHUTDOWN;
        err = raft_strerror(rv);
      } else {
        // StartInstance reports a failed start in its result and the bootstrap's outcome in
        // `boot`; either one becomes the error.
        int boot = 0;
        rv = core_->StartInstance(true, &err, &boot);
        if (rv == 0) rv = boot;
      }
      std::lock_guard lk(done->first);
      *finished = true;
      done->second.notify_all();
    });
  });
  if (!ran) return base::Fail("raft: shut down");
  if (need) {
    std::unique_lock lk(done->first);
    done->second.wait(lk, [&] { return *finished; });
  }
  // Existing state means the member was set up before, which counts as success.
  if (rv == RAFT_CANTBOOTSTRAP) return base::Ok();
  if (rv != 0) return base::Fail(err.empty() ? std::string(raft_strerror(rv)) : err);
  std::lock_guard lk(mu_);
  cluster_ = cluster;
  return base::Ok();
}

// Has two phases: `accept_timeout` limits how long the loop may take to pick the request up, and
// after that the call waits for the outcome however long it takes. A timeout error therefore means
// the operations were not appended, and the caller may send them again without applying them
// twice.
base::Status RaftNode::ApplyOps(const std::vector<Ops>& ops,
                                std::chrono::milliseconds accept_timeout) {
  auto text = EncodeOps(ops);
  if (!text) return base::Fail(text.error());
  // Shared with the posted function and with `pending`, because the caller may give up and return
  // while the function is still queued.
  auto w = std::make_shared<ApplyWait>();
  Core* c = core_.get();
  w->core = c;
  bool posted = c->Post([c, w, data = std::move(*text)] {
    {
      // The appender sleeps until its answer; taking the request wakes nobody.
      std::lock_guard lk(w->mu);
      // The caller has already reported a timeout, so appending now would contradict it.
      // `accepted` and `abandoned` are set under the same mutex, and so exclude each other.
      if (w->abandoned) return;
      w->accepted = true;
    }
    if (!c->inited) {
      w->Finish(base::Fail(fmt::format("raft apply: {}", raft_strerror(RAFT_SHUTDOWN))));
      return;
    }
    struct raft_buffer buf;
    // The library takes over this buffer when it accepts the entry, so it needs a copy that
    // raft_free can release.
    buf.base = RaftCopy(data);
    buf.len = data.size();
    w->req.data = w.get();
    // Registered before raft_apply, since the library keeps a pointer to the request inside `w`
    // until ApplyDone. The entry is removed again if the request is refused.
    c->pending.emplace(w.get(), w);
    int rv = raft_apply(&c->r, &w->req, &buf, 1, Core::ApplyDone);
    if (rv != 0) {
      // Not taken: the buffer is still ours.
      raft_free(buf.base);
      c->pending.erase(w.get());
      w->Finish(base::Fail(fmt::format("raft apply: {}", RaftErr(rv, raft_errmsg(&c->r)))));
    }
  });
  if (!posted) return base::Fail(fmt::format("raft apply: {}", raft_strerror(RAFT_SHUTDOWN)));
  std::unique_lock lk(w->mu);
  // With a limit of 5 s, a request taken after 4.9 s and finished after 6 s returns its real
  // result; one not yet taken at 5 s is abandoned.
  if (!w->cv.wait_for(lk, accept_timeout, [&] { return w->done; }) && !w->accepted) {
    w->abandoned = true;
    return base::Fail("raft apply: timed out enqueuing operation");
  }
  w->cv.wait(lk, [&] { return w->done; });
  // One finished appender wakes the next ones. The list is moved out under the lock and the others
  // are notified after it is released, so this waiter's mutex is not held meanwhile.
  const auto next = std::move(w->wake_next);
  base::Status result = std::move(w->result);
  lk.unlock();
  for (const auto& n : next) n->cv.notify_all();
  return result;
}

// The context is not consulted; the fixed limit, 5000 ms after conversion, governs acceptance.
base::Status RaftNode::ApplyOps(const base::Context&, const std::vector<Ops>& ops) {
  return ApplyOps(ops, std::chrono::duration_cast<std::chrono::milliseconds>(kApplyAcceptLimit));
}

base::Status RaftNode::ApplyOp(const base::Context& ctx, const Ops& op) {
  return ApplyOps(ctx, std::vector<Ops>{op});
}

// Forces a snapshot by lowering the library's threshold and applying a barrier, which gives it an
// entry to act on. The call then waits for the barrier, and after it for the count of stored
// snapshots to pass its earlier value: from 3, it waits until the count is at least 4.
base::Status RaftNode::Snapshot() {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Status st;
    struct raft_barrier req {};
    uint64_t before = 0;
    Core* c = nullptr;
  };
  auto w = std::make_shared<Wait>();
  w->c = core_.get();
  bool ran = core_->Call([&] {
    Core* c = core_.get();
    if (!c->inited) {
      w->done = true;
      w->st = base::Fail(raft_strerror(RAFT_SHUTDOWN));
      return;
    }
    w->before = c->snapshots_stored;
    // The library snapshots once enough entries are applied: lower the bar to one and apply a
    // barrier; the bar stays there until a snapshot is stored.
    c->snapshot_forced = true;
    c->SetSnapshotBar();
    // A plain pointer is enough here: once the barrier is taken, the method does not return before
    // the callback has set `done`.
    w->req.data = w.get();
    int rv = raft_barrier(&c->r, &w->req, [](struct raft_barrier* req, int status) {
      auto* wp = static_cast<Wait*>(req->data);
      // No snapshot will follow from a failed barrier, so the threshold goes back to normal before
      // the waiter is told.
      if (status != 0) {
        wp->c->snapshot_forced = false;
        wp->c->SetSnapshotBar();
        std::lock_guard lk(wp->mu);
        wp->st = base::Fail(raft_strerror(status));
        wp->done = true;
        wp->cv.notify_all();
        return;
      }
      std::lock_guard lk(wp->mu);
      wp->done = true;
      wp->cv.notify_all();
    });
    // A refused barrier gets no callback, so `done` must be set here or the wait below would not
    // end.
    if (rv != 0) {
      c->snapshot_forced = false;
      c->SetSnapshotBar();
      w->done = true;
      w->st = base::Fail(RaftErr(rv, raft_errmsg(&c->r)));
      w->req.data = nullptr;
    }
  });
  if (!ran) return base::Fail(raft_strerror(RAFT_SHUTDOWN));
  {
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->done; });
    if (!w->st) return w->st;
  }
  // The snapshot is stored on the loop shortly after the barrier is applied.
  const auto until = SteadyClock::now() + 30s;
  for (;;) {
    bool stored = false;
    // The counter is changed on the loop, so it is read there too. A false result from Call means
    // the loop has stopped and no snapshot can follow.
    bool alive = core_->Call([&] { stored = core_->snapshots_stored > w->before; });
    if (!alive) return base::Fail(raft_strerror(RAFT_SHUTDOWN));
    if (stored) return base::Ok();
    if (SteadyClock::now() > until) {
      // Without this reset the lowered threshold would outlive the failed request.
      core_->Call([&] {
        core_->snapshot_forced = false;
        if (core_->inited) core_->SetSnapshotBar();
      });
      return base::Fail("raft snapshot: not stored in time");
    }
    std::this_thread::sleep_for(20ms);
  }
}

// Asks the library to hand over leadership, waits for its callback, then watches which leader this
// member reports. The target is found by the number derived from `id`; `addr` serves only the
// error text.
base::Status RaftNode::LeadershipTransferToServer(const std::string& id, const std::string& addr) {
  struct Wait {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    struct raft_transfer req {};
  };
  auto w = std::make_shared<Wait>();
  const uint64_t target = ServerID(id);
  std::string err;
  bool ran = core_->Call([&] {
    if (!core_->inited) {
      err = raft_strerror(RAFT_SHUTDOWN);
      return;
    }
    // The request lives in `w`, which this method keeps until the callback has run.
    w->req.data = w.get();
    int rv = raft_transfer(&core_->r, &w->req, target, [](struct raft_transfer* req) {
      auto* wp = static_cast<Wait*>(req->data);
      std::lock_guard lk(wp->mu);
      wp->done = true;
      wp->cv.notify_all();
    });
    if (rv != 0) err = RaftErr(rv, raft_errmsg(&core_->r));
  });
  if (!ran) return base::Fail("raft transfer: shut down");
  if (!err.empty()) return base::Fail(fmt::format("raft transfer: {}", err));
  {
    std::unique_lock lk(w->mu);
    w->cv.wait(lk, [&] { return w->done; });
  }
  // The callback comes when this member steps down, which is before it hears from the new leader:
  // the outcome is the first leader it then learns of.
  const auto until =
      SteadyClock::now() + 2 * std::chrono::milliseconds(std::max(core_->election_ms, 100u));
  for (;;) {
    // Zero means no leader is known yet, or the instance is closed; the loop then polls on until
    // the deadline.
    uint64_t leader = 0;
    bool alive = core_->Call([&] {
      if (!core_->inited) return;
      raft_id lid = 0;
      const char* laddr = nullptr;
      raft_leader(&core_->r, &lid, &laddr);
      leader = lid;
    });
    if (leader == target) return base::Ok();
    // Another leader, or this member still leading (the transfer timed out), settles it too.
    if (!alive || leader != 0 || SteadyClock::now() >= until) break;
    std::this_thread::sleep_for(10ms);
  }
  return base::Fail(fmt::format("raft transfer: leadership did not pass to {} ({})", id, addr));
}

// Waits for this member to lead, not for just some leader. The context is checked first, so one
// that has already ended fails even on a leader.
base::Status RaftNode::WaitLeader(const base::Context& ctx) {
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (IsLeader()) return base::Ok();
    ctx.WaitFor(250ms);
  }
}

// Takes the node apart from the outside in: watchdog, library instance, loop, writers, and the
// store last, since the earlier parts still use it.
base::Status RaftNode::Shutdown() {
  std::shared_ptr<RaftWatchdog> wd;
  {
    std::lock_guard lk(mu_);
    // Moved out under the lock so that one caller gets it, then stopped with the lock released:
    // Exit takes the same mutex, and a watchdog waiting there could not finish.
    wd = std::move(wd_);
  }
  if (wd) wd->Stop();
  // The first caller does the work; a later one returns at once, without waiting for the first to
  // finish.
  if (shut_.exchange(true)) return base::Ok();
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto finished = std::make_shared<bool>(false);
  bool ran = core_->Call([&] {
    core_->CloseInstance([done, finished] {
      std::lock_guard lk(done->first);
      *finished = true;
      done->second.notify_all();
    });
  });
  if (ran) {
    std::unique_lock lk(done->first);
    done->second.wait(lk, [&] { return *finished; });
  }
  {
    // The flag is set under the loop's mutex so that the loop cannot miss the wake-up between
    // testing it and going to sleep.
    std::lock_guard lk(core_->mu);
    core_->stop = true;
    core_->cv.notify_all();
  }
  if (core_->th.joinable()) core_->th.join();
  // The writers stop after the loop is joined, because the loop is what hands them work.
  core_->log_writer.Stop();
  core_->store_writer.Stop();
  {
    std::lock_guard lk(core_->st_mu);
    core_->shut = true;
    core_->state = RAFT_UNAVAILABLE;
    core_->leader_id = 0;
    core_->leader_addr.clear();
  }
  base::Status st = base::Ok();
  // The writers are done by now. The status of this close becomes the result of the whole
  // shutdown.
  if (core_->store) {
    st = core_->store->Close();
    core_->store.reset();
  }
  return st;
}

// Example: A joined at 10 with role "hub", B and C joined at 5 with other roles; the result is B,
// C, A. Without A it is empty. The role must equal "hub" exactly, so a longer text containing it
// does not count.
std::vector<std::string> computeVotingSet(std::vector<db::ClusterMember> members) {
  std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) {
    if (a.JoinedAt != b.JoinedAt) return a.JoinedAt < b.JoinedAt;
    return a.Name < b.Name;
  });
  bool hub =
      std::any_of(members.begin(), members.end(), [](const auto& m) { return m.Roles == "hub"; });
  std::vector<std::string> out;
  if (!hub) return out;
  for (const auto& m : members) out.push_back(m.Name);
  return out;
}

void RaftNode::SetExitFunc(std::function<void(int)> fn) {
  std::lock_guard lk(mu_);
  exit_fn_ = std::move(fn);
}

void RaftNode::Exit(int status) {
  std::function<void(int)> fn;
  {
    std::lock_guard lk(mu_);
    // The function is copied and called with the lock released, so it may itself use methods that
    // take `mu_`.
    fn = exit_fn_;
  }
  if (fn) fn(status);
}

}  // namespace tarnvelle::cluster
