#include "dataplane/netlink/kernel.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/base64.h"
#include "dataplane/netlink/fake_module.h"

namespace tarnvelle::dataplane::netlink {
namespace {

using testing::FakeModule;
using testing::RecordingRunner;

std::string rawKey(uint8_t fill) { return std::string(32, char(fill)); }
std::string keyOf(uint8_t fill) { return base::Base64Encode(rawKey(fill)); }

PeerSpec peer(uint8_t fill, std::string allowed, std::string endpoint = "192.0.2.1:51820") {
  return PeerSpec{.PublicKey = keyOf(fill),
                  .AllowedIPs = {std::move(allowed)},
                  .Endpoint = std::move(endpoint),
                  .Keepalive = 25};
}

struct Fixture {
  explicit Fixture(std::string mod = "amneziawg", bool trust = false)
      : module(mod), dp("tv0", mod, trust, module.Conns(), &runner) {
    module.devices["tv0"] = {};
  }
  InterfaceSpec spec(std::vector<PeerSpec> peers) {
    return InterfaceSpec{.Name = "tv0", .PrivateKey = rawKey(9), .Peers = std::move(peers)};
  }
  const DeviceConfig& lastSet() { return module.sets.back(); }
  base::Context ctx = base::Context::Background();
  FakeModule module;
  RecordingRunner runner;
  KernelDP dp;
};

TEST(KernelDP, EnsureInterfaceMakesOnlyAMissingOne) {
  Fixture f;
  ASSERT_TRUE(f.dp.EnsureInterface(f.ctx));
  EXPECT_TRUE(f.runner.calls.empty()) << "an existing interface is left alone";

  f.module.devices.clear();
  ASSERT_TRUE(f.dp.EnsureInterface(f.ctx));
  ASSERT_EQ(f.runner.calls.size(), 2u);
  EXPECT_EQ(f.runner.calls[0],
            (std::vector<std::string>{"ip", "link", "add", "dev", "tv0", "type", "amneziawg"}));
  EXPECT_EQ(f.runner.calls[1], (std::vector<std::string>{"ip", "link", "set", "tv0", "up"}));

  f.runner.exit_code = 2;
  auto st = f.dp.EnsureInterface(f.ctx);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("ip link add tv0: ")) << st.error().text();
}

// A name held by a link the family does not answer for: the other module's link, which a daemon
// that died on that module left, is made anew; any other link is no business of the daemon's.
TEST(KernelDP, ALinkOfTheOtherModuleIsMadeAnew) {
  const struct {
    const char* why;
    const char* listing;  // of `ip -j -d link show dev tv0`; nullptr: no such device
    bool replaced;
  } cases[] = {
      {"the other module's", R"([{"ifname":"tv0","linkinfo":{"info_kind":"amneziawg"}}])", true},
      {"another program's", R"([{"ifname":"tv0","linkinfo":{"info_kind":"dummy"}}])", false},
      {"a device of no kind", R"([{"ifname":"tv0"}])", false},
      {"this module's own, which its family did not answer for",
       R"([{"ifname":"tv0","linkinfo":{"info_kind":"korvalink"}}])", false},
      {"none: the add failed for another reason", nullptr, false},
  };
  using Argv = std::vector<std::string>;
  const Argv add{"ip", "link", "add", "dev", "tv0", "type", "korvalink"};
  const Argv show{"ip", "-j", "-d", "link", "show", "dev", "tv0"};
  const Argv del{"ip", "link", "del", "dev", "tv0"};
  for (const auto& c : cases) {
    Fixture f("korvalink", true);
    f.module.devices.clear();
    bool held = true;
    f.runner.answer = [&](const Argv& a) {
      base::CommandResult r{.exit_code = 0};
      if (a == del) held = false;
      if (a == add && held) r = {.exit_code = 2, .err = "RTNETLINK answers: File exists\n"};
      if (a == show) {
        if (c.listing != nullptr)
          r.out = c.listing;
        else
          r = {.exit_code = 1, .err = "Device \"tv0\" does not exist.\n"};
      }
      return r;
    };
    auto st = f.dp.EnsureInterface(f.ctx);
    if (!c.replaced) {
      ASSERT_FALSE(st) << c.why;
      EXPECT_EQ(st.error().text(), "ip link add tv0: RTNETLINK answers: File exists") << c.why;
      EXPECT_EQ(f.runner.calls, (std::vector<Argv>{add, show})) << c.why;
      continue;
    }
    ASSERT_TRUE(st) << c.why << ": " << st.error().text();
    EXPECT_EQ(f.runner.calls,
              (std::vector<Argv>{add, show, del, add, {"ip", "link", "set", "tv0", "up"}}))
        << c.why;
  }
}

// Only what changed goes to the module; a steady configuration costs one small request.
TEST(KernelDP, SendsOnlyChangedPeersAndRemovesTheUnwanted) {
  Fixture f;
  auto three = f.spec({peer(1, "10.99.0.1/32"), peer(2, "10.99.0.2/32"), peer(3, "10.99.0.3/32")});
  ASSERT_TRUE(f.dp.ApplyConfig(f.ctx, three));
  for (const auto& p : f.lastSet().Peers) {
    EXPECT_FALSE(p.UpdateOnly) << "a new peer is created";
    EXPECT_TRUE(p.ReplaceAllowedIPs);
  }
  ASSERT_EQ(f.module.devices["tv0"].peers.size(), 3u);

  ASSERT_TRUE(f.dp.ApplyConfig(f.ctx, three));
  EXPECT_TRUE(f.lastSet().Peers.empty()) << "an unchanged spec re-sends peers";
  EXPECT_FALSE(f.lastSet().PrivateKey.empty()) << "the device part is always sent";

  auto changed = f.spec({peer(1, "10.99.0.1/32"), peer(2, "10.99.0.2/32", "192.0.2.9:1")});
  ASSERT_TRUE(f.dp.ApplyConfig(f.ctx, changed));
  ASSERT_EQ(f.lastSet().Peers.size(), 2u);
  EXPECT_EQ(f.lastSet().Peers[0].PublicKey, keyOf(2));
  EXPECT_TRUE(f.lastSet().Peers[0].UpdateOnly);
  EXPECT_EQ(f.lastSet().Peers[1].PublicKey, keyOf(3));
  EXPECT_TRUE(f.lastSet().Peers[1].Remove);
  EXPECT_EQ(f.module.devices["tv0"].peers.size(), 2u);
}

// What the module reads back differently from how the wanted state writes it must not make a peer
// look changed on every apply: an exit network, host bits, a keepalive switched off, and a
// preshared key that changes alone.
TEST(KernelDP, ConvergesWhereTheReadBackDiffers) {
  const struct {
    const char* name;
    PeerSpec first, second;
  } cases[] = {
      {"exit peer", peer(1, "0.0.0.0/0"), peer(1, "0.0.0.0/0")},
      {"host bits", peer(1, "10.0.0.5/24"), peer(1, "10.0.0.5/24")},
      {"keepalive off", peer(1, "10.99.0.1/32"),
       PeerSpec{.PublicKey = keyOf(1),
                .AllowedIPs = {"10.99.0.1/32"},
                .Endpoint = "192.0.2.1:51820",
                .Keepalive = 0}},
      {"preshared key alone", peer(1, "10.99.0.1/32"),
       PeerSpec{.PublicKey = keyOf(1),
                .Preshared = rawKey(5),
                .AllowedIPs = {"10.99.0.1/32"},
                .Endpoint = "192.0.2.1:51820",
                .Keepalive = 25}},
  };
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.dp.ApplyConfig(f.ctx, f.spec({c.first}))) << c.name;
    ASSERT_TRUE(f.dp.ApplyConfig(f.ctx, f.spec({c.second}))) << c.name;
    ASSERT_TRUE(f.dp.ApplyConfig(f.ctx, f.spec({c.second}))) << c.name;
    EXPECT_TRUE(f.lastSet().Peers.empty()) << c.name << ": re-sent on every apply";
    const auto& held = f.module.devices["tv0"].peers.at(0);
    EXPECT_EQ(held.keepalive, c.second.Keepalive) << c.name;
    EXPECT_EQ(held.psk, c.second.Preshared) << c.name;
  }
}

// A peer whose networks the module reports in two pieces is compared with all of them: a steady
// configuration sends nothing for it, so its networks are never cleared and added again.
TEST(KernelDP, APeerReportedInPiecesIsUnchangedWhenAllItsNetworksMatch) {
  Fixture f;
  f.module.split_allowed = 1;
  PeerSpec p = peer(1, "10.99.0.1/32");
  p.AllowedIPs.push_back("10.98.0.0/16");
  ASSERT_TRUE(f.dp.ApplyConfig(f.ctx, f.spec({p})));
  ASSERT_TRUE(f.dp.ApplyConfig(f.ctx, f.spec({p})));
  EXPECT_TRUE(f.lastSet().Peers.empty()) << "the split peer is re-sent on every apply";
  EXPECT_EQ(f.module.devices["tv0"].peers.at(0).allowed, p.AllowedIPs);
  // A network missing from the later piece still counts as a change.
  p.AllowedIPs.back() = "10.97.0.0/16";
  ASSERT_TRUE(f.dp.ApplyConfig(f.ctx, f.spec({p})));
  ASSERT_EQ(f.lastSet().Peers.size(), 1u);
  EXPECT_TRUE(f.lastSet().Peers[0].UpdateOnly);
  EXPECT_EQ(f.module.devices["tv0"].peers.at(0).allowed, p.AllowedIPs);
}

// A reading of the device that ran while it changed is no reading: nothing is judged unchanged or
// removed from it, and the next complete one finishes the job.
TEST(KernelDP, AnInterruptedReadingIsNotActedOn) {
  Fixture f;
  ASSERT_TRUE(f.dp.ApplyConfig(f.ctx, f.spec({peer(1, "10.99.0.1/32"), peer(2, "10.99.0.2/32")})));
  f.module.dump_interrupted = true;
  auto st = f.dp.CurrentState(f.ctx);
  ASSERT_FALSE(st) << "an interrupted dump read as complete";
  EXPECT_EQ(st.error().text(), "kernel get: netlink: dump interrupted");

  ASSERT_TRUE(f.dp.ApplyConfig(f.ctx, f.spec({peer(1, "10.99.0.1/32")})));
  ASSERT_EQ(f.lastSet().Peers.size(), 1u) << "a peer was judged or removed from the dump";
  EXPECT_EQ(f.lastSet().Peers[0].PublicKey, keyOf(1));
  EXPECT_EQ(f.module.devices["tv0"].peers.size(), 2u);

  f.module.dump_interrupted = false;
  ASSERT_TRUE(f.dp.ApplyConfig(f.ctx, f.spec({peer(1, "10.99.0.1/32")})));
  ASSERT_EQ(f.lastSet().Peers.size(), 1u);
  EXPECT_TRUE(f.lastSet().Peers[0].Remove);
  EXPECT_EQ(f.module.devices["tv0"].peers.size(), 1u);
}

TEST(KernelDP, TrustedSourceIsSentOnceAndDroppedForGoodWhenRefused) {
  Fixture f("korvalink", true);
  auto p = peer(1, "10.99.0.1/32");
  p.TrustSrc = true;
  EXPECT_TRUE(f.dp.SupportsTrustSrc());
  ASSERT_TRUE(f.dp.ApplyConfig(f.ctx, f.spec({p})));
  ASSERT_EQ(f.lastSet().Peers.size(), 1u);
  EXPECT_TRUE(f.lastSet().Peers[0].SendTrustSrc);
  ASSERT_TRUE(f.dp.ApplyConfig(f.ctx, f.spec({p})));
  EXPECT_TRUE(f.lastSet().Peers.empty());

  Fixture old("korvalink", true);
  old.module.refuse_trust_src = true;
  ASSERT_TRUE(old.dp.ApplyConfig(old.ctx, old.spec({p})));
  ASSERT_EQ(old.module.sets.size(), 2u) << "the refused request is sent again without the flag";
  EXPECT_FALSE(old.module.sets[1].Peers.at(0).SendTrustSrc);
  EXPECT_FALSE(old.dp.SupportsTrustSrc());
  EXPECT_FALSE(Fixture("amneziawg", false).dp.SupportsTrustSrc());
}

// A set refused with and without the flag failed for another reason: the flag is still taken,
// and the next apply sends it.
TEST(KernelDP, ARefusalThatIsNotTheFlagsKeepsTheTrustedSource) {
  Fixture f("korvalink", true);
  auto p = peer(1, "10.99.0.1/32");
  p.TrustSrc = true;
  f.module.refuse_sets = 2;
  ASSERT_FALSE(f.dp.ApplyConfig(f.ctx, f.spec({p})));
  ASSERT_EQ(f.module.sets.size(), 2u) << "the refused request is not tried without the flag";
  EXPECT_FALSE(f.module.sets[1].Peers.at(0).SendTrustSrc);
  EXPECT_TRUE(f.dp.SupportsTrustSrc()) << "a refusal of the whole request blamed on the flag";

  ASSERT_TRUE(f.dp.ApplyConfig(f.ctx, f.spec({p})));
  ASSERT_EQ(f.lastSet().Peers.size(), 1u);
  EXPECT_TRUE(f.lastSet().Peers[0].SendTrustSrc);
  EXPECT_TRUE(f.module.devices["tv0"].peers.at(0).trust);
}

TEST(KernelDP, ATakenPortFailsBeforeAnythingIsSent) {
  Fixture f;
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{.sin_family = AF_INET};
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  const uint16_t port = ntohs(sa.sin_port);
  auto spec = f.spec({});
  spec.ListenPort = port;
  auto st = f.dp.ApplyConfig(f.ctx, spec);
  ::close(fd);
  ASSERT_FALSE(st);
  EXPECT_TRUE(
      st.error().text().starts_with(fmt::format("kernel: P2P-порт {} занят (iface tv0): ", port)))
      << st.error().text();
  EXPECT_TRUE(f.module.sets.empty());
  // The port the interface already holds is not tested again.
  f.module.devices["tv0"].port = port;
  fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  EXPECT_TRUE(f.dp.ApplyConfig(f.ctx, spec));
  ::close(fd);
}

TEST(KernelDP, SinglePeerOperationsAndReads) {
  Fixture f("korvalink", true);
  f.module.bfd = true;
  ASSERT_TRUE(f.dp.ApplyConfig(f.ctx, f.spec({peer(1, "10.99.0.1/32")})));
  const size_t opened = f.module.opened;
  ASSERT_TRUE(f.dp.SetPeerEndpoint(f.ctx, keyOf(1), ""));
  EXPECT_EQ(f.module.opened, opened) << "an empty endpoint contacts the module";
  ASSERT_TRUE(f.dp.SetPeerEndpoint(f.ctx, keyOf(1), "192.0.2.5:7"));
  ASSERT_TRUE(f.dp.SetPeerAllowed(f.ctx, keyOf(1), {"10.99.0.9/32"}));
  ASSERT_TRUE(f.dp.SendProbe(f.ctx, keyOf(1)));
  EXPECT_TRUE(f.lastSet().Peers.at(0).UpdateOnly);

  auto st = f.dp.CurrentState(f.ctx);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->Name, "tv0");
  EXPECT_TRUE(st->PrivateKey.empty());
  ASSERT_EQ(st->Peers.size(), 1u);
  EXPECT_EQ(st->Peers[0].Endpoint, "192.0.2.5:7");
  EXPECT_EQ(st->Peers[0].AllowedIPs, std::vector<std::string>{"10.99.0.9/32"});
  auto bfd = f.dp.BFDStats(f.ctx);
  ASSERT_TRUE(bfd);
  EXPECT_EQ(bfd->at(keyOf(1)).Seq, 1u);
  auto counters = f.dp.Counters(f.ctx);
  ASSERT_TRUE(counters);
  EXPECT_EQ(counters->at(keyOf(1)).Tx, 200u);

  ASSERT_TRUE(f.dp.Close());
  EXPECT_EQ(f.runner.calls.back(), (std::vector<std::string>{"ip", "link", "del", "dev", "tv0"}));
}

// A peer whose networks fill more than one request is continued in the next; an update of a
// peer the module does not know must stay without effect in every part.
TEST(KernelDP, AnUpdateSplitAcrossRequestsNeverCreatesThePeer) {
  std::vector<std::string> nets;
  for (int i = 0; i < 3000; ++i) nets.push_back(fmt::format("10.{}.{}.0/24", i / 256, i % 256));
  for (bool known : {false, true}) {
    Fixture f;
    if (known) ASSERT_TRUE(f.dp.ApplyConfig(f.ctx, f.spec({peer(7, "10.250.0.1/32")})));
    f.module.sets.clear();
    ASSERT_TRUE(f.dp.SetPeerAllowed(f.ctx, keyOf(7), nets)) << known;
    ASSERT_GT(f.module.sets.size(), 1u) << "the networks fitted one request";
    const auto& peers = f.module.devices["tv0"].peers;
    if (!known) {
      EXPECT_TRUE(peers.empty()) << "an update created the peer with " << peers[0].allowed.size()
                                 << " networks";
      continue;
    }
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0].allowed, nets) << "a continued update lost or kept networks";
  }
}

// The later piece of a peer the module reports in two holds only its key and networks; the
// readings come from the piece that carries them, or a live peer would read as never handshaken.
TEST(KernelDP, APeerReportedInPiecesReadsWithItsValues) {
  Fixture f("korvalink", true);
  f.module.bfd = true;
  f.module.split_allowed = 1;
  PeerSpec p = peer(1, "10.99.0.1/32");
  p.AllowedIPs.push_back("10.98.0.0/16");
  ASSERT_TRUE(f.dp.ApplyConfig(f.ctx, f.spec({p})));
  auto& held = f.module.devices["tv0"].peers.at(0);
  held.bfd_seq = 4;
  held.bfd_rtt_ns = 1500;
  held.bfd_last_ok_ns = 1700000000000000000;
  held.bfd_loss = 2;

  auto hs = f.dp.Handshakes(f.ctx);
  ASSERT_TRUE(hs) << hs.error().text();
  EXPECT_EQ(hs->at(keyOf(1)).LastHandshake, 1700000000);
  auto counters = f.dp.Counters(f.ctx);
  ASSERT_TRUE(counters) << counters.error().text();
  EXPECT_EQ(counters->at(keyOf(1)).Rx, 100u);
  EXPECT_EQ(counters->at(keyOf(1)).Tx, 200u);
  auto bfd = f.dp.BFDStats(f.ctx);
  ASSERT_TRUE(bfd) << bfd.error().text();
  const auto& b = bfd->at(keyOf(1));
  EXPECT_EQ(b.Seq, 4u);
  EXPECT_EQ(b.RTTNs, 1500);
  EXPECT_EQ(b.LastOKTs, 1700000000000000000);
  EXPECT_EQ(b.Loss, 2u);
}

TEST(KernelDP, AMissingModuleShowsOnTheFirstOperation) {
  Fixture f;
  f.module.registered = false;
  auto st = f.dp.CurrentState(f.ctx);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "kernel netlink: netlink: no such file or directory");
}

}  // namespace
}  // namespace tarnvelle::dataplane::netlink
