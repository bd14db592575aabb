// A chain leg between two namespaces (a hub interface that starts the handshake with its one
// peer, another hub that only answers): trusted foreign sources, a peer given later, data
// framing under hand-made obfuscation records and packets too large to seal.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "dataplane/keys.h"
#include "dataplane/obfs.h"
#include "dataplane/userspace/netns_fixture_test.h"
#include "dataplane/userspace/wg/constants.h"

namespace tarnvelle::userspace {
namespace {

// A chain leg and its next hop on the link 192.0.2.1 - 192.0.2.2: the next hop (another hub,
// which only answers) knows the leg's key; the leg starts handshakes and is not yet given its
// peer, the next hop.
struct LegAndNextHop {
  dataplane::InterfaceSpec next, leg;
  dataplane::PeerSpec from_leg, to_hub;
};

LegAndNextHop MakeLegAndNextHop(const std::string& id) {
  const auto leg_key = *dataplane::GenerateWGKeypair(), hub_key = *dataplane::GenerateWGKeypair();
  const auto obfs = *dataplane::GenerateObfuscation();
  LegAndNextHop t;
  t.next.Name = "tvusn" + id;
  t.next.ListenPort = 51831;
  t.next.PrivateKey = Raw(hub_key.Priv);
  t.next.Address = "10.80.0.1/24";
  t.next.Obfusc = obfs;
  t.next.Server = true;
  t.from_leg.PublicKey = leg_key.PubBase64();
  t.next.Peers = {t.from_leg};
  t.leg.Name = "tvusl" + id;
  t.leg.ListenPort = 51900;
  t.leg.PrivateKey = Raw(leg_key.Priv);
  t.leg.Obfusc = obfs;
  t.leg.Server = true;
  t.leg.Initiate = true;
  t.to_hub.PublicKey = hub_key.PubBase64();
  t.to_hub.Endpoint = "192.0.2.2:51831";
  return t;
}

// The suite of this file's own cases; the fixture is the shared one.
class ChainLeg : public NamespaceTest {};

// A leg whose next hop trusts its foreign sources, both ends open and the next hop's address
// routed through the leg: an echo from the leg's namespace leaves through it with the uplink's
// source address, and the answer comes back over the link itself.
class TrustedLeg : public NamespaceTest {
 protected:
  // `adjust` may change the pair before either end opens; the leg runs on `leg_timers`.
  void Connect(const std::function<void(LegAndNextHop&)>& adjust = {}, Timers leg_timers = {}) {
    a_ = Namespace("L");
    b_ = Namespace("N");
    Link(a_, "192.0.2.1", b_, "192.0.2.2");
    if (HasFatalFailure()) return;
    t_ = MakeLegAndNextHop(id_);
    if (adjust) adjust(t_);
    t_.from_leg.TrustSrc = true;
    t_.next.Peers = {t_.from_leg};
    hub_ = Open(b_, t_.next);
    t_.to_hub.AllowedIPs = {"0.0.0.0/0"};
    t_.to_hub.Keepalive = 5;
    t_.leg.Peers = {t_.to_hub};
    leg_ = Open(a_, t_.leg, leg_timers);
    if (HasFatalFailure()) return;
    Must({kIP, "-n", a_, "route", "add", "10.80.0.1/32", "dev", t_.leg.Name});
  }

  std::string a_, b_;
  LegAndNextHop t_;
  std::shared_ptr<UserspaceDP> hub_, leg_;
};

// A chain leg: a hub interface that starts the handshake with its one peer (another hub, which
// only answers) and hands it packets of other sources; the next hop takes them from a peer
// without allowed networks only while that peer is a trusted source.
TEST_F(TrustedLeg, ChainLegInitiatesAndTrustedSourcePassesForeignSources) {
  Connect();
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Ping(a_, "10.80.0.1")) << "the leg did not reach its next hop";
  auto st = leg_->CurrentState(base::Context::Background());
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(st->Peers.size(), 1u);
  EXPECT_GT(st->Peers[0].LastHandshake, 0) << "the leg's handshake shows";

  t_.from_leg.TrustSrc = false;
  t_.next.Peers = {t_.from_leg};
  ASSERT_TRUE(hub_->ApplyConfig(base::Context::Background(), t_.next));
  EXPECT_FALSE(Ping(a_, "10.80.0.1", 2)) << "an untrusted peer's foreign sources passed";
}

// A hand-made record may give data a substitute type that is a handshake kind's number: data
// is still framed as data (its own prefix and protected header), and the echo comes back.
TEST_F(TrustedLeg, ADataTypeSubstituteThatIsAHandshakeKindStillFramesData) {
  Connect([](LegAndNextHop& t) {
    for (auto* o : {&t.next.Obfusc, &t.leg.Obfusc}) {
      o->H4 = wg::MessageHandshakeResponse;
      o->S2 = o->S4 + 7;  // the response's prefix differs from the data's
    }
  });
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Ping(a_, "10.80.0.1")) << "data framed as a handshake response";
}

// The next hop restarts with the same key and port but none of the leg's keys, and drops what
// the leg still seals with its keypair: the leg's data going unanswered starts a new handshake
// long before the keypair would be renewed for its age.
TEST_F(TrustedLeg, ALegKeysANextHopThatRestartedAgain) {
  // Unanswered for 2 s: keyed again; the keypair itself is renewed after 600 s.
  Connect({},
          Timers{.RekeyAfter = 600, .RejectAfter = 900, .RekeyTimeout = 1, .KeepaliveTimeout = 1});
  if (HasFatalFailure()) return;
  ASSERT_TRUE(Ping(a_, "10.80.0.1")) << "the leg did not reach its next hop";

  ASSERT_TRUE(hub_->Close());
  hub_ = Open(b_, t_.next);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(Ping(a_, "10.80.0.1")) << "the leg kept sealing with keys its next hop lost";
  auto st = hub_->CurrentState(base::Context::Background());
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(st->Peers.size(), 1u);
  EXPECT_GT(st->Peers[0].LastHandshake, 0) << "the restarted next hop was never keyed";
}

// The leg is given its next hop's endpoint anew (it was wrong, or the next hop moved): the leg
// keys it there, while the next hop, which only answers, keeps where the leg's handshakes come
// from over an endpoint its configuration gives.
TEST_F(TrustedLeg, ALegFollowsANewEndpointOfItsNextHop) {
  Connect([](LegAndNextHop& t) { t.to_hub.Endpoint = "192.0.2.2:51999"; });  // nobody there
  if (HasFatalFailure()) return;
  t_.to_hub.Endpoint = "192.0.2.2:51831";
  t_.leg.Peers = {t_.to_hub};
  ASSERT_TRUE(leg_->ApplyConfig(base::Context::Background(), t_.leg));
  EXPECT_TRUE(Ping(a_, "10.80.0.1")) << "the leg stayed on the old endpoint";
  auto st = leg_->CurrentState(base::Context::Background());
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(st->Peers.size(), 1u);
  EXPECT_GT(st->Peers[0].LastHandshake, 0);

  t_.from_leg.Endpoint = "192.0.2.1:51999";
  t_.next.Peers = {t_.from_leg};
  ASSERT_TRUE(hub_->ApplyConfig(base::Context::Background(), t_.next));
  st = hub_->CurrentState(base::Context::Background());
  ASSERT_TRUE(st.has_value());
  ASSERT_EQ(st->Peers.size(), 1u);
  EXPECT_EQ(st->Peers[0].Endpoint, "192.0.2.1:51900");
}

// A leg made before its next hop is known sleeps without peers; the peer it is given later is
// keyed on the leg's own timers, with no traffic asking for it.
TEST_F(ChainLeg, ALegGivenItsPeerLaterKeysItWithoutTraffic) {
  const std::string a = Namespace("L"), b = Namespace("N");
  Link(a, "192.0.2.1", b, "192.0.2.2");
  if (HasFatalFailure()) return;
  auto [next, leg, from_leg, to_hub] = MakeLegAndNextHop(id_);
  auto hub = Open(b, next);
  auto dp = Open(a, leg);
  if (HasFatalFailure()) return;
  std::this_thread::sleep_for(1500ms);  // the timer task has found no peer and sleeps

  to_hub.AllowedIPs = {"10.80.0.1/32"};
  leg.Peers = {to_hub};
  ASSERT_TRUE(dp->ApplyConfig(base::Context::Background(), leg));
  int64_t handshake = 0;
  for (int i = 0; i < 50 && handshake == 0; ++i) {
    std::this_thread::sleep_for(100ms);
    auto st = dp->CurrentState(base::Context::Background());
    ASSERT_TRUE(st.has_value());
    if (st->Peers.size() == 1) handshake = st->Peers[0].LastHandshake;
  }
  EXPECT_GT(handshake, 0) << "the peer given later was never keyed";
}

// With a device MTU near 64 KiB the host hands over packets too large to seal: each is dropped
// and counted, and the tunnel carries on.
TEST_F(ChainLeg, PacketTooLargeToSealIsDropped) {
  const std::string a = Namespace("L"), b = Namespace("N");
  Link(a, "192.0.2.1", b, "192.0.2.2");
  if (HasFatalFailure()) return;
  auto [next, leg, from_leg, to_hub] = MakeLegAndNextHop(id_);
  from_leg.TrustSrc = true;
  next.Peers = {from_leg};
  auto hub = Open(b, next);
  to_hub.AllowedIPs = {"10.80.0.1/32"};
  leg.Peers = {to_hub};
  auto dp = Open(a, leg);
  if (HasFatalFailure()) return;
  Must({kIP, "-n", a, "link", "set", leg.Name, "mtu", "65535"});
  ASSERT_TRUE(Ping(a, "10.80.0.1", 1)) << "the leg did not reach its next hop";
  const uint64_t dropped = Metric("tarnvelle_packets_dropped_total");
  // 65508 bytes of IPv4 in one packet.
  EXPECT_FALSE(Cmd({kIP, "netns", "exec", a, "ping", "-c", "1", "-W", "1", "-M", "do", "-s",
                    "65480", "10.80.0.1"})
                   .ok());
  // The TUN is read in order: once this echo is answered, the large one was handled.
  EXPECT_TRUE(Ping(a, "10.80.0.1", 1)) << "the tunnel stopped after the large packet";
  EXPECT_GT(Metric("tarnvelle_packets_dropped_total"), dropped);
}

}  // namespace
}  // namespace tarnvelle::userspace
