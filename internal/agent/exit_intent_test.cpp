// The exit intent's delivery to the hubs: which refusals end it, how fetched values are held
// while it waits, and when it clears; profiles registered in memory, the clock and the hub call
// replaced; nothing reaches the network.
#include <gtest/gtest.h>

#include "agent/exit_fixture_test.h"

namespace tarnvelle::agent {
namespace {

using fixture::ExitPool;

// A hub that refuses the intent for good (a hard setting) takes its cluster out of it with one
// warning; nothing is retried and that cluster's fetched values apply again.
TEST_F(ExitPool, DefinitiveRefusalDropsTheClusterOnce) {
  Add("hard", {"x"});
  Add("ok", {"y"});
  // The engine's own thread may still be in a call when the test ends: what the sender uses is
  // its own.
  auto calls = std::make_shared<std::atomic<int>>(0);
  SetIntentSenderForTesting([calls](const std::string& cluster, const v1::SetSelfSettingsRequest&) {
    ++*calls;
    if (cluster == "hard") {
      return base::Status(std::unexpected(base::Error(
          "exit_use: параметр задан админом (hard) — локальный set отклонён; снять может только "
          "админ",
          base::ErrorKind::kGrpc, 2)));
    }
    return base::Ok();
  });
  exitPersist(true, std::nullopt);
  EXPECT_TRUE(exitPersistAttempt()) << "nothing left to deliver";
  EXPECT_TRUE(exitPersistAttempt());
  EXPECT_FALSE(exitPersistPending("hard"));
  EXPECT_LE(calls->load(), 4) << "the engine's own pass may have sent the same calls";
  // When that pass took the refusal first, its warning may come a moment after ours returned.
  for (int i = 0; i < 200 && lines_->Count("отклонено хабом") == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(lines_->Count("отклонено хабом"), 1u);
  EXPECT_EQ(lines_->Count("не подтверждён"), 0u);
  v1::FetchResponse resp;
  resp.set_exit_use("off");
  SpokeProfile p;
  p.cluster = "hard";
  EXPECT_TRUE(exitReconcileAllow(p, resp));
}

// Which refusals end the delivery for a cluster: the hub's own verdicts on the request do, a
// hub without a leader or out of reach does not.
TEST_F(ExitPool, RefusalsThatEndTheDelivery) {
  Add("c", {"x"});
  const struct {
    base::Error err;
    bool ends;
  } cases[] = {
      {base::Error("exit_use: параметр задан админом (hard) — локальный set отклонён",
                   base::ErrorKind::kGrpc, 2),
       true},
      {base::Error("set: exit_use: ожидалось on|off (пусто = сброс)", base::ErrorKind::kGrpc, 2),
       true},
      {base::Error("set: пин не найден в кластере", base::ErrorKind::kGrpc, 2), true},
      {base::Error("set: нет лидера кластера (кворум потерян)", base::ErrorKind::kGrpc, 2), false},
      {base::Error("connection refused", base::ErrorKind::kGrpc, 14), false},
      {base::Error("context deadline exceeded", base::ErrorKind::kDeadline, 4), false},
  };
  for (const auto& c : cases) {
    // A copy: the engine's own thread may still be in a call when the test ends.
    SetIntentSenderForTesting([err = c.err](const std::string&, const v1::SetSelfSettingsRequest&) {
      return base::Status(std::unexpected(err));
    });
    exitPersist(true, std::nullopt);
    EXPECT_EQ(exitPersistAttempt(), c.ends) << c.err.text();
    EXPECT_EQ(exitPersistPending("c").has_value(), !c.ends) << c.err.text();
  }
}

// A hub that cannot be reached keeps the cluster pending: its fetched values wait for 60 s,
// unless they already carry the intent, every field of it: one matching field shows nothing
// about the other.
TEST_F(ExitPool, UnreachableHubHoldsFetchedValuesForTheWindow) {
  Add("c", {"x", "y"});
  Add("d", {"x"});
  SetIntentSenderForTesting([](const std::string&, const v1::SetSelfSettingsRequest&) {
    return base::Status(
        std::unexpected(base::Error("connection refused", base::ErrorKind::kGrpc, 14)));
  });
  exitPersist(true, std::string("c/x"));
  EXPECT_FALSE(exitPersistAttempt());
  SpokeProfile c, d;
  c.cluster = "c";
  d.cluster = "d";
  v1::FetchResponse stale;
  stale.set_exit_use("off");
  stale.set_exit_preferred("c/y");
  EXPECT_FALSE(exitReconcileAllow(c, stale));
  const struct {
    const char* fetched;
    std::string use, preferred;
    bool confirms;
  } fetches[] = {
      {"only the exit use", "on", "c/y", false},
      {"only the preferred exit", "off", "c/x", false},
      {"both", "on", "c/x", true},
  };
  for (const auto& f : fetches) {
    v1::FetchResponse resp;
    resp.set_exit_use(f.use);
    resp.set_exit_preferred(f.preferred);
    EXPECT_EQ(exitReconcileAllow(d, resp), f.confirms) << f.fetched;
    EXPECT_EQ(exitPersistPending("d").has_value(), !f.confirms) << f.fetched;
  }
  now_ += 60;
  EXPECT_FALSE(exitReconcileAllow(c, stale)) << "60 s are still inside the window";
  now_ += 1;
  EXPECT_TRUE(exitReconcileAllow(c, stale));
  EXPECT_FALSE(exitPersistAttempt()) << "delivery goes on after the window";
}

// A fetch that matches one field of the intent while its delivery waits for a leader leaves the
// cluster pending, so the hub still gets the whole intent once it can take it.
TEST_F(ExitPool, AFetchMatchingPartOfTheIntentLeavesItToBeDelivered) {
  Add("c", {"x", "y"});
  // The engine's own thread may still be in a call when the test ends: the state is the sender's.
  struct Sender {
    std::mutex mu;  // guards took
    std::atomic<bool> leader{false};
    std::vector<v1::SetSelfSettingsRequest> took;
  };
  auto sender = std::make_shared<Sender>();
  SetIntentSenderForTesting(
      [sender](const std::string&, const v1::SetSelfSettingsRequest& req) -> base::Status {
        if (!sender->leader) {
          return std::unexpected(
              base::Error("set: нет лидера кластера (кворум потерян)", base::ErrorKind::kGrpc, 2));
        }
        std::lock_guard lock(sender->mu);
        sender->took.push_back(req);
        return base::Ok();
      });
  exitPersist(true, std::string("c/x"));
  EXPECT_FALSE(exitPersistAttempt());
  SpokeProfile c;
  c.cluster = "c";
  v1::FetchResponse fetched;
  fetched.set_exit_use("on");
  fetched.set_exit_preferred("c/y");
  EXPECT_FALSE(exitReconcileAllow(c, fetched)) << "the old preferred exit would come back";
  EXPECT_TRUE(exitPersistPending("c"));
  sender->leader = true;
  EXPECT_TRUE(exitPersistAttempt());
  std::lock_guard lock(sender->mu);
  ASSERT_FALSE(sender->took.empty()) << "the hub never got the intent";
  EXPECT_EQ(sender->took.back().exit_use(), "on");
  EXPECT_EQ(sender->took.back().exit_preferred(), "c/x");
}

// A hub's answer to the delivery ends the sending, not the hold: a fetch answered before the
// hub stored the choice, or by a member that has not applied it yet, still carries the old
// value, and only a fetch that carries the choice, or the end of the window, lets values through.
TEST_F(ExitPool, ADeliveredIntentHoldsUntilAFetchCarriesIt) {
  Add("c", {"x"});
  Add("d", {"x"});
  // The engine's own thread may still be in a call when the test ends: the count is its own.
  auto sends = std::make_shared<std::map<std::string, int>>();
  auto mu = std::make_shared<std::mutex>();
  SetIntentSenderForTesting(
      [sends, mu](const std::string& cluster, const v1::SetSelfSettingsRequest& req) {
        std::lock_guard lock(*mu);
        if (req.exit_use() == "on") ++(*sends)[cluster];
        return base::Ok();
      });
  auto sent = [&](const std::string& cluster) {
    std::lock_guard lock(*mu);
    return (*sends)[cluster];
  };
  exitPersist(true, std::nullopt);
  EXPECT_TRUE(exitPersistAttempt()) << "sent to every cluster";
  EXPECT_TRUE(exitPersistAttempt());
  EXPECT_GE(sent("c"), 1);
  EXPECT_LE(sent("c"), 2) << "once by us, at most once more by the engine's own first pass";

  SpokeProfile c, d;
  c.cluster = "c";
  d.cluster = "d";
  v1::FetchResponse old;
  old.set_exit_use("");
  EXPECT_FALSE(exitReconcileAllow(c, old)) << "delivered, but this fetch predates it";
  v1::FetchResponse carries;
  carries.set_exit_use("on");
  EXPECT_TRUE(exitReconcileAllow(c, carries));
  EXPECT_TRUE(exitReconcileAllow(c, old)) << "confirmed: the hubs' values count again";
  EXPECT_FALSE(exitReconcileAllow(d, old)) << "d has not confirmed yet";

  // d never confirms: after the window its values count and the intent is let go, so a
  // cluster joined later is not sent it.
  now_ += 61;
  EXPECT_TRUE(exitReconcileAllow(d, old));
  EXPECT_TRUE(exitPersistAttempt());
  Add("e", {"x"});
  EXPECT_TRUE(exitPersistAttempt());
  EXPECT_EQ(sent("e"), 0);
}

TEST_F(ExitPool, IntentWithoutClustersClearsAtOnce) {
  SetIntentSenderForTesting(
      [](const std::string&, const v1::SetSelfSettingsRequest&) { return base::Fail("x"); });
  exitPersist(false, std::nullopt);
  EXPECT_TRUE(exitPersistAttempt());
  EXPECT_FALSE(exitPersistPending("any"));
}

// An unchanged state is not published again whatever its time stamp.
TEST_F(ExitPool, UnchangedStateIsPublishedOnce) {
  Add("a", {"x"});
  exitPublishIfChanged();
  EXPECT_EQ(published_.load(), 1);
  now_ += 5;
  exitPublishIfChanged();
  now_ += 5;
  exitPublishIfChanged();
  EXPECT_EQ(published_.load(), 1);
  {
    std::lock_guard lock(ProfilesMu);
    poolSetActive("a/x");
  }
  exitPublishIfChanged();
  EXPECT_EQ(published_.load(), 2);
}

}  // namespace
}  // namespace tarnvelle::agent
