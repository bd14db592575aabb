// The answer cache: every kind of write, every time rule and every other input changes the
// cached answer exactly when it changes the freshly computed one, and writes made while fetches
// run are seen by every fetch that starts after them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "db/db.h"
#include "db/sqlite.h"
#include "topo/generator.h"
#include "topo/topo_fixture.h"

namespace tarnvelle::topo {
namespace {

// Every answer the cache serves in this cluster, cached and freshly computed.
struct Answers {
  std::map<std::string, std::shared_ptr<const DesiredConfig>> configs;
  std::map<std::string, std::shared_ptr<const std::vector<std::string>>> exits;
};

const char* const kNodes[] = {"h1", "h2", "h3", "s1", "s2"};
const char* const kSpokes[] = {"s1", "s2"};

class TopoCache : public testing::TopoTest {
 protected:
  void SetUp() override {
    TopoTest::SetUp();
    PutSmallCluster();
    Put(Spoke("s3", "10.99.0.13"));  // a spoke only to be deleted
    StatusRow({.Peer = "node:s2", .HubActive = "h2"});
  }
  void TearDown() override {
    unsetenv("TARNVELLE_KEEPALIVE_S");
    TopoTest::TearDown();
  }

  Answers Cached() {
    Answers a;
    for (const char* n : kNodes) {
      auto c = gen_->CachedDesired(n);
      EXPECT_TRUE(c) << n << ": " << c.error().text();
      if (c) a.configs[n] = *c;
    }
    auto forced = gen_->CachedDesiredSpokeForHub("s1", "h3");
    EXPECT_TRUE(forced);
    if (forced) a.configs["s1@h3"] = *forced;
    for (const char* s : kSpokes) a.exits[s] = gen_->CachedExitCandidatesFor(s);
    return a;
  }
  static Answers FreshFrom(const Generator& g) {
    Answers a;
    for (const char* n : kNodes) a.configs[n] = std::make_shared<DesiredConfig>(*g.Desired(n));
    a.configs["s1@h3"] = std::make_shared<DesiredConfig>(*g.DesiredSpokeForHub("s1", "h3"));
    for (const char* s : kSpokes) {
      a.exits[s] = std::make_shared<std::vector<std::string>>(g.ExitCandidatesFor(s));
    }
    return a;
  }
  Answers Fresh() { return FreshFrom(*gen_); }
  // The answers of a generator on a store opened anew, which reads every record from the file.
  Answers FromNewStore() {
    auto other = db::DB::Open(path_);
    EXPECT_TRUE(other);
    auto g = NewGenerator(other->get());
    g->SetClusterName(gen_->ClusterName());
    g->SetLeader(gen_->Leader());
    return FreshFrom(*g);
  }
};

bool SameValues(const Answers& a, const Answers& b) {
  for (const auto& [k, c] : a.configs) {
    if (*c != *b.configs.at(k)) return false;
  }
  for (const auto& [k, x] : a.exits) {
    if (*x != *b.exits.at(k)) return false;
  }
  return true;
}

bool SameObjects(const Answers& a, const Answers& b) {
  for (const auto& [k, c] : a.configs) {
    if (c != b.configs.at(k)) return false;
  }
  for (const auto& [k, x] : a.exits) {
    if (x != b.exits.at(k)) return false;
  }
  return true;
}

enum class Want {
  kChanged,  // some answer differs from before the change
  kEqual,    // every answer is as before (whether kept or computed again)
  kKept,     // every answer is the very object served before
};

TEST_F(TopoCache, EveryInputChangesTheAnswerWhenItShould) {
  using Step = std::function<void()>;
  struct Case {
    const char* name;
    Step before;  // shapes the state before the answers are cached
    Step change;
    Want want;
    bool dns_kept = false;  // the answer rests on a host-name answer a new generator has not got
  };
  const Step none = [] {};
  const Case cases[] = {
      {"node written", none, [this] { Update("s2", [](db::Node& n) { n.WGPub = "pub-s2-new"; }); },
       Want::kChanged},
      {"node deleted", none, [this] { ASSERT_TRUE(db_->DeleteNode("s3")); }, Want::kChanged},
      {"interface written", none, [this] { Iface("h1", "tarnvelle0", "obfuscated", 51999); },
       Want::kChanged},
      {"meta written", none, [this] { Meta("cluster_config.TARNVELLE_EXIT_DEFAULT", "deny"); },
       Want::kChanged},
      {"peer row written", none,
       [this] {
         auto st = db_->UpsertPeer(
             {.Scope = "h1", .Iface = "tarnvelle0", .Name = "x", .State = "active"});
         ASSERT_TRUE(st) << st.error().text();
       },
       Want::kEqual},
      {"cluster member written", none,
       [this] {
         db::ClusterMember m{.Name = "h9"};
         ASSERT_TRUE(db_->PutClusterMember(m));
       },
       Want::kEqual},
      {"node written through another connection", none,
       [this] { UpdateElsewhere("s1", [](db::Node& n) { n.WGAddr = "10.99.0.21"; }); },
       Want::kChanged},
      {"rows written by another process", none,
       [this] {
         db::testing::RawExec(path_,
                              "UPDATE nodes SET endpoint_candidates = '[\"198.18.0.7\"]' "
                              "WHERE name = 's2'; DELETE FROM status WHERE peer = 'node:s2'");
       },
       Want::kChanged},
      {"node renamed", none, [this] { ASSERT_TRUE(db_->RenameNode("s3", "s4")); }, Want::kChanged},
      {"rolled-back write", none,
       [this] { WriteRolledBack([](db::DB& d) { return d.SetNodeWGPub("s2", "pub-never"); }); },
       Want::kEqual},
      {"home hub of a spoke changes", none,
       [this] { SetStatus("node:s2", [](db::Status& s) { s.HubActive = "h3"; }); }, Want::kChanged},
      {"loads reorder the exits", none,
       [this] { SetStatus("node:h2", [](db::Status& s) { s.Rx = 5000; }); }, Want::kChanged},
      {"loads change in the same order", none,
       [this] {
         SetStatus("node:h2", [](db::Status& s) { s.Rx = 20; });
         SetStatus("node:h3", [](db::Status& s) { s.Tx = 7; });
       },
       Want::kKept},
      {"status field nothing reads", none,
       [this] { SetStatus("node:h3", [](db::Status& s) { s.Version = "9.9"; }); }, Want::kKept},
      {"failed probe reported", none,
       [this] { SetStatus("node:h2", [&](db::Status& s) { s.InternetAt = now_ - 5; }); },
       Want::kChanged},
      {"failed probe still fresh",
       [this] { SetStatus("node:h2", [&](db::Status& s) { s.InternetAt = now_ - 100; }); },
       [this] { now_ += 20; }, Want::kKept},
      {"failed probe dated past the clock's range",
       [this] { SetStatus("node:h2", [](db::Status& s) { s.InternetAt = 10'000'000'000; }); }, none,
       Want::kKept},
      {"failed probe grows stale",
       [this] { SetStatus("node:h2", [&](db::Status& s) { s.InternetAt = now_ - 100; }); },
       [this] { now_ += 21; }, Want::kChanged},
      {"roam still within the hold",
       [this] { SetStatus("node:s2", [&](db::Status& s) { s.NetEpochAt = now_ - 50; }); },
       [this] { now_ += 9; }, Want::kKept},
      {"roam hold ends",
       [this] { SetStatus("node:s2", [&](db::Status& s) { s.NetEpochAt = now_ - 50; }); },
       [this] { now_ += 10; }, Want::kChanged},
      {"clock set back into a roam hold",
       [this] { SetStatus("node:s2", [&](db::Status& s) { s.NetEpochAt = now_ - 70; }); },
       [this] { now_ -= 20; }, Want::kChanged},
      {"host name answer kept for 30 s", none,
       [this] {
         names_["h3.example"] = {"192.0.2.33"};
         now_ += 29;
       },
       Want::kKept, true},
      {"host name answer renewed after 30 s", none,
       [this] {
         names_["h3.example"] = {"192.0.2.33"};
         now_ += 30;
       },
       Want::kChanged},
      {"a hub's host name comes to stand for the spokes' candidate", none,
       [this] {
         names_["h3.example"] = {"203.0.113.5"};
         now_ += 30;
       },
       Want::kChanged},
      {"cluster name set", none, [this] { gen_->SetClusterName("other"); }, Want::kChanged},
      {"leader set", none, [this] { gen_->SetLeader("h3"); }, Want::kChanged},
      {"keepalive in the environment", none, [] { setenv("TARNVELLE_KEEPALIVE_S", "9", 1); },
       Want::kChanged},
      {"nothing changes", none, none, Want::kKept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Restart();
    c.before();
    const Answers before = Cached();
    ASSERT_TRUE(SameValues(before, Fresh()));
    ASSERT_TRUE(SameObjects(before, Cached())) << "a second fetch is served from the cache";
    c.change();
    const Answers fresh = Fresh();
    const Answers after = Cached();
    EXPECT_TRUE(SameValues(after, fresh)) << "the cache disagrees with a fresh computation";
    if (!c.dns_kept) {
      EXPECT_TRUE(SameValues(fresh, FromNewStore()))
          << "the store's copy in memory is not the file";
    }
    switch (c.want) {
      case Want::kChanged:
        EXPECT_FALSE(SameValues(before, fresh)) << "the change changes no answer";
        break;
      case Want::kEqual:
        EXPECT_TRUE(SameValues(before, fresh));
        break;
      case Want::kKept:
        EXPECT_TRUE(SameObjects(before, after)) << "an unchanged input recomputed the answer";
        break;
    }
  }
}

// The zone and the host routes are kept across writes that leave the fields they are made of
// alone; every write that touches those fields is seen.
class TopoKept : public testing::TopoTest {};

TEST_F(TopoKept, ZoneAndRoutesFollowEveryWriteOfTheirFields) {
  Put(Hub("h1", "10.99.0.1", "192.0.2.1"));
  auto s1 = Spoke("s1", "10.99.0.11");
  s1.EndpointCands = R"(["203.0.113.5:20011"])";
  Put(s1);
  Put(Spoke("s2", "10.99.0.12"));
  auto expect_fresh = [&] {
    auto other = db::DB::Open(path_);
    ASSERT_TRUE(other);
    auto g = NewGenerator(other->get());
    EXPECT_EQ(gen_->Zone(), g->Zone());
    EXPECT_EQ(gen_->HostRoutes(), g->HostRoutes());
    auto mine = gen_->Desired("s2"), want = g->Desired("s2");
    ASSERT_TRUE(mine && want);
    EXPECT_EQ(*mine, *want);
  };
  const std::pair<const char*, std::function<void()>> writes[] = {
      {"key (both kept)", [&] { Update("s1", [](db::Node& n) { n.WGPub = "pub-s1-new"; }); }},
      {"address", [&] { Update("s1", [](db::Node& n) { n.WGAddr = "10.99.0.21"; }); }},
      {"candidates",
       [&] { Update("s1", [](db::Node& n) { n.EndpointCands = R"(["198.18.0.9"])"; }); }},
      {"public address", [&] { Update("s2", [](db::Node& n) { n.PublicIP = "198.18.0.10"; }); }},
      {"endpoints",
       [&] { Update("h1", [](db::Node& n) { n.Endpoints = R"([{"address":"198.18.0.11"}])"; }); }},
      {"node added", [&] { Put(Spoke("s3", "10.99.0.13")); }},
      {"node deleted", [&] { ASSERT_TRUE(db_->DeleteNode("s1")); }},
  };
  expect_fresh();
  for (const auto& [what, write] : writes) {
    SCOPED_TRACE(what);
    const std::string zone = gen_->Zone();
    const auto routes = gen_->HostRoutes();
    write();
    expect_fresh();
    if (std::string_view(what) != "key (both kept)") {
      EXPECT_TRUE(gen_->Zone() != zone || gen_->HostRoutes() != routes)
          << "the write shows nowhere";
    }
  }
}

// The zone and host routes of one version are held once: every node's answer references them,
// and answers computed after a write that left them alone still do.
TEST_F(TopoKept, AnswersOfOneVersionShareOneZoneAndRouteList) {
  Put(Hub("h1", "10.99.0.1", "192.0.2.1"));
  Put(Spoke("s1", "10.99.0.11"));
  Put(Spoke("s2", "10.99.0.12"));
  auto answers = [&] {
    std::vector<std::shared_ptr<const DesiredConfig>> out;
    for (const char* n : {"h1", "s1", "s2"}) {
      auto c = gen_->CachedDesired(n);
      EXPECT_TRUE(c) << n;
      if (c) out.push_back(*c);
    }
    return out;
  };
  auto shared_by_all = [](const auto& got, const DesiredConfig& with) {
    for (const auto& c : got) {
      EXPECT_TRUE(c->DNSZone.SameAs(with.DNSZone)) << c->Iface;
      EXPECT_TRUE(c->HostRoutes.SameAs(with.HostRoutes)) << c->Iface;
    }
  };
  const auto first = answers();
  ASSERT_EQ(first.size(), 3u);
  EXPECT_NE(first[0]->DNSZone->find("s2 IN A 10.99.0.12"), std::string::npos);
  EXPECT_FALSE(first[0]->HostRoutes->empty());
  shared_by_all(first, *first[0]);

  Update("s1", [](db::Node& n) { n.WGPub = "pub-s1-new"; });  // zone and routes unchanged
  const auto rekeyed = answers();
  EXPECT_NE(*rekeyed[2], *first[2]) << "the new key shows nowhere";
  shared_by_all(rekeyed, *first[0]);

  Update("s2", [](db::Node& n) { n.WGAddr = "10.99.0.22"; });
  const auto moved = answers();
  EXPECT_FALSE(moved[0]->DNSZone.SameAs(first[0]->DNSZone));
  EXPECT_NE(moved[0]->DNSZone->find("s2 IN A 10.99.0.22"), std::string::npos);
  shared_by_all(moved, *moved[0]);

  // Sharing never changes what comparing gives: a copy held apart equals the shared one.
  DesiredConfig apart = *moved[1];
  apart.DNSZone = std::string(*moved[1]->DNSZone);
  apart.HostRoutes = List<std::string>(*moved[1]->HostRoutes);
  EXPECT_FALSE(apart.DNSZone.SameAs(moved[1]->DNSZone));
  EXPECT_EQ(apart, *moved[1]);
  EXPECT_EQ(ComputeETag(apart), moved[1]->ETag);
  apart.DNSZone = std::string(*moved[1]->DNSZone + "x");
  EXPECT_NE(apart, *moved[1]);
}

// Every spoke lists nearly every other spoke: the entries of one version are held once and
// referenced by every spoke's answer; only those that differ for one viewer (its exit's default
// route, its chain's last hop as a trusted source) are its own.
TEST_F(TopoKept, SpokesOfOneVersionShareTheOtherSpokesEntries) {
  Put(Hub("h1", "10.99.0.1", "192.0.2.1"));
  auto chained = Spoke("s1", "10.99.0.11");
  chained.ExitChain = R"({"entry":["h1"],"middle":null,"exit":["s4"]})";
  chained.ChainPath = R"({"path":["h1","s4"],"reason":"canonical","ts":1})";
  Put(chained);
  auto exiting = Spoke("s2", "10.99.0.12");
  exiting.ExitPolicy = "sx";
  Put(exiting);
  Put(Spoke("s3", "10.99.0.13"));
  Put(Spoke("s4", "10.99.0.14"));
  auto sx = Spoke("sx", "10.99.0.15");
  sx.ExitNode = true;
  Put(sx);
  auto answer = [&](const char* name) {
    auto c = gen_->CachedDesired(name);
    EXPECT_TRUE(c) << name;
    return c ? *c : std::make_shared<const DesiredConfig>();
  };
  auto entry = [](const DesiredConfig& c, std::string_view name) -> const Peer* {
    for (const auto& p : c.Peers) {
      if (p.Name == name) return &p;
    }
    return nullptr;
  };
  auto expect_fresh = [&](const std::vector<std::shared_ptr<const DesiredConfig>>& got) {
    auto other = db::DB::Open(path_);
    ASSERT_TRUE(other);
    auto g = NewGenerator(other->get());
    const char* names[] = {"s1", "s2", "s3"};
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(*got[i], *g->Desired(names[i])) << names[i];
  };
  const std::vector<std::shared_ptr<const DesiredConfig>> first = {answer("s1"), answer("s2"),
                                                                   answer("s3")};
  expect_fresh(first);
  const auto& [s1, s2, s3] = std::tie(*first[0], *first[1], *first[2]);
  EXPECT_EQ(entry(s1, "s1"), nullptr);
  // s3 is nobody's exit nor chain hop: one entry for all.
  ASSERT_NE(entry(s1, "s3"), nullptr);
  EXPECT_EQ(entry(s1, "s3"), entry(s2, "s3"));
  EXPECT_EQ(entry(s2, "s4"), entry(s3, "s4"));
  EXPECT_EQ(entry(s1, "sx"), entry(s3, "sx"));
  // The entries that differ are each viewer's own, and the shared ones are left as they were.
  EXPECT_NE(entry(s1, "s4"), entry(s3, "s4"));
  EXPECT_NE(entry(s2, "sx"), entry(s3, "sx"));
  EXPECT_TRUE(entry(s1, "s4")->TrustSrc);
  EXPECT_FALSE(entry(s3, "s4")->TrustSrc);
  EXPECT_EQ(testing::Render(entry(s2, "sx")->AllowedIPs), "[10.99.0.15/32 0.0.0.0/0]");
  EXPECT_EQ(testing::Render(entry(s3, "sx")->AllowedIPs), "[10.99.0.15/32]");

  // A new version makes new entries; answers computed under it share them again.
  Update("s3", [](db::Node& n) { n.WGPub = "pub-s3-new"; });
  const std::vector<std::shared_ptr<const DesiredConfig>> next = {answer("s1"), answer("s2")};
  expect_fresh(next);
  EXPECT_EQ(entry(*next[0], "s3")->Pubkey, "pub-s3-new");
  EXPECT_EQ(entry(*next[0], "s3"), entry(*next[1], "s3"));
  EXPECT_NE(entry(*next[0], "s3"), entry(s1, "s3"));

  // Sharing never changes what comparing gives: a list of its own equals the shared one.
  DesiredConfig apart = *next[1];
  apart.Peers.Own();
  EXPECT_NE(entry(apart, "s3"), entry(*next[1], "s3"));
  EXPECT_EQ(apart, *next[1]);
  EXPECT_EQ(ComputeETag(apart), next[1]->ETag);
  apart.Peers[2].Endpoint = "x";
  EXPECT_NE(apart, *next[1]);

  // Hubs reference the entry kept with each spoke's record, with its JSON form for the ETag.
  auto exit_hub = Hub("h2", "10.99.0.2", "192.0.2.2");
  exit_hub.ExitNode = true;  // it carries every spoke
  Put(exit_hub);
  const auto h1 = answer("h1"), h2 = answer("h2");
  ASSERT_NE(entry(*h1, "s3"), nullptr);
  EXPECT_EQ(entry(*h1, "s3"), entry(*h2, "s3"));
  EXPECT_NE(entry(*h1, "s3"), entry(*answer("s1"), "s3")) << "a hub's entry is a spoke's";
  for (const auto& hub : {h1, h2}) {
    DesiredConfig whole = *hub;
    whole.Peers.Own();
    EXPECT_EQ(ComputeETag(whole), hub->ETag);
  }
}

TEST_F(TopoCache, AFailedLookupIsAskedOncePerAnswerAndAgainForTheNext) {
  names_.erase("h2.example");  // its name server does not answer
  lookups_.clear();
  ASSERT_TRUE(gen_->CachedDesired("s1"));
  EXPECT_EQ(lookups_["h2.example"], 1);
  // A failed answer is not kept: the next fetch computes again and asks again.
  ASSERT_TRUE(gen_->CachedDesired("s1"));
  EXPECT_EQ(lookups_["h2.example"], 2);
}

TEST_F(TopoCache, AnAnswerBuiltOnAFailedMemberReadIsNotKept) {
  // h2 and h3 have no public address: their host routes come from the member records.
  auto c = db::sqlite::Conn::Open(path_);
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Exec("ALTER TABLE cluster_members RENAME TO members_away"));
  auto first = gen_->CachedDesired("s1");
  ASSERT_TRUE(first) << first.error().text();
  auto second = gen_->CachedDesired("s1");
  ASSERT_TRUE(second);
  EXPECT_NE(first->get(), second->get()) << "an answer that missed a read was served again";
  ASSERT_TRUE((*c)->Exec("ALTER TABLE members_away RENAME TO cluster_members"));
}

TEST_F(TopoCache, AWriteThatReturnedIsSeenByEveryLaterFetch) {
  std::atomic<bool> stop = false;
  std::atomic<int> failures = 0;
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        if (!gen_->CachedDesired("s1") || !gen_->CachedDesired("h2")) ++failures;
      }
    });
  }
  for (int round = 0; round < 40; ++round) {
    const std::string key = "pub-s2-" + std::to_string(round);
    ASSERT_TRUE(db_->SetNodeWGPub("s2", key));
    SetStatus("node:h2", [&](db::Status& s) { s.Rx = round % 2 ? 10 : 5000; });
    auto hub = gen_->CachedDesired("h2");  // an exit hub: it carries every spoke
    ASSERT_TRUE(hub);
    EXPECT_EQ(**hub, *gen_->Desired("h2")) << round;
    auto exits = gen_->CachedExitCandidatesFor("s1");
    EXPECT_EQ(*exits, gen_->ExitCandidatesFor("s1")) << round;
    bool seen = false;
    for (const auto& p : (*hub)->Peers) seen |= p.Pubkey == key;
    EXPECT_TRUE(seen) << round;
  }
  stop = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace tarnvelle::topo
