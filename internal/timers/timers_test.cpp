/*
 * Tests the report in two ways. The fixture tests change the environment or a file under a test
 * root and read the result through Items, which looks everything up again on each call. The plain
 * ChecksTest cases need no such isolation, because they pass hand-made values straight to Checks
 * or to the JSON conversion.
 */
#include "timers/timers.h"

#include <gtest/gtest.h>

#include "config/testing.h"

namespace tarnvelle::timers {
namespace {

// Isolates the lookup: an empty stand-in root, no client files, no report keys in the
// environment.
class TimersTest : public ::testing::Test {
 protected:
  // Runs before each fixture test. Variables set with setenv last as long as the process, so
  // without this the interval left by one test would reach the next. A test that configures
  // another key has to add it here.
  void SetUp() override {
    for (const char* k : {"TARNVELLE_P2P_RETRY_S", "TARNVELLE_BFD_INTERVAL_MS",
                          "TARNVELLE_EXIT_COOLDOWN_S", "TARNVELLE_CHAIN_GRACE_S"}) {
      ::unsetenv(k);
    }
  }
  // The reference points into the caller's list, which must outlive it. A wrong name throws and so
  // fails the test, instead of passing for a value of 0.
  static const Item& Find(const std::vector<Item>& items, const std::string& name) {
    for (const auto& i : items) {
      if (i.Name == name) return i;
    }
    throw std::runtime_error("no item " + name);
  }
  config::testing::TestRoot tree_;
};

TEST_F(TimersTest, DefaultsInOrderAndAllChecksPass) {
  auto items = Items();
  // Stops here on a wrong count, since the lines below index up to 27.
  ASSERT_EQ(items.size(), 28u);
  EXPECT_EQ(items[0].Name, "rekey_after");
  EXPECT_EQ(items[27].Name, "rotate_keep");
  for (const auto& i : items) EXPECT_EQ(i.Source, "default") << i.Name;
  // Where the report's defaults differ from the cluster table's.
  EXPECT_EQ(Find(items, "handshake_retry").Value, 25);
  EXPECT_EQ(Find(items, "interval").Value, 1000);
  EXPECT_EQ(Find(items, "interval").Unit, "ms");
  EXPECT_EQ(Find(items, "chain_grace").Value, 15);
  EXPECT_EQ(Find(items, "loss").Group, "bfd");
  EXPECT_EQ(Find(items, "loss").Unit, "count");

  auto checks = Checks(items);
  ASSERT_EQ(checks.size(), 7u);
  for (const auto& c : checks) EXPECT_TRUE(c.OK) << c.Name << ": " << c.Detail;
  EXPECT_EQ(checks[0].Detail,
            "idle=45s, keepalive=25s: иначе idle-сессия ротируется на каждом тике (шторм, dev-46)");
  // 1000 ms times 3 is exactly 3 s, the most the check lets through.
  EXPECT_EQ(checks[3].Detail, "окно детекта=3s");
}

TEST_F(TimersTest, ConfiguredValuesAndTheirSource) {
  tree_.Write("root/etc/tarnvelle.conf", "TARNVELLE_P2P_RETRY_S=45\n");
  // 60 is the default, so it marks a refused value. "12x" must not be read as 12, while a leading
  // plus sign is accepted.
  struct Case {
    const char* env;
    int64_t want;
    bool configured;
  } cases[] = {{"0", 60, false},   {"-5", 60, false}, {"word", 60, false},
               {"12x", 60, false}, {"90", 90, true},  {"+90", 90, true}};
  for (const auto& c : cases) {
    ::setenv("TARNVELLE_EXIT_COOLDOWN_S", c.env, 1);
    auto items = Items();
    const Item& cooldown = Find(items, "exit_cooldown");
    EXPECT_EQ(cooldown.Value, c.want) << c.env;
    EXPECT_EQ(cooldown.Source, c.configured ? "env:TARNVELLE_EXIT_COOLDOWN_S" : "default") << c.env;
  }

  // A value from a server file also counts as configured, and 45 is not above 45.
  auto items = Items();
  // Index 1 is handshake_retry, the key written to the file above.
  EXPECT_EQ(items[1].Value, 45);
  EXPECT_EQ(items[1].Source, "env:TARNVELLE_P2P_RETRY_S");
  auto checks = Checks(items);
  EXPECT_FALSE(checks[0].OK);
  EXPECT_EQ(checks[0].Detail,
            "idle=45s, keepalive=45s: иначе idle-сессия ротируется на каждом тике (шторм, dev-46)");
}

TEST_F(TimersTest, DetectionWindowCutsDown) {
  ::setenv("TARNVELLE_BFD_INTERVAL_MS", "1500", 1);
  ::setenv("TARNVELLE_CHAIN_GRACE_S", "4", 1);
  // 1500 ms times the default loss of 3 is 4500 ms, cut to 4 s: too long for the limit of 3, yet
  // still covered by a grace of 4.
  auto checks = Checks(Items());
  EXPECT_FALSE(checks[3].OK);
  EXPECT_EQ(checks[3].Detail, "окно детекта=4s");  // 4.5 cut down
  EXPECT_TRUE(checks[4].OK);                       // 4 >= 4
  EXPECT_EQ(checks[4].Detail, "grace=4s, bfd=4s");

  ::setenv("TARNVELLE_BFD_INTERVAL_MS", "9223372036854775807", 1);
  // The product is held at INT64_MAX, and a thousandth of it is still far above both the limit of
  // 3 and the grace of 4 that remains set.
  checks = Checks(Items());
  EXPECT_FALSE(checks[3].OK);
  EXPECT_FALSE(checks[4].OK);
}

TEST(ChecksTest, EmptyListReadsZeros) {
  auto checks = Checks({});
  ASSERT_EQ(checks.size(), 7u);
  // With zeros on both sides 0 > 0 and 0 < 0 fail, while 0 >= 0 and 0 <= 3 hold.
  const bool want[] = {false, true, false, true, true, true, false};
  const char* names[] = {
      "hub_sock_idle > handshake_retry",   "hub_sock_rotate_min >= hub_sock_idle",
      "hold_after_roam < rekey_after",     "bfd interval*loss <= 3s",
      "chain_grace >= bfd window",         "exit_cooldown >= 2*probe_interval",
      "watchdog_restart > contact_timeout"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(checks[i].Name, names[i]);
    EXPECT_EQ(checks[i].OK, want[i]) << names[i];
  }
  EXPECT_EQ(checks[6].Detail, "restart=0s, contact=0s");
}

TEST(ChecksTest, JsonForms) {
  // ordered_json keeps the keys in the order they were inserted; the default json type would sort
  // them, and the exact text would differ.
  nlohmann::ordered_json item = Item{"exit", "exit_grace", 180, "s", "default"};
  EXPECT_EQ(item.dump(),
            R"({"group":"exit","name":"exit_grace","value":180,"unit":"s","source":"default"})");
  nlohmann::ordered_json check = Check{"n", true, "d"};
  EXPECT_EQ(check.dump(), R"({"name":"n","ok":true,"detail":"d"})");
}

}  // namespace
}  // namespace tarnvelle::timers
