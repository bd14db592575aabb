#include "dataplane/userspace/backend.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "dataplane/datapath.h"
#include "dataplane/keys.h"
#include "dataplane/userspace/client.h"
#include "dataplane/userspace/hub.h"

namespace tarnvelle::userspace {
namespace {

const base::Context kCtx = base::Context::Background();

dataplane::PeerSpec Peer(std::string key, std::vector<std::string> allowed) {
  dataplane::PeerSpec p;
  p.PublicKey = std::move(key);
  p.AllowedIPs = std::move(allowed);
  return p;
}

// Before any configuration the state is unknown; a configuration without a port keeps the state
// and opens nothing, and no state ever carries the private key.
TEST(UserspaceBackend, StateWithoutSession) {
  auto dp = dataplane::New("userspace", "tvx0");
  ASSERT_TRUE(dp.has_value());
  auto st = (*dp)->CurrentState(kCtx);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "userspace: интерфейс tvx0 не инициализирован");

  auto kp = dataplane::GenerateWGKeypair();
  ASSERT_TRUE(kp.has_value());
  dataplane::InterfaceSpec spec;
  spec.Name = "tvx0";
  spec.PrivateKey = std::string(reinterpret_cast<const char*>(kp->Priv.data()), 32);
  spec.Peers = {Peer("AAAA", {"10.99.0.2/32"}), Peer("BBBB", {"10.99.0.3/32"})};
  spec.Peers[1].Remove = true;
  ASSERT_TRUE((*dp)->ApplyConfig(kCtx, spec).has_value());
  st = (*dp)->CurrentState(kCtx);
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->PrivateKey.empty());
  ASSERT_EQ(st->Peers.size(), 1u);
  EXPECT_EQ(st->Peers[0].PublicKey, "AAAA");
  auto hs = (*dp)->Handshakes(kCtx);
  ASSERT_TRUE(hs.has_value());
  EXPECT_EQ((*hs)["AAAA"].LastHandshake, 0);
  EXPECT_EQ((*dp)->IfaceName(), "tvx0");
}

// Without a client session the extra operations answer neutrally.
TEST(UserspaceBackend, NeutralWithoutClientSession) {
  UserspaceDP dp("tvx1");
  EXPECT_EQ(dp.Name(), "userspace");
  EXPECT_TRUE(dp.SupportsTrustSrc()) << "both sessions honour trusted sources";
  EXPECT_TRUE(dp.SendProbe(kCtx, "AAAA").has_value());
  EXPECT_TRUE(dp.SetPeerAllowed(kCtx, "AAAA", {}).has_value());
  EXPECT_TRUE(dp.SetPeerEndpoint(kCtx, "AAAA", "192.0.2.1:1").has_value());
  EXPECT_FALSE(dp.PeerDirectAlive("AAAA"));
  EXPECT_EQ(dp.RotateHubSocksAll(), 0);
  dp.RekeyAll();
  dp.KickHandshakes();
  auto bfd = dp.BFDStats(kCtx);
  ASSERT_TRUE(bfd.has_value());
  EXPECT_TRUE(bfd->empty());
  EXPECT_TRUE(dp.Close().has_value());
}

// The TUN's route never replaces the host's default route, whatever the peers carry.
TEST(UserspaceBackend, SubnetNeverADefaultRoute) {
  EXPECT_EQ(UserspaceDP::SubnetOf({Peer("A", {"0.0.0.0/0", "10.99.0.0/24"})}), "10.99.0.0/24");
  EXPECT_EQ(UserspaceDP::SubnetOf({Peer("A", {"0.0.0.0/0"}), Peer("B", {"::/0"})}), "");
  EXPECT_EQ(UserspaceDP::SubnetOf({Peer("A", {"10.99.0.5"}), Peer("B", {"10.99.0.0/16"})}),
            "10.99.0.0/16");
}

// Whether a session opened; one that did is closed again at once.
template <typename T>
base::Status Opened(const base::Result<T>& r) {
  if (!r) return std::unexpected(r.error());
  return base::Ok();
}

// A session whose TUN cannot be opened fails with the device's error and leaves nothing behind;
// the half-built session it drops has no device to close.
TEST(UserspaceSessions, OpenFailsWithTheTunError) {
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "/dev/net/tun cannot be opened here (needs root)";
  close(fd);
  dataplane::InterfaceSpec spec;
  spec.Name = "tvreviewnamewaytoolong";  // refused before the device is made
  spec.Peers = {Peer("AAAA", {"10.99.0.2/32"})};
  const std::string want = "tun: имя интерфейса слишком длинное: \"tvreviewnamewaytoolong\"";
  const struct {
    const char* session;
    std::function<base::Status()> open;
  } cases[] = {
      {"hub", [&] { return Opened(HubSession::Open(spec)); }},
      {"client", [&] { return Opened(ClientSession::Open(spec)); }},
  };
  for (const auto& c : cases) {
    const base::Status st = c.open();
    ASSERT_FALSE(st.has_value()) << c.session;
    EXPECT_EQ(st.error().text(), want) << c.session;
  }
}

// Settings of the hub-socket watcher: only a whole number above 0 replaces the default.
TEST(HubSockSettings, PositiveWholeNumbersOnly) {
  const struct {
    const char* value;
    int64_t want;
  } cases[] = {{"30", 30}, {"0", 45}, {"-5", 45}, {"soon", 45}, {"", 45}, {" 7", 45}};
  for (const auto& c : cases) {
    setenv("TARNVELLE_HUB_SOCK_IDLE_S", c.value, 1);
    EXPECT_EQ(HubSockSettings::FromConfig().IdleS, c.want) << '"' << c.value << '"';
  }
  unsetenv("TARNVELLE_HUB_SOCK_IDLE_S");
}

}  // namespace
}  // namespace tarnvelle::userspace
