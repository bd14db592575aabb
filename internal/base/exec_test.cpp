#include "base/exec.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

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

// A command's own entries replace the inherited ones of the same name and leave the rest.
TEST(SystemRunner, CommandEnvironmentOverridesTheInheritedOne) {
  ::setenv("TV_EXEC_KEPT", "kept", 1);
  ::setenv("TV_EXEC_SET", "inherited", 1);
  SystemRunner r;
  auto res = r.Run({.argv = {"sh", "-c", "echo $TV_EXEC_KEPT $TV_EXEC_SET $TV_EXEC_NEW; env"},
                    .env = {"TV_EXEC_SET=own", "TV_EXEC_NEW=new"}});
  ::unsetenv("TV_EXEC_KEPT");
  ::unsetenv("TV_EXEC_SET");
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_TRUE(res->out.starts_with("kept own new\n")) << res->out;
  EXPECT_EQ(res->out.find("TV_EXEC_SET=inherited"), std::string::npos) << res->out;
}

TEST(SystemRunner, MissingProgramIsAnError) {
  SystemRunner r;
  auto res = r.Run({.argv = {"tarnvelle-no-such-program"}});
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().Contains("tarnvelle-no-such-program"));
}

// A program is taken only from the command's own directories, never from PATH: a directory put
// first on PATH cannot slip its own "sh" in.
TEST(SystemRunner, BareNamesComeFromTheFixedDirectoriesOnly) {
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("tv-exec-{}", getpid());
  std::filesystem::create_directories(dir);
  const auto fake = dir / "tv-exec-decoy";
  std::ofstream(fake) << "#!/bin/sh\necho decoy\n";
  ::chmod(fake.c_str(), 0755);
  const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", (dir.string() + ":" + old_path).c_str(), 1);

  SystemRunner r;
  auto res = r.Run({.argv = {"tv-exec-decoy"}});
  EXPECT_FALSE(res) << "ran a program found on PATH";
  res = r.Run({.argv = {"tv-exec-decoy"}, .dirs = ToolDirs{}});
  EXPECT_FALSE(res);
  static const std::array<std::string_view, 1> own{"/nonexistent"};
  auto found = FindTool("sh", own);
  EXPECT_FALSE(found);
  found = FindTool("sh", kBinDirs);
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_TRUE(found->starts_with("/usr/bin/") || found->starts_with("/bin/")) << *found;
  // A name with a directory in it does not climb out of the list.
  EXPECT_FALSE(FindTool("../bin/sh", kSbinDirs));
  // An absolute path runs as given.
  res = r.Run({.argv = {fake.string()}});
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->out, "decoy\n");

  ::setenv("PATH", old_path.c_str(), 1);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnvelle::base
