// `make run`'s script with this build's daemon: it serves a first cluster at once, the daemon's
// log is a file that the tool finds, no child is left unreaped, and Ctrl-C ends it all.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "harness/net.h"

namespace tarnvelle::harness {
namespace {

namespace fs = std::filesystem;

// The processes of process group `pgid` with their state letters.
std::map<pid_t, char> Group(pid_t pgid) {
  std::map<pid_t, char> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // pid (comm) state ppid pgrp ...; comm may hold spaces, the last ")" ends it.
    const std::string stat = ReadFile(e.path().string() + "/stat");
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    if (pgrp == pgid) out[std::stoi(name)] = state;
  }
  return out;
}

TEST(RunServe, ServesAFirstClusterWithItsLogFileAndLeavesNoZombie) {
  Net net;
  const std::string run = net.dir() + "/run";
  const std::string sock = run + "/tarnvelled.sock";
  const std::string out = net.dir() + "/run-serve.out";
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setpgid(0, 0);  // its own group, as the terminal gives `make run`
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ::dup2(fd, 1);
    ::dup2(fd, 2);
    ::setenv("RUN_LISTEN",
             ("127.0.0.1:" + std::to_string(base::testing::FreeLoopbackPort())).c_str(), 1);
    ::setenv("RUN_PPROF",
             ("127.0.0.1:" + std::to_string(base::testing::FreeLoopbackPort())).c_str(), 1);
    ::setenv("RUN_CLUSTER", "demo", 1);
    ::setenv("OSTYPE", "linux", 1);
    ::unsetenv("TARNVELLE_LOG_FILE");
    ::execl("/usr/bin/bash", "bash", RUN_SERVE_SCRIPT, TV_BUILD_DIR, run.c_str(), nullptr);
    ::_exit(127);
  }
  ::setpgid(pid, pid);
  auto clusters = [&] {
    auto l = localcli::LocalConnect(sock);
    if (!l) return Json();
    auto r = (*l)->Call(base::Context::Background(), "list_clusters", Json::object());
    return r ? (*r)["clusters"] : Json();
  };
  const bool served = Eventually([&] { return clusters() == Json::array({"demo"}); }, 120s, 200ms);
  EXPECT_TRUE(served) << ReadFile(out);

  // The helper that made the cluster is gone and reaped; nothing of the group is a zombie.
  EXPECT_TRUE(Eventually(
      [&] {
        for (const auto& [p, state] : Group(pid)) {
          if (state == 'Z') return false;
        }
        return true;
      },
      15s))
      << ReadFile(out);

  auto logs = harness::Run({ToolBin(), "--socket", sock, "logs", "--path"});
  EXPECT_EQ(logs.out, run + "/data/tarnvelle.log\n") << logs.err;
  EXPECT_NE(ReadFile(run + "/data/tarnvelle.log").find("tarnvelled serve: "), std::string::npos);

  // Ctrl-C reaches the whole group: the daemon stops in order and the script ends with it.
  ::kill(-pid, SIGINT);
  int status = -1;
  const bool ended = Eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 40s);
  if (!ended) ::kill(-pid, SIGKILL);
  ASSERT_TRUE(ended) << ReadFile(out);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << ReadFile(out);
  EXPECT_TRUE(Eventually([&] { return Group(pid).empty(); }, 10s));
  EXPECT_NE(ReadFile(run + "/data/tarnvelle.log").find("tarnvelled serve: остановлен"),
            std::string::npos);
}

}  // namespace
}  // namespace tarnvelle::harness
