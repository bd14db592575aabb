// Runs the real daemon binary and checks its command switch and logging start-up.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/exec.h"
#include "config/testing.h"

namespace tarnvelle::daemon {
namespace {

namespace fs = std::filesystem;

const char kFullUsage[] =
    "использование: tarnvelled <команда> [аргументы...]\n"
    "\n"
    "команды:\n"
    "  serve      запустить сервер (hub/observer) + спок-профили (hub-as-spoke)\n"
    "  netlink    ручной тест netlink-клиента kernel-модуля (требует root и модуля)\n"
    "  module-check  проверка совместимости kernel-модуля amneziawg (exit 0=ok, 1=несовместим, "
    "2=нет модуля)\n"
    "  ustest     ручной e2e-тест userspace-стека против kernel-хаба\n"
    "  service    установка/управление системным сервисом (install|enable|disable|remove)\n"
    "  cleanup    очистка данных демона\n"
    "  prune      приведение узла к состоянию свежей установки (данные+сеть; конфиг/юнит/бинари "
    "остаются)\n"
    "  help       показать эту справку\n";

class DaemonTest : public ::testing::Test {
 protected:
  // The daemon's environment: every logging key set, so host configuration files do not matter.
  std::vector<std::string> Env(const std::string& log_file) {
    return {"OSTYPE=linux", "TARNVELLE_LOG_LEVEL=info", "TARNVELLE_LOG_FILE=" + log_file,
            "TARNVELLE_DATA_DIR=" + (dir_ / "data").string()};
  }

  base::CommandResult Run(const std::vector<std::string>& args, const std::string& log_file = "0") {
    base::Command cmd;
    cmd.argv = {"env"};
    for (const auto& e : Env(log_file)) cmd.argv.push_back(e);
    cmd.argv.push_back(TARNVELLED_BIN);
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    auto r = base::SystemRunner().Run(cmd);
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : base::CommandResult{};
  }

  static std::string Read(const fs::path& p) { return config::testing::TempDir::Read(p); }

  config::testing::TempDir tmp_;
  const fs::path& dir_ = tmp_.path();
};

TEST_F(DaemonTest, VersionAndHelp) {
  for (auto args : std::vector<std::vector<std::string>>{
           {"version"}, {"-v"}, {"--version"}, {"version", "extra", "args"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_EQ(r.out, "1.0.1~dev-52\n") << args[0];
  }
  for (auto args : std::vector<std::vector<std::string>>{{"help"}, {"-h"}, {"--help", "x"}}) {
    auto r = Run(args);
    EXPECT_EQ(r.exit_code, 0) << args[0];
    EXPECT_EQ(r.out, kFullUsage) << args[0];
  }
}

TEST_F(DaemonTest, MissingAndUnknownCommandsExitOne) {
  struct Case {
    std::vector<std::string> args;
    const char* out;
  } cases[] = {
      {{},
       "{\"level\":\"fatal\",\"message\":\"использование: tarnvelled "
       "serve|netlink|ustest|service|cleanup|prune ...\"}\n"},
      {{"VERSION"}, "{\"level\":\"fatal\",\"message\":\"неизвестная команда \\\"VERSION\\\"\"}\n"},
      {{"Serve"}, "{\"level\":\"fatal\",\"message\":\"неизвестная команда \\\"Serve\\\"\"}\n"},
      {{"a\tb"}, "{\"level\":\"fatal\",\"message\":\"неизвестная команда \\\"a\\\\tb\\\"\"}\n"},
  };
  for (const auto& c : cases) {
    auto r = Run(c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, c.out);
  }
}

TEST_F(DaemonTest, CommandsOfLaterBuildsSayNotAvailable) {
  for (const char* word :
       {"service", "prune", "cleanup", "netlink", "module-check", "ustest"}) {
    auto r = Run({word, "--flag"});
    EXPECT_EQ(r.exit_code, 1) << word;
    EXPECT_EQ(r.out, std::string("{\"level\":\"fatal\",\"message\":\"команда \\\"") + word +
                         "\\\" недоступна в этой сборке\"}\n");
  }
}

TEST_F(DaemonTest, FileSwitchOtherThanZeroWritesTheLogFile) {
  auto r = Run({"nope"}, "false");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  std::string log = Read(dir_ / "data/tarnvelle.log");
  EXPECT_TRUE(log.ends_with(" FTL неизвестная команда \"nope\"\n")) << log;
  EXPECT_EQ(log.size(), 24 + std::string("FTL неизвестная команда \"nope\"\n").size());
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750);
  ASSERT_EQ(::stat((dir_ / "data/tarnvelle.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640);
}

TEST_F(DaemonTest, UnopenableLogFileFallsBackToJsonOnStdout) {
  std::ofstream(dir_ / "data") << "a file where the directory should be";
  auto r = Run({"nope"}, "1");
  EXPECT_EQ(r.exit_code, 1);
  auto nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos) << r.out;
  std::string first = r.out.substr(0, nl);
  EXPECT_NE(first.find(" INF log: файловый логгер не запущен (mkdir "), std::string::npos) << first;
  EXPECT_TRUE(first.ends_with("), пишу в stdout")) << first;
  EXPECT_EQ(r.out.substr(nl + 1),
            "{\"level\":\"fatal\",\"message\":\"неизвестная команда \\\"nope\\\"\"}\n");
}

// With standard output on a terminal the file switch has no effect: console lines go there.
TEST_F(DaemonTest, TerminalGetsConsoleLines) {
  int master = -1;
  pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  if (pid < 0) GTEST_SKIP() << "no pseudo-terminal available: " << std::strerror(errno);
  if (pid == 0) {
    std::vector<std::string> env = Env("1");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(TARNVELLED_BIN), const_cast<char*>("nope"), nullptr};
    ::execve(TARNVELLED_BIN, argv, envp.data());
    ::_exit(127);
  }
  std::string out;
  char buf[512];
  for (ssize_t n; (n = ::read(master, buf, sizeof buf)) > 0;) out.append(buf, n);
  ::close(master);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_TRUE(out.ends_with(" FTL неизвестная команда \"nope\"\r\n")) << out;
  EXPECT_FALSE(fs::exists(dir_ / "data"));
}

}  // namespace
}  // namespace tarnvelle::daemon
