// Invites, join keys, personal access tokens and the DNS view over a real state store.
#include <gtest/gtest.h>

#include "api/admin_fixture_test.h"

namespace tarnvelle::api {
namespace {

using namespace admin_testing;

// Drives the handlers through the fixture's host and store, checking both the answers and what was
// stored. Each issued secret is hashed again to find its record, which proves that the hash and
// not the text is the key. The host's list of mutate batches shows that a refusal wrote nothing.
// Order matters: the cluster invite is first tried without Raft, then again after SetRaft.
TEST_F(AdminTest, InvitesAndJoinKeys) {
  v1::PeerInviteRequest peer;
  peer.set_mode(v1::OBFUSCATED);
  int64_t before = Now();
  auto tok = admin().AdminPeerInvite(peer);
  ASSERT_TRUE(tok) << tok.error().text();
  auto parsed = ParseToken(tok->token());
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->Cluster, "default");
  EXPECT_EQ(parsed->Addr, "127.0.0.1:7443");
  auto inv = store().GetInvite(TokenHash("peer", parsed->Secret));
  ASSERT_TRUE(inv);
  // Fourteen characters are the six of "spoke-" plus eight generated ones.
  EXPECT_TRUE(inv->Name.starts_with("spoke-") && inv->Name.size() == 14) << inv->Name;
  EXPECT_EQ(inv->Role, "spoke");
  EXPECT_EQ(inv->Mode, "obfuscated");
  // The clock may tick during the call, so the expiry is held between readings taken before and
  // after it instead of being compared for equality.
  EXPECT_GE(inv->TTL, before + 900);
  EXPECT_LE(inv->TTL, Now() + 900);
  peer.set_mode(v1::PLAIN);
  auto plain = admin().AdminPeerInvite(peer);
  EXPECT_EQ(store().GetInvite(TokenHash("peer", ParseToken(plain->token())->Secret))->Mode,
            "plain");
  // A server's name is refused: enrolment would turn its record into a spoke. A spoke's name
  // can be invited again.
  size_t batches = host().batches.size();
  peer.set_name("h1");
  EXPECT_EQ(ErrText(admin().AdminPeerInvite(peer)),
            R"(invite: имя "h1" занято узлом кластера (role=hub) — выберите другое имя)");
  EXPECT_EQ(host().batches.size(), batches);
  peer.set_name("s1");
  EXPECT_TRUE(admin().AdminPeerInvite(peer));

  // A cluster invite needs Raft: without it no join could ever use the invite.
  v1::ClusterInviteRequest cl;
  batches = host().batches.size();
  auto refused = admin().AdminClusterInvite(cl);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().text().starts_with("cluster add: хаб работает без Raft"))
      << refused.error().text();
  EXPECT_EQ(host().batches.size(), batches);
  host().SetRaft(std::make_shared<FakeRaft>(&store(), "h1", true, "h1"));
  auto ctok = admin().AdminClusterInvite(cl);
  ASSERT_TRUE(ctok) << ctok.error().text();
  auto cinv = store().GetInvite(TokenHash("cluster", ParseToken(ctok->token())->Secret));
  ASSERT_TRUE(cinv);
  EXPECT_EQ(cinv->Role, "hub");
  // Checked on the op sent to mutate, because a record read back from the store would no longer
  // show that the mode was left empty.
  EXPECT_EQ(host().batches.back().at(0).Invite->Mode, "") << "the store reads it as obfuscated";
  EXPECT_EQ(cinv->Name, "");

  v1::AddJoinKeyRequest jk;
  jk.set_name("alpha");
  jk.set_role("spoke");
  auto key = admin().AdminAddJoinKey(jk);
  ASSERT_TRUE(key);
  // Sixteen random bytes make 32 hex characters.
  EXPECT_EQ(key->key().size(), 32u);
  auto entry = store().MetaGet("joinkey:" + hashHex(key->key()));
  ASSERT_TRUE(entry);
  EXPECT_TRUE(entry->starts_with("alpha|spoke|")) << *entry;
  // The store answers an absent key with an empty value, so emptiness is what shows that nothing
  // was written there.
  EXPECT_TRUE(store().MetaGet("joinkey:" + key->key())->empty()) << "never under the key itself";
}

TEST_F(AdminTest, TokensIssuedListedValidatedRevoked) {
  auto issue = [&](const std::string& name, int64_t ttl) {
    v1::AuthIssueRequest r;
    r.set_name(name);
    r.set_ttl(ttl);
    return admin().AdminAuthIssue(r);
  };
  EXPECT_EQ(ErrText(issue("", 0)), "auth issue: нужен name");
  EXPECT_EQ(ErrText(issue("neg", -5)), "auth issue: ttl не может быть отрицательным");
  // Adding the current time to INT64_MAX cannot fit in 64 bits, so the lifetime must be refused,
  // not wrapped.
  EXPECT_EQ(ErrText(issue("huge", INT64_MAX)), "auth issue: ttl 9223372036854775807 слишком велик");
  EXPECT_FALSE(store().GetPATByName("huge"));
  EXPECT_FALSE(store().GetPATByName("neg")) << "a refused token stores nothing";
  auto forever = issue("forever", 0);
  auto hour = issue("hour", 3600);
  ASSERT_TRUE(forever && hour);
  // 32 bytes are 256 bits; at six bits a character, without padding, that takes 43 characters.
  EXPECT_EQ(forever->token().size(), 43u);

  auto list = admin().AdminAuthList();
  ASSERT_EQ(list->pats_size(), 2);
  EXPECT_EQ(list->pats(0).name(), "forever");
  EXPECT_EQ(list->pats(0).ttl(), 0);
  EXPECT_FALSE(list->pats(0).expired());
  // A lifetime of 3600 is listed as an instant. The two seconds of slack cover the time between
  // issuing and this reading of the clock.
  EXPECT_NEAR(list->pats(1).ttl(), Now() + 3600, 2);

  CallInfo spoke = CallerOf(spoke_id_);
  v1::AuthValidateRequest v;
  v.set_token(hour->token());
  auto ok = admin().AuthValidate(spoke, v);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(ok->valid());
  EXPECT_EQ(ok->name(), "hour");
  v.set_token("unknown");
  EXPECT_FALSE(admin().AuthValidate(spoke, v)->valid());
  // An empty CallInfo has no client certificate, so the node check fails with an error before the
  // token is looked at.
  EXPECT_EQ(ErrText(admin().AuthValidate(CallInfo{}, v)), "spki: нет клиентского сертификата");

  // The second issue under "hour" must make the first text invalid and leave the list at two
  // entries, not three.
  auto again = issue("hour", 60);  // replaces the earlier token of that name
  v.set_token(hour->token());
  EXPECT_FALSE(admin().AuthValidate(spoke, v)->valid());
  EXPECT_EQ(admin().AdminAuthList()->pats_size(), 2);

  v1::AuthRevokeRequest rv;
  rv.set_name("nobody");
  EXPECT_EQ(ErrText(admin().AdminAuthRevoke(rv)), "auth revoke: PAT \"nobody\" не найден");
  rv.set_name("forever");
  ASSERT_TRUE(admin().AdminAuthRevoke(rv));
  // Asked of the host directly because AuthValidate answers only valid or not and drops this
  // reason.
  EXPECT_EQ(host().authorizePAT(forever->token()).error().text(), "auth: PAT недействителен");
  EXPECT_EQ(admin().AdminAuthList()->pats_size(), 1);
}

// Changes the stored name between calls to show that each AdminDns reads it afresh. A real name
// becomes a label in front of the base domain, "lab" giving "lab.tarnvelle", while no name and
// "default" both give the bare "tarnvelle". Going back to "default" last proves that the host does
// not keep the earlier label.
TEST_F(AdminTest, DnsViewTakesTheClusterName) {
  EXPECT_EQ(admin().AdminDns().internal_domain(), "tarnvelle");
  ASSERT_TRUE(store().MetaSet("cluster.name", "lab"));
  v1::DnsResponse r = admin().AdminDns();
  EXPECT_EQ(r.internal_domain(), "lab.tarnvelle");
  EXPECT_NE(r.zone().find("s1"), std::string::npos) << r.zone();
  ASSERT_TRUE(store().MetaSet("cluster.name", "default"));
  EXPECT_EQ(admin().AdminDns().internal_domain(), "tarnvelle");
}

}  // namespace
}  // namespace tarnvelle::api
