// Test support for the Raft node: members on a pipe network in private directories, and the
// checks the node's tests share. Tests only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include "cluster/raft_node.h"

extern "C" {
#include <raft.h>
}

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "cluster/raft_disk_test.h"
#include "cluster/raft_log.h"
#include "cluster/transport_pipe_test.h"

namespace tarnvelle::cluster::raft_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The process ID and the call counter keep directories apart: with tag lead in process 812, the
// first call gives tv-raft-lead-812-0 and the next ends in -1. Process IDs come round again, so
// leftovers under the same name are removed first.
inline fs::path TempDir(const std::string& tag) {
  static int seq = 0;
  auto d = fs::temp_directory_path() /
           ("tv-raft-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(seq++));
  fs::remove_all(d);
  fs::create_directories(d);
  return d;
}

inline Ops MetaSet(std::string k, std::string v) {
  Ops op;
  op.Op = "meta_set";
  op.MetaKey = std::move(k);
  op.MetaValue = std::move(v);
  return op;
}

// A failed read comes back as an empty string, just like a stored empty value, so checks should
// look for values that are not empty.
inline std::string MetaOf(db::DB& store, const std::string& key) {
  auto v = store.MetaGet(key);
  return v ? *v : std::string();
}

// Polls on the caller's thread, so `f` runs many times, and at least once even with a limit of
// zero. The limit is looked at between calls only: an `f` that blocks can overrun it.
template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 15s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(20ms);
  }
  // The condition may have come true during the last sleep.
  return f();
}

// One member: its directory, its store, its stream layer and its node.
struct Member {
  std::string name;
  fs::path dir;
  // The node keeps a raw pointer to the store. Members are destroyed in reverse order, so the
  // store, declared first, outlives it.
  std::unique_ptr<db::DB> store;
  std::shared_ptr<RaftStreamLayer> layer;
  std::shared_ptr<RaftNetTransport> tr;
  std::unique_ptr<RaftNode> node;
  // One call covers a whole group of entries or a restore, so this can stay below the number of
  // writes. It runs on across restarts, and is atomic because the node's threads raise it while
  // tests read.
  std::atomic<int> applied{0};  // calls of the node's Applied

  std::string addr() const { return name + ":7000"; }
};

class Cluster {
 public:
  explicit Cluster(std::string tag)
      : root_(TempDir(tag)), net_(std::make_shared<testing::PipeNet>()) {
    ::setenv("TARNVELLE_RAFT_WATCHDOG", "off", 1);
  }
  ~Cluster() {
    // Nodes go first, while their network and directories still exist. Members a test has stopped
    // are skipped by Stop.
    for (auto& m : members_) Stop(*m);
    net_->Shutdown();
    fs::remove_all(root_);
  }

  // Settings of members started from now on.
  uint64_t snapshot_threshold = 0;
  std::chrono::milliseconds snapshot_interval{120'000};
  std::chrono::milliseconds heartbeat{50};
  std::chrono::milliseconds election{300};

  Member& Add(const std::string& name, bool bootstrap, uint64_t trailing = 0) {
    auto m = std::make_unique<Member>();
    m->name = name;
    m->dir = root_ / name;
    // The vector moves only pointers when it grows, so references handed out earlier, and the one
    // the Applied callback captures, stay valid.
    members_.push_back(std::move(m));
    Member& ref = *members_.back();
    Start(ref, bootstrap, trailing);
    return ref;
  }

  void Start(Member& m, bool bootstrap, uint64_t trailing = 0, bool fresh_store = false) {
    // Only the store's file goes. The log stays in the member's data directory, and the node fills
    // the new store from it.
    if (fresh_store) fs::remove(m.dir / "state.db");
    fs::create_directories(m.dir);
    auto store = db::DB::Open((m.dir / "state.db").string());
    ASSERT_TRUE(store) << store.error().text();
    m.store = std::move(*store);
    m.layer = std::make_shared<RaftStreamLayer>(m.addr(), net_->Dialer(m.name));
    m.layer->SetCluster("c1");
    m.tr = std::make_shared<RaftNetTransport>(m.layer);
    net_->Register(m.addr(), m.layer);
    RaftConfig cfg;
    cfg.ID = m.name;
    cfg.DataDir = m.dir.string();
    cfg.DB = m.store.get();
    cfg.Cluster = "c1";
    cfg.Bootstrap = bootstrap;
    cfg.RaftAddr = m.addr();
    // A 0 here or in the threshold keeps the node's defaults, 10240 entries behind a snapshot and
    // 8192 between snapshots, so a test of 640 writes still has its whole log.
    cfg.TrailingLogs = trailing;
    cfg.SnapshotThreshold = snapshot_threshold;
    cfg.SnapshotInterval = snapshot_interval;
    cfg.HeartbeatTimeout = heartbeat;
    cfg.ElectionTimeout = election;
    cfg.Applied = [&m] { ++m.applied; };
    auto node = RaftNode::New(m.tr, cfg);
    ASSERT_TRUE(node) << node.error().text();
    m.node = std::move(*node);
    m.node->SetStreamLayer(m.layer);
  }

  void Stop(Member& m) {
    if (!m.node) return;
    net_->Unregister(m.addr());
    EXPECT_TRUE(m.node->Shutdown());
    m.tr->Close();
    m.layer->Close();
    // The node goes before the store it points to. The directory stays, so Start can bring the
    // member back.
    m.node.reset();
    m.tr.reset();
    m.store.reset();
  }

  // Three voters: "a" bootstraps and leads, "b" and "d" join.
  struct Three {
    Member& a;
    Member& b;
    Member& d;
  };
  Three FormThree(uint64_t trailing = 0) {
    Member& a = Add("a", true, trailing);
    Member& b = Add("b", false, trailing);
    Member& d = Add("d", false, trailing);
    // Join sends its changes to `a` without looking for a leader, so `a` must lead by now.
    EXPECT_TRUE(Eventually([&] { return a.node->IsLeader(); }));
    Join(a, b);
    Join(a, d);
    return {a, b, d};
  }

  // Adds `m` to the leader's configuration as a voter.
  void Join(Member& leader, Member& m) {
    ASSERT_TRUE(Change(leader, [&](struct raft* r, struct raft_change* req, raft_change_cb cb) {
      return raft_add(r, req, RaftNode::ServerID(m.name), m.addr().c_str(), cb);
    }));
    // raft_add brings the server in without a vote, and this second change gives it one. Change
    // returns only after the first is through.
    ASSERT_TRUE(Change(leader, [&](struct raft* r, struct raft_change* req, raft_change_cb cb) {
      return raft_assign(r, req, RaftNode::ServerID(m.name), RAFT_VOTER, cb);
    }));
  }

  // During a hand-over the old leader may still report itself, so a write to the member returned
  // can fail.
  Member* Leader() {
    for (auto& m : members_) {
      if (m->node && m->node->IsLeader()) return m.get();
    }
    return nullptr;
  }

  Member* WaitForLeader() {
    Member* l = nullptr;
    Eventually([&] { return (l = Leader()) != nullptr; });
    return l;
  }

  std::vector<std::unique_ptr<Member>>& members() { return members_; }
  testing::PipeNet& net() { return *net_; }

 private:
  // Starts a change on the leader's loop and blocks until the library's callback; true only for
  // status 0. It must not be called on that loop, which has to run the callback.
  template <typename F>
  bool Change(Member& leader, F start) {
    struct W {
      std::mutex mu;
      std::condition_variable cv;
      bool done = false;
      int status = -1;
      struct raft_change req {};
    };
    for (int attempt = 0; attempt < 50; ++attempt) {
      auto w = std::make_shared<W>();
      int rv = 0;
      auto st = leader.node->RunOnLoop([&](struct raft* r) {
        w->req.data = w.get();
        rv = start(r, &w->req, [](struct raft_change* req, int status) {
          auto* wp = static_cast<W*>(req->data);
          // Notifying under the lock keeps the waiter from returning and dropping `w` before
          // notify_all is through.
          std::lock_guard lk(wp->mu);
          wp->status = status;
          wp->done = true;
          wp->cv.notify_all();
        });
      });
      if (!st) return false;
      // Another change is still under way. Up to 50 tries, 50 ms apart, give it about 2.5 s; other
      // errors end the call at once.
      if (rv == RAFT_CANTCHANGE) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
      if (rv != 0) return false;
      std::unique_lock lk(w->mu);
      w->cv.wait(lk, [&] { return w->done; });
      return w->status == 0;
    }
    return false;
  }

  fs::path root_;
  std::shared_ptr<testing::PipeNet> net_;
  std::vector<std::unique_ptr<Member>> members_;
};

inline int SnapshotFiles(const fs::path& dir) {
  int n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    // Looks at the last extension only: x.snap counts, x.snap.tmp does not.
    if (e.path().extension() == ".snap") ++n;
  }
  return n;
}

// `all_there` holds for every member's store, and again once every store is lost and rebuilt
// from the logs.
inline void ExpectInEveryStoreAndLog(Cluster& c, const std::function<bool(db::DB&)>& all_there) {
  for (auto& m : c.members())
    EXPECT_TRUE(Eventually([&] { return all_there(*m->store); })) << m->name;
  // All members stop before the first restarts, so none with its old store can help another to
  // rebuild.
  for (auto& m : c.members()) c.Stop(*m);
  for (auto& m : c.members()) c.Start(*m, false, 0, /*fresh_store=*/true);
  Member* l = c.WaitForLeader();
  ASSERT_NE(l, nullptr);
  // A new leader commits entries of earlier terms only along with one of its own. Entries apply in
  // log order, so a store that holds this one has been through all before it.
  ASSERT_TRUE(l->node->ApplyOps({MetaSet("after", "restart")}, 5000ms));
  for (auto& m : c.members()) {
    EXPECT_TRUE(Eventually([&] {
      return MetaOf(*m->store, "after") == "restart" && all_there(*m->store);
    })) << m->name;
  }
}

}  // namespace tarnvelle::cluster::raft_testing
