// How the client session reaches one peer, between network namespaces: where its handshakes go
// (its own endpoint, a forced one, the address its packets come from) and which socket carries
// them.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <memory>
#include <string>
#include <thread>

#include "dataplane/keys.h"
#include "dataplane/userspace/client.h"
#include "dataplane/userspace/netns_fixture_test.h"
#include "dataplane/userspace/wg/constants.h"

namespace tarnvelle::userspace {
namespace {

// One suite of its own: the fixture class of another file may not share a suite name.
class PeerPath : public NamespaceTest {};

// A forced endpoint that cannot be resolved is refused and lets go of the one forced before, so
// that the handshakes go back to the peer's own endpoint instead of staying on the old address.
TEST_F(PeerPath, UnresolvableForcedEndpointFallsBackToThePeersOwn) {
  const std::string ns = Namespace("F");
  if (HasFatalFailure()) return;
  const int own_ep = UdpIn(ns, 51891), forced = UdpIn(ns, 51892);
  ASSERT_GE(own_ep, 0);
  ASSERT_GE(forced, 0);
  // Nobody answers at the hub's endpoint: the initiations keep coming.
  auto spec = WithOneSilentHub("tvusf" + id_, 51890, "10.85.0.0/24", "127.0.0.1:51891");
  const dataplane::PeerSpec hp = spec.Peers[0];
  Timers fast;
  fast.HandshakeRetryKeyless = 1;
  auto dp = Open(ns, spec, fast);
  if (HasFatalFailure()) return;
  // Which of the two sockets the next initiation reaches: 0 the peer's own, 1 the forced one.
  std::array<uint8_t, 2048> buf{};
  const auto next = [&] {
    pollfd fds[2] = {{own_ep, POLLIN, 0}, {forced, POLLIN, 0}};
    if (poll(fds, 2, 10000) <= 0) return -1;
    const int i = fds[0].revents != 0 ? 0 : 1;
    (void)recv(fds[i].fd, buf.data(), buf.size(), 0);
    return i;
  };
  const auto set = [&](const std::string& ep) {
    base::Status st;
    InNamespace(ns,
                [&] { st = dp->SetPeerEndpoint(base::Context::Background(), hp.PublicKey, ep); });
    return st;
  };
  ASSERT_TRUE(set("127.0.0.1:51892").has_value());
  int got = -1;
  for (int i = 0; i < 10 && got != 1; ++i) got = next();
  ASSERT_EQ(got, 1) << "the forced endpoint was not used";

  EXPECT_FALSE(set("no-such-host.invalid:51820").has_value()) << "an unresolvable name was taken";
  // One initiation may have been on its way to the forced address already; once one reaches the
  // peer's own endpoint, the one after it goes there too.
  for (int i = 0; i < 10 && got != 0; ++i) got = next();
  EXPECT_EQ(got, 0) << "the initiations stayed on the old forced endpoint";
  EXPECT_EQ(next(), 0);
  close(own_ep);
  close(forced);
}

// A keyed peer whose configured endpoint is a name that does not resolve (a resolver that stopped
// answering) is rekeyed at the address its handshake came from, so the tunnel outlives the
// keypair instead of waiting for the name.
TEST_F(PeerPath, KeyedPeerIsRekeyedWhileItsNameDoesNotResolve) {
  const std::string a = Namespace("A"), b = Namespace("B");
  Link(a, "192.0.2.1", b, "192.0.2.2");
  if (HasFatalFailure()) return;
  const auto pp =
      TwoPeers("tvun", id_, "10.88.0", 51893, 51894, "b.invalid:51894", "192.0.2.1:51893");
  // a answers b's handshake and renews that keypair itself 3 s later (RejectAfter less
  // KeepaliveTimeout and RekeyTimeout); b does not rekey within the test.
  auto da = Open(a, pp.a, Timers{.RejectAfter = 8, .RekeyTimeout = 3, .KeepaliveTimeout = 2});
  auto db = Open(b, pp.b, Timers{.RekeyAfter = 600, .RejectAfter = 900});
  if (HasFatalFailure()) return;
  const int64_t first = WaitKeyed(*da, pp.bPub);
  ASSERT_GT(first, 0) << "b's handshake did not reach a";
  int64_t last = first;
  for (int i = 0; i < 150 && last == first; ++i) {
    std::this_thread::sleep_for(100ms);
    auto hs = da->Handshakes(base::Context::Background());
    ASSERT_TRUE(hs.has_value());
    last = (*hs)[pp.bPub].LastHandshake;
  }
  EXPECT_GT(last, first) << "a never rekeyed b";
}
// A keyed hub peer pointed at another of the hub's entries is tried there at once: the path the
// agent moves it to gets an initiation now, not once the keypair has aged.
TEST_F(PeerPath, ForcedEndpointOfAKeyedPeerIsTriedAtOnce) {
  const std::string ns = Namespace("F");
  if (HasFatalFailure()) return;
  const int other_entry = UdpIn(ns, 51897);
  ASSERT_GE(other_entry, 0);
  const auto hs = OneSpokeHub(id_, "10.89.0", 51895, 51896, "127.0.0.1");
  auto dh = Open(ns, hs.hub);
  auto ds = Open(ns, hs.spoke);
  if (HasFatalFailure()) return;
  ASSERT_GT(WaitKeyed(*ds, hs.hubPub), 0) << "the handshake did not complete";

  base::Status st;
  InNamespace(ns, [&] {
    st = ds->SetPeerEndpoint(base::Context::Background(), hs.hubPub, "127.0.0.1:51897");
  });
  ASSERT_TRUE(st.has_value()) << st.error().text();
  // The keypair is fresh and nothing else would start a handshake for two minutes.
  pollfd fd{other_entry, POLLIN, 0};
  ASSERT_EQ(poll(&fd, 1, 10000), 1) << "the forced endpoint waits for the next rekey";
  std::array<uint8_t, 2048> buf{};
  EXPECT_EQ(recv(other_entry, buf.data(), buf.size(), 0), ssize_t{wg::InitiationSize});
  EXPECT_EQ(buf[0], wg::MessageHandshakeInitiation);
  close(other_entry);
}

// A spoke peer taken off its direct path (its networks emptied by the agent) is still a spoke:
// its handshakes are answered from the main socket, where its own peer expects us, not from a
// socket of the kind each hub gets.
TEST_F(PeerPath, SuspendedDirectPeerIsAnsweredFromTheMainSocket) {
  const std::string ns = Namespace("D");
  if (HasFatalFailure()) return;
  // Two spokes of each other; a has no endpoint of b and only answers.
  auto pp = TwoPeers("tvus", id_, "10.90.0", 51898, 51899, "", "127.0.0.1:51898");
  pp.a.Peers[0].Direct = pp.b.Peers[0].Direct = true;
  std::unique_ptr<ClientSession> a;
  ASSERT_TRUE(InNamespace(ns, [&] {
    auto opened = ClientSession::Open(pp.a);
    ASSERT_TRUE(opened.has_value()) << opened.error().text();
    a = std::move(*opened);
    a->SetPeerAllowed(pp.bPub, {});
    a->Start();
  }));
  ASSERT_NE(a, nullptr);
  auto db = Open(ns, pp.b);
  if (HasFatalFailure()) return;
  EXPECT_GT(WaitKeyed(*db, pp.aPub), 0) << "the answer did not reach the peer";
  EXPECT_EQ(a->HubSockCount(), 0u) << "the spoke peer was answered from a hub's socket";
  a->Close();
}

}  // namespace
}  // namespace tarnvelle::userspace
