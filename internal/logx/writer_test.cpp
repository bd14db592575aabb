/*
 * Runs RotatingWriter on real files in a temporary directory and judges it by what is on disk
 * afterwards: modes, sizes, contents and which archives exist. Files put in place before the
 * writer opens play the part of logs left by an earlier run, which lets the tests start just below
 * the limit. The last test provokes a failure with a path that leads through a plain file.
 */
#include "logx/writer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "config/testing.h"

namespace tarnvelle::logx {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kMiB = 1048576;

class RotatingWriterTest : public ::testing::Test {
 protected:
  std::string P(const std::string& suffix = "") {
    return (tmp_ / "sub/dir/tarnvelle.log") + suffix;
  }
  static std::string Read(const std::string& path) { return config::testing::TempDir::Read(path); }
  static void Put(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
  }

  config::testing::TempDir tmp_;
  // Initialised from tmp_, so it has to stay declared after it.
  const fs::path& dir_ = tmp_.path();
};

TEST_F(RotatingWriterTest, CreatesDirectoryAndFileWithPrivateModes) {
  ::umask(022);
  // A umask of 022 removes only write permission for group and others, which neither 0750 nor 0640
  // grants, so the modes on disk come out exactly as requested.
  auto w = NewRotatingWriter(P(), 1, 1);
  ASSERT_TRUE(w) << w.error().text();
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "sub/dir").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750);
  ASSERT_EQ(::stat(P().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640);
}

TEST_F(RotatingWriterTest, ShiftsArchivesBeforeAnOverflowingWrite) {
  fs::create_directories(dir_ / "sub/dir");
  Put(P(), std::string(kMiB - 500, 'o'));
  Put(P(".1"), "one");
  Put(P(".2"), "two");
  Put(P(".3"), "three");  // the oldest archive is dropped
  auto w = NewRotatingWriter(P(), 1, 3);
  ASSERT_TRUE(w) << w.error().text();
  // Only 500 bytes are left below the 1 MiB limit, so these 1000 force a rotation before the
  // write.
  std::string rec(1000, 'n');
  auto n = (*w)->Write(rec);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1000u);
  EXPECT_EQ(Read(P()), rec);
  EXPECT_EQ(Read(P(".1")), std::string(kMiB - 500, 'o'));
  EXPECT_EQ(Read(P(".2")), "one");
  EXPECT_EQ(Read(P(".3")), "two");
  EXPECT_FALSE(fs::exists(P(".4")));
}

TEST_F(RotatingWriterTest, ExactFitDoesNotRotateOneMoreByteDoes) {
  fs::create_directories(dir_ / "sub/dir");
  Put(P(), std::string(kMiB - 10, 'a'));
  auto w = NewRotatingWriter(P(), 1, 2);
  ASSERT_TRUE(w);
  // 1048566 bytes on disk plus 10 make exactly 1 MiB, which still fits.
  ASSERT_TRUE((*w)->Write(std::string(10, 'b')));
  EXPECT_FALSE(fs::exists(P(".1")));
  EXPECT_EQ(fs::file_size(P()), static_cast<uintmax_t>(kMiB));
  ASSERT_TRUE((*w)->Write("c"));
  EXPECT_EQ(fs::file_size(P(".1")), static_cast<uintmax_t>(kMiB));
  EXPECT_EQ(Read(P()), "c");
}

TEST_F(RotatingWriterTest, DefaultsAndTwoArchives) {
  auto w = NewRotatingWriter(P(), 0, 0);
  ASSERT_TRUE(w);
  EXPECT_EQ((*w)->max_bytes(), 5 * kMiB);
  EXPECT_EQ((*w)->keep(), 2);
  // A record larger than the limit still goes whole into a fresh file.
  std::string big(5 * kMiB + 1, 'x');
  // The big record overflows and moves "first" to ".1". "third" overflows in turn, so "first" goes
  // on to ".2" and the big record to ".1"; "fourth" then fits beside "third".
  ASSERT_TRUE((*w)->Write("first\n"));
  ASSERT_TRUE((*w)->Write(big));
  ASSERT_TRUE((*w)->Write("third\n"));
  ASSERT_TRUE((*w)->Write("fourth\n"));
  EXPECT_EQ(Read(P()), "third\nfourth\n");
  EXPECT_EQ(Read(P(".1")), big);
  EXPECT_EQ(Read(P(".2")), "first\n");
  // Rotates again: "first" is dropped, the earlier big record moves to ".2" and the two short ones
  // become ".1".
  ASSERT_TRUE((*w)->Write(big));
  EXPECT_EQ(Read(P(".2")), big);
  EXPECT_EQ(Read(P(".1")), "third\nfourth\n");
  EXPECT_FALSE(fs::exists(P(".3")));
}

TEST_F(RotatingWriterTest, CloseThenWriteReopens) {
  auto w = NewRotatingWriter(P(), 1, 2);
  ASSERT_TRUE(w);
  ASSERT_TRUE((*w)->Write("a"));
  ASSERT_TRUE((*w)->Close());
  ASSERT_TRUE((*w)->Close());  // closing twice is harmless
  ASSERT_TRUE((*w)->Write("b"));
  // The file is reopened for appending, so the earlier byte survives.
  EXPECT_EQ(Read(P()), "ab");
}

TEST_F(RotatingWriterTest, OpenFailureIsReported) {
  fs::create_directories(dir_);
  Put((dir_ / "file").string(), "");
  // "file" exists but is no directory, so the writer fails while preparing the directory, before
  // it tries to open the log, and the error names that path.
  auto w = NewRotatingWriter((dir_ / "file/tarnvelle.log").string(), 1, 2);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Contains("file")) << w.error().text();
}

}  // namespace
}  // namespace tarnvelle::logx
