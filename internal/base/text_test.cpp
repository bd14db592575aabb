#include "base/text.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace tarnvelle::base {
namespace {

TEST(Quote, MatchesGoQuoting) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"VERSION", "\"VERSION\""},
      {"", "\"\""},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"tab\tnl\n", R"("tab\tnl\n")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"узел", "\"узел\""},  // printable Unicode stays as it is
      {"\xff"
       "a",
       R"("\xffa")"},                   // invalid UTF-8 byte
      {"\xc2\xa0", R"("\u00a0")"},      // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},  // line separator
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(FormatDuration, MatchesGoDurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    std::string want;
  } cases[] = {
      {0s, "0s"},
      {500ms, "500ms"},
      {90s, "1m30s"},
      {1h, "1h0m0s"},
      {1500ms, "1.5s"},
      {100ns, "100ns"},
      {1500ns, "1.5µs"},
      {-3s, "-3s"},
      {25s, "25s"},
      {2h + 3min + 4s + 50ms, "2h3m4.05s"},
      {std::chrono::nanoseconds(1'234'567), "1.234567ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

TEST(RFC3339, FormatsUtcSecondsAndParsesOffsets) {
  const Time t = Time(std::chrono::seconds(1766325247));  // 2025-12-21T13:54:07Z
  EXPECT_EQ(FormatRFC3339(t + 999ms), "2025-12-21T13:54:07Z");
  // Unix seconds past what nanoseconds hold still have their dates.
  const std::pair<int64_t, const char*> unix_cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59Z"},
      {1766325247, "2025-12-21T13:54:07Z"},
      {11234567890, "2326-01-04T17:18:10Z"},
      {253402300799, "9999-12-31T23:59:59Z"},
      {INT64_MAX, "292277026596-12-04T15:30:07Z"},
  };
  for (const auto& [secs, want] : unix_cases) EXPECT_EQ(FormatUnixRFC3339(secs), want) << secs;
  EXPECT_EQ(ParseRFC3339("2025-12-21T13:54:07Z"), t);
  EXPECT_EQ(ParseRFC3339("2025-12-21T16:54:07+03:00"), t);
  EXPECT_EQ(ParseRFC3339("2025-12-21T13:54:07.5Z"), t + 500ms);
  for (const char* bad : {"", "2025-12-21", "2025-12-21T13:54:07", "2025-02-30T00:00:00Z",
                          "2025-12-21T13:54:07Zjunk", "2025-12-21 13:54:07Z",
                          // Outside what 64 bits of nanoseconds hold (a fuzzer's find).
                          "2262-04-11T23:47:17Z", "9999-12-31T23:59:59Z", "1677-09-21T00:12:43Z",
                          "0000-01-01T00:00:00Z", "2262-04-11T23:47:16.9Z"})
    EXPECT_FALSE(ParseRFC3339(bad).has_value()) << bad;
  EXPECT_EQ(ParseRFC3339("2262-04-11T23:47:16Z"), Time(std::chrono::seconds(9223372036)));
  EXPECT_EQ(ParseRFC3339("1677-09-21T00:12:44Z"), Time(std::chrono::seconds(-9223372036)));
}

// One rule for every reader: ASCII and Unicode white space at both ends; invalid or overlong
// UTF-8 and other runes stay.
TEST(TrimSpace, TrimsUnicodeWhiteSpaceOnly) {
  struct {
    std::string in, want;
  } cases[] = {
      {" \t debug\r\n", "debug"},
      {"\u00a0\u3000info\u2028\u0085", "info"},
      {"\u2009a b\u202f", "a b"},
      {"\u200bx\u200b", "\u200bx\u200b"},  // a zero-width space is no white space
      {"\xc2", "\xc2"},                    // a cut sequence
      {"\xc0\xa0x", "\xc0\xa0x"},          // an overlong space
      {"\xe3\x80\x80", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);
}

}  // namespace
}  // namespace tarnvelle::base
