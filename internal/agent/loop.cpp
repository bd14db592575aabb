// The spoke profile loop: one pass per tick or poke, each re-checking the host routes, the key,
// the cluster's switch, the exit owner, the hub's health and the control connection, then one
// configuration sync with the hub and the supervision that follows it.
#include <thread>

#include "agent/profile.h"
#include "agent/spoke.h"
#include "logx/logx.h"
#include "rate/rate.h"
#include "server/hostfiles.h"

namespace tarnvelle::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultPoll = 10s;
constexpr auto kBfdTick = 1s;
constexpr auto kSyncBudget = 5s;
constexpr auto kSyncBudgetBfd = 3s;
constexpr auto kRetryPause = 500ms;
// How many passes in a row may retry after `kRetryPause` before the loop waits for its tick: a
// hub that stays dead must not be asked twice a second for ever.
constexpr int kFastRetries = 3;
constexpr auto kSecond = 1s;
constexpr auto kCountersBudget = 2s;
constexpr auto kSupBudget = 5s;

template <class T>
T Locked(const SpokeProfile&, const T& v) {
  std::lock_guard lock(ProfilesMu);
  return v;
}

}  // namespace

bool ctxHasBudget(const base::Context& ctx, std::chrono::steady_clock::duration d) {
  auto left = ctx.Remaining();
  return !left || *left >= d;
}

void secondLoop(SpokeProfile& p, const base::Context& ctx) {
  if (!p.dp) return;
  auto supervised = std::chrono::steady_clock::now();
  while (ctx.WaitFor(kSecond)) {
    if (auto cs = p.dp->Counters(ctx.WithTimeout(kCountersBudget))) rate::Observe(p.iface, *cs);
    if (std::chrono::steady_clock::now() - supervised < supPeriod(p)) continue;
    supTick(p, ctx.WithTimeout(kSupBudget));
    supervised = std::chrono::steady_clock::now();
  }
}

void runSpokeLoop(const ProfilePtr& pp, const std::shared_ptr<api::LocalHandlerImpl>& handler,
                  std::chrono::milliseconds poll) {
  SpokeProfile& p = *pp;
  const base::Context& ctx = p.ctx;
  auto tick = poll > 0ms ? std::chrono::steady_clock::duration(poll) : kDefaultPoll;
  if (p.params()->bfdEnabled && tick > kBfdTick) tick = kBfdTick;

  // Side loops: the exit probe; throughput sampling and direct-path supervision; the peer
  // monitor's probes.
  std::jthread probes([&p, ctx] { probeLoop(p, ctx); });
  std::jthread seconds([&p, ctx] { secondLoop(p, ctx); });
  std::jthread icmp([&p, ctx] {
    if (p.dp && p.dp->Name() == "kernel") supMon(p)->RunICMP(ctx);
  });
  // The BFD probes and the hubs' BFD watch start once BFD is on (from the start, or from the
  // cluster's configuration): while it is off they would only wake to look.
  std::jthread bfd, hubBfd;
  auto startBFD = [&] {
    if (bfd.joinable() || !p.params()->bfdEnabled) return;
    bfd = std::jthread([&p, ctx] {
      if (p.dp) supMon(p)->RunBFD(ctx);
    });
    hubBfd = std::jthread([&p, ctx] { hubBFDWatch(p, ctx); });
  };

  int fastRetries = 0;
  std::string uplink;  // the uplink the last network change was judged against
  // Ends a pass, also one that stops early, and waits for the next: a poke or the tick; or, for a
  // retry soon, `kRetryPause` while fast retries are left. The report sees what the pass left.
  auto wait = [&](bool retrySoon) {
    publishDiagView(p);
    if (retrySoon && fastRetries < kFastRetries) {
      ++fastRetries;
      return ctx.WaitFor(kRetryPause);
    }
    fastRetries = 0;
    return p.poke.Wait(ctx, tick);
  };

  for (;;) {
    // 1-2: the end, or the removal.
    if (ctx.Done()) return;
    if (Locked(p, p.removed)) {
      shutdown(p, handler.get());
      return;
    }
    startBFD();

    // 3: the host routes again; a new uplink is a network change.
    recheckRoutes(p, uplink);

    // 4: the key.
    auto kp = server::LoadOrGenWGKeyFile(p.dir, "wg.key");
    if (!kp) {
      logx::Warnf("agent[%s]: wg key: %v", p.cluster, kp.error().text());
      if (!wait(false)) return;
      continue;
    }

    // 5-6: the cluster's switch; the hub caches, refreshed on every pass, also on one that stops
    // before the sync; the exit owner.
    ensureEnabledState(p, ctx);
    if (!profileDisabled(p)) refreshHubRTT(p, ctx);
    superviseExitOwner(p, ctx);

    // 7: the primary hub dead by BFD. With no other hub to move to, the pass goes on: the dead
    // hub's control plane may still answer, and only a new configuration cures some outages of
    // the data plane (new obfuscation parameters, say). The pass then ends with a retry soon.
    const bool retrySoon = p.params()->bfdEnabled && leaveBfdDeadHub(p, ctx, handler.get());

    // 8: a control-plane connection.
    bool connected;
    {
      std::lock_guard lock(ProfilesMu);
      connected = p.client && !p.lastAddr.empty();
    }
    if (!connected) {
      const auto targets = controlCandidates(p);
      auto won = probeControl(p, ctx, targets);
      if (!won) {
        logx::Warnf("agent[%s]: нет живого control-plane среди %d кандидатов — повтор", p.cluster,
                    targets.size());
        if (!wait(retrySoon)) return;
        continue;
      }
      adoptControl(p, won->first, won->second.addr, handler.get());
      logx::Infof("agent[%s]: control-plane → %s", p.cluster, won->second.label());
    }

    // 9: one sync within its budget.
    bool synced = true;
    {
      const auto budget = p.params()->bfdEnabled ? kSyncBudgetBfd : kSyncBudget;
      auto st = syncOnce(p, ctx.WithTimeout(budget), *kp, handler.get());
      startBFD();  // the cluster's configuration may have switched it on
      if (st) {
        p.etag = p.lastEtag;
      } else {
        logx::Warnf("sync[%s]: %v", p.cluster, st.error().err.text());
        synced = st.error().hard && tryFailover(p, ctx, handler.get());
        if (synced) p.etag.clear();
      }
    }

    // 10: primary-hub supervision. It judges the data plane, which needs no answer from the
    // control plane: a report that found no leader must not keep the spoke on a dead hub.
    const std::string activeWas = Locked(p, p.hubActive);
    hubAutonomyTick(p, ctx);
    if (const std::string active = Locked(p, p.hubActive); active != activeWas) {
      // The control-plane hub learns of the move before the next fetch, which comes at once:
      // its answer then names the new hub, and that hub carries the spoke.
      if (auto st = reportNow(p, ctx); !st) {
        logx::Warnf("sync[%s]: %v", p.cluster, st.error().text());
      }
      p.poke.Send();
    }
    if (!synced) {
      if (!wait(retrySoon)) return;
      continue;
    }

    // 11: the control connection follows the primary.
    {
      std::string active, master;
      {
        std::lock_guard lock(ProfilesMu);
        active = p.hubActive;
        master = p.masterHub;
      }
      if (!active.empty() && !master.empty() && active != master &&
          alignControlToHubActive(p, ctx, handler.get())) {
        p.etag.clear();
      }
    }

    // 12: the known hubs for the local handler.
    if (handler) {
      std::vector<api::HubInfo> hubs;
      std::string master;
      {
        std::lock_guard lock(ProfilesMu);
        master = p.masterHub;
        for (const auto& h : p.knownHubs) {
          hubs.push_back({h.Name, h.Role, h.ControlEp, h.DataplaneEp, h.Name == master});
        }
      }
      handler->SetKnownHubs(p.cluster, std::move(hubs), master);
    }

    // 13: the hub endpoint as an early indicator.
    const bool reachable = probeHub(p);
    if (reachable && !p.lastProbeOk) {
      logx::Infof("probe[%s]: hub %s снова доступен", p.cluster, p.lastHubEndpoint);
    } else if (!reachable && p.lastProbeOk) {
      logx::Infof("probe[%s]: hub %s недостижим (ранний индикатор, grace 15s)", p.cluster,
                  p.lastHubEndpoint);
    }
    p.lastProbeOk = reachable;

    // 14: the client exit toggle.
    if (toggleChanged(p)) {
      logx::Infof("sync[%s]: client-toggle изменился, переприменяем конфиг", p.cluster);
      if (auto st = reapplyForToggle(p, ctx); !st) {
        logx::Warnf("sync[%s]: apply toggle: %v", p.cluster, st.error().text());
      }
    }

    // 15: the next pass.
    if (!wait(retrySoon)) return;
  }
}

}  // namespace tarnvelle::agent
