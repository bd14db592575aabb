// One evaluation: the data-plane tables are read once, without the lock, and every named peer is
// judged from those copies under it.
#include <algorithm>

#include "agent/monitor/monitor.h"
#include "logx/logx.h"

namespace tarnvelle::agent::monitor {

int64_t BFDWindowNs(const Params& p) {
  const int64_t interval = p.BFDIntervalMS > 0 ? p.BFDIntervalMS : 1000;
  const int64_t loss = p.BFDLoss > 0 ? p.BFDLoss : 3;
  return interval * loss * 1'000'000;
}

std::map<std::string, Liveness> Monitor::Tick(const base::Context& ctx, int64_t now,
                                              const std::map<std::string, PeerInfo>& peers,
                                              const std::set<std::string>& hub_endpoints) {
  Params p;
  {
    std::lock_guard lock(mu_);
    p = params_;
    for (const auto& [pub, row] : peers) {
      PeerState* s = find(pub);
      if (s == nullptr) {
        s = &peers_.emplace(pub, PeerState{.direct = row.Direct, .lastData = now}).first->second;
      }
      s->wgAddr = row.WGAddr;
      s->direct = row.Direct;
      s->probing = row.Probing;
    }
  }
  std::map<std::string, Liveness> out;
  if (!dp_ || peers.empty()) return out;

  auto hs = dp_->Handshakes(ctx);
  if (!hs) {
    logx::Warnf("mon[%s]: handshakes: %v", cluster_, hs.error());
    return out;
  }
  std::map<std::string, dataplane::Counters> counters;
  bool rx_on = false;
  if (p.RxWindowS > 0) {
    if (auto c = dp_->Counters(ctx); c) {
      counters = std::move(*c);
      rx_on = true;
    } else {
      logx::Warnf("mon[%s]: counters: %v", cluster_, c.error());
    }
  }
  std::map<std::string, std::string> endpoints;
  if (rx_on) {
    if (auto st = dp_->CurrentState(ctx); st) {
      for (const auto& peer : st->Peers) {
        if (!peer.Endpoint.empty()) endpoints[peer.PublicKey] = peer.Endpoint;
      }
    } else {
      logx::Warnf("mon[%s]: endpoints: %v", cluster_, st.error());
    }
  }
  const int64_t verify_s = p.ProbeS <= 0 ? 15 : std::max<int64_t>(15, 2 * p.ProbeS * p.ProbeK);
  std::map<std::string, dataplane::BFDPeerStats> bfd;
  if (p.BFDEnabled) {
    if (auto b = dp_->BFDStats(ctx); b) {
      bfd = std::move(*b);
    } else {
      logx::Warnf("mon[%s]: bfd stats: %v", cluster_, b.error());
    }
  }

  std::lock_guard lock(mu_);
  for (const auto& [pub, row] : peers) {
    PeerState* s = find(pub);
    if (s == nullptr) continue;  // forgotten by Retain since step one

    int64_t last_hs = 0;
    if (auto it = hs->find(pub); it != hs->end()) last_hs = it->second.LastHandshake;
    const bool has_hs = last_hs > 0;
    const bool alive_hs = has_hs && now - last_hs <= p.HSFreshS;
    bool alive = alive_hs;
    std::string source = alive_hs ? "hs" : "";

    bool bfd_active = false;
    if (p.BFDEnabled) {
      if (auto it = bfd.find(pub); it != bfd.end()) {
        s->bfdRttNs = it->second.RTTNs;
        s->bfdLoss = it->second.Loss;
        s->bfdLastOK = it->second.LastOKTs / 1'000'000'000;
        bfd_active = it->second.LastOKTs > 0 && nowNs() - it->second.LastOKTs <= BFDWindowNs(p);
      }
      s->bfdActive = bfd_active;
    }
    const bool bfd_stale = p.BFDEnabled && !bfd_active && s->bfdLastOK > 0;
    const bool probe_recent = s->lastProbeOk > 0 && now - s->lastProbeOk <= 2 * p.ProbeS;

    if (bfd_active) {
      alive = true;
      source = "bfd";
    } else if (bfd_stale) {
      alive = false;
      source.clear();
    } else if (p.ProbeS <= 0) {
      // the handshake decides
    } else if (s->probeDeadUntil > 0 && now < s->probeDeadUntil && !s->probing) {
      alive = false;
    } else if (s->direct && !s->probing) {
      if (s->probeFails >= p.ProbeK && !alive_hs) {
        s->probeDeadUntil = now + verify_s;
      } else if (probe_recent) {
        s->probeDeadUntil = 0;
        alive = true;
        source = "probe";
      }
    } else {
      alive = probe_recent || alive_hs;
    }

    if (rx_on) {
      const bool cooldown = p.ProbeS > 0 && s->probeDeadUntil > 0 && now < s->probeDeadUntil;
      auto ep = endpoints.find(pub);
      const bool direct_ep = ep != endpoints.end() && !hub_endpoints.contains(ep->second);
      if (!cooldown || direct_ep) {
        if (auto c = counters.find(pub); c != counters.end()) {
          if (c->second.Rx > s->prevRx) {
            s->prevRx = c->second.Rx;
            s->lastData = now;
            if (!alive) source = "rx";
            alive = true;
          } else if (c->second.Rx < s->prevRx) {
            // The counter started again (a new interface or session): growth counts from here.
            s->prevRx = c->second.Rx;
          }
          s->prevTx = c->second.Tx;
        }
      }
    }

    const bool idle = rx_on && p.IdleTTLS > 0 && s->direct && !s->probing && s->lastData > 0 &&
                      now - s->lastData > p.IdleTTLS;
    s->source = idle ? "idle" : source;

    out[pub] = Liveness{.Alive = alive,
                        .HasHS = has_hs,
                        .LastHandshake = last_hs,
                        .LastData = s->lastData,
                        .ProbeFails = s->probeFails,
                        .LastProbeOK = s->lastProbeOk,
                        .ProbeDeadUntil = s->probeDeadUntil,
                        .IdleExpired = idle,
                        .Source = s->source,
                        .BFDRttNs = s->bfdRttNs,
                        .BFDLastOK = s->bfdLastOK,
                        .BFDLoss = s->bfdLoss,
                        .BFDActive = bfd_active,
                        .BFDStale = bfd_stale};
  }
  return out;
}

}  // namespace tarnvelle::agent::monitor
