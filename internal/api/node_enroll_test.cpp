// Enrolment through the Node service of a hub profile over real gRPC and TLS on 127.0.0.1: invites,
// the records it writes and what it refuses.
#include <gtest/gtest.h>

#include "api/node_fixture_test.h"

namespace tarnvelle::api {
namespace {

using namespace node_testing;

TEST(NodeService, InvitesAreSingleUseAndExpire) {
  Hub hub("hub1");
  Spoke a(hub.addr()), b(hub.addr());
  const std::string token = hub.Invite("sp1");
  ASSERT_TRUE(a.Enroll(token));
  auto again = b.Enroll(token);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text().rfind("enroll:", 0), 0u) << again.error().text();
  EXPECT_FALSE(hub.store().GetNode("sp1")->IdentityPub != ToBytes(PinOf(a.id)));

  // The enrolment's own refusals, seen by the profile itself.
  CallInfo call;
  call.has_cert = true;
  call.pin = PinOf(b.id);
  struct Case {
    std::string token;
    std::string want;
  } cases[] = {
      {token, "enroll: токен уже использован"},
      {hub.Invite("sp2", -10), "enroll: токен истёк"},
      {hub.Invite("sp3", 900, true), "enroll: токен отозван"},
      {ComposeToken("peer", hub.addr(), "default", "nope"), "enroll: недействительный токен"},
  };
  for (const auto& c : cases) {
    v1::EnrollRequest req;
    req.set_token(ParseToken(c.token)->Secret);
    req.set_identity_pub(call.pin);
    auto r = hub.server().Enroll(call, req);
    ASSERT_FALSE(r) << c.want;
    EXPECT_EQ(r.error().text(), c.want);
  }
  // The expired invite is gone from the answering hub.
  EXPECT_FALSE(hub.store().GetInvite(TokenHash("peer", ParseToken(cases[1].token)->Secret)));
}

TEST(NodeService, EnrolmentRefusesForeignPinsAndFullSubnets) {
  Hub hub("hub1");
  Spoke sp(hub.addr());
  const CallInfo call = CallOf(sp);

  v1::EnrollRequest req;
  req.set_token(ParseToken(hub.Invite("sp1"))->Secret);
  req.set_identity_pub(std::string(32, 'x'));  // another node's pin
  auto foreign = hub.server().Enroll(call, req);
  ASSERT_FALSE(foreign);
  EXPECT_EQ(foreign.error().text().rfind("spki:", 0), 0u);

  // A /30 has two hosts: the first is never given out, the second goes to sp2. The invite that
  // finds no address left is not spent by the refusal: it serves once sp2's address is freed.
  hub.server().generator().SetWGSubnet("10.8.0.0/30");
  auto enroll = [&](const std::string& token) {
    v1::EnrollRequest r;
    r.set_token(ParseToken(token)->Secret);
    r.set_identity_pub(call.pin);
    return hub.server().Enroll(call, r);
  };
  auto first = enroll(hub.Invite("sp2"));
  ASSERT_TRUE(first) << first.error().text();
  EXPECT_EQ(hub.store().GetNode("sp2")->WGAddr, "10.8.0.2");
  const std::string token = hub.Invite("sp3");
  auto full = enroll(token);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), "enroll: нет свободного адреса в подсети 10.8.0.0/30");
  EXPECT_FALSE(hub.store().GetNode("sp3"));
  ASSERT_TRUE(hub.store().DeleteNode("sp2"));
  auto freed = enroll(token);
  ASSERT_TRUE(freed) << freed.error().text();
  EXPECT_EQ(hub.store().GetNode("sp3")->WGAddr, "10.8.0.2");
}

// A WireGuard key that is not 32 bytes of standard Base64 becomes no peer: enrolment refuses it
// before spending the invite, and a heartbeat's leg key of that kind is not stored.
TEST(NodeService, KeysThatAreNoKeysAreNeverStored) {
  Hub hub("hub1");
  Spoke sp(hub.addr());
  const CallInfo call = CallOf(sp);
  const std::string good = base::Base64Encode(std::string(32, 'g'));
  const std::string bad[] = {
      "not a key",
      base::Base64Encode(std::string(31, 'g')),
      base::Base64Encode(std::string(33, 'g')),
      good.substr(0, 43),                           // padding missing
      "-_" + good.substr(2),                        // URL-safe alphabet
      good.substr(0, 20) + "\n" + good.substr(20),  // a line break inside
  };
  const std::string token = hub.Invite("sp1");
  for (const auto& key : bad) {
    v1::EnrollRequest req;
    req.set_token(ParseToken(token)->Secret);
    req.set_identity_pub(call.pin);
    req.set_wg_pub(key);
    auto r = hub.server().Enroll(call, req);
    ASSERT_FALSE(r) << key;
    EXPECT_EQ(r.error().text(),
              "enroll: wg_pub: wg: публичный ключ должен быть 32 байтами в стандартном base64 "
              "(44 символа)")
        << key;
    EXPECT_FALSE(hub.store().GetNode("sp1")) << key;
  }
  // The invite is still good for a request with a key.
  v1::EnrollRequest req;
  req.set_token(ParseToken(token)->Secret);
  req.set_identity_pub(call.pin);
  req.set_wg_pub(good);
  ASSERT_TRUE(hub.server().Enroll(call, req));
  EXPECT_EQ(hub.store().GetNode("sp1")->WGPub, good);

  auto leg = [&](const std::string& key) {
    v1::ReportStatusRequest rep;
    rep.set_node_id("sp1");
    rep.set_leg_pub(key);
    return hub.server().ReportStatus(call, rep);
  };
  for (const auto& key : bad) {
    ASSERT_TRUE(leg(key)) << key;
    EXPECT_EQ(hub.store().GetNode("sp1")->LegPub, "") << key;
  }
  ASSERT_TRUE(leg(good));
  EXPECT_EQ(hub.store().GetNode("sp1")->LegPub, good);
}

// A WireGuard peer is known by its key alone: a key that another node or peer row holds is
// refused, before the invite is spent, so the same invite serves a request with a key of its own.
TEST(NodeService, EnrolmentRefusesAKeyAnotherPeerHolds) {
  Hub hub("hub1");
  Spoke s1(hub.addr()), sp(hub.addr());
  ASSERT_TRUE(s1.Enroll(hub.Invite("s1")));
  const std::string leg = base::Base64Encode(std::string(32, 'l'));
  auto rec = hub.store().GetNode("s1");
  rec->LegPub = leg;
  ASSERT_TRUE(hub.store().PutNode(*rec));
  const std::string client = base::Base64Encode(std::string(32, 'c'));
  db::Peer row;
  row.Scope = "phone";
  row.Iface = "tarnvelle0";
  row.Name = "phone";
  row.Pubkey = client;
  row.State = "active";
  ASSERT_TRUE(hub.store().PutPeer(row));

  const CallInfo call = CallOf(sp);
  const std::string token = hub.Invite("s2");
  auto enroll = [&](const std::string& tok, const std::string& key) {
    v1::EnrollRequest req;
    req.set_token(ParseToken(tok)->Secret);
    req.set_identity_pub(call.pin);
    req.set_wg_pub(key);
    return hub.server().Enroll(call, req);
  };
  struct {
    const char* why;
    std::string key;
    const char* holder;
  } cases[] = {
      {"a hub's tunnel key", hub.store().GetNode("hub1")->WGPub, "hub1"},
      {"another spoke's tunnel key", s1.wg_pub, "s1"},
      {"another node's chain-leg key", leg, "s1"},
      {"an exported client's peer row", client, "phone"},
  };
  for (const auto& c : cases) {
    auto r = enroll(token, c.key);
    ASSERT_FALSE(r) << c.why;
    EXPECT_EQ(r.error().text(), fmt::format("enroll: wg_pub уже принадлежит узлу \"{}\"", c.holder))
        << c.why;
    EXPECT_FALSE(hub.store().GetNode("s2")) << c.why;
  }
  auto own = enroll(token, sp.wg_pub);
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(hub.store().GetNode("s2")->WGPub, sp.wg_pub);
  // The name's own record is the one replaced: its holder may enrol again with the same key.
  ASSERT_TRUE(s1.Enroll(hub.Invite("s1")));
}

// An invite under a server's name never turns that server into a spoke, and is left unspent for
// a name the administrator frees; a spoke's name can be enrolled again, with the new identity.
TEST(NodeService, EnrolmentNeverTakesOverAServerRecord) {
  Hub hub("hub1");
  hub.AddHubRecord("obs1", std::string(32, 'o'), "");
  auto obs = hub.store().GetNode("obs1");
  obs->Role = "observer";
  ASSERT_TRUE(hub.store().PutNode(*obs));
  Spoke sp(hub.addr());
  for (const char* server : {"hub1", "obs1"}) {
    const std::string token = hub.Invite(server);
    auto r = sp.Enroll(token);
    ASSERT_FALSE(r) << server;
    EXPECT_EQ(r.error().text(), fmt::format("enroll: имя \"{}\" занято узлом кластера (role={}) — "
                                            "выберите другое имя",
                                            server, hub.store().GetNode(server)->Role));
    EXPECT_EQ(hub.store().GetInvite(TokenHash("peer", ParseToken(token)->Secret))->UsedAt, "")
        << server;
  }
  EXPECT_EQ(hub.store().GetNode("hub1")->Role, "hub");
  EXPECT_EQ(hub.store().GetNode("hub1")->IdentityPub, ToBytes(PinOf(hub.id())));
  EXPECT_EQ(hub.store().GetNode("obs1")->Role, "observer");

  ASSERT_TRUE(sp.Enroll(hub.Invite("sp1")));
  Spoke again(hub.addr());
  auto re = again.Enroll(hub.Invite("sp1"));
  ASSERT_TRUE(re) << re.error().text();
  EXPECT_EQ(hub.store().GetNode("sp1")->IdentityPub, ToBytes(PinOf(again.id)));
}

// A name enrolled again is the new holder's alone: the interface row of the earlier holder,
// which would sort first and decide the mode, is gone, and the invite's mode is served.
TEST(NodeService, EnrollingANameAgainServesTheNewInvitesMode) {
  Hub hub("hub1");
  auto invite = [&](const std::string& name, const std::string& mode) {
    const std::string token = hub.Invite(name);
    auto inv = hub.store().GetInvite(TokenHash("peer", ParseToken(token)->Secret));
    inv->Mode = mode;
    EXPECT_TRUE(hub.store().PutInvite(*inv));
    return token;
  };
  auto enroll = [&](Spoke& sp, const std::string& token, const std::string& iface) {
    v1::EnrollRequest req;
    req.set_token(ParseToken(token)->Secret);
    req.set_identity_pub(PinOf(sp.id));
    req.set_wg_pub(sp.wg_pub);
    req.set_iface(iface);
    return hub.server().Enroll(CallOf(sp), req);
  };
  struct {
    const char* before;
    const char* after;
    v1::ClientMode want;
    const char* obfuscation;
  } cases[] = {{"plain", "obfuscated", v1::OBFUSCATED, R"({"jc":4})"},
               {"obfuscated", "plain", v1::PLAIN, ""}};
  for (const auto& c : cases) {
    const std::string name = std::string("x-") + c.after;
    Spoke first(hub.addr()), second(hub.addr());
    ASSERT_TRUE(enroll(first, invite(name, c.before), "tarnvelle0"));
    auto re = enroll(second, invite(name, c.after), "tarnvelle1");
    ASSERT_TRUE(re) << re.error().text();

    auto rows = hub.store().ListInterfaces(name);
    ASSERT_EQ(rows->size(), 1u) << c.after;
    EXPECT_EQ(rows->front().Iface, "tarnvelle1");
    EXPECT_EQ(rows->front().Mode, c.after);
    auto got = second.Fetch("");
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->node_id(), name);
    EXPECT_EQ(got->mode(), c.want) << c.after;
    EXPECT_EQ(got->obfuscation(), c.obfuscation) << c.after;
  }
}

// A name enrolled again is another device: the network epoch, hub and rows of the earlier holder
// and the endpoint a hub saw it at are not the new holder's. Its peers learn the new epoch.
TEST(NodeService, EnrollingANameAgainStartsItsStateAfresh) {
  Hub hub("hub1");
  Spoke first(hub.addr()), second(hub.addr()), peer(hub.addr());
  ASSERT_TRUE(peer.Enroll(hub.Invite("sp2")));
  auto report = [&](Spoke& sp, uint64_t epoch, const std::string& hubActive) {
    v1::ReportStatusRequest rep;
    rep.add_peers()->set_peer("node:sp1");
    rep.set_net_epoch(epoch);
    rep.set_hub_active(hubActive);
    rep.add_local_candidates("192.168.1.5:20002");
    return sp.client->Call(Spoke::Ctx(), &v1::Node::Stub::ReportStatus, rep);
  };
  ASSERT_TRUE(first.Enroll(hub.Invite("sp1")));
  ASSERT_TRUE(report(first, 40, "hub1"));
  hub.server().SetObserved("sp1", "198.51.100.7:40000");
  ASSERT_TRUE(hub.store().PutStatus({.Peer = first.wg_pub, .Rx = 5}));
  auto before = peer.Fetch("");
  ASSERT_TRUE(before) << before.error().text();
  EXPECT_EQ(before->peer_net_epochs().at("sp1"), 40u);

  auto re = second.Enroll(hub.Invite("sp1"));
  ASSERT_TRUE(re) << re.error().text();
  ASSERT_TRUE(report(second, 2, ""));
  auto row = hub.store().GetStatus("node:sp1");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->NetEpoch, 2u);
  EXPECT_EQ(row->HubActive, "");
  EXPECT_FALSE(hub.store().GetStatus(first.wg_pub));
  EXPECT_EQ(hub.store().GetNode("sp1")->EndpointCands, R"(["192.168.1.5:20002"])");
  EXPECT_EQ(hub.store().MetaGet("p2p.obs.sp1").value_or(""), "");
  auto after = peer.Fetch(before->etag());
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ(after->peer_net_epochs().at("sp1"), 2u);
}

}  // namespace
}  // namespace tarnvelle::api
