#include "config/cluster_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

namespace tarnvelle::config {
namespace {

TEST(ClusterKeysTest, TableCategoriesAndDefaults) {
  // Spot checks against the table: key, default, category.
  struct Row {
    const char* key;
    const char* def;
    const char* cat;
  } rows[] = {
      {"TARNVELLE_P2P_FALLBACK_S", "30", "dynamic"},
      {"TARNVELLE_P2P_RETRY_S", "60", "dynamic"},
      {"TARNVELLE_BFD_INTERVAL_MS", "500", "dynamic"},
      {"TARNVELLE_EXIT_FACTOR", "1.5", "dynamic"},
      {"TARNVELLE_EXIT_PROBE_ADDR", "1.1.1.1", "dynamic"},
      {"TARNVELLE_EXIT_DEFAULT", "deny", "dynamic"},
      {"TARNVELLE_CHAIN_FALLBACK", "direct", "dynamic"},
      {"TARNVELLE_CHAIN_GRACE_S", "180", "dynamic"},
      {"TARNVELLE_CHAIN_PROBE_ADDR", "", "dynamic"},
      {"TARNVELLE_CHAINS_SUPPORT", "1", "dynamic"},
      {"TARNVELLE_WG_SUBNET", "10.99.0.0/24", "reconnect"},
      {"TARNVELLE_DOMAIN", "tarnvelle", "reconnect"},
  };
  for (const auto& r : rows) {
    EXPECT_TRUE(IsClusterLevelKey(r.key)) << r.key;
    EXPECT_EQ(ClusterDefault(r.key), r.def) << r.key;
    EXPECT_EQ(ClusterCategoryOf(r.key), r.cat) << r.key;
  }

  auto table = ClusterKeyTable();
  ASSERT_EQ(table.size(), 37u);
  EXPECT_EQ(table.front().key, "TARNVELLE_P2P_FALLBACK_S");
  EXPECT_EQ(table.back().key, "TARNVELLE_DOMAIN");
  int reconnect = 0;
  for (const auto& k : table) {
    EXPECT_TRUE(k.key.starts_with("TARNVELLE_")) << k.key;
    reconnect += k.category == "reconnect";
    // Every default except the empty chain probe address passes its own check.
    if (!k.def.empty()) EXPECT_TRUE(ValidateClusterValue(k.key, k.def)) << k.key;
  }
  EXPECT_EQ(reconnect, 2);
  EXPECT_EQ(clusterLevelKeys().size(), 37u);
  EXPECT_EQ(clusterLevelDefaults().size(), 37u);

  for (const char* other : {"TARNVELLE_LOG_LEVEL", "tarnvelle_domain", " TARNVELLE_DOMAIN", ""}) {
    EXPECT_FALSE(IsClusterLevelKey(other)) << other;
    EXPECT_EQ(ClusterCategoryOf(other), "") << other;
    EXPECT_EQ(ClusterDefault(other), "") << other;
  }
}

TEST(ClusterKeysTest, SortedKeysAndCopies) {
  auto keys = SortedClusterKeys();
  ASSERT_EQ(keys.size(), 37u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  EXPECT_EQ(keys.front(), "TARNVELLE_BFD_ENABLED");
  // "CHAINS_SUPPORT" sorts before "CHAIN_..." by bytes ('S' < '_').
  EXPECT_LT(std::find(keys.begin(), keys.end(), "TARNVELLE_CHAINS_SUPPORT"),
            std::find(keys.begin(), keys.end(), "TARNVELLE_CHAIN_COOLDOWN_S"));

  auto copy = ClusterLevelKeys();
  copy.erase("TARNVELLE_DOMAIN");
  copy["X"] = "dynamic";
  EXPECT_TRUE(IsClusterLevelKey("TARNVELLE_DOMAIN"));
  EXPECT_FALSE(IsClusterLevelKey("X"));
}

TEST(ClusterKeysTest, MetaNames) {
  EXPECT_EQ(ClusterConfigMetaKey("TARNVELLE_DOMAIN"), "cluster_config.TARNVELLE_DOMAIN");
  EXPECT_EQ(ClusterConfigNextMetaKey("TARNVELLE_DOMAIN"), "cluster_config.TARNVELLE_DOMAIN.next");
  EXPECT_EQ(ClusterConfigStagedMetaKey("TARNVELLE_DOMAIN", "hub-1"),
            "cluster_config.staged.TARNVELLE_DOMAIN:hub-1");
}

TEST(ClusterKeysTest, ValueChecks) {
  struct Case {
    const char* key;
    const char* value;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {"TARNVELLE_LOG_LEVEL", "info",
       "cluster config: \"TARNVELLE_LOG_LEVEL\" не является кластерным параметром "
       "(instance-level или неизвестен)"},
      {"tarnvelle_domain", "corp",
       "cluster config: \"tarnvelle_domain\" не является кластерным параметром "
       "(instance-level или неизвестен)"},
      {"TARNVELLE_CHAIN_PROBE_ADDR", "",
       "cluster config: TARNVELLE_CHAIN_PROBE_ADDR: пустое значение"},
      {"TARNVELLE_DOMAIN", "", "cluster config: TARNVELLE_DOMAIN: пустое значение"},
      // DNS label
      {"TARNVELLE_DOMAIN", "corp", nullptr},
      {"TARNVELLE_DOMAIN", "a-b-", nullptr},
      {"TARNVELLE_DOMAIN", "0zone", nullptr},
      {"TARNVELLE_DOMAIN", "-corp",
       "cluster config: TARNVELLE_DOMAIN: \"-corp\" не DNS-label ([a-z0-9][a-z0-9-]* ≤63)"},
      {"TARNVELLE_DOMAIN", "Corp",
       "cluster config: TARNVELLE_DOMAIN: \"Corp\" не DNS-label ([a-z0-9][a-z0-9-]* ≤63)"},
      {"TARNVELLE_DOMAIN", "corp.lan",
       "cluster config: TARNVELLE_DOMAIN: \"corp.lan\" не DNS-label ([a-z0-9][a-z0-9-]* ≤63)"},
      // subnet
      {"TARNVELLE_WG_SUBNET", "10.77.0.0/16", nullptr},
      {"TARNVELLE_WG_SUBNET", "10.77.0.1/16", nullptr},
      {"TARNVELLE_WG_SUBNET", "128.0.0.0/1", nullptr},
      // A length of 0 is a default route, whatever the address bits say.
      {"TARNVELLE_WG_SUBNET", "0.0.0.0/0",
       "cluster config: TARNVELLE_WG_SUBNET: невалидная подсеть \"0.0.0.0/0\""},
      {"TARNVELLE_WG_SUBNET", "10.99.0.0/0",
       "cluster config: TARNVELLE_WG_SUBNET: невалидная подсеть \"10.99.0.0/0\""},
      {"TARNVELLE_WG_SUBNET", "10.77.0.0",
       "cluster config: TARNVELLE_WG_SUBNET: невалидная подсеть \"10.77.0.0\""},
      {"TARNVELLE_WG_SUBNET", "10.77.0.0/33",
       "cluster config: TARNVELLE_WG_SUBNET: невалидная подсеть \"10.77.0.0/33\""},
      {"TARNVELLE_WG_SUBNET", "10.77.0/16",
       "cluster config: TARNVELLE_WG_SUBNET: невалидная подсеть \"10.77.0/16\""},
      {"TARNVELLE_WG_SUBNET", "10.77.0.0/-1",
       "cluster config: TARNVELLE_WG_SUBNET: невалидная подсеть \"10.77.0.0/-1\""},
      // IPv6 would break tunnel address allocation on every node.
      {"TARNVELLE_WG_SUBNET", "fd00::/64",
       "cluster config: TARNVELLE_WG_SUBNET: невалидная подсеть \"fd00::/64\""},
      // numbers
      {"TARNVELLE_EXIT_FACTOR", "2", nullptr},
      {"TARNVELLE_EXIT_FACTOR", "1.25", nullptr},
      {"TARNVELLE_EXIT_FACTOR", "1e1", nullptr},
      {"TARNVELLE_EXIT_FLOOR_MS", "-0.5", nullptr},
      {"TARNVELLE_EXIT_FACTOR", "1,5",
       "cluster config: TARNVELLE_EXIT_FACTOR: нужен числовой параметр, получено \"1,5\""},
      {"TARNVELLE_EXIT_FLOOR_MS", "inf",
       "cluster config: TARNVELLE_EXIT_FLOOR_MS: нужен числовой параметр, получено \"inf\""},
      {"TARNVELLE_EXIT_FACTOR", "1e999",
       "cluster config: TARNVELLE_EXIT_FACTOR: нужен числовой параметр, получено \"1e999\""},
      // fixed words
      {"TARNVELLE_EXIT_DEFAULT", "allow", nullptr},
      {"TARNVELLE_EXIT_DEFAULT", "Deny",
       "cluster config: TARNVELLE_EXIT_DEFAULT: нужно allow|deny, получено \"Deny\""},
      {"TARNVELLE_CHAINS_SUPPORT", "0", nullptr},
      {"TARNVELLE_CHAINS_SUPPORT", "01",
       "cluster config: TARNVELLE_CHAINS_SUPPORT: нужно 0|1, получено \"01\""},
      {"TARNVELLE_CHAIN_FALLBACK", "deny", nullptr},
      {"TARNVELLE_CHAIN_FALLBACK", "allow",
       "cluster config: TARNVELLE_CHAIN_FALLBACK: нужно direct|deny, получено \"allow\""},
      // host and port
      {"TARNVELLE_EXIT_PROBE_ADDR", "9.9.9.9", nullptr},
      {"TARNVELLE_EXIT_PROBE_ADDR", "9.9.9.9:443", nullptr},
      {"TARNVELLE_EXIT_PROBE_ADDR", "[2001:db8::1]:443", nullptr},
      {"TARNVELLE_CHAIN_PROBE_ADDR", "probe.example:", nullptr},
      {"TARNVELLE_EXIT_PROBE_ADDR", "2001:db8::1",
       "cluster config: TARNVELLE_EXIT_PROBE_ADDR: неверный host:port \"2001:db8::1\""},
      {"TARNVELLE_CHAIN_PROBE_ADDR", "a:b:c",
       "cluster config: TARNVELLE_CHAIN_PROBE_ADDR: неверный host:port \"a:b:c\""},
      {"TARNVELLE_EXIT_PROBE_ADDR", "[::1]",
       "cluster config: TARNVELLE_EXIT_PROBE_ADDR: неверный host:port \"[::1]\""},
      {"TARNVELLE_EXIT_PROBE_ADDR", "[::1:443",
       "cluster config: TARNVELLE_EXIT_PROBE_ADDR: неверный host:port \"[::1:443\""},
      {"TARNVELLE_EXIT_PROBE_ADDR", "h]:1",
       "cluster config: TARNVELLE_EXIT_PROBE_ADDR: неверный host:port \"h]:1\""},
      // integers
      {"TARNVELLE_EXIT_K", "-3", nullptr},
      {"TARNVELLE_EXIT_K", "+3", nullptr},
      {"TARNVELLE_P2P_PROBE_S", "0", nullptr},
      {"TARNVELLE_EXIT_K", "3.0",
       "cluster config: TARNVELLE_EXIT_K: нужен целый параметр, получено \"3.0\""},
      {"TARNVELLE_EXIT_K", "+-3",
       "cluster config: TARNVELLE_EXIT_K: нужен целый параметр, получено \"+-3\""},
      {"TARNVELLE_BFD_LOSS", " 3",
       "cluster config: TARNVELLE_BFD_LOSS: нужен целый параметр, получено \" 3\""},
      {"TARNVELLE_BFD_LOSS", "99999999999999999999",
       "cluster config: TARNVELLE_BFD_LOSS: нужен целый параметр, получено "
       "\"99999999999999999999\""},
  };
  for (const auto& c : cases) {
    auto st = ValidateClusterValue(c.key, c.value);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << c.key << "=" << c.value << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.key << "=" << c.value;
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
  EXPECT_TRUE(ValidateClusterValue("TARNVELLE_DOMAIN", std::string(63, 'a')));
  EXPECT_FALSE(ValidateClusterValue("TARNVELLE_DOMAIN", std::string(64, 'a')));
}

TEST(ClusterKeysTest, SeedValuesSkipInvalidAndEmpty) {
  ::unsetenv("TARNVELLE_EXIT_K");
  ::setenv("TARNVELLE_DOMAIN", "fromenv", 1);
  Set local{{"TARNVELLE_DOMAIN", "fromfile"},
            {"TARNVELLE_EXIT_K", "many"},  // invalid: skipped, not replaced by the default
            {"TARNVELLE_BFD_LOSS", ""},    // empty: the default applies
            {"TARNVELLE_LOG_LEVEL", "debug"}};
  auto seeds = ClusterSeedValues(local);
  ::unsetenv("TARNVELLE_DOMAIN");
  std::map<std::string, std::string> got(seeds.begin(), seeds.end());
  EXPECT_EQ(seeds.size(), 35u);  // neither EXIT_K nor the empty chain probe address
  EXPECT_EQ(got["TARNVELLE_DOMAIN"], "fromenv");
  EXPECT_EQ(got["TARNVELLE_BFD_LOSS"], "3");
  EXPECT_FALSE(got.contains("TARNVELLE_EXIT_K"));
  EXPECT_FALSE(got.contains("TARNVELLE_CHAIN_PROBE_ADDR"));
  EXPECT_FALSE(got.contains("TARNVELLE_LOG_LEVEL"));
  EXPECT_EQ(seeds.front().first, "TARNVELLE_BFD_ENABLED");  // sorted order
}

}  // namespace
}  // namespace tarnvelle::config
