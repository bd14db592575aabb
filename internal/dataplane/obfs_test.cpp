#include "dataplane/obfs.h"

#include <gtest/gtest.h>

#include <set>

namespace tarnvelle::dataplane {
namespace {

TEST(GenerateObfuscation, StaysWithinRangesAndCoversThem) {
  std::set<uint32_t> jc_seen, s_seen;
  for (int i = 0; i < 4000; ++i) {
    auto o = GenerateObfuscation();
    ASSERT_TRUE(o.has_value()) << o.error().text();
    EXPECT_EQ(o->Jmin, 8u);
    EXPECT_EQ(o->Jmax, 80u);
    ASSERT_TRUE(o->HeaderProtectionKey.has_value());
    EXPECT_EQ(o->HeaderProtectionKey->size(), 32u);
    jc_seen.insert(o->Jc);
    for (uint32_t s : {o->S1, o->S2, o->S3, o->S4}) s_seen.insert(s);
    const std::set<uint32_t> h = {o->H1, o->H2, o->H3, o->H4};
    EXPECT_EQ(h.size(), 4u) << "H values must be distinct";
    EXPECT_GE(*h.begin(), 5u);
    EXPECT_LE(*h.rbegin(), 2147483647u);
  }
  // Every value of the ranges shows up, and nothing outside them.
  EXPECT_EQ(jc_seen.size(), 9u);
  EXPECT_EQ(*jc_seen.begin(), 4u);
  EXPECT_EQ(*jc_seen.rbegin(), 12u);
  EXPECT_EQ(s_seen.size(), 136u);
  EXPECT_EQ(*s_seen.begin(), 15u);
  EXPECT_EQ(*s_seen.rbegin(), 150u);
}

ObfuscationParams Sample() {
  ObfuscationParams o;
  o.Jc = 4;
  o.Jmin = 8;
  o.Jmax = 80;
  o.S1 = 15;
  o.S2 = 16;
  o.S3 = 150;
  o.S4 = 17;
  o.H1 = 5;
  o.H2 = 2147483647;
  o.H3 = 4294967295u;
  o.H4 = 123456;
  return o;
}

TEST(ObfuscationJSON, ExactTextForEachKeyForm) {
  struct Case {
    const char* why;
    std::optional<std::string> key;
    std::string hpk;
  } cases[] = {
      {"absent key is null", std::nullopt, "null"},
      {"empty key is the empty string", std::string(), "\"\""},
      {"bytes are standard Base64 with padding", std::string(32, '\xff'),
       "\"//////////////////////////////////////////8=\""},
  };
  for (const auto& c : cases) {
    ObfuscationParams o = Sample();
    o.HeaderProtectionKey = c.key;
    const std::string text = ObfuscationToJSON(o);
    EXPECT_EQ(text,
              "{\"Jc\":4,\"Jmin\":8,\"Jmax\":80,\"S1\":15,\"S2\":16,\"S3\":150,\"S4\":17,"
              "\"H1\":5,\"H2\":2147483647,\"H3\":4294967295,\"H4\":123456,\"Hpk\":" +
                  c.hpk + "}")
        << c.why;
    auto back = ObfuscationFromJSON(text);
    ASSERT_TRUE(back.has_value()) << c.why << ": " << back.error().text();
    EXPECT_EQ(*back, o) << c.why;
  }
}

TEST(ObfuscationJSON, GeneratedRecordsRoundTrip) {
  for (int i = 0; i < 50; ++i) {
    auto o = GenerateObfuscation();
    ASSERT_TRUE(o.has_value());
    auto back = ObfuscationFromJSON(ObfuscationToJSON(*o));
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, *o);
  }
}

TEST(ObfuscationJSON, DecodesLeniently) {
  struct Case {
    const char* why;
    const char* text;
    ObfuscationParams want;
  };
  ObfuscationParams lower;
  lower.Jc = 7;
  lower.Jmin = 8;
  lower.H4 = 99;
  lower.HeaderProtectionKey = "abc";
  ObfuscationParams unchecked;
  unchecked.Jmin = 90;
  unchecked.Jmax = 10;
  unchecked.H1 = 5;
  unchecked.H2 = 5;
  ObfuscationParams later_wins;
  later_wins.S1 = 2;
  const Case cases[] = {
      {"empty object is no obfuscation", "{}", ObfuscationParams{}},
      {"key names match regardless of case", R"({"jc":7,"JMIN":8,"h4":99,"hPK":"YWJj"})", lower},
      {"unknown keys are ignored", R"({"Jc":0,"Extra":[1,2],"Note":"x"})", ObfuscationParams{}},
      {"values are not range-checked", R"({"Jmin":90,"Jmax":10,"H1":5,"H2":5})", unchecked},
      {"null leaves a number zero and the key absent", R"({"Jc":null,"Hpk":null})",
       ObfuscationParams{}},
      {"the later spelling of a field wins", R"({"S1":1,"s1":2})", later_wins},
  };
  for (const auto& c : cases) {
    auto got = ObfuscationFromJSON(c.text);
    ASSERT_TRUE(got.has_value()) << c.why << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.why;
  }
}

TEST(ObfuscationJSON, RejectsBadValues) {
  const struct {
    const char* why;
    const char* text;
  } cases[] = {
      {"negative number", R"({"H1":-1})"},
      {"above 32 bits", R"({"H1":4294967296})"},
      {"far above 64 bits", R"({"Jc":1e30})"},
      {"fractional", R"({"S2":1.5})"},
      {"whole number written as a fraction", R"({"S2":1.0})"},
      {"number as text", R"({"Jc":"4"})"},
      {"bad Base64 key", R"({"Hpk":"not base64!"})"},
      {"unpadded Base64 key", R"({"Hpk":"YWJj ZA"})"},
      {"key of the wrong kind", R"({"Hpk":5})"},
      {"not JSON", "{"},
      {"trailing text", R"({} x)"},
      {"not an object", "[1,2]"},
  };
  for (const auto& c : cases) {
    auto got = ObfuscationFromJSON(c.text);
    EXPECT_FALSE(got.has_value()) << c.why;
    if (!got) {
      EXPECT_FALSE(got.error().text().empty()) << c.why;
    }
  }
}

}  // namespace
}  // namespace tarnvelle::dataplane
