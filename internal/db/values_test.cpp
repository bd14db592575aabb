// Node endpoints and node settings: the JSON values kept in node rows.
#include <gtest/gtest.h>

#include "db/endpoints.h"
#include "db/node_settings.h"

namespace tarnvelle::db {
namespace {

TEST(EndpointValidate, ChecksInOrder) {
  struct Case {
    Endpoint e;
    const char* want;  // empty: valid
  } cases[] = {
      {{"", 0, "", 0}, "endpoint: пустой address"},
      {{"", 70000, "UDP", 200}, "endpoint: пустой address"},
      {{"https://h.example", 0, "", 0},
       "endpoint \"https://h.example\": address должен быть IP или DNS-именем без порта и схемы"},
      {{"host:80", 0, "", 0},
       "endpoint \"host:80\": address должен быть IP или DNS-именем без порта и схемы"},
      {{"[::1]", 0, "", 0},
       "endpoint \"[::1]\": address должен быть IP или DNS-именем без порта и схемы"},
      {{"-host", 0, "", 0},
       "endpoint \"-host\": address должен быть IP или DNS-именем без порта и схемы"},
      {{"host.example\n", 0, "", 0},
       "endpoint \"host.example\\n\": address должен быть IP или DNS-именем без порта и схемы"},
      {{"h.example", -1, "", 0}, "endpoint \"h.example\": port -1 вне 0..65535"},
      {{"h.example", 65536, "", 0}, "endpoint \"h.example\": port 65536 вне 0..65535"},
      {{"h.example", 1, "UDP", 101},
       "endpoint \"h.example\": transport \"UDP\" (ожидалось [a-z0-9-]+)"},
      {{"h.example", 1, "", 101}, "endpoint \"h.example\": priority 101 вне 0..100"},
      {{"h.example", 1, "", -1}, "endpoint \"h.example\": priority -1 вне 0..100"},
      {{"300.1.1.1", 0, "", 0}, ""},  // no IP address, but a valid host name
      {{"2001:db8::1", 443, "udp-2", 100}, ""},
      {{"::ffff:10.0.0.1", 65535, "", 0}, ""},
      {{"a", 0, "", 0}, ""},
      {{"10.0.0.1", 0, "", 0}, ""},
  };
  for (const auto& c : cases) {
    auto st = c.e.Validate();
    if (*c.want == '\0') {
      EXPECT_TRUE(st) << c.e.Address << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.e.Address;
      EXPECT_EQ(st.error().text(), c.want);
    }
  }
}

TEST(EndpointHostPort, BracketsOnlyForColons) {
  EXPECT_EQ((Endpoint{"2001:db8::1", 443}).HostPort(), "[2001:db8::1]:443");
  EXPECT_EQ((Endpoint{"2001:db8::1", 0}).HostPort(), "2001:db8::1");
  EXPECT_EQ((Endpoint{"h.example", 51820}).HostPort(), "h.example:51820");
}

TEST(EndpointJson, ParseCases) {
  struct Case {
    const char* text;
    std::vector<Endpoint> want;
  } ok_cases[] = {
      {"", {}},
      {"  \n ", {}},
      {"null", {}},
      {"[]", {}},
      {R"([{"address":"h.example","port":443,"transport":"udp","priority":5}])",
       {{"h.example", 443, "udp", 5}}},
      // Keys match without regard to case; unknown keys are ignored; missing ones stay zero.
      {R"([{"ADDRESS":"10.0.0.1","Port":7,"extra":true},{"address":"b"}])",
       {{"10.0.0.1", 7, "", 0}, {"b", 0, "", 0}}},
  };
  for (const auto& c : ok_cases) {
    auto got = ParseEndpoints(c.text);
    ASSERT_TRUE(got) << c.text << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.text;
  }
  struct Bad {
    const char* text;
    const char* prefix;
  } bad_cases[] = {
      {R"([{"address":"a"},{"address":""}])", "endpoints[1]: endpoint: пустой address"},
      {R"([{"address":"a","port":"443"}])", "endpoints json: json: "},
      {R"([{"address":"a","port":1.5}])", "endpoints json: json: "},
      {R"({"address":"a"})", "endpoints json: json: "},
      {"[{", "endpoints json: json: "},
      // A NUL or control byte after a valid IP (a fuzzer's find).
      {R"([{"address":"10.0.0.1\u0000junk"}])", "endpoints[0]: endpoint \"10.0.0.1\\x00junk\": "},
      {R"([{"address":"10.0.0.1\n"}])", "endpoints[0]: endpoint "},
  };
  for (const auto& c : bad_cases) {
    auto got = ParseEndpoints(c.text);
    ASSERT_FALSE(got) << c.text;
    EXPECT_TRUE(got.error().text().starts_with(c.prefix)) << got.error().text();
  }
}

TEST(EndpointJson, EncodeAndRoundTrip) {
  EXPECT_EQ(EncodeEndpoints({}).value(), "[]");
  EXPECT_EQ(EncodeEndpoints({{"h.example"}}).value(), R"([{"address":"h.example"}])");
  std::vector<Endpoint> eps = {{"2001:db8::1", 443, "udp-2", 100}, {"h.example", 0, "", 7}};
  auto text = EncodeEndpoints(eps);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"([{"address":"2001:db8::1","port":443,"transport":"udp-2","priority":100},)"
                   R"({"address":"h.example","priority":7}])");
  EXPECT_EQ(ParseEndpoints(*text).value(), eps);
  auto bad = EncodeEndpoints({{"a"}, {"b", 1, "TCP"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(),
            "endpoints[1]: endpoint \"b\": transport \"TCP\" (ожидалось [a-z0-9-]+)");
}

TEST(NodeSettingsJson, ParseAndMarshal) {
  for (const char* empty : {"", "  ", "{}", " {} ", "null"}) {
    auto ns = ParseNodeSettings(empty);
    ASSERT_TRUE(ns) << empty;
    EXPECT_TRUE(ns->Params.empty()) << empty;
    EXPECT_EQ(ns->Marshal().value(), "{}");
  }
  for (const char* bad : {"[]", "{", R"({"exit_use":"on"})", R"({"exit_use":{"hard":"yes"}})"}) {
    auto ns = ParseNodeSettings(bad);
    ASSERT_FALSE(ns) << bad;
    EXPECT_TRUE(ns.error().text().starts_with("node_settings: ")) << ns.error().text();
    EXPECT_TRUE(ns.value_or(NodeSettings{}).Params.empty());
  }
  auto ns = ParseNodeSettings(
      R"({"profile_dns":{"Value":"false","SOURCE":"admin","hard":true},"exit_use":{"value":"on"}})");
  ASSERT_TRUE(ns) << ns.error().text();
  EXPECT_EQ(ns->Get("profile_dns"), (Setting{"false", "admin", true}));
  EXPECT_EQ(ns->Get("exit_use"), (Setting{"on", "", false}));
  EXPECT_FALSE(ns->Get("profile_lan"));
  // Names in byte order, all three keys always written.
  auto text = ns->Marshal();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, R"({"exit_use":{"value":"on","source":"","hard":false},)"
                   R"("profile_dns":{"value":"false","source":"admin","hard":true}})");
  EXPECT_EQ(ParseNodeSettings(*text).value(), *ns);
}

TEST(NodeSettingsApplied, DefaultsAndFlags) {
  EXPECT_EQ(NodeSettings{}.AppliedValues(), (Applied{"", false, "", false, true, true, true}));
  NodeSettings ns;
  ns.ApplyAdmin("exit_use", "off", false);
  ns.ApplyAdmin("exit_preferred", "", false);  // empty value: not set
  ns.ApplyAdmin("profile_enabled", "false", false);
  ns.ApplyAdmin("profile_dns", "TRUE", false);  // only lower-case "true" is on
  ns.ApplyAdmin("profile_lan", "", false);      // empty: stays on
  EXPECT_EQ(ns.AppliedValues(), (Applied{"off", true, "", false, false, false, true}));
  ns.ApplyAdmin("profile_dns", "1", false);
  ns.ApplyAdmin("exit_preferred", "c1/x", false);
  EXPECT_EQ(ns.AppliedValues(), (Applied{"off", true, "c1/x", true, false, false, true}));
}

TEST(NodeSettingsApply, HardLockAndClear) {
  NodeSettings ns;
  ns.ApplyAdmin("exit_use", "off", true);
  ns.ApplyAdmin("profile_dns", "false", true);
  ns.ApplyAdmin("profile_lan", "true", false);
  EXPECT_EQ(ns.HardKeys(), (std::vector<std::string>{"exit_use", "profile_dns"}));

  auto refused = ns.ApplySelf("exit_use", "on");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "exit_use: параметр задан админом (hard) — локальный set отклонён; снять может "
            "только админ");
  EXPECT_EQ(ns.Get("exit_use"), (Setting{"off", "admin", true}));

  ns.ClearHard("exit_use");
  EXPECT_EQ(ns.Get("exit_use"), (Setting{"off", "local", false}));
  ns.ClearHard("absent");
  EXPECT_FALSE(ns.Get("absent"));
  auto ok = ns.ApplySelf("exit_use", "on");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Setting{"on", "local", false}));
  EXPECT_EQ(ns.Get("exit_use"), *ok);
  EXPECT_EQ(ns.HardKeys(), (std::vector<std::string>{"profile_dns"}));
  // An unlocked admin value may be overridden by the node.
  EXPECT_TRUE(ns.ApplySelf("profile_lan", "false"));
  EXPECT_EQ(BoolStr(true), "true");
  EXPECT_EQ(BoolStr(false), "false");
}

}  // namespace
}  // namespace tarnvelle::db
