#include "cluster/raft_node.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
#include "cluster/raft_node_fixture_test.h"
#include "cluster/transport_pipe_test.h"

namespace tarnvelle::cluster {
namespace {

using namespace raft_testing;
using namespace std::chrono_literals;

// The configuration of member "a" of cluster "c1", alone, over `dir` and `store`.
RaftConfig LoneMember(const fs::path& dir, db::DB* store) {
  RaftConfig cfg;
  cfg.ID = "a";
  cfg.DataDir = dir.string();
  cfg.DB = store;
  cfg.Cluster = "c1";
  cfg.RaftAddr = "a:7000";
  return cfg;
}

TEST(RaftNodeTest, ConstructionFailures) {
  auto root = TempDir("new");
  RaftConfig cfg;
  cfg.DataDir = (root / "p" / "q").string();
  auto layer = std::make_shared<RaftStreamLayer>("x", nullptr);
  auto n = RaftNode::New(std::make_shared<RaftNetTransport>(layer), cfg);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "raft: id обязателен");
  EXPECT_TRUE(fs::is_directory(root / "p" / "q"));

  // A data directory that is a file.
  std::ofstream(root / "file") << "x";
  cfg.ID = "a";
  cfg.DataDir = (root / "file").string();
  n = RaftNode::New(std::make_shared<RaftNetTransport>(layer), cfg);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().text().starts_with("raft datadir: ")) << n.error().text();
  fs::remove_all(root);
}

TEST(RaftNodeTest, SingleMemberBootstrapAndApply) {
  Cluster c("single");
  Member& a = c.Add("a", false);
  EXPECT_FALSE(a.node->IsLeader());
  EXPECT_EQ(a.node->LeaderName(), "");
  ASSERT_TRUE(a.node->Bootstrap("c1"));
  ASSERT_TRUE(Eventually([&] { return a.node->IsLeader(); }));
  EXPECT_EQ(a.node->LeaderName(), "a");
  EXPECT_EQ(a.node->Leader(), "a:7000");
  EXPECT_TRUE(a.node->HasQuorum());
  auto j = a.node->StateJSON();
  EXPECT_EQ(j["role"], "Leader");
  EXPECT_EQ(j["cluster"], "c1");
  EXPECT_EQ(j["members_count"], 0);

  // A configuration that lists servers is kept.
  ASSERT_TRUE(a.node->Bootstrap("c1"));
  EXPECT_TRUE(a.node->IsLeader());
  auto conf = a.node->Configuration();
  ASSERT_TRUE(conf);
  ASSERT_EQ(conf->size(), 1u);
  EXPECT_EQ((*conf)[0].ID, "a");
  EXPECT_TRUE((*conf)[0].Voter);

  ASSERT_TRUE(a.node->ApplyOps(base::Context::Background(), {MetaSet("k", "v")}));
  EXPECT_EQ(MetaOf(*a.store, "k"), "v");

  // An ended context wins even on the leader.
  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_FALSE(a.node->WaitLeader(ctx));
  EXPECT_TRUE(a.node->WaitLeader(base::Context::Background()));

  ASSERT_TRUE(a.node->Shutdown());
  EXPECT_TRUE(a.node->Shutdown());
  EXPECT_EQ(a.node->StateName(), "Shutdown");
  auto after = a.node->ApplyOps({MetaSet("k", "w")}, 5000ms);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().text().starts_with("raft apply: ")) << after.error().text();
}

// A bootstrap whose write fails is reported and leaves the member able to bootstrap again.
TEST(RaftNodeTest, BootstrapReportsAFailedWrite) {
  Cluster c("bootfail");
  Member& a = c.Add("a", false);
  // The log's first segment is prepared ahead; its writes are done once it has its name.
  while (!fs::exists(a.dir / "raft.log" / "0000000000000001.seg")) std::this_thread::sleep_for(1ms);
  {
    const testing::FileSizeLimit limit(0);
    ASSERT_TRUE(limit.ok());
    auto st = a.node->Bootstrap("c2");
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), raft_strerror(RAFT_IOERR));
  }
  // The instance runs again, still without a configuration.
  unsigned servers = 1;
  ASSERT_TRUE(a.node->RunOnLoop([&](struct raft* r) { servers = r->configuration.n; }));
  EXPECT_EQ(servers, 0u);
  EXPECT_EQ(a.node->ClusterName(), "c1");
  // The next segment may have been prepared under the limit too: the first append after that
  // reports the failed preparation, and the segment is prepared again.
  ASSERT_TRUE(a.node->Bootstrap("c2") || a.node->Bootstrap("c2"));
  EXPECT_EQ(a.node->ClusterName(), "c2");
  ASSERT_TRUE(Eventually([&] { return a.node->IsLeader(); }));
  ASSERT_TRUE(a.node->ApplyOps({MetaSet("k", "v")}, 5000ms));
  EXPECT_EQ(MetaOf(*a.store, "k"), "v");
}

// A member whose log write fails: the library places every append by its order alone, and
// what it does with the failed entries depends on the member's role. The entries that come
// after them must still land at their own index, on this member and on every other, so that
// each log rebuilds the same store.
TEST(RaftNodeTest, AFailedLogWriteLeavesNoEntryAtAnotherIndex) {
  const struct {
    const char* why;
    bool leader;
  } cases[] = {
      {"a follower keeps the entries in memory and is never handed them again", false},
      {"the leader drops them, though its followers may hold them already", true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    Cluster c("failwrite");
    auto [a, b, d] = c.FormThree();
    ASSERT_TRUE(a.node->ApplyOps({MetaSet("k0", "v")}, 5000ms));
    ASSERT_TRUE(Eventually([&] { return MetaOf(*b.store, "k0") == "v"; }));
    (tc.leader ? a : b).node->FailLogWritesForTesting(1);
    // The write the leader could not store fails and is tried again, with a value of its own,
    // on whoever leads then; the value answered last is the one every store ends with.
    std::map<std::string, std::string> answered{{"k0", "v"}};
    int attempt = 0;
    for (int i = 1; i < 6; ++i) {
      const std::string key = "k" + std::to_string(i);
      ASSERT_TRUE(Eventually([&] {
        Member* l = c.Leader();
        const std::string value = "v" + std::to_string(attempt++);
        if (l == nullptr || !l->node->ApplyOps({MetaSet(key, value)}, 5000ms)) return false;
        answered[key] = value;
        return true;
      }));
    }
    ExpectInEveryStoreAndLog(c, [&](db::DB& store) {
      for (const auto& [key, value] : answered) {
        if (MetaOf(store, key) != value) return false;
      }
      return true;
    });
  }
}

// A bootstrap and a shut-down at once, their work queued behind a task that holds the member's
// loop, so that either one comes while the other closes the instance: both return, the instance
// is closed once at a time, and the member ends shut down.
TEST(RaftNodeTest, BootstrapRacingShutdown) {
  Cluster c("bootstop");
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    Member& m = c.Add("m" + std::to_string(i), false);
    std::mutex mu;
    std::condition_variable cv;
    bool held = false, release = false;
    std::thread hold([&] {
      EXPECT_TRUE(m.node->RunOnLoop([&](struct raft*) {
        std::unique_lock lk(mu);
        held = true;
        cv.notify_all();
        cv.wait(lk, [&] { return release; });
      }));
    });
    {
      std::unique_lock lk(mu);
      cv.wait(lk, [&] { return held; });
    }
    base::Status boot = base::Ok(), stop = base::Ok();
    std::thread booter([&] { boot = m.node->Bootstrap("c2"); });
    std::thread stopper([&] { stop = m.node->Shutdown(); });
    // Gives both a moment to queue their work; either order is fine.
    std::this_thread::sleep_for(2ms);
    {
      std::lock_guard lk(mu);
      release = true;
      cv.notify_all();
    }
    hold.join();
    booter.join();
    stopper.join();
    EXPECT_TRUE(stop) << stop.error().text();
    if (!boot) {
      EXPECT_TRUE(boot.error().text() == "raft: shut down" ||
                  boot.error().text() == raft_strerror(RAFT_SHUTDOWN))
          << boot.error().text();
    }
    EXPECT_EQ(m.node->StateName(), "Shutdown");
    c.Stop(m);
  }
}

TEST(RaftNodeTest, ThreeMembersReplicateTransferAndRestart) {
  Cluster c("three");
  auto [a, b, d] = c.FormThree();

  // Every member's store receives the leader's batch, and every member hears that it did.
  std::map<std::string, int> heard;
  for (auto& m : c.members()) heard[m->name] = m->applied.load();
  ASSERT_TRUE(a.node->ApplyOps({MetaSet("x", "1"), MetaSet("y", "2")}, 5000ms));
  for (auto& m : c.members()) {
    EXPECT_TRUE(Eventually([&] { return MetaOf(*m->store, "y") == "2"; })) << m->name;
    EXPECT_TRUE(Eventually([&] { return m->applied.load() > heard[m->name]; })) << m->name;
  }
  EXPECT_TRUE(Eventually([&] { return b.node->LeaderName() == "a"; }));

  // A follower refuses.
  auto st = b.node->ApplyOps({MetaSet("z", "3")}, 5000ms);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("raft apply: ")) << st.error().text();

  // The state machine's refusal reaches the appender after the first operation is applied.
  Ops bad;
  bad.Op = "no_such_op";
  st = a.node->ApplyOps({MetaSet("first", "yes"), bad}, 5000ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "fsm: неизвестная операция \"no_such_op\"");
  for (auto& m : c.members()) {
    EXPECT_TRUE(Eventually([&] { return MetaOf(*m->store, "first") == "yes"; })) << m->name;
  }

  // Hand leadership to b.
  ASSERT_TRUE(a.node->LeadershipTransferToServer("b", b.addr()));
  EXPECT_TRUE(Eventually([&] { return b.node->IsLeader(); }));
  EXPECT_TRUE(Eventually([&] { return a.node->LeaderName() == "b"; }));
  ASSERT_TRUE(b.node->ApplyOps({MetaSet("after", "transfer")}, 5000ms));

  // Stop everybody, lose the stores, start again from raft.db alone.
  for (auto& m : c.members()) c.Stop(*m);
  for (auto& m : c.members()) {
    EXPECT_TRUE(fs::exists(m->dir / "raft.db"));
    c.Start(*m, false, 0, /*fresh_store=*/true);
    EXPECT_EQ(MetaOf(*m->store, "x"), "");
  }
  Member* l = c.WaitForLeader();
  ASSERT_NE(l, nullptr);
  ASSERT_TRUE(l->node->ApplyOps({MetaSet("again", "1")}, 5000ms));
  for (auto& m : c.members()) {
    EXPECT_TRUE(Eventually([&] {
      return MetaOf(*m->store, "again") == "1" && MetaOf(*m->store, "after") == "transfer" &&
             MetaOf(*m->store, "x") == "1";
    })) << m->name;
  }
}

TEST(RaftNodeTest, SnapshotRestoresAndCatchesUpALaggingMember) {
  Cluster c("snap");
  auto [a, b, d] = c.FormThree(/*trailing=*/2);
  ASSERT_TRUE(a.node->ApplyOps({MetaSet("k0", "v")}, 5000ms));
  ASSERT_TRUE(Eventually([&] { return MetaOf(*d.store, "k0") == "v"; }));

  // d falls behind while the log moves on and is compacted behind a snapshot. b compacts its log
  // as it applies, so that d needs the snapshot whoever leads when it returns (a slow disk can
  // hold the leader past an election timeout).
  c.Stop(d);
  ASSERT_TRUE(b.node->RunOnLoop([](struct raft* r) { raft_set_snapshot_threshold(r, 1); }));
  for (int i = 1; i <= 20; ++i) {
    ASSERT_TRUE(a.node->ApplyOps({MetaSet("k" + std::to_string(i), "v")}, 5000ms));
  }
  ASSERT_TRUE(a.node->Snapshot());
  EXPECT_EQ(SnapshotFiles(a.dir / "snapshots"), 1);
  ASSERT_TRUE(a.node->ApplyOps({MetaSet("k21", "v")}, 5000ms));
  ASSERT_TRUE(a.node->Snapshot());
  ASSERT_TRUE(a.node->ApplyOps({MetaSet("k22", "v")}, 5000ms));
  ASSERT_TRUE(a.node->Snapshot());
  EXPECT_EQ(SnapshotFiles(a.dir / "snapshots"), 2) << "only the two newest snapshots stay";

  // d comes back with an empty store and is brought up to date by the snapshot.
  c.Start(d, false, 2, /*fresh_store=*/true);
  EXPECT_TRUE(Eventually([&] { return MetaOf(*d.store, "k22") == "v"; }));
  EXPECT_EQ(MetaOf(*d.store, "k10"), "v");
  // The installed snapshot is kept on disk too; the store may show it a moment before the file.
  EXPECT_TRUE(Eventually([&] { return SnapshotFiles(d.dir / "snapshots") >= 1; }));

  // A restarted leader rebuilds its store from its own snapshot and the log after it.
  c.Stop(a);
  c.Start(a, false, 2, /*fresh_store=*/true);
  EXPECT_EQ(MetaOf(*a.store, "k10"), "v") << "restored from the snapshot at start";
  Member* l = c.WaitForLeader();
  ASSERT_NE(l, nullptr);
  ASSERT_TRUE(l->node->ApplyOps({MetaSet("k23", "v")}, 5000ms));
  EXPECT_TRUE(Eventually([&] { return MetaOf(*a.store, "k23") == "v"; }));
}

// A stored snapshot that does not restore fails the member's start and leaves its store as it
// was. The library frees the snapshot's data after a failed restore, so the state machine must
// not have freed it already.
TEST(RaftNodeTest, AStoredSnapshotThatDoesNotRestoreFailsTheStart) {
  const struct {
    const char* why;
    const char* doc;
  } cases[] = {
      {"not a document", "plain text"},
      {"a role the store refuses", R"({"nodes":[{"Name":"n","Role":"boss"}]})"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    const auto dir = TempDir("badsnap");
    {
      auto log = RaftLogStore::Open(dir.string());
      ASSERT_TRUE(log) << log.error().text();
      RaftSnapshotMeta meta;
      meta.index = 5;
      meta.term = 1;
      meta.conf_index = 1;
      meta.conf = {{RaftNode::ServerID("a"), "a:7000", RAFT_VOTER}};
      ASSERT_TRUE((*log)->PutSnapshot(meta, tc.doc));
      ASSERT_TRUE((*log)->SetTerm(1));
      ASSERT_TRUE((*log)->Close());
    }
    auto store = db::DB::Open((dir / "state.db").string());
    ASSERT_TRUE(store) << store.error().text();
    ASSERT_TRUE((*store)->MetaSet("kept", "yes"));
    const RaftConfig cfg = LoneMember(dir, store->get());
    auto layer = std::make_shared<RaftStreamLayer>("a:7000", nullptr);
    auto n = RaftNode::New(std::make_shared<RaftNetTransport>(layer), cfg);
    ASSERT_FALSE(n);
    // The state machine's own error goes to the log; the library reports an I/O error.
    EXPECT_EQ(n.error().text(), fmt::format("raft new: {}", raft_strerror(RAFT_IOERR)));
    EXPECT_EQ(MetaOf(**store, "kept"), "yes") << "a failed restore changes nothing";
    layer->Close();
    store->reset();
    fs::remove_all(dir);
  }
}

// A snapshot is stored before the log it replaces is removed, so a crash or a failed removal
// between the two leaves a log that ends below the snapshot. A member started on that goes on
// from the snapshot: its next entry follows the snapshot, as the other members place it, and no
// older entry stays.
TEST(RaftNodeTest, AStartPlacesNewEntriesAfterTheStoredSnapshot) {
  const struct {
    const char* why;
    uint64_t stored;  // entries 1..stored in the log, beside a snapshot at 10
    uint64_t first, next;
  } cases[] = {
      {"the log ends below the snapshot", 5, 11, 11},
      {"the log ends at the snapshot", 10, 1, 11},
      {"the log goes on past the snapshot", 12, 1, 13},
  };
  const testing::EnvGuard watchdog("TARNVELLE_RAFT_WATCHDOG", "off");
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.why);
    const auto dir = TempDir("snapahead");
    {
      auto log = RaftLogStore::Open(dir.string());
      ASSERT_TRUE(log) << log.error().text();
      std::vector<RaftStoredEntry> entries;
      for (uint64_t i = 1; i <= tc.stored; ++i) {
        auto data = EncodeOps({MetaSet("old" + std::to_string(i), "v")});
        ASSERT_TRUE(data);
        entries.push_back({1, RAFT_COMMAND, *data});
      }
      ASSERT_TRUE((*log)->Append(1, entries));
      RaftSnapshotMeta meta;
      meta.index = 10;
      meta.term = 1;
      meta.conf_index = 1;
      meta.conf = {{RaftNode::ServerID("a"), "a:7000", RAFT_VOTER}};
      ASSERT_TRUE((*log)->PutSnapshot(meta, R"({"meta":[["snap","yes"]]})"));
      ASSERT_TRUE((*log)->SetTerm(1));
      ASSERT_TRUE((*log)->Close());
    }
    auto store = db::DB::Open((dir / "state.db").string());
    ASSERT_TRUE(store) << store.error().text();
    const RaftConfig cfg = LoneMember(dir, store->get());
    auto layer = std::make_shared<RaftStreamLayer>("a:7000", nullptr);
    {
      auto n = RaftNode::New(std::make_shared<RaftNetTransport>(layer), cfg);
      ASSERT_TRUE(n) << n.error().text();
      EXPECT_EQ(MetaOf(**store, "snap"), "yes");
      ASSERT_TRUE(Eventually([&] { return (*n)->IsLeader(); }));
      // An entry the library places below the snapshot never commits.
      EXPECT_TRUE((*n)->Barrier(5s));
      ASSERT_TRUE((*n)->Shutdown());
    }
    layer->Close();
    auto log = RaftLogStore::Open(dir.string());
    ASSERT_TRUE(log) << log.error().text();
    EXPECT_EQ((*log)->FirstIndex(), tc.first);
    ASSERT_EQ((*log)->LastIndex(), tc.next);
    auto stored = (*log)->Entries(tc.next);
    ASSERT_TRUE(stored) << stored.error().text();
    ASSERT_EQ(stored->size(), 1u);
    EXPECT_EQ((*stored)[0].type, RAFT_BARRIER);
    ASSERT_TRUE((*log)->Close());
    store->reset();
    fs::remove_all(dir);
  }
}

// At its start a member restores its own stored snapshot, older than its store: the two-phase
// marks it wrote since stay.
TEST(RaftNodeTest, ARestartKeepsTheMarksWrittenAfterTheSnapshot) {
  Cluster c("marks");
  Member& a = c.Add("a", true);
  ASSERT_TRUE(Eventually([&] { return a.node->IsLeader(); }));
  ASSERT_TRUE(a.node->ApplyOps({MetaSet("obfs.started", "")}, 5000ms));
  ASSERT_TRUE(a.node->Snapshot());
  ASSERT_TRUE(a.store->MetaSet("obfs.started", "123"));
  c.Stop(a);
  c.Start(a, false);
  EXPECT_EQ(MetaOf(*a.store, "obfs.started"), "123");
}

// A snapshot holds the member's loop, so a busy log gets one per interval, not one per threshold.
TEST(RaftNodeTest, AutomaticSnapshotsWaitForTheirInterval) {
  Cluster c("interval");
  c.snapshot_threshold = 2;
  c.snapshot_interval = 3s;
  Member& a = c.Add("a", true);
  ASSERT_TRUE(Eventually([&] { return a.node->IsLeader(); }));
  auto snapshotAt = [&] {
    uint64_t at = 0;
    EXPECT_TRUE(a.node->RunOnLoop([&](struct raft* r) { at = r->log.snapshot.last_index; }));
    return at;
  };
  int n = 0;
  auto write = [&] { return a.node->ApplyOps({MetaSet("k" + std::to_string(n++), "v")}, 5000ms); };

  for (int i = 0; i < 6; ++i) ASSERT_TRUE(write());
  EXPECT_EQ(snapshotAt(), 0u) << "three times the threshold, but the interval is not over";

  // Once it is, the next entries bring one snapshot, and the bar is up again until the next.
  ASSERT_TRUE(Eventually([&] { return write() && snapshotAt() > 0; }, 10s));
  const uint64_t first = snapshotAt();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(write());
  EXPECT_EQ(snapshotAt(), first);
  ASSERT_TRUE(Eventually([&] { return write() && snapshotAt() > first; }, 10s));
}

// A snapshot asked for is taken even when the interval's tick puts the automatic bar in force
// while its barrier waits: here the loop ticks at every turn and every tick arms the interval.
TEST(RaftNodeTest, SnapshotAskedForOutlastsTheIntervalTick) {
  Cluster c("forced");
  c.heartbeat = 0ms;
  c.snapshot_interval = 0ms;
  Member& a = c.Add("a", true);
  ASSERT_TRUE(Eventually([&] { return a.node->IsLeader(); }));
  ASSERT_TRUE(a.node->ApplyOps({MetaSet("k", "v")}, 5000ms));
  ASSERT_TRUE(a.node->Snapshot());
  EXPECT_EQ(SnapshotFiles(a.dir / "snapshots"), 1);
}

// The role of `name` in the leader's configuration: "voter", "nonvoter", "spare" or "absent".
std::string RoleOf(RaftNode& n, const std::string& name) {
  auto conf = n.Configuration();
  if (!conf) return "unreadable";
  for (const auto& s : *conf) {
    if (s.ID != name) continue;
    if (s.Voter) return "voter";
    return s.Role == RAFT_STANDBY ? "nonvoter" : "spare";
  }
  return "absent";
}

TEST(RaftNodeTest, ConfigurationChanges) {
  Cluster c("conf");
  Member& a = c.Add("a", true);
  ASSERT_TRUE(Eventually([&] { return a.node->IsLeader(); }));
  Member& b = c.Add("b", false);
  Member& d = c.Add("d", false);

  // A non-voter receives the log without voting; adding it again keeps its role.
  ASSERT_TRUE(a.node->AddNonvoter("b", b.addr(), 5s));
  EXPECT_EQ(RoleOf(*a.node, "b"), "nonvoter");
  ASSERT_TRUE(a.node->ApplyOp(base::Context::Background(), MetaSet("k", "1")));
  EXPECT_TRUE(Eventually([&] { return MetaOf(*b.store, "k") == "1"; }));

  ASSERT_TRUE(a.node->AddVoter("b", b.addr(), 5s));
  EXPECT_EQ(RoleOf(*a.node, "b"), "voter");
  ASSERT_TRUE(a.node->AddNonvoter("b", b.addr(), 5s));
  EXPECT_EQ(RoleOf(*a.node, "b"), "voter") << "a voter added as non-voter keeps its vote";

  // From absent straight to voter, then down and out; each repeated step is a no-op.
  ASSERT_TRUE(a.node->AddVoter("d", d.addr(), 5s));
  EXPECT_EQ(RoleOf(*a.node, "d"), "voter");
  ASSERT_TRUE(a.node->DemoteVoter("d", 5s));
  EXPECT_EQ(RoleOf(*a.node, "d"), "nonvoter");
  ASSERT_TRUE(a.node->DemoteVoter("d", 5s));
  ASSERT_TRUE(a.node->RemoveServer("d", 5s));
  EXPECT_EQ(RoleOf(*a.node, "d"), "absent");
  ASSERT_TRUE(a.node->RemoveServer("d", 5s));
  // The same by the numeric ID, as for a server whose name is unknown.
  ASSERT_TRUE(a.node->AddVoter("d", d.addr(), 5s));
  ASSERT_TRUE(a.node->DemoteVoterID(RaftNode::ServerID("d"), 5s));
  EXPECT_EQ(RoleOf(*a.node, "d"), "nonvoter");
  ASSERT_TRUE(a.node->RemoveServerID(RaftNode::ServerID("d"), 5s));
  EXPECT_EQ(RoleOf(*a.node, "d"), "absent");

  // The last vote is never taken away: the cluster would not commit again.
  ASSERT_TRUE(a.node->RemoveServer("b", 5s));
  EXPECT_FALSE(a.node->DemoteVoter("a", 5s));
  EXPECT_FALSE(a.node->RemoveServer("a", 5s));
  EXPECT_EQ(RoleOf(*a.node, "a"), "voter");
  ASSERT_TRUE(a.node->ApplyOp(base::Context::Background(), MetaSet("k", "2")));
  ASSERT_TRUE(a.node->AddVoter("b", b.addr(), 5s));

  // An address with a NUL or a control byte never reaches the library.
  for (std::string bad : {std::string("127.0.0.9:1\0x", 13), std::string("127.0.0.9:1\nx")}) {
    auto st = a.node->AddNonvoter("e", bad, 1s);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().text().find("управляющий символ"), std::string::npos) << st.error().text();
  }
  EXPECT_EQ(RoleOf(*a.node, "e"), "absent");

  // Only the leader appends a barrier, and the leader commits it.
  EXPECT_TRUE(a.node->Barrier(5s));
  EXPECT_FALSE(b.node->Barrier(1s));

  // Only the leader changes the configuration.
  auto refused = b.node->AddVoter("d", d.addr(), 1s);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("raft: configuration change of d"), std::string::npos)
      << refused.error().text();
}

// A server taken out of the configuration no longer holds a stream of the leader's, which would
// otherwise stay open, with its task, for as long as the leader runs.
TEST(RaftNodeTest, ARemovedServerLosesTheLeadersStream) {
  Cluster c("removed-stream");
  Member& a = c.Add("a", true);
  ASSERT_TRUE(Eventually([&] { return a.node->IsLeader(); }));
  Member& d = c.Add("d", false);
  ASSERT_TRUE(a.node->AddNonvoter("d", d.addr(), 5s));
  ASSERT_TRUE(Eventually([&] { return c.net().OpenCalls(d.addr()) > 0; }));
  ASSERT_TRUE(a.node->RemoveServer("d", 5s));
  EXPECT_TRUE(Eventually([&] { return c.net().OpenCalls(d.addr()) == 0; }));
  // The others are still served.
  ASSERT_TRUE(a.node->ApplyOp(base::Context::Background(), MetaSet("k", "1")));
}

TEST(RaftNodeTest, VotingSet) {
  auto member = [](std::string name, std::string roles, std::string joined) {
    db::ClusterMember m;
    m.Name = std::move(name);
    m.Roles = std::move(roles);
    m.JoinedAt = std::move(joined);
    return m;
  };
  struct Case {
    std::vector<db::ClusterMember> in;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {{member("h1", "hub", "2024-01-01T10:05:00Z"),
        member("o1", "observer", "2024-01-01T10:00:00Z")},
       {"o1", "h1"}},
      {{member("o1", "observer", "t"), member("o2", "observer", "t")}, {}},
      {{member("z", "hub", "t"), member("b", "observer", "t")}, {"b", "z"}},
      {{member("x", "hub,observer", "t")}, {}},
      {{}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(computeVotingSet(c.in), c.want);
}

}  // namespace
}  // namespace tarnvelle::cluster
