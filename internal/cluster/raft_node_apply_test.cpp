#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cluster/raft_node_fixture_test.h"

// The store writer and the answers to appenders: an answer comes once the store holds its
// entry, and waiting for the writer never holds the member's loop.
namespace tarnvelle::cluster {
namespace {

using namespace raft_testing;
using namespace std::chrono_literals;

// Another connection holds a store's write lock from construction until `Release`, so that the
// member's store writer waits for it (within the store's busy timeout).
class StoreWriteLock {
 public:
  explicit StoreWriteLock(const fs::path& file) {
    auto other = db::DB::Open(file.string());
    EXPECT_TRUE(other) << other.error().text();
    if (!other) return;
    other_ = std::move(*other);
    holder_ = std::thread([this] {
      (void)other_->InTx([&](db::DB& tx) {
        auto st = tx.MetaSet("held", "1");
        std::unique_lock lk(mu_);
        locked_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return release_; });
        return st;
      });
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return locked_; });
  }
  ~StoreWriteLock() { Release(); }

  void Release() {
    {
      std::lock_guard lk(mu_);
      release_ = true;
    }
    cv_.notify_all();
    if (holder_.joinable()) holder_.join();
  }

 private:
  std::unique_ptr<db::DB> other_;
  std::thread holder_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool locked_ = false, release_ = false;
};

// Holds a member's loop from construction until `Release`.
class LoopHold {
 public:
  explicit LoopHold(Member& m) {
    th_ = std::thread([this, &m] {
      EXPECT_TRUE(m.node->RunOnLoop([&](struct raft*) {
        std::unique_lock lk(mu_);
        held_ = true;
        cv_.notify_all();
        cv_.wait(lk, [&] { return release_; });
      }));
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return held_; });
  }
  ~LoopHold() { Release(); }

  void Release() {
    {
      std::lock_guard lk(mu_);
      release_ = true;
    }
    cv_.notify_all();
    if (th_.joinable()) th_.join();
  }

 private:
  std::thread th_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, release_ = false;
};

// Whether a member has caught up is asked by periodic tasks while the store writer may be held
// up by a long transaction: the answer waits for the writer, the loop (heartbeats, appends) must
// not.
TEST(RaftNodeTest, CaughtUpWaitsForTheStoreWriterWithoutHoldingTheLoop) {
  Cluster c("caughtup");
  Member& a = c.Add("a", false);
  ASSERT_TRUE(a.node->Bootstrap("c1"));
  ASSERT_TRUE(Eventually([&] { return a.node->IsLeader(); }));
  ASSERT_TRUE(a.node->ApplyOps({MetaSet("k", "v0")}, 5000ms));

  StoreWriteLock lock(a.dir / "state.db");
  const auto applied = [&] { return std::stoull(a.node->Stats()["applied_index"]); };
  const uint64_t before = applied();
  std::atomic<bool> written{false};
  std::thread writer([&] {
    EXPECT_TRUE(a.node->ApplyOps({MetaSet("k", "v1")}, 10000ms));
    written = true;
  });
  // The library has applied the entry; the store writer now waits for the lock.
  EXPECT_TRUE(Eventually([&] { return applied() > before; }));
  std::atomic<bool> caught{false};
  std::thread asker([&] { caught = a.node->CaughtUp(); });
  std::this_thread::sleep_for(100ms);  // lets the question reach the loop first

  // The loop still takes the next write into the log.
  const auto last = [&] { return std::stoull(a.node->Stats()["last_log_index"]); };
  const uint64_t logged = last();
  std::thread next([&] { EXPECT_TRUE(a.node->ApplyOps({MetaSet("k2", "v2")}, 10000ms)); });
  EXPECT_TRUE(Eventually([&] { return last() > logged || written; }));
  EXPECT_FALSE(written) << "the loop was held until the store writer was through";
  lock.Release();
  for (auto* t : {&writer, &asker, &next}) t->join();
  EXPECT_TRUE(caught);
  EXPECT_EQ(MetaOf(*a.store, "k"), "v1");
  EXPECT_EQ(MetaOf(*a.store, "k2"), "v2");
}

// Whether a leader may write batches made from what its store holds: not before the store holds
// every entry of the terms before its own, and whatever of its own term is still on its way.
TEST(RaftNodeTest, ALeaderHasCaughtUpOnceItsStoreHoldsTheEarlierTerms) {
  Cluster c("lead");
  auto [a, b, d] = c.FormThree();
  ASSERT_TRUE(a.node->ApplyOps({MetaSet("x", "1")}, 5000ms));
  ASSERT_TRUE(Eventually([&] { return a.node->CaughtUpAsLeader(); }));
  {
    // Its own entry waits for the followers, held up here.
    LoopHold holdB(b), holdD(d);
    const auto last = [&] { return std::stoull(a.node->Stats()["last_log_index"]); };
    const uint64_t logged = last();
    std::thread writer([&] { (void)a.node->ApplyOps({MetaSet("y", "2")}, 5000ms); });
    EXPECT_TRUE(Eventually([&] { return last() > logged; }));
    const bool caughtUp = a.node->CaughtUpAsLeader();
    EXPECT_TRUE(a.node->IsLeader());
    EXPECT_FALSE(a.node->CaughtUp());
    EXPECT_TRUE(caughtUp);
    holdB.Release();
    holdD.Release();
    writer.join();
  }
  ASSERT_TRUE(Eventually([&] { return MetaOf(*d.store, "y") == "2"; }));

  // Started again from their logs alone, the members apply nothing until the new leader has
  // committed an entry of its own term.
  for (auto& m : c.members()) c.Stop(*m);
  for (auto& m : c.members()) c.Start(*m, false, 0, /*fresh_store=*/true);
  Member* l = c.WaitForLeader();
  ASSERT_NE(l, nullptr);
  EXPECT_TRUE(Eventually([&] { return l->node->CaughtUpAsLeader(); }));
  EXPECT_EQ(MetaOf(*l->store, "x"), "1");
  EXPECT_EQ(MetaOf(*l->store, "y"), "2");
}

// Entries committed together with a barrier are applied in the same turn as the barrier, and
// the store writer takes them only at its end: what is read after the barrier must still see
// them, as the readers of an invite after a hand-over rely on.
TEST(RaftNodeTest, ABarrierReturnsOnceTheStoreHoldsWhatItCommitted) {
  Cluster c("barrier");
  // The followers' loops are held below; the leader must not step down meanwhile.
  c.election = 10s;
  auto [a, b, d] = c.FormThree();
  const auto last = [&] { return std::stoull(a.node->Stats()["last_log_index"]); };

  // Nothing commits while the followers' loops are held.
  LoopHold hold_b(b), hold_d(d);
  const uint64_t before = last();
  std::thread writer([&] { EXPECT_TRUE(a.node->ApplyOps({MetaSet("k", "v")}, 10000ms)); });
  ASSERT_TRUE(Eventually([&] { return last() > before; }));

  StoreWriteLock lock(a.dir / "state.db");
  std::atomic<bool> returned{false};
  std::string seen;
  std::thread barrier([&] {
    EXPECT_TRUE(a.node->Barrier(10s));
    seen = MetaOf(*a.store, "k");
    returned = true;
  });
  ASSERT_TRUE(Eventually([&] { return last() > before + 1; }));
  hold_b.Release();
  hold_d.Release();
  // A barrier that does not wait for the store returns while the lock is still held.
  (void)Eventually([&] { return returned.load(); }, 1s);
  lock.Release();
  barrier.join();
  writer.join();
  EXPECT_EQ(seen, "v");
}

// Many writers at once share log writes and store transactions; each still gets its own answer,
// only once the leader's store holds its entry, and nothing answered is lost when every store
// is lost and rebuilt from the logs.
TEST(RaftNodeTest, ConcurrentWritersAreAnsweredOnlyOnceTheStoreHoldsTheirEntry) {
  Cluster c("group");
  auto [a, b, d] = c.FormThree();

  constexpr int kWriters = 16, kEach = 40;
  Ops bad;
  bad.Op = "no_such_op";
  std::atomic<int> unseen{0}, wrong{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        const std::string key = "w" + std::to_string(w) + "." + std::to_string(i);
        if (i % 10 == 9) {
          // A failing batch answers with its own error; the operation before it stays.
          auto st = a.node->ApplyOps({MetaSet(key, "part"), bad}, 5000ms);
          if (st || st.error().text() != "fsm: неизвестная операция \"no_such_op\"") ++wrong;
          if (MetaOf(*a.store, key) != "part") ++unseen;
          continue;
        }
        if (!a.node->ApplyOps({MetaSet(key, "v")}, 5000ms)) {
          ++wrong;
          continue;
        }
        if (MetaOf(*a.store, key) != "v") ++unseen;
      }
    });
  }
  for (auto& t : writers) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(unseen, 0) << "answers that came before the leader's store held the entry";

  auto all_there = [&](db::DB& store) {
    for (int w = 0; w < kWriters; ++w) {
      for (int i = 0; i < kEach; ++i) {
        const std::string want = i % 10 == 9 ? "part" : "v";
        if (MetaOf(store, "w" + std::to_string(w) + "." + std::to_string(i)) != want) return false;
      }
    }
    return true;
  };
  ExpectInEveryStoreAndLog(c, all_there);
}

// Leadership passing around under a stream of writes: a member steps down while its log writer
// and store writer still hold work, and another takes over with appends of its own in flight.
// Every answered write must still reach every store, and every log, so that it comes back when
// the stores are rebuilt from the logs.
TEST(RaftNodeTest, AnsweredWritesSurviveLeadershipPassingAroundUnderLoad) {
  Cluster c("handover");
  auto [a, b, d] = c.FormThree();
  std::mutex mu;
  std::vector<std::string> answered;
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; !stop; ++i) {
        Member* l = c.Leader();
        const std::string key = "h" + std::to_string(w) + "." + std::to_string(i);
        if (l == nullptr || !l->node->ApplyOps({MetaSet(key, "v")}, 5000ms)) {
          std::this_thread::sleep_for(2ms);
          continue;
        }
        std::lock_guard lk(mu);
        answered.push_back(key);
      }
    });
  }
  auto count = [&] {
    std::lock_guard lk(mu);
    return answered.size();
  };
  // Writes go on between the hand-overs; the writers stop before anything can return early.
  auto more_answered = [&] {
    const size_t before = count();
    return Eventually([&] { return count() >= before + 50; });
  };
  for (Member* next : {&b, &d, &a, &b}) {
    EXPECT_TRUE(more_answered());
    Member* l = c.WaitForLeader();
    if (l != nullptr && l != next) {
      (void)l->node->LeadershipTransferToServer(next->name, next->addr());
    }
    EXPECT_TRUE(Eventually([&] { return next->node->IsLeader(); })) << next->name;
  }
  EXPECT_TRUE(more_answered());
  stop = true;
  for (auto& t : writers) t.join();
  ASSERT_FALSE(HasFailure());

  auto all_there = [&](db::DB& store) {
    for (const auto& key : answered) {
      if (MetaOf(store, key) != "v") return false;
    }
    return true;
  };
  ExpectInEveryStoreAndLog(c, all_there);
}

}  // namespace
}  // namespace tarnvelle::cluster
