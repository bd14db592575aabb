// The topology generator: turns the cluster state held in one server profile's store into the
// desired WireGuard configuration of every node: the hub interfaces with their spoke, hub and
// chain-leg peers, the spoke interfaces with their master, backup-exit and direct spoke peers,
// the cluster DNS zone, the host routes kept outside the tunnels and an ETag over all of it.
//
// One Generator per hub or observer profile, owned by the profile. It never writes to the store.
// Every operation works on the store's in-memory copy brought up to date at its start (only the
// rows written since are read), so each answer reflects the latest committed state; the `Cached...`
// operations keep their last answer per node and give it again only while every input it was
// computed from is unchanged (the store's change tokens, the loads' order, the settings and
// environment, and the next time at which a time rule could flip). What is alike for every node
// is held once and referenced by every answer: the zone, the host routes, and each spoke's peer
// entry, which is kept with its record and made again only when the record, the hub addresses
// or the keepalive change.
//
// Concurrency: every method may be called from any number of threads at once. `settingsMu`
// guards the cluster name, leader, internal domain and subnet; `dnsMu` guards the host-name
// cache and the lookups under way and is never held during a lookup nor together with
// `settingsMu`; `cacheMu` guards the answer cache and `recordsMu` the last records read; each is
// held only around its own fields, never with another lock nor across a store call.
// The port base, public IP, resolver and clock are set while the profile starts, before the
// generator is shared.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/text.h"
#include "db/db.h"

namespace tarnvelle::topo {

// A list that tells "never created" (JSON null) from "created and empty" (JSON []): the ETag
// and the peers of a node depend on the difference. A list with elements is never null.
template <typename T>
struct List : std::vector<T> {
  using std::vector<T>::vector;
  List() = default;
  List(std::vector<T> v, bool made_empty) : std::vector<T>(std::move(v)), made(made_empty) {}

  // An empty list that was created.
  static List Made() { return List({}, true); }
  bool IsNull() const { return !made && this->empty(); }

  bool made = false;
  bool operator==(const List&) const = default;
};

// An immutable value held once and referenced by every answer that has the same one (the zone
// and host routes of one version are the same for every node). Equality is by content, so
// whether two answers share a value never changes what comparing them gives.
template <typename T>
class Shared {
 public:
  Shared() : p_(Empty()) {}
  Shared(T v) : p_(std::make_shared<const T>(std::move(v))) {}
  // A null pointer stands for the empty value.
  Shared(std::shared_ptr<const T> p) : p_(p ? std::move(p) : Empty()) {}

  const T& operator*() const { return *p_; }
  const T* operator->() const { return p_.get(); }
  operator const T&() const { return *p_; }
  // Whether both reference the very same held value.
  bool SameAs(const Shared& o) const { return p_ == o.p_; }

  bool operator==(const Shared& o) const { return p_ == o.p_ || *p_ == *o.p_; }
  friend bool operator==(const Shared& a, const T& b) { return *a.p_ == b; }

 private:
  static const std::shared_ptr<const T>& Empty() {
    static const auto* empty = new std::shared_ptr<const T>(std::make_shared<const T>());
    return *empty;
  }
  std::shared_ptr<const T> p_;  // never null
};

// One WireGuard peer of a desired interface.
struct Peer {
  std::string Name;  // the peer node's name; a chain-leg peer is "<hub>-leg"
  std::string Pubkey;
  std::string PSK;  // preshared key bytes; never filled by the generator
  List<std::string> AllowedIPs;
  std::string Endpoint;  // host:port, or empty
  int64_t Keepalive = 0;
  List<std::string> EndpointCandidates;  // direct-path candidates of a spoke peer
  bool Direct = false;                   // a spoke-to-spoke peer
  bool TrustSrc = false;

  bool operator==(const Peer&) const = default;
};

// The peers of one interface, in order. A spoke's list repeats the entry of nearly every other
// spoke just as every other spoke of the same state has it, so a list is kept as runs: peers of
// its own and slices of a table that every answer of one state references. Copies share the
// tables, which are never changed; equality is by content, so how a list is made up never
// changes what comparing or hashing it gives.
class PeerList {
 public:
  using Table = std::vector<Peer>;

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Peer;
    using difference_type = std::ptrdiff_t;
    using pointer = const Peer*;
    using reference = const Peer&;

    const_iterator() = default;
    reference operator*() const { return *p_; }
    pointer operator->() const { return p_; }
    const_iterator& operator++() {
      if (++i_ == l_->runs_[run_].n) {
        enter(run_ + 1);
      } else {
        p_ = &l_->at(l_->runs_[run_], i_);
      }
      return *this;
    }
    const_iterator operator++(int) {
      auto was = *this;
      ++*this;
      return was;
    }
    bool operator==(const const_iterator& o) const { return run_ == o.run_ && i_ == o.i_; }

   private:
    friend class PeerList;
    const_iterator(const PeerList* l, size_t run) : l_(l) { enter(run); }
    void enter(size_t run);
    const PeerList* l_ = nullptr;
    size_t run_ = 0, i_ = 0;
    const Peer* p_ = nullptr;
  };
  using iterator = const_iterator;
  using value_type = Peer;
  using size_type = size_t;

  PeerList() = default;
  PeerList(std::initializer_list<Peer> peers);

  bool IsNull() const { return !made && empty(); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const_iterator begin() const { return {this, 0}; }
  const_iterator end() const { return {this, runs_.size()}; }
  // REQUIRES: i < size().
  const Peer& operator[](size_t i) const;
  const Peer& front() const { return *begin(); }
  const Peer& back() const { return (*this)[size_ - 1]; }

  void push_back(Peer p);
  // Appends `n` peers from `first` on without copying them; `keep` holds them alive, and with
  // them `json`, when not null: each one's PeerJSON, which the ETag then reads as it is.
  void AppendShared(std::shared_ptr<const void> keep, const Peer* first, size_t n = 1,
                    const std::string* json = nullptr);
  // The same for the `n` peers `each` points at, with `each_json` pointing at their PeerJSON.
  void AppendEach(std::shared_ptr<const void> keep, const Peer* const* each,
                  const std::string* const* each_json, size_t n);
  // Calls f(peer, its PeerJSON or nullptr) for every peer in order.
  template <typename F>
  void ForEach(F&& f) const {
    for (const auto& r : runs_) {
      for (size_t i = 0; i < r.n; ++i) f(at(r, i), jsonAt(r, i));
    }
  }
  // Sorts the peers from `from` on by name (stably) and merges them into the peers before,
  // which are in name order, as a stable sort of the whole list would place them; shared
  // peers stay shared.
  void MergeByName(size_t from);
  void clear();
  // The peers as one run of this list's own, to be changed in place (the shared ones copied);
  // the number of peers must stay as it is.
  Table& Own();
  Peer& operator[](size_t i) { return Own()[i]; }

  bool operator==(const PeerList& o) const;

  bool made = false;  // created, so empty is not null

 private:
  // `n` peers held alive by `keep`: from `first` on, or those `each` points at; or, when
  // `keep` is null, of `own_` from index `from` on.
  struct run {
    std::shared_ptr<const void> keep;
    const Peer* first = nullptr;
    const Peer* const* each = nullptr;
    size_t from = 0, n = 0;
    // The peers' JSON forms, when kept with them: from `json` on, or where `each_json` points.
    const std::string* json = nullptr;
    const std::string* const* each_json = nullptr;
  };
  const Peer& at(const run& r, size_t i) const {
    if (!r.keep) return own_[r.from + i];
    return r.each ? *r.each[i] : r.first[i];
  }
  const std::string* jsonAt(const run& r, size_t i) const {
    if (r.each_json) return r.each_json[i];
    return r.json ? r.json + i : nullptr;
  }
  // Appends `r` whole, joined to the run before when it goes on from there.
  void append(run r);

  std::vector<run> runs_;  // none empty
  Table own_;
  size_t size_ = 0;
};

// One hop interface that a hub runs for a spoke's multi-hop exit.
struct ChainLeg {
  std::string Iface;  // "qzchn<i>"
  int64_t ListenPort = 0;
  std::string Peer;  // next hop's name
  std::string Pubkey;
  std::string Endpoint;
  int64_t Keepalive = 0;
  List<std::string> NextCandidates;
  std::string Chain;  // the spoke whose chain the leg serves

  bool operator==(const ChainLeg&) const = default;
};

// One source-routing rule into a chain leg's table.
struct ChainRule {
  int64_t Prio = 0;
  std::string Source;  // "<address>/32"
  int64_t Table = 0;
  std::string Iface;

  bool operator==(const ChainRule&) const = default;
};

// The desired state of one WireGuard interface of one node.
struct DesiredConfig {
  std::string Iface;
  std::string Mode;  // "obfuscated" or "plain"
  int64_t ListenPort = 0;
  std::string Address;  // as stored in the node record
  PeerList Peers;
  Shared<std::string> DNSZone;
  std::string Obfuscation;  // JSON text of the parameters; empty on plain interfaces
  bool ExitNode = false;
  Shared<List<std::string>> HostRoutes;
  List<std::string> FilteredNetworks;
  List<ChainLeg> ChainLegs;
  List<ChainRule> ChainRules;
  std::string ETag;  // 64 lowercase hex characters

  bool operator==(const DesiredConfig&) const = default;
};

// One data-plane address of a node.
struct EndpointAddr {
  std::string Address;  // IP address or host name
  int64_t Port = 0;     // 0 or less: unset
  std::string Transport;
  int64_t Priority = 0;  // lower first

  // The address alone without a port, else "addr:port" ("[addr]:port" when it has a ":").
  std::string HostPort() const;
  bool operator==(const EndpointAddr&) const = default;
};

// Looks a host name up: its addresses as texts (any family), or an error. `limit` bounds the
// wait; a lookup that takes longer fails.
using Resolver = std::function<base::Result<std::vector<std::string>>(
    const std::string& host, std::chrono::milliseconds limit)>;

// The system resolver (getaddrinfo) with the time limit enforced.
base::Result<std::vector<std::string>> SystemResolve(const std::string& host,
                                                     std::chrono::milliseconds limit);

inline constexpr int64_t kDefaultHubPortBase = 51830;
inline constexpr auto kResolveLimit = std::chrono::seconds(2);
inline constexpr auto kResolveReuse = std::chrono::seconds(30);

class View;

// Where a configuration fetch tells a node that one hub is reached.
struct HubPlace {
  std::string Name;
  std::vector<EndpointAddr> Endpoints;   // HubEndpointAddrs in the fetching node's mode
  std::vector<EndpointAddr> Obfuscated;  // HubEndpointAddrs in "obfuscated" mode
  int64_t DataplanePort = 0;             // DataplanePort of the record
};

// Everything a configuration fetch asks of the generator, computed from one state.
struct FetchParts {
  DesiredConfig Config;
  std::vector<std::string> Exits;          // ExitCandidatesFor
  std::vector<std::string> HubCandidates;  // HubCandidatesFor
  std::vector<HubPlace> Hubs;              // every hub record, in name order
  int64_t DefaultDataplanePort = 0;        // DataplanePort of no record
  std::string WGSubnet, DNSName, HubPublicIP;

  // The hub of that name, or nullptr.
  const HubPlace* Hub(std::string_view name) const;
};

class Generator {
 public:
  // REQUIRES: `db` outlives the generator.
  explicit Generator(db::DB* db);

  // ---- Settings ----
  std::string WGSubnet() const;
  void SetWGSubnet(std::string v);
  // Empty means "tarnvelle".
  std::string InternalDomain() const;
  void SetInternalDomain(std::string v);
  std::string ClusterName() const;
  void SetClusterName(std::string v);
  // The master hub as last set by the configuration fetch; fallback hub of spokes without one.
  std::string Leader() const;
  void SetLeader(std::string v);
  // A base outside 1..65535 is refused in favour of the default 51830.
  int64_t HubPortBase() const { return hub_port_base_; }
  void SetHubPortBase(int64_t base);
  std::string HubPublicIP() const;
  void SetHubPublicIP(std::string v);
  // Test seams; set before the generator is shared.
  void SetResolver(Resolver r) { resolver_ = std::move(r); }
  void SetClock(std::function<base::Time()> now) { now_ = std::move(now); }

  // ---- Desired configurations ----

  // The node's configuration: the obfuscated hub interface for a hub, the spoke interface for
  // any other role. Errors: "topo: <store error>" when the record cannot be read, the listing
  // error unchanged, "topo: нет активного хаба для спока <name>".
  base::Result<DesiredConfig> Desired(std::string_view name) const;
  // Every configuration of the node: a hub's obfuscated one and, when plain is in use, its plain
  // twin; a single spoke configuration otherwise.
  base::Result<std::vector<DesiredConfig>> DesiredAll(std::string_view name) const;
  // The spoke's configuration as if `hub` (when not empty) were its primary hub.
  base::Result<DesiredConfig> DesiredSpokeForHub(std::string_view spoke,
                                                 std::string_view hub) const;

  // Desired, DesiredSpokeForHub and ExitCandidatesFor with the same answers, kept per node and
  // served again while their inputs are unchanged. A write that has returned is seen by every
  // call that starts after it.
  base::Result<std::shared_ptr<const DesiredConfig>> CachedDesired(std::string_view name) const;
  base::Result<std::shared_ptr<const DesiredConfig>> CachedDesiredSpokeForHub(
      std::string_view spoke, std::string_view hub) const;
  std::shared_ptr<const std::vector<std::string>> CachedExitCandidatesFor(
      std::string_view spoke) const;
  // The configuration of Desired, or of DesiredSpokeForHub when `forced_hub` is set, with the
  // rest a fetch hands out, kept the same way: while every input is unchanged the very same
  // object comes back, so a caller may keep what it built from it on that object's identity.
  base::Result<std::shared_ptr<const FetchParts>> CachedFetch(
      std::string_view name, const std::optional<std::string>& forced_hub) const;

  // ---- DNS and routes ----

  // The cluster domain: "<cluster>.<domain>" unless the cluster is unnamed or "default".
  std::string DNSName() const;
  std::string Zone() const;
  // IPv4 host routes ("a.b.c.d/32") of every node's public and endpoint addresses outside the
  // cluster subnet.
  std::vector<std::string> HostRoutes() const;

  // ---- Candidates ----

  // The exit nodes the spoke may use, best first; empty when it uses none.
  std::vector<std::string> ExitCandidatesFor(std::string_view spoke) const;
  std::string ExitPrimary(std::string_view spoke) const;
  // Every enabled hub, best first for the spoke.
  std::vector<std::string> HubCandidatesFor(std::string_view spoke) const;
  // `exits` reordered: the ones the spoke's exit ranking holds first, in ranking order, the
  // others after them as given.
  std::vector<std::string> ExitOrderFor(std::string_view spoke,
                                        const std::vector<std::string>& exits) const;

  // ---- Chain legs ----
  List<ChainLeg> ChainLegsFor(std::string_view hub) const;
  List<ChainRule> ChainRulesFor(std::string_view hub) const;

  // ---- Addresses and ports ----
  std::vector<EndpointAddr> HubEndpointAddrs(std::string_view name, std::string_view mode) const;
  std::vector<EndpointAddr> HubEndpointAddrs(const db::Node& node, std::string_view mode) const;
  // "host:port" of the first data-plane address, or "".
  std::string HubEndpoint(std::string_view name, std::string_view mode) const;
  // Where a spoke is reached directly, or "".
  std::string P2PEndpoint(std::string_view name) const;
  std::string P2PEndpoint(const db::Node& node) const;
  // A hub's obfuscated data port.
  int64_t DataplanePort(std::string_view name) const;
  int64_t DataplanePort(const db::Node& node) const;

  // The IPv4 addresses of a host name (cached for 30 s, lookups limited to 2 s, one lookup of a
  // name at a time); an IP literal is given back alone.
  std::vector<std::string> resolveHost(const std::string& host) const;

 private:
  friend class View;
  struct Settings {
    std::string wg_subnet, internal_domain, cluster_name, leader, hub_public_ip;
    bool operator==(const Settings&) const = default;
  };
  Settings settings() const;
  // The record of `name` in `v`: "topo: <store error>" when it cannot be read or is missing.
  base::Result<const db::Node*> recordIn(View& v, std::string_view name) const;
  // Desired (no `forced_hub`) or DesiredSpokeForHub on `v`.
  base::Result<DesiredConfig> desiredIn(View& v, std::string_view name,
                                        const std::string_view* forced_hub) const;
  base::Time now() const { return now_(); }

  struct dnsEntry {
    std::vector<std::string> ips;
    base::Time at;
    bool operator==(const dnsEntry&) const = default;
  };
  // resolveHost that also gives the host-name cache entry its answer came from; false when a
  // lookup failed (the next use repeats it). A use while a lookup of the name is under way
  // waits for that one, up to the lookup limit, instead of starting another.
  bool resolveHost(const std::string& host, dnsEntry* used) const;
  // A lookup under way: its answer, given to every use that waits for it.
  struct lookup {
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    bool done = false, ok = false;
    dnsEntry entry;
  };

  // One cached answer and everything it was computed from.
  struct cacheEntry {
    db::DB::ChangeTokens tokens;
    Settings settings;
    std::string environment;  // environmentInputs() at the time
    int64_t computed_s = 0;   // the computation's clock, whole seconds
    base::Time holds_until;   // the earliest time a time rule or a cached lookup could flip
    std::map<std::string, dnsEntry> hosts;  // the host-name cache entries it used
    std::map<std::string, uint64_t> loads;  // every load the ranking read
    std::shared_ptr<const void> value;
  };
  // The environment and server-file values the computation reads, as one text.
  static std::string environmentInputs();
  std::shared_ptr<const void> cacheLookup(const std::string& key, const db::DB::ChangeTokens& t,
                                          const std::string& environment) const;
  template <typename T, typename Compute>
  base::Result<std::shared_ptr<const T>> cached(const std::string& key, Compute&& compute) const;

  // The last value computed under one key. Its lock is held only around the two fields.
  template <typename T>
  struct memo {
    std::shared_ptr<const T> get(const std::string& k) {
      std::lock_guard lock(mu);
      return key == k ? value : nullptr;
    }
    void put(const std::string& k, std::shared_ptr<const T> v) {
      std::lock_guard lock(mu);
      key = k;
      value = std::move(v);
    }
    void copyFrom(memo& o) {
      std::string k;
      std::shared_ptr<const T> v;
      {
        std::lock_guard lock(o.mu);
        k = o.key;
        v = o.value;
      }
      put(k, std::move(v));
    }
    std::mutex mu;  // guards key and value
    std::string key;
    std::shared_ptr<const T> value;
  };
  // A spoke's peer entry as the other spokes have it (`direct`) and as a hub that carries it
  // has it (`held`).
  struct spokeEntries {
    Peer direct, held;
    std::string direct_json, held_json;  // their PeerJSON
  };
  // The `direct` entries of every spoke others peer with, in name order, with their JSON forms.
  struct spokeTable {
    std::vector<std::shared_ptr<const spokeEntries>> entries;
    std::vector<const Peer*> peers;
    std::vector<const std::string*> json;
  };
  // What the generator reads of one node record alone, parsed once per stored version.
  struct nodeFacts {
    std::vector<std::string> cands;       // the endpoint candidates
    std::vector<std::string> cand_hosts;  // each candidate's host ("host:port" split strictly)
    std::vector<std::string> cand_ips;    // each candidate's text before its first ':'
    std::vector<EndpointAddr> endpoints;  // the data-plane addresses that have an address
    // The record's entries beyond it rest on the hub addresses and the keepalive alone, so
    // they are kept under those and made again only when they or the record change.
    std::shared_ptr<memo<spokeEntries>> entries = std::make_shared<memo<spokeEntries>>();
  };
  static nodeFacts factsOf(const db::Node& rec);
  // The facts of every record of one node list, in the list's order.
  struct factTable {
    std::vector<std::shared_ptr<const db::Node>> nodes;
    std::vector<std::shared_ptr<const nodeFacts>> facts;
    // Answers that rest on these records and one setting alone: the zone under a DNS name, and
    // the host routes under a subnet when no host name had to be looked up for them.
    mutable memo<std::string> zone;
    mutable memo<List<std::string>> routes;
    // The entry every spoke's list has of each other spoke, under the keepalive and the hub
    // addresses it was made with.
    mutable memo<spokeTable> spoke_peers;
  };
  struct records {
    std::shared_ptr<const db::Mirror> mirror;
    std::shared_ptr<const factTable> facts;
  };
  // The store's latest records with their facts; facts of records that did not change are kept.
  base::Result<records> readRecords() const;

  db::DB* db_;
  mutable std::mutex recordsMu;  // guards records_
  mutable records records_;
  int64_t hub_port_base_ = kDefaultHubPortBase;
  mutable std::shared_mutex settingsMu;  // guards settings_
  Settings settings_;
  mutable std::mutex dnsMu;  // guards dns and lookups
  mutable std::map<std::string, dnsEntry, std::less<>> dns;
  // The lookups under way, by host name.
  mutable std::map<std::string, std::shared_ptr<lookup>, std::less<>> lookups;
  mutable std::mutex cacheMu;  // guards cache_
  mutable std::unordered_map<std::string, cacheEntry> cache_;
  Resolver resolver_ = SystemResolve;
  std::function<base::Time()> now_ = [] { return base::Time(base::Clock::now()); };
};

// ---- Interface names and ports ----

// "tarnvelle<N+1>" for "tarnvelle<N>"; "tarnvelle1" for a name without the prefix.
std::string PlainFor(std::string_view iface);
// The decimal index after "tarnvelle", 0 when none can be read.
int64_t IfaceIndex(std::string_view iface);
// 20000 + 256 × index + the address's last octet; 0 for a non-IPv4 address, a foreign interface
// name or an index above 48.
int64_t SpokeListenPort(std::string_view wg_addr, std::string_view iface);
// First chain-leg port, routing table and rule priority, read from the environment at each call.
// A port base outside 1..65535 gives the default 51900.
int64_t ChainPortBase();
int64_t ChainTableBase();
int64_t ChainRulePrioBase();
// Keepalive of generated peers and legs: TARNVELLE_KEEPALIVE_S when above 0, else 5.
int64_t KeepaliveS();

// ---- JSON form and ETag ----

// A text as a JSON string: quotes and backslashes escaped, control characters, "<", ">", "&",
// U+2028 and U+2029 as \u escapes, invalid UTF-8 as \ufffd.
std::string JSONString(std::string_view s);
// The configuration's compact JSON form, every key present in field order.
std::string ConfigJSON(const DesiredConfig& c);
// A peer's part of that form.
std::string PeerJSON(const Peer& p);
// Lowercase hex SHA-256 of ConfigJSON with the ETag empty.
std::string ComputeETag(const DesiredConfig& c);

}  // namespace tarnvelle::topo
