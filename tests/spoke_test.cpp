// Spokes joining hubs: real daemons in namespaces of their own, driven by their real tools. A hub
// issues an invite, the spoke joins with it, forwards administrative operations to its hub,
// rotates its identity and leaves; bad invites leave nothing on disk.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "api/invite.h"
#include "db/db.h"
#include "harness/net.h"
#include "pki/files.h"
#include "pki/identity.h"

namespace tarnvelle::harness {
namespace {

namespace fs = std::filesystem;

// The pin of the identity "identity.cert" in `dir`.
std::string PinOf(const std::string& dir) {
  auto pem = pki::ReadFile(dir + "/identity.cert");
  if (!pem) return "";
  auto cert = pki::ParseCertPEM(*pem);
  return cert ? pki::PinHex(pki::SPKIFingerprintFromCert(*cert)) : "";
}

unsigned Mode(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// The names under "clusters" of a data directory.
std::vector<std::string> Clusters(const Daemon& d) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(d.data() + "/clusters", ec), end; !ec && it != end; ++it) {
    out.push_back(it->path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// The spoke clusters of a daemon's "status", by name.
std::vector<std::string> StatusNames(Daemon& d) {
  std::vector<std::string> out;
  auto st = d.Call("status");
  if (!st) return out;
  for (const auto& c : (*st)["clusters"]) out.push_back(c.value("name", ""));
  return out;
}

// The node `name` in the cluster's list as `d`'s tool shows it; null when absent.
Json NodeOf(Daemon& d, const std::string& name, std::vector<std::string> global = {}) {
  global.insert(global.end(), {"show", "nodes"});
  Json all = d.ToolJson(std::move(global));
  if (!all.is_object() || !all["nodes"].is_array()) return nullptr;
  for (const auto& n : all["nodes"])
    if (n.value("name", "") == name) return n;
  return nullptr;
}

class SpokeNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Net::Missing(); !why.empty()) GTEST_SKIP() << why;
  }
  // A hub daemon at `addr` that runs cluster `cluster`.
  Daemon& Hub(const std::string& tag, const std::string& addr, const std::string& cluster,
              std::vector<std::string> extra = {}) {
    auto& d = net_.AddDaemon(net_.AddHost(tag, addr), tag);
    d.extra = std::move(extra);
    EXPECT_TRUE(d.Start()) << d.Log();
    auto init = d.InitCluster(cluster);
    EXPECT_TRUE(init.ok()) << init.err << d.Log();
    return d;
  }
  Daemon& Spoke(const std::string& addr) {
    auto& d = net_.AddDaemon(net_.AddHost("sp", addr), "spoke");
    EXPECT_TRUE(d.Start()) << d.Log();
    return d;
  }
  // Joins with `token` and waits until the scan has loaded the profile.
  void Join(Daemon& spoke, const std::string& token, const std::string& cluster) {
    auto r = spoke.Tool({"peers", "join", token});
    ASSERT_TRUE(r.ok()) << r.err << spoke.Log();
    ASSERT_TRUE(spoke.WaitLog("agent[" + cluster + "]: p2p port=")) << spoke.Log();
  }

  Net net_;
};

TEST_F(SpokeNet, JoinForwardRotateAndLeave) {
  auto& hub = Hub("hub", "10.77.0.1", "lab");
  auto& spoke = Spoke("10.77.0.2");
  const std::string token = hub.Invite("s1");
  ASSERT_FALSE(token.empty()) << hub.Log();
  auto joined = spoke.Tool({"peers", "join", token});
  ASSERT_TRUE(joined.ok()) << joined.err << spoke.Log();
  EXPECT_EQ(joined.out, "присоединён: s1\n");
  ASSERT_TRUE(spoke.WaitLog("agent[lab]: p2p port=")) << spoke.Log();

  // The profile directory: 0750, every file 0600, the hub's pin, "iface" written last.
  const std::string dir = spoke.ProfileDir("lab");
  EXPECT_EQ(Mode(dir), 0750u);
  struct stat iface_st;
  ASSERT_EQ(::stat((dir + "/iface").c_str(), &iface_st), 0);
  for (const char* f : {"identity.cert", "identity.key", "wg.key", "server.pin", "server.addr",
                        "node.name", "iface"}) {
    EXPECT_EQ(Mode(dir + "/" + f), 0600u) << f;
    struct stat st;
    ASSERT_EQ(::stat((dir + "/" + f).c_str(), &st), 0) << f;
    EXPECT_LE(std::chrono::nanoseconds(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec),
              std::chrono::nanoseconds(iface_st.st_mtim.tv_sec * 1'000'000'000LL +
                                       iface_st.st_mtim.tv_nsec))
        << f << " written after iface";
  }
  EXPECT_EQ(ReadFile(dir + "/server.pin"), PinOf(hub.data()));
  EXPECT_EQ(ReadFile(dir + "/server.addr"), hub.listen());
  EXPECT_EQ(ReadFile(dir + "/node.name"), "s1");

  // Both sides list it.
  EXPECT_EQ(StatusNames(spoke), std::vector<std::string>{"lab"});
  EXPECT_FALSE(NodeOf(hub, "s1").is_null());

  // Read-only operations go through; a write needs a token first.
  Json from_spoke = NodeOf(spoke, "hub");
  EXPECT_FALSE(from_spoke.is_null()) << spoke.Log();
  auto refused = spoke.Tool({"peers", "add", "s2"});
  EXPECT_FALSE(refused.ok());
  EXPECT_NE(refused.err.find("кластер \"lab\""), std::string::npos) << refused.err;
  Json pat = hub.ToolJson({"auth", "issue", "ops"});
  ASSERT_TRUE(pat.is_object()) << hub.Log();
  auto set = spoke.Tool({"auth", "set", "--cluster", "lab", pat.value("token", "")});
  ASSERT_TRUE(set.ok()) << set.err;
  auto written = spoke.Tool({"peers", "add", "s2"});
  EXPECT_TRUE(written.ok()) << written.err;

  // Two rotations: the second is signed by the first's key, and the hub accepts the spoke after
  // it only if the running profile switched to each new identity.
  const std::string pin0 = PinOf(dir);
  for (int i = 0; i < 2; ++i) {
    auto rot = spoke.Tool({"identity", "rotate"});
    ASSERT_TRUE(rot.ok()) << rot.err << spoke.Log();
    EXPECT_FALSE(NodeOf(spoke, "s1").is_null()) << "after rotation " << i << spoke.Log();
  }
  EXPECT_NE(PinOf(dir), pin0);
  EXPECT_FALSE(fs::exists(dir + "/identity.cert.next"));
  EXPECT_TRUE(spoke.LogHas("identity: ротация выполнена (version=3, "));

  // Leaving removes the directory and marks the node removed on the hub.
  auto left = spoke.Tool({"cluster", "leave", "lab"});
  ASSERT_TRUE(left.ok()) << left.err;
  EXPECT_EQ(left.out, "узел выведен из кластера: lab\n");
  EXPECT_EQ(left.err, "");
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(StatusNames(spoke).empty());
  {
    auto store = db::DB::Open(hub.ProfileDir("lab") + "/state.db");
    ASSERT_TRUE(store);
    auto node = (*store)->GetNode("s1");
    ASSERT_TRUE(node);
    EXPECT_TRUE(node->Removed);
  }

  // Bad invites: a clear error, and nothing new on disk.
  auto parsed = api::ParseToken(token);
  ASSERT_TRUE(parsed);
  const std::string fresh = hub.Invite("s3");
  auto fresh_tok = api::ParseToken(fresh);
  ASSERT_TRUE(fresh_tok);
  {
    auto store = db::DB::Open(hub.ProfileDir("lab") + "/state.db");
    ASSERT_TRUE(store);
    auto inv = (*store)->GetInvite(api::TokenHash("peer", fresh_tok->Secret));
    ASSERT_TRUE(inv);
    inv->TTL = 1;  // long past
    ASSERT_TRUE((*store)->PutInvite(*inv));
  }
  const struct {
    const char* why;
    std::string token;
    std::string error;
  } bad[] = {
      {"cluster name that climbs out of clusters",
       api::ComposeToken("peer", parsed->Addr, "../x", parsed->Secret),
       "peer_join: имя кластера \"../x\" из инвайта недопустимо"},
      // The hub's front finds no cluster for a spent or an expired invite.
      {"spent invite", token, "enroll: "},
      {"expired invite", fresh, "enroll: "},
      {"hub that does not answer", api::ComposeToken("peer", "10.77.0.1:1", "lab", "x"),
       "enroll: "},
  };
  for (const auto& c : bad) {
    auto r = spoke.Tool({"peers", "join", c.token});
    EXPECT_FALSE(r.ok()) << c.why;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << c.why << ": " << r.err;
    EXPECT_TRUE(Clusters(spoke).empty()) << c.why;
  }
  EXPECT_FALSE(fs::exists(spoke.data() + "/x"));

  // A new invite joins the same cluster again.
  Join(spoke, hub.Invite("s4"), "lab");
  EXPECT_EQ(ReadFile(dir + "/node.name"), "s4");
}

TEST_F(SpokeNet, TwoClustersEachWithItsOwnHub) {
  auto& a = Hub("hua", "10.77.0.1", "lab");
  auto& b = Hub("hub", "10.77.0.3", "ops", {"-wg-subnet", "10.98.0.0/24"});
  auto& spoke = Spoke("10.77.0.2");
  Join(spoke, a.Invite("s1"), "lab");
  Join(spoke, b.Invite("s1"), "ops");
  EXPECT_EQ(StatusNames(spoke), (std::vector<std::string>{"lab", "ops"}));
  // Each profile pinned its own hub.
  EXPECT_EQ(ReadFile(spoke.ProfileDir("lab") + "/server.pin"), PinOf(a.data()));
  EXPECT_EQ(ReadFile(spoke.ProfileDir("ops") + "/server.pin"), PinOf(b.data()));

  // --cluster picks the hub: each lists its own hub node.
  EXPECT_FALSE(NodeOf(spoke, "hua", {"--cluster", "lab"}).is_null()) << spoke.Log();
  EXPECT_TRUE(NodeOf(spoke, "hub", {"--cluster", "lab"}).is_null());
  EXPECT_FALSE(NodeOf(spoke, "hub", {"--cluster", "ops"}).is_null()) << spoke.Log();
  // A write with a's token goes to a only; b refuses it and the error names b.
  // Once under load a hub just started answered without a token; the answer shows why.
  Json pat;
  EXPECT_TRUE(Eventually(
      [&] {
        pat = a.ToolJson({"auth", "issue", "ops"});
        return pat.is_object() && !pat.value("token", "").empty();
      },
      10s))
      << pat.dump() << a.Log();
  ASSERT_TRUE(pat.is_object());
  auto set = spoke.Tool({"auth", "set", "--cluster", "lab", pat.value("token", "")});
  ASSERT_TRUE(set.ok()) << set.err;
  EXPECT_FALSE(spoke.Invite("s9", {"--cluster", "lab"}).empty());
  auto on_b = spoke.Tool({"--cluster", "ops", "peers", "add", "s9"});
  EXPECT_FALSE(on_b.ok());
  EXPECT_NE(on_b.err.find("кластер \"ops\""), std::string::npos) << on_b.err;
  // auth set checks the token with the named cluster's hub.
  auto wrong = spoke.Tool({"auth", "set", "--cluster", "ops", pat.value("token", "")});
  EXPECT_FALSE(wrong.ok());

  // Hub b comes back with another identity: the spoke refuses it, says so, and keeps its pin.
  ASSERT_TRUE(b.Stop()) << b.Log();
  fs::remove(b.data() + "/identity.cert");
  fs::remove(b.data() + "/identity.key");
  std::this_thread::sleep_for(std::chrono::seconds(6));
  ASSERT_TRUE(b.Start()) << b.Log();
  const std::string pinned = ReadFile(spoke.ProfileDir("ops") + "/server.pin");
  // The spoke's connection to b may still wait out its reconnect pause ("Connection refused")
  // before it meets the new identity; no call may succeed meanwhile.
  auto mismatch = spoke.Tool({"--cluster", "ops", "show", "nodes"});
  bool answered = mismatch.ok();
  EXPECT_TRUE(Eventually(
      [&] {
        if (mismatch.err.find("spki mismatch") != std::string::npos) return true;
        mismatch = spoke.Tool({"--cluster", "ops", "show", "nodes"});
        answered = answered || mismatch.ok();
        return false;
      },
      20s))
      << mismatch.err;
  EXPECT_FALSE(answered);
  EXPECT_EQ(ReadFile(spoke.ProfileDir("ops") + "/server.pin"), pinned);
  EXPECT_NE(PinOf(b.data()), pinned);

  // A restart loads both profiles from disk again.
  ASSERT_TRUE(spoke.Stop()) << spoke.Log();
  EXPECT_TRUE(spoke.LogHas("stop: спок-сеть снята"));
  ASSERT_TRUE(spoke.Start()) << spoke.Log();
  EXPECT_TRUE(Eventually([&] { return StatusNames(spoke).size() == 2; }, 10s)) << spoke.Log();
  EXPECT_EQ(StatusNames(spoke), (std::vector<std::string>{"lab", "ops"}));

  // Until a restarted profile connects again its hub cannot be told of a leave: the leave still
  // completes, and the tool says the node stays on the hub.
  auto left = spoke.Tool({"cluster", "leave", "ops"});
  ASSERT_TRUE(left.ok()) << left.err;
  EXPECT_NE(left.err.find("внимание: хаб не удалил узел — "), std::string::npos) << left.err;
  EXPECT_FALSE(fs::exists(spoke.ProfileDir("ops")));
  EXPECT_EQ(StatusNames(spoke), std::vector<std::string>{"lab"});
}

}  // namespace
}  // namespace tarnvelle::harness
