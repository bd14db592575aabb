#include "base/exec.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace tarnvelle::base {
namespace {

TEST(SystemRunner, GivesStatusAndBothOutputsWithoutAShell) {
  SystemRunner r;
  auto res = r.Run({.argv = {"sh", "-c", "echo out; echo err >&2; exit 3"}});
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->exit_code, 3);
  EXPECT_EQ(res->out, "out\n");
  EXPECT_EQ(res->err, "err\n");

  // Arguments reach the program unchanged: no shell expands them.
  res = r.Run({.argv = {"echo", "$(id)", ";", "*"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->out, "$(id) ; *\n");
}

TEST(SystemRunner, FeedsInputAndKillsOnTimeout) {
  SystemRunner r;
  auto res = r.Run({.argv = {"cat"}, .input = "line\n"});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->out, "line\n");

  res = r.Run({.argv = {"sleep", "30"}, .timeout = 100ms});
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->timed_out);
  EXPECT_FALSE(res->ok());
}

TEST(SystemRunner, MissingProgramIsAnError) {
  SystemRunner r;
  auto res = r.Run({.argv = {"tarnvelle-no-such-program"}});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Contains("tarnvelle-no-such-program"));
}

}  // namespace
}  // namespace tarnvelle::base
