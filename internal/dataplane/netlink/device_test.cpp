#include "dataplane/netlink/device.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/netlink.h>
#include <sys/time.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <random>

#include "base/base64.h"
#include "dataplane/keys.h"
#include "dataplane/netlink/fake_module.h"

namespace tarnvelle::dataplane::netlink {
namespace {

constexpr size_t kHeader = 20;

std::string keyOf(uint8_t fill) { return base::Base64Encode(std::string(32, char(fill))); }

// The attribute bytes of a single-request set.
std::string setAttrs(const DeviceConfig& cfg) {
  auto reqs = EncodeSet(cfg);
  EXPECT_TRUE(reqs);
  EXPECT_EQ(reqs->size(), 1u);
  auto b = (*reqs)[0].bytes().subspan(kHeader);
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// One attribute as it is written: length, type, payload, fill.
std::string attr(uint16_t type, std::string payload) {
  std::string a(4, '\0');
  uint16_t len = static_cast<uint16_t>(4 + payload.size());
  std::memcpy(a.data(), &len, 2);
  std::memcpy(a.data() + 2, &type, 2);
  a += payload;
  a.resize((a.size() + 3) & ~size_t{3}, '\0');
  return a;
}

std::string le(uint32_t v, size_t n) {
  std::string s(n, '\0');
  std::memcpy(s.data(), &v, n);
  return s;
}

TEST(DeviceEncode, ProbeRequestIsTheNameAndOnePeerWithItsFlags) {
  const std::string pub = keyOf(7);
  std::string got = setAttrs(
      {.Ifname = "tv0", .Peers = {{.PublicKey = pub, .UpdateOnly = true, .SendProbe = true}}});
  std::string peer = attr(PA_PUBLIC_KEY, std::string(32, char(7))) + attr(PA_FLAGS, le(4, 4)) +
                     attr(PA_SEND_PROBE, "");
  std::string want = attr(A_IFNAME, std::string("tv0\0", 4)) +
                     attr(NLA_F_NESTED | A_PEERS, attr(NLA_F_NESTED | 0, peer));
  EXPECT_EQ(got, want);
}

TEST(DeviceEncode, ObfuscationKeepaliveAndEndpointForms) {
  const struct {
    const char* name;
    DeviceConfig cfg;
    std::string want;  // attributes after the interface name
  } cases[] = {
      {"h keys are a range of one value",
       {.Obfuscation = {{"h1", 5}}},
       attr(14, le(5, 4) + le(5, 4))},
      {"junk count keeps its low 16 bits", {.Obfuscation = {{"jc", 70000}}}, attr(9, le(4464, 2))},
      {"a key outside the list is skipped", {.Obfuscation = {{"x9", 1}}}, ""},
      {"no keepalive when absent",
       {.Peers = {{.PublicKey = keyOf(1)}}},
       attr(NLA_F_NESTED | A_PEERS,
            attr(NLA_F_NESTED | 0, attr(PA_PUBLIC_KEY, std::string(32, char(1)))))},
      {"keepalive 25",
       {.Peers = {{.PublicKey = keyOf(1), .Keepalive = 25}}},
       attr(NLA_F_NESTED | A_PEERS,
            attr(NLA_F_NESTED | 0,
                 attr(PA_PUBLIC_KEY, std::string(32, char(1))) + attr(PA_KEEPALIVE, le(25, 4))))},
      {"keepalive 0 switches it off",
       {.Peers = {{.PublicKey = keyOf(1), .Keepalive = 0}}},
       attr(NLA_F_NESTED | A_PEERS,
            attr(NLA_F_NESTED | 0,
                 attr(PA_PUBLIC_KEY, std::string(32, char(1))) + attr(PA_KEEPALIVE, le(0, 4))))},
      {"a host name is no endpoint",
       {.Peers = {{.PublicKey = keyOf(1), .Endpoint = "hub:1"}}},
       attr(NLA_F_NESTED | A_PEERS,
            attr(NLA_F_NESTED | 0, attr(PA_PUBLIC_KEY, std::string(32, char(1)))))},
  };
  for (const auto& c : cases) {
    DeviceConfig cfg = c.cfg;
    cfg.Ifname = "tv0";
    EXPECT_EQ(setAttrs(cfg), attr(A_IFNAME, std::string("tv0\0", 4)) + c.want) << c.name;
  }
}

TEST(DeviceEncode, Endpoints) {
  auto v6 = EncodeEndpoint("[2001:db8::1]:51820");
  ASSERT_TRUE(v6);
  ASSERT_EQ(v6->size(), 28u);
  EXPECT_EQ(uint8_t((*v6)[2]), 0xCA);
  EXPECT_EQ(uint8_t((*v6)[3]), 0x6C);
  auto name = EncodeEndpoint("hub.example:51820");
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().text(), "bad ip \"hub.example\"");
  auto port0 = EncodeEndpoint("10.0.0.1:x");
  ASSERT_TRUE(port0);
  EXPECT_EQ(EndpointFromSockaddr(*port0), "10.0.0.1:0");
  EXPECT_EQ(EndpointFromSockaddr(*v6), "[2001:db8::1]:51820");
  // A mapped IPv4 address in an IPv6 socket address reads as IPv4.
  std::string mapped(28, '\0');
  uint16_t fam = AF_INET6, port = htons(51820);
  std::memcpy(mapped.data(), &fam, 2);
  std::memcpy(mapped.data() + 2, &port, 2);
  inet_pton(AF_INET6, "::ffff:192.0.2.1", mapped.data() + 8);
  EXPECT_EQ(EndpointFromSockaddr(mapped), "192.0.2.1:51820");
}

TEST(DeviceEncode, KeysThatDoNotDecodeFailBeforeSending) {
  auto bad = EncodeSet({.Ifname = "tv0", .PrivateKey = "AAAA"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "ожидался 32-байтовый ключ, получено 3");
}

// Encodes `cfg` with a capacity just large enough for its first peer, which keeps a runaway
// encoder's memory small until the timer ends it, and exits 0 when the set failed on its second
// peer's key.
[[noreturn]] void EncodeUnderATimer(const DeviceConfig& cfg) {
  itimerval limit{};
  limit.it_value.tv_usec = 500000;
  ::setitimer(ITIMER_REAL, &limit, nullptr);
  auto reqs = EncodeSet(cfg, 128);
  std::_Exit(!reqs && reqs.error().text().starts_with("netlink: peer 1: wg: ") ? 0 : 3);
}

// A peer whose public key is no key, with networks to send, once made the encoder push a new
// request every round until memory ran out (a spoke could enrol with such a key). It fails the
// whole set at once now; run in a child under a timer so that a return of the fault fails the
// test instead of exhausting the machine.
TEST(DeviceEncode, APeerKeyThatIsNoKeyFailsTheWholeSet) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const struct {
    const char* why;
    std::string key;
  } cases[] = {
      {"not base64", "not a key at all"},
      {"31 bytes", base::Base64Encode(std::string(31, 'k'))},
      {"33 bytes", base::Base64Encode(std::string(33, 'k'))},
      {"URL-safe alphabet", "_-" + keyOf(5).substr(2)},
      {"unpadded", keyOf(5).substr(0, 43)},
      {"empty", ""},
  };
  for (const auto& c : cases) {
    const DeviceConfig cfg{.Ifname = "tv0",
                           .Peers = {{.PublicKey = keyOf(1), .AllowedIPs = {"10.0.0.1/32"}},
                                     {.PublicKey = c.key, .AllowedIPs = {"10.0.0.2/32"}}}};
    EXPECT_EXIT(EncodeUnderATimer(cfg), ::testing::ExitedWithCode(0), "") << c.why;
  }
}

// Random peer lists against the encoder's promises: it returns, every request stays within its
// capacity (and so every attribute within its 16-bit length), every peer arrives exactly once
// and whole, in order, its later pieces carrying only its key, further networks and update-only;
// a list with a peer key that is no key gives no request at all.
TEST(DeviceEncode, RandomPeerListsSplitWithinTheLimitAndKeepEveryPeer) {
  for (uint32_t seed = 1; seed <= 120; ++seed) {
    SCOPED_TRACE(::testing::Message() << "seed " << seed);
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return static_cast<uint32_t>(rng() % n); };
    const size_t capacity = std::array<size_t, 4>{Request::kMaxRequest, 4096, 1024, 256}[pick(4)];
    DeviceConfig cfg{.Ifname = "tv0", .ReplacePeers = pick(2) == 0};
    if (pick(2) == 0) cfg.PrivateKey = keyOf(0xAB);
    if (pick(2) == 0) cfg.ListenPort = static_cast<uint16_t>(pick(65536));
    if (pick(2) == 0) cfg.Obfuscation = {{"jc", 4}, {"h1", pick(1u << 31)}};
    const uint32_t peers = pick(5) == 0 ? pick(600) : pick(40);
    const bool poisoned = pick(8) == 0 && peers > 0;
    const uint32_t bad = poisoned ? pick(peers) : peers;
    for (uint32_t i = 0; i < peers; ++i) {
      std::string raw(32, '\0');
      std::memcpy(raw.data(), &seed, sizeof seed);
      std::memcpy(raw.data() + 4, &i, sizeof i);
      Peer p{.PublicKey = base::Base64Encode(raw),
             .ReplaceAllowedIPs = pick(2) == 0,
             .UpdateOnly = pick(3) == 0,
             .Remove = pick(10) == 0,
             .SendProbe = pick(10) == 0};
      if (i == bad) p.PublicKey = pick(2) == 0 ? "AAAA" : p.PublicKey.substr(1);
      if (pick(3) == 0) p.PresharedKey = keyOf(static_cast<uint8_t>(i));
      if (pick(2) == 0) p.Endpoint = fmt::format("192.0.2.{}:{}", pick(255) + 1, pick(65535) + 1);
      if (pick(4) == 0) p.Endpoint = fmt::format("[2001:db8::{:x}]:51820", pick(65535) + 1);
      if (pick(2) == 0) p.Keepalive = static_cast<uint16_t>(pick(100));
      if (pick(4) == 0) {
        p.SendTrustSrc = true;
        p.TrustSrc = pick(2) == 0;
      }
      // Mostly a few networks; now and then more than one request holds.
      const uint32_t nets = pick(20) == 0 ? pick(3000) : pick(6);
      for (uint32_t n = 0; n < nets; ++n) {
        if (pick(4) == 0) {
          p.AllowedIPs.push_back(fmt::format("fd00::{:x}:{:x}/128", i + 1, n + 1));
        } else {
          p.AllowedIPs.push_back(fmt::format("10.{}.{}.{}/32", i % 256, n / 256, n % 256));
        }
      }
      cfg.Peers.push_back(std::move(p));
    }

    auto reqs = EncodeSet(cfg, capacity);
    if (poisoned) {
      ASSERT_FALSE(reqs);
      EXPECT_TRUE(reqs.error().text().starts_with(fmt::format("netlink: peer {}: ", bad)))
          << reqs.error().text();
      continue;
    }
    ASSERT_TRUE(reqs) << reqs.error().text();
    std::vector<Peer> got;
    for (size_t r = 0; r < reqs->size(); ++r) {
      auto bytes = (*reqs)[r].bytes();
      ASSERT_LE(bytes.size(), capacity) << "request " << r;
      auto d = DecodeSet(bytes.subspan(kHeader));
      ASSERT_TRUE(d) << d.error().text() << " in request " << r;
      EXPECT_EQ(d->ReplacePeers, cfg.ReplacePeers && r == 0) << "request " << r;
      EXPECT_EQ(!d->PrivateKey.empty(), !cfg.PrivateKey.empty() && r == 0) << "request " << r;
      EXPECT_EQ(d->ListenPort.has_value(), cfg.ListenPort.has_value() && r == 0);
      if (r > 0) EXPECT_TRUE(d->Peers.size() > 0) << "a request without peers: " << r;
      for (auto& p : d->Peers) {
        const bool more = !got.empty() && got.back().PublicKey == p.PublicKey;
        if (!more) {
          got.push_back(std::move(p));
          continue;
        }
        // The rest of a peer: its key and networks, nothing that would change it again, and
        // update-only as the peer has it.
        EXPECT_FALSE(p.ReplaceAllowedIPs || p.Remove || p.SendProbe || p.SendTrustSrc ||
                     p.Keepalive || !p.Endpoint.empty() || !p.PresharedKey.empty())
            << "continued peer " << got.size() - 1;
        EXPECT_EQ(p.UpdateOnly, got.back().UpdateOnly) << "continued peer " << got.size() - 1;
        EXPECT_FALSE(p.AllowedIPs.empty()) << "an empty continuation of " << got.size() - 1;
        auto& into = got.back().AllowedIPs;
        into.insert(into.end(), p.AllowedIPs.begin(), p.AllowedIPs.end());
      }
    }
    ASSERT_EQ(got.size(), cfg.Peers.size());
    for (size_t i = 0; i < got.size(); ++i) {
      const Peer& want = cfg.Peers[i];
      EXPECT_EQ(got[i].PublicKey, want.PublicKey) << i;
      EXPECT_EQ(got[i].AllowedIPs, want.AllowedIPs) << i;
      EXPECT_EQ(got[i].PresharedKey, want.PresharedKey) << i;
      EXPECT_EQ(got[i].Endpoint, want.Endpoint) << i;
      EXPECT_EQ(got[i].Keepalive, want.Keepalive) << i;
      EXPECT_EQ(got[i].ReplaceAllowedIPs, want.ReplaceAllowedIPs) << i;
      EXPECT_EQ(got[i].UpdateOnly, want.UpdateOnly) << i;
      EXPECT_EQ(got[i].Remove, want.Remove) << i;
      EXPECT_EQ(got[i].SendProbe, want.SendProbe) << i;
      EXPECT_EQ(got[i].SendTrustSrc, want.SendTrustSrc) << i;
      EXPECT_EQ(got[i].TrustSrc, want.TrustSrc) << i;
    }
  }
}

// A set too large for one request is split; decoded again, the requests hold the same peers, and
// only the first carries the device part and the replace-peers flag.
TEST(DeviceEncode, ALargePeerListIsSplitAndDecodesBack) {
  DeviceConfig cfg{.Ifname = "tv0",
                   .PrivateKey = keyOf(9),
                   .ListenPort = 51830,
                   .ReplacePeers = true,
                   .Obfuscation = {{"jc", 4}}};
  for (int i = 0; i < 1000; ++i) {
    std::string key(32, '\0');
    std::memcpy(key.data(), &i, sizeof i);
    cfg.Peers.push_back({.PublicKey = base::Base64Encode(key),
                         .Endpoint = "192.0.2.1:" + std::to_string(1000 + i),
                         .Keepalive = 25,
                         .ReplaceAllowedIPs = true,
                         .AllowedIPs = {fmt::format("10.{}.{}.0/24", i / 256, i % 256)}});
  }
  // One peer with more networks than a request holds.
  Peer big{.PublicKey = keyOf(0xEE), .ReplaceAllowedIPs = true};
  for (int i = 0; i < 3000; ++i)
    big.AllowedIPs.push_back(fmt::format("10.{}.{}.1/32", i / 256, i % 256));
  cfg.Peers.push_back(big);

  auto reqs = EncodeSet(cfg);
  ASSERT_TRUE(reqs) << reqs.error().text();
  ASSERT_GT(reqs->size(), 2u);
  std::vector<Peer> peers;
  for (size_t i = 0; i < reqs->size(); ++i) {
    auto bytes = (*reqs)[i].bytes();
    ASSERT_LE(bytes.size(), Request::kMaxRequest);
    auto d = DecodeSet(bytes.subspan(kHeader));
    ASSERT_TRUE(d) << d.error().text();
    EXPECT_EQ(d->Ifname, "tv0");
    EXPECT_EQ(d->ReplacePeers, i == 0);
    EXPECT_EQ(!d->PrivateKey.empty(), i == 0);
    EXPECT_EQ(d->Obfuscation.empty(), i != 0);
    for (auto& p : d->Peers) {
      if (!peers.empty() && peers.back().PublicKey == p.PublicKey) {
        // A continued peer adds its remaining networks without replacing the first ones.
        EXPECT_FALSE(p.ReplaceAllowedIPs);
        peers.back().AllowedIPs.insert(peers.back().AllowedIPs.end(), p.AllowedIPs.begin(),
                                       p.AllowedIPs.end());
      } else {
        peers.push_back(p);
      }
    }
  }
  ASSERT_EQ(peers.size(), cfg.Peers.size());
  for (size_t i = 0; i < peers.size(); ++i) {
    EXPECT_EQ(peers[i].PublicKey, cfg.Peers[i].PublicKey) << i;
    EXPECT_EQ(peers[i].AllowedIPs, cfg.Peers[i].AllowedIPs) << i;
    EXPECT_EQ(peers[i].Endpoint, cfg.Peers[i].Endpoint) << i;
    EXPECT_EQ(peers[i].Keepalive, cfg.Peers[i].Keepalive) << i;
  }
}

// Reading a device through the module's bytes: /0 networks are not listed, networks read back
// canonical, and a peer continued in a second message is listed twice.
TEST(DeviceGet, ReadsWhatTheModuleHolds) {
  testing::FakeModule mod("amneziawg");
  mod.split_allowed = 2;
  mod.devices["tv0"] = {.pub = keyOf(3), .port = 51830};
  mod.devices["tv0"].peers.push_back({.pub = keyOf(4),
                                      .endpoint = "192.0.2.7:51820",
                                      .keepalive = 25,
                                      .allowed = {"0.0.0.0/0", "10.0.0.0/8", "10.99.0.2/32"}});
  auto conn = mod.Conns()();
  auto c = Client::OpenOn(std::move(*conn), "amneziawg");
  ASSERT_TRUE(c) << c.error().text();
  auto st = Get(*c, "tv0");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->Ifname, "tv0");
  EXPECT_EQ(st->Ifindex, 7u);
  EXPECT_EQ(st->PublicKey, keyOf(3));
  EXPECT_EQ(st->ListenPort, 51830);
  ASSERT_EQ(st->Peers.size(), 2u);
  EXPECT_EQ(st->Peers[0].PublicKey, keyOf(4));
  EXPECT_EQ(st->Peers[1].PublicKey, keyOf(4));
  EXPECT_EQ(st->Peers[0].Endpoint, "192.0.2.7:51820");
  EXPECT_EQ(st->Peers[0].Keepalive, 25);
  EXPECT_EQ(st->Peers[0].LastHandshake, 1700000000);
  EXPECT_EQ(st->Peers[0].AllowedIPs, std::vector<std::string>{"10.0.0.0/8"});
  EXPECT_EQ(st->Peers[0].AllNetworks, (std::vector<std::string>{"0.0.0.0/0", "10.0.0.0/8"}));
  EXPECT_EQ(st->Peers[1].AllowedIPs, std::vector<std::string>{"10.99.0.2/32"});

  auto missing = Get(*c, "tv9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "netlink: no such device");
}

TEST(DeviceNetworks, Canonical) {
  EXPECT_EQ(CanonicalNetwork("10.0.0.5/24"), "10.0.0.0/24");
  EXPECT_EQ(CanonicalNetwork("0.0.0.0/0"), "0.0.0.0/0");
  EXPECT_EQ(CanonicalNetwork("fd00::1/64"), "fd00::/64");
  EXPECT_EQ(CanonicalNetwork("not a net"), "not a net");
}

}  // namespace
}  // namespace tarnvelle::dataplane::netlink
