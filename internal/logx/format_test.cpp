/*
 * Pins down the text that Format and Sprint produce by comparing whole strings with literals. One
 * table runs verbs, flags, widths and precisions, then the marks left in the output for a missing,
 * surplus or mismatched argument. A second test covers how Sprint joins values when there is no
 * format.
 */
#include "logx/format.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace tarnvelle::logx {
namespace {

using namespace std::chrono_literals;

TEST(FormatTest, Verbs) {
  std::array<uint8_t, 3> pin{0xde, 0xad, 0x01};
  // `got` is computed while the table is initialised, so every Format call has run before the loop
  // compares the first row.
  struct Case {
    std::string got;
    const char* want;
  } cases[] = {
      {Format("%d%%", 5), "5%"},
      {Format("%s and %v", "text", std::string("more")), "text and more"},
      {Format("%q", "a\"b\n"), R"("a\"b\n")"},
      {Format("%v", base::Error("db: locked")), "db: locked"},
      {Format("x: %w", base::Error("inner")), "x: inner"},
      {Format("%d %d %d", -7, 42u, int64_t{-9223372036854775807 - 1}),
       "-7 42 -9223372036854775808"},
      {Format("%5d|%-5d|%05d", 42, 42, -42), "   42|42   |-0042"},
      {Format("%x %X %#x", 255, 255, 255), "ff FF 0xff"},
      {Format("%x", pin), "dead01"},
      {Format("%v", pin), "[222 173 1]"},
      {Format("%t %v", true, false), "true false"},
      {Format("%.2f %f", 1.5, 2.0), "1.50 2.000000"},
      {Format("%v %v %v %v", 1.5, 1e6, 123456.0, 0.0001), "1.5 1e+06 123456 0.0001"},
      {Format("%v", 1e-5), "1e-05"},
      {Format("%v", 90s), "1m30s"},
      {Format("%v", 500ms), "500ms"},
      {Format("%-8s|%8s", "ab", "ab"), "ab      |      ab"},
      {Format("%-6s|", "узел"), "узел  |"},  // width counts characters
      {Format("%.3s", "abcdef"), "abc"},
      {Format("%c", 0x416), "Ж"},
      {Format("%d"), "%!d(MISSING)"},
      {Format("%d", "x"), "%!d(string=x)"},
      {Format("a", 1), "a%!(EXTRA int=1)"},
      {Format("100%"), "100%!(NOVERB)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(FormatTest, SprintSpacesOnlyBetweenNonTexts) {
  const Arg args[] = {MakeArg(1),
                      MakeArg(2),
                      MakeArg("x"),
                      MakeArg(3),
                      MakeArg("y"),
                      MakeArg("z"),
                      MakeArg(base::Error("e1")),
                      MakeArg(base::Error("e2"))};
  // A space goes in only where neither neighbour is a text. 1 and 2 are split, "x" touches both 2
  // and 3, "y", "z" and e1 run together, and e1 and e2 are split because errors count as
  // non-texts.
  EXPECT_EQ(Sprint(args), "1 2x3yze1 e2");
}

}  // namespace
}  // namespace tarnvelle::logx
