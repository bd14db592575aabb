// The engine's liveness tick (short-circuit and restore of a leg's next hop) and its two
// read-outs, the applied paths and the leg counters.
#include <fmt/format.h>

#include <algorithm>

#include "agent/chain/engine_impl.h"
#include "endpoint/endpoint.h"
#include "logx/logx.h"
#include "reach/reach.h"

namespace tarnvelle::agent::chain {
namespace {

// Where an installed service listens, for a hop whose control endpoint is unknown.
constexpr int kInstalledControlPort = 9443;
constexpr auto kProbeTimeout = std::chrono::seconds(1);

int64_t WallNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string Unbracket(std::string host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  return host;
}

// The wildcard hosts a listen address may carry: no address to probe.
bool Wildcard(const std::string& host) { return host.empty() || host == "0.0.0.0" || host == "::"; }

}  // namespace

int64_t chainEngine::cooldown() { return cvalueInt("TARNVELLE_CHAIN_COOLDOWN_S", 60); }

std::optional<bool> chainEngine::legBFDAlive(const base::Context& ctx, legState& st) {
  if (cvalue_("TARNVELLE_BFD_ENABLED") != "1" || !st.dp) return std::nullopt;
  const std::string pub = nextPub(st);
  if (pub.empty()) return std::nullopt;
  if (!st.dp->SendProbe(ctx, pub)) return std::nullopt;
  auto stats = st.dp->BFDStats(ctx);
  if (!stats) return std::nullopt;
  if (auto it = stats->find(pub); it != stats->end() && it->second.LastOKTs > 0) {
    st.bfdSeen = true;
    const int64_t interval = cvalueInt("TARNVELLE_BFD_INTERVAL_MS", 500);
    const int64_t loss = std::max<int64_t>(cvalueInt("TARNVELLE_BFD_LOSS", 3), 2);
    const int64_t window_ms = std::max<int64_t>(interval * loss, 3000);
    return WallNowNs() - it->second.LastOKTs <= window_ms * 1'000'000;
  }
  if (st.bfdSeen) return false;  // answers were seen since the last apply and stopped
  return std::nullopt;
}

bool chainEngine::legSessionAlive(const base::Context& ctx, legState& st) {
  if (!st.dp) return false;
  auto state = st.dp->CurrentState(ctx);
  if (!state) return false;
  const std::string pub = nextPub(st);
  const int64_t grace = cvalueInt("TARNVELLE_CHAIN_GRACE_S", 180);
  for (const auto& p : state->Peers) {
    if (p.PublicKey == pub) return p.LastHandshake > 0 && now() - p.LastHandshake <= grace;
  }
  return false;
}

bool chainEngine::hopIsSpoke(const std::string& name) {
  auto h = hop(name);
  return h && h->Role == "spoke";
}

bool chainEngine::hopProbeAlive(const std::string& name) {
  auto h = hop(name);
  if (!h || (h->Endpoint.empty() && h->ControlEndpoint.empty())) return false;
  std::string host = Unbracket(endpoint::SplitHostPort(h->Endpoint).first);
  int64_t port = kInstalledControlPort;
  // The hop's own control service answers: a fixed port would count every hop dead whose
  // daemon listens elsewhere.
  if (!h->ControlEndpoint.empty()) {
    // A listen address may leave its host out (":8443").
    auto [ctl_host, ctl_port] = endpoint::SplitHostPort("x" + h->ControlEndpoint);
    ctl_host = Unbracket(ctl_host.substr(1));
    if (ctl_port > 0 && ctl_port <= 65535) port = ctl_port;
    if (!Wildcard(ctl_host)) host = ctl_host;
  }
  if (Wildcard(host)) return false;
  reach::Target t;
  t.Name = name;
  t.Address = host;
  t.Port = static_cast<int>(port);
  t.Kind = reach::Kind::Tcp;
  return reach::ProbeTCP(base::Context::Background(), t, kProbeTimeout).Alive;
}

bool chainEngine::legAlive(const base::Context& ctx, legState& st) {
  if (auto v = legBFDAlive(ctx, st)) return *v;
  if (hopIsSpoke(st.next)) return legSessionAlive(ctx, st);
  return hopProbeAlive(st.next);
}

void chainEngine::markHopDead(legState& st, const std::string& name, int64_t at) {
  if (!name.empty()) st.deadUntil[name] = at + cooldown();
}

base::Status chainEngine::repointLeg(const base::Context& ctx, legState& st,
                                     const std::string& name, const ChainHop& h) {
  const topo::ChainLeg& c = st.leg;
  return applyLeg(ctx, st, {c.Iface, c.ListenPort, name, h.Pubkey, h.Endpoint, c.Keepalive});
}

void chainEngine::shortCircuit(const base::Context& ctx, legState& st, const std::string& iface,
                               int64_t at) {
  if (at < st.stickyUntil) return;
  const int64_t cd = cooldown();
  auto cooling = [&](const std::string& n) {
    auto it = st.deadUntil.find(n);
    return it != st.deadUntil.end() && it->second > at;
  };
  for (const auto& cand : st.leg.NextCandidates) {
    if (cand == st.next || cooling(cand) || cand == self_) continue;
    auto h = hop(cand);
    if (!h) continue;
    const std::string left = st.next;
    if (auto ok = repointLeg(ctx, st, cand, *h); !ok) {
      logx::Warnf("chain: %s short-circuit → %s: %v", iface, cand, ok.error());
      continue;
    }
    markHopDead(st, left, at);
    st.stickyUntil = at + cd;
    logx::Infof("chain: %s short-circuit → %s (cooldown %dс)", iface, cand, cd);
    return;
  }
  const std::string& canonical = st.leg.Peer;
  if (st.next != canonical && hopInfo_ && hopProbeAlive(canonical)) {
    if (auto h = hop(canonical)) {
      if (auto ok = repointLeg(ctx, st, canonical, *h); !ok) {
        logx::Warnf("chain: %s restore canonical → %s: %v", iface, canonical, ok.error());
      } else {
        st.stickyUntil = at + cd;
        logx::Infof("chain: %s нет кандидатов → restore canonical %s (cooldown %dс)", iface,
                    canonical, cd);
        return;
      }
    }
  }
  logx::Infof("chain: %s не осталось кандидатов (next=%s)", iface, st.next);
}

void chainEngine::LivenessTick(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  if (closed_) return;
  const int64_t at = now();
  for (auto& [iface, st] : legs_) {
    if (!st.dp || st.next.empty()) continue;
    if (legAlive(ctx, st)) {
      st.alive = true;
      st.deadUntil.erase(st.next);
      const std::string& canonical = st.leg.Peer;
      auto cooling = st.deadUntil.find(canonical);
      if (st.next == canonical || at < st.stickyUntil ||
          (cooling != st.deadUntil.end() && cooling->second > at) || !hopInfo_ ||
          !hopProbeAlive(canonical)) {
        continue;
      }
      auto h = hop(canonical);
      if (!h) continue;
      if (auto ok = repointLeg(ctx, st, canonical, *h); !ok) {
        logx::Warnf("chain: %s restore canonical → %s: %v", iface, canonical, ok.error());
        continue;
      }
      st.stickyUntil = at + cooldown();
      logx::Infof("chain: %s restore canonical %s", iface, canonical);
      continue;
    }
    if (st.alive) {
      logx::Infof("chain: %s next=%s мёртв → short-circuit", iface, st.next);
      markHopDead(st, st.next, at);
      st.alive = false;
      shortCircuit(ctx, st, iface, at);
    } else if (at >= st.stickyUntil) {
      shortCircuit(ctx, st, iface, at);
    }
  }
}

std::vector<v1::ChainApplied> chainEngine::AppliedPaths() {
  std::lock_guard lock(mu_);
  std::vector<v1::ChainApplied> out;
  for (const auto& [iface, st] : legs_) {
    if (st.leg.Chain.empty()) continue;
    v1::ChainApplied row;
    row.set_spoke(st.leg.Chain);
    row.set_next(st.next);
    row.set_reason(!st.next.empty() && st.next == st.leg.Peer ? "canonical" : "short-circuit");
    out.push_back(std::move(row));
  }
  return out;
}

std::vector<nlohmann::json> chainEngine::LegCounters(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  std::vector<nlohmann::json> out;
  for (const auto& [iface, st] : legs_) {  // name order
    if (!st.dp) continue;
    auto state = st.dp->CurrentState(ctx);
    if (!state) continue;
    for (const auto& p : state->Peers) {
      out.push_back({{"iface", iface},
                     {"pub", p.PublicKey},
                     {"endpoint", p.Endpoint},
                     {"allowed_ips", p.AllowedIPs},
                     {"last_handshake", p.LastHandshake},
                     {"rx", p.Rx},
                     {"tx", p.Tx}});
    }
  }
  return out;
}

}  // namespace tarnvelle::agent::chain
