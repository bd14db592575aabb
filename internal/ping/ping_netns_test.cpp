// Echo runs against loopback and into network namespaces that the test makes itself. Nothing
// is sent anywhere else.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "ping/ping.h"

namespace tarnvelle::ping {
namespace {

bool IsRoot() { return ::geteuid() == 0; }

base::CommandResult Sh(std::vector<std::string> argv, std::string input = "") {
  base::SystemRunner runner;
  auto r = runner.Run(base::Command{.argv = std::move(argv), .input = std::move(input)});
  return r ? *r : base::CommandResult{};
}

// Two namespaces joined by a veth pair: "near" 192.168.77.1/30 and "far" 192.168.77.2/30.
// Names carry the pid, so parallel runs never meet; everything is removed by name at the end.
class EchoNamespaces : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root for network namespaces and raw ICMP sockets";
    const std::string tag = std::to_string(::getpid());
    near_ = "tvpingn" + tag;
    far_ = "tvpingf" + tag;
    for (const auto& ns : {near_, far_}) {
      auto r = Sh({"ip", "netns", "add", ns});
      if (!r.ok()) GTEST_SKIP() << "cannot create network namespaces: " << r.err;
    }
    const std::string a = "tvpa" + tag, b = "tvpb" + tag;
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", near_, "link", "add", a, "type", "veth", "peer", "name", b, "netns", far_},
        {"ip", "-n", near_, "addr", "add", "192.168.77.1/30", "dev", a},
        {"ip", "-n", far_, "addr", "add", "192.168.77.2/30", "dev", b},
        {"ip", "-n", near_, "link", "set", a, "up"},
        {"ip", "-n", far_, "link", "set", b, "up"},
        {"ip", "-n", near_, "link", "set", "lo", "up"},
        {"ip", "-n", far_, "link", "set", "lo", "up"},
    };
    for (const auto& s : steps) {
      auto r = Sh(s);
      ASSERT_TRUE(r.ok()) << s[0] << " " << s[3] << " " << s[4] << ": " << r.err;
    }
  }

  void TearDown() override {
    for (const auto& ns : {near_, far_}) {
      if (!ns.empty()) Sh({"ip", "netns", "del", ns});
    }
  }

  // Runs the echo from inside the near namespace: a thread of its own enters it, so the socket
  // that Run opens lives there.
  base::Result<Result> RunInNear(std::string addr, int count, int wait, bool together = false) {
    std::packaged_task<base::Result<Result>()> task([&]() -> base::Result<Result> {
      const int fd = ::open(("/var/run/netns/" + near_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return base::Fail("open netns");
      const int rc = ::setns(fd, CLONE_NEWNET);
      ::close(fd);
      if (rc != 0) return base::Fail("setns");
      return together ? ping::RunTogether("tvtest", addr, count, wait)
                      : ping::Run("tvtest", addr, count, wait);
    });
    auto result = task.get_future();
    std::thread(std::move(task)).join();
    return result.get();
  }

  // Applies one rule on `hook` in namespace `ns`; returns nft's complaint, empty on success.
  static std::string Rule(const std::string& ns, const std::string& hook, const std::string& rule) {
    const std::string rules = "table inet tvping {\n chain c {\n  type filter hook " + hook +
                              " priority 0;\n  " + rule + "\n }\n}\n";
    auto r = Sh({"ip", "netns", "exec", ns, "nft", "-f", "-"}, rules);
    return r.ok() ? "" : "nft: " + r.err + r.out;
  }
  std::string FarInputRule(const std::string& rule) { return Rule(far_, "input", rule); }

  std::string near_, far_;
};

TEST(PingLoopback, AllEchoesAnswered) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a raw ICMP socket";
  auto together = ping::RunTogether("lo", "127.0.0.1", 3, 1);
  ASSERT_TRUE(together.has_value()) << together.error().text();
  EXPECT_EQ(together->Sent, 3);
  EXPECT_EQ(together->Received, 3);
  EXPECT_GT(together->Min, 0);

  auto r = ping::Run("lo", "127.0.0.1", 3, 1);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Target, "127.0.0.1");
  EXPECT_EQ(r->Addr, "127.0.0.1");
  EXPECT_EQ(r->Iface, "lo");
  EXPECT_EQ(r->Sent, 3);
  EXPECT_EQ(r->Received, 3);
  EXPECT_EQ(r->LossPct, 0);
  EXPECT_GT(r->Max, 0);
  EXPECT_LE(r->Min, r->Avg);
  EXPECT_LE(r->Avg, r->Max);
}

TEST(PingLoopback, ParallelRunsCountOnlyTheirOwnReplies) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a raw ICMP socket";
  // Every raw ICMP socket sees every reply; identifiers keep the counts apart.
  std::vector<std::future<base::Result<Result>>> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back(
        std::async(std::launch::async, [] { return ping::Run("lo", "127.0.0.1", 5, 1); }));
  }
  for (auto& f : runs) {
    auto r = f.get();
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->Received, 5);
  }
}

TEST(PingLoopback, DefaultsAndErrors) {
  if (!IsRoot()) GTEST_SKIP() << "needs root for a raw ICMP socket";
  auto r = ping::Run("", "127.0.0.1", 0, 0);
  ASSERT_TRUE(r.has_value()) << r.error().text();
  EXPECT_EQ(r->Sent, 4);
  EXPECT_EQ(r->Received, 4);

  auto ctx = base::Context::Background().WithCancel();
  ctx.Cancel();
  auto cancelled = ping::Run("", "127.0.0.1", 1, 1, ctx);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().IsCancelled()) << cancelled.error().text();
}

TEST_F(EchoNamespaces, RoundTripIntoNamespace) {
  for (bool together : {false, true}) {
    auto r = RunInNear("192.168.77.2", 3, 2, together);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->Received, 3) << together;
    EXPECT_EQ(r->LossPct, 0) << together;
  }
}

TEST_F(EchoNamespaces, UnresolvableNameFails) {
  // Inside the namespace a name lookup has no route to any resolver, so nothing leaves it.
  auto bad = RunInNear("no-such-host.invalid", 1, 1);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().text().starts_with("ping no-such-host.invalid: raw icmp: "))
      << bad.error().text();
}

TEST_F(EchoNamespaces, DroppedEchoesCountAsLost) {
  // The far side drops every second request: sequences 2 and 4 go unanswered.
  ASSERT_EQ(FarInputRule("icmp type echo-request numgen inc mod 2 == 1 drop"), "");
  for (bool together : {false, true}) {
    auto r = RunInNear("192.168.77.2", 4, 1, together);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->Sent, 4) << together;
    EXPECT_EQ(r->Received, 2) << together;
    EXPECT_EQ(r->LossPct, 50) << together;
  }
}

TEST_F(EchoNamespaces, EchoesThatCannotBeSentCountAsLost) {
  // The near side's own firewall refuses them: every send fails.
  ASSERT_EQ(Rule(near_, "output", "icmp type echo-request drop"), "");
  for (bool together : {false, true}) {
    auto r = RunInNear("192.168.77.2", 3, 1, together);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->Sent, 3) << together;
    EXPECT_EQ(r->Received, 0) << together;
    EXPECT_EQ(r->LossPct, 100) << together;
  }
}

TEST_F(EchoNamespaces, UnreachableEndsTheWait) {
  ASSERT_EQ(FarInputRule("icmp type echo-request reject with icmp type host-unreachable"), "");
  // With a wait of 60 s, only the unreachable answers can end the run early.
  for (bool together : {false, true}) {
    const auto start = std::chrono::steady_clock::now();
    auto r = RunInNear("192.168.77.2", 2, 60, together);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(r->Received, 0) << together;
    EXPECT_EQ(r->LossPct, 100) << together;
    EXPECT_EQ(r->Max, 0) << together;
    EXPECT_LT(took, std::chrono::seconds(30))
        << together << ": the wait was not ended by the unreachable answers";
  }
}

}  // namespace
}  // namespace tarnvelle::ping
