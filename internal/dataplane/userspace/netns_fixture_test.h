// The namespace tests' fixture: a lab of network namespaces and veth links named after the
// test, our userspace sessions opened inside them, ping, iperf3 and wg run there, and the small
// interfaces and sockets that several tests use.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dataplane/keys.h"
#include "dataplane/userspace/backend.h"
#include "dataplane/userspace/nstest.h"
#include "metricsx/metrics.h"

namespace tarnvelle::userspace {
namespace {

using namespace std::chrono_literals;
using nstest::Cmd;
using nstest::Executable;
using nstest::InNamespace;
using nstest::kIP;
using nstest::Raw;

inline uint64_t Metric(std::string_view name) { return metricsx::Default().Inc(name).Value(); }

// An interface of a fresh key with one hub peer, of another fresh key, that carries `net` at
// `endpoint`.
inline dataplane::InterfaceSpec WithOneSilentHub(const std::string& name, uint16_t port,
                                                 const std::string& net,
                                                 const std::string& endpoint) {
  dataplane::InterfaceSpec spec;
  spec.Name = name;
  spec.ListenPort = port;
  spec.PrivateKey = Raw(dataplane::GenerateWGKeypair()->Priv);
  dataplane::PeerSpec hp;
  hp.PublicKey = dataplane::GenerateWGKeypair()->PubBase64();
  hp.AllowedIPs = {net};
  hp.Endpoint = endpoint;
  spec.Peers = {hp};
  return spec;
}

// A hub and a spoke that has it as its only peer, fresh keys each: the hub `net`.1 (`net` as
// "10.87.0") on `hub_port`, the spoke `net`.2 on `spoke_port`, reaching the hub at `hub_host`.
struct HubWithSpoke {
  dataplane::InterfaceSpec hub, spoke;
  std::string hubPub, spokePub;
};
inline HubWithSpoke OneSpokeHub(const std::string& id, const std::string& net, uint16_t hub_port,
                                uint16_t spoke_port, const std::string& hub_host) {
  const auto kh = *dataplane::GenerateWGKeypair(), ks = *dataplane::GenerateWGKeypair();
  HubWithSpoke out{.hubPub = kh.PubBase64(), .spokePub = ks.PubBase64()};
  out.hub.Name = "tvush" + id;
  out.hub.ListenPort = hub_port;
  out.hub.PrivateKey = Raw(kh.Priv);
  out.hub.Address = net + ".1/24";
  out.hub.Server = true;
  dataplane::PeerSpec to_spoke;
  to_spoke.PublicKey = out.spokePub;
  to_spoke.AllowedIPs = {net + ".2/32"};
  out.hub.Peers = {to_spoke};
  out.spoke.Name = "tvuss" + id;
  out.spoke.ListenPort = spoke_port;
  out.spoke.PrivateKey = Raw(ks.Priv);
  out.spoke.Address = net + ".2/24";
  dataplane::PeerSpec to_hub;
  to_hub.PublicKey = out.hubPub;
  to_hub.AllowedIPs = {net + ".0/24"};
  to_hub.Endpoint = hub_host + ":" + std::to_string(hub_port);
  out.spoke.Peers = {to_hub};
  return out;
}

// Two interfaces that have each other as their only peer, fresh keys each: `a` is `net`.1 on
// `port_a` and reaches b at `b_ep`, `b` is `net`.2 on `port_b` and reaches a at `a_ep` (empty:
// b only answers). Named `prefix` "a"/"b" `id`.
struct PeerPair {
  dataplane::InterfaceSpec a, b;
  std::string aPub, bPub;
};
inline PeerPair TwoPeers(const std::string& prefix, const std::string& id, const std::string& net,
                         uint16_t port_a, uint16_t port_b, const std::string& b_ep,
                         const std::string& a_ep) {
  const auto ka = *dataplane::GenerateWGKeypair(), kb = *dataplane::GenerateWGKeypair();
  PeerPair out{.aPub = ka.PubBase64(), .bPub = kb.PubBase64()};
  const auto side = [&](dataplane::InterfaceSpec& s, const char* tag, uint16_t port,
                        const auto& priv, const std::string& host, const std::string& peer_pub,
                        const std::string& peer_host, const std::string& peer_ep) {
    s.Name = prefix + tag + id;
    s.ListenPort = port;
    s.PrivateKey = Raw(priv);
    s.Address = net + host + "/24";
    dataplane::PeerSpec peer;
    peer.PublicKey = peer_pub;
    peer.AllowedIPs = {net + peer_host + "/32"};
    peer.Endpoint = peer_ep;
    s.Peers = {peer};
  };
  side(out.a, "a", port_a, ka.Priv, ".1", out.bPub, ".2", b_ep);
  side(out.b, "b", port_b, kb.Priv, ".2", out.aPub, ".1", a_ep);
  return out;
}

// A UDP socket made in namespace `ns`, bound to `port` on every address; -1 when that fails.
inline int UdpIn(const std::string& ns, uint16_t port) {
  int fd = -1;
  InNamespace(ns, [&] {
    fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      fd = -1;
    }
  });
  return fd;
}

class NamespaceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string missing = nstest::Lab::Missing({"/usr/bin/ping", "/usr/bin/iperf3"});
    if (!missing.empty()) GTEST_SKIP() << missing;
    lab_ = std::make_unique<nstest::Lab>();
    id_ = lab_->Id();
  }
  void TearDown() override { lab_.reset(); }

  std::string Namespace(const std::string& tag) {
    const std::string ns = lab_->Namespace(tag);
    EXPECT_TRUE(lab_->Error().empty()) << lab_->Error();
    return ns;
  }
  std::string Link(const std::string& a, const std::string& addr_a, const std::string& b,
                   const std::string& addr_b) {
    const std::string dev = lab_->Link(a, addr_a, b, addr_b);
    EXPECT_TRUE(lab_->Error().empty()) << lab_->Error();
    return dev;
  }
  void Must(std::vector<std::string> argv) { ASSERT_TRUE(lab_->Must(argv)) << lab_->Error(); }
  std::shared_ptr<UserspaceDP> Open(const std::string& ns, const dataplane::InterfaceSpec& spec,
                                    Timers timers = {}) {
    auto dp = lab_->Open(ns, spec, timers);
    EXPECT_NE(dp, nullptr) << lab_->Error();
    return dp;
  }
  bool Ping(const std::string& ns, const std::string& dst, int count = 3) {
    return lab_->Ping(ns, dst, count).ok();
  }
  // One short iperf3 TCP run through the tunnel.
  void Iperf(const std::string& server_ns, const std::string& client_ns,
             const std::string& server_ip) {
    auto r = lab_->Iperf(server_ns, client_ns, server_ip, {"-t", "2"});
    EXPECT_TRUE(r.ok()) << "iperf3 through the tunnel failed: " << r.err << r.out.substr(0, 400);
    EXPECT_NE(r.out.find("\"sum_received\""), std::string::npos);
  }
  void WgSet(const std::string& ns, std::vector<std::string> args) {
    ASSERT_TRUE(lab_->WgSet(ns, args)) << lab_->Error();
  }
  // The time of `dp`'s first handshake with `pub`, waited for up to 10 s; 0 without one.
  static int64_t WaitKeyed(UserspaceDP& dp, const std::string& pub) {
    for (int i = 0; i < 100; ++i) {
      std::this_thread::sleep_for(100ms);
      auto hs = dp.Handshakes(base::Context::Background());
      if (!hs) return 0;
      if (const int64_t at = (*hs)[pub].LastHandshake; at != 0) return at;
    }
    return 0;
  }

  std::unique_ptr<nstest::Lab> lab_;
  std::string id_;
};

}  // namespace
}  // namespace tarnvelle::userspace
