// The show views against the real `tarnvelled serve`, started on temporary paths and a loopback
// port with one hub cluster made through its socket; the tool runs as a child.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/exec.h"
#include "config/testing.h"
#include "localcli/local.h"

namespace tarnvelle::cli {
namespace {

using namespace std::chrono_literals;
using localcli::Json;

int FreePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class DaemonViewsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    socket_ = dir_ / "d.sock";
    cluster_ = "tv" + std::to_string(::getpid());
    std::vector<std::string> argv = {
        TARNVELLED_BIN, "serve",    "-data-dir", dir_ / "data",
        "-socket",      socket_,    "-listen",   "127.0.0.1:" + std::to_string(FreePort()),
        "-hub-name",    "hub-test", "-hub-ip",   "127.0.0.1"};
    const std::string log = dir_ / "daemon.log";
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      const int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("TARNVELLE_LOG_FILE", "0", 1);
      ::setenv("TARNVELLE_RAFT_LISTEN", "", 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ASSERT_TRUE(WaitReady());
    auto init = Local("cluster_init", {{"name", cluster_}});
    ASSERT_TRUE(init) << init.error().text();
  }
  void TearDown() override {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  base::Result<Json> Local(const std::string& method, const Json& params) {
    auto l = localcli::LocalConnect(socket_);
    if (!l) return base::Fail(l.error());
    return (*l)->Call(base::Context::Background(), method, params);
  }

  bool WaitReady() {
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      if (Local("status", Json::object())) return true;
    }
    return false;
  }

  base::CommandResult Tool(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/env", "-u",       "TARNVELLE_CLUSTER",
                                     TV_TOOL_PATH,   "--socket", socket_};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = base::HostRunner().Run({argv, 60s, ""});
    EXPECT_TRUE(r) << r.error().text();
    return r ? *r : base::CommandResult{};
  }

  config::testing::TempDir dir_;
  std::string socket_, cluster_;
  pid_t pid_ = -1;
};

TEST_F(DaemonViewsTest, AdminViewsOfAOneHubCluster) {
  auto brief = Tool({"show", "brief"});
  ASSERT_EQ(brief.exit_code, 0) << brief.err;
  EXPECT_EQ(brief.out.substr(0, brief.out.find('\n')), "кластер " + cluster_ + " (default):");
  EXPECT_NE(brief.out.find("\n  hub-test  hub"), std::string::npos) << brief.out;

  auto nodes = Tool({"show", "nodes"});
  ASSERT_EQ(nodes.exit_code, 0) << nodes.err;
  EXPECT_EQ(nodes.out.substr(0, nodes.out.find('\n')).find("NAME"), 3u) << nodes.out;
  EXPECT_NE(nodes.out.find("\n>  hub-test  *  hub"), std::string::npos) << nodes.out;

  auto detail = Tool({"show", "nodes", "hub-test"});
  ASSERT_EQ(detail.exit_code, 0) << detail.err;
  EXPECT_EQ(detail.out.substr(0, detail.out.find('\n')), "имя             hub-test");
  EXPECT_NE(detail.out.find("\nleader          v\n"), std::string::npos) << detail.out;

  auto cluster = Tool({"show", "cluster"});
  ASSERT_EQ(cluster.exit_code, 0) << cluster.err;
  EXPECT_EQ(cluster.out.substr(0, cluster.out.find('\n')), "кластер:     " + cluster_);
  EXPECT_NE(cluster.out.find("\nподключение: on / down\n"), std::string::npos) << cluster.out;

  auto peers = Tool({"show", "peers"});
  EXPECT_EQ(peers.out, "(нет спиц)\n") << peers.err;

  auto dns = Tool({"--json", "show", "dns"});
  ASSERT_EQ(dns.exit_code, 0) << dns.err;
  EXPECT_EQ(Json::parse(dns.out)["internal_domain"].get<std::string>().empty(), false);

  auto topology = Tool({"show", "topology"});
  ASSERT_EQ(topology.exit_code, 0) << topology.err;
  EXPECT_NE(topology.out.find("\nhub-test  hub"), std::string::npos) << topology.out;

  auto candidates = Tool({"--json", "show", "candidates", "hub-test"});
  ASSERT_EQ(candidates.exit_code, 0) << candidates.err;
  EXPECT_EQ(Json::parse(candidates.out)["name"], "hub-test");
  auto missing = Tool({"show", "candidates", "nobody"});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_EQ(missing.err, "show candidates: узел \"nobody\" не найден в кластере\n");

  auto info = Tool({"show", "info"});
  ASSERT_EQ(info.exit_code, 0) << info.err;
  EXPECT_NE(info.out.find("\nhub-test"), std::string::npos) << info.out;
}

TEST_F(DaemonViewsTest, LocalViewsOfAHubProfile) {
  auto timers = Tool({"show", "timers"});
  ASSERT_EQ(timers.exit_code, 0) << timers.err;
  EXPECT_EQ(timers.out.substr(0, timers.out.find('\n')).find("ГРУППА  ПАРАМЕТР"), 0u) << timers.out;

  // A hub answers neither the reachability of a spoke nor the spoke's exit state.
  auto reach = Tool({"show", "reach"});
  EXPECT_EQ(reach.exit_code, 1);
  EXPECT_EQ(reach.err.substr(0, 7), "reach: ") << reach.err;
  auto exit = Tool({"show", "exit"});
  EXPECT_EQ(exit.exit_code, 1);
  EXPECT_EQ(exit.err, "show_diag: show exit не поддерживается на хабе\n");

  auto other = Tool({"--cluster", "nosuch", "show", "nodes"});
  EXPECT_EQ(other.exit_code, 1);
  EXPECT_NE(other.err.find("nosuch"), std::string::npos) << other.err;
  EXPECT_EQ(std::count(other.err.begin(), other.err.end(), '\n'), 1);
}

}  // namespace
}  // namespace tarnvelle::cli
