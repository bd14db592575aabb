// The cleanup command below a test root: what it removes, what it keeps and when it refuses.
#include "cleanup.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>

#include "config/testing.h"
#include "maint_testing.h"

namespace tarnvelle::daemon {
namespace {

namespace fs = std::filesystem;
using testing::Argv;

// A listening Unix socket standing in for a running daemon.
class Listener {
 public:
  explicit Listener(const fs::path& path) {
    fs::create_directories(path.parent_path());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
          ::listen(fd_, 4) == 0;
  }
  ~Listener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

class CleanupTest : public testing::MaintTest {
 protected:
  void SetUp() override {
    ::setenv("TARNVELLE_SOCKET", "/run/tv.sock", 1);
    // No service unit is active unless a test says so.
    runner_.answer = [](const Argv&) { return testing::Exit(3); };
  }

  void Seed(const std::string& rel, const std::string& text = "x") {
    root_.Write("root/var/lib/tarnvelled/" + rel, text);
  }
  ::testing::AssertionResult Cleanup(const Argv& args) { return Check(RunCleanup(args, runner_)); }
};

TEST_F(CleanupTest, RefusesWhileADaemonAnswersOnItsSocket) {
  Seed("clusters/alpha/state.db");
  Seed("state.db");
  Listener daemon(root_.path() / "root/run/tv.sock");
  ASSERT_TRUE(daemon.ok());

  ASSERT_FALSE(Cleanup({"--yes"}));
  EXPECT_EQ(last_error_,
            "cleanup: демон работает (сокет /run/tv.sock отвечает или сервис активен) — "
            "остановите его (systemctl stop tarnvelle) и повторите");
  ASSERT_FALSE(Cleanup({"--yes", "--prune"}));
  EXPECT_EQ(last_error_,
            "cleanup --prune: остановите сервис (systemctl stop tarnvelle) — БД занята демоном");
  EXPECT_TRUE(fs::exists(Data() / "clusters/alpha/state.db"));
  EXPECT_TRUE(fs::exists(Data() / "state.db"));

  // A socket file left behind by a daemon that is gone answers nothing.
  daemon.Close();
  ASSERT_TRUE(Cleanup({"--yes"}));
  EXPECT_FALSE(fs::exists(Data() / "clusters"));
}

TEST_F(CleanupTest, RefusesWhileAServiceUnitIsRunning) {
  struct Case {
    const char* why;
    const char* state;  // of tarnvelled.service; every other unit is inactive
    bool refused;
  } cases[] = {
      {"running", "active", true},
      {"still stopping, with the databases open", "deactivating", true},
      {"in its restart back-off, started again at any moment", "activating", true},
      {"failed: nothing runs", "failed", false},
  };
  for (const auto& c : cases) {
    Seed("state.db");
    runner_.argvs.clear();
    // systemctl as it answers: is-active exits 0 only for an active unit.
    runner_.answer = [&c](const Argv& a) {
      const std::string state = a.back() == "tarnvelled.service" ? c.state : "inactive";
      return testing::Exit(a[1] == "is-active" && state != "active" ? 3 : 0, state + "\n");
    };
    EXPECT_EQ(!Cleanup({"--yes", "--prune"}), c.refused) << c.why;
    EXPECT_EQ(fs::exists(Data() / "state.db"), c.refused) << c.why;
  }
  std::vector<Argv> want;
  for (const char* unit : {"tarnvelle.service", "tarnvelle-spoke.service", "tarnvelle-hub.service",
                           "tarnvelle-observer.service", "tarnvelle-agent.service",
                           "tarnvelled.service", "tarnvelled-agent.service"})
    want.push_back({"show", "-p", "ActiveState", "--value", unit});
  EXPECT_EQ(runner_.Calls("systemctl"), want) << "every unit is asked for its state";
}

TEST_F(CleanupTest, WithoutYesNothingIsDeleted) {
  Seed("clusters/alpha/state.db");
  for (Argv args : {Argv{}, Argv{"--prune"}}) {
    ASSERT_FALSE(Cleanup(args));
    EXPECT_EQ(last_error_, "cleanup: требуется --yes (подтверждение)");
  }
  EXPECT_TRUE(fs::exists(Data() / "clusters/alpha/state.db"));
}

TEST_F(CleanupTest, ProfilesGoInNameOrderAndNoLinkIsFollowed) {
  Seed("identity.cert");
  Seed("clusters/beta/state.db");
  Seed("clusters/alpha/state.db");
  Seed("clusters/alpha/snapshots/1/meta");
  root_.Write("outside/keep", "precious");
  fs::create_directory_symlink(root_.path() / "outside", Data() / "clusters/gamma");
  fs::create_symlink(root_.path() / "outside/keep", Data() / "clusters/alpha/wg.key");
  fs::create_directory_symlink(root_.path() / "outside", Data() / "clusters/beta/snapshots");

  ASSERT_TRUE(Cleanup({"--yes"}));
  const std::string log = log_.text();
  const size_t a = log.find("cleanup: снимаю профиль alpha");
  const size_t b = log.find("cleanup: снимаю профиль beta");
  const size_t g = log.find("cleanup: снимаю профиль gamma");
  ASSERT_NE(a, std::string::npos);
  EXPECT_LT(a, b);
  EXPECT_LT(b, g);
  EXPECT_NE(g, std::string::npos);
  EXPECT_TRUE(log_.Has("cleanup: профили кластера сняты"));
  EXPECT_FALSE(fs::exists(Data() / "clusters"));
  EXPECT_TRUE(fs::exists(Data() / "identity.cert"));
  EXPECT_EQ(config::testing::TempDir::Read(root_.path() / "outside/keep"), "precious");

  ASSERT_TRUE(Cleanup({"--yes"}));
  EXPECT_TRUE(log_.Has("cleanup: узел уже чист (нет clusters/)"));
}

TEST_F(CleanupTest, ProfilesDirectoryThatIsALinkLosesOnlyTheLink) {
  root_.Write("outside/alpha/state.db", "precious");
  fs::create_directories(Data());
  fs::create_directory_symlink(root_.path() / "outside", Data() / "clusters");
  ASSERT_TRUE(Cleanup({"--yes"}));
  EXPECT_FALSE(fs::exists(fs::symlink_status(Data() / "clusters")));
  EXPECT_EQ(config::testing::TempDir::Read(root_.path() / "outside/alpha/state.db"), "precious");
}

TEST_F(CleanupTest, ADataDirectoryThatCannotBeReadIsNoCleanNode) {
  struct Case {
    const char* why;
    mode_t mode;  // of the data directory, which holds a profile
    Argv args;
    const char* error;
  } cases[] = {
      {"unreadable", 0000, {"--yes"}, "cleanup: /var/lib/tarnvelled: permission denied"},
      {"unreadable, all data asked for",
       0000,
       {"--yes", "--prune"},
       "cleanup: /var/lib/tarnvelled: permission denied"},
      {"listed but not searched",
       0400,
       {"--yes"},
       "cleanup: /var/lib/tarnvelled/clusters: permission denied"},
  };
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory whatever its mode";
  Seed("clusters/alpha/state.db");
  for (const auto& c : cases) {
    fs::permissions(Data(), static_cast<fs::perms>(c.mode));
    const bool ok = Cleanup(c.args);
    fs::permissions(Data(), fs::perms(0750));
    ASSERT_FALSE(ok) << c.why;
    EXPECT_EQ(last_error_, c.error) << c.why;
    EXPECT_TRUE(fs::exists(Data() / "clusters/alpha/state.db")) << c.why;
  }
  EXPECT_FALSE(log_.Has("узел уже чист")) << log_.text();
  EXPECT_FALSE(log_.Has("удалены")) << log_.text();
  EXPECT_FALSE(log_.Has("очищен")) << log_.text();
}

TEST_F(CleanupTest, AFileWhereTheDataDirectoryBelongsIsNoCleanNode) {
  // Not a directory: the one case of an unreadable data directory that root meets too.
  root_.Write("root/var/lib/tarnvelled", "x");
  for (Argv args : {Argv{"--yes"}, Argv{"--yes", "--prune"}}) {
    ASSERT_FALSE(Cleanup(args)) << args.size();
    EXPECT_EQ(last_error_, "cleanup: /var/lib/tarnvelled: not a directory");
  }
  EXPECT_FALSE(log_.Has("узел уже чист")) << log_.text();
  EXPECT_FALSE(log_.Has("очищен")) << log_.text();
}

TEST_F(CleanupTest, PruneRemovesTheNodeDataAndKeepsTheLog) {
  for (const char* f : {"state.db", "state.db-wal", "raft.db", "default.cluster", "identity.cert",
                        "identity.key", "admin.key", "tarnvelle.log", "tarnvelle.log.1"})
    Seed(f);
  Seed("snapshots/3-7/state.bin");
  Seed("raft.log/0000000000000001.seg");
  Seed("clusters/alpha/state.db");
  ASSERT_TRUE(Cleanup({"--yes", "--prune"}));
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(Data())) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{"tarnvelle.log", "tarnvelle.log.1"}));
  EXPECT_TRUE(log_.Has("cleanup: данные узла удалены (/var/lib/tarnvelled)"));
  EXPECT_TRUE(log_.Has("cleanup: узел очищен полностью"));
  EXPECT_FALSE(log_.Has("WRN")) << "absent names are no failure: " << log_.text();
}

TEST_F(CleanupTest, PruneWarnsAboutWhatItCannotRemove) {
  Seed("state.db/inner");  // a directory where a file belongs
  Seed("wg.key");
  ASSERT_TRUE(cleanupPruneData("/var/lib/tarnvelled")) << "an entry left behind is only warned of";
  EXPECT_TRUE(log_.Has("cleanup: state.db: remove /var/lib/tarnvelled/state.db: ")) << log_.text();
  EXPECT_FALSE(fs::exists(Data() / "wg.key"));
  EXPECT_TRUE(fs::exists(Data() / "state.db/inner"));
}

}  // namespace
}  // namespace tarnvelle::daemon
