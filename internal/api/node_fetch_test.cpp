// Configuration fetch from the Node service of a hub profile over real gRPC and TLS on 127.0.0.1,
// from a spoke's first enrolment on.
#include <gtest/gtest.h>

#include "api/node_fixture_test.h"
#include "pki/files.h"

namespace tarnvelle::api {
namespace {

using namespace node_testing;

TEST(NodeService, SpokeEnrolsWithInviteAndFetchesItsConfiguration) {
  Hub hub("hub1");
  Spoke sp(hub.addr());
  const std::string token = hub.Invite("sp1");
  auto tok = ParseToken(token);
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->Addr, hub.addr());

  auto en = sp.Enroll(token);
  ASSERT_TRUE(en) << en.error().text();
  EXPECT_EQ(en->node_id(), "sp1");
  EXPECT_EQ(en->etag(), "");
  // Trust on first use wrote the hub's pin.
  EXPECT_EQ(*pki::ReadFile(sp.dir.str() + "/server.pin"), pki::PinHex(PinOf(hub.id())));

  auto rec = hub.store().GetNode("sp1");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Role, "spoke");  // the invite decides, not the request
  EXPECT_EQ(rec->WGAddr, "10.9.0.2");
  EXPECT_EQ(rec->IdentityRaw, ToBytes(*pki::SPKIKeyBytes(sp.id.PubSPKI())));

  auto first = sp.Fetch("");
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(first->node_id(), "sp1");
  EXPECT_EQ(first->address().rfind("10.9.0.2", 0), 0u) << first->address();
  EXPECT_EQ(PeerNames(*first), std::vector<std::string>{"hub1"});
  ASSERT_EQ(first->hub_endpoints_size(), 1);
  EXPECT_TRUE(first->hub_endpoints(0).master());
  EXPECT_EQ(first->hub_endpoints(0).pin(), pki::PinHex(PinOf(hub.id())));
  EXPECT_EQ(first->dns_server(), "10.9.0.1");
  EXPECT_EQ(first->obfuscation(), R"({"jc":4})");
  EXPECT_FALSE(first->etag().empty());

  auto same = sp.Fetch(first->etag());
  ASSERT_TRUE(same);
  EXPECT_FALSE(same->has_delta());
  EXPECT_EQ(same->etag(), first->etag());
  EXPECT_EQ(same->address(), first->address());

  // The hub's tunnel key changes: a new ETag and the peer list again.
  auto hubRec = hub.store().GetNode("hub1");
  hubRec->WGPub = base::Base64Encode(std::string(32, 'k'));
  ASSERT_TRUE(hub.store().PutNode(*hubRec));
  auto changed = sp.Fetch(first->etag());
  ASSERT_TRUE(changed);
  EXPECT_NE(changed->etag(), first->etag());
  EXPECT_EQ(PeerNames(*changed), std::vector<std::string>{"hub1"});

  // Every node's reported network epoch that is set travels with the answer, and only those.
  ASSERT_TRUE(hub.store().PutStatus({.Peer = "node:hub1", .NetEpoch = 7}));
  ASSERT_TRUE(hub.store().PutStatus({.Peer = "node:sp1"}));
  ASSERT_TRUE(hub.store().PutStatus({.Peer = "some-key", .NetEpoch = 9}));
  auto epochs = sp.Fetch(changed->etag());
  ASSERT_TRUE(epochs);
  ASSERT_EQ(epochs->peer_net_epochs_size(), 1);
  EXPECT_EQ(epochs->peer_net_epochs().at("hub1"), 7u);
}

// The fetched domain is the one the zone and the DNS view carry, also for a cluster name that is
// no DNS label.
TEST(NodeService, FetchedInternalDomainIsTheZonesName) {
  Hub hub("hub1");
  Spoke sp(hub.addr());
  ASSERT_TRUE(sp.Enroll(hub.Invite("sp1")));
  struct {
    const char* cluster;
    const char* domain;
    const char* want;
  } cases[] = {{"", "", "tarnvelle"},
               {"default", "corp.example", "corp.example"},
               {"lab", "", "lab.tarnvelle"},
               {"Lab_1", "", "tarnvelle"},
               {"lab", "bad_domain", "lab.tarnvelle"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(hub.store().MetaSet("cluster.name", c.cluster));
    hub.server().generator().SetInternalDomain(c.domain);
    auto got = sp.Fetch("");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->internal_domain(), c.want) << c.cluster << " " << c.domain;
    EXPECT_TRUE(hub.server().Zone().starts_with("$ORIGIN " + std::string(c.want) + ".\n"))
        << hub.server().Zone();
  }
}

}  // namespace
}  // namespace tarnvelle::api
