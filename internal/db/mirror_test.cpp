// The in-memory copy: after every kind of write, by any writer, the incrementally refreshed copy
// holds exactly the rows a full read of the file gives, and never a row of a write that did not
// commit.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include "db/db.h"
#include "db/store_fixture.h"

namespace tarnvelle::db::testing {
namespace {

struct Rows {
  std::vector<Node> nodes;
  std::vector<Interface> ifaces;
  std::vector<Status> status;
  bool operator==(const Rows&) const = default;
};

template <typename T>
std::vector<T> Values(const std::vector<std::shared_ptr<const T>>& v) {
  std::vector<T> out;
  for (const auto& p : v) out.push_back(*p);
  return out;
}

Rows Of(const Mirror& m) { return {Values(m.nodes), Values(m.ifaces), Values(m.status)}; }

class MirrorTest : public StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    for (const char* name : {"a", "b", "c"}) {
      Node n{.Name = name, .Role = "spoke", .Enabled = true, .WGPub = std::string("pub-") + name};
      ASSERT_TRUE(db_->PutNode(n));
      ASSERT_TRUE(db_->UpsertInterface({name, "tarnvelle0", "obfuscated", 0, "{}", "", 0}));
      ASSERT_TRUE(db_->PutStatus({.Peer = std::string("node:") + name, .Rx = 1}));
    }
  }

  Rows Current() {
    auto m = db_->ReadMirror();
    EXPECT_TRUE(m) << m.error().text();
    return m ? Of(**m) : Rows{};
  }
  // What a store that has never read the file finds in it.
  Rows FullRead() {
    auto other = DB::Open(path_);
    EXPECT_TRUE(other);
    auto m = (*other)->ReadMirror();
    EXPECT_TRUE(m) << m.error().text();
    return m ? Of(**m) : Rows{};
  }
};

TEST_F(MirrorTest, EveryWriteIsSeenAndNothingElse) {
  struct Case {
    const char* name;
    std::function<void()> write;
    bool changes;
  };
  const Case cases[] = {
      {"node updated", [&] { ASSERT_TRUE(db_->SetNodeWGPub("b", "pub-b2")); }, true},
      {"node added",
       [&] {
         Node n{.Name = "d", .Role = "hub"};
         ASSERT_TRUE(db_->AddNode(n));
       },
       true},
      {"node deleted with its interfaces", [&] { ASSERT_TRUE(db_->DeleteNode("a")); }, true},
      {"node renamed", [&] { ASSERT_TRUE(db_->RenameNode("c", "c2")); }, true},
      {"interface added",
       [&] {
         ASSERT_TRUE(db_->UpsertInterface({"b", "tarnvelle1", "plain", 7, "{}", "", 0}));
       },
       true},
      {"obfuscation committed", [&] { ASSERT_TRUE(db_->CommitObfuscation("b", "tarnvelle0")); },
       true},
      {"status load written", [&] { ASSERT_TRUE(db_->PutStatus({.Peer = "node:a", .Rx = 9})); },
       true},
      {"status row added and deleted",
       [&] {
         ASSERT_TRUE(db_->PutStatus({.Peer = "pub-x"}));
         ASSERT_TRUE(db_->DeleteStatus("node:b"));
       },
       true},
      {"a stray status row added, then purged",
       [&] {
         ASSERT_TRUE(db_->PutStatus({.Peer = "stray"}));
         (void)Current();  // the purge is then read as a change of its own
         ASSERT_TRUE(db_->PurgeUnknownStatus());
       },
       false},
      {"state reset", [&] { ASSERT_TRUE(db_->ResetState()); }, true},
      {"through another connection",
       [&] {
         RawExec(path_,
                 "UPDATE nodes SET wg_addr = '10.0.0.9' WHERE name = 'a'; "
                 "DELETE FROM interfaces WHERE node = 'b'; "
                 "INSERT INTO status (peer, ts) VALUES ('node:z', 'x')");
       },
       true},
      {"rolled back",
       [&] {
         auto st = db_->InTx([](DB& d) -> base::Status {
           if (auto s = d.SetNodeWGPub("a", "never"); !s) return s;
           if (auto s = d.PutStatus({.Peer = "node:never"}); !s) return s;
           return base::Fail("abandoned");
         });
         ASSERT_FALSE(st);
       },
       false},
      {"seen from inside an open transaction",
       [&] {
         auto st = db_->InTx([&](DB& d) -> base::Status {
           if (auto s = d.SetNodeWGPub("a", "uncommitted"); !s) return s;
           auto m = d.ReadMirror();
           EXPECT_TRUE(m);
           if (m) EXPECT_EQ((*m)->FindNode("a")->WGPub, "pub-a") << "an uncommitted row";
           return base::Ok();
         });
         ASSERT_TRUE(st);
       },
       true},
      {"many rows at once (read whole)",
       [&] {
         ASSERT_TRUE(db_->InTx([](DB& d) -> base::Status {
           for (int i = 0; i < 600; ++i) {
             if (auto s = d.PutStatus({.Peer = "k" + std::to_string(i)}); !s) return s;
           }
           return base::Ok();
         }));
       },
       true},
      {"more writes than the log keeps",
       [&] {
         ASSERT_TRUE(db_->InTx([](DB& d) -> base::Status {
           for (int i = 0; i < 17000; ++i) {
             if (auto s = d.PutStatus({.Peer = "node:a", .Rx = uint64_t(i)}); !s) return s;
           }
           return base::Ok();
         }));
         ASSERT_TRUE(db_->SetNodeWGPub("c", "pub-c-last"));
       },
       true},
      {"a meta entry (not held)", [&] { ASSERT_TRUE(db_->MetaSet("k", "v")); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new file for every case.
    ASSERT_TRUE(db_->Close());
    db_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);
    SetUp();
    const Rows before = Current();
    ASSERT_EQ(before, FullRead());
    c.write();
    const Rows after = Current();
    EXPECT_EQ(after, FullRead()) << "the refreshed copy differs from the file";
    EXPECT_EQ(after != before, c.changes);
    // A copy taken with nothing written since is the same object.
    auto m1 = db_->ReadMirror(), m2 = db_->ReadMirror();
    ASSERT_TRUE(m1 && m2);
    EXPECT_EQ(m1->get(), m2->get());
  }
}

TEST_F(MirrorTest, UnchangedRowsAreShared) {
  auto before = db_->ReadMirror();
  ASSERT_TRUE(before);
  ASSERT_TRUE(db_->SetNodeWGPub("b", "pub-b2"));
  auto after = db_->ReadMirror();
  ASSERT_TRUE(after);
  EXPECT_EQ((*before)->nodes[0], (*after)->nodes[0]);
  EXPECT_NE((*before)->nodes[1], (*after)->nodes[1]);
  EXPECT_EQ((*before)->status, (*after)->status);
  EXPECT_EQ((*after)->FindNode("b")->WGPub, "pub-b2");
  EXPECT_EQ((*after)->FindNode("x"), nullptr);
  EXPECT_EQ((*after)->IfacesOf("c").size(), 1u);
  EXPECT_EQ((*after)->FindStatus("node:a")->Rx, 1u);
}

TEST_F(MirrorTest, AClosedStoreFails) {
  ASSERT_TRUE(db_->Close());
  auto m = db_->ReadMirror();
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().text().find("database is closed"), std::string::npos);
}

}  // namespace
}  // namespace tarnvelle::db::testing
