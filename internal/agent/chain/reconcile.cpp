// The engine's configuration, leg reconciliation with make-before-break, and its teardown.
#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <functional>

#include "agent/chain/engine_impl.h"
#include "base/text.h"
#include "config/cluster_keys.h"
#include "ipnet/hostvalue.h"
#include "logx/logx.h"

namespace tarnvelle::agent::chain {
namespace {

constexpr std::string_view kDefaultRoute = "0.0.0.0/0";

int64_t SystemNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

uint16_t Keepalive(int64_t s) { return static_cast<uint16_t>(std::clamp<int64_t>(s, 0, 65535)); }

bool SameLeg(const topo::ChainLeg& a, const topo::ChainLeg& b) {
  const std::vector<std::string>& ca = a.NextCandidates;
  const std::vector<std::string>& cb = b.NextCandidates;
  return a.Iface == b.Iface && a.ListenPort == b.ListenPort && a.Peer == b.Peer &&
         a.Pubkey == b.Pubkey && a.Endpoint == b.Endpoint && a.Keepalive == b.Keepalive &&
         a.Chain == b.Chain && ca == cb;
}

std::string Joined(const std::vector<base::Error>& errs) {
  std::string out;
  for (const auto& e : errs) out += (out.empty() ? "" : "; ") + e.text();
  return out;
}

// The host's chain rules and tables serve every hub profile of the process, each with its own
// engine: what one engine sweeps must spare what the others have put there. Each engine records
// here, under `mu`, the rules it added and the tables it routes, before it touches the host.
struct HostShare {
  std::mutex mu;
  std::map<const void*, std::set<std::string>> rules;
  std::map<const void*, std::map<int, std::string>> tables;

  std::set<std::string> RulesBeside(const void* self) const {
    std::set<std::string> out;
    for (const auto& [engine, keys] : rules) {
      if (engine != self) out.insert(keys.begin(), keys.end());
    }
    return out;
  }
  std::map<int, std::string> TablesBeside(const void* self) const {
    std::map<int, std::string> out;
    for (const auto& [engine, t] : tables) {
      if (engine != self) out.insert(t.begin(), t.end());
    }
    return out;
  }
  void Forget(const void* self) {
    rules.erase(self);
    tables.erase(self);
  }
};

HostShare& Share() {
  static HostShare share;
  return share;
}

}  // namespace

std::string RuleKey(int64_t prio, const std::string& source, int64_t table) {
  return fmt::format("{}:{}:{}", prio, source, table);
}

std::string chainConfigValue(db::DB* db, const std::string& key) {
  if (db != nullptr) {
    if (auto v = db->MetaGet(config::ClusterConfigMetaKey(key)); v && !v->empty()) return *v;
  }
  if (const char* env = std::getenv(key.c_str()); env != nullptr && *env != '\0') return env;
  return config::ClusterDefault(key);
}

int64_t atoiDef(std::string_view s, int64_t def) {
  if (s.empty()) return def;
  const char* begin = s.data();
  if (s.front() == '+') ++begin;  // a sign is part of a decimal integer's text
  int64_t v = 0;
  auto [end, ec] = std::from_chars(begin, s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || begin == s.data() + s.size()) return def;
  return v;
}

chainEngine::chainEngine(ChainEngineConfig cfg)
    : kind_(cfg.Kind),
      kp_(cfg.KP),
      legKP_(cfg.LegKP),
      self_(cfg.Self),
      ops_(cfg.Ops ? cfg.Ops : DataplaneOps()),
      dpFac_(cfg.DPFac),
      cvalue_(cfg.CValue),
      hopInfo_(cfg.Hop),
      obfs_(cfg.Obfs),
      now_(cfg.Now ? cfg.Now : SystemNow),
      peerUpWait_(cfg.PeerUpWait) {
  if (!dpFac_) {
    dpFac_ = [kind = kind_](const std::string& iface) { return dataplane::New(kind, iface); };
  }
  if (!cvalue_) {
    cvalue_ = [db = cfg.DB](const std::string& key) { return chainConfigValue(db.get(), key); };
  }
}

chainEngine::~chainEngine() {
  std::lock_guard share(Share().mu);
  Share().Forget(this);
}

std::unique_ptr<ChainEngine> NewChainEngine(ChainEngineConfig cfg) {
  return std::make_unique<chainEngine>(std::move(cfg));
}

int64_t chainEngine::cvalueInt(const std::string& key, int64_t def) {
  return atoiDef(cvalue_(key), def);
}

std::optional<ChainHop> chainEngine::hop(const std::string& name) {
  if (!hopInfo_ || name.empty()) return std::nullopt;
  return hopInfo_(name);
}

std::string chainEngine::legKeyKind(const std::string& peer) {
  if (!legKP_ || !hopInfo_) return "mesh";
  auto h = hop(peer);
  return h && (!h->LegPub.empty() || h->Role == "spoke") ? "leg" : "mesh";
}

std::string chainEngine::nextPub(const legState& st) {
  if (st.next != st.leg.Peer) {
    if (auto h = hop(st.next)) return h->Pubkey;
  }
  return st.leg.Pubkey;
}

bool chainEngine::waitPeerUp(const base::Context& ctx, dataplane::Datapath& dp,
                             const std::string& pub) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + peerUpWait_;
  for (;;) {
    if (auto st = dp.CurrentState(ctx)) {
      for (const auto& p : st->Peers) {
        if (p.PublicKey == pub && (p.LastHandshake > 0 || p.Rx > 0)) return true;
      }
    }
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return false;
    if (!ctx.WaitFor(std::min<Clock::duration>(left, std::chrono::milliseconds(200)))) {
      return false;
    }
  }
}

base::Status chainEngine::applyLeg(const base::Context& ctx, legState& st, const legSpec& spec) {
  // The interface name reaches a device and `ip`: only a valid one goes on.
  if (!ipnet::ValidIfaceName(spec.iface)) {
    return base::Failf("dp {}: недопустимое имя интерфейса", spec.iface);
  }
  const bool had_dp = st.dp != nullptr;
  if (!st.dp) {
    auto made = dpFac_(spec.iface);
    if (!made) return base::Fail(made.error().Wrap(fmt::format("dp {}", spec.iface)));
    if (auto ok = (*made)->EnsureInterface(ctx); !ok) {
      return base::Fail(ok.error().Wrap(fmt::format("iface {}", spec.iface)));
    }
    st.dp = *made;
  }
  const std::string key_kind = legKeyKind(spec.peer);
  const dataplane::WGKeypair& kp = key_kind == "leg" ? *legKP_ : kp_;

  dataplane::InterfaceSpec base;
  base.Name = spec.iface;
  base.Mode = "obfuscated";
  base.Server = true;
  base.Initiate = true;  // a leg starts the handshake with its next hop
  base.ListenPort = static_cast<uint16_t>(std::clamp<int64_t>(spec.listenPort, 0, 65535));
  base.PrivateKey.assign(reinterpret_cast<const char*>(kp.Priv.data()), kp.Priv.size());
  if (obfs_) {
    if (auto o = obfs_()) base.Obfusc = *o;
  }

  dataplane::PeerSpec peer;
  peer.PublicKey = spec.pubkey;
  peer.AllowedIPs = {std::string(kDefaultRoute)};
  peer.Endpoint = spec.endpoint;
  peer.Keepalive = Keepalive(spec.keepalive);

  const std::string old_pub = st.next.empty() ? "" : nextPub(st);
  const bool mbb = had_dp && !st.next.empty() && st.next != spec.peer && !old_pub.empty() &&
                   old_pub != spec.pubkey;
  if (mbb) {
    dataplane::PeerSpec old;
    old.PublicKey = old_pub;
    old.AllowedIPs = {std::string(kDefaultRoute)};
    old.Keepalive = peer.Keepalive;
    if (auto cur = st.dp->CurrentState(ctx)) {
      for (const auto& p : cur->Peers) {
        if (p.PublicKey == old_pub) old.Endpoint = p.Endpoint;
      }
    }
    dataplane::PeerSpec incoming = peer;
    incoming.AllowedIPs.clear();
    dataplane::InterfaceSpec both = base;
    both.Peers = {old, incoming};
    if (auto ok = st.dp->ApplyConfig(ctx, std::move(both)); !ok) {
      return base::Fail(ok.error().Wrap("apply (mbb phase 1)"));
    }
    const bool up = waitPeerUp(ctx, *st.dp, spec.pubkey);
    dataplane::InterfaceSpec only = base;
    only.Peers = {peer};
    if (auto ok = st.dp->ApplyConfig(ctx, std::move(only)); !ok) {
      return base::Fail(ok.error().Wrap("apply (mbb phase 2)"));
    }
    if (up) {
      logx::Infof("chain: %s make-before-break %s→%s (handshake до смены пути)", spec.iface,
                  st.next, spec.peer);
    } else {
      logx::Warnf(
          "chain: %s make-before-break %s→%s: handshake не подтверждён за %s, путь "
          "переключён (break)",
          spec.iface, st.next, spec.peer, base::FormatDuration(peerUpWait_));
    }
  } else {
    dataplane::InterfaceSpec only = base;
    only.Peers = {peer};
    if (auto ok = st.dp->ApplyConfig(ctx, std::move(only)); !ok) {
      return base::Fail(ok.error().Wrap("apply"));
    }
  }
  st.next = spec.peer;
  st.keyKind = key_kind;
  st.obfs = base.Obfusc;
  st.alive = true;
  st.bfdSeen = false;
  return base::Ok();
}

void chainEngine::teardownLeg(const std::string& iface, legState& st) {
  if (!st.dp) return;
  if (auto ok = st.dp->Close(); !ok) {
    logx::Warnf("chain: теardown leg %s: %v", iface, ok.error());
  }
  st.dp.reset();
}

void chainEngine::delRule(const std::string& key) {
  const size_t a = key.find(':');
  const size_t b = a == std::string::npos ? a : key.find(':', a + 1);
  if (b == std::string::npos) return;
  const int prio = static_cast<int>(atoiDef(key.substr(0, a), 0));
  const std::string source = key.substr(a + 1, b - a - 1);
  const int64_t table = atoiDef(key.substr(b + 1), 0);
  ops_->ChainRuleDel(prio, source, std::to_string(table));
  appliedRules_.erase(key);
  std::lock_guard share(Share().mu);
  Share().rules[this].erase(key);
}

void chainEngine::addRule(const topo::ChainRule& r, const std::string& key) {
  {
    std::lock_guard share(Share().mu);
    Share().rules[this].insert(key);
  }
  ops_->ChainRuleAdd(static_cast<int>(r.Prio), r.Source, std::to_string(r.Table));
  appliedRules_[key] = r.Iface;
}

void chainEngine::delRulesBut(const std::set<std::string>& wanted, const std::string& iface) {
  for (const auto& [key, into] : std::map<std::string, std::string>(appliedRules_)) {
    if (!wanted.contains(key) && (iface.empty() || into == iface)) delRule(key);
  }
}

void chainEngine::addRulesInto(const std::string& iface, const topo::List<topo::ChainRule>& rules) {
  for (const auto& r : rules) {
    if (r.Iface != iface) continue;
    const std::string key = RuleKey(r.Prio, r.Source, r.Table);
    if (!appliedRules_.contains(key)) addRule(r, key);
    ops_->ChainTableApply(static_cast<int>(r.Table), r.Iface);
  }
}

bool chainEngine::bringUp(const base::Context& ctx, const topo::ChainLeg& want,
                          const std::optional<dataplane::ObfuscationParams>& obfs,
                          std::vector<base::Error>& errs) {
  legState& st = legs_[want.Iface];
  const bool changed =
      !st.applied || !SameLeg(want, st.desiredCanonical) || legKeyKind(want.Peer) != st.keyKind;
  const bool reobfs = obfs && *obfs != st.obfs;
  if (!changed && !reobfs && !st.next.empty()) return true;  // also while short-circuited
  st.leg = want;
  legSpec spec{want.Iface, want.ListenPort, want.Peer, want.Pubkey, want.Endpoint, want.Keepalive};
  // New parameters alone keep a short-circuited leg on the hop it uses: its canonical hop was
  // found dead, and the liveness tick brings it back once it answers.
  if (!changed && st.next != want.Peer) {
    if (auto h = hop(st.next)) {
      spec = {want.Iface, want.ListenPort, st.next, h->Pubkey, h->Endpoint, want.Keepalive};
    }
  }
  if (auto ok = applyLeg(ctx, st, spec); !ok) {
    // The others go on; this one was not recorded as applied and is retried next pass.
    errs.push_back(ok.error().Wrap(fmt::format("chain leg {}", want.Iface)));
    return false;
  }
  st.desiredCanonical = want;
  st.applied = true;
  return true;
}

void chainEngine::sweepTables(const std::map<int, std::string>& mine) {
  std::lock_guard share(Share().mu);
  if (mine.empty()) {
    Share().tables.erase(this);
  } else {
    Share().tables[this] = mine;
  }
  std::map<int, std::string> wanted = Share().TablesBeside(this);
  for (const auto& [table, leg] : mine) wanted[table] = leg;
  ops_->ChainTableSweep(wanted);
}

void chainEngine::sweepStale(const topo::List<topo::ChainRule>& rules) {
  // Rules of an earlier run are not ours to remember but still steer spokes: a renumbered
  // table would send a spoke into another chain's leg. Whatever lies in the engine's own ranges
  // and is wanted neither now nor by another profile's engine goes once, at the first pass.
  std::lock_guard share(Share().mu);
  std::set<std::string> keep = Share().RulesBeside(this);
  for (const auto& r : rules) keep.insert(RuleKey(r.Prio, r.Source, r.Table));
  ops_->ChainRuleSweep(static_cast<int>(cvalueInt("TARNVELLE_CHAIN_RULE_PRIO_BASE", 50)),
                       static_cast<int>(cvalueInt("TARNVELLE_CHAIN_TABLE_BASE", 200)), keep);
}

base::Status chainEngine::Reconcile(const base::Context& ctx,
                                    const topo::List<topo::ChainLeg>& legs,
                                    const topo::List<topo::ChainRule>& rules) {
  std::lock_guard lock(mu_);
  if (closed_) return base::Ok();
  std::map<std::string, topo::ChainLeg> desired;
  for (const auto& l : legs) desired[l.Iface] = l;
  std::map<std::string, std::string> carried_before;  // chain -> interface
  for (const auto& [iface, st] : legs_) {
    if (!st.leg.Chain.empty()) carried_before[st.leg.Chain] = iface;
  }

  // The next hops take the cluster's current parameters (they change with a rotation), and a
  // leg left on earlier ones is no longer understood there. Parameters that cannot be read leave
  // the legs as they are.
  const std::optional<dataplane::ObfuscationParams> obfs =
      obfs_ ? obfs_() : std::optional<dataplane::ObfuscationParams>();

  // Legs are numbered by their next hops' names, so a hop that comes or goes moves the others to
  // other interfaces, and an interface may be asked to carry another hop than it does. Its
  // spokes' rules still lead into it: it is re-pointed only once the hop it leaves is carried by
  // its new interface and those spokes' rules lead there, and its new spokes follow it after.
  std::map<std::string, std::string> leaving;  // interface -> the hop it carries now
  std::map<std::string, std::string> home;     // hop -> the interface wanted for it
  for (const auto& [iface, want] : desired) {
    home[want.Peer] = iface;
    auto it = legs_.find(iface);
    if (it != legs_.end() && it->second.applied && it->second.desiredCanonical.Peer != want.Peer) {
      leaving[iface] = it->second.desiredCanonical.Peer;
    }
  }
  std::vector<base::Error> errs;
  std::set<std::string> fresh;
  for (const auto& [iface, want] : desired) {
    if (leaving.contains(iface)) continue;
    if (!legs_.contains(iface)) fresh.insert(iface);
    bringUp(ctx, want, obfs, errs);
  }

  for (const auto& iface : fresh) {
    legState& st = legs_[iface];
    if (!st.dp || st.next.empty() || st.leg.Chain.empty()) continue;
    auto before = carried_before.find(st.leg.Chain);
    if (before == carried_before.end() || before->second == iface) continue;
    if (waitPeerUp(ctx, *st.dp, st.leg.Pubkey)) {
      logx::Infof("chain: %s→%s make-before-break (handshake до смены правил)", before->second,
                  iface);
    } else {
      logx::Warnf(
          "chain: %s→%s make-before-break: handshake не подтверждён за %s, правила "
          "переключены",
          before->second, iface, base::FormatDuration(peerUpWait_));
    }
  }

  if (!swept_) {
    sweepStale(rules);
    swept_ = true;
  }
  std::set<std::string> wanted_rules;
  for (const auto& r : rules) wanted_rules.insert(RuleKey(r.Prio, r.Source, r.Table));
  // The interface that takes over the hop another one leaves is re-pointed before that one; a
  // ring of such moves, which names in order never make, is broken anywhere.
  std::vector<std::string> order;
  std::set<std::string> placed;
  std::function<void(const std::string&)> place = [&](const std::string& iface) {
    if (!placed.insert(iface).second) return;
    auto h = home.find(leaving.at(iface));
    if (h != home.end() && leaving.contains(h->second)) place(h->second);
    order.push_back(iface);
  };
  for (const auto& [iface, hop] : leaving) place(iface);
  std::set<std::string> repointed;
  for (const auto& iface : order) {
    auto h = home.find(leaving.at(iface));
    if (h != home.end() && (!leaving.contains(h->second) || repointed.contains(h->second))) {
      addRulesInto(h->second, rules);
    }
    delRulesBut(wanted_rules, iface);
    repointed.insert(iface);
    if (bringUp(ctx, desired.at(iface), obfs, errs)) addRulesInto(iface, rules);
  }

  std::map<int, std::string> tables;
  for (const auto& r : rules) {
    const std::string key = RuleKey(r.Prio, r.Source, r.Table);
    tables[static_cast<int>(r.Table)] = r.Iface;
    if (!appliedRules_.contains(key)) addRule(r, key);
  }
  std::string tablesText;
  for (const auto& [table, leg] : tables) tablesText += fmt::format("{}={};", table, leg);
  const bool quiet = tablesApplied_.Quiet(tablesText, ops_->NetGeneration());
  if (!quiet) {
    for (const auto& r : rules) ops_->ChainTableApply(static_cast<int>(r.Table), r.Iface);
  }
  delRulesBut(wanted_rules);
  if (!quiet) {
    sweepTables(tables);
    tablesApplied_.Applied(std::move(tablesText), ops_->NetGeneration());
  }
  for (auto it = legs_.begin(); it != legs_.end();) {
    if (desired.contains(it->first)) {
      ++it;
      continue;
    }
    teardownLeg(it->first, it->second);
    it = legs_.erase(it);
  }
  if (!errs.empty()) return base::Fail(Joined(errs));
  return base::Ok();
}

base::Status chainEngine::Close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  delRulesBut({});
  sweepTables({});
  tablesApplied_ = {};
  for (auto& [iface, st] : legs_) teardownLeg(iface, st);
  legs_.clear();
  return base::Ok();
}

}  // namespace tarnvelle::agent::chain
