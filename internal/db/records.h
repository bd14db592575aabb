// The records of the state store, one struct per table row. Field names are the system's own
// names; they are also the keys when a record travels as JSON in replicated batches and
// snapshots. Text fields are stored exactly as held (an empty text stays empty, it never becomes
// the column default); byte fields that are empty are stored as NULL. Times in text fields are
// UTC RFC 3339 with whole seconds ("2006-01-02T15:04:05Z").
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarnvelle::db {

// Raw bytes of a BLOB column; empty means NULL.
using Bytes = std::vector<uint8_t>;

// One node of the cluster (table `nodes`, key `Name`).
struct Node {
  std::string Name;
  std::string Role;  // "hub", "observer" or "spoke"
  std::string Iface;
  std::string PublicIP;
  std::string Endpoint;  // the endpoint the node reported at enrolment
  Bytes TokenHash;       // never filled by the system; stays NULL
  bool Enabled = false;
  Bytes IdentityPub;  // 32-byte identity pin
  int64_t IdentityVersion = 0;
  int64_t IdentityGrace = 0;  // seconds of grace given to the previous identity
  Bytes IdentityRaw;          // raw 32-byte Ed25519 public key
  Bytes PrevIdentityPub;
  int64_t IdentityGraceUntil = 0;  // Unix seconds; 0 when none
  std::string EndpointCands;       // JSON array of candidate texts
  std::string Endpoints;           // JSON array of endpoints (endpoints.h)
  std::string AdvertisedRoutes;    // JSON array
  bool ExitNode = false;
  std::string ExitPolicy;
  std::string FilteredNetworks;  // JSON array of CIDR prefixes
  std::string NodeSettings;      // JSON object (node_settings.h)
  bool Removed = false;
  std::string PrimaryHub;
  std::string ExitChain;
  std::string ChainPath;  // JSON
  bool ChainsCapable = false;
  std::string LegPub;
  std::string WGPub;  // WireGuard public key, standard Base64
  std::string WGAddr;
  std::string CreatedAt;
  std::string UpdatedAt;

  bool operator==(const Node&) const = default;
};

// A WireGuard peer held by a node's interface (table `peers`, key (`Scope`, `Iface`)).
struct Peer {
  std::string Scope;  // node whose interface holds the peer
  std::string Iface;
  std::string Name;  // the peer's node
  std::string Pubkey;
  Bytes PSK;
  std::string AllowedIPs;
  std::string Endpoint;
  int64_t Keepalive = 0;  // writers use 25
  std::string State;      // "active" or "blocked"

  bool operator==(const Peer&) const = default;
};

// A WireGuard interface of a node (table `interfaces`, key (`Node`, `Iface`)).
struct Interface {
  std::string Node;
  std::string Iface;
  std::string Mode;  // "plain" or "obfuscated"
  int64_t ListenPort = 0;
  std::string Obfuscation;      // JSON of the parameters in force
  std::string ObfuscationNext;  // JSON of staged parameters; empty when none
  int64_t ObfuscationEpoch = 0;

  bool operator==(const Interface&) const = default;
};

// A node-local status row (table `status`, key `Peer`): "node:" + name for a node's own
// report, or a WireGuard public key for a hub's view of one peer. Never replicated.
struct Status {
  std::string Peer;
  std::string TS;
  std::string EndpointObserved;
  int64_t LatestHandshake = 0;  // Unix seconds
  uint64_t Rx = 0;
  uint64_t Tx = 0;
  std::string ExitActive;
  double ExitRtt = 0;  // milliseconds
  std::string ExitPreferred;
  std::string Version;
  std::string Service;
  std::string Platform;
  std::string Dataplane;
  std::string HubActive;
  double HubRtt = 0;  // milliseconds
  bool ExitProbeOk = false;
  int64_t ExitProbeAt = 0;
  bool InternetOk = false;
  int64_t InternetAt = 0;
  uint64_t NetEpoch = 0;
  int64_t NetEpochAt = 0;

  bool operator==(const Status&) const = default;
};

// What a status write keeps of the stored row of the same key: empty EndpointObserved, Version,
// Service, Platform and Dataplane take the stored values; LatestHandshake, Rx and Tx the larger
// of both; InternetOk/InternetAt come from the row when InternetAt is 0, and NetEpoch/NetEpochAt
// when NetEpoch is 0. Every other field stays as `s` has it.
void MergeStatus(Status& s, const Status& stored);

// A Raft member of the cluster (table `cluster_members`, key `Name`).
struct ClusterMember {
  std::string Name;
  Bytes IdentityPub;
  std::string Roles;  // "hub" or "observer"
  std::string JoinedAt;
  std::string Endpoint;  // Raft address, host:port
  bool Accepted = false;
  bool Voter = false;   // not stored; readers fill it from the Raft configuration
  bool Leader = false;  // not stored; likewise

  bool operator==(const ClusterMember&) const = default;
};

// A one-time enrolment or join token, kept by hash (table `invites`, key `TokenHash`).
struct Invite {
  std::string TokenHash;
  std::string Kind;  // "peer" or "cluster"
  std::string Name;
  std::string Role;
  std::string Cluster;
  std::string Mode;  // "plain" or "obfuscated"; an empty stored mode reads as "obfuscated"
  int64_t TTL = 0;   // absolute Unix seconds; 0 for none
  std::string CreatedAt;
  std::string UsedAt;  // empty while unused (stored as NULL)
  bool Revoked = false;

  bool operator==(const Invite&) const = default;
};

// A personal access token, kept by hash (table `pats`, key `TokenHash`, `Name` unique).
struct PAT {
  std::string TokenHash;
  std::string Name;
  int64_t TTL = 0;  // absolute Unix seconds; 0 for none
  std::string CreatedAt;
  bool Revoked = false;

  bool operator==(const PAT&) const = default;
};

// One meta entry: key and value.
using MetaEntry = std::pair<std::string, std::string>;

}  // namespace tarnvelle::db
