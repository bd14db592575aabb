// The dumps against Debian's wireguard-go in network namespaces. Our userspace data plane in one
// namespace talks to a wireguard-go interface in the other; the dump of our interface shows the
// tunnel's traffic, and the control-socket dump of the wireguard-go interface is checked against
// what `wg set` configured; the preshared key of a second peer must not show.
//
// wireguard-go serves the common dialect (a stream socket, errno last, no interface key line),
// which the reader speaks beside its own datagram dialect. A relay in the test carries the
// reader's request to wireguard-go and hands the answer back in the datagram dialect, so both
// dialects are checked against one real answer.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/diagdump/diagdump.h"
#include "agent/diagdump/secrets_test.h"
#include "base/base64.h"
#include "dataplane/userspace/nstest.h"

namespace tarnvelle::agent::diagdump {
namespace {

using namespace std::chrono_literals;
using userspace::nstest::kIP;
using userspace::nstest::Lab;
using userspace::nstest::Raw;

using testing::ExpectNoSecret;
using testing::Hex;

// wireguard-go's whole answer to "get=1" on its stream socket.
std::string askWireguardGo(const std::string& sock) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un sa{.sun_family = AF_UNIX};
  std::strncpy(sa.sun_path, sock.c_str(), sizeof sa.sun_path - 1);
  std::string reply;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::write(fd, "get=1\n\n", 7) == 7) {
    char buf[4096];
    while (reply.find("\n\n") == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 5000) != 1) break;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      reply.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return reply;
}

// Serves "<dir>/<iface>.sock" in the reader's dialect from wireguard-go's answers: the errno line
// first, followed by the interface's own public key.
class Relay {
 public:
  Relay(const std::string& dir, const std::string& iface, std::string own_pub_hex)
      : fd_(::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un a{.sun_family = AF_UNIX};
    const std::string path = dir + "/" + iface + ".sock";
    std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    thread_ = std::thread([this, iface, pub = std::move(own_pub_hex)] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) != 1) continue;
        char buf[4096];
        sockaddr_un from{};
        socklen_t len = sizeof from;
        if (::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) <= 0) {
          continue;
        }
        std::string answer = askWireguardGo("/var/run/wireguard/" + iface + ".sock");
        if (auto at = answer.find("errno=0\n"); at != std::string::npos) answer.erase(at, 8);
        answer = "errno=0\npublic_key=" + pub + "\n" + answer;
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~Relay() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }

 private:
  int fd_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(DumpsNetns, AgainstWireguardGo) {
  std::string why = Lab::Missing({"/usr/bin/wireguard-go", "/usr/bin/wg"});
  if (!why.empty()) GTEST_SKIP() << why;
  Lab lab;
  const std::string ours = lab.Namespace("dA");
  const std::string theirs = lab.Namespace("dB");
  lab.Link(ours, "192.0.2.1", theirs, "192.0.2.2");
  const std::string wg_if = "tvdw" + lab.Id();
  const dataplane::WGKeypair peer = lab.StartWireguardGo(theirs, wg_if);
  ASSERT_TRUE(lab.Error().empty()) << lab.Error();
  const dataplane::WGKeypair own = *dataplane::GenerateWGKeypair();
  const std::string psk(32, '\x5a');
  const std::string psk_file = lab.KeyFile(wg_if) + ".psk";
  {
    std::ofstream f(psk_file);
    f << base::Base64Encode(psk) << "\n";
  }
  const dataplane::WGKeypair other = *dataplane::GenerateWGKeypair();
  ASSERT_TRUE(lab.WgSet(
      theirs, {wg_if, "private-key", lab.KeyFile(wg_if), "listen-port", "51820", "peer",
               own.PubBase64(), "allowed-ips", "10.77.0.1/32", "persistent-keepalive", "21", "peer",
               other.PubBase64(), "preshared-key", psk_file, "allowed-ips", "10.77.0.9/32"}))
      << lab.Error();
  ASSERT_TRUE(lab.Must({kIP, "-n", theirs, "addr", "add", "10.77.0.2/24", "dev", wg_if}));
  ASSERT_TRUE(lab.Must({kIP, "-n", theirs, "link", "set", wg_if, "up"}));

  dataplane::InterfaceSpec spec{.Name = "tvdu" + lab.Id(),
                                .ListenPort = 51821,
                                .PrivateKey = Raw(own.Priv),
                                .Address = "10.77.0.1/24"};
  spec.Peers = {{.PublicKey = peer.PubBase64(),
                 .AllowedIPs = {"10.77.0.0/24"},
                 .Endpoint = "192.0.2.2:51820"}};
  auto dp = lab.Open(ours, spec);
  ASSERT_TRUE(dp) << lab.Error();
  ASSERT_TRUE(lab.Ping(ours, "10.77.0.2").ok()) << "no echo through the tunnel";

  const std::vector<std::string> secrets = {Raw(own.Priv), Raw(peer.Priv), psk};
  // Our own interface: the data plane's view, no control socket of its own, no netlink part.
  auto d = DiagIfaceDumps(spec.Name, dp.get());
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ((*d)["backend"], "userspace");
  EXPECT_TRUE((*d)["netlink"].is_null());
  EXPECT_TRUE((*d)["uapi"].is_null());
  const Json& cs = (*d)["current_state"];
  ASSERT_EQ(cs["peers"].size(), 1u) << d->dump();
  EXPECT_EQ(cs["peers"][0]["pub"], peer.PubBase64());
  EXPECT_EQ(cs["peers"][0]["endpoint"], "192.0.2.2:51820");
  EXPECT_GT(cs["peers"][0]["rx"].get<uint64_t>(), 0u);
  EXPECT_GT(cs["peers"][0]["tx"].get<uint64_t>(), 0u);
  EXPECT_GT(cs["peers"][0]["last_handshake"].get<int64_t>(), 0);
  ExpectNoSecret(*d, secrets);

  // wireguard-go's own socket in its own dialect (its private key gives its public key), and
  // the same answer relayed in ours, map field by field alike.
  char tmpl[] = "/tmp/tvdiag-relay-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  Json relayed;
  {
    Relay relay(dir, wg_if, Hex(Raw(peer.Pub)));
    relayed = UapiDump(wg_if, dir);
  }
  std::filesystem::remove_all(dir);
  for (const Json& u : {UapiDump(wg_if), relayed}) {
    SCOPED_TRACE(u.dump());
    ASSERT_TRUE(u.is_object());
    EXPECT_EQ(u["public_key"], peer.PubBase64());
    EXPECT_EQ(u["listen_port"], 51820);
    EXPECT_EQ(u["fwmark"], 0);
    ASSERT_EQ(u["peers"].size(), 2u) << u.dump();
    // wireguard-go lists its peers in an order of its own.
    const bool own_first = u["peers"][0]["public_key"] == own.PubBase64();
    const Json& p = u["peers"][own_first ? 0 : 1];
    const Json& q = u["peers"][own_first ? 1 : 0];
    EXPECT_EQ(p["public_key"], own.PubBase64());
    EXPECT_EQ(q["public_key"], other.PubBase64());
    EXPECT_EQ(q["last_handshake"], 0) << "a peer that never shook hands";
    EXPECT_EQ(q["endpoint"], "");
    // Our client session sends from a socket of its own, so only the host is known beforehand.
    EXPECT_TRUE(p["endpoint"].get<std::string>().starts_with("192.0.2.1:")) << p.dump();
    EXPECT_EQ(p["allowed_ips"], Json({"10.77.0.1/32"}));
    EXPECT_EQ(p["keepalive"], 21);
    EXPECT_GT(p["last_handshake"].get<int64_t>(), 0);
    EXPECT_GT(p["rx_bytes"].get<uint64_t>(), 0u);
    EXPECT_GT(p["tx_bytes"].get<uint64_t>(), 0u);
    ExpectNoSecret(u, secrets);
  }
}

}  // namespace
}  // namespace tarnvelle::agent::diagdump
