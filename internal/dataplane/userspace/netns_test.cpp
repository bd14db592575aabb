// The userspace sessions carrying real traffic between network namespaces: our client session
// against Debian's wireguard-go as responder, our hub session against wireguard-go as initiator,
// and a hub with two spokes (obfuscation on) relaying between the spokes and then letting them
// talk directly. ping and iperf3 run inside the namespaces; everything the tests create is named
// with the test's pid and removed at the end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>
#include <sys/utsname.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dataplane/keys.h"
#include "dataplane/obfs.h"
#include "dataplane/userspace/backend.h"
#include "dataplane/userspace/client.h"
#include "dataplane/userspace/netns_fixture_test.h"
#include "dataplane/userspace/nstest.h"
#include "dataplane/userspace/peer.h"
#include "dataplane/userspace/tun.h"
#include "dataplane/userspace/udp.h"
#include "metricsx/metrics.h"

namespace tarnvelle::userspace {
namespace {

class WireguardGoInterop : public NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    if (IsSkipped()) return;
    for (const char* tool : {"/usr/bin/wireguard-go", "/usr/bin/wg"}) {
      if (!Executable(tool)) GTEST_SKIP() << tool << " is not installed";
    }
    ours_ = Namespace("A");
    theirs_ = Namespace("B");
    Link(ours_, "192.0.2.1", theirs_, "192.0.2.2");
    own_ = *dataplane::GenerateWGKeypair();
    wg_if_ = "tvusg" + id_;
    peer_ = lab_->StartWireguardGo(theirs_, wg_if_);
    ASSERT_TRUE(lab_->Error().empty()) << lab_->Error();
  }

  std::string ours_, theirs_, wg_if_;
  dataplane::WGKeypair own_, peer_;
};

// Our client session initiates towards wireguard-go, carries ping and iperf3, and keeps the
// tunnel through rekeys (our rekey timer shortened to 3 s; wireguard-go's are its own).
TEST_F(WireguardGoInterop, ClientSessionAgainstWireguardGoResponder) {
  WgSet(theirs_, {wg_if_, "private-key", lab_->KeyFile(wg_if_), "listen-port", "51820", "peer",
                  own_.PubBase64(), "allowed-ips", "10.77.0.1/32"});
  Must({kIP, "-n", theirs_, "addr", "add", "10.77.0.2/24", "dev", wg_if_});
  Must({kIP, "-n", theirs_, "link", "set", wg_if_, "up"});

  dataplane::InterfaceSpec spec;
  spec.Name = "tvusc" + id_;
  spec.ListenPort = 51821;
  spec.PrivateKey = Raw(own_.Priv);
  spec.Address = "10.77.0.1/24";
  dataplane::PeerSpec hub;
  hub.PublicKey = peer_.PubBase64();
  hub.AllowedIPs = {"10.77.0.0/24"};
  hub.Endpoint = "192.0.2.2:51820";
  spec.Peers = {hub};
  Timers fast;
  fast.RekeyAfter = 3;
  const uint64_t handshakes_before = Metric("tarnvelle_handshakes_total");
  auto dp = Open(ours_, spec, fast);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(Ping(ours_, "10.77.0.2")) << "no echo through the tunnel to wireguard-go";
  Iperf(theirs_, ours_, "10.77.0.2");
  // The tunnel is idle between the rekeys: after a burst our tasks stay awake only briefly.
  const std::clock_t cpu0 = std::clock();
  std::this_thread::sleep_for(4s);
  const double idle_cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
  EXPECT_LT(idle_cpu, 1.0) << "our tasks used " << idle_cpu << " s of CPU in 4 idle seconds";
  // By now several rekeys have completed; the tunnel still carries traffic.
  EXPECT_TRUE(Ping(ours_, "10.77.0.2"));
  EXPECT_GE(Metric("tarnvelle_handshakes_total") - handshakes_before, 2u);
  auto hs = dp->Handshakes(base::Context::Background());
  ASSERT_TRUE(hs.has_value());
  EXPECT_GT((*hs)[hub.PublicKey].LastHandshake, 0);
  auto counters = dp->Counters(base::Context::Background());
  ASSERT_TRUE(counters.has_value());
  EXPECT_GT((*counters)[hub.PublicKey].Tx, 1'000'000u) << "iperf3 data leaves through us";
  EXPECT_GT((*counters)[hub.PublicKey].Rx, 0u);
}

// The bytes wireguard-go's interface `dev` in `ns` received from its one peer.
uint64_t WgReceived(const std::string& ns, const std::string& dev) {
  auto r = Cmd({kIP, "netns", "exec", ns, "/usr/bin/wg", "show", dev, "transfer"});
  const size_t tab = r.out.find('\t');
  return r.ok() && tab != std::string::npos ? std::stoull(r.out.substr(tab + 1)) : 0;
}

// wireguard-go initiates towards our hub session; traffic flows both ways, and the hub's own
// keepalives keep their period while the tunnel is idle.
TEST_F(WireguardGoInterop, HubSessionAgainstWireguardGoInitiator) {
  dataplane::InterfaceSpec spec;
  spec.Name = "tvush" + id_;
  spec.ListenPort = 51830;
  spec.PrivateKey = Raw(own_.Priv);
  spec.Address = "10.78.0.1/24";
  spec.Server = true;
  dataplane::PeerSpec spoke;
  spoke.PublicKey = peer_.PubBase64();
  spoke.AllowedIPs = {"10.78.0.2/32"};
  spec.Peers = {spoke};
  Timers timers;
  timers.HubKeepalive = 1;
  auto dp = Open(ours_, spec, timers);
  if (HasFatalFailure()) return;

  WgSet(theirs_,
        {wg_if_, "private-key", lab_->KeyFile(wg_if_), "peer", own_.PubBase64(), "allowed-ips",
         "10.78.0.0/24", "endpoint", "192.0.2.1:51830", "persistent-keepalive", "1"});
  Must({kIP, "-n", theirs_, "addr", "add", "10.78.0.2/24", "dev", wg_if_});
  Must({kIP, "-n", theirs_, "link", "set", wg_if_, "up"});

  ASSERT_TRUE(Ping(theirs_, "10.78.0.1")) << "wireguard-go cannot reach the hub";
  EXPECT_TRUE(Ping(ours_, "10.78.0.2")) << "the hub cannot reach wireguard-go";
  Iperf(ours_, theirs_, "10.78.0.1");
  auto state = dp->CurrentState(base::Context::Background());
  ASSERT_TRUE(state.has_value());
  EXPECT_TRUE(state->PrivateKey.empty());
  ASSERT_EQ(state->Peers.size(), 1u);
  EXPECT_GT(state->Peers[0].Rx, 1'000'000u);
  // Where the spoke really is, learned from its handshake, as the hub agent reads it.
  EXPECT_TRUE(state->Peers[0].Endpoint.starts_with("192.0.2.2:")) << state->Peers[0].Endpoint;
  EXPECT_GT(state->Peers[0].LastHandshake, 0);

  // Idle, the timer task sleeps until its next deadline: a keepalive a second, 32 bytes each.
  const uint64_t received = WgReceived(theirs_, wg_if_);
  std::this_thread::sleep_for(4s);
  EXPECT_GE(WgReceived(theirs_, wg_if_) - received, 3u * 32)
      << "the hub's keepalives to an idle peer fell behind their period";
}

// Received packets of a device as the kernel counts them.
uint64_t RxPackets(const std::string& ns, const std::string& dev) {
  auto r =
      Cmd({kIP, "netns", "exec", ns, "cat", "/sys/class/net/" + dev + "/statistics/tx_packets"});
  // A TUN device's "tx" is what the session wrote to the host: the host received it.
  return r.ok() ? std::stoull(r.out) : 0;
}

// A hub and two spokes in three namespaces, obfuscation on: spoke traffic is relayed through the
// hub while the direct link is down, goes direct once it is up, and survives the spokes' rekeys
// (3 s) and a replacement of their hub sockets.
class HubAndSpokes : public NamespaceTest {
 protected:
  void SetUp() override {
    NamespaceTest::SetUp();
    if (IsSkipped()) return;
    hub_ns_ = Namespace("H");
    s1_ns_ = Namespace("S");
    s2_ns_ = Namespace("T");
    Link(hub_ns_, "198.18.1.1", s1_ns_, "198.18.1.2");
    Link(hub_ns_, "198.18.2.1", s2_ns_, "198.18.2.2");
    direct_link_ = {s1_ns_, Link(s1_ns_, "198.18.3.1", s2_ns_, "198.18.3.2")};
    Must({kIP, "netns", "exec", hub_ns_, "sysctl", "-qw", "net.ipv4.ip_forward=1"});
    auto o = dataplane::GenerateObfuscation();
    ASSERT_TRUE(o.has_value());
    obfs_ = *o;
    hub_key_ = *dataplane::GenerateWGKeypair();
    s1_key_ = *dataplane::GenerateWGKeypair();
    s2_key_ = *dataplane::GenerateWGKeypair();
  }

  // The hub on port 51840 with both spokes as its peers.
  dataplane::InterfaceSpec HubSpec() const {
    dataplane::InterfaceSpec hub;
    hub.Name = "tvush" + id_;
    hub.ListenPort = 51840;
    hub.PrivateKey = Raw(hub_key_.Priv);
    hub.Address = "10.79.0.1/24";
    hub.Server = true;
    hub.Obfusc = obfs_;
    hub.Mode = "obfuscated";
    dataplane::PeerSpec p1, p2;
    p1.PublicKey = s1_key_.PubBase64();
    p1.AllowedIPs = {"10.79.0.2/32"};
    p2.PublicKey = s2_key_.PubBase64();
    p2.AllowedIPs = {"10.79.0.3/32"};
    hub.Peers = {p1, p2};
    return hub;
  }

  dataplane::InterfaceSpec SpokeSpec(const std::string& name, const dataplane::WGKeypair& own,
                                     const std::string& addr, uint16_t port,
                                     const std::string& hub_ep, const dataplane::WGKeypair& other,
                                     const std::string& other_addr, const std::string& other_ep) {
    dataplane::InterfaceSpec s;
    s.Name = name;
    s.ListenPort = port;
    s.PrivateKey = Raw(own.Priv);
    s.Address = addr + "/24";
    s.Obfusc = obfs_;
    s.Mode = "OBFUSCATED";
    s.FallbackS = 1;
    dataplane::PeerSpec hub;
    hub.PublicKey = hub_key_.PubBase64();
    hub.AllowedIPs = {"10.79.0.0/24"};
    hub.Endpoint = hub_ep;
    dataplane::PeerSpec spoke;
    spoke.PublicKey = other.PubBase64();
    spoke.AllowedIPs = {other_addr + "/32"};
    spoke.Endpoint = other_ep;
    spoke.Direct = true;
    s.Peers = {hub, spoke};
    return s;
  }

  // Both spokes, each with the other's address on the direct link as its endpoint, or with none.
  std::pair<std::shared_ptr<UserspaceDP>, std::shared_ptr<UserspaceDP>> OpenSpokes(
      const Timers& timers, bool endpoints) {
    auto s1 = Open(s1_ns_,
                   SpokeSpec("tvus1" + id_, s1_key_, "10.79.0.2", 51841, "198.18.1.1:51840",
                             s2_key_, "10.79.0.3", endpoints ? "198.18.3.2:51842" : ""),
                   timers);
    auto s2 = Open(s2_ns_,
                   SpokeSpec("tvus2" + id_, s2_key_, "10.79.0.3", 51842, "198.18.2.1:51840",
                             s1_key_, "10.79.0.2", endpoints ? "198.18.3.1:51841" : ""),
                   timers);
    return {s1, s2};
  }

  std::string hub_ns_, s1_ns_, s2_ns_;
  std::pair<std::string, std::string> direct_link_;
  dataplane::ObfuscationParams obfs_;
  dataplane::WGKeypair hub_key_, s1_key_, s2_key_;
};

TEST_F(HubAndSpokes, RelayThenDirect) {
  // The direct link is down at first: the spokes reach each other only through the hub.
  Must({kIP, "-n", direct_link_.first, "link", "set", direct_link_.second, "down"});

  dataplane::InterfaceSpec hub = HubSpec();
  auto hub_dp = Open(hub_ns_, hub);
  const std::string s1_dev = "tvus1" + id_;
  const auto [s1, s2] = OpenSpokes(Timers{.RekeyAfter = 3}, true);
  if (HasFatalFailure()) return;

  // Relayed.
  ASSERT_TRUE(Ping(s1_ns_, "10.79.0.3")) << "no relay through the hub";
  EXPECT_FALSE(s1->PeerDirectAlive(s2_key_.PubBase64()));
  Iperf(s2_ns_, s1_ns_, "10.79.0.3");
  auto via_hub = hub_dp->Counters(base::Context::Background());
  ASSERT_TRUE(via_hub.has_value());
  EXPECT_GT((*via_hub)[s1_key_.PubBase64()].Rx, 1'000'000u);
  EXPECT_GT((*via_hub)[s2_key_.PubBase64()].Tx, 1'000'000u);

  // Every datagram from s1 to the hub arrives twice (nftables copies it on the way out): the
  // copies are dropped by the replay window, also where a run of them is opened on two cores,
  // and the flow still goes through.
  const std::vector<std::string> nft = {kIP, "netns", "exec", s1_ns_, "/usr/sbin/nft"};
  const auto in_s1 = [&](const std::string& command) {
    auto argv = nft;
    argv.push_back(command);
    Must(argv);
  };
  in_s1("add table ip tvdup");
  in_s1("add chain ip tvdup out { type filter hook output priority 0 ; }");
  in_s1("add rule ip tvdup out udp dport 51840 dup to 198.18.1.1");
  if (HasFatalFailure()) return;
  const uint64_t dropped_before_dup = Metric("tarnvelle_packets_dropped_total");
  Iperf(s2_ns_, s1_ns_, "10.79.0.3");
  auto after_dup = hub_dp->Counters(base::Context::Background());
  ASSERT_TRUE(after_dup.has_value());
  in_s1("delete table ip tvdup");
  // Rx counts the accepted messages' bytes, none of which exceeds 1,500.
  const uint64_t accepted =
      ((*after_dup)[s1_key_.PubBase64()].Rx - (*via_hub)[s1_key_.PubBase64()].Rx) / 1500;
  EXPECT_GT(accepted, 500u);
  EXPECT_GE(Metric("tarnvelle_packets_dropped_total") - dropped_before_dup, accepted / 2)
      << "the hub let duplicated datagrams through";

  // Direct once the link is up and the spokes' handshake completes.
  Must({kIP, "-n", direct_link_.first, "link", "set", direct_link_.second, "up"});
  bool direct = false;
  for (int i = 0; i < 50 && !direct; ++i) {
    std::this_thread::sleep_for(200ms);
    direct = s1->PeerDirectAlive(s2_key_.PubBase64());
  }
  ASSERT_TRUE(direct) << "the direct path never came up";
  auto before = s1->Counters(base::Context::Background());
  ASSERT_TRUE(Ping(s1_ns_, "10.79.0.3"));
  Iperf(s2_ns_, s1_ns_, "10.79.0.3");
  auto after = s1->Counters(base::Context::Background());
  EXPECT_GT((*after)[s2_key_.PubBase64()].Tx - (*before)[s2_key_.PubBase64()].Tx, 1'000'000u);

  // An echo request to a spoke's own tunnel address is answered by its session: the request
  // never reaches the spoke's host stack through the TUN.
  const uint64_t delivered = RxPackets(s1_ns_, s1_dev);
  EXPECT_TRUE(Ping(s2_ns_, "10.79.0.2", 5));
  EXPECT_LT(RxPackets(s1_ns_, s1_dev) - delivered, 5u);

  // Junk and foreign datagrams at the hub's port are dropped and counted.
  const uint64_t dropped = Metric("tarnvelle_packets_dropped_total");
  InNamespace(s1_ns_, [&] {
    auto sock = UdpSocket::Listen(0);
    ASSERT_TRUE(sock.has_value());
    auto to = Endpoint::Resolve("198.18.1.1:51840");
    ASSERT_TRUE(to.has_value());
    std::vector<uint8_t> junk(148, 0x5A);
    junk[0] = 1;  // a plain WireGuard initiation: foreign to an obfuscated hub
    for (int i = 0; i < 20; ++i) {
      junk[1] = static_cast<uint8_t>(i);
      ASSERT_TRUE(sock->SendTo(*to, junk).has_value());
    }
  });
  for (int i = 0; i < 20 && Metric("tarnvelle_packets_dropped_total") - dropped < 20; ++i) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GE(Metric("tarnvelle_packets_dropped_total") - dropped, 20u);

  // A packet whose inner source lies outside the sender's allowed networks is not delivered.
  Must({kIP, "-n", s1_ns_, "addr", "add", "10.79.0.99/32", "dev", s1_dev});
  const uint64_t before_spoof = Metric("tarnvelle_packets_dropped_total");
  EXPECT_FALSE(Cmd({kIP, "netns", "exec", s1_ns_, "ping", "-c", "2", "-W", "1", "-I", "10.79.0.99",
                    "10.79.0.1"})
                   .ok())
      << "the hub delivered a packet from an address its spoke may not use";
  EXPECT_GE(Metric("tarnvelle_packets_dropped_total") - before_spoof, 2u);

  // New hub sockets after a change of the physical network: the hub follows the new port.
  EXPECT_EQ(s1->RotateHubSocksAll(), 1);
  EXPECT_TRUE(Ping(s1_ns_, "10.79.0.1"));

  // A cluster-wide rotation of the obfuscation reaches the open hub session and the spokes.
  auto rotated = dataplane::GenerateObfuscation();
  ASSERT_TRUE(rotated.has_value());
  obfs_ = *rotated;
  hub.Obfusc = obfs_;
  InNamespace(hub_ns_, [&] {
    ASSERT_TRUE(hub_dp->ApplyConfig(base::Context::Background(), hub).has_value());
  });
  ASSERT_TRUE(s1->ApplyConfig(base::Context::Background(),
                              SpokeSpec(s1_dev, s1_key_, "10.79.0.2", 51841, "198.18.1.1:51840",
                                        s2_key_, "10.79.0.3", "198.18.3.2:51842"))
                  .has_value());
  EXPECT_TRUE(Ping(s1_ns_, "10.79.0.1")) << "the spoke lost the hub after the rotation";

  // A new port and a new key reach the open hub session in place as well (its TUN, address and
  // peers stay); the spoke that follows them is back after its next handshake.
  hub_key_ = *dataplane::GenerateWGKeypair();
  hub.PrivateKey = Raw(hub_key_.Priv);
  hub.ListenPort = 51850;
  InNamespace(hub_ns_, [&] {
    ASSERT_TRUE(hub_dp->ApplyConfig(base::Context::Background(), hub).has_value());
  });
  ASSERT_TRUE(s1->ApplyConfig(base::Context::Background(),
                              SpokeSpec(s1_dev, s1_key_, "10.79.0.2", 51841, "198.18.1.1:51850",
                                        s2_key_, "10.79.0.3", "198.18.3.2:51842"))
                  .has_value());
  EXPECT_TRUE(Ping(s1_ns_, "10.79.0.1")) << "the spoke lost the hub after a new key and port";
  const auto free_again = Cmd({kIP, "netns", "exec", hub_ns_, "ss", "-Huan", "sport", "= :51840"});
  EXPECT_EQ(free_again.out, "") << "the old port is still bound";
}

// A spoke that gives no address to reach it directly (no endpoint, no candidates) gets no
// handshake from the other: its traffic goes through the hub at once, not only once a handshake
// the other spoke never starts has had its time.
TEST_F(HubAndSpokes, DirectPeerWithoutEndpointIsRelayed) {
  auto hub_dp = Open(hub_ns_, HubSpec());
  // No pruning during the test: a prune pass marks the peer keyless, which starts the fallback
  // time.
  const auto [s1, s2] = OpenSpokes(Timers{.PruneEvery = 600}, false);
  if (HasFatalFailure()) return;

  ASSERT_TRUE(Ping(s1_ns_, "10.79.0.3")) << "the packets for the spoke were dropped";
  auto via_hub = hub_dp->Counters(base::Context::Background());
  ASSERT_TRUE(via_hub.has_value());
  EXPECT_GT((*via_hub)[s1_key_.PubBase64()].Rx, 0u);
  EXPECT_GT((*via_hub)[s2_key_.PubBase64()].Tx, 0u);
  EXPECT_FALSE(s1->PeerDirectAlive(s2_key_.PubBase64()));
}

// Two hub sessions that list each other, each with the other's endpoint and a keepalive, as
// every hub lists the others to relay for them; neither interface is set to initiate.
struct HubPairCase {
  const char* why;
  bool trusted;  // a hub's peers of other hubs are trusted sources; its spokes' peers are not
  bool keyed;    // whether the tunnel between the two comes up
};

void PrintTo(const HubPairCase& c, std::ostream* os) { *os << c.why; }

class HubPair : public NamespaceTest, public ::testing::WithParamInterface<HubPairCase> {};

TEST_P(HubPair, HubsKeyTheTunnelBetweenThemOnlyTowardsOtherHubs) {
  const HubPairCase& c = GetParam();
  SCOPED_TRACE(c.why);
  const std::string a = Namespace("A"), b = Namespace("B");
  Link(a, "192.0.2.1", b, "192.0.2.2");
  if (HasFatalFailure()) return;
  const auto obfs = *dataplane::GenerateObfuscation();
  const auto ka = *dataplane::GenerateWGKeypair(), kb = *dataplane::GenerateWGKeypair();
  const auto hub = [&](const std::string& name, uint16_t port, const dataplane::WGKeypair& own,
                       const std::string& addr, const dataplane::WGKeypair& other,
                       const std::string& other_addr, const std::string& other_ep) {
    dataplane::InterfaceSpec s;
    s.Name = name;
    s.ListenPort = port;
    s.PrivateKey = Raw(own.Priv);
    s.Address = addr + "/24";
    s.Obfusc = obfs;
    s.Mode = "obfuscated";
    s.Server = true;
    dataplane::PeerSpec p;
    p.PublicKey = other.PubBase64();
    p.AllowedIPs = {other_addr + "/32"};
    p.Endpoint = other_ep;
    p.Keepalive = 5;
    p.TrustSrc = c.trusted;
    s.Peers = {p};
    return s;
  };
  auto da = Open(a, hub("tvusa" + id_, 51871, ka, "10.86.0.1", kb, "10.86.0.2", "192.0.2.2:51872"));
  auto db = Open(b, hub("tvusb" + id_, 51872, kb, "10.86.0.2", ka, "10.86.0.1", "192.0.2.1:51871"));
  if (HasFatalFailure()) return;

  EXPECT_EQ(Ping(a, "10.86.0.2"), c.keyed);
  for (const auto& dp : {da, db}) {
    auto st = dp->CurrentState(base::Context::Background());
    ASSERT_TRUE(st.has_value());
    ASSERT_EQ(st->Peers.size(), 1u);
    EXPECT_EQ(st->Peers[0].LastHandshake > 0, c.keyed);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Peers, HubPair,
    ::testing::Values(HubPairCase{"another hub, at its endpoint, is keyed without waiting for it",
                                  true, true},
                      // A spoke's endpoint may be one it is not reachable at (behind NAT); it
                      // starts the handshake with its hub itself.
                      HubPairCase{"a spoke is only answered", false, false}),
    [](const auto& info) { return info.param.trusted ? "OtherHub" : "Spoke"; });

// A hub's own socket is replaced only once it is old enough and has been quiet long enough, and
// not again within the minimum time between two replacements.
TEST_F(NamespaceTest, HubSocketRotation) {
  const std::string ns = Namespace("R");
  if (HasFatalFailure()) return;
  // Nobody answers at the hub's endpoint: the session keeps trying, through its socket.
  auto spec = WithOneSilentHub("tvusr" + id_, 51870, "10.82.0.0/24", "127.0.0.1:9");
  const dataplane::PeerSpec hp = spec.Peers[0];
  std::unique_ptr<ClientSession> s;
  ASSERT_TRUE(InNamespace(ns, [&] {
    auto opened = ClientSession::Open(spec);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    s = std::move(*opened);
    s->SetHubSockSettings({5, 60, 45, 60});
    s->Start();
  }));
  ASSERT_NE(s, nullptr);
  for (int i = 0; i < 50 && s->HubSockCount() == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(s->HubSockCount(), 1u) << "the first initiation opens the hub's socket";
  const int64_t now = NowSec();
  EXPECT_TRUE(s->RotateStaleHubSocks(now + 30).empty()) << "too young";
  EXPECT_EQ(s->RotateStaleHubSocks(now + 61), std::vector<std::string>{hp.PublicKey});
  // The next initiation opens a new socket, which may not be replaced within 60 s.
  for (int i = 0; i < 50 && s->HubSockCount() == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(s->HubSockCount(), 1u);
  EXPECT_TRUE(s->RotateStaleHubSocks(now + 61 + 59).empty());
  EXPECT_EQ(s->RotateHubSocksAll(), 1);
  EXPECT_EQ(s->RotateHubSocksAll(), 0);
  s->Close();
}

// A stream that only one side sends on keeps its keypair: the receiver's passive keepalives
// answer the data often enough that the sender never takes its silence for a dead peer, and a
// completed handshake counts as hearing from the peer.
TEST_F(NamespaceTest, OneWayStreamIsNotRekeyed) {
  const std::string a = Namespace("A"), b = Namespace("B");
  Link(a, "192.0.2.1", b, "192.0.2.2");
  if (HasFatalFailure()) return;
  // b has no endpoint of a: it only answers.
  auto pp = TwoPeers("tvus", id_, "10.83.0", 51861, 51862, "192.0.2.2:51862", "");
  pp.b.Peers[0].Direct = true;
  Timers fast;
  fast.KeepaliveTimeout = 2;
  fast.RekeyTimeout = 3;  // unanswered data starts a handshake after 5 s
  auto da = Open(a, pp.a, fast);
  auto db = Open(b, pp.b, fast);
  if (HasFatalFailure()) return;
  const int64_t keyed = WaitKeyed(*da, pp.bPub);
  ASSERT_GT(keyed, 0) << "the first handshake did not complete";

  // Datagrams from a to b's tunnel address, taken by a socket there that never answers.
  const int sink = UdpIn(b, 9999), src = UdpIn(a, 0);
  ASSERT_GE(sink, 0);
  ASSERT_GE(src, 0);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(9999);
  inet_pton(AF_INET, "10.83.0.2", &dst.sin_addr);
  const uint64_t handshakes = Metric("tarnvelle_handshakes_total");
  const std::array<uint8_t, 200> payload{};
  size_t received = 0;
  std::array<uint8_t, 2048> buf{};
  for (int i = 0; i < 200; ++i) {  // 20 s: four times the silence that starts a handshake
    (void)sendto(src, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&dst),
                 sizeof dst);
    std::this_thread::sleep_for(100ms);
    while (recv(sink, buf.data(), buf.size(), 0) > 0) ++received;
  }
  close(src);
  close(sink);
  EXPECT_GT(received, 100u) << "the stream did not go through";
  // Each end counts a handshake once: a single rekey adds 2.
  EXPECT_LE(Metric("tarnvelle_handshakes_total") - handshakes, 2u)
      << "the one-way stream was rekeyed again and again";
}

// A keypair past its life is refused on receipt as well, not only once the next prune pass has
// removed it: what the spoke still seals with it never reaches the hub's host.
TEST_F(NamespaceTest, DataOnAnExpiredKeypairIsDropped) {
  const std::string h = Namespace("H"), s = Namespace("S");
  Link(h, "192.0.2.1", s, "192.0.2.2");
  if (HasFatalFailure()) return;
  const auto hs = OneSpokeHub(id_, "10.87.0", 51875, 51876, "192.0.2.1");
  // The hub's keypairs live 3 s and are not pruned meanwhile; the spoke keeps sealing with its
  // own, which lives on.
  auto dh = Open(h, hs.hub, Timers{.RejectAfter = 3, .PruneEvery = 600});
  auto ds = Open(s, hs.spoke, Timers{.RekeyAfter = 600, .RejectAfter = 900});
  if (HasFatalFailure()) return;
  const int64_t keyed = WaitKeyed(*ds, hs.hubPub);
  ASSERT_GT(keyed, 0) << "the handshake did not complete";
  std::this_thread::sleep_for(4s);  // the hub's keypair is older than 3 s now

  auto before = dh->Counters(base::Context::Background());
  ASSERT_TRUE(before.has_value());
  const uint64_t dropped = Metric("tarnvelle_packets_dropped_total");
  EXPECT_FALSE(Cmd({kIP, "netns", "exec", s, "ping", "-c", "2", "-W", "1", "10.87.0.1"}).ok());
  auto after = dh->Counters(base::Context::Background());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ((*after)[hs.spokePub].Rx, (*before)[hs.spokePub].Rx)
      << "the hub took data on an expired keypair";
  EXPECT_GE(Metric("tarnvelle_packets_dropped_total") - dropped, 2u);
}

// A host program that sends one UDP super-packet (UDP_SEGMENT) towards the tunnel hands it to
// the TUN whole, and it leaves cut into the datagrams the program meant, payload in order.
TEST_F(NamespaceTest, TunTakesUdpSuperPacketsWhole) {
  utsname u{};
  int major = 0, minor = 0;
  if (uname(&u) != 0 || std::sscanf(u.release, "%d.%d", &major, &minor) != 2 ||
      std::pair{major, minor} < std::pair{6, 2}) {
    GTEST_SKIP() << "TUN devices segment UDP from Linux 6.2 on; this kernel is " << u.release;
  }
  const std::string ns = Namespace("U");
  if (HasFatalFailure()) return;
  constexpr int kSize = 1000;
  constexpr size_t kData = 3500;
  std::vector<uint8_t> sent(kData);
  for (size_t i = 0; i < kData; ++i) sent[i] = static_cast<uint8_t>(i * 31 + 7);
  uint8_t gso = 0xFF;
  std::vector<size_t> sizes;
  std::vector<uint8_t> got;
  ASSERT_TRUE(InNamespace(ns, [&] {
    auto tun = Tun::Open("tvusu" + id_, true);
    ASSERT_TRUE(tun.has_value()) << tun.error().text();
    (*tun)->SetUp("10.84.0.1/24", "", 1420);
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setsockopt(fd, SOL_UDP, UDP_SEGMENT, &kSize, sizeof kSize), 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);
    inet_pton(AF_INET, "10.84.0.2", &to.sin_addr);
    ASSERT_EQ(sendto(fd, sent.data(), sent.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(kData));
    close(fd);
    std::vector<uint8_t> frame(kMaxFrame), seg(kMaxFrame);
    for (int tries = 0; tries < 200 && sizes.empty(); ++tries) {
      auto n = (*tun)->ReadPacket(frame);
      ASSERT_TRUE(n.has_value()) << n.error().text();
      if (*n == 0) {
        std::this_thread::sleep_for(10ms);
        continue;
      }
      const uint8_t* ip = frame.data() + kVnetHdrLen;
      if (*n < kVnetHdrLen + 28 || ip[0] != 0x45 || ip[9] != 17) continue;  // not ours
      gso = frame[1];
      ForEachPacket(std::span<uint8_t>(frame.data(), *n), seg, [&](std::span<uint8_t> d) {
        sizes.push_back(d.size() - 28);
        got.insert(got.end(), d.begin() + 28, d.end());
      });
    }
    (void)(*tun)->Close();
  }));
  EXPECT_EQ(gso, 5) << "the kernel cut the datagrams itself (no UDP segmentation offload)";
  EXPECT_EQ(sizes, (std::vector<size_t>{1000, 1000, 1000, 500}));
  EXPECT_EQ(got, sent);
}

// A TUN device removed under a running session (an administrator's "ip link del") leaves its
// descriptor failing every read: the loop must neither spin on it nor warn on every turn.
TEST_F(NamespaceTest, RemovedTunDoesNotSpin) {
  const std::string ns = Namespace("T");
  if (HasFatalFailure()) return;
  auto own = dataplane::GenerateWGKeypair();
  dataplane::InterfaceSpec spec;
  spec.Name = "tvust" + id_;
  spec.ListenPort = 51880;
  spec.PrivateKey = Raw(own->Priv);
  std::unique_ptr<ClientSession> s;
  ASSERT_TRUE(InNamespace(ns, [&] {
    auto opened = ClientSession::Open(spec);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    s = std::move(*opened);
    s->Start();
  }));
  ASSERT_NE(s, nullptr);
  Must({kIP, "-n", ns, "link", "del", spec.Name});
  std::this_thread::sleep_for(200ms);
  const std::clock_t cpu0 = std::clock();
  std::this_thread::sleep_for(2s);
  const double cpu = static_cast<double>(std::clock() - cpu0) / CLOCKS_PER_SEC;
  EXPECT_LT(cpu, 0.5) << "our tasks used " << cpu << " s of CPU in 2 s without a TUN";
  s->Close();
}

}  // namespace
}  // namespace tarnvelle::userspace
