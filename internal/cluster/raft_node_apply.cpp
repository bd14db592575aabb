// The Raft member's state machine: the entries the library applies, written to the state store by
// the store writer, the appenders answered once the store holds theirs, and the snapshots.
#include <algorithm>
#include <string>
#include <vector>

#include "cluster/raft_node_internal.h"
#include "logx/logx.h"

namespace tarnvelle::cluster {

using namespace raftnode;

namespace {

// State machine results kept for the appenders' callbacks, which run right after the apply.
constexpr size_t kResultsKept = 4096;

// How many appenders the store writer, and then each woken appender, wakes.
constexpr size_t kWakeFanOut = 4;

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

int RaftNode::Core::FsmApply(struct raft_fsm* f, const struct raft_buffer* buf, void** result) {
  Core* c = Of(f);
  const uint64_t seq = ++c->apply_seq;
  if (c->apply_q.entries.empty()) c->apply_q.first = seq;
  c->apply_q.entries.emplace_back(static_cast<const char*>(buf->base), buf->len);
  *result = reinterpret_cast<void*>(static_cast<uintptr_t>(seq));
  return 0;
}

void RaftNode::Core::FlushApplies() {
  if (apply_q.entries.empty() && apply_q.acks.empty()) return;
  store_writer.Hand(std::move(apply_q));
  apply_q = {};
}

void RaftNode::Core::SyncApplies() {
  FlushApplies();
  store_writer.Sync();
}

void RaftNode::Core::WriteApplies(std::vector<ApplyBatch>& batches) {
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

void RaftNode::Core::Answer(
    std::vector<std::pair<std::shared_ptr<ApplyWait>, base::Status>>& answers) {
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

int RaftNode::Core::FsmSnapshot(struct raft_fsm* f, struct raft_buffer* bufs[], unsigned* n) {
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

int RaftNode::Core::FsmRestore(struct raft_fsm* f, struct raft_buffer* buf) {
  Core* c = Of(f);
  c->SyncApplies();
  auto st = c->sm->Restore(std::string_view(static_cast<const char*>(buf->base), buf->len),
                           c->starting ? SnapshotFrom::kOwnStart : SnapshotFrom::kLeader);
  // The data is ours only once the restore succeeds: after a failure the library frees it
  // itself, as it discards the snapshot.
  if (!st) {
    logx::Errorf("raft: restore: %v", st.error());
    return RAFT_IOERR;
  }
  raft_free(buf->base);
  if (c->on_applied) c->on_applied();
  return 0;
}

void RaftNode::Core::ApplyDone(struct raft_apply* req, int status, void* result) {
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
}  // namespace tarnvelle::cluster
