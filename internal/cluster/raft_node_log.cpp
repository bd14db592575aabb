// The durable state of the Raft member: the library's log, term, vote and snapshots in the log
// store, and the log writer that flushes the appends of the loop's turns.
#include <cstdio>
#include <string>
#include <vector>

#include "cluster/raft_log.h"
#include "cluster/raft_node_internal.h"
#include "logx/logx.h"

namespace tarnvelle::cluster {

using namespace raftnode;

// Appends take a queued path and the other calls a direct one. IoAppend only gathers entries in
// memory; FlushAppends hands them over as one batch, WriteLogBatches joins batches that follow
// each other, and WriteLog stores them and queues their completions for the loop. The direct calls
// use the store at once, so they run SyncLog first and find no append still on its way.
// next_index, the index the next entry gets, moves when an append is gathered, ahead of the store.
// A failed write sets log_failed, which refuses later appends until IoLoad reads the log back.
int RaftNode::Core::IoLoad(struct raft_io* io, raft_term* term, raft_id* vote,
                           struct raft_snapshot** snapshot, raft_index* start_index,
                           struct raft_entry* entries[], size_t* n_entries) {
  Core* c = Of(io);
  // This comes before log_failed is cleared, so that no batch gathered against the old log is
  // accepted after the reset.
  c->SyncLog();
  // The library's log is rebuilt from what is stored: the two agree again.
  c->log_failed = false;
  auto& st = *c->store;
  *term = st.Term();
  *vote = st.Vote();
  *snapshot = nullptr;
  *entries = nullptr;
  *n_entries = 0;
  if (st.SnapshotMeta()) {
    // An installed snapshot is stored before the log it replaces is removed: a crash or a failed
    // removal in between leaves a log that ends below it, whose removal is finished here.
    if (st.LastIndex() != 0 && st.LastIndex() < st.SnapshotMeta()->index) {
      if (auto t = st.TruncateFrom(1); !t) return c->IoFail(t.error());
    }
    int rv = c->BuildSnapshot(snapshot);
    if (rv != 0) return rv;
  }
  uint64_t start = st.FirstIndex();
  // An empty log starts just after the snapshot, or at 1 without one: a snapshot at index 7 gives
  // start 8, and next_index is 8 too. With entries 5 to 9 stored, start is 5 and next_index 10.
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

// Builds the library's form of the stored snapshot in memory from raft_calloc and RaftCopy, which
// passes to whoever receives it. The store must hold a snapshot: both callers test SnapshotMeta
// first. The out pointer is set only at the end, so an error return leaves the caller's null in
// place.
int RaftNode::Core::BuildSnapshot(struct raft_snapshot** out) {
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

// Stores the first configuration as entry 1 of term 1 and then the term itself, so the next append
// goes to index 2. A store that already has state is refused before anything is written.
int RaftNode::Core::IoBootstrap(struct raft_io* io, const struct raft_configuration* conf) {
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

// Puts the error's text where the library looks for it, cut to the size of errmsg, and logs it.
// The fixed return code lets callers report and fail in one statement.
int RaftNode::Core::IoFail(const base::Error& e) {
  std::snprintf(io.errmsg, sizeof io.errmsg, "%s", e.text().c_str());
  logx::Errorf("raft: %v", e);
  return RAFT_IOERR;
}

// Unlike IoBootstrap, this adds to an existing log: the configuration becomes one more entry at
// next_index, in the stored term. next_index moves only once the entry is stored.
int RaftNode::Core::IoRecover(struct raft_io* io, const struct raft_configuration* conf) {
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

// The result is the store's own answer, not a deferred one: the library learns of a failure before
// it acts on the new term. IoSetVote works the same way.
int RaftNode::Core::IoSetTerm(struct raft_io* io, raft_term term) {
  Core* c = Of(io);
  c->SyncLog();
  if (auto st = c->store->SetTerm(term); !st) return c->IoFail(st.error());
  return 0;
}

int RaftNode::Core::IoSetVote(struct raft_io* io, raft_id id) {
  Core* c = Of(io);
  c->SyncLog();
  if (auto st = c->store->SetVote(id); !st) return c->IoFail(st.error());
  return 0;
}

// Nothing is written here, and 0 means only that the request is queued; the outcome comes through
// cb. The entries' bytes are copied, so the writer does not depend on the library's buffers. With
// next_index 10, requests of 3 and 2 entries in one turn give append_first 10, five gathered
// entries and next_index 15.
int RaftNode::Core::IoAppend(struct raft_io* io, struct raft_io_append* req,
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

void RaftNode::Core::FlushAppends() {
  if (append_q.empty()) return;
  log_writer.Hand({append_first, std::move(append_entries), std::move(append_q)});
  // A moved-from vector need not be empty, and IoAppend takes an empty append_q as the sign to set
  // append_first anew.
  append_q.clear();
  append_entries.clear();
}

// The flush must come first, or the appends gathered in this turn would not be covered by the
// sync.
void RaftNode::Core::SyncLog() {
  FlushAppends();
  log_writer.Sync();
}

void RaftNode::Core::WriteLogBatches(std::vector<LogBatch>& batches) {
  // Consecutive batches (the usual case) go to disk in one transaction and one flush.
  size_t i = 0;
  while (i < batches.size()) {
    size_t j = i + 1;
    std::vector<RaftStoredEntry> entries = std::move(batches[i].entries);
    // entries grows with each batch taken in, so the sum is the index after the last one gathered.
    // Batches at 5 with 3 entries and at 8 with 2 become one write of five entries at 5; a batch
    // that starts elsewhere begins a write of its own.
    while (j < batches.size() && batches[j].first == batches[i].first + entries.size()) {
      for (auto& e : batches[j].entries) entries.push_back(std::move(e));
      ++j;
    }
    WriteLog(batches[i].first, entries, batches.begin() + i, batches.begin() + j);
    i = j;
  }
}

// Stores one run of entries and answers each request of the batches in it with the same status.
// After a failure the following runs are refused without touching the store, because they would
// continue a log whose earlier entries are absent.
void RaftNode::Core::WriteLog(uint64_t first, const std::vector<RaftStoredEntry>& entries,
                              std::vector<LogBatch>::iterator from,
                              std::vector<LogBatch>::iterator to) {
  int status = 0;
  bool failed_now = false;
  if (log_failed) {
    status = RAFT_IOERR;
  } else if (auto st = failing_writes > 0 && failing_writes-- > 0
                           ? base::Status(base::Fail("raft.log: write failed for a test"))
                           : store->Append(first, entries);
             !st) {
    logx::Errorf("raft: %v", st.error());
    status = RAFT_IOERR;
    log_failed = failed_now = true;
  }
  // The lock is taken after the store write, so Post is not held up by the disk. The completions
  // go straight into q because Post refuses work once stop is set.
  std::lock_guard lk(mu);
  for (auto b = from; b != to; ++b) {
    for (const auto& p : b->reqs) {
      q.push_back([req = p.req, cb = p.cb, status] {
        if (cb) cb(req, status);
      });
    }
  }
  // Once the failed appends are answered.
  if (failed_now) q.push_back([this] { RestartFromLog(); });
  cv.notify_one();
}

// Runs as a queued job of the loop. Closing and starting again makes the library call IoLoad,
// which drops its view of the entries that were not stored and clears log_failed.
void RaftNode::Core::RestartFromLog() {
  // A close under way ends the member, or starts it again from the stored log itself.
  if (!inited || close_pending) return;
  logx::Warnf("raft: a log write failed: starting again from the stored log");
  CloseInstance([this] {
    std::string err;
    if (StartInstance(false, &err) != 0) {
      logx::Errorf("raft: start after a failed log write: %v", err);
      // A start that fails after raft_init leaves inited set, so the instance has to be closed
      // again.
      CloseInstance(nullptr);
    }
  });
}

// The count goes down only for a write that would reach the store. With n at 2 the first write
// fails, those refused through log_failed use up nothing, and the second failure comes after the
// log is loaded again.
void RaftNode::FailLogWritesForTesting(int n) { core_->failing_writes = n; }

// Gathered appends are stored before the cut, since a later write could bring removed entries
// back. Cutting a log of 1 to 9 at 6 leaves 1 to 5, and the next entry gets index 6.
int RaftNode::Core::IoTruncate(struct raft_io* io, raft_index index) {
  Core* c = Of(io);
  c->SyncLog();
  if (auto st = c->store->TruncateFrom(index); !st) return c->IoFail(st.error());
  c->next_index = index;
  return 0;
}

// The snapshot is stored before any log entry is removed, so the log is never shortened without
// something to stand for the removed part. A failure reaches the library through cb's status,
// while the call itself returns 0.
int RaftNode::Core::IoSnapshotPut(struct raft_io* io, unsigned trailing,
                                  struct raft_io_snapshot_put* req, const struct raft_snapshot* s,
                                  raft_io_snapshot_put_cb cb) {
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
    if (auto t = c->store->TruncateFrom(1); !t) status = c->IoFail(t.error());
    c->next_index = s->index + 1;
  } else if (s->index > trailing) {
    // With a snapshot at 1000 and 100 trailing entries, the log is deleted up to 900. The test
    // above also keeps the unsigned subtraction from wrapping when the snapshot's index is below
    // trailing.
    if (auto t = c->store->DeleteUpTo(s->index - trailing); !t) status = c->IoFail(t.error());
  }
  if (status == 0) ++c->snapshots_stored;
  // A snapshot of our own (an installed one replaces the log: no trailing entries) uses up the
  // interval's turn; any stored one answers a snapshot asked for.
  if (status == 0 && ((trailing != 0 && c->snapshot_armed) || c->snapshot_forced)) {
    if (trailing != 0) c->snapshot_armed = false;
    c->snapshot_forced = false;
    c->SetSnapshotBar();
  }
  c->Defer([req, cb, status] {
    if (cb) cb(req, status);
  });
  return 0;
}

// With no snapshot stored, cb gets a null pointer and RAFT_NOTFOUND. Otherwise the built snapshot
// is handed on to cb.
int RaftNode::Core::IoSnapshotGet(struct raft_io* io, struct raft_io_snapshot_get* req,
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
}  // namespace tarnvelle::cluster
