// The upsert, list, delete and rename rules of every record kind.
#include <re2/re2.h>

#include "db/node_settings.h"
#include "db/store_fixture.h"

namespace tarnvelle::db {
namespace {

using testing::RawColumn;
using testing::RawExec;
using testing::StoreTest;
using Names = std::vector<std::string>;

// Checks the shape only, not the ranges, so 2024-99-99T99:99:99Z would pass as well. The tests use
// it where the store stamps the current time, which no fixed text can be compared with.
bool IsTimeText(const std::string& s) {
  static const RE2 re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)");
  // FullMatch ties the pattern to both ends, so a text with fractional seconds or a numeric offset
  // fails.
  return RE2::FullMatch(s, re);
}

// Keeps the order ListNodes returned, so callers can check sorting as well as membership.
Names NodeNames(const DB& db) {
  Names out;
  // The rows get a name of their own because a range-for straight over the temporary's value()
  // could walk a vector that is already destroyed.
  auto rows = db.ListNodes().value();
  for (const auto& n : rows) out.push_back(n.Name);
  return out;
}

// Writes one key twice through PutNode. The first write shows the defaults, the second shows which
// columns survive an update from a record that leaves most fields empty.
TEST_F(StoreTest, PutNodeFillsDefaultsAndKeepsSomeStoredValues) {
  Node n{.Name = "s1",
         .Role = "spoke",
         .PublicIP = "198.51.100.7",
         .IdentityPub = {1, 2, 3},
         .EndpointCands = R"(["10.0.0.1:1"])",
         .Endpoints = R"([{"address":"e.example"}])",
         .ExitPolicy = "allow"};
  ASSERT_TRUE(db_->PutNode(n));
  // Defaults are written back into the caller's record.
  EXPECT_TRUE(IsTimeText(n.CreatedAt)) << n.CreatedAt;
  // One stamp serves both times on a first write, so the two texts are equal even if the clock
  // passes a second boundary.
  EXPECT_EQ(n.UpdatedAt, n.CreatedAt);
  EXPECT_EQ(n.NodeSettings, "{}");
  EXPECT_EQ(db_->GetNode("s1").value(), n);

  // Moves the stored creation time to a value neither write supplied. The check further down can
  // then tell a kept column from one restamped with the current time or taken from the 2030
  // record.
  RawExec(path_, "UPDATE nodes SET created_at = '2020-01-01T00:00:00Z'");
  Node again{.Name = "s1",
             .Role = "hub",
             .CreatedAt = "2030-01-01T00:00:00Z",
             .UpdatedAt = "2030-01-02T00:00:00Z"};
  ASSERT_TRUE(db_->PutNode(again));
  auto got = db_->GetNode("s1").value();
  EXPECT_EQ(got.PublicIP, "198.51.100.7");                   // empty: kept
  EXPECT_EQ(got.Endpoints, R"([{"address":"e.example"}])");  // empty: kept
  EXPECT_EQ(got.ExitPolicy, "");                             // empty text overwrites
  EXPECT_EQ(got.EndpointCands, "");
  EXPECT_TRUE(got.IdentityPub.empty());  // empty bytes overwrite with NULL
  EXPECT_EQ(got.Role, "hub");
  EXPECT_EQ(got.CreatedAt, "2020-01-01T00:00:00Z");  // never changes
  // Unlike the creation time, an update time given by the caller is stored as it is.
  EXPECT_EQ(got.UpdatedAt, "2030-01-02T00:00:00Z");
  EXPECT_EQ(RawColumn(path_, "SELECT quote(identity_pub) FROM nodes"), (Names{"NULL"}));
}

// Sets every field to something other than its C++ default, so a column that is dropped or swapped
// on the way in or out breaks the comparison of whole records.
TEST_F(StoreTest, GetNodeReadsEverythingAndListNodesSkipsHashAndTimes) {
  Node n{.Name = "h1",
         .Role = "hub",
         .Iface = "wg0",
         .PublicIP = "203.0.113.1",
         .Endpoint = "203.0.113.1:51820",
         .TokenHash = {9, 9},
         .Enabled = true,
         .IdentityPub = std::vector<uint8_t>(32, 0xab),
         .IdentityVersion = 3,
         .IdentityGrace = 600,
         .IdentityRaw = std::vector<uint8_t>(32, 0xcd),
         .PrevIdentityPub = std::vector<uint8_t>(32, 0xef),
         .IdentityGraceUntil = 1700000000,
         .EndpointCands = "[]",
         .Endpoints = "[]",
         .AdvertisedRoutes = "[]",
         .ExitNode = true,
         .ExitPolicy = "p",
         .FilteredNetworks = R"(["10.0.0.0/8"])",
         .NodeSettings = R"({"exit_use":{"value":"on","source":"admin","hard":true}})",
         .Removed = true,
         .PrimaryHub = "h0",
         .ExitChain = "c",
         .ChainPath = "{}",
         .ChainsCapable = true,
         .LegPub = "L=",
         .WGPub = "W=",
         .WGAddr = "10.99.0.1",
         .CreatedAt = "2024-01-01T00:00:00Z",
         .UpdatedAt = "2024-01-02T00:00:00Z"};
  // PutNode writes into the record it is given, so a copy goes in and the untouched original stays
  // as the expected value.
  Node copy = n;
  ASSERT_TRUE(db_->PutNode(copy));
  EXPECT_EQ(db_->GetNode("h1").value(), n);
  // The list leaves out the token hash and both times. Code that needs those must read the node
  // with GetNode, and a record taken from the list is not a full copy of the row.
  Node listed = n;
  listed.TokenHash.clear();
  listed.CreatedAt.clear();
  listed.UpdatedAt.clear();
  EXPECT_EQ(db_->ListNodes().value(), std::vector<Node>{listed});
}

// Names sort by byte value, not alphabetically without case: "Z" is 0x5A and "a" is 0x61, so Zeta
// comes before alpha. The names alpha and Alpha are two separate keys.
TEST_F(StoreTest, NodesListInByteOrderAndAddNodeRefusesDuplicates) {
  for (const char* name : {"alpha", "Zeta", "beta", "Alpha"}) {
    Node n{.Name = name, .Role = "spoke"};
    ASSERT_TRUE(db_->AddNode(n));
    EXPECT_TRUE(IsTimeText(n.CreatedAt));
    EXPECT_EQ(n.NodeSettings, "{}");
  }
  EXPECT_EQ(NodeNames(*db_), (Names{"Alpha", "Zeta", "alpha", "beta"}));
  Node dup{.Name = "alpha", .Role = "hub"};
  auto st = db_->AddNode(dup);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "db: UNIQUE constraint failed: nodes.name");
  // The refused insert must not have worked as an update: the row still says spoke, not the hub of
  // the duplicate.
  EXPECT_EQ(db_->GetNode("alpha").value().Role, "spoke");
  // A role outside the permitted set fails, and the lookup after it shows that no row was left
  // behind.
  Node bad{.Name = "gamma", .Role = "admin"};
  EXPECT_FALSE(db_->AddNode(bad));
  EXPECT_FALSE(db_->GetNode("gamma"));
}

// Two hubs, each with an interface and a peer, where h2 holds a peer named h1. That one row tells
// the two peer columns apart: Scope says who holds it, Name says whom it stands for.
TEST_F(StoreTest, DeleteAndRenameNodeTouchTheirTables) {
  for (const char* name : {"h1", "h2"}) {
    Node n{.Name = name, .Role = "hub"};
    ASSERT_TRUE(db_->PutNode(n));
    ASSERT_TRUE(db_->UpsertInterface({.Node = name, .Iface = "wg0", .Mode = "obfuscated"}));
  }
  ASSERT_TRUE(db_->PutPeer({.Scope = "h1", .Iface = "wg0", .Name = "c1", .State = "active"}));
  ASSERT_TRUE(db_->PutPeer({.Scope = "h2", .Iface = "wg0", .Name = "h1", .State = "active"}));
  ASSERT_TRUE(db_->PutStatus({.Peer = "node:h1"}));
  ClusterMember m{.Name = "h1"};
  ASSERT_TRUE(db_->PutClusterMember(m));

  // The interface and the held peer move with the node: both are found under h3, and h2 has no
  // interface left.
  ASSERT_TRUE(db_->RenameNode("h2", "h3"));
  EXPECT_EQ(NodeNames(*db_), (Names{"h1", "h3"}));
  EXPECT_EQ(db_->ListPeers("h3").value().at(0).Name, "h1");
  EXPECT_EQ(db_->ListInterfaces("h3").value().size(), 1u);
  EXPECT_TRUE(db_->ListInterfaces("h2").value().empty());
  ASSERT_TRUE(db_->RenameNode("h1", "hx"));
  EXPECT_EQ(db_->ListPeers("h3").value().at(0).Name, "hx");  // peers named after it follow
  EXPECT_EQ(db_->ListPeers("hx").value().size(), 1u);        // and the peers it holds
  EXPECT_TRUE(db_->GetStatus("node:h1"));                    // status keys keep the old name
  EXPECT_TRUE(db_->GetClusterMember("h1"));
  // Goes back to h1 so that the checks below can use the first name again. The peer held by h3 is
  // renamed back with it.
  ASSERT_TRUE(db_->RenameNode("hx", "h1"));
  // Renaming a name that has no row succeeds and creates nothing, so success alone doesn't prove
  // that the node existed.
  ASSERT_TRUE(db_->RenameNode("nobody", "anyone"));
  EXPECT_EQ(NodeNames(*db_), (Names{"h1", "h3"}));

  // Renaming onto an existing name fails and leaves all four tables as they were.
  auto clash = db_->RenameNode("h1", "h3");
  ASSERT_FALSE(clash);
  EXPECT_TRUE(clash.error().text().starts_with("db: UNIQUE constraint failed"));
  // The peer is still found under h1, so the failed rename did not leave its rows moved to h3.
  EXPECT_EQ(db_->ListPeers("h1").value().size(), 1u);

  // Deletion goes by the holder: it takes the node row and the peers and interfaces held by h1,
  // but not rows that merely mention h1 elsewhere.
  ASSERT_TRUE(db_->DeleteNode("h1"));
  EXPECT_EQ(NodeNames(*db_), (Names{"h3"}));
  EXPECT_TRUE(db_->ListPeers("h1").value().empty());
  EXPECT_TRUE(db_->ListInterfaces("h1").value().empty());
  // Peers named h1 under another scope, its status row and member row stay.
  EXPECT_EQ(db_->ListPeers("h3").value().at(0).Name, "h1");
  EXPECT_TRUE(db_->GetStatus("node:h1"));
  EXPECT_TRUE(db_->GetClusterMember("h1"));
  EXPECT_TRUE(db_->DeleteNode("nobody"));
}

TEST_F(StoreTest, SettersUpdateOneColumnAndTheTime) {
  // Both times start in 2020 because stamps have whole seconds. Had the row been stamped now, a
  // setter running within the same second would leave an equal text and the check for a changed
  // update time could fail.
  Node n{.Name = "s1",
         .Role = "spoke",
         .Enabled = true,
         .CreatedAt = "2020-01-01T00:00:00Z",
         .UpdatedAt = "2020-01-01T00:00:00Z"};
  ASSERT_TRUE(db_->PutNode(n));
  // Three different fill bytes, so a mix-up of the pin, the raw key and the previous pin would
  // show.
  Bytes pin(32, 1), raw(32, 2), prev(32, 3);
  ASSERT_TRUE(db_->SetNodePin("s1", pin, raw, 2, 300, prev, 1800000000));
  ASSERT_TRUE(db_->SetNodeWGPub("s1", "K="));
  ASSERT_TRUE(db_->SetNodeWGAddr("s1", "10.99.0.9"));
  ASSERT_TRUE(db_->SetNodeExit("s1", true));
  // Empty settings text is stored as an empty JSON object, the same value PutNode fills in, so
  // what is read back still parses as JSON.
  ASSERT_TRUE(db_->SetNodeSettingsJSON("s1", ""));
  ASSERT_TRUE(db_->SetExitPolicy("s1", "pol"));
  ASSERT_TRUE(db_->UpdateEndpointCands("s1", R"(["1.2.3.4:5"])"));
  ASSERT_TRUE(db_->SetNodeEnabled("s1", false));
  ASSERT_TRUE(db_->SetNodeEndpoint("s1", "1.2.3.4:5"));
  auto got = db_->GetNode("s1").value();
  EXPECT_EQ(got.IdentityPub, pin);
  EXPECT_EQ(got.IdentityRaw, raw);
  EXPECT_EQ(got.PrevIdentityPub, prev);
  EXPECT_EQ(got.IdentityVersion, 2);
  EXPECT_EQ(got.IdentityGrace, 300);
  EXPECT_EQ(got.IdentityGraceUntil, 1800000000);
  EXPECT_EQ(got.WGPub, "K=");
  EXPECT_EQ(got.WGAddr, "10.99.0.9");
  EXPECT_TRUE(got.ExitNode);
  EXPECT_EQ(got.NodeSettings, "{}");
  EXPECT_EQ(got.ExitPolicy, "pol");
  EXPECT_EQ(got.EndpointCands, R"(["1.2.3.4:5"])");
  EXPECT_FALSE(got.Enabled);
  EXPECT_EQ(got.Endpoint, "1.2.3.4:5");
  EXPECT_EQ(got.CreatedAt, "2020-01-01T00:00:00Z");
  EXPECT_NE(got.UpdatedAt, "2020-01-01T00:00:00Z");
  EXPECT_TRUE(IsTimeText(got.UpdatedAt));

  // Enabled again first, because the setters above left it false. Otherwise the check after
  // MarkRemoved couldn't show that removal also disables the node.
  ASSERT_TRUE(db_->SetNodeEnabled("s1", true));
  ASSERT_TRUE(db_->MarkRemoved("s1"));
  got = db_->GetNode("s1").value();
  EXPECT_TRUE(got.Removed);
  EXPECT_FALSE(got.Enabled);
  // A text given as an empty view (no characters behind it) is stored as empty text.
  ASSERT_TRUE(db_->SetExitPolicy("s1", std::string_view{}));
  EXPECT_EQ(RawColumn(path_, "SELECT quote(exit_policy) FROM nodes"), (Names{"''"}));
  // A name without a row changes nothing and is no error.
  EXPECT_TRUE(db_->SetNodeWGPub("nobody", "x"));
  EXPECT_TRUE(db_->MarkRemoved("nobody"));
  EXPECT_EQ(db_->ListNodes().value().size(), 1u);
}

// A reference has the form prefix/name, and clearing "x" touches the rows whose part after the
// slash is exactly x. So c1/x and c9/x are cleared whatever the prefix, while c1/xy and c2/X stay.
TEST_F(StoreTest, ClearExitPreferredRefs) {
  auto settings = [](const char* pref) {
    NodeSettings ns;
    // A second, unrelated setting in each document, there to show that clearing the reference
    // leaves its neighbours alone.
    ns.ApplyAdmin("exit_use", "on", true);
    ns.ApplySelf("exit_preferred", pref).value();
    return ns.Marshal().value();
  };
  struct Row {
    const char* name;
    std::string settings;
    bool cleared;
  } rows[] = {
      {"a1", settings("c1/x"), true},   {"a2", settings("x"), false},  // no "/": names no node
      {"a3", settings("/x"), false},                                   // "/" first: names no node
      {"a4", settings("c1/xy"), false},                                // exact match only
      {"a5", settings("c2/X"), false},                                 // case matters
      {"a6", "{not json", false},       {"a7", "{}", false},
      {"a8", settings("c9/x"), true},
  };
  for (const auto& r : rows) {
    Node n{.Name = r.name, .Role = "spoke", .NodeSettings = r.settings};
    ASSERT_TRUE(db_->PutNode(n));
  }
  auto changed = db_->ClearExitPreferredRefs("x");
  ASSERT_TRUE(changed) << changed.error().text();
  // The result names just the rows that were rewritten. The row with unreadable JSON is passed
  // over and doesn't fail the call for the others.
  EXPECT_EQ(*changed, (Names{"a1", "a8"}));
  for (const auto& r : rows) {
    auto got = db_->GetNode(r.name).value().NodeSettings;
    if (!r.cleared) {
      // Compared as raw text, so an unmatched document must come through byte for byte, not merely
      // with equal meaning after being parsed and written again.
      EXPECT_EQ(got, r.settings) << r.name;
      continue;
    }
    auto ns = ParseNodeSettings(got).value();
    // The cleared setting stays present with an empty value, and its source turns from the node's
    // own choice to admin, not hard.
    EXPECT_EQ(ns.Get("exit_preferred"), (Setting{"", "admin", false})) << r.name;
    EXPECT_EQ(ns.Get("exit_use"), (Setting{"on", "admin", true})) << r.name;
  }
  // No match gives an empty list, not an error.
  EXPECT_TRUE(db_->ClearExitPreferredRefs("nobody").value().empty());
}

// Both writes use the key (h1, wg0), so the second one updates the row. Name is kept from the
// first write and the rest is replaced, which an update by a differently named peer relies on.
TEST_F(StoreTest, PeersKeepTheirFirstName) {
  Peer p{.Scope = "h1",
         .Iface = "wg0",
         .Name = "c1",
         .Pubkey = "A=",
         .PSK = {7, 7},
         .AllowedIPs = "10.99.0.5/32",
         .Endpoint = "1.2.3.4:5",
         .Keepalive = 25,
         .State = "active"};
  ASSERT_TRUE(db_->PutPeer(p));
  // PSK and Endpoint are left unset on purpose: the expected record has them empty, so here an
  // empty field erases the stored one, unlike PublicIP and Endpoints in PutNode.
  Peer q{.Scope = "h1",
         .Iface = "wg0",
         .Name = "c2",
         .Pubkey = "B=",
         .AllowedIPs = "10.99.0.6/32",
         .Keepalive = 10,
         .State = "blocked"};
  ASSERT_TRUE(db_->UpsertPeer(q));
  Peer want = q;
  want.Name = "c1";
  EXPECT_EQ(db_->ListAllPeers().value(), std::vector<Peer>{want});
  ASSERT_TRUE(db_->SetPeerState("h1", "wg0", "active"));
  EXPECT_EQ(db_->ListPeers("h1").value().at(0).State, "active");
  // The permitted states are enforced by a constraint of the table, so the refusal arrives as a
  // database error when the update runs.
  auto bad = db_->SetPeerState("h1", "wg0", "paused");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("db: CHECK constraint failed"));
  EXPECT_TRUE(db_->ListPeers("other").value().empty());
  ASSERT_TRUE(db_->DeletePeer("h1", "wg0"));
  EXPECT_TRUE(db_->ListAllPeers().value().empty());
}

// Follows one rotation: parameters are staged beside the current ones, then a commit moves them
// over, clears the staging column and raises the epoch, here from 4 to 5.
TEST_F(StoreTest, InterfacesAndObfuscationRotation) {
  Interface i{.Node = "h1",
              .Iface = "wg0",
              .Mode = "obfuscated",
              .ListenPort = 51820,
              .Obfuscation = R"({"jc":3})",
              .ObfuscationEpoch = 4};
  ASSERT_TRUE(db_->UpsertInterface(i));
  EXPECT_EQ(db_->ListInterfaces("h1").value(), std::vector<Interface>{i});
  // Empty staged parameters are stored as empty text, not NULL.
  EXPECT_EQ(RawColumn(path_, "SELECT quote(obfuscation_next) FROM interfaces"), (Names{"''"}));

  ASSERT_TRUE(db_->SetObfuscationNext("h1", "wg0", R"({"jc":5})"));
  ASSERT_TRUE(db_->CommitObfuscation("h1", "wg0"));
  auto got = db_->ListInterfaces("h1").value().at(0);
  EXPECT_EQ(got.Obfuscation, R"({"jc":5})");
  EXPECT_EQ(got.ObfuscationNext, "");  // NULL reads as empty
  EXPECT_EQ(got.ObfuscationEpoch, 5);
  EXPECT_EQ(RawColumn(path_, "SELECT quote(obfuscation_next) FROM interfaces"), (Names{"NULL"}));
  // Nothing staged: current parameters stay, the epoch still rises.
  ASSERT_TRUE(db_->CommitObfuscation("h1", "wg0"));
  got = db_->ListInterfaces("h1").value().at(0);
  EXPECT_EQ(got.Obfuscation, R"({"jc":5})");
  EXPECT_EQ(got.ObfuscationEpoch, 6);

  Interface bad{.Node = "h1", .Iface = "wg1", .Mode = "stealth"};
  EXPECT_TRUE(db_->UpsertInterface(bad).error().text().starts_with("db: CHECK constraint failed"));
  // Reuses the interface name wg0 under another node, which gives a second row because the key is
  // node and interface together.
  Interface second{.Node = "h2", .Iface = "wg0", .Mode = "plain"};
  ASSERT_TRUE(db_->UpsertInterface(second));
  EXPECT_EQ(db_->ListAllInterfaces().value().size(), 2u);
  EXPECT_TRUE(db_->CommitObfuscation("nobody", "wg0"));
}

// Starts with a full row, then merges sparse reports into it, so each field shows whether it was
// kept, maximised or overwritten.
TEST_F(StoreTest, StatusRowsAndTheirMerge) {
  Status full{.Peer = "node:s1",
              .TS = "ignored",
              .EndpointObserved = "1.2.3.4:5",
              .LatestHandshake = 1700000000,
              .Rx = 500,
              .Tx = 600,
              .ExitActive = "e1",
              .ExitRtt = 12.5,
              .ExitPreferred = "c/e1",
              .Version = "1.0",
              .Service = "s",
              .Platform = "linux",
              .Dataplane = "kernel",
              .HubActive = "h1",
              .HubRtt = 3.25,
              .ExitProbeOk = true,
              .ExitProbeAt = 1700000001,
              .InternetOk = true,
              .InternetAt = 1700000002,
              .NetEpoch = 7,
              .NetEpochAt = 1700000003};
  ASSERT_TRUE(db_->PutStatus(full));
  auto stored = db_->GetStatus("node:s1").value();
  EXPECT_TRUE(IsTimeText(stored.TS)) << stored.TS;
  Status want = full;
  // PutStatus stamps its own time and drops the one in the record, so the expected value borrows
  // the stored stamp before the whole records are compared.
  want.TS = stored.TS;
  EXPECT_EQ(stored, want);

  // Worked values: the handshake is max(5, 1700000000), Rx is max(10, 500) = 500 and Tx is
  // max(9000, 600) = 9000. InternetAt is 0, so the stored probe result and its time are both
  // taken.
  Status report{.Peer = "node:s1", .LatestHandshake = 5, .Rx = 10, .Tx = 9000, .HubRtt = 1};
  ASSERT_TRUE(db_->PutStatusMerge(report));
  // The merged values are in the caller's record and in the row.
  EXPECT_EQ(report.EndpointObserved, "1.2.3.4:5");
  EXPECT_EQ(report.Version, "1.0");
  EXPECT_EQ(report.Service, "s");
  EXPECT_EQ(report.Platform, "linux");
  EXPECT_EQ(report.Dataplane, "kernel");
  EXPECT_EQ(report.LatestHandshake, 1700000000);
  EXPECT_EQ(report.Rx, 500u);
  EXPECT_EQ(report.Tx, 9000u);
  EXPECT_TRUE(report.InternetOk);
  EXPECT_EQ(report.InternetAt, 1700000002);
  EXPECT_EQ(report.NetEpoch, 7u);
  EXPECT_EQ(report.NetEpochAt, 1700000003);
  EXPECT_EQ(report.ExitActive, "");  // taken as it came
  EXPECT_EQ(report.ExitPreferred, "");
  EXPECT_FALSE(report.ExitProbeOk);
  auto merged = db_->GetStatus("node:s1").value();
  report.TS = merged.TS;
  EXPECT_EQ(merged, report);

  // A later probe replaces both probe fields together.
  Status probe{.Peer = "node:s1", .InternetOk = false, .InternetAt = 1800000000, .NetEpoch = 8};
  ASSERT_TRUE(db_->PutStatusMerge(probe));
  merged = db_->GetStatus("node:s1").value();
  EXPECT_FALSE(merged.InternetOk);
  EXPECT_EQ(merged.InternetAt, 1800000000);
  EXPECT_EQ(merged.NetEpoch, 8u);
  EXPECT_EQ(merged.NetEpochAt, 0);

  // Without a stored row the record is written as it came.
  Status fresh{.Peer = "K=", .Rx = 1};
  ASSERT_TRUE(db_->PutStatusMerge(fresh));
  EXPECT_EQ(db_->GetStatus("K=").value().Rx, 1u);

  // Large unsigned counters survive the signed column.
  Status big{.Peer = "big", .Rx = (uint64_t{1} << 62) + 1};
  ASSERT_TRUE(db_->PutStatus(big));
  EXPECT_EQ(db_->GetStatus("big").value().Rx, (uint64_t{1} << 62) + 1);

  ASSERT_TRUE(db_->PutStatusAt({.Peer = "at"}, "2024-05-05T05:05:05Z"));
  EXPECT_EQ(db_->GetStatus("at").value().TS, "2024-05-05T05:05:05Z");
  // An empty time means "stamp it now" and replaces the stored 2024 text; it is not stored as
  // empty.
  ASSERT_TRUE(db_->PutStatusAt({.Peer = "at"}, ""));
  EXPECT_TRUE(IsTimeText(db_->GetStatus("at").value().TS));
  EXPECT_NE(db_->GetStatus("at").value().TS, "2024-05-05T05:05:05Z");

  EXPECT_EQ(db_->ListStatus().value().size(), 4u);
  // An empty key matches no row here and must not be taken as "delete everything". The four rows
  // are node:s1, K=, big and at.
  ASSERT_TRUE(db_->DeleteStatus(""));
  EXPECT_EQ(db_->ListStatus().value().size(), 4u);
  ASSERT_TRUE(db_->DeleteStatus("at"));
  EXPECT_FALSE(db_->GetStatus("at"));
}

// A row survives if its key starts with "node:" in any letter case or equals the current WireGuard
// key of a node. The prefix alone is enough: NODE:gone stays although no such node exists.
TEST_F(StoreTest, PurgeUnknownStatusKeepsNodesAndCurrentKeys) {
  Node n{.Name = "s1", .Role = "spoke", .WGPub = "LIVE="};
  ASSERT_TRUE(db_->PutNode(n));
  Node blank{.Name = "s2", .Role = "spoke"};  // an empty wg_pub keeps nothing
  ASSERT_TRUE(db_->PutNode(blank));
  for (const char* key : {"node:s1", "NODE:gone", "Node:x", "LIVE=", "GONE=", "", "nodes1"}) {
    ASSERT_TRUE(db_->PutStatus({.Peer = key}));
  }
  auto purged = db_->PurgeUnknownStatus();
  ASSERT_TRUE(purged) << purged.error().text();
  // The three are GONE=, the empty key and nodes1, which lacks the colon. The empty key goes even
  // though s2 has an empty public key that would equal it.
  EXPECT_EQ(*purged, 3);
  Names left;
  auto rows = db_->ListStatus().value();
  for (const auto& s : rows) left.push_back(s.Peer);
  // Sorted here so that the test doesn't depend on the order in which ListStatus returns rows.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (Names{"LIVE=", "NODE:gone", "Node:x", "node:s1"}));
}

// Setting a key again replaces its value, and an empty value is a real entry that MetaGet finds.
TEST_F(StoreTest, MetaEntries) {
  ASSERT_TRUE(db_->MetaSet("cluster.name", "c1"));
  ASSERT_TRUE(db_->MetaSet("cluster.name", "c2"));
  EXPECT_EQ(db_->MetaGet("cluster.name").value(), "c2");
  // The quote and semicolon in the key show that keys reach the database as bound values. Pasted
  // into the statement, this text would break it.
  ASSERT_TRUE(db_->MetaSet("obfs.staged:it's; DROP TABLE meta", ""));
  EXPECT_EQ(db_->MetaGet("obfs.staged:it's; DROP TABLE meta").value(), "");
  ASSERT_TRUE(db_->MetaSet("obfs.started", std::string_view{}));
  EXPECT_EQ(RawColumn(path_, "SELECT quote(value) FROM meta WHERE key = 'obfs.started'"),
            (Names{"''"}));
  auto all = db_->ListMeta().value();
  std::sort(all.begin(), all.end());
  EXPECT_EQ(all, (std::vector<MetaEntry>{{"cluster.name", "c2"},
                                         {"obfs.staged:it's; DROP TABLE meta", ""},
                                         {"obfs.started", ""}}));
}

// Members are listed by join time and then by name. The names are chosen so that plain name order,
// with h0 first, would give a different result.
TEST_F(StoreTest, ClusterMembersOrderAndReplacement) {
  ClusterMember a{.Name = "hb",
                  .IdentityPub = Bytes(32, 1),
                  .Roles = "hub",
                  .JoinedAt = "2024-01-01T00:00:00Z",
                  .Endpoint = "h:1",
                  .Accepted = true,
                  .Voter = true,
                  .Leader = true};
  ClusterMember b{.Name = "ha", .Roles = "observer", .JoinedAt = "2024-01-01T00:00:00Z"};
  ClusterMember c{.Name = "h0", .Roles = "hub"};
  ASSERT_TRUE(db_->PutClusterMember(a));
  ASSERT_TRUE(db_->PutClusterMember(b));
  ASSERT_TRUE(db_->PutClusterMember(c));
  EXPECT_TRUE(IsTimeText(c.JoinedAt));  // stamped in the caller's record
  auto names = [&] {
    Names out;
    auto rows = db_->ListClusterMembers().value();
    for (const auto& m : rows) {
      EXPECT_FALSE(m.Voter || m.Leader);
      out.push_back(m.Name);
    }
    return out;
  };
  EXPECT_EQ(names(), (Names{"ha", "hb", "h0"}));  // equal times in name order; now is later
  auto got = db_->GetClusterMember("hb").value();
  ClusterMember want = a;
  // These two are set in the record that was written and come back false, since the table doesn't
  // hold them.
  want.Voter = want.Leader = false;
  EXPECT_EQ(got, want);
  // This column has no field in ClusterMember. The write fills it with empty text, not NULL.
  EXPECT_EQ(RawColumn(path_, "SELECT quote(last_seen) FROM cluster_members WHERE name = 'hb'"),
            (Names{"''"}));

  // A member's join time is replaced by a later write, unlike a node's creation time, so hb moves
  // from the middle of the list to its end.
  a.JoinedAt = "2099-01-01T00:00:00Z";
  a.Accepted = false;
  ASSERT_TRUE(db_->PutClusterMember(a));
  EXPECT_EQ(names(), (Names{"ha", "h0", "hb"}));
  EXPECT_FALSE(db_->GetClusterMember("hb").value().Accepted);
  ASSERT_TRUE(db_->DeleteClusterMember("ha"));
  EXPECT_EQ(names(), (Names{"h0", "hb"}));
}

// Puts the same token hash several times: the creation time stays from the first write, while the
// use time and the revoked flag follow the latest one.
TEST_F(StoreTest, InvitesKeepCreationAndNullUseTime) {
  Invite inv{.TokenHash = "h1",
             .Kind = "peer",
             .Name = "s1",
             .Role = "spoke",
             .Cluster = "c1",
             .Mode = "plain",
             .TTL = 1700000900,
             .CreatedAt = "2024-01-01T00:00:00Z"};
  ASSERT_TRUE(db_->PutInvite(inv));
  EXPECT_EQ(db_->GetInvite("h1").value(), inv);
  EXPECT_EQ(RawColumn(path_, "SELECT quote(used_at) FROM invites"), (Names{"NULL"}));

  Invite used = inv;
  used.UsedAt = "2024-01-01T00:05:00Z";
  used.CreatedAt = "2030-01-01T00:00:00Z";
  used.Revoked = true;
  ASSERT_TRUE(db_->PutInvite(used));
  auto got = db_->GetInvite("h1").value();
  EXPECT_EQ(got.CreatedAt, "2024-01-01T00:00:00Z");
  EXPECT_EQ(got.UsedAt, "2024-01-01T00:05:00Z");
  EXPECT_TRUE(got.Revoked);
  ASSERT_TRUE(db_->PutInvite(inv));  // an empty use time goes back to NULL
  EXPECT_EQ(RawColumn(path_, "SELECT quote(used_at) FROM invites"), (Names{"NULL"}));

  // Written past PutInvite to get values into the row that the reader has to interpret: an empty
  // mode and a flag that is neither 0 nor 1.
  RawExec(path_, "UPDATE invites SET mode = '', revoked = 2");
  got = db_->GetInvite("h1").value();
  EXPECT_EQ(got.Mode, "obfuscated");
  EXPECT_FALSE(got.Revoked);  // only 1 counts as set

  Invite bad{.TokenHash = "h2", .Kind = "admin", .CreatedAt = "t"};
  EXPECT_TRUE(db_->PutInvite(bad).error().text().starts_with("db: CHECK constraint failed"));
  EXPECT_EQ(db_->ListInvites().value().size(), 1u);
  ASSERT_TRUE(db_->DeleteInvite("h1"));
  EXPECT_FALSE(db_->GetInvite("h1"));
}

// A second put under the name ci replaces hash, expiry, creation time and revoked flag in the one
// row. The old hash stops resolving at once, so rotating a token also ends the previous one.
TEST_F(StoreTest, TokensAreKeyedByName) {
  PAT p{.TokenHash = "old", .Name = "ci", .TTL = 0, .CreatedAt = "2024-01-01T00:00:00Z"};
  ASSERT_TRUE(db_->PutPAT(p));
  PAT other{.TokenHash = "x", .Name = "alice", .CreatedAt = "t"};
  ASSERT_TRUE(db_->PutPAT(other));
  PAT rotated{.TokenHash = "new",
              .Name = "ci",
              .TTL = 99,
              .CreatedAt = "2024-02-01T00:00:00Z",
              .Revoked = true};
  ASSERT_TRUE(db_->PutPAT(rotated));
  EXPECT_FALSE(db_->GetPATByHash("old"));
  EXPECT_EQ(db_->GetPATByHash("new").value(), rotated);
  EXPECT_EQ(db_->GetPATByName("ci").value(), rotated);

  // A hash already stored under another name is refused and nothing changes.
  PAT stolen{.TokenHash = "new", .Name = "bob", .CreatedAt = "t"};
  auto st = db_->PutPAT(stolen);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "db: UNIQUE constraint failed: pats.token_hash");
  Names names;
  auto rows = db_->ListPATs().value();
  for (const auto& t : rows) names.push_back(t.Name);
  // Name order: alice comes first although ci was stored earlier and its hash "new" sorts before
  // "x".
  EXPECT_EQ(names, (Names{"alice", "ci"}));
  ASSERT_TRUE(db_->DeletePATByName("ci"));
  EXPECT_FALSE(db_->GetPATByName("ci"));
}

}  // namespace
}  // namespace tarnvelle::db
