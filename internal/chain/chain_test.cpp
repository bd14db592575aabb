/*
 * Checks the chain model with tables of inputs and expected results: parsing a declaration, its
 * stored form, its validation against a set of nodes, and the choice of a path and of the next
 * hops. Error texts are compared whole, so a change in their wording fails here as well.
 * Validation cases are written as text and go through the parser first, so a parser fault shows up
 * there too.
 */
#include "chain/chain.h"

#include <gtest/gtest.h>

namespace tarnvelle::chain {
namespace {

using Names = std::vector<std::string>;

// Spaces around names and empty pieces between commas vanish, so "h1:m1: , ," ends in an empty
// exit segment and fails for that. Only the middle may be empty, and a text that is not blank
// needs exactly two colons.
TEST(ChainParse, Forms) {
  struct Case {
    std::string text;
    Declaration want;
    std::string err;  // empty: success
  } cases[] = {
      {"   ", {}, ""},
      {" h1 , h2 ::x1", {{"h1", "h2"}, {}, {"x1"}}, ""},
      {"h1:m1,m2:x1,x2", {{"h1"}, {"m1", "m2"}, {"x1", "x2"}}, ""},
      {"h1:x1", {}, "декларация chain: ожидалось <entry>:<middle>:<exit>, получили \"h1:x1\""},
      {"h1:m:x:y",
       {},
       "декларация chain: ожидалось <entry>:<middle>:<exit>, получили \"h1:m:x:y\""},
      {":m1:x1", {}, "декларация chain: пустой сегмент entry (\":m1:x1\")"},
      {"h1:m1:", {}, "декларация chain: пустой сегмент exit (\"h1:m1:\")"},
      {"h1:m1: , ,", {}, "декларация chain: пустой сегмент exit (\"h1:m1: , ,\")"},
      {"h1,h1::x1", {}, "декларация chain: узел \"h1\" повторяется в entry"},
      {"h1:m,m:x1", {}, "декларация chain: узел \"m\" повторяется в middle"},
      {"h1::x,x", {}, "декларация chain: узел \"x\" повторяется в exit"},
      // A name in two segments passes here; validation refuses it.
      {"h1:h1:x1", {{"h1"}, {"h1"}, {"x1"}}, ""},
  };
  for (const auto& c : cases) {
    auto d = ParseDeclaration(c.text);
    if (c.err.empty()) {
      // ASSERT leaves the test at once, so the value of a failed result is never read.
      ASSERT_TRUE(d) << c.text << ": " << d.error().text();
      EXPECT_EQ(*d, c.want) << c.text;
    } else {
      ASSERT_FALSE(d) << c.text;
      EXPECT_EQ(d.error().text(), c.err);
    }
  }
}

TEST(ChainDeclaration, TextAndStoredForms) {
  auto d = ParseDeclaration(" h1 , h2 ::x1");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->String(), "h1,h2::x1");
  EXPECT_EQ(EncodeDeclaration(*d), R"({"entry":["h1","h2"],"middle":null,"exit":["x1"]})");
  EXPECT_EQ(ParseDeclaration(d->String()).value(), *d);
  EXPECT_EQ(DecodeDeclaration(EncodeDeclaration(*d)).value(), *d);
  EXPECT_EQ(EncodeDeclaration({}), R"({"entry":null,"middle":null,"exit":null})");
  EXPECT_TRUE(DecodeDeclaration(EncodeDeclaration({})).value().Empty());
  EXPECT_EQ(Declaration{}.String(), "");
  EXPECT_EQ(DecodeDeclaration(R"({"Entry":["a"],"EXIT":["b"]})").value(),
            (Declaration{{"a"}, {}, {"b"}}));
  // Refused in turn: an array instead of an object, a number as a name, and text that is no JSON.
  EXPECT_FALSE(DecodeDeclaration("[1]"));
  EXPECT_FALSE(DecodeDeclaration(R"({"entry":[1]})"));
  EXPECT_FALSE(DecodeDeclaration("not json"));
}

TEST(ChainPathRecord, StoredForm) {
  PathRecord p{{"h1", "x1"}, "canonical", 1700000000};
  EXPECT_EQ(EncodePath(p), R"({"path":["h1","x1"],"reason":"canonical","ts":1700000000})");
  EXPECT_EQ(DecodePath(EncodePath(p)).value(), p);
  EXPECT_EQ(EncodePath({{}, "fallback:deny", 5}), R"({"path":[],"reason":"fallback:deny","ts":5})");
  EXPECT_TRUE(p.Active());
  // Both conditions count: a hop under a fallback reason does not make the record active, nor does
  // a good reason without a hop.
  EXPECT_FALSE((PathRecord{{"h1"}, "fallback:direct", 0}).Active());
  EXPECT_FALSE((PathRecord{{}, "canonical", 0}).Active());
  EXPECT_FALSE(DecodePath(R"({"path":"h1"})"));
  // A time stamp that does not fit 64 signed bits is refused, not wrapped into a negative one.
  auto big = DecodePath(R"({"path":[],"ts":18446744073709551615})");
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().text(), "json: ts: ожидалось целое");
}

TEST(ChainValidate, Checks) {
  // The fields are role, enabled and exit node. `leaf` is a spoke that may be an exit, `sp` one
  // that may not, and `hoff` a hub that is switched off.
  const NodeInfos nodes = {
      {"h1", {"hub", true, false}},    {"h2", {"hub", true, true}},
      {"hoff", {"hub", false, false}}, {"obs", {"observer", true, false}},
      {"leaf", {"spoke", true, true}}, {"sp", {"spoke", true, false}},
      {"x1", {"hub", true, true}},     {"x2", {"hub", true, false}},
      {"m1", {"hub", true, false}},    {"m2", {"hub", true, false}},
      {"m3", {"hub", true, false}},    {"m4", {"hub", true, false}},
      {"m5", {"hub", true, false}},    {"m6", {"hub", true, false}},
      {"m7", {"hub", true, false}},
  };
  struct Case {
    std::string decl, primary;
    // A path's length is entry, middles and exit: with 0, which selects the ceiling of 8, seven
    // middles make 9 and are refused, six make 8 and are accepted. With 4, three middles already
    // make 5.
    int max;
    std::string err;
  } cases[] = {
      {"h1:m1:x1", "", 4, ""},
      {"h1:m1:x1", "ghost", 4, "chain: primary hub \"ghost\" не существует"},
      {"h1:m1:x1", "hoff", 4, "chain: primary hub \"hoff\" не является enabled hub"},
      {"h1:m1:x1", "sp", 4, "chain: primary hub \"sp\" не является enabled hub"},
      {"h1:h1:x1", "", 4,
       "chain: узел \"h1\" повторяется на сегментах декларации (путь ацикличен)"},
      {"h1:ghost:x1", "", 4, "chain: узел \"ghost\" (в middle) не существует в кластере"},
      {"h1:obs:x1", "", 4,
       "chain: узел \"obs\" (в middle) должен быть hub (role=hub), а не \"observer\""},
      {"h1::leaf", "", 4, ""},
      {"leaf::x1", "", 4,
       "chain: узел \"leaf\" (в entry) должен быть hub (role=hub), а не \"spoke\""},
      {"h1::sp", "", 4, "chain: узел \"sp\" (в exit) должен быть hub (role=hub), а не \"spoke\""},
      {"hoff::x1", "", 4, "chain: узел \"hoff\" выключен (enabled=off)"},
      {"h1::x1,x2", "", 4, "chain: последний хоп \"x2\" обязан быть exit-нодой (nodes.exit_node)"},
      {"h1:m1,m2,m3,m4,m5,m6,m7:x1", "", 0,
       "chain: длина пути 9 превышает жёсткий потолок 8 (AC-CHAIN-12), middle=[m1 m2 m3 m4 m5 m6 "
       "m7]"},
      {"h1:m1,m2,m3:x1", "", 4, "chain: длина пути 5 превышает TARNVELLE_CHAIN_MAX_HOPS=4"},
      {"h1:m1,m2,m3,m4,m5,m6:x1", "", 0, ""},
  };
  for (const auto& c : cases) {
    auto d = ParseDeclaration(c.decl);
    ASSERT_TRUE(d) << c.decl;
    auto st = d->Validate(nodes, c.primary, c.max);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.decl << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.decl;
      EXPECT_EQ(st.error().text(), c.err);
    }
  }
  // An empty declaration is valid even with no nodes and an unknown primary hub, which fails a
  // filled one.
  EXPECT_TRUE(Declaration{}.Validate({}, "ghost", 1));

  // The spoke whose chain it is never serves on it, not even as the exit node it is.
  const std::pair<const char*, const char*> own[] = {
      {"h1::leaf", "chain: узел \"leaf\" (в exit) — сама спица, путь не может вести к ней"},
      {"leaf::x1", "chain: узел \"leaf\" (в entry) — сама спица, путь не может вести к ней"},
      {"h1::x1,leaf", "chain: узел \"leaf\" (в exit) — сама спица, путь не может вести к ней"},
  };
  for (const auto& [decl, err] : own) {
    // The last argument names the chain's own spoke. `leaf` passes as an exit in the table above,
    // where no spoke is named.
    auto st = ParseDeclaration(decl)->Validate(nodes, "", 4, "leaf");
    ASSERT_FALSE(st) << decl;
    EXPECT_EQ(st.error().text(), err);
  }
  EXPECT_TRUE(ParseDeclaration("h1::leaf")->Validate(nodes, "", 4, "sp")) << "another spoke's exit";
}

TEST(ChainCanonicalPath, Choice) {
  const Declaration d{{"h1", "h2"}, {"m1", "m2"}, {"x1", "x2"}};
  // In the third case h1 and m1 are absent and so skipped, and the preference puts x2 before x1.
  // In the fourth x2 is dead, so x1 is taken; in the fifth `zz` is no declared exit and the
  // declared order decides.
  struct Case {
    std::map<std::string, bool, std::less<>> alive;
    Names pref;
    bool found;
    Names want;
  } cases[] = {
      {{{"h1", false}, {"m1", true}, {"x1", true}}, {}, false, {}},  // no live entry
      {{{"h1", true}, {"x1", false}}, {}, false, {}},                // no live exit
      {{{"h2", true}, {"m2", true}, {"x1", true}, {"x2", true}},
       {"x2", "x1"},
       true,
       {"h2", "m2", "x2"}},
      {{{"h1", true}, {"x1", true}, {"x2", false}}, {"x2", "x1"}, true, {"h1", "x1"}},
      {{{"h1", true}, {"m1", true}, {"m2", true}, {"x2", true}, {"x1", true}},
       {"zz"},
       true,
       {"h1", "m1", "m2", "x1"}},
  };
  for (const auto& c : cases) {
    Names path;
    EXPECT_EQ(CanonicalPath(d, c.alive, c.pref, &path), c.found);
    if (c.found) {
      EXPECT_EQ(path, c.want);
    }
  }
}

TEST(ChainNextCandidates, Positions) {
  const Declaration d{{"h1", "h2"}, {"m1"}, {"x1", "x2"}};
  const Names path = {"h1", "m1", "x1"};
  // The rest of the path after m1 is x1; the other declared exit, x2, is added behind it.
  EXPECT_EQ(NextCandidates(d, path, "m1"), (Names{"x1", "x2"}));
  EXPECT_EQ(NextCandidates(d, path, "h1"), (Names{"m1", "x1", "x2"}));
  // The path's last hop has nobody after it, so x2 is not offered either.
  EXPECT_EQ(NextCandidates(d, path, "x1"), Names{});
  // A hub off the path gets the whole path and then the entries not yet in it; without a path,
  // just the entries.
  EXPECT_EQ(NextCandidates(d, path, "h9"), (Names{"h1", "m1", "x1", "h2"}));
  EXPECT_EQ(NextCandidates(d, {}, "h9"), (Names{"h1", "h2"}));
}

}  // namespace
}  // namespace tarnvelle::chain
