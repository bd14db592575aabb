#include "api/patfile.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace tarnvelle::api {
namespace {

namespace fs = std::filesystem;

class PatFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tv-pat-XXXXXX";
    home_ = ::mkdtemp(tmpl);
    file_ = home_ + "/.config/tarnvelle/pat";
  }
  void TearDown() override { fs::remove_all(home_); }

  std::string FileText() {
    std::ifstream in(file_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static mode_t Mode(const std::string& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
  }

  std::string home_, file_;
};

TEST_F(PatFile, EntriesPerClusterAndDefault) {
  ASSERT_TRUE(WritePATFile("", "def0", home_));
  ASSERT_TRUE(WritePATFile("prod", "p1", home_));
  EXPECT_EQ(FileText(), "TARNVELLE_PAT_DEFAULT=def0\nTARNVELLE_PAT_PROD=p1\n");
  ASSERT_TRUE(WritePATFile("Prod", "p2", home_));  // one key for both spellings
  ASSERT_TRUE(WritePATFile("", "def1", home_));    // replaces the default only
  struct {
    const char* cluster;
    const char* want;
  } reads[] = {{"", "def1"}, {"prod", "p2"}, {"PROD", "p2"}, {"staging", ""}};
  for (const auto& r : reads) EXPECT_EQ(ReadPAT(home_, r.cluster), r.want) << r.cluster;
  EXPECT_EQ(FileText(), "TARNVELLE_PAT_DEFAULT=def1\nTARNVELLE_PAT_PROD=p2\n");
}

TEST_F(PatFile, HandWrittenFileReadsByTheRulesAndLosesItsCommentsOnWrite) {
  ASSERT_TRUE(PatPath(home_));
  std::ofstream(file_) << "# mine\n  TARNVELLE_PAT_DEV  =  tok=en  \r\n=x\nnoequals\n";
  EXPECT_EQ(ReadPAT(home_, "dev"), "tok=en");
  ASSERT_TRUE(WritePATFile("prod", "p", home_));
  EXPECT_EQ(FileText(), "TARNVELLE_PAT_DEV=tok=en\nTARNVELLE_PAT_PROD=p\n");
}

TEST_F(PatFile, ModesWhateverTheUmaskAndAnOpenFileIsTightened) {
  mode_t old = ::umask(0);
  ASSERT_TRUE(WritePATFile("a", "t", home_));
  ::umask(old);
  EXPECT_EQ(Mode(home_ + "/.config"), 0700u);
  EXPECT_EQ(Mode(home_ + "/.config/tarnvelle"), 0700u);
  EXPECT_EQ(Mode(file_), 0600u);
  ::chmod(file_.c_str(), 0644);
  ASSERT_TRUE(WritePATFile("b", "t", home_));
  EXPECT_EQ(Mode(file_), 0600u);
}

TEST_F(PatFile, HandedToTheHomeOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing files to another user needs root";
  ASSERT_EQ(::chown(home_.c_str(), 65534, 65534), 0);
  ASSERT_TRUE(WritePATFile("", "t", home_));
  for (const std::string& p : {home_ + "/.config", home_ + "/.config/tarnvelle", file_}) {
    struct stat st;
    ASSERT_EQ(::lstat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u) << p;
    EXPECT_EQ(st.st_gid, 65534u) << p;
  }
}

// Links planted where the daemon writes: nothing is read or written through them.
TEST_F(PatFile, PlantedLinksAreRefused) {
  std::string victim = home_ + "/victim";
  std::ofstream(victim) << "TARNVELLE_PAT_DEFAULT=secret\n";
  struct Case {
    const char* why;
    std::function<void()> plant;
  } cases[] = {
      {"symlink at the file",
       [&] {
         fs::create_directories(home_ + "/.config/tarnvelle");
         fs::create_symlink(victim, file_);
       }},
      {"hard link at the file",
       [&] {
         fs::create_directories(home_ + "/.config/tarnvelle");
         fs::create_hard_link(victim, file_);
       }},
      {"symlink at the directory",
       [&] {
         fs::create_directories(home_ + "/.config");
         fs::create_directory(home_ + "/elsewhere");
         fs::copy_file(victim, home_ + "/elsewhere/pat");
         fs::create_directory_symlink(home_ + "/elsewhere", home_ + "/.config/tarnvelle");
       }},
      {"symlink at .config",
       [&] {
         fs::create_directories(home_ + "/elsewhere/tarnvelle");
         fs::copy_file(victim, home_ + "/elsewhere/tarnvelle/pat");
         fs::create_directory_symlink(home_ + "/elsewhere", home_ + "/.config");
       }},
      {"file at .config", [&] { std::ofstream(home_ + "/.config") << "x"; }},
  };
  for (const auto& c : cases) {
    fs::remove_all(home_ + "/.config");
    fs::remove_all(home_ + "/elsewhere");
    c.plant();
    EXPECT_EQ(ReadPAT(home_, ""), "") << c.why;
    EXPECT_FALSE(WritePATFile("", "new", home_)) << c.why;
    std::ifstream in(victim);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, "TARNVELLE_PAT_DEFAULT=secret\n") << c.why;
  }
  fs::remove_all(home_ + "/.config");
  auto st = WritePATFile("", "t", home_ + "/victim");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("pat: mkdir: ")) << st.error().text();
}

// A file far larger than any token file is read as empty and never rewritten (a sparse one
// costs the test nothing on disk).
TEST_F(PatFile, AHugeFileIsNeitherReadNorWritten) {
  ASSERT_TRUE(WritePATFile("", "def0", home_));
  ASSERT_EQ(::truncate(file_.c_str(), off_t(1) << 32), 0);
  EXPECT_EQ(ReadPAT(home_, ""), "");
  auto st = WritePATFile("prod", "p1", home_);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("файл слишком велик"), std::string::npos) << st.error().text();
  EXPECT_EQ(fs::file_size(file_), uintmax_t(1) << 32) << "left as it was";
}

// A write that fails part way (here the file size limit, as a full disk would) reports the error
// and leaves the file as it was, with no temporary file beside it.
TEST_F(PatFile, AFailedWriteKeepsTheOldEntries) {
  ASSERT_TRUE(WritePATFile("", "def0", home_));
  ASSERT_TRUE(WritePATFile("prod", "p1", home_));
  const std::string before = FileText();
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{1024, 1024};
    if (::setrlimit(RLIMIT_FSIZE, &lim) != 0) ::_exit(2);
    ::_exit(WritePATFile("big", std::string(4096, 't'), home_) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the write beyond the limit did not fail";
  EXPECT_EQ(FileText(), before);
  EXPECT_EQ(ReadPAT(home_, "prod"), "p1");
  EXPECT_EQ(ReadPAT(home_, ""), "def0");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(home_ + "/.config/tarnvelle"))
    names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"pat"});
}

TEST_F(PatFile, BadHomesAndNames) {
  struct Case {
    std::string home;
    std::string cluster;
    std::string token;
    std::string error_prefix;
  } cases[] = {
      {"", "", "t", "pat: нет HOME"},
      {"relative/home", "", "t", "pat: mkdir: "},
      {"/nonexistent-tv-home", "", "t", "pat: mkdir: "},
      {"", "a=b", "t", "pat: имя кластера \"a=b\" недопустимо"},
      {"", "a\nTARNVELLE_PAT_DEFAULT", "t", "pat: имя кластера "},
      {"", "a b", "t", "pat: имя кластера "},
      {"", "../x", "t", "pat: имя кластера "},
      {"", "..", "t", "pat: имя кластера "},
      {"", std::string(65, 'x'), "t", "pat: имя кластера "},
      {"", "", "tok\nTARNVELLE_PAT_X=y", "pat: токен содержит недопустимые символы"},
  };
  for (auto c : cases) {
    if (c.home.empty() && c.error_prefix != "pat: нет HOME") c.home = home_;
    auto st = WritePATFile(c.cluster, c.token, c.home);
    ASSERT_FALSE(st) << c.home << " " << c.cluster;
    EXPECT_TRUE(st.error().text().starts_with(c.error_prefix)) << st.error().text();
    EXPECT_EQ(ReadPAT(c.home, c.cluster), "");
  }
  struct stat sb;
  EXPECT_NE(::stat(file_.c_str(), &sb), 0) << "a refused write left a file";
}

TEST_F(PatFile, ConcurrentWritesKeepEveryEntry) {
  constexpr int kWriters = 16;
  std::vector<std::thread> ts;
  for (int i = 0; i < kWriters; ++i) {
    ts.emplace_back([&, i] { ASSERT_TRUE(WritePATFile("c" + std::to_string(i), "t", home_)); });
  }
  for (auto& t : ts) t.join();
  for (int i = 0; i < kWriters; ++i) EXPECT_EQ(ReadPAT(home_, "c" + std::to_string(i)), "t") << i;
}

TEST(PatHome, OnlyTheSuperuserNamesAnotherHome) {
  passwd* nobody = ::getpwnam("nobody");
  if (!nobody) GTEST_SKIP() << "no user nobody here";
  const uid_t uid = nobody->pw_uid;
  const std::string own = nobody->pw_dir;
  EXPECT_EQ(PATHome({uid}, "/home/someone-else"), own);
  EXPECT_EQ(PATHome({uid}, ""), own);
  EXPECT_EQ(PATHome({0}, "/srv/admin"), "/srv/admin");
  EXPECT_EQ(PATHome({}, "/srv/admin"), "");
}

}  // namespace
}  // namespace tarnvelle::api
