#include "dataplane/userspace/backend.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "dataplane/datapath.h"
#include "dataplane/keys.h"
#include "dataplane/obfs.h"
#include "dataplane/userspace/client.h"
#include "dataplane/userspace/hub.h"
#include "dataplane/userspace/wg/noise.h"
#include "logx/logx.h"
#include "logx/testing.h"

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
  spec.Name = "tvnamewaytoolong";  // refused before the device is made
  spec.Peers = {Peer("AAAA", {"10.99.0.2/32"})};
  const std::string want = "tun: имя интерфейса слишком длинное: \"tvnamewaytoolong\"";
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

// The handshake that both sessions share, answering and initiating, without devices: it sends
// from a socket of its own on loopback and is handed its initiations directly. `between` runs
// once, while the answer to an initiation is being built: after the initiation was matched to
// its peer, before the answer is taken into the session.
class Responder : public SessionCore {
 public:
  explicit Responder(const dataplane::WGKeypair& own) : SessionCore("server", Timers{}) {
    auto sock = UdpSocket::Listen(0);
    EXPECT_TRUE(sock.has_value());
    if (sock) udp_ = std::move(*sock);
    SetStatic(own.Priv, own.Pub);
  }
  ~Responder() override = default;

  std::shared_ptr<userspace::Peer> AddPeer(const std::string& key) {
    std::lock_guard lock(mu_);
    auto p = std::make_shared<userspace::Peer>();
    p->pub = key;
    peers_[key] = p;
    return p;
  }
  // What a peer change takes away with a peer that is no longer configured.
  void RemovePeer(const std::string& key) {
    std::lock_guard lock(mu_);
    if (auto it = peers_.find(key); it != peers_.end()) {
      DropIndexes(*it->second);
      peers_.erase(it);
    }
  }
  void Init(wg::Bytes msg, const Endpoint& src) { HandleInit(msg, src, nullptr); }
  // Our own initiation to `p` at `ep`, and a new own key taken in place, as a hub takes one.
  void InitiateTo(const std::shared_ptr<userspace::Peer>& p, const Endpoint& ep) {
    Initiate(p, {ep}, false);
  }
  void TakeKey(const dataplane::WGKeypair& own) { SetStatic(own.Priv, own.Pub); }
  void Obfuscate(const dataplane::ObfuscationParams& o) {
    SetCodec(std::make_shared<const Codec>(wg::ObfuscationFromCluster(o)));
  }
  void Data(std::span<uint8_t> msg, const Endpoint& src) {
    RxPeer last;
    last.now = NowSec();
    HandleData(msg, src, last);
  }
  // Whether an index names `p` and `p` holds a keypair.
  bool Keyed(const userspace::Peer& p) {
    std::lock_guard lock(mu_);
    bool indexed = false;
    for (const auto& [idx, x] : byIndex_) indexed |= x.get() == &p;
    return indexed && !p.keypairs.empty();
  }

  std::function<void()> between;

 protected:
  bool IndexInUse(uint32_t idx) override {
    if (between) std::exchange(between, {})();
    return SessionCore::IndexInUse(idx);
  }

 private:
  void Start() override {}
  void Close() override {}
  std::vector<Source> Sources() override { return {}; }
  void RouteFromTun(std::span<uint8_t>) override {}
  bool AnswerSelf(const Target&, std::span<uint8_t>) override { return false; }
  std::shared_ptr<UdpSocket> SocketFor(const userspace::Peer&) override { return nullptr; }
};

// A peer taken out of the configuration while its initiation is being answered gets no answer
// and keeps no index: nothing could ever remove such an index again, and the data sent to it
// would still reach the TUN. A peer that stays is answered and keyed.
TEST(UserspaceSessions, PeerRemovedDuringItsHandshakeGetsNoTunnel) {
  auto own = dataplane::GenerateWGKeypair();
  auto them = dataplane::GenerateWGKeypair();
  ASSERT_TRUE(own && them);
  const std::string key = base::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(them->Pub.data()), them->Pub.size()));
  const struct {
    const char* name;
    bool removed;  // taken out while the answer is built
    bool readded;  // and configured again at once, as a new peer
  } cases[] = {
      {"stays", false, false},
      {"removed", true, false},
      {"removed and configured again", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Responder r(*own);
    auto initiator = UdpSocket::Listen(0);
    ASSERT_TRUE(initiator.has_value());
    auto src = Endpoint::Resolve("127.0.0.1:" + std::to_string(initiator->LocalPort()));
    ASSERT_TRUE(src.has_value());
    const auto peer = r.AddPeer(key);
    std::shared_ptr<userspace::Peer> again;
    if (c.removed) {
      r.between = [&] {
        r.RemovePeer(key);
        if (c.readded) again = r.AddPeer(key);
      };
    }

    wg::NoiseHandshake hs;
    hs.StaticPrivate = them->Priv;
    hs.StaticPublic = them->Pub;
    hs.RemoteStatic = own->Pub;
    hs.ResponderStatic = own->Pub;
    auto init = hs.CreateInitiation();
    ASSERT_TRUE(init.has_value());
    auto wire = init->Marshal();
    ASSERT_TRUE(wg::SetInitMacs(wire, own->Pub).has_value());
    r.Init(wire, *src);

    if (!c.removed) {
      EXPECT_TRUE(r.Keyed(*peer));
      // The answer is on its way over loopback.
      pollfd pfd{initiator->Fd(), POLLIN, 0};
      ASSERT_EQ(poll(&pfd, 1, 10000), 1);
      std::array<uint8_t, 256> buf{};
      EXPECT_EQ(recv(initiator->Fd(), buf.data(), buf.size(), 0), wg::ResponseSize);
      EXPECT_GT(peer->lastTx.load(), 0) << "the answer counts as sent to the peer";
      continue;
    }
    EXPECT_FALSE(r.between) << "the answer was built";
    EXPECT_FALSE(r.Keyed(*peer));
    EXPECT_EQ(peer->lastTx.load(), 0) << "an answer went out";
    if (again) EXPECT_FALSE(r.Keyed(*again)) << "the new peer holds the old one's handshake";
  }
}

// The initiator's side of one handshake with a `Responder`: the initiation, and the keys once
// the response has come back on `sock`.
class Initiator {
 public:
  Initiator(const dataplane::WGKeypair& own, const wg::Key& responder) {
    hs_.StaticPrivate = own.Priv;
    hs_.StaticPublic = own.Pub;
    hs_.RemoteStatic = responder;
    hs_.ResponderStatic = responder;
    auto init = hs_.CreateInitiation();
    EXPECT_TRUE(init.has_value());
    if (init) wire_ = init->Marshal();
    EXPECT_TRUE(wg::SetInitMacs(wire_, responder).has_value());
  }
  wg::Bytes Initiation() const { return wire_; }
  // Takes the next response on `sock`; false when none came or it does not complete this
  // handshake.
  bool Complete(const UdpSocket& sock) {
    pollfd pfd{sock.Fd(), POLLIN, 0};
    std::array<uint8_t, 256> buf{};
    if (poll(&pfd, 1, 10000) != 1) return false;
    const ssize_t n = recv(sock.Fd(), buf.data(), buf.size(), 0);
    if (n <= 0) return false;
    auto resp = wg::ParseResponse(wg::Bytes(buf.data(), static_cast<size_t>(n)));
    if (!resp || !hs_.ConsumeResponse(*resp).has_value()) return false;
    auto keys = wg::DeriveTransportKeys(hs_.chainingKey, true, hs_.SenderIndex, hs_.remoteIndex);
    if (!keys) return false;
    keys_ = std::move(*keys);
    keys_->DataType = wg::MessageData;
    return true;
  }
  // A keepalive sealed with the keys of this handshake.
  std::vector<uint8_t> Keepalive() {
    auto m = keys_->EncodeData({});
    EXPECT_TRUE(m.has_value());
    return m ? *m : std::vector<uint8_t>{};
  }

 private:
  wg::NoiseHandshake hs_;
  std::array<uint8_t, wg::InitiationSize> wire_{};
  std::unique_ptr<wg::TransportKeys> keys_;
};

// A peer that starts a rekey and never hears our answers tries again every few seconds, and
// keeps sending on the keypair it has. However many answers are lost, that keypair stays, and so
// does the newest answer, which the peer may still complete.
TEST(UserspaceSessions, LostAnswersKeepTheKeypairInUse) {
  auto own = dataplane::GenerateWGKeypair();
  auto them = dataplane::GenerateWGKeypair();
  ASSERT_TRUE(own && them);
  const std::string key = base::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(them->Pub.data()), them->Pub.size()));
  Responder r(*own);
  auto sock = UdpSocket::Listen(0);
  ASSERT_TRUE(sock.has_value());
  auto src = Endpoint::Resolve("127.0.0.1:" + std::to_string(sock->LocalPort()));
  ASSERT_TRUE(src.has_value());
  const auto peer = r.AddPeer(key);
  // Whether `msg` was taken from the peer.
  const auto taken = [&](std::vector<uint8_t> msg) {
    const uint64_t before = peer->rx.load();
    r.Data(msg, *src);
    return peer->rx.load() > before;
  };

  Initiator current(*them, own->Pub);
  r.Init(current.Initiation(), *src);
  ASSERT_TRUE(current.Complete(*sock));
  ASSERT_TRUE(taken(current.Keepalive())) << "the first keypair is not in use";
  std::unique_ptr<Initiator> retry;
  for (int i = 0; i < 4; ++i) {
    // Each retry carries a later timestamp, which moves on in steps of 2^24 ns.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    retry = std::make_unique<Initiator>(*them, own->Pub);
    r.Init(retry->Initiation(), *src);
    if (i < 3) {  // the answer is lost
      pollfd pfd{sock->Fd(), POLLIN, 0};
      ASSERT_EQ(poll(&pfd, 1, 10000), 1);
      std::array<uint8_t, 256> buf{};
      (void)recv(sock->Fd(), buf.data(), buf.size(), 0);
    }
  }
  EXPECT_TRUE(taken(current.Keepalive())) << "the keypair in use was dropped";
  ASSERT_TRUE(retry->Complete(*sock));
  EXPECT_TRUE(taken(retry->Keepalive())) << "the newest answer was dropped";
}

// Each of our initiations is made with the key we hold when it leaves, also after a new key of
// our own: the peer takes it as coming from that key.
TEST(UserspaceSessions, InitiationsFollowANewOwnKey) {
  auto first = dataplane::GenerateWGKeypair(), second = dataplane::GenerateWGKeypair();
  auto them = dataplane::GenerateWGKeypair();
  ASSERT_TRUE(first && second && them);
  Responder r(*first);
  auto sock = UdpSocket::Listen(0);
  ASSERT_TRUE(sock.has_value());
  auto at = Endpoint::Resolve("127.0.0.1:" + std::to_string(sock->LocalPort()));
  ASSERT_TRUE(at.has_value());
  const auto peer = r.AddPeer(base::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(them->Pub.data()), them->Pub.size())));
  for (const auto* own : {&*first, &*first, &*second}) {
    r.TakeKey(*own);
    r.InitiateTo(peer, *at);
    pollfd pfd{sock->Fd(), POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 10000), 1);
    std::array<uint8_t, 256> buf{};
    const ssize_t n = recv(sock->Fd(), buf.data(), buf.size(), 0);
    ASSERT_EQ(n, ssize_t{wg::InitiationSize});
    auto init = wg::ParseInit(wg::Bytes(buf.data(), static_cast<size_t>(n)));
    ASSERT_TRUE(init.has_value());
    wg::NoiseHandshake hs;
    hs.StaticPrivate = them->Priv;
    hs.StaticPublic = them->Pub;
    hs.ResponderStatic = them->Pub;
    auto who = hs.ConsumeInitiation(*init);
    ASSERT_TRUE(who.has_value()) << "the peer refused our initiation: " << who.error().text();
    EXPECT_EQ(who->Static, own->Pub);
  }
}

// A peer that cannot be sent to (a firewall refusing our datagrams) is retried every 2 s: its
// failures are warned about when they start and when their cause changes, not at every retry,
// and again once a send in between went through.
TEST(UserspaceSessions, FailedInitiationsAreWarnedAboutOnChange) {
  auto own = dataplane::GenerateWGKeypair(), them = dataplane::GenerateWGKeypair();
  auto obfs = dataplane::GenerateObfuscation();
  ASSERT_TRUE(own && them && obfs);
  auto lines = std::make_shared<logx::testing::Lines>();
  logx::Init({.Level = "info", .JSON = false, .Output = lines});
  Responder r(*own);
  r.Obfuscate(*obfs);
  const auto peer = r.AddPeer(base::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(them->Pub.data()), them->Pub.size())));
  auto sink = UdpSocket::Listen(0);
  ASSERT_TRUE(sink.has_value());
  const auto at = [](const char* ip, uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, ip, &a.sin_addr);
    return Endpoint::FromSockaddr(reinterpret_cast<const sockaddr*>(&a), sizeof a);
  };
  const Endpoint invalid = at("127.0.0.1", 0), broadcast = at("255.255.255.255", 9),
                 open = at("127.0.0.1", sink->LocalPort());
  const struct {
    const Endpoint* to;
    size_t warned;  // warnings of each kind so far
  } steps[] = {
      {&invalid, 1},    // refused: no port
      {&invalid, 1},    // the same again
      {&invalid, 1},    //
      {&broadcast, 2},  // refused for another cause: a broadcast address
      {&broadcast, 2},  //
      {&open, 2},       // sent
      {&broadcast, 3},  // failing again after that
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.to->Text());
    r.InitiateTo(peer, *step.to);
    EXPECT_EQ(lines->Count("handshake send failed"), step.warned);
    EXPECT_EQ(lines->Count("junk err"), step.warned);
  }
  logx::ResetForTesting();
}

// mac1 takes only the responder's public key, which every spoke knows: initiations forged with
// it reach the handshake and fail there. They must not write a line each, or a stream of them
// rotates every earlier line out of the log within seconds.
TEST(UserspaceSessions, ForgedInitiationsDoNotFloodTheLog) {
  auto own = dataplane::GenerateWGKeypair();
  auto them = dataplane::GenerateWGKeypair();
  ASSERT_TRUE(own && them);
  auto lines = std::make_shared<logx::testing::Lines>();
  logx::Init({.Level = "info", .JSON = false, .Output = lines});
  Responder r(*own);
  auto src = Endpoint::Resolve("127.0.0.1:9");
  ASSERT_TRUE(src.has_value());
  for (int i = 0; i < 100; ++i) {
    wg::NoiseHandshake hs;
    hs.StaticPrivate = them->Priv;
    hs.StaticPublic = them->Pub;
    hs.RemoteStatic = own->Pub;
    hs.ResponderStatic = own->Pub;
    auto init = hs.CreateInitiation();
    ASSERT_TRUE(init.has_value());
    init->EncryptedStatic[0] ^= 1;
    auto wire = init->Marshal();
    ASSERT_TRUE(wg::SetInitMacs(wire, own->Pub).has_value());
    r.Init(wire, *src);
  }
  const size_t logged = lines->Count("init consume");
  logx::ResetForTesting();
  EXPECT_GE(logged, 1u) << "the failures are not reported at all";
  // One line per 5 s, with the count of those held back; a slow run may see a second one.
  EXPECT_LE(logged, 2u) << "a line for each forged initiation";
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
