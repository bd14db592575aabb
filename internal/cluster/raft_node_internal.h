// What the parts of the Raft member share: the loop core that drives the library, its helpers
// and the messages as they travel. Only the member's own files include it.
#pragma once

extern "C" {
#include <raft.h>
}

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cluster/raft_log.h"
#include "cluster/raft_node.h"

namespace tarnvelle::cluster {
namespace raftnode {

// What a 0 in the configuration keeps: entries applied between snapshots, and entries kept
// behind a snapshot.
constexpr unsigned kDefaultThreshold = 8192;
constexpr unsigned kDefaultTrailing = 10240;
// A bar the log never reaches: no automatic snapshot until the next interval arms one.
constexpr unsigned kNoSnapshot = std::numeric_limits<unsigned>::max();

using SteadyClock = std::chrono::steady_clock;

// Milliseconds on the steady clock.
int64_t SteadyMs();

// The library's message `msg` when it says anything, else the text of the code `rv`.
std::string RaftErr(int rv, const char* msg = nullptr);

// A copy of `data` in the library's memory, for the library to free.
void* RaftCopy(std::string_view data);

// A configuration in the member's own form and in the library's; `ToRaftConf` leaves nothing to
// close when it fails.
std::vector<RaftStoredServer> FromRaftConf(const struct raft_configuration& c);
int ToRaftConf(const std::vector<RaftStoredServer>& servers, struct raft_configuration* c);

// A Raft message as it travels, independent of the library's memory; its entries travel as the
// log stores them.
struct WireMsg {
  uint16_t type = 0;
  uint64_t from_id = 0;
  std::string from_addr;
  std::string from_name;
  uint64_t a = 0, b = 0, c = 0, d = 0;  // type-specific numbers
  uint8_t f1 = 0, f2 = 0;               // type-specific flags
  std::vector<RaftStoredEntry> entries;
  std::vector<RaftStoredServer> conf;
  std::string data;
};

// A library message as it travels, sent by the server `self` at `addr` named `name`, and back.
std::string EncodeMessage(const struct raft_message& m, uint64_t self, const std::string& addr,
                          const std::string& name);
base::Result<WireMsg> DecodeMessage(std::string_view rec);

}  // namespace raftnode

// A task of its own that takes work over from the loop: every batch that waited is handed to
// `run` at once, so what is handed over while the task is busy shares its next round.
template <typename Batch>
class HandOff {
 public:
  using Run = std::function<void(std::vector<Batch>&)>;

  ~HandOff() { Stop(); }

  void Start(Run run) {
    run_ = std::move(run);
    th_ = std::thread([this] { Loop(); });
  }

  void Hand(Batch b) {
    std::lock_guard lk(mu_);
    q_.push_back(std::move(b));
    ++handed_;
    cv_.notify_one();
  }

  // Returns once everything handed over before the call is done; what is handed over meanwhile
  // does not hold the caller, so a thread other than the one handing over can wait here too.
  void Sync() {
    std::unique_lock lk(mu_);
    const uint64_t want = handed_;
    cv_.wait(lk, [&] { return done_ >= want; });
  }

  // Ends the task once everything handed over is done.
  void Stop() {
    if (!th_.joinable()) return;
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    th_.join();
  }

 private:
  void Loop() {
    std::unique_lock lk(mu_);
    for (;;) {
      cv_.wait(lk, [&] { return stop_ || !q_.empty(); });
      if (q_.empty()) break;
      std::vector<Batch> batches;
      batches.swap(q_);
      lk.unlock();
      run_(batches);
      lk.lock();
      done_ += batches.size();
      cv_.notify_all();
    }
  }

  Run run_;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Batch> q_;
  bool stop_ = false;
  uint64_t handed_ = 0, done_ = 0;  // batches handed over and written
};

struct ApplyWait {
  RaftNode::Core* core = nullptr;
  std::mutex mu;
  std::condition_variable cv;
  bool accepted = false;
  bool abandoned = false;
  bool done = false;
  base::Status result;
  struct raft_apply req {};

  // The caller holds a reference, so the wait outlives the wake-up, which comes after the
  // lock is released: the appender does not wake only to wait for it.
  void Finish(base::Status st) {
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      accepted = true;
      result = std::move(st);
    }
    cv.notify_all();
  }

  // Appenders answered together wake one another: waking a sleeping thread costs the waker about
  // as much as applying a dozen entries, so the store writer wakes only the first few and each
  // woken appender wakes the next few before it returns. Sets the result and the appenders this
  // one wakes, without waking it; false when it was already finished.
  bool Settle(base::Status st, std::vector<std::shared_ptr<ApplyWait>> next) {
    std::lock_guard lk(mu);
    if (done) return false;
    done = true;
    accepted = true;
    result = std::move(st);
    wake_next = std::move(next);
    return true;
  }
  std::vector<std::shared_ptr<ApplyWait>> wake_next;
};

struct RaftNode::Core {
  // ---- loop ----
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> q;
  bool stop = false;
  std::thread th;
  std::thread::id tid;
  unsigned tick_ms = 0;
  raft_io_tick_cb tick_cb = nullptr;
  raft_io_recv_cb recv_cb = nullptr;
  int64_t next_tick = 0;

  // ---- library ----
  struct raft r {};
  struct raft_io io {};
  struct raft_fsm fsm {};
  bool inited = false;    // raft_init done and raft_close not yet
  bool closing = false;   // io close requested
  bool starting = false;  // in raft_start, which restores the member's stored snapshot
  // raft_close called and its callback not yet run; closes asked for meanwhile wait behind it.
  bool close_pending = false;
  std::vector<std::function<void()>> close_waiters;
  std::mt19937_64 rng{std::random_device{}()};
  unsigned threshold = raftnode::kDefaultThreshold;
  // The library snapshots whenever `threshold` entries were applied since the last snapshot;
  // it gets that bar only once per interval (armed) and an unreachable one in between;
  // a snapshot asked for (forced) gets a bar of one until a snapshot is stored or its barrier
  // fails. `SetSnapshotBar` puts in force the one the state calls for.
  std::chrono::milliseconds snapshot_every{120'000};
  raftnode::SteadyClock::time_point next_snapshot{};
  bool snapshot_armed = false;
  bool snapshot_forced = false;
  void ArmSnapshots();
  void SetSnapshotBar();
  unsigned trailing = raftnode::kDefaultTrailing;
  unsigned heartbeat_ms = 1000;
  unsigned election_ms = 3000;

  // ---- durable state ----
  std::unique_ptr<RaftLogStore> store;
  uint64_t next_index = 1;
  uint64_t snapshots_stored = 0;
  // Appends the library asked for during one turn of the loop, written together at its end in
  // one transaction and one flush (group commit).
  struct PendingAppend {
    struct raft_io_append* req;
    raft_io_append_cb cb;
  };
  std::vector<PendingAppend> append_q;
  std::vector<RaftStoredEntry> append_entries;
  uint64_t append_first = 0;
  // The log writer: a task of its own writes the handed-over appends, so that the loop goes on
  // with the network while the disk flushes, and appends handed over meanwhile share the next
  // flush. Everything else that touches the log store first waits for it to be idle (SyncLog).
  struct LogBatch {
    uint64_t first = 0;
    std::vector<RaftStoredEntry> entries;
    std::vector<PendingAppend> reqs;
  };
  // A write failed. The library places appends by their order alone, and what it does with a
  // failed one differs by role (a follower keeps the entries in memory and never hands them over
  // again, a leader drops them): no later append goes to disk, and the instance starts again
  // from the stored log, which the library then holds exactly. Set by the log writer, cleared
  // at the load.
  bool log_failed = false;
  std::atomic<int> failing_writes{0};  // FailLogWritesForTesting

  // ---- state machine ----
  std::unique_ptr<FSM> sm;
  std::function<void()> on_applied;  // RaftConfig::Applied
  uint64_t apply_seq = 0;
  std::unordered_map<ApplyWait*, std::shared_ptr<ApplyWait>> pending;
  // Committed entries the library has applied during this turn, handed to the store writer at
  // its end (or before anything that needs the store current), and the appenders that learn
  // their result only once the store holds their entry.
  using Ack = std::pair<std::shared_ptr<ApplyWait>, uint64_t>;  // appender, entry's sequence
  struct ApplyBatch {
    uint64_t first = 0;  // sequence number of the first entry
    std::vector<std::string> entries;
    std::vector<Ack> acks;
  };
  ApplyBatch apply_q;
  // The store writer: a task of its own writes the handed-over entries in one transaction,
  // while the loop goes on; entries handed over meanwhile share the next one.
  std::map<uint64_t, base::Error> results;  // the store writer's, by sequence number

  // ---- network ----
  std::shared_ptr<RaftNetTransport> tr;
  // Append messages for one peer during a turn: consecutive ones (the library sends one per
  // new entry) travel as one message with all their entries, answered once by the peer.
  struct OutAppend {
    std::string addr;
    struct raft_message m;
    std::vector<struct raft_entry> entries;
    std::vector<std::pair<struct raft_io_send*, raft_io_send_cb>> reqs;
  };
  std::vector<OutAppend> out_q;
  uint64_t self_id = 0;
  std::string self_addr;
  std::string self_name;
  db::DB* db = nullptr;

  // ---- what other threads read ----
  mutable std::mutex st_mu;
  int state = RAFT_UNAVAILABLE;
  bool shut = false;
  uint64_t leader_id = 0;
  std::string leader_addr;
  uint64_t last_index = 0, commit = 0, applied = 0, term = 0;
  std::vector<RaftStoredServer> conf;
  std::tuple<uint64_t, uint64_t, unsigned> conf_key{};  // what `conf` was read at
  int64_t last_contact = -1;  // steady ms of the last message of a leader; -1 never
  // The highest commit index a leader has told since the start; none before its first append.
  std::optional<uint64_t> leader_commit;
  // The term this member last led in, the last index of its log when it was first seen leading
  // in it (every entry of earlier terms is at or below it), and the term in which the store was
  // found holding all of those; 0 for none.
  uint64_t lead_term = 0, lead_from = 0, lead_caught_up = 0;
  std::map<uint64_t, std::string> names;

  // Last, so that they stop before anything they use goes.
  HandOff<LogBatch> log_writer;
  HandOff<ApplyBatch> store_writer;

  // ---- the loop and the library instance: raft_node_loop.cpp ----
  static Core* Of(struct raft_io* io) { return static_cast<Core*>(io->impl); }
  static Core* Of(struct raft_fsm* f) { return static_cast<Core*>(f->data); }
  bool OnLoop() const { return std::this_thread::get_id() == tid; }

  bool Post(std::function<void()> fn);

  // Queues a completion from the loop itself; it runs even while the loop is stopping.
  void Defer(std::function<void()> fn);

  // Runs `fn` on the loop and waits for it; false when the loop has stopped.
  bool Call(const std::function<void()>& fn);

  void Run();
  // Publishes the library's state to other threads, ends the transport's peers that the
  // configuration no longer names, and tells the transport whose messages it still carries.
  void Refresh();
  // The publishing; true with the addresses to keep and the IDs of the configuration's servers
  // when the configuration changed.
  bool RefreshState(std::set<std::string>* peers, std::set<uint64_t>* servers);
  void Learn(uint64_t id, const std::string& name);

  static int IoInit(struct raft_io*, raft_id, const char*) { return 0; }
  static void IoClose(struct raft_io* io, raft_io_close_cb cb);
  static int IoStart(struct raft_io* io, unsigned msecs, raft_io_tick_cb tick,
                     raft_io_recv_cb recv);
  static raft_time IoTime(struct raft_io*) { return static_cast<raft_time>(raftnode::SteadyMs()); }
  static int IoRandom(struct raft_io* io, int min, int max);
  static int IoAsyncWork(struct raft_io* io, struct raft_io_async_work* req,
                         raft_io_async_work_cb cb);

  // ---- start and stop of the instance ----
  // Starts the instance, with `bootstrap` on a configuration of this member alone. The instance
  // starts even when the bootstrap fails: its code goes to `boot_rv` and its message to `err`
  // when `boot_rv` is given, else to the log.
  int StartInstance(bool bootstrap, std::string* err, int* boot_rv = nullptr);

  // Closes the instance; `then` runs on the loop once the library is done. While a close is
  // under way, the call waits for it and then closes again whatever it left running.
  void CloseInstance(std::function<void()> then);

  // ---- durable state: raft_node_log.cpp ----
  static int IoLoad(struct raft_io* io, raft_term* term, raft_id* vote,
                    struct raft_snapshot** snapshot, raft_index* start_index,
                    struct raft_entry* entries[], size_t* n_entries);
  int BuildSnapshot(struct raft_snapshot** out);
  static int IoBootstrap(struct raft_io* io, const struct raft_configuration* conf);
  int IoFail(const base::Error& e);
  static int IoRecover(struct raft_io* io, const struct raft_configuration* conf);
  static int IoSetTerm(struct raft_io* io, raft_term term);
  static int IoSetVote(struct raft_io* io, raft_id id);
  static int IoAppend(struct raft_io* io, struct raft_io_append* req,
                      const struct raft_entry entries[], unsigned n, raft_io_append_cb cb);

  // Hands the appends of this turn to the log writer; their completions follow, in order.
  void FlushAppends();

  // Returns once every append handed over is on disk; the log store is then the loop's alone
  // until it hands over the next ones.
  void SyncLog();

  // On the log writer.
  void WriteLogBatches(std::vector<LogBatch>& batches);

  void WriteLog(uint64_t first, const std::vector<RaftStoredEntry>& entries,
                std::vector<LogBatch>::iterator from, std::vector<LogBatch>::iterator to);

  // Starts the instance again from the stored log; on the loop, once a failed write's appends
  // are answered.
  void RestartFromLog();
  static int IoTruncate(struct raft_io* io, raft_index index);
  static int IoSnapshotPut(struct raft_io* io, unsigned trailing, struct raft_io_snapshot_put* req,
                           const struct raft_snapshot* s, raft_io_snapshot_put_cb cb);
  static int IoSnapshotGet(struct raft_io* io, struct raft_io_snapshot_get* req,
                           raft_io_snapshot_get_cb cb);

  // ---- messages to and from the peers: raft_node_net.cpp ----
  static int IoSend(struct raft_io* io, struct raft_io_send* req, const struct raft_message* m,
                    raft_io_send_cb cb);
  void SendNow(const std::string& addr, const struct raft_message& m,
               const std::vector<std::pair<struct raft_io_send*, raft_io_send_cb>>& reqs);
  void SendAppend(OutAppend& o);

  // Sends the appends of this turn.
  void FlushSends();

  // ---- incoming messages ----
  void Deliver(raftnode::WireMsg m);

  // A leader's message; an append also tells how far the leader has committed.
  void MarkContact(std::optional<uint64_t> commit = std::nullopt);

  // A follower that has heard no leader for the minimum election timeout.
  bool LeaderSilent();

  // ---- state machine: raft_node_apply.cpp ----
  // The library applies an entry by handing it here; it reaches the store in FlushApplies.
  static int FsmApply(struct raft_fsm* f, const struct raft_buffer* buf, void** result);

  // Hands the entries applied so far and their appenders to the store writer.
  void FlushApplies();

  // Returns once the store holds every entry the library has applied.
  void SyncApplies();

  // On the store writer. Writes the entries in one store transaction, then answers their appenders:
  // an appender hears of its entry only once the store holds it. A crash before the commit leaves
  // the store without the whole group and no appender answered; the entries are in the log, and the
  // restart applies them again.
  void WriteApplies(std::vector<ApplyBatch>& batches);

  // Appender i wakes appenders (i+1)·k to (i+1)·k + k−1; the store writer wakes the first k. They
  // are settled last to first, so that an appender that wakes early (spuriously) finds the ones it
  // wakes settled too: none of them can miss its wake-up.
  static void Answer(std::vector<std::pair<std::shared_ptr<ApplyWait>, base::Status>>& answers);

  static int FsmSnapshot(struct raft_fsm* f, struct raft_buffer* bufs[], unsigned* n);
  static int FsmRestore(struct raft_fsm* f, struct raft_buffer* buf);
  static void ApplyDone(struct raft_apply* req, int status, void* result);
};

}  // namespace tarnvelle::cluster
