// Direct paths end to end: a hub and two spokes, each spoke behind a NAT router of its own, real
// daemons driven by their real tools. The hub sees each spoke at its router's address; the spokes
// find each other at the addresses they report and talk directly; a cut between the sites moves
// the pair to the hub's relay within the fallback time while traffic goes on, and the lifted cut
// brings the direct path back. The diagnostics of spokes and hub answer, and the diagnostics
// bundle holds none of the keys the daemons keep.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agent/diagdump/secrets_test.h"
#include "base/base64.h"
#include "base/text.h"
#include "harness/net.h"
#include "harness/sites.h"
#include "harness/views.h"

namespace tarnvelle::harness {
namespace {

namespace fs = std::filesystem;
using agent::diagdump::testing::Hex;

const char* kCluster = "lab";
// Shortened supervision: the fallback after 4 s without traffic, trials every 2 to 4 s.
const std::map<std::string, std::string> kFast = {{"TARNVELLE_P2P_FALLBACK_S", "4"},
                                                  {"TARNVELLE_P2P_RETRY_S", "2"},
                                                  {"TARNVELLE_P2P_BACKOFF_MAX_S", "4"}};

Json ToolPing(Daemon& d, const std::string& target) {
  return d.ToolJson({"ping", target, "--count", "1", "--wait", "1"}, 20s);
}
bool PingVia(Daemon& d, const std::string& target, const std::string& path) {
  Json a = ToolPing(d, target);
  return a.is_object() && a.value("received", 0) > 0 && a.value("path", "") == path;
}

Json NodeOf(Daemon& hub, const std::string& name) {
  Json all = hub.ToolJson({"show", "topology"});
  if (all.is_object() && all["nodes"].is_array()) {
    for (const auto& n : all["nodes"])
      if (n.value("name", "") == name) return n;
  }
  return nullptr;
}

// Every form in which a kept key could leak: each "*.key" file under the daemons' data
// directories (its text, its Base64 body lines, and raw 32-byte keys in Base64 and hex) and the
// header-protection key of the cluster's obfuscation.
std::vector<std::string> Secrets(const std::vector<Daemon*>& ds, Daemon& hub) {
  std::vector<std::string> out;
  auto add32 = [&](const std::string& raw) {
    out.push_back(base::Base64Encode(raw));
    out.push_back(Hex(raw));
  };
  for (Daemon* d : ds) {
    for (const auto& e : fs::recursive_directory_iterator(d->data())) {
      if (!e.is_regular_file() || e.path().extension() != ".key") continue;
      const std::string text = ReadFile(e.path());
      if (text.size() == 32) {
        add32(text);
        continue;
      }
      std::istringstream lines(text);
      for (std::string line; std::getline(lines, line);) {
        line = std::string(base::TrimSpace(line));
        if (line.size() < 40 || line.starts_with("-----")) continue;
        out.push_back(line);
        if (auto raw = base::Base64Decode(line); raw && raw->size() == 32) add32(*raw);
      }
    }
  }
  for (const auto& row : hub.Query(kCluster, "SELECT value FROM meta")) {
    Json v = Json::parse(row[0], nullptr, false);
    if (!v.is_object() || !v["Hpk"].is_string()) continue;
    out.push_back(v["Hpk"].get<std::string>());
    if (auto raw = base::Base64Decode(v["Hpk"].get<std::string>())) out.push_back(Hex(*raw));
  }
  return out;
}

void ExpectNoSecret(const std::string& what, const std::string& text,
                    const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    EXPECT_EQ(text.find(s), std::string::npos) << what << " holds the secret " << s;
  }
}

class DirectPathNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Net::Missing(); !why.empty()) GTEST_SKIP() << why;
    ASSERT_TRUE(MakeSites(net_, sites_)) << net_.Error();
  }
  Net net_;
  Sites sites_;
};

TEST_F(DirectPathNet, DirectPathFallsBackToTheHubAndReturns) {
  auto& hub = net_.AddDaemon(sites_.hub, "hub");
  hub.env = kFast;
  ASSERT_TRUE(hub.Start()) << hub.Log();
  ASSERT_TRUE(hub.InitCluster(kCluster).ok()) << hub.Log();
  std::array<Daemon*, 2> sp{};
  const char* names[] = {"s1", "s2"};
  for (int i = 0; i < 2; ++i) {
    sp[i] = &net_.AddDaemon(sites_.spoke[i], names[i]);
    sp[i]->env = kFast;
    sp[i]->extra = {"-poll", "1s"};
    ASSERT_TRUE(sp[i]->Start()) << sp[i]->Log();
    auto r = sp[i]->Tool({"peers", "join", hub.Invite(names[i])});
    ASSERT_TRUE(r.ok()) << r.err << sp[i]->Log();
  }
  for (Daemon* d : sp) {
    ASSERT_TRUE(
        Eventually([&] { return SpokeStatus(*d, kCluster).value("connected", false); }, 20s))
        << d->Log();
  }

  {
    SCOPED_TRACE("the hub sees each spoke at its router");
    for (int i = 0; i < 2; ++i) {
      const std::string router = sites_.nat[i].addr + ":";
      EXPECT_TRUE(Eventually(
          [&] { return NodeOf(hub, names[i]).value("endpoint_observed", "").starts_with(router); },
          30s, 500ms))
          << NodeOf(hub, names[i]).dump() << hub.Log();
    }
  }

  {
    SCOPED_TRACE("the direct path comes up");
    ASSERT_TRUE(Eventually([&] { return PingVia(*sp[0], "s2", "direct"); }, 30s, 500ms))
        << ToolPing(*sp[0], "s2").dump() << sp[0]->Log();
    EXPECT_TRUE(Eventually([&] { return PingVia(*sp[1], "s1", "direct"); }, 10s, 500ms));
    Json sup = sp[0]->ToolJson({"show", "supervision", "--cluster", kCluster});
    ASSERT_TRUE(sup.is_object()) << sp[0]->Log();
    bool direct = false, hubRow = false;
    for (const auto& row : sup["peers"]) {
      if (row.value("hub", false)) hubRow = row.value("name", "") == "hub";
      if (!row.value("hub", false)) {
        direct = row.value("direct", false);
        EXPECT_TRUE(row["candidates"].dump().find(sites_.spoke[1].addr) != std::string::npos)
            << row.dump();
      }
    }
    EXPECT_TRUE(direct) << sup.dump();
    EXPECT_TRUE(hubRow) << sup.dump();
  }

  {
    SCOPED_TRACE("a cut between the sites: the hub relays, traffic goes on");
    ASSERT_TRUE(CutSites(sites_, true));
    // The fallback after 4 s without traffic, on a 2 s tick, on both sides.
    EXPECT_TRUE(Eventually([&] { return PingVia(*sp[0], "s2", "hub"); }, 12s, 300ms))
        << ToolPing(*sp[0], "s2").dump() << sp[0]->Log();
    EXPECT_TRUE(sp[0]->LogHas("relay-fallback (трафик через hub)")) << sp[0]->Log();
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(PingVia(*sp[0], "s2", "hub"));
    EXPECT_TRUE(Eventually([&] { return PingVia(*sp[1], "s1", "hub"); }, 12s, 300ms));
  }

  {
    SCOPED_TRACE("the lifted cut brings the direct path back");
    ASSERT_TRUE(CutSites(sites_, false));
    EXPECT_TRUE(Eventually([&] { return PingVia(*sp[0], "s2", "direct"); }, 20s, 500ms))
        << ToolPing(*sp[0], "s2").dump() << sp[0]->Log();
    EXPECT_TRUE(sp[0]->LogHas("direct подтверждён")) << sp[0]->Log();
  }

  {
    SCOPED_TRACE("diagnostics of a spoke and of the hub, without a key");
    const auto secrets = Secrets({&hub, sp[0], sp[1]}, hub);
    ASSERT_GE(secrets.size(), 6u);
    for (Daemon* d : {sp[0], &hub}) {
      for (const char* kind : {"supervision", "counters", "config", "diag"}) {
        auto r = d->Tool({"--json", "show", kind, "--cluster", kCluster});
        EXPECT_TRUE(r.ok()) << d->name() << " show " << kind << ": " << r.err;
        Json j = Json::parse(r.out, nullptr, false);
        EXPECT_TRUE(j.is_object()) << r.out;
        ExpectNoSecret(d->name() + " show " + kind, r.out, secrets);
        // And the text view.
        EXPECT_TRUE(d->Tool({"show", kind, "--cluster", kCluster}).ok()) << kind;
      }
    }
    Json counters = sp[0]->ToolJson({"show", "counters", "--cluster", kCluster});
    EXPECT_GE(counters["peers"].size(), 2u) << counters.dump();
    // The dumps have no view of their own in the tool; the bundle below carries them.
    for (Daemon* d : {sp[0], &hub}) {
      auto dumps = d->Call("show_diag", Json{{"kind", "dumps"}, {"__cluster", kCluster}});
      ASSERT_TRUE(dumps) << d->name() << ": " << dumps.error().text();
      EXPECT_EQ(dumps->value("backend", ""), "userspace") << dumps->dump();
      EXPECT_TRUE((*dumps)["current_state"]["peers"].size() >= 1) << dumps->dump();
      ExpectNoSecret(d->name() + " dumps", dumps->dump(), secrets);
    }

    for (Daemon* d : {sp[0], &hub}) {
      const std::string out = d->dir() + "/bundle";
      fs::create_directories(out);
      auto r = d->Tool({"diag", "--cluster", kCluster, "--out", out}, 90s);
      ASSERT_TRUE(r.ok()) << d->name() << ": " << r.err;
      std::string bundle;
      for (const auto& e : fs::directory_iterator(out)) bundle = e.path();
      ASSERT_TRUE(bundle.ends_with(".tar.gz")) << bundle << r.err;
      const std::string x = out + "/x";
      fs::create_directories(x);
      ASSERT_TRUE(harness::Run({"/usr/bin/tar", "-xzf", bundle, "-C", x}).ok());
      std::string all;
      for (const auto& e : fs::recursive_directory_iterator(x)) {
        if (e.is_regular_file()) all += ReadFile(e.path());
      }
      EXPECT_NE(all.find("tarnvelle-diag/1"), std::string::npos);
      EXPECT_NE(all.find("current_state"), std::string::npos) << "no dumps in the bundle";
      ExpectNoSecret(d->name() + " bundle", all, secrets);
    }
  }
}

}  // namespace
}  // namespace tarnvelle::harness
