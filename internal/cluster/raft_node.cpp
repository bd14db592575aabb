#include "cluster/raft_node.h"

extern "C" {
#include <raft.h>
}

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <system_error>
#include <thread>
#include <tuple>
#include <unordered_map>

#include "base/text.h"
#include "cluster/raft_log.h"
#include "cluster/raft_wire.h"
#include "cluster/watchdog.h"
#include "logx/logx.h"

namespace tarnvelle::cluster {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr unsigned kDefaultThreshold = 8192;
constexpr unsigned kDefaultTrailing = 10240;
constexpr auto kApplyAcceptLimit = 5s;
// State machine results kept for the appenders' callbacks, which run right after the apply.
constexpr size_t kResultsKept = 4096;

using SteadyClock = std::chrono::steady_clock;

int64_t SteadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             SteadyClock::now().time_since_epoch())
      .count();
}

std::string RaftErr(int rv, const char* msg = nullptr) {
  if (msg != nullptr && *msg != '\0') return msg;
  return raft_strerror(rv);
}

void* RaftCopy(std::string_view data) {
  void* p = raft_malloc(data.empty() ? 1 : data.size());
  if (p != nullptr && !data.empty()) std::memcpy(p, data.data(), data.size());
  return p;
}

std::vector<RaftStoredServer> FromRaftConf(const struct raft_configuration& c) {
  std::vector<RaftStoredServer> out;
  for (unsigned i = 0; i < c.n; ++i) {
    out.push_back(
        {c.servers[i].id, c.servers[i].address ? c.servers[i].address : "", c.servers[i].role});
  }
  return out;
}

int ToRaftConf(const std::vector<RaftStoredServer>& servers, struct raft_configuration* c) {
  raft_configuration_init(c);
  for (const auto& s : servers) {
    int rv = raft_configuration_add(c, s.id, s.address.c_str(), s.role);
    if (rv != 0) {
      raft_configuration_close(c);
      return rv;
    }
  }
  return 0;
}

// A Raft message as it travels, independent of the library's memory.
struct WireEntry {
  uint64_t term = 0;
  uint16_t type = 0;
  std::string data;
};

struct WireMsg {
  uint16_t type = 0;
  uint64_t from_id = 0;
  std::string from_addr;
  std::string from_name;
  uint64_t a = 0, b = 0, c = 0, d = 0;  // type-specific numbers
  uint8_t f1 = 0, f2 = 0;               // type-specific flags
  std::vector<WireEntry> entries;
  std::vector<RaftStoredServer> conf;
  std::string data;
};

constexpr uint8_t kWireVersion = 1;

std::string EncodeMessage(const struct raft_message& m, uint64_t self, const std::string& addr,
                          const std::string& name) {
  WireWriter w;
  w.U8(kWireVersion);
  w.U16(m.type);
  w.U64(self);
  w.Bytes(addr);
  w.Bytes(name);
  switch (m.type) {
    case RAFT_IO_REQUEST_VOTE: {
      const auto& p = m.request_vote;
      w.U64(p.term);
      w.U64(p.candidate_id);
      w.U64(p.last_log_index);
      w.U64(p.last_log_term);
      w.U8(p.disrupt_leader);
      w.U8(p.pre_vote);
      break;
    }
    case RAFT_IO_REQUEST_VOTE_RESULT: {
      const auto& p = m.request_vote_result;
      w.U64(p.term);
      w.U8(p.vote_granted);
      w.U8(static_cast<uint8_t>(p.pre_vote));
      break;
    }
    case RAFT_IO_APPEND_ENTRIES: {
      const auto& p = m.append_entries;
      w.U64(p.term);
      w.U64(p.prev_log_index);
      w.U64(p.prev_log_term);
      w.U64(p.leader_commit);
      w.U32(p.n_entries);
      for (unsigned i = 0; i < p.n_entries; ++i) {
        w.U64(p.entries[i].term);
        w.U16(p.entries[i].type);
        w.Bytes(std::string_view(static_cast<const char*>(p.entries[i].buf.base),
                                 p.entries[i].buf.len));
      }
      break;
    }
    case RAFT_IO_APPEND_ENTRIES_RESULT: {
      const auto& p = m.append_entries_result;
      w.U64(p.term);
      w.U64(p.rejected);
      w.U64(p.last_log_index);
      break;
    }
    case RAFT_IO_INSTALL_SNAPSHOT: {
      const auto& p = m.install_snapshot;
      w.U64(p.term);
      w.U64(p.last_index);
      w.U64(p.last_term);
      w.U64(p.conf_index);
      w.Bytes(EncodeServers(FromRaftConf(p.conf)));
      w.Bytes(std::string_view(static_cast<const char*>(p.data.base), p.data.len));
      break;
    }
    case RAFT_IO_TIMEOUT_NOW: {
      const auto& p = m.timeout_now;
      w.U64(p.term);
      w.U64(p.last_log_index);
      w.U64(p.last_log_term);
      break;
    }
    default:
      break;
  }
  return w.Take();
}

base::Result<WireMsg> DecodeMessage(std::string_view rec) {
  WireReader r(rec);
  WireMsg m;
  if (r.U8() != kWireVersion) return base::Fail("raft: unknown record version");
  m.type = r.U16();
  m.from_id = r.U64();
  m.from_addr = std::string(r.Bytes());
  m.from_name = std::string(r.Bytes());
  switch (m.type) {
    case RAFT_IO_REQUEST_VOTE:
      m.a = r.U64();
      m.b = r.U64();
      m.c = r.U64();
      m.d = r.U64();
      m.f1 = r.U8();
      m.f2 = r.U8();
      break;
    case RAFT_IO_REQUEST_VOTE_RESULT:
      m.a = r.U64();
      m.f1 = r.U8();
      m.f2 = r.U8();
      break;
    case RAFT_IO_APPEND_ENTRIES: {
      m.a = r.U64();
      m.b = r.U64();
      m.c = r.U64();
      m.d = r.U64();
      uint32_t n = r.U32();
      for (uint32_t i = 0; i < n && r.Ok(); ++i) {
        WireEntry e;
        e.term = r.U64();
        e.type = r.U16();
        e.data = std::string(r.Bytes());
        m.entries.push_back(std::move(e));
      }
      break;
    }
    case RAFT_IO_APPEND_ENTRIES_RESULT:
    case RAFT_IO_TIMEOUT_NOW:
      m.a = r.U64();
      m.b = r.U64();
      m.c = r.U64();
      break;
    case RAFT_IO_INSTALL_SNAPSHOT: {
      m.a = r.U64();
      m.b = r.U64();
      m.c = r.U64();
      m.d = r.U64();
      auto conf = DecodeServers(r.Bytes());
      if (!conf) return base::Fail(conf.error());
      m.conf = std::move(*conf);
      m.data = std::string(r.Bytes());
      break;
    }
    default:
      return base::Failf("raft: unknown message type {}", m.type);
  }
  if (!r.Ok() || !r.AtEnd()) return base::Fail("raft: damaged message");
  if (m.from_id == 0) return base::Fail("raft: message without sender");
  // The sender's address goes to the library as a C string, as the configuration's do.
  if (!ValidServerAddress(m.from_addr)) {
    return base::Fail("raft: message with a control character in the sender's address");
  }
  return m;
}

// Collects a snapshot document in memory.
class StringSink : public SnapshotSink {
 public:
  base::Status Write(std::string_view data) override {
    data_.append(data);
    return base::Ok();
  }
  base::Status Close() override { return base::Ok(); }
  void Cancel() override { data_.clear(); }
  std::string data_;
};

}  // namespace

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
    cv_.notify_one();
  }

  // Returns once everything handed over is done.
  void Sync() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return q_.empty() && !busy_; });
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
      busy_ = true;
      lk.unlock();
      run_(batches);
      lk.lock();
      busy_ = false;
      cv_.notify_all();
    }
  }

  Run run_;
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Batch> q_;
  bool busy_ = false;
  bool stop_ = false;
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

// How many appenders the store writer, and then each woken appender, wakes.
constexpr size_t kWakeFanOut = 4;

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
  bool inited = false;   // raft_init done and raft_close not yet
  bool closing = false;  // io close requested
  std::mt19937_64 rng{std::random_device{}()};
  unsigned threshold = kDefaultThreshold;
  unsigned trailing = kDefaultTrailing;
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
  // Index of a failed write; later appends fail too until the log is rewritten from there, so
  // that the log never gets a hole.
  uint64_t log_fail_from = 0;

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
  std::map<uint64_t, std::string> names;

  // Last, so that they stop before anything they use goes.
  HandOff<LogBatch> log_writer;
  HandOff<ApplyBatch> store_writer;

  static Core* Of(struct raft_io* io) { return static_cast<Core*>(io->impl); }
  static Core* Of(struct raft_fsm* f) { return static_cast<Core*>(f->data); }

  bool OnLoop() const { return std::this_thread::get_id() == tid; }

  bool Post(std::function<void()> fn) {
    std::lock_guard lk(mu);
    if (stop) return false;
    q.push_back(std::move(fn));
    cv.notify_one();
    return true;
  }

  // Queues a completion from the loop itself; it runs even while the loop is stopping.
  void Defer(std::function<void()> fn) {
    std::lock_guard lk(mu);
    q.push_back(std::move(fn));
  }

  // Runs `fn` on the loop and waits for it; false when the loop has stopped.
  bool Call(const std::function<void()>& fn) {
    if (OnLoop()) {
      fn();
      return true;
    }
    auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
    auto flag = std::make_shared<bool>(false);
    bool posted = Post([this, &fn, done, flag] {
      fn();
      // The caller may read the store next.
      SyncApplies();
      std::lock_guard lk(done->first);
      *flag = true;
      done->second.notify_all();
    });
    if (!posted) return false;
    std::unique_lock lk(done->first);
    done->second.wait(lk, [&] { return *flag; });
    return true;
  }

  void Run() {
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
      for (auto& fn : batch) fn();
      if (tick_cb != nullptr && !closing && SteadyMs() >= next_tick) {
        next_tick = SteadyMs() + tick_ms;
        tick_cb(&io);
      }
      FlushSends();
      FlushAppends();
      FlushApplies();
      Refresh();
      lk.lock();
    }
  }

  void Refresh() {
    std::lock_guard lk(st_mu);
    if (!inited) {
      state = RAFT_UNAVAILABLE;
      leader_id = 0;
      leader_addr.clear();
      conf_key = {};
      return;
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
    // The configuration changes only with a configuration entry.
    const std::tuple<uint64_t, uint64_t, unsigned> key{
        r.configuration_index, r.configuration_uncommitted_index, r.configuration.n};
    if (key != conf_key) {
      conf = FromRaftConf(r.configuration);
      conf_key = key;
    }
  }

  void Learn(uint64_t id, const std::string& name) {
    if (name.empty()) return;
    std::lock_guard lk(st_mu);
    names[id] = name;
  }

  // ---- io ----
  static int IoInit(struct raft_io*, raft_id, const char*) { return 0; }

  static void IoClose(struct raft_io* io, raft_io_close_cb cb) {
    Core* c = Of(io);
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

  static int IoLoad(struct raft_io* io, raft_term* term, raft_id* vote,
                    struct raft_snapshot** snapshot, raft_index* start_index,
                    struct raft_entry* entries[], size_t* n_entries) {
    Core* c = Of(io);
    c->SyncLog();
    auto& st = *c->store;
    *term = st.Term();
    *vote = st.Vote();
    *snapshot = nullptr;
    *entries = nullptr;
    *n_entries = 0;
    if (st.SnapshotMeta()) {
      int rv = c->BuildSnapshot(snapshot);
      if (rv != 0) return rv;
    }
    uint64_t start = st.FirstIndex();
    if (start == 0) start = st.SnapshotMeta() ? st.SnapshotMeta()->index + 1 : 1;
    *start_index = start;
    c->next_index = st.LastIndex() != 0 ? st.LastIndex() + 1 : start;
    if (st.LastIndex() == 0) return 0;
    auto list = st.Entries(start);
    if (!list) {
      std::snprintf(io->errmsg, sizeof io->errmsg, "%s", list.error().text().c_str());
      return RAFT_CORRUPT;
    }
    auto* arr = static_cast<struct raft_entry*>(raft_calloc(list->size(), sizeof(raft_entry)));
    if (arr == nullptr) return RAFT_NOMEM;
    for (size_t i = 0; i < list->size(); ++i) {
      arr[i].term = (*list)[i].term;
      arr[i].type = (*list)[i].type;
      arr[i].buf.base = RaftCopy((*list)[i].data);
      arr[i].buf.len = (*list)[i].data.size();
      arr[i].batch = arr[i].buf.base;
    }
    *entries = arr;
    *n_entries = list->size();
    return 0;
  }

  int BuildSnapshot(struct raft_snapshot** out) {
    const auto& meta = *store->SnapshotMeta();
    auto data = store->SnapshotData();
    if (!data) {
      std::snprintf(io.errmsg, sizeof io.errmsg, "%s", data.error().text().c_str());
      return RAFT_IOERR;
    }
    auto* s = static_cast<struct raft_snapshot*>(raft_calloc(1, sizeof(raft_snapshot)));
    if (s == nullptr) return RAFT_NOMEM;
    s->index = meta.index;
    s->term = meta.term;
    s->configuration_index = meta.conf_index;
    if (int rv = ToRaftConf(meta.conf, &s->configuration); rv != 0) {
      raft_free(s);
      return rv;
    }
    s->bufs = static_cast<struct raft_buffer*>(raft_calloc(1, sizeof(raft_buffer)));
    s->bufs[0].base = RaftCopy(*data);
    s->bufs[0].len = data->size();
    s->n_bufs = 1;
    *out = s;
    return 0;
  }

  static int IoStart(struct raft_io* io, unsigned msecs, raft_io_tick_cb tick,
                     raft_io_recv_cb recv) {
    Core* c = Of(io);
    c->tick_ms = msecs;
    c->tick_cb = tick;
    c->recv_cb = recv;
    c->next_tick = SteadyMs() + msecs;
    return 0;
  }

  static int IoBootstrap(struct raft_io* io, const struct raft_configuration* conf) {
    Core* c = Of(io);
    c->SyncLog();
    if (c->store->HasState()) return RAFT_CANTBOOTSTRAP;
    struct raft_buffer buf {};
    if (int rv = raft_configuration_encode(conf, &buf); rv != 0) return rv;
    RaftStoredEntry e{1, RAFT_CHANGE, std::string(static_cast<const char*>(buf.base), buf.len)};
    raft_free(buf.base);
    if (auto st = c->store->Append(1, {e}); !st) return c->IoFail(st.error());
    if (auto st = c->store->SetTerm(1); !st) return c->IoFail(st.error());
    c->next_index = 2;
    return 0;
  }

  int IoFail(const base::Error& e) {
    std::snprintf(io.errmsg, sizeof io.errmsg, "%s", e.text().c_str());
    logx::Errorf("raft: %v", e);
    return RAFT_IOERR;
  }

  static int IoRecover(struct raft_io* io, const struct raft_configuration* conf) {
    Core* c = Of(io);
    c->SyncLog();
    struct raft_buffer buf {};
    if (int rv = raft_configuration_encode(conf, &buf); rv != 0) return rv;
    RaftStoredEntry e{c->store->Term(), RAFT_CHANGE,
                      std::string(static_cast<const char*>(buf.base), buf.len)};
    raft_free(buf.base);
    if (auto st = c->store->Append(c->next_index, {e}); !st) return c->IoFail(st.error());
    ++c->next_index;
    return 0;
  }

  static int IoSetTerm(struct raft_io* io, raft_term term) {
    Core* c = Of(io);
    c->SyncLog();
    if (auto st = c->store->SetTerm(term); !st) return c->IoFail(st.error());
    return 0;
  }

  static int IoSetVote(struct raft_io* io, raft_id id) {
    Core* c = Of(io);
    c->SyncLog();
    if (auto st = c->store->SetVote(id); !st) return c->IoFail(st.error());
    return 0;
  }

  static int IoSend(struct raft_io* io, struct raft_io_send* req, const struct raft_message* m,
                    raft_io_send_cb cb) {
    Core* c = Of(io);
    const std::string addr = m->server_address ? m->server_address : "";
    auto it = std::find_if(c->out_q.begin(), c->out_q.end(),
                           [&](const OutAppend& o) { return o.addr == addr; });
    if (m->type == RAFT_IO_APPEND_ENTRIES && !addr.empty()) {
      const auto& p = m->append_entries;
      if (it != c->out_q.end() && it->m.append_entries.term == p.term &&
          it->m.append_entries.prev_log_index + it->entries.size() == p.prev_log_index) {
        it->entries.insert(it->entries.end(), p.entries, p.entries + p.n_entries);
        it->m.append_entries.leader_commit =
            std::max(it->m.append_entries.leader_commit, p.leader_commit);
        it->reqs.emplace_back(req, cb);
        return 0;
      }
      if (it != c->out_q.end()) {
        c->SendAppend(*it);
        c->out_q.erase(it);
      }
      // The entries stay the library's until the completion, which follows the send.
      OutAppend o{addr, *m, {p.entries, p.entries + p.n_entries}, {{req, cb}}};
      c->out_q.push_back(std::move(o));
      return 0;
    }
    // Whatever waits for this peer goes first.
    if (it != c->out_q.end()) {
      c->SendAppend(*it);
      c->out_q.erase(it);
    }
    c->SendNow(addr, *m, {{req, cb}});
    return 0;
  }

  void SendNow(const std::string& addr, const struct raft_message& m,
               const std::vector<std::pair<struct raft_io_send*, raft_io_send_cb>>& reqs) {
    std::string rec = FrameRecord(EncodeMessage(m, self_id, self_addr, self_name));
    const bool ok = !addr.empty() && tr->Send(addr, std::move(rec));
    for (const auto& [req, cb] : reqs) {
      Defer([req, cb, ok] {
        if (cb) cb(req, ok ? 0 : RAFT_NOCONNECTION);
      });
    }
  }

  void SendAppend(OutAppend& o) {
    o.m.append_entries.entries = o.entries.data();
    o.m.append_entries.n_entries = static_cast<unsigned>(o.entries.size());
    SendNow(o.addr, o.m, o.reqs);
  }

  // Sends the appends of this turn.
  void FlushSends() {
    for (auto& o : out_q) SendAppend(o);
    out_q.clear();
  }

  static int IoAppend(struct raft_io* io, struct raft_io_append* req,
                      const struct raft_entry entries[], unsigned n, raft_io_append_cb cb) {
    Core* c = Of(io);
    if (c->append_q.empty()) c->append_first = c->next_index;
    for (unsigned i = 0; i < n; ++i) {
      c->append_entries.push_back(
          {entries[i].term, entries[i].type,
           std::string(static_cast<const char*>(entries[i].buf.base), entries[i].buf.len)});
    }
    c->next_index += n;
    c->append_q.push_back({req, cb});
    return 0;
  }

  // Hands the appends of this turn to the log writer; their completions follow, in order.
  void FlushAppends() {
    if (append_q.empty()) return;
    log_writer.Hand({append_first, std::move(append_entries), std::move(append_q)});
    append_q.clear();
    append_entries.clear();
  }

  // Returns once every append handed over is on disk; the log store is then the loop's alone
  // until it hands over the next ones.
  void SyncLog() {
    FlushAppends();
    log_writer.Sync();
  }

  // On the log writer.
  void WriteLogBatches(std::vector<LogBatch>& batches) {
    // Consecutive batches (the usual case) go to disk in one transaction and one flush.
    size_t i = 0;
    while (i < batches.size()) {
      size_t j = i + 1;
      std::vector<RaftStoredEntry> entries = std::move(batches[i].entries);
      while (j < batches.size() && batches[j].first == batches[i].first + entries.size()) {
        for (auto& e : batches[j].entries) entries.push_back(std::move(e));
        ++j;
      }
      WriteLog(batches[i].first, entries, batches.begin() + i, batches.begin() + j);
      i = j;
    }
  }

  void WriteLog(uint64_t first, const std::vector<RaftStoredEntry>& entries,
                std::vector<LogBatch>::iterator from, std::vector<LogBatch>::iterator to) {
    int status = 0;
    if (log_fail_from != 0 && first > log_fail_from) {
      status = RAFT_IOERR;
    } else if (auto st = store->Append(first, entries); !st) {
      logx::Errorf("raft: %v", st.error());
      status = RAFT_IOERR;
      log_fail_from = first;
    } else {
      log_fail_from = 0;
    }
    std::lock_guard lk(mu);
    if (status != 0) {
      q.push_back([this, first] { next_index = std::min(next_index, first); });
    }
    for (auto b = from; b != to; ++b) {
      for (const auto& p : b->reqs) {
        q.push_back([req = p.req, cb = p.cb, status] {
          if (cb) cb(req, status);
        });
      }
    }
    cv.notify_one();
  }

  static int IoTruncate(struct raft_io* io, raft_index index) {
    Core* c = Of(io);
    c->SyncLog();
    c->log_fail_from = 0;
    if (auto st = c->store->TruncateFrom(index); !st) return c->IoFail(st.error());
    c->next_index = index;
    return 0;
  }

  static int IoSnapshotPut(struct raft_io* io, unsigned trailing, struct raft_io_snapshot_put* req,
                           const struct raft_snapshot* s, raft_io_snapshot_put_cb cb) {
    Core* c = Of(io);
    c->SyncLog();
    std::string data;
    for (unsigned i = 0; i < s->n_bufs; ++i) {
      data.append(static_cast<const char*>(s->bufs[i].base), s->bufs[i].len);
    }
    RaftSnapshotMeta meta;
    meta.index = s->index;
    meta.term = s->term;
    meta.conf_index = s->configuration_index;
    meta.conf = FromRaftConf(s->configuration);
    int status = 0;
    if (auto st = c->store->PutSnapshot(meta, data); !st) {
      status = c->IoFail(st.error());
    } else if (trailing == 0) {
      // An installed snapshot replaces the whole log.
      c->log_fail_from = 0;
      if (auto t = c->store->TruncateFrom(1); !t) status = c->IoFail(t.error());
      c->next_index = s->index + 1;
    } else if (s->index > trailing) {
      if (auto t = c->store->DeleteUpTo(s->index - trailing); !t) status = c->IoFail(t.error());
    }
    if (status == 0) ++c->snapshots_stored;
    c->Defer([req, cb, status] {
      if (cb) cb(req, status);
    });
    return 0;
  }

  static int IoSnapshotGet(struct raft_io* io, struct raft_io_snapshot_get* req,
                           raft_io_snapshot_get_cb cb) {
    Core* c = Of(io);
    c->SyncLog();
    struct raft_snapshot* s = nullptr;
    int status = c->store->SnapshotMeta() ? c->BuildSnapshot(&s) : RAFT_NOTFOUND;
    c->Defer([req, cb, s, status] {
      if (cb) cb(req, s, status);
    });
    return 0;
  }

  static raft_time IoTime(struct raft_io*) { return static_cast<raft_time>(SteadyMs()); }

  static int IoRandom(struct raft_io* io, int min, int max) {
    if (max <= min) return min;
    return std::uniform_int_distribution<int>(min, max)(Of(io)->rng);
  }

  static int IoAsyncWork(struct raft_io* io, struct raft_io_async_work* req,
                         raft_io_async_work_cb cb) {
    Core* c = Of(io);
    int rv = req->work ? req->work(req) : 0;
    c->Defer([req, cb, rv] {
      if (cb) cb(req, rv);
    });
    return 0;
  }

  // ---- state machine ----
  // The library applies an entry by handing it here; it reaches the store in FlushApplies.
  static int FsmApply(struct raft_fsm* f, const struct raft_buffer* buf, void** result) {
    Core* c = Of(f);
    const uint64_t seq = ++c->apply_seq;
    if (c->apply_q.entries.empty()) c->apply_q.first = seq;
    c->apply_q.entries.emplace_back(static_cast<const char*>(buf->base), buf->len);
    *result = reinterpret_cast<void*>(static_cast<uintptr_t>(seq));
    return 0;
  }

  // Hands the entries applied so far and their appenders to the store writer.
  void FlushApplies() {
    if (apply_q.entries.empty() && apply_q.acks.empty()) return;
    store_writer.Hand(std::move(apply_q));
    apply_q = {};
  }

  // Returns once the store holds every entry the library has applied.
  void SyncApplies() {
    FlushApplies();
    store_writer.Sync();
  }

  // On the store writer. Writes the entries in one store transaction, then answers their appenders:
  // an appender hears of its entry only once the store holds it. A crash before the commit leaves
  // the store without the whole group and no appender answered; the entries are in the log, and the
  // restart applies them again.
  void WriteApplies(std::vector<ApplyBatch>& batches) {
    // Sequence numbers run on from one batch to the next.
    std::vector<std::string> entries;
    uint64_t first = 0;
    for (auto& b : batches) {
      if (entries.empty()) first = b.first;
      for (auto& e : b.entries) entries.push_back(std::move(e));
    }
    if (!entries.empty()) {
      auto res = sm->ApplyAll(entries);
      for (size_t i = 0; i < res.size(); ++i) {
        if (!res[i]) results.emplace(first + i, res[i].error());
      }
      const uint64_t last = first + entries.size() - 1;
      while (!results.empty() && results.begin()->first + kResultsKept < last) {
        results.erase(results.begin());
      }
      if (on_applied) on_applied();
    }
    std::vector<std::pair<std::shared_ptr<ApplyWait>, base::Status>> answers;
    for (auto& b : batches) {
      for (auto& [w, seq] : b.acks) {
        base::Status st = base::Ok();
        if (auto it = results.find(seq); it != results.end()) {
          st = base::Fail(it->second);
          results.erase(it);
        }
        answers.emplace_back(std::move(w), std::move(st));
      }
    }
    Answer(answers);
  }

  // Appender i wakes appenders (i+1)·k to (i+1)·k + k−1; the store writer wakes the first k. They
  // are settled last to first, so that an appender that wakes early (spuriously) finds the ones it
  // wakes settled too: none of them can miss its wake-up.
  static void Answer(std::vector<std::pair<std::shared_ptr<ApplyWait>, base::Status>>& answers) {
    const size_t n = answers.size(), k = kWakeFanOut;
    for (size_t i = n; i-- > 0;) {
      std::vector<std::shared_ptr<ApplyWait>> next;
      for (size_t j = k * (i + 1); j < std::min(n, k * (i + 2)); ++j) {
        next.push_back(answers[j].first);
      }
      if (!answers[i].first->Settle(std::move(answers[i].second), next)) {
        for (auto& w : next) w->cv.notify_all();  // finished before: it wakes nobody
      }
    }
    for (size_t i = 0; i < std::min(n, k); ++i) answers[i].first->cv.notify_all();
  }

  static int FsmSnapshot(struct raft_fsm* f, struct raft_buffer* bufs[], unsigned* n) {
    Core* c = Of(f);
    c->SyncApplies();
    auto snap = c->sm->Snapshot();
    if (!snap) {
      logx::Errorf("raft: snapshot: %v", snap.error());
      return RAFT_IOERR;
    }
    StringSink sink;
    if (auto st = snap->Persist(sink); !st) {
      logx::Errorf("raft: snapshot: %v", st.error());
      return RAFT_IOERR;
    }
    auto* arr = static_cast<struct raft_buffer*>(raft_calloc(1, sizeof(raft_buffer)));
    if (arr == nullptr) return RAFT_NOMEM;
    arr[0].base = RaftCopy(sink.data_);
    arr[0].len = sink.data_.size();
    *bufs = arr;
    *n = 1;
    return 0;
  }

  static int FsmRestore(struct raft_fsm* f, struct raft_buffer* buf) {
    Core* c = Of(f);
    c->SyncApplies();
    auto st = c->sm->Restore(std::string_view(static_cast<const char*>(buf->base), buf->len));
    raft_free(buf->base);
    if (!st) {
      logx::Errorf("raft: restore: %v", st.error());
      return RAFT_IOERR;
    }
    if (c->on_applied) c->on_applied();
    return 0;
  }

  static void ApplyDone(struct raft_apply* req, int status, void* result) {
    auto* w = static_cast<ApplyWait*>(req->data);
    Core* c = w->core;
    auto it = c->pending.find(w);
    if (it == c->pending.end()) return;
    std::shared_ptr<ApplyWait> keep = std::move(it->second);
    c->pending.erase(it);
    if (status != 0) {
      keep->Finish(base::Fail(fmt::format("raft apply: {}", raft_strerror(status))));
      return;
    }
    c->apply_q.acks.emplace_back(std::move(keep),
                                 static_cast<uint64_t>(reinterpret_cast<uintptr_t>(result)));
  }

  // ---- incoming messages ----
  void Deliver(WireMsg m) {
    if (!inited || closing || recv_cb == nullptr) return;
    Learn(m.from_id, m.from_name);
    struct raft_message msg {};
    msg.type = m.type;
    msg.server_id = m.from_id;
    msg.server_address = m.from_addr.c_str();
    switch (m.type) {
      case RAFT_IO_REQUEST_VOTE:
        msg.request_vote = {m.a, m.b, m.c, m.d, m.f1 != 0, m.f2 != 0};
        // The library refuses every vote while it still knows a leader, however long that
        // leader has been silent, so a candidate that times out first is refused by the other
        // followers until their own timers run out too, and their candidacies split the votes:
        // a lost leader took seconds to replace. The protocol's own rule is narrower: a vote is
        // refused only within the minimum election timeout of hearing from the leader.
        if (!msg.request_vote.disrupt_leader && LeaderSilent()) {
          msg.request_vote.disrupt_leader = true;
        }
        break;
      case RAFT_IO_REQUEST_VOTE_RESULT:
        msg.request_vote_result.term = m.a;
        msg.request_vote_result.vote_granted = m.f1 != 0;
        msg.request_vote_result.pre_vote = static_cast<raft_tribool>(m.f2 <= 2 ? m.f2 : 0);
        break;
      case RAFT_IO_APPEND_ENTRIES: {
        auto& p = msg.append_entries;
        p.term = m.a;
        p.prev_log_index = m.b;
        p.prev_log_term = m.c;
        p.leader_commit = m.d;
        p.n_entries = static_cast<unsigned>(m.entries.size());
        p.entries = nullptr;
        if (!m.entries.empty()) {
          p.entries =
              static_cast<struct raft_entry*>(raft_calloc(m.entries.size(), sizeof(raft_entry)));
          if (p.entries == nullptr) return;
          // All entries of one message live in one batch: on the paths where the library drops
          // a message it frees the first entry's batch only.
          size_t total = 0;
          for (const auto& e : m.entries) total += e.data.size();
          auto* batch = static_cast<char*>(raft_malloc(total == 0 ? 1 : total));
          if (batch == nullptr) {
            raft_free(p.entries);
            return;
          }
          size_t off = 0;
          for (size_t i = 0; i < m.entries.size(); ++i) {
            const auto& data = m.entries[i].data;
            std::memcpy(batch + off, data.data(), data.size());
            p.entries[i].term = m.entries[i].term;
            p.entries[i].type = m.entries[i].type;
            p.entries[i].buf.base = batch + off;
            p.entries[i].buf.len = data.size();
            p.entries[i].batch = batch;
            off += data.size();
          }
        }
        MarkContact(m.d);
        break;
      }
      case RAFT_IO_APPEND_ENTRIES_RESULT:
        msg.append_entries_result = {m.a, m.b, m.c};
        break;
      case RAFT_IO_INSTALL_SNAPSHOT: {
        auto& p = msg.install_snapshot;
        p.term = m.a;
        p.last_index = m.b;
        p.last_term = m.c;
        p.conf_index = m.d;
        if (ToRaftConf(m.conf, &p.conf) != 0) return;
        p.data.base = RaftCopy(m.data);
        p.data.len = m.data.size();
        MarkContact();
        break;
      }
      case RAFT_IO_TIMEOUT_NOW:
        msg.timeout_now = {m.a, m.b, m.c};
        break;
      default:
        return;
    }
    recv_cb(&io, &msg);
  }

  // A leader's message; an append also tells how far the leader has committed.
  void MarkContact(std::optional<uint64_t> commit = std::nullopt) {
    std::lock_guard lk(st_mu);
    last_contact = SteadyMs();
    if (commit) leader_commit = std::max(leader_commit.value_or(0), *commit);
  }

  // A follower that has heard no leader for the minimum election timeout.
  bool LeaderSilent() {
    if (raft_state(&r) != RAFT_FOLLOWER) return false;
    std::lock_guard lk(st_mu);
    return last_contact < 0 || SteadyMs() - last_contact >= static_cast<int64_t>(election_ms);
  }

  // ---- start and stop of the instance ----
  int StartInstance(bool bootstrap, std::string* err) {
    int rv = raft_init(&r, &io, &fsm, self_id, self_addr.c_str());
    if (rv != 0) {
      *err = RaftErr(rv, raft_errmsg(&r));
      return rv;
    }
    inited = true;
    closing = false;
    raft_set_election_timeout(&r, election_ms);
    raft_set_heartbeat_timeout(&r, heartbeat_ms);
    raft_set_snapshot_threshold(&r, threshold);
    raft_set_snapshot_trailing(&r, trailing);
    if (bootstrap) {
      struct raft_configuration conf;
      raft_configuration_init(&conf);
      raft_configuration_add(&conf, self_id, self_addr.c_str(), RAFT_VOTER);
      int b = raft_bootstrap(&r, &conf);
      raft_configuration_close(&conf);
      if (b != 0) logx::Warnf("raft: bootstrap: %v", RaftErr(b, raft_errmsg(&r)));
    }
    rv = raft_start(&r);
    if (rv != 0) {
      *err = RaftErr(rv, raft_errmsg(&r));
      return rv;
    }
    return 0;
  }

  // Closes the instance; `then` runs on the loop once the library is done.
  void CloseInstance(std::function<void()> then) {
    if (!inited) {
      if (then) then();
      return;
    }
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
      if (*fn) (*fn)();
      delete fn;
    });
  }
};

uint64_t RaftNode::ServerID(std::string_view name) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char ch : name) {
    h ^= ch;
    h *= 1099511628211ull;
  }
  return h == 0 ? 1 : h;
}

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
  core->names[core->self_id] = cfg.ID;
  core->threshold =
      cfg.SnapshotThreshold ? static_cast<unsigned>(cfg.SnapshotThreshold) : kDefaultThreshold;
  core->trailing = cfg.TrailingLogs ? static_cast<unsigned>(cfg.TrailingLogs) : kDefaultTrailing;
  core->heartbeat_ms = static_cast<unsigned>(cfg.HeartbeatTimeout.count());
  core->election_ms = static_cast<unsigned>(cfg.ElectionTimeout.count());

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

  core->log_writer.Start([c = core.get()](auto& b) { c->WriteLogBatches(b); });
  core->store_writer.Start([c = core.get()](auto& b) { c->WriteApplies(b); });
  core->th = std::thread([c = core.get()] { c->Run(); });

  std::string err;
  int rv = 0;
  core->Call([&] { rv = core->StartInstance(cfg.Bootstrap, &err); });
  if (rv != 0) {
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

  std::weak_ptr<Core> weak = core;
  tr->Start([weak](std::vector<std::string> records) {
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
      msgs.push_back(std::move(*m));
    }
    // Messages that arrived together are handled in one turn of the loop, so that the entries
    // they carry share one log write.
    if (msgs.empty()) return;
    c->Post([c = c.get(), msgs = std::move(msgs)]() mutable {
      for (auto& m : msgs) c->Deliver(std::move(m));
    });
  });

  n->wd_ = StartWatchdog(n.get());
  return n;
}

RaftNode::~RaftNode() {
  (void)Shutdown();
  if (core_ && core_->th.joinable()) core_->th.join();
}

void RaftNode::SetStreamLayer(std::shared_ptr<RaftStreamLayer> sl) {
  std::lock_guard lk(mu_);
  sl_ = std::move(sl);
}

std::shared_ptr<RaftStreamLayer> RaftNode::StreamLayerRef() const {
  std::lock_guard lk(mu_);
  return sl_;
}

std::string RaftNode::ClusterName() const {
  std::lock_guard lk(mu_);
  return cluster_;
}

bool RaftNode::IsLeader() const {
  std::lock_guard lk(core_->st_mu);
  return core_->state == RAFT_LEADER;
}

std::string RaftNode::Leader() const {
  std::lock_guard lk(core_->st_mu);
  if (core_->leader_id == 0) return "";
  return core_->leader_addr;
}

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
    if (id == 0) return addr;
    auto it = core_->names.find(id);
    if (it != core_->names.end()) return it->second;
  }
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

nlohmann::ordered_json RaftNode::StateJSON() const {
  nlohmann::ordered_json j;
  j["role"] = StateName();
  j["leader"] = Leader();
  j["cluster"] = ClusterName();
  size_t members = 0;
  if (db_ != nullptr) {
    if (auto list = db_->ListClusterMembers()) members = list->size();
  }
  j["members_count"] = members;
  return j;
}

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
  m["state"] = core_->shut ? "Shutdown" : std::to_string(core_->state);
  m["term"] = std::to_string(core_->term);
  m["last_log_index"] = std::to_string(core_->last_index);
  m["commit_index"] = std::to_string(core_->commit);
  m["applied_index"] = std::to_string(core_->applied);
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
  return core_->Call([&] {
    if (core_->inited) core_->SyncApplies();
  });
}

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

base::Status RaftNode::Bootstrap(const std::string& cluster) {
  int rv = 0;
  std::string err;
  bool need = false;
  auto done = std::make_shared<std::pair<std::mutex, std::condition_variable>>();
  auto finished = std::make_shared<bool>(false);
  bool ran = core_->Call([&] {
    if (!core_->inited) {
      rv = RAFT_SHUTDOWN;
      err = raft_strerror(rv);
      return;
    }
    if (core_->r.configuration.n != 0) return;
    core_->SyncLog();
    if (core_->store->HasState()) {
      rv = RAFT_CANTBOOTSTRAP;
      return;
    }
    need = true;
    // A running instance loads its state at start only: start it again on the new
    // configuration.
    core_->CloseInstance([this, &rv, &err, done, finished] {
      rv = core_->StartInstance(true, &err);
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
  if (rv == RAFT_CANTBOOTSTRAP) return base::Ok();
  if (rv != 0) return base::Fail(err.empty() ? std::string(raft_strerror(rv)) : err);
  std::lock_guard lk(mu_);
  cluster_ = cluster;
  return base::Ok();
}

base::Status RaftNode::ApplyOps(const std::vector<Ops>& ops,
                                std::chrono::milliseconds accept_timeout) {
  auto text = EncodeOps(ops);
  if (!text) return base::Fail(text.error());
  auto w = std::make_shared<ApplyWait>();
  Core* c = core_.get();
  w->core = c;
  bool posted = c->Post([c, w, data = std::move(*text)] {
    {
      // The appender sleeps until its answer; taking the request wakes nobody.
      std::lock_guard lk(w->mu);
      if (w->abandoned) return;
      w->accepted = true;
    }
    if (!c->inited) {
      w->Finish(base::Fail(fmt::format("raft apply: {}", raft_strerror(RAFT_SHUTDOWN))));
      return;
    }
    struct raft_buffer buf;
    buf.base = RaftCopy(data);
    buf.len = data.size();
    w->req.data = w.get();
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
  if (!w->cv.wait_for(lk, accept_timeout, [&] { return w->done; }) && !w->accepted) {
    w->abandoned = true;
    return base::Fail("raft apply: timed out enqueuing operation");
  }
  w->cv.wait(lk, [&] { return w->done; });
  const auto next = std::move(w->wake_next);
  base::Status result = std::move(w->result);
  lk.unlock();
  for (const auto& n : next) n->cv.notify_all();
  return result;
}

base::Status RaftNode::ApplyOps(const base::Context&, const std::vector<Ops>& ops) {
  return ApplyOps(ops, std::chrono::duration_cast<std::chrono::milliseconds>(kApplyAcceptLimit));
}

base::Status RaftNode::ApplyOp(const base::Context& ctx, const Ops& op) {
  return ApplyOps(ctx, std::vector<Ops>{op});
}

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
    // barrier, then put the bar back.
    raft_set_snapshot_threshold(&c->r, 1);
    w->req.data = w.get();
    int rv = raft_barrier(&c->r, &w->req, [](struct raft_barrier* req, int status) {
      auto* wp = static_cast<Wait*>(req->data);
      if (status != 0) {
        raft_set_snapshot_threshold(&wp->c->r, wp->c->threshold);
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
    if (rv != 0) {
      raft_set_snapshot_threshold(&c->r, c->threshold);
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
    bool alive = core_->Call([&] {
      stored = core_->snapshots_stored > w->before;
      if (stored && core_->inited) raft_set_snapshot_threshold(&core_->r, core_->threshold);
    });
    if (!alive) return base::Fail(raft_strerror(RAFT_SHUTDOWN));
    if (stored) return base::Ok();
    if (SteadyClock::now() > until) {
      core_->Call([&] {
        if (core_->inited) raft_set_snapshot_threshold(&core_->r, core_->threshold);
      });
      return base::Fail("raft snapshot: not stored in time");
    }
    std::this_thread::sleep_for(20ms);
  }
}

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

base::Status RaftNode::WaitLeader(const base::Context& ctx) {
  for (;;) {
    if (ctx.Done()) return base::Fail(ctx.Err());
    if (IsLeader()) return base::Ok();
    ctx.WaitFor(250ms);
  }
}

base::Status RaftNode::Shutdown() {
  std::shared_ptr<RaftWatchdog> wd;
  {
    std::lock_guard lk(mu_);
    wd = std::move(wd_);
  }
  if (wd) wd->Stop();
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
    std::lock_guard lk(core_->mu);
    core_->stop = true;
    core_->cv.notify_all();
  }
  if (core_->th.joinable()) core_->th.join();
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
  if (core_->store) {
    st = core_->store->Close();
    core_->store.reset();
  }
  return st;
}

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

std::pair<std::vector<std::string>, std::string> RaftNode::VotingSet() const {
  std::vector<db::ClusterMember> members;
  if (db_ != nullptr) {
    if (auto list = db_->ListClusterMembers()) members = std::move(*list);
  }
  return {computeVotingSet(std::move(members)), ""};
}

void RaftNode::SetExitFunc(std::function<void(int)> fn) {
  std::lock_guard lk(mu_);
  exit_fn_ = std::move(fn);
}

void RaftNode::Exit(int status) {
  std::function<void(int)> fn;
  {
    std::lock_guard lk(mu_);
    fn = exit_fn_;
  }
  if (fn) fn(status);
}

}  // namespace tarnvelle::cluster
