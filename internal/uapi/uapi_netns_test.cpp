// The common dialect, as Debian's wireguard-go speaks it, puts "errno=0" last and names no key of
// the interface's own; the client reads it from wireguard-go's socket as it is, and a reply
// captured live parses the same.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/exec.h"
#include "uapi/uapi.h"

namespace tarnvelle::uapi {
namespace {

base::CommandResult run(std::vector<std::string> argv) {
  auto r = base::HostRunner().Run(base::Command{std::move(argv)});
  return r ? *r : base::CommandResult{};
}

TEST(UapiWireguardGo, ReadsTheStreamDialect) {
  if (::geteuid() != 0 || ::access("/usr/bin/wireguard-go", X_OK) != 0 ||
      ::access("/usr/bin/wg", X_OK) != 0) {
    GTEST_SKIP() << "needs root, wireguard-go and wg";
  }
  const std::string ns = "tvuapi" + std::to_string(::getpid());
  const std::string ifname = "tvu" + std::to_string(::getpid() % 100000);
  ASSERT_TRUE(run({"ip", "netns", "add", ns}).ok());
  struct Cleanup {
    std::string ns, ifname;
    ~Cleanup() {
      run({"ip", "netns", "exec", ns, "ip", "link", "del", ifname});
      run({"ip", "netns", "del", ns});
    }
  } cleanup{ns, ifname};
  ASSERT_TRUE(run({"ip", "netns", "exec", ns, "wireguard-go", ifname}).ok());
  const std::string sock = "/var/run/wireguard/" + ifname + ".sock";
  for (int i = 0; i < 50 && ::access(sock.c_str(), F_OK) != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(::access(sock.c_str(), F_OK), 0) << "wireguard-go did not come up";
  base::Command set{{"ip", "netns", "exec", ns, "wg", "set", ifname, "listen-port", "51820",
                     "private-key", "/dev/stdin", "peer",
                     "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=", "allowed-ips", "10.99.0.2/32",
                     "endpoint", "127.0.0.1:51821"}};
  set.input = "yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n";
  auto sr = base::HostRunner().Run(set);
  ASSERT_TRUE(sr && sr->ok()) << (sr ? sr->err : sr.error().text());

  // wireguard-go speaks on a stream socket; read its whole answer to "get=1".
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un sa{.sun_family = AF_UNIX};
  std::strcpy(sa.sun_path, sock.c_str());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  const char req[] = "get=1\n\n";
  ASSERT_EQ(::write(fd, req, sizeof req - 1), static_cast<ssize_t>(sizeof req - 1));
  std::string reply;
  char buf[4096];
  while (reply.find("\n\n") == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  ASSERT_NE(reply.find("errno=0\n"), std::string::npos) << reply;
  ASSERT_FALSE(reply.starts_with("errno=")) << "wireguard-go changed its dialect";

  // Every key of the stream dialect is a peer's; keys are taken as sent (hex here).
  auto as_is = ParseStreamDump(reply);
  ASSERT_TRUE(as_is) << as_is.error().text();
  EXPECT_EQ(as_is->ListenPort, 51820);
  EXPECT_EQ(as_is->PublicKey, "");
  ASSERT_EQ(as_is->Peers.size(), 1u);
  EXPECT_EQ(as_is->Peers[0].PublicKey,
            "0202020202020202020202020202020202020202020202020202020202020202");
  EXPECT_EQ(as_is->Peers[0].Endpoint, "127.0.0.1:51821");
  EXPECT_EQ(as_is->Peers[0].AllowedIPs, std::vector<std::string>{"10.99.0.2/32"});
  EXPECT_EQ(as_is->PrivateKey.size(), 64u);

  // The client finds the stream socket and reads the same.
  auto live = Client(ifname, "/var/run/wireguard").Get();
  ASSERT_TRUE(live) << live.error().text();
  EXPECT_EQ(*live, *as_is);

  // A failing server's errno, last in this dialect, is the error.
  auto failed = ParseStreamDump("errno=-22\n\n");
  ASSERT_FALSE(failed);
  auto failed_last = ParseStreamDump("listen_port=1\nerrno=22\n\n");
  ASSERT_FALSE(failed_last);
  EXPECT_EQ(failed_last.error().text(), "uapi errno=22");
  EXPECT_FALSE(ParseStreamDump("listen_port=1\n\n"));
}

}  // namespace
}  // namespace tarnvelle::uapi
