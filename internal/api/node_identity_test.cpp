// Identity rotation through the Node service of a hub profile over real gRPC and TLS on 127.0.0.1.
#include <gtest/gtest.h>

#include "api/node_fixture_test.h"

namespace tarnvelle::api {
namespace {

using namespace node_testing;

TEST(NodeService, RotationKeepsTheOldCertificateInGraceAndNeedsAProof) {
  Hub hub("hub1");
  Spoke sp(hub.addr()), other(hub.addr());
  ASSERT_TRUE(sp.Enroll(hub.Invite("sp1")));
  ASSERT_TRUE(other.Enroll(hub.Invite("sp2")));

  auto fresh = pki::Generate("sp1");
  ASSERT_TRUE(fresh);
  auto request = [&](const pki::Identity& signer) {
    v1::RotateIdentityRequest req;
    req.set_node_id("sp1");
    req.set_new_identity_pub(PinOf(*fresh));
    req.set_new_cert(fresh->DER);
    req.set_identity_version(2);
    req.set_signature(signer.SignRotation(fresh->PubSPKI(), 2));
    return req;
  };

  // A proof signed with any key but the recorded one is refused.
  auto forged = sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::RotateIdentity, request(*fresh));
  ASSERT_FALSE(forged);
  EXPECT_EQ(forged.error().text(), "rotate: неверная подпись (proof-of-possession)");
  // Another node cannot rotate sp1, even with sp1's valid proof.
  auto foreign = other.client->Call(Spoke::Ctx(), &v1::Node::Stub::RotateIdentity, request(sp.id));
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text().rfind("spki:", 0), 0u) << foreign.error().text();

  // Certificates are public: another node's, or the hub's, is no new identity for sp1.
  for (const auto* taken : std::vector<const pki::Identity*>{&other.id, &hub.id()}) {
    v1::RotateIdentityRequest req;
    req.set_node_id("sp1");
    req.set_new_identity_pub(PinOf(*taken));
    req.set_new_cert(taken->DER);
    req.set_identity_version(2);
    req.set_signature(sp.id.SignRotation(taken->PubSPKI(), 2));
    auto stolen = sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::RotateIdentity, req);
    ASSERT_FALSE(stolen);
    EXPECT_EQ(stolen.error().text(), "rotate: пин уже принадлежит другому узлу");
  }
  EXPECT_EQ(hub.store().GetNode("sp1")->IdentityPub, ToBytes(PinOf(sp.id)));

  auto ok = sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::RotateIdentity, request(sp.id));
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->identity_grace(), 86400u);

  // Both certificates pass now: the old one in grace, the new one at once.
  auto oldPing = sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::Ping, v1::PingRequest());
  ASSERT_TRUE(oldPing) << oldPing.error().text();
  EXPECT_TRUE(oldPing->leader());
  EXPECT_EQ(oldPing->leader_name(), "hub1");
  auto rotated = Dial(hub.addr(), sp.dir.str() + "/server.pin", *fresh);
  ASSERT_TRUE(rotated);
  auto newPing = (*rotated)->Call(Spoke::Ctx(), &v1::Node::Stub::Ping, v1::PingRequest());
  ASSERT_TRUE(newPing) << newPing.error().text();

  auto rec = hub.store().GetNode("sp1");
  EXPECT_EQ(rec->IdentityVersion, 2);
  EXPECT_EQ(rec->PrevIdentityPub, ToBytes(PinOf(sp.id)));
  EXPECT_GT(rec->IdentityGraceUntil, UnixSeconds() + 86000);
  auto fetched = (*rotated)->Call(Spoke::Ctx(), &v1::Node::Stub::FetchConfig, v1::FetchRequest());
  ASSERT_TRUE(fetched);
  EXPECT_FALSE(fetched->rotate_identity());  // 24 h of grace left
  EXPECT_GT(fetched->identity_grace(), 86000u);
}

}  // namespace
}  // namespace tarnvelle::api
