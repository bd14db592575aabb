// ustest against Debian's wireguard-go as a black-box hub interface in a network namespace of the
// test's own, in plain WireGuard (Jc 0, no prefixes, no header protection). wireguard-go's
// transfer counters show that it accepted the initiation and decrypted the data message.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/testing.h"
#include "dataplane/keys.h"
#include "ustest_testing.h"

extern char** environ;

namespace tarnvelle::daemon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class UstestWireGuardGo : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to create a network namespace";
    for (const char* tool : {"/usr/bin/wireguard-go", "/usr/bin/wg"})
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
    if (::access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    auto ip = base::FindTool("ip", base::kSystemDirs);
    if (!ip) GTEST_SKIP() << "needs ip";
    ip_ = *ip;
    const std::string id = std::to_string(::getpid());
    ns_ = "tvust" + id;
    iface_ = "tvust" + id;  // the UAPI socket directory is shared by every namespace
    ASSERT_TRUE(Ok({ip_, "netns", "add", ns_}));
    created_ = true;
    ASSERT_TRUE(Ok({ip_, "-n", ns_, "link", "set", "lo", "up"}));

    wg_pid_ = base::testing::SpawnQuiet(
        {ip_, "netns", "exec", ns_, "/usr/bin/wireguard-go", "-f", iface_});
    ASSERT_GT(wg_pid_, 0) << "cannot start wireguard-go";
    const std::string sock = "/var/run/wireguard/" + iface_ + ".sock";
    for (int i = 0; i < 100 && ::access(sock.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(::access(sock.c_str(), F_OK), 0) << "wireguard-go did not come up";

    hub_ = *dataplane::GenerateWGKeypair();
    client_ = *dataplane::GenerateWGKeypair();
    char dir[] = "/tmp/tvust-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    const std::string key_file = dir_ + "/hub.key";
    {
      std::ofstream f(key_file);
      f << hub_.PrivBase64() << "\n";
    }
    ::chmod(key_file.c_str(), 0600);
    ASSERT_TRUE(
        Ok({ip_, "netns", "exec", ns_, "/usr/bin/wg", "set", iface_, "private-key", key_file,
            "listen-port", "51820", "peer", client_.PubBase64(), "allowed-ips", "10.77.0.1/32"}));
    ASSERT_TRUE(Ok({ip_, "-n", ns_, "link", "set", iface_, "up"}));
  }
  void TearDown() override {
    if (wg_pid_ > 0) {
      ::kill(wg_pid_, SIGTERM);
      int status = 0;
      ::waitpid(wg_pid_, &status, 0);
    }
    if (created_) Ok({ip_, "netns", "del", ns_});
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  ::testing::AssertionResult Ok(const std::vector<std::string>& argv) {
    auto r = base::SystemRunner().Run(base::Command{argv});
    if (r && r->ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure()
           << argv[0] << " " << argv[1] << " failed: " << (r ? r->err : r.error().text());
  }
  // Bytes wireguard-go received from our client, from `wg show <if> transfer`.
  long Received() {
    auto r = base::SystemRunner().Run(
        base::Command{{ip_, "netns", "exec", ns_, "/usr/bin/wg", "show", iface_, "transfer"}});
    if (!r) return -1;
    std::istringstream in(r->out);
    std::string peer;
    long rx = -1, tx = -1;
    while (in >> peer >> rx >> tx)
      if (peer == client_.PubBase64()) return rx;
    return -1;
  }

  std::string ip_, ns_, iface_, dir_;
  bool created_ = false;
  pid_t wg_pid_ = -1;
  dataplane::WGKeypair hub_, client_;
};

TEST_F(UstestWireGuardGo, HandshakeAndOneDataMessage) {
  auto r = testing::RunUstestProgram(
      {ip_, "netns", "exec", ns_},
      {"127.0.0.1:51820", hub_.PubBase64(), R"({"Jc":0,"S1":0,"S2":0,"S3":0,"S4":0,"Hpk":null})"},
      {"USTEST_PRIV=" + client_.PrivBase64()});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("ustest: HANDSHAKE OK + data sent (64 bytes)"), std::string::npos) << r.out;
  // The 148-byte initiation and the 64-byte data message, both accepted.
  long rx = -1;
  for (int i = 0; i < 50 && (rx = Received()) < 148 + 64; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(rx, 148 + 64);
}

}  // namespace
}  // namespace tarnvelle::daemon
