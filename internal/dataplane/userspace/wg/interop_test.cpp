// Interoperability with a WireGuard implementation nobody here wrote: Debian's wireguard-go runs
// as a black-box peer in one network namespace, our handshake and transport code speaks to it over
// UDP on a veth pair from another. The IP packets are built here; no TUN device is needed on our
// side. Everything the test creates (namespaces, veth, the wireguard-go process, a key file) is
// named with the test's pid and removed at the end.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "base/testing.h"
#include "dataplane/keys.h"
#include "dataplane/userspace/wg/noise.h"
#include "dataplane/userspace/wg/transport.h"

extern char** environ;

namespace tarnvelle::wg {
namespace {

using namespace std::chrono_literals;

constexpr const char* kOurVeth = "192.0.2.1";
constexpr const char* kPeerVeth = "192.0.2.2";
constexpr uint16_t kPeerPort = 51820;  // inside the test's own namespace
constexpr uint8_t kOurTunnel[4] = {10, 77, 0, 1};
constexpr uint8_t kPeerTunnel[4] = {10, 77, 0, 2};

bool Executable(const char* path) { return access(path, X_OK) == 0; }

uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  if (n % 2) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// An IPv4 ICMP echo request of `size` bytes from our tunnel address to the peer's.
std::vector<uint8_t> EchoRequest(uint16_t id, uint16_t seq, size_t size) {
  std::vector<uint8_t> p(size);
  p[0] = 0x45;
  p[2] = static_cast<uint8_t>(p.size() >> 8);
  p[3] = static_cast<uint8_t>(p.size());
  p[8] = 64;  // TTL
  p[9] = 1;   // ICMP
  std::memcpy(&p[12], kOurTunnel, 4);
  std::memcpy(&p[16], kPeerTunnel, 4);
  const uint16_t hc = Checksum(p.data(), 20);
  p[10] = static_cast<uint8_t>(hc >> 8);
  p[11] = static_cast<uint8_t>(hc);
  uint8_t* icmp = &p[20];
  const size_t icmp_len = size - 20;
  icmp[0] = 8;  // echo request
  icmp[4] = static_cast<uint8_t>(id >> 8);
  icmp[5] = static_cast<uint8_t>(id);
  icmp[6] = static_cast<uint8_t>(seq >> 8);
  icmp[7] = static_cast<uint8_t>(seq);
  for (size_t i = 8; i < icmp_len; ++i) icmp[i] = static_cast<uint8_t>(i);
  const uint16_t ic = Checksum(icmp, icmp_len);
  icmp[2] = static_cast<uint8_t>(ic >> 8);
  icmp[3] = static_cast<uint8_t>(ic);
  return p;
}

// The echo reply to EchoRequest(id, seq, size): same length and data, addresses swapped.
bool IsEchoReply(Bytes p, uint16_t id, uint16_t seq, size_t size) {
  return p.size() == size && p[9] == 1 && std::memcmp(&p[12], kPeerTunnel, 4) == 0 &&
         std::memcmp(&p[16], kOurTunnel, 4) == 0 && p[20] == 0 &&
         (uint16_t{p[24]} << 8 | p[25]) == id && (uint16_t{p[26]} << 8 | p[27]) == seq &&
         p[size - 1] == static_cast<uint8_t>(size - 21);
}

class WireGuardGoPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to create network namespaces";
    for (const char* tool : {"/usr/bin/wireguard-go", "/usr/bin/wg"}) {
      if (!Executable(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
    const std::string id = std::to_string(getpid());
    ns_a_ = "tvwgA" + id;
    ns_b_ = "tvwgB" + id;
    veth_a_ = "tvwa" + id;
    veth_b_ = "tvwb" + id;
    wg_if_ = "tvwg" + id;
    created_ = true;

    Must({"ip", "netns", "add", ns_a_});
    Must({"ip", "netns", "add", ns_b_});
    Must({"ip", "link", "add", veth_a_, "netns", ns_a_, "type", "veth", "peer", "name", veth_b_,
          "netns", ns_b_});
    Must({"ip", "-n", ns_a_, "addr", "add", std::string(kOurVeth) + "/24", "dev", veth_a_});
    Must({"ip", "-n", ns_b_, "addr", "add", std::string(kPeerVeth) + "/24", "dev", veth_b_});
    for (const auto& [ns, dev] : {std::pair{ns_a_, veth_a_}, std::pair{ns_b_, veth_b_}}) {
      Must({"ip", "-n", ns, "link", "set", dev, "up"});
      Must({"ip", "-n", ns, "link", "set", "lo", "up"});
    }

    // wireguard-go in the foreground inside namespace B; `ip netns exec` execs into it, so the
    // pid is wireguard-go's own.
    wg_pid_ =
        base::testing::SpawnQuiet({"ip", "netns", "exec", ns_b_, "wireguard-go", "-f", wg_if_});
    ASSERT_GT(wg_pid_, 0) << "cannot start wireguard-go";
    const std::string sock = "/var/run/wireguard/" + wg_if_ + ".sock";
    for (int i = 0; i < 100 && access(sock.c_str(), F_OK) != 0; ++i)
      std::this_thread::sleep_for(50ms);
    ASSERT_EQ(access(sock.c_str(), F_OK), 0) << "wireguard-go did not come up";

    auto ours = dataplane::GenerateWGKeypair();
    auto theirs = dataplane::GenerateWGKeypair();
    ASSERT_TRUE(ours.has_value() && theirs.has_value());
    own_ = *ours;
    peer_ = *theirs;

    char dir[] = "/tmp/tvwg-interop-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    key_file_ = dir_ + "/peer.key";
    {
      std::ofstream f(key_file_);
      f << peer_.PrivBase64() << "\n";
    }
    chmod(key_file_.c_str(), 0600);

    sock_ = SocketInNamespace(ns_a_);
    ASSERT_GE(sock_, 0) << "cannot open a UDP socket in " << ns_a_;
    sockaddr_in local{};
    socklen_t len = sizeof local;
    getsockname(sock_, reinterpret_cast<sockaddr*>(&local), &len);
    our_port_ = ntohs(local.sin_port);
  }

  void TearDown() override {
    if (sock_ >= 0) close(sock_);
    if (wg_pid_ > 0) {
      kill(wg_pid_, SIGTERM);
      int status = 0;
      waitpid(wg_pid_, &status, 0);
    }
    if (created_) {
      // Deleting the namespaces removes the veth pair and whatever is left inside them.
      Run({"ip", "netns", "del", ns_a_});
      Run({"ip", "netns", "del", ns_b_});
    }
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  base::CommandResult Run(std::vector<std::string> argv) {
    auto r = base::HostRunner().Run(base::Command{std::move(argv)});
    return r.has_value() ? *r : base::CommandResult{};
  }

  void Must(std::vector<std::string> argv) {
    std::string text;
    for (const auto& a : argv) text += a + " ";
    auto r = Run(std::move(argv));
    ASSERT_TRUE(r.ok()) << text << "failed: " << r.err;
  }

  // Configures wireguard-go with its key and us as its peer; with `initiate` it is also given
  // our endpoint and a keepalive, which makes it start a handshake towards us.
  void ConfigurePeer(bool initiate) {
    std::vector<std::string> argv = {"ip",
                                     "netns",
                                     "exec",
                                     ns_b_,
                                     "wg",
                                     "set",
                                     wg_if_,
                                     "private-key",
                                     key_file_,
                                     "listen-port",
                                     std::to_string(kPeerPort),
                                     "peer",
                                     own_.PubBase64(),
                                     "allowed-ips",
                                     "10.77.0.1/32"};
    if (initiate) {
      argv.insert(argv.end(), {"endpoint", std::string(kOurVeth) + ":" + std::to_string(our_port_),
                               "persistent-keepalive", "1"});
    }
    Must({"ip", "-n", ns_b_, "addr", "add", "10.77.0.2/24", "dev", wg_if_});
    Must({"ip", "-n", ns_b_, "link", "set", wg_if_, "up"});
    Must(argv);
  }

  // A UDP socket bound to our veth address, created from a thread that entered the namespace;
  // the socket stays in that namespace whichever thread uses it later.
  static int SocketInNamespace(const std::string& ns) {
    int fd = -1;
    std::thread t([&] {
      const int nsfd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
      if (nsfd < 0) return;
      if (setns(nsfd, CLONE_NEWNET) == 0) {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, kOurVeth, &a.sin_addr);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
          close(fd);
          fd = -1;
        }
      }
      close(nsfd);
    });
    t.join();
    return fd;
  }

  void SendTo(Bytes data, const sockaddr_in& to) {
    ASSERT_EQ(sendto(sock_, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                     sizeof to),
              static_cast<ssize_t>(data.size()));
  }

  // The next datagram within `timeout`, with its sender.
  std::optional<std::vector<uint8_t>> Receive(std::chrono::milliseconds timeout,
                                              sockaddr_in* from = nullptr) {
    pollfd p{sock_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return std::nullopt;
    std::vector<uint8_t> buf(2048);
    sockaddr_in src{};
    socklen_t len = sizeof src;
    const ssize_t n =
        recvfrom(sock_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&src), &len);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<size_t>(n));
    if (from) *from = src;
    return buf;
  }

  static sockaddr_in Addr(const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
  }

  // Sends echo requests through the tunnel and waits for each decrypted echo reply, skipping
  // keepalives and anything else the peer sends meanwhile. A small and a large packet, since
  // small messages and large ones take different cipher code paths.
  void PingThroughTunnel(TransportKeys& keys, const sockaddr_in& peer) {
    const uint16_t id = static_cast<uint16_t>(getpid());
    uint16_t seq = 0;
    for (size_t size : {60, 1000}) {
      ++seq;
      auto msg = keys.EncodeData(EchoRequest(id, seq, size));
      ASSERT_TRUE(msg.has_value()) << msg.error().text();
      SendTo(*msg, peer);
      bool answered = false;
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      while (!answered && std::chrono::steady_clock::now() < deadline) {
        auto d = Receive(500ms);
        if (!d || d->size() < 32 || (*d)[0] != MessageData) continue;
        auto payload = keys.DecodeData(*d);
        ASSERT_TRUE(payload.has_value()) << payload.error().text();
        answered = IsEchoReply(*payload, id, seq, size);
      }
      ASSERT_TRUE(answered) << "no echo reply of " << size << " bytes through the tunnel";
    }
  }

  std::string ns_a_, ns_b_, veth_a_, veth_b_, wg_if_, dir_, key_file_;
  bool created_ = false;
  pid_t wg_pid_ = -1;
  int sock_ = -1;
  uint16_t our_port_ = 0;
  dataplane::WGKeypair own_, peer_;
};

TEST_F(WireGuardGoPeer, WeInitiate) {
  ConfigurePeer(false);
  if (HasFatalFailure()) return;
  const sockaddr_in peer = Addr(kPeerVeth, kPeerPort);

  NoiseHandshake hs;
  hs.StaticPrivate = own_.Priv;
  hs.StaticPublic = own_.Pub;
  hs.RemoteStatic = peer_.Pub;
  hs.ResponderStatic = peer_.Pub;
  auto ss = DH(own_.Priv, peer_.Pub);
  ASSERT_TRUE(ss.has_value());
  hs.precomputedSS = *ss;

  std::unique_ptr<TransportKeys> keys;
  for (int attempt = 0; attempt < 5 && !keys; ++attempt) {
    auto init = hs.CreateInitiation();
    ASSERT_TRUE(init.has_value()) << init.error().text();
    auto wire = init->Marshal();
    ASSERT_TRUE(SetInitMacs(wire, peer_.Pub).has_value());
    SendTo(wire, peer);
    auto d = Receive(1s);
    if (!d) continue;
    ASSERT_EQ(d->size(), ResponseSize);
    EXPECT_EQ((*d)[0], MessageHandshakeResponse);
    ASSERT_TRUE(VerifyResponseMac1(*d, own_.Pub));
    auto resp = ParseResponse(*d);
    ASSERT_TRUE(resp.has_value());
    ASSERT_EQ(resp->ReceiverIndex, hs.SenderIndex);
    ASSERT_TRUE(hs.ConsumeResponse(*resp).has_value());
    auto tk = DeriveTransportKeys(hs.chainingKey, true, hs.SenderIndex, hs.remoteIndex);
    ASSERT_TRUE(tk.has_value());
    keys = std::move(*tk);
  }
  ASSERT_TRUE(keys) << "wireguard-go never answered the initiation";
  keys->DataType = MessageData;
  PingThroughTunnel(*keys, peer);

  // wireguard-go now reports a completed handshake with us.
  auto show = Run({"ip", "netns", "exec", ns_b_, "wg", "show", wg_if_, "latest-handshakes"});
  EXPECT_NE(show.out.find(own_.PubBase64()), std::string::npos);
  EXPECT_EQ(show.out.find("\t0\n"), std::string::npos) << show.out;
}

TEST_F(WireGuardGoPeer, WeRespond) {
  ConfigurePeer(true);
  if (HasFatalFailure()) return;

  sockaddr_in from{};
  std::unique_ptr<TransportKeys> keys;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!keys && std::chrono::steady_clock::now() < deadline) {
    auto d = Receive(1s, &from);
    if (!d || d->size() != InitiationSize) continue;
    EXPECT_EQ((*d)[0], MessageHandshakeInitiation);
    ASSERT_TRUE(VerifyInitMac1(*d, own_.Pub));
    auto init = ParseInit(*d);
    ASSERT_TRUE(init.has_value());

    NoiseHandshake hs;
    hs.StaticPrivate = own_.Priv;
    hs.StaticPublic = own_.Pub;
    hs.ResponderStatic = own_.Pub;
    auto who = hs.ConsumeInitiation(*init);
    ASSERT_TRUE(who.has_value()) << who.error().text();
    ASSERT_EQ(who->Static, peer_.Pub);
    hs.RemoteStatic = who->Static;
    auto resp = hs.CreateResponse();
    ASSERT_TRUE(resp.has_value()) << resp.error().text();
    resp->ReceiverIndex = init->SenderIndex;
    auto wire = resp->Marshal();
    ASSERT_TRUE(SetResponseMacs(wire, who->Static).has_value());
    SendTo(wire, from);
    auto tk = DeriveTransportKeys(hs.chainingKey, false, hs.SenderIndex, hs.remoteIndex);
    ASSERT_TRUE(tk.has_value());
    keys = std::move(*tk);
  }
  ASSERT_TRUE(keys) << "wireguard-go never sent an initiation";
  keys->DataType = MessageData;

  // The initiator confirms the session with a data message (here its keepalive) first.
  bool confirmed = false;
  for (int i = 0; i < 10 && !confirmed; ++i) {
    auto d = Receive(500ms);
    if (!d || d->size() < 32 || (*d)[0] != MessageData) continue;
    auto payload = keys->DecodeData(*d);
    ASSERT_TRUE(payload.has_value()) << payload.error().text();
    confirmed = true;
  }
  ASSERT_TRUE(confirmed) << "no data message from wireguard-go on the new session";
  PingThroughTunnel(*keys, from);
}

}  // namespace
}  // namespace tarnvelle::wg
