// Exit and hub candidates, direct carriage by exit hubs and roaming.
#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <stdlib.h>

#include <algorithm>

#include "topo/generator.h"
#include "topo/topo_fixture.h"
#include "topo/view.h"

namespace tarnvelle::topo {
namespace {

using Lines = std::vector<std::string>;

// The score computed from its definition: SHA-256 of the JSON string "spoke\u0000cand".
uint64_t Score(const std::string& spoke, const std::string& cand) {
  const std::string text = "\"" + spoke + "\\u0000" + cand + "\"";
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | d[i];
  return v;
}

class TopoExits : public testing::TopoTest {
 protected:
  void SetUp() override {
    TopoTest::SetUp();
    Put(Hub("h1", "10.99.0.1", "192.0.2.1"));
    for (const char* x : {"xa", "xb", "xc"}) {
      auto n = Hub(x, "", "");
      n.ExitNode = true;
      Put(n);
    }
    auto off = Hub("xoff", "", "");
    off.ExitNode = true;
    off.Enabled = false;
    Put(off);
    Put(Spoke("s", "10.99.0.10"));
  }
  void Policy(const std::string& p) {
    Update("s", [&](db::Node& n) { n.ExitPolicy = p; });
  }
  // The three exits ordered by score alone, as the spoke `s` must see them without loads.
  Lines ByScore(const std::string& spoke = "s") {
    Lines v = {"xa", "xb", "xc"};
    std::sort(v.begin(), v.end(),
              [&](auto& a, auto& b) { return Score(spoke, a) < Score(spoke, b); });
    return v;
  }
};

TEST_F(TopoExits, ScoreIsTheDefinedHash) {
  for (const char* c : {"xa", "h1", "ю"}) EXPECT_EQ(hrw("s", c), Score("s", c)) << c;
}

TEST_F(TopoExits, Policies) {
  struct Case {
    const char* policy;
    const char* cluster_default;  // nullptr: unset
    Lines want;
  } cases[] = {
      {"", nullptr, {}},  {"auto", "deny", {}}, {"none", "allow", {}}, {"xb", nullptr, {"xb"}},
      {"s", "allow", {}}, {"h1", "allow", {}},  {"xoff", "allow", {}}, {"ghost", "allow", {}},
  };
  for (const auto& c : cases) {
    Policy(c.policy);
    Meta("cluster_config.TARNVELLE_EXIT_DEFAULT", c.cluster_default ? c.cluster_default : "");
    EXPECT_EQ(gen_->ExitCandidatesFor("s"), c.want) << c.policy;
  }
  Policy("allow");
  EXPECT_EQ(gen_->ExitCandidatesFor("s"), ByScore());
  Policy("auto");
  Meta("cluster_config.TARNVELLE_EXIT_DEFAULT", "allow");
  EXPECT_EQ(gen_->ExitCandidatesFor("s"), ByScore());
  EXPECT_EQ(gen_->ExitPrimary("s"), ByScore().front());
}

TEST_F(TopoExits, LoadsProbesAndChains) {
  Policy("allow");
  const Lines score = ByScore();
  // Load first: the exit that the score puts first carries the most traffic.
  StatusRow({.Peer = "node:" + score[0], .Rx = 10});
  EXPECT_EQ(gen_->ExitCandidatesFor("s"), (Lines{score[1], score[2], score[0]}));
  // A failed internet probe keeps an exit out for 120 s.
  StatusRow({.Peer = "node:" + score[1], .InternetOk = false, .InternetAt = testing::kNow - 60});
  StatusRow({.Peer = "node:" + score[2], .InternetOk = false, .InternetAt = testing::kNow - 121});
  EXPECT_EQ(gen_->ExitCandidatesFor("s"), (Lines{score[2], score[0]}));
  // When every exit failed recently, all of them are ranked.
  for (const auto& x : score) {
    StatusRow({.Peer = "node:" + x, .InternetOk = false, .InternetAt = testing::kNow - 5});
  }
  EXPECT_EQ(gen_->ExitCandidatesFor("s"), score);

  struct Case {
    const char* path;
    bool none;
  } chains[] = {
      {R"({"path":["h1","xa"],"reason":"canonical","ts":1})", true},
      {R"({"path":[],"reason":"fallback:deny","ts":1})", true},
      {R"({"path":[],"reason":"fallback:direct","ts":1})", false},
      {R"({"path":["h1"],"reason":"fallback:unsupported","ts":1})", false},
      {"{}", false},
      {"garbage", false},
  };
  for (const auto& c : chains) {
    Update("s", [&](db::Node& n) { n.ChainPath = c.path; });
    EXPECT_EQ(gen_->ExitCandidatesFor("s").empty(), c.none) << c.path;
  }
}

TEST_F(TopoExits, OrdersDifferBetweenSpokesButStayPut) {
  Policy("allow");
  std::set<Lines> orders;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "sp" + std::to_string(i);
    auto sp = Spoke(name, "");
    sp.ExitPolicy = "allow";
    Put(sp);
    const auto got = gen_->ExitCandidatesFor(name);
    EXPECT_EQ(got, ByScore(name)) << name;
    EXPECT_EQ(gen_->ExitCandidatesFor(name), got);
    orders.insert(got);
  }
  EXPECT_GT(orders.size(), 1u);
  // Hubs rank the same way: every enabled hub, by score when no load differs.
  Lines hubs = {"h1", "xa", "xb", "xc"};
  std::sort(hubs.begin(), hubs.end(),
            [](auto& a, auto& b) { return Score("s", a) < Score("s", b); });
  EXPECT_EQ(gen_->HubCandidatesFor("s"), hubs);
}

TEST_F(TopoExits, ExitOrder) {
  // Loads fix the ranking to [xa, xb] (xc is out: it failed its probe; the others did not).
  StatusRow({.Peer = "node:xa", .Rx = 1});
  StatusRow({.Peer = "node:xb", .Rx = 2});
  StatusRow({.Peer = "node:xc", .Rx = 0, .InternetOk = false, .InternetAt = testing::kNow});
  EXPECT_EQ(gen_->ExitOrderFor("s", {"xb", "x", "xa"}), (Lines{"xa", "xb", "x"}));
  EXPECT_EQ(gen_->ExitOrderFor("s", {}), Lines{});
}

// An exit hub and a non-exit hub; spoke r is homed on h1 and just changed networks.
class TopoRoaming : public testing::TopoTest {
 protected:
  void SetUp() override {
    TopoTest::SetUp();
    Put(Hub("h1", "10.99.0.1", "192.0.2.1"));
    auto x = Hub("x", "10.99.0.2", "192.0.2.2");
    x.ExitNode = true;
    Put(x);
    auto r = Spoke("r", "10.99.0.10");
    r.PrimaryHub = "h1";
    Put(r);
    StatusRow({.Peer = "node:r", .NetEpoch = 3, .NetEpochAt = testing::kNow - 10});
  }
  // Whether x carries r directly, and the allowed networks of h1's peer on x.
  std::pair<bool, std::string> OnX() {
    auto c = gen_->Desired("x");
    EXPECT_TRUE(c);
    bool direct = false;
    std::string h1;
    for (const auto& p : c->Peers) {
      if (p.Name == "r") direct = true;
      if (p.Name == "h1") h1 = testing::Render(p.AllowedIPs);
    }
    return {direct, h1};
  }
};

TEST_F(TopoRoaming, ExitHoldsOffARoamingSpoke) {
  // Roamed 10 s ago, hold 60 s, x is not its first exit: routed through h1's peer.
  EXPECT_EQ(OnX(), std::make_pair(false, std::string("[10.99.0.1/32 10.99.0.10/32]")));
  // Once the hold time has passed, the exit carries it again.
  now_ += 55;
  EXPECT_EQ(OnX(), std::make_pair(true, std::string("[10.99.0.1/32]")));
  now_ -= 55;
  // x as the spoke's first exit candidate carries it at once.
  Update("r", [](db::Node& n) { n.ExitPolicy = "x"; });
  EXPECT_TRUE(OnX().first);
  Update("r", [](db::Node& n) { n.ExitPolicy = ""; });
  // A hold time of 0 turns the test off.
  setenv("TARNVELLE_NET_EPOCH_HOLD_S", "0", 1);
  EXPECT_TRUE(OnX().first);
  setenv("TARNVELLE_NET_EPOCH_HOLD_S", "junk", 1);  // the default 60
  EXPECT_FALSE(OnX().first);
  unsetenv("TARNVELLE_NET_EPOCH_HOLD_S");
}

TEST_F(TopoRoaming, ActiveHubOfTheStatusRow) {
  auto h2 = Hub("h2", "10.99.0.3", "192.0.2.3");
  Put(h2);
  auto on = [&](const std::string& hub) {
    const auto c = gen_->Desired(hub);
    for (const auto& p : c->Peers) {
      if (p.Name == "r") return true;
    }
    return false;
  };
  EXPECT_TRUE(on("h1"));
  StatusRow({.Peer = "node:r", .HubActive = "h2"});
  EXPECT_FALSE(on("h1"));
  EXPECT_TRUE(on("h2"));
  Update("h2", [](db::Node& n) { n.Enabled = false; });  // a disabled active hub does not count
  EXPECT_TRUE(on("h1"));
}

}  // namespace
}  // namespace tarnvelle::topo
