/*
 * Checks the process logger end to end: level names, both line forms, level changes, the start-up
 * environment and the fatal calls. Several tests install an in-memory Writer through Init and
 * compare the collected bytes with literals. The fixture clears the environment variable and
 * rebuilds the logger around each test, because that logger is global and would carry its level
 * and writer into the next one. Fatal calls end the process, so they run in a child that leaves
 * its record in a file for the parent.
 */
#include "logx/logx.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "config/testing.h"

namespace tarnvelle::logx {
namespace {

// Collects every record it is handed.
class Capture : public Writer {
 public:
  base::Result<size_t> Write(std::string_view p) override {
    // Needed because loggers do not serialise their writes: the parallel test enters here from
    // four threads at once.
    std::lock_guard lock(mu_);
    text_ += p;
    ++writes_;
    return p.size();
  }
  std::string text() {
    std::lock_guard lock(mu_);
    return text_;
  }
  int writes() {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  std::mutex mu_;
  std::string text_;
  int writes_ = 0;
};

class LogxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TARNVELLE_LOG_LEVEL");
    // Must follow the unsetenv, since the rebuild reads the variable to choose the level.
    ResetForTesting();
  }
  void TearDown() override {
    ::unsetenv("TARNVELLE_LOG_LEVEL");
    // Also makes the process logger let go of the writer that the test installed.
    ResetForTesting();
  }
  std::shared_ptr<Capture> Use(const std::string& level, bool json) {
    auto c = std::make_shared<Capture>();
    Init({.Level = level, .JSON = json, .Output = c});
    return c;
  }
};

TEST(ParseLevelTest, Names) {
  struct Case {
    const char* in;
    Level level;
    // Tells a parsed "info" from the fallback: "verbose" and "" give kInfo as well, but with
    // false.
    bool ok;
  } cases[] = {
      {"trace", Level::kTrace, true},   {"DEBUG", Level::kDebug, true},
      {"info", Level::kInfo, true},     {"  WARNING \t", Level::kWarn, true},
      {"warn", Level::kWarn, true},     {"Error", Level::kError, true},
      {"fatal", Level::kFatal, true},   {"off", Level::kOff, true},
      {"verbose", Level::kInfo, false}, {"", Level::kInfo, false},
  };
  for (const auto& c : cases) {
    auto [level, ok] = ParseLevel(c.in);
    EXPECT_EQ(level, c.level) << c.in;
    EXPECT_EQ(ok, c.ok) << c.in;
  }
}

TEST_F(LogxTest, ConsoleLines) {
  auto out = Use("trace", false);
  Tracef("t");
  Debugf("d %d", 1);
  Infof("узел %s", "a");
  Warnf("w");
  Errorf("e %v", base::Error("boom"));
  std::string text = out->text();
  static const std::regex line(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\.\d{3} (TRC|DBG|INF|WRN|ERR) .*)");
  std::vector<std::string> tails;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string l = text.substr(start, nl - start);
    EXPECT_TRUE(std::regex_match(l, line)) << l;
    // "2006-01-02 15:04:05.000 " is 24 characters long, so the tail starts at the tag and the
    // comparison does not depend on the clock.
    tails.push_back(l.substr(24));
  }
  EXPECT_EQ(start, text.size());  // every record ends with a line feed
  EXPECT_EQ(tails,
            (std::vector<std::string>{"TRC t", "DBG d 1", "INF узел a", "WRN w", "ERR e boom"}));
  EXPECT_EQ(text.find('\x1b'), std::string::npos);  // never colour codes
  EXPECT_EQ(out->writes(), 5);                      // one write per record
}

TEST_F(LogxTest, JsonLinesAndUnformattedFormats) {
  auto out = Use("info", true);
  Debugf("hidden");
  // Has no arguments, so the text is written as it stands. The next call has one, so its "%%" is
  // formatted down to "%".
  Infof("100%");
  Infof("%d%%", 5);
  Warnf("quote \" and\nline");
  Errorf("e");
  EXPECT_EQ(out->text(),
            "{\"level\":\"info\",\"message\":\"100%\"}\n"
            "{\"level\":\"info\",\"message\":\"5%\"}\n"
            "{\"level\":\"warn\",\"message\":\"quote \\\" and\\nline\"}\n"
            "{\"level\":\"error\",\"message\":\"e\"}\n");
}

TEST_F(LogxTest, InitAndSetLevelRememberNames) {
  auto out = Use("Debug", true);
  EXPECT_EQ(GetLevel(), "Debug");
  Debugf("one");
  Init({.Level = "nonsense", .JSON = true, .Output = out});  // logs at info, keeps the old name
  EXPECT_EQ(GetLevel(), "Debug");
  // Dropped although the remembered name is still "Debug", because the logger that Init just
  // installed runs at info.
  Debugf("two");
  // Changes the level only; the JSON form and the capture carry over, so the later records still
  // arrive in `out`.
  SetLevel("TRACE");
  EXPECT_EQ(GetLevel(), "TRACE");
  Tracef("three");
  SetLevel("loud");  // unknown: nothing changes
  EXPECT_EQ(GetLevel(), "TRACE");
  Tracef("four");
  SetLevel("error");
  Warnf("five");
  Errorf("six");
  EXPECT_EQ(out->text(),
            "{\"level\":\"debug\",\"message\":\"one\"}\n"
            "{\"level\":\"trace\",\"message\":\"three\"}\n"
            "{\"level\":\"trace\",\"message\":\"four\"}\n"
            "{\"level\":\"error\",\"message\":\"six\"}\n");
}

// The check a caller makes before building costly arguments agrees with what is written.
TEST_F(LogxTest, EnabledFollowsTheLevel) {
  const struct {
    const char* level;
    Level asked;
    bool want;
  } cases[] = {
      {"info", Level::kDebug, false}, {"info", Level::kInfo, true},   {"info", Level::kWarn, true},
      {"debug", Level::kDebug, true}, {"trace", Level::kTrace, true}, {"off", Level::kFatal, false},
  };
  for (const auto& c : cases) {
    // The "off" row is false even for kFatal, the highest level a record can be written at,
    // because kOff ranks above it.
    SetLevel(c.level);
    EXPECT_EQ(Enabled(c.asked), c.want) << c.level << " " << static_cast<int>(c.asked);
  }
}

TEST_F(LogxTest, OffWritesNothing) {
  auto out = Use("off", false);
  Errorf("e");
  Infof("i");
  EXPECT_EQ(out->text(), "");
}

TEST_F(LogxTest, StartUpLevelFromEnvironment) {
  ::setenv("TARNVELLE_LOG_LEVEL", "chatty", 1);
  ResetForTesting();
  // "chatty" is no level, so the logger runs at info, but the start-up name is kept as given. No
  // Init follows, so the records below go to standard output as console lines.
  EXPECT_EQ(GetLevel(), "chatty");
  ::testing::internal::CaptureStdout();
  Debugf("dropped");
  Infof("kept");
  // The capture redirects the descriptor itself, so it sees bytes sent with write(2) and not only
  // those printed through stdio.
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("dropped"), std::string::npos);
  EXPECT_NE(out.find(" INF kept\n"), std::string::npos) << out;

  ::unsetenv("TARNVELLE_LOG_LEVEL");
  ResetForTesting();
  EXPECT_EQ(GetLevel(), "info");
}

TEST_F(LogxTest, StdWriterAndStdLogger) {
  auto out = Use("info", true);
  auto n = StdWriter()->Write("a\n\n");
  ASSERT_TRUE(n);
  // Counts "a" and both line feeds, although the record holds only "a".
  EXPECT_EQ(*n, 3u);
  StdLogger().Printf("b %d", 2);
  EXPECT_EQ(out->text(),
            "{\"level\":\"info\",\"message\":\"a\"}\n{\"level\":\"info\",\"message\":\"b 2\"}\n");
}

TEST_F(LogxTest, ParallelRecordsStayWhole) {
  auto out = Use("info", true);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 200; ++i) Infof("t%d i%d", t, i);
    });
  }
  // Swaps the process logger while the others write. Info records pass at both levels and each new
  // logger keeps the same capture, so none of them may go missing.
  threads.emplace_back([] {
    for (int i = 0; i < 50; ++i) SetLevel(i % 2 ? "info" : "debug");
  });
  // Destroying a jthread joins it, so the text is read only after all writers have finished.
  threads.clear();
  std::string text = out->text();
  // Four threads write 200 records each; the level changes write none.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 800);
}

// Fatal records are checked in a child process, which writes them to a file the parent reads.
class FatalTest : public LogxTest {
 protected:
  // Named before the fork, so that parent and child agree on it.
  std::string File() const { return tmp_ / "fatal.log"; }
  std::string Read() { return config::testing::TempDir::Read(File()); }
  // The child leaves through _exit, which runs no destructors, so this object is destroyed in the
  // parent alone.
  config::testing::TempDir tmp_;

  void InitToFile(const std::string& level) {
    auto w = NewRotatingWriter(File(), 1, 1);
    // Abort ends the child by a signal, which ExitedWithCode(1) rejects, so a failed open cannot
    // pass for a fatal exit.
    if (!w) std::abort();
    Init({.Level = level, .JSON = true, .Output = *w});
  }
};

TEST_F(FatalTest, FatalfWritesThenExitsOne) {
  EXPECT_EXIT(
      {
        InitToFile("info");
        Fatalf("stop %q", "x");
      },
      ::testing::ExitedWithCode(1), "");
  // Quoted twice: %q turns x into "x", then the JSON form escapes those two quotes.
  EXPECT_EQ(Read(), "{\"level\":\"fatal\",\"message\":\"stop \\\"x\\\"\"}\n");
}

TEST_F(FatalTest, FatalJoinsValues) {
  EXPECT_EXIT(
      {
        InitToFile("info");
        Fatal("open: ", base::Error("denied"), 1, 2);
      },
      ::testing::ExitedWithCode(1), "");
  // The text "open: " brings its own space, so none is added after it; the error and the two
  // numbers are non-texts and are set apart by single spaces.
  EXPECT_EQ(Read(), "{\"level\":\"fatal\",\"message\":\"open: denied 1 2\"}\n");
}

TEST_F(FatalTest, OffStillExitsOne) {
  EXPECT_EXIT(
      {
        InitToFile("off");
        Fatalf("silent");
      },
      ::testing::ExitedWithCode(1), "");
  // Opening the writer created the file, and the level check then dropped the record. Exit does
  // not depend on that check, so the status is still 1.
  EXPECT_EQ(Read(), "");
}

}  // namespace
}  // namespace tarnvelle::logx
