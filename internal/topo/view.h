// One operation's view of the cluster state: the generator's settings as read once at the start,
// the current time, and one in-memory copy of the store's records, taken on first use. Every
// public operation of the generator builds one View and drops it at the end, so answers always
// reflect the latest committed state, and one configuration reads one coherent state.
//
// A View also notes what its answers depend on beyond the replicated records, so that the
// generator can tell when a kept answer still holds: the loads it ranked by, the earliest time a
// time rule could flip, the host-name answers it used and whether a read failed.
//
// A View is used by one thread.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chain/chain.h"
#include "db/db.h"
#include "topo/generator.h"

namespace tarnvelle::topo {

// A spoke's exit chain as the generator reads it from the node record.
struct chainSpoke {
  std::optional<chain::Declaration> decl;
  std::optional<chain::PathRecord> path;
  std::string primary;
};

// The node records of a View in name order, seen as records.
class NodeRange {
 public:
  using Shared = std::shared_ptr<const db::Node>;
  struct iterator {
    const Shared* p;
    const db::Node& operator*() const { return **p; }
    iterator& operator++() {
      ++p;
      return *this;
    }
    bool operator==(const iterator&) const = default;
  };
  NodeRange() = default;
  explicit NodeRange(const std::vector<Shared>& v) : begin_(v.data()), end_(v.data() + v.size()) {}
  iterator begin() const { return {begin_}; }
  iterator end() const { return {end_}; }

 private:
  const Shared* begin_ = nullptr;
  const Shared* end_ = nullptr;
};

using IfaceRows = std::span<const std::shared_ptr<const db::Interface>>;

class View {
 public:
  explicit View(const Generator& g);

  const Generator& gen() const { return g_; }
  db::DB& db() const { return *g_.db_; }
  const Generator::Settings& settings() const { return s_; }
  int64_t now() const { return now_; }
  int64_t hubPortBase() const { return g_.hub_port_base_; }

  // ---- Records ----

  // Brings the store's in-memory copy up to date once; its error on failure (later calls repeat
  // it).
  base::Status loadNodes();
  // All node records in the store's order; empty when they cannot be read.
  NodeRange nodes();
  // The record of a name, or nullptr.
  const db::Node* find(std::string_view name);
  // The parsed endpoint candidates and data-plane addresses of a record.
  const Generator::nodeFacts& facts(const db::Node& rec);
  // The node's interface rows in interface-name order (empty when there are none or they cannot
  // be read).
  IfaceRows ifaces(std::string_view node);
  // The mode of the node's first interface row, or "".
  std::string ifaceMode(std::string_view node);
  // The status row of a key, or nullptr.
  const db::Status* status(std::string_view peer);
  // The node's own report ("node:<name>"), or nullptr.
  const db::Status* ownStatus(std::string_view node);
  // A meta entry, read once; empty when absent or unreadable.
  const std::string& meta(const std::string& key);
  bool enabledHub(std::string_view name);
  // The node's load (received plus sent bytes of its status row, 0 without one), noted.
  uint64_t load(const std::string& name);

  // ---- What the answers depended on ----

  // A time rule's answer changes at `second`.
  void flipsAt(int64_t second) const;
  // A host name's addresses, with the time until which they hold noted.
  std::vector<std::string> resolve(const std::string& host) const;
  // False when a read failed and an answer may rest on the failure.
  bool readsOk() const { return !failed_; }
  // The earliest time an answer given now could change with no write to the store.
  base::Time holdsUntil() const;
  const std::map<std::string, Generator::dnsEntry>& hostsUsed() const { return hosts_; }
  const std::map<std::string, uint64_t>& loadsUsed() const { return loads_; }
  // The exit nodes (exit and enabled flags set) in the store's order.
  const std::vector<const db::Node*>& exitNodes();

  // ---- Ports and addresses (ports.cpp, addresses.cpp) ----
  int64_t hubPortFor(std::string_view iface, std::string_view mode) const;
  int64_t hubListenPort(const db::Node* rec, std::string_view name, std::string_view mode,
                        int64_t fallback);
  int64_t dataplanePort(const db::Node* rec, std::string_view name);
  const std::vector<EndpointAddr>& nodeEndpointAddrs(const db::Node* rec);
  std::vector<EndpointAddr> hubEndpointAddrs(const db::Node* rec, std::string_view mode);
  std::string hubEndpoint(std::string_view name, std::string_view mode);
  std::string p2pEndpoint(const db::Node& rec);
  std::string resolveEndpointAddr(const std::string& host) const;
  std::vector<std::string> endpointHosts(const db::Node& rec);
  const std::unordered_set<std::string>& hubIPs();
  // The record's endpoint candidates without those on a hub's address.
  List<std::string> cleanCands(const db::Node& rec);
  // What a spoke's peer entries rest on beyond its record: the keepalive and the hub addresses.
  const std::string& entryKey();
  // The spoke's peer entries, kept with its record's facts under entryKey().
  std::shared_ptr<const Generator::spokeEntries> spokeEntriesOf(const db::Node& rec);

  // ---- Zone and routes (zone.cpp) ----
  std::string dnsName() const;
  const std::string& zone();
  const List<std::string>& hostRoutes();
  DesiredConfig finish(DesiredConfig c);

  // ---- Candidates (candidates.cpp) ----
  const std::vector<std::string>& exitCandidatesFor(std::string_view spoke);
  std::vector<std::string> clusterExitCands(std::string_view spoke);
  std::vector<std::string> hubCandidatesFor(std::string_view spoke);
  std::vector<std::string> exitOrderFor(std::string_view spoke,
                                        const std::vector<std::string>& exits);

  // ---- Chain legs (legs.cpp) ----
  const chainSpoke& chainStateFor(const db::Node& rec);
  const std::vector<const db::Node*>& activeChainSpokes();
  std::map<std::string, std::vector<const db::Node*>> chainLegGroups(std::string_view hub);
  List<std::string> filterChainsCapable(const std::vector<std::string>& names);
  List<ChainLeg> chainLegsFor(std::string_view hub);
  List<ChainRule> chainRulesFor(std::string_view hub);

  // ---- Spoke configuration (spoke.cpp) ----
  base::Result<DesiredConfig> desiredSpokeOpt(const db::Node& spoke, std::string_view forced);
  // The direct-path entry of every enabled spoke with a key and an address, in name order, as
  // any other spoke peers with it: one table shared by the answers of one state.
  const std::shared_ptr<const Generator::spokeTable>& spokePeerTable();
  bool leafExitPred(std::string_view spoke, std::string* pred, std::string* leg_pub);
  std::string leafExitLegEndpoint(std::string_view pred, std::string_view spoke);

  // ---- Hub configuration (hub.cpp) ----
  DesiredConfig desiredHub(const db::Node& hub);
  std::vector<DesiredConfig> desiredHubAll(const db::Node& hub);
  DesiredConfig desiredHubIface(const db::Node& hub, const db::Interface& row);
  bool hasSpokeMode(std::string_view mode);
  // The spokes hub `own` carries on an interface of `mode` and, on an obfuscated one, every
  // other hub with the spokes homed there.
  void addPeers(DesiredConfig& c, std::string_view mode, std::string_view own);
  // Whether hub `own` carries the spoke itself; `primary` is effectivePrimary(spoke).
  bool holdsSpokeDirect(const db::Node& spoke, const std::string& primary, std::string_view own,
                        bool own_exit);
  // The hub the spoke is homed on: the enabled hub it reports active, else its recorded primary
  // while that is an enabled hub; empty otherwise and for other roles. Lives as long as the record
  // and this View's copy.
  const std::string& effectivePrimary(const db::Node& rec);
  bool spokeRoamedRecently(std::string_view spoke);
  int64_t netEpochHoldS();

 private:
  const Generator& g_;
  const Generator::Settings s_;
  const int64_t now_;

  mutable bool failed_ = false;
  mutable int64_t flips_s_ = INT64_MAX;
  mutable base::Time dns_until_ = base::Time::max();
  mutable std::map<std::string, Generator::dnsEntry> hosts_;
  // Names whose lookup failed in this view: one answer asks about a hub's name many times, and a
  // name server that does not answer would cost its time limit at each of them.
  mutable std::set<std::string, std::less<>> unresolved_;
  std::map<std::string, uint64_t> loads_;

  std::optional<base::Status> nodes_loaded_;
  Generator::records recs_;
  // Facts of records that are not in the copy (a record changed for one answer).
  std::unordered_map<const db::Node*, Generator::nodeFacts> own_facts_;
  // Where the last lookups landed: most callers walk the nodes in name order.
  size_t facts_hint_ = 0, node_hint_ = 0, iface_hint_ = 0, status_hint_ = 0;
  std::string key_;  // ownStatus's key, kept to spare an allocation a lookup
  std::map<std::string, std::string, std::less<>> meta_;

  std::optional<std::unordered_set<std::string>> hub_ips_;
  std::optional<std::unordered_set<std::string_view>> enabled_hubs_;
  std::shared_ptr<const std::string> zone_;
  std::shared_ptr<const List<std::string>> routes_;
  std::shared_ptr<const Generator::spokeTable> spoke_peers_;
  std::optional<std::string> entry_key_;
  int64_t entry_keepalive_ = 0;  // the keepalive entry_key_ holds
  std::optional<int64_t> hold_;
  std::optional<std::vector<const db::Node*>> exit_nodes_;
  std::unordered_map<std::string, std::vector<std::string>> exit_cands_;
  std::unordered_map<const db::Node*, chainSpoke> chain_states_;
  std::optional<std::vector<const db::Node*>> active_chains_;
  std::map<std::string, List<ChainLeg>, std::less<>> legs_;
};

// ---- Address helpers shared by the files of this package (addresses.cpp) ----

// Dotted IPv4 text of an IPv4 address, IPv4-mapped IPv6 forms included; nullopt otherwise.
std::optional<std::string> AsIPv4(std::string_view s);
// An IPv4 or IPv6 address literal.
bool IsIPLiteral(std::string_view s);
// The rendezvous score of a candidate for a spoke.
uint64_t hrw(std::string_view spoke, std::string_view cand);
// a + b for positive a and b, INT64_MAX when the sum would not fit.
inline int64_t SaturatedAdd(int64_t a, int64_t b) { return a > INT64_MAX - b ? INT64_MAX : a + b; }
// "<address up to its first '/'>/32".
std::string HostCIDR(std::string_view addr);

}  // namespace tarnvelle::topo
