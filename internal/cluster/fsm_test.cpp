#include "cluster/fsm.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "cluster/ops.h"

namespace tarnvelle::cluster {
namespace {

namespace fs = std::filesystem;

class TempStore {
 public:
  TempStore() {
    static int seq = 0;
    dir_ = fs::temp_directory_path() /
           ("tv-cluster-" + std::to_string(getpid()) + "-" + std::to_string(seq++));
    fs::create_directories(dir_);
    auto db = db::DB::Open((dir_ / "state.db").string());
    if (!db) throw std::runtime_error(db.error().text());
    db_ = std::move(*db);
  }
  ~TempStore() {
    db_.reset();
    fs::remove_all(dir_);
  }
  db::DB& operator*() { return *db_; }
  db::DB* operator->() { return db_.get(); }

 private:
  fs::path dir_;
  std::unique_ptr<db::DB> db_;
};

db::Node MakeNode(std::string name, std::string role) {
  db::Node n;
  n.Name = std::move(name);
  n.Role = std::move(role);
  n.Enabled = true;
  n.IdentityPub = db::Bytes(32, 7);
  n.IdentityVersion = 1;
  n.WGAddr = "10.9.0.2";
  n.NodeSettings = "{\"exit_use\":{\"value\":\"on\",\"source\":\"local\",\"hard\":false}}";
  return n;
}

Ops NodeUpsert(db::Node n) {
  Ops op;
  op.Op = "node_upsert";
  op.Node = std::move(n);
  return op;
}

Ops Meta(std::string k, std::string v) {
  Ops op;
  op.Op = "meta_set";
  op.MetaKey = std::move(k);
  op.MetaValue = std::move(v);
  return op;
}

TEST(Batch, RecordsTravelUnderTheirFieldNames) {
  db::Node n = MakeNode("alpha", "spoke");
  auto text = EncodeOps(std::vector<Ops>{NodeUpsert(n), Meta("k", "")});
  ASSERT_TRUE(text) << text.error().text();
  const auto j = nlohmann::json::parse(*text);
  ASSERT_EQ(j.size(), 2u);
  EXPECT_EQ(j[0]["op"], "node_upsert");
  EXPECT_EQ(j[0]["node"]["Name"], "alpha");
  EXPECT_EQ(j[0]["node"]["IdentityPub"], "BwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwcHBwc=");
  EXPECT_TRUE(j[0]["node"]["TokenHash"].is_null());  // empty bytes travel as null
  EXPECT_TRUE(j[0]["node"]["NodeSettings"].is_string());
  EXPECT_FALSE(j[0].contains("meta_key"));
  EXPECT_EQ(j[1]["meta_key"], "k");
  EXPECT_FALSE(j[1].contains("meta_value"));  // empty texts are left out

  auto back = DecodeOps(*text);
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->size(), 2u);
  ASSERT_TRUE((*back)[0].Node);
  EXPECT_EQ((*back)[0].Node->IdentityPub, n.IdentityPub);
  EXPECT_EQ((*back)[0].Node->NodeSettings, n.NodeSettings);
  EXPECT_EQ(*EncodeOps(static_cast<const std::vector<Ops>*>(nullptr)), "null");
}

TEST(Batch, StopsAtFirstFailingOperation) {
  TempStore store;
  FSM fsm(&*store);
  Ops unknown;
  unknown.Op = "x";
  auto text = EncodeOps(std::vector<Ops>{Meta("a", "1"), unknown, Meta("b", "2")});
  ASSERT_TRUE(text);
  auto st = fsm.Apply(*text);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "fsm: неизвестная операция \"x\"");
  EXPECT_EQ(*store->MetaGet("a"), "1");
  EXPECT_EQ(*store->MetaGet("b"), "");

  EXPECT_TRUE(fsm.Apply("null"));
  EXPECT_TRUE(fsm.Apply("[]"));
  EXPECT_TRUE(fsm.Apply(""));
  for (const char* text :
       {"[{", R"([{"op":"member_upsert","member":5}])", R"([{"op":"invite_put","invite":"x"}])"}) {
    auto bad = fsm.Apply(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().text().rfind("fsm: bad log: ", 0), 0u) << bad.error().text();
  }
  auto members = store->ListClusterMembers();
  ASSERT_TRUE(members);
  EXPECT_TRUE(members->empty());
}

TEST(Batch, RefusesOperationsWithoutTheirRecord) {
  TempStore store;
  struct Case {
    std::string op;
    std::string want;
  } cases[] = {
      {"node_upsert", "fsm: node_upsert без node"},
      {"peer_upsert", "fsm: peer_upsert без peer"},
      {"iface_upsert", "fsm: iface_upsert без interface"},
      {"member_upsert", "fsm: member_upsert без member"},
      {"invite_put", "fsm: invite_put без invite"},
      {"pat_put", "fsm: pat_put без pat"},
      {"node_rename", "fsm: node_rename без имён"},
  };
  for (const auto& c : cases) {
    Ops op;
    op.Op = c.op;
    op.MetaKey = "old";  // a rename with only one name is refused too
    auto st = applyOne(*store, op);
    ASSERT_FALSE(st) << c.op;
    EXPECT_EQ(st.error().text(), c.want);
  }
  // Removals of rows that do not exist succeed.
  Ops rm;
  rm.Op = "node_remove";
  rm.MetaKey = "ghost";
  EXPECT_TRUE(applyOne(*store, rm));
}

void Fill(db::DB& store) {
  ASSERT_TRUE(FSMImpl{}.ApplyOpsDirect(
      store, {NodeUpsert(MakeNode("hub1", "hub")), NodeUpsert(MakeNode("sp1", "spoke"))}));
  db::Peer p;
  p.Scope = "hub1";
  p.Iface = "tarnvelle0";
  p.Name = "sp1";
  p.Pubkey = "pk";
  p.PSK = db::Bytes{1, 2};
  p.AllowedIPs = "10.9.0.2/32";
  p.Keepalive = 25;
  p.State = "active";
  db::Interface i;
  i.Node = "hub1";
  i.Iface = "tarnvelle0";
  i.Mode = "obfuscated";
  i.ListenPort = 51831;
  i.Obfuscation = "{\"jc\":4}";
  db::ClusterMember m;
  m.Name = "hub1";
  m.IdentityPub = db::Bytes(32, 7);
  m.Roles = "hub";
  m.Endpoint = "127.0.0.1:7000";
  m.Accepted = true;
  db::Invite inv;
  inv.TokenHash = "ab";
  inv.Kind = "peer";
  inv.Name = "sp2";
  inv.Role = "spoke";
  inv.TTL = 123;
  inv.CreatedAt = "2026-01-01T00:00:00Z";
  db::PAT pat;
  pat.TokenHash = "cd";
  pat.Name = "ops";
  pat.CreatedAt = "2026-01-01T00:00:00Z";
  Ops po, io, mo, vo, to;
  po.Op = "peer_upsert";
  po.Peer = p;
  io.Op = "iface_upsert";
  io.Iface = i;
  mo.Op = "member_upsert";
  mo.Member = m;
  vo.Op = "invite_put";
  vo.Invite = inv;
  to.Op = "pat_put";
  to.Pat = pat;
  ASSERT_TRUE(FSMImpl{}.ApplyOpsDirect(store, {po, io, mo, vo, to, Meta("cluster.name", "c1")}));
}

std::string Listing(db::DB& store) {
  FSM fsm(&store);
  auto snap = fsm.Snapshot();
  if (!snap) return "error: " + snap.error().text();
  return EncodeSnapshot(snap->snapshot()).value_or("encode failed");
}

TEST(Snapshot, RestoredStoreListsTheSame) {
  TempStore a, b;
  Fill(*a);
  db::Status row;
  row.Peer = "node:keep";
  ASSERT_TRUE(b->PutStatus(row));
  ASSERT_TRUE(FSMImpl{}.ApplyOpsDirect(*b, {NodeUpsert(MakeNode("stale", "spoke"))}));

  struct Sink : SnapshotSink {
    std::string data;
    bool closed = false, cancelled = false;
    base::Status Write(std::string_view d) override {
      data.append(d);
      return base::Ok();
    }
    base::Status Close() override {
      closed = true;
      return base::Ok();
    }
    void Cancel() override { cancelled = true; }
  } sink;
  FSM fa(&*a), fb(&*b);
  auto snap = fa.Snapshot();
  ASSERT_TRUE(snap) << snap.error().text();
  ASSERT_TRUE(snap->Persist(sink));
  EXPECT_TRUE(sink.closed);
  EXPECT_FALSE(sink.cancelled);
  ASSERT_TRUE(fb.Restore(sink.data));

  EXPECT_EQ(Listing(*a), Listing(*b));
  EXPECT_FALSE(b->GetNode("stale"));
  // Status rows are not replicated state: the restoring member keeps its own.
  EXPECT_TRUE(b->GetStatus("node:keep"));
}

TEST(Snapshot, EmptyStoreAndMissingLists) {
  TempStore a;
  const auto doc = nlohmann::json::parse(Listing(*a));
  for (const char* key : {"nodes", "peers", "ifaces", "members", "invites", "pats", "meta"}) {
    ASSERT_TRUE(doc.contains(key)) << key;
    EXPECT_TRUE(doc[key].is_array() && doc[key].empty()) << key;
  }
  Fill(*a);
  FSM fsm(&*a);
  ASSERT_TRUE(fsm.Restore(R"({"nodes":null,"meta":[["k","v"]]})"));
  auto members = a->ListClusterMembers();
  ASSERT_TRUE(members);
  EXPECT_TRUE(members->empty());
  EXPECT_EQ(*a->MetaGet("k"), "v");
  EXPECT_EQ(*a->MetaGet("cluster.name"), "");
}

TEST(Snapshot, FailedRestoreLeavesPreviousStateWhole) {
  TempStore a;
  Fill(*a);
  const std::string before = Listing(*a);
  FSM fsm(&*a);

  for (const char* text : {"{not json", R"({"members":[1,"x"]})"}) {
    auto bad = fsm.Restore(text);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().text().rfind("fsm: restore decode: ", 0), 0u) << bad.error().text();
    EXPECT_EQ(Listing(*a), before);
  }

  // The second node breaks the role check half-way through the refill.
  auto half =
      fsm.Restore(R"({"nodes":[{"Name":"n1","Role":"spoke"},{"Name":"n2","Role":"boss"}]})");
  ASSERT_FALSE(half);
  EXPECT_EQ(Listing(*a), before);
}

// A leader's batch or snapshot is still outside input to a follower: numbers that do not fit an
// integer field fail the decoding instead of becoming whatever the conversion makes of them.
TEST(Batch, IntegerFieldsRefuseNumbersThatDoNotFit) {
  auto batch = [](const std::string& port) {
    return R"([{"op":"iface_upsert","iface":{"Node":"n","Iface":"tv0","ListenPort":)" + port +
           "}}]";
  };
  for (const char* bad : {"1e19", "18446744073709551615", "-1e300", "51820.5"}) {
    auto ops = DecodeOps(batch(bad));
    ASSERT_FALSE(ops) << bad;
    EXPECT_NE(ops.error().text().find("ListenPort"), std::string::npos) << ops.error().text();
    EXPECT_FALSE(
        DecodeSnapshot(R"({"ifaces":[{"Node":"n","ListenPort":)" + std::string(bad) + "}]}"))
        << bad;
  }
  struct {
    const char* text;
    int64_t want;
  } good[] = {{"51820", 51820},
              {"51820.0", 51820},
              {"9223372036854775807", INT64_MAX},
              {"-9223372036854775808", INT64_MIN}};
  for (const auto& g : good) {
    auto ops = DecodeOps(batch(g.text));
    ASSERT_TRUE(ops) << g.text << ": " << ops.error().text();
    EXPECT_EQ((*ops)[0].Iface->ListenPort, g.want) << g.text;
  }
}

// A member's administrator pin and acceptance mark survive every restore. The two-phase entries
// follow the leader's snapshot, whose are as the log's round ends left them; at the start, the
// member's own, newer than its stored snapshot, stay.
TEST(Snapshot, RestoreKeepsThisMembersOwnEntries) {
  const std::string staged1 = "cluster_config.staged.TARNVELLE_DOMAIN:s1";
  const std::string staged2 = "cluster_config.staged.TARNVELLE_DOMAIN:s2";
  const std::vector<std::pair<std::string, std::string>> own = {
      {"admin.pin", "aa11"},
      {"membership.accepted", "1"},
      {"cluster_config.started", "100"},
      {"obfs.started", "200"},
      {staged1, "1"},
      {"cluster.name", "old"},
  };
  const std::string doc = R"({"meta":[["admin.pin","bb22"],["obfs.started",""],
      [")" + staged1 + R"(",""],[")" +
                          staged2 + R"(","1"],["cluster.name","c1"]]})";
  struct Want {
    SnapshotFrom from;
    std::map<std::string, std::string> meta;
  };
  const Want cases[] = {
      {SnapshotFrom::kLeader,
       {{"admin.pin", "aa11"},
        {"membership.accepted", "1"},
        {"cluster_config.started", ""},
        {"obfs.started", ""},
        {staged1, ""},
        {staged2, "1"},
        {"cluster.name", "c1"}}},
      {SnapshotFrom::kOwnStart,
       {{"admin.pin", "aa11"},
        {"membership.accepted", "1"},
        {"cluster_config.started", "100"},
        {"obfs.started", "200"},
        {staged1, "1"},
        {staged2, ""},
        {"cluster.name", "c1"}}},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.from == SnapshotFrom::kLeader ? "from the leader" : "at the start");
    TempStore a;
    for (const auto& [k, v] : own) ASSERT_TRUE(a->MetaSet(k, v));
    ASSERT_TRUE(FSM(&*a).Restore(doc, tc.from));
    for (const auto& [k, v] : tc.meta) EXPECT_EQ(a->MetaGet(k).value_or("?"), v) << k;
  }
}

// A group of entries written in one transaction ends exactly as the entries applied one by
// one: the same result for every entry and the same store, failing entries included.
TEST(Batch, GroupEndsAsEntriesAppliedAlone) {
  auto text = [](std::vector<Ops> ops) { return *EncodeOps(ops); };
  Ops unknown;
  unknown.Op = "x";
  Ops rename;
  rename.Op = "node_rename";
  rename.MetaKey = "nobody";
  rename.MetaValue = "somebody";
  struct Case {
    const char* name;
    std::vector<std::string> entries;
  };
  const Case cases[] = {
      {"all succeed",
       {text({Meta("a", "1")}), text({Meta("b", "2"), Meta("c", "3")}), "null", "", "[]"}},
      {"a failing operation in the middle",
       {text({Meta("a", "1")}), text({Meta("x", "1"), unknown, Meta("y", "1")}),
        text({Meta("b", "2")})}},
      {"an undecodable entry", {text({Meta("a", "1")}), "[{", text({Meta("b", "2")})}},
      {"a store error",
       {text({NodeUpsert(MakeNode("n1", "hub"))}), text({rename}), text({Meta("b", "2")})}},
      {"later entries win", {text({Meta("a", "1")}), text({Meta("a", "2")})}},
  };
  for (const auto& c : cases) {
    TempStore grouped, alone;
    FSM g(&*grouped), a(&*alone);
    auto got = g.ApplyAll(c.entries);
    ASSERT_EQ(got.size(), c.entries.size()) << c.name;
    for (size_t i = 0; i < c.entries.size(); ++i) {
      auto want = a.Apply(c.entries[i]);
      EXPECT_EQ(bool(got[i]), bool(want)) << c.name << " entry " << i;
      if (!got[i] && !want) {
        EXPECT_EQ(got[i].error().text(), want.error().text()) << c.name;
      }
    }
    auto gm = grouped->ListMeta(), am = alone->ListMeta();
    ASSERT_TRUE(gm && am);
    EXPECT_EQ(*gm, *am) << c.name;
    auto gn = grouped->ListNodes(), an = alone->ListNodes();
    ASSERT_TRUE(gn && an);
    EXPECT_EQ(gn->size(), an->size()) << c.name;
  }
}

}  // namespace
}  // namespace tarnvelle::cluster
