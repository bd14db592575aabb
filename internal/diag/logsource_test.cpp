/*
 * Exercises CurrentLogSource and RedactSecrets through their results alone. The fixture clears the
 * three log variables and holds a configuration tree, so its tests start from the defaults and
 * layer files, variables or a log writer on top. The redaction table needs none of that and runs
 * as a plain test.
 */
#include "diag/logsource.h"

#include <gtest/gtest.h>

#include "config/testing.h"
#include "logx/logx.h"
#include "logx/writer.h"

namespace tarnvelle::diag {
namespace {

class LogSourceTest : public ::testing::Test {
 protected:
  // Values inherited from the shell, or left by setenv in an earlier test of the same process,
  // would override the files a test writes.
  void SetUp() override {
    for (const char* k :
         {"TARNVELLE_LOG_LEVEL", "TARNVELLE_LOG_ROTATE_MB", "TARNVELLE_LOG_ROTATE_KEEP"}) {
      ::unsetenv(k);
    }
  }
  config::testing::TestRoot tree_;
};

TEST_F(LogSourceTest, DefaultsAndJson) {
  nlohmann::ordered_json j = CurrentLogSource();
  EXPECT_EQ(j.dump(), R"({"mode":"journal","file":"","level":"info","rotate_mb":5,"keep":2})");
}

TEST_F(LogSourceTest, ReadsEnvironmentThenServerFiles) {
  tree_.Write(
      "root/etc/default/tarnvelle.conf",
      "TARNVELLE_LOG_LEVEL=debug\nTARNVELLE_LOG_ROTATE_MB=20\nTARNVELLE_LOG_ROTATE_KEEP=7\n");
  LogSource s = CurrentLogSource();
  EXPECT_EQ(s.Level, "debug");
  EXPECT_EQ(s.RotateMB, 20);
  EXPECT_EQ(s.Keep, 7);

  struct Case {
    const char* rotate;
    int64_t want;
  } cases[] = {{"0", 5}, {"-1", 5}, {"big", 5}, {"3", 3}};
  // The file still says 20, yet "0" yields 5: the environment wins over the file first, and only
  // then is its value rejected for the built-in default.
  for (const auto& c : cases) {
    ::setenv("TARNVELLE_LOG_ROTATE_MB", c.rotate, 1);
    EXPECT_EQ(CurrentLogSource().RotateMB, c.want) << c.rotate;
  }
  ::setenv("TARNVELLE_LOG_LEVEL", "shouty", 1);  // not checked against the level names
  EXPECT_EQ(CurrentLogSource().Level, "shouty");
  EXPECT_EQ(CurrentLogSource().Mode, "journal");
  EXPECT_EQ(CurrentLogSource().File, "");
}

TEST(RedactTest, Secrets) {
  // In "compat=1" the match starts at "pat", so "com" is copied as ordinary text. The value "AAA="
  // goes whole, since it runs to the next blank.
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"Token: abc def", "Token=[REDACTED] def"},
      {"compat=1", "compat=[REDACTED]"},  // no word boundary
      {"path=/x", "path=/x"},
      {"secret = s3 private_key=AAA= privatekey:B",
       "secret=[REDACTED] private_key=[REDACTED] "
       "privatekey=[REDACTED]"},
      {"PRIVATE KEY : x", "PRIVATE KEY=[REDACTED]"},
      {"token", "token"},
      {"pat=", "pat="},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactSecrets(c.in), c.want) << c.in;
}

// A process that logs to its own file (the daemon with TARNVELLE_LOG_FILE) names that file, so
// that the log viewer reads it instead of an empty journal.
TEST_F(LogSourceTest, NamesTheLogFileThisProcessWrites) {
  config::testing::TempDir dir;
  const std::string path = (dir.path() / "tarnvelle.log").string();
  auto w = logx::NewRotatingWriter(path, 1, 1);
  ASSERT_TRUE(w) << w.error().text();
  logx::Init({.Level = "info", .JSON = false, .Output = *w});
  LogSource s = CurrentLogSource();
  logx::ResetForTesting();
  EXPECT_EQ(s.Mode, "file");
  EXPECT_EQ(s.File, path);
  // With the file writer no longer the logger's output, the same call reports the journal again.
  EXPECT_EQ(CurrentLogSource().Mode, "journal");
}

}  // namespace
}  // namespace tarnvelle::diag
