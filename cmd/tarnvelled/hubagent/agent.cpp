// The agent's start, its passes and its throughput sampler.
#include "agent/agent.h"

#include <ctime>
#include <optional>
#include <vector>

#include "agent/host/host.h"
#include "api/server.h"
#include "config/cluster_keys.h"
#include "config/config.h"
#include "hubagent/hubagent.h"
#include "logx/logx.h"
#include "rate/rate.h"
#include "server/hostfiles.h"

namespace tarnvelle::hubagent {
namespace {

dataplane::WGKeypair KeyFile(const std::string& dir, std::string_view file) {
  auto kp = server::LoadOrGenWGKeyFile(dir, file);
  // Every spoke holds the hub's key: a hub that cannot read its own must not go on with another.
  if (!kp) logx::Fatalf("%s", kp.error().text());
  return *kp;
}

}  // namespace

std::string ClusterValue(db::DB& db, std::string_view key) {
  if (auto v = db.MetaGet(config::ClusterConfigMetaKey(key)); v && !v->empty()) return *v;
  return config::Get(config::ServerLoad(), key, config::ClusterDefault(key));
}

int64_t ClusterInt(db::DB& db, std::string_view key) {
  return config::ParseInt(ClusterValue(db, key)).value_or(0);
}

Agent::Agent(Options o) : o_(std::move(o)) {}

dataplane::RouteOps& Agent::Routes() { return o_.routes ? *o_.routes : dataplane::Routes(); }

void Agent::Start(const Params& p) {
  std::call_once(once_, [&] {
    p_ = p;
    kp_ = KeyFile(p_.dir, "wg.key");
    haveKey_ = true;
    const dataplane::WGKeypair leg = KeyFile(p_.dir, "wg-leg.key");
    logx::Infof("hub-agent: dataplane=%s sync-start", p_.kind);
    StartChain(leg);
    state_.SetLegPub(leg.PubBase64());
    agent::SetDataplane(p_.kind);
    if (p_.srv) {
      p_.srv->SetDataplane(p_.kind);
      p_.srv->AddChangedNotify([wake = wake_] { wake->Send(); });
    }

    const base::Context ctx = p_.ctx;
    if (ctx.Done()) return;
    // The next pass begins a period after the end of the last one, so passes never overlap, or
    // earlier when the replicated state changed since.
    p_.wg->Go([this, ctx] {
      bool chained = false;
      for (;;) {
        const auto before = Token();
        Pass();
        const auto after = Token();
        // A change during the pass may have come after the pass read the state: one more pass
        // at once, but never a chain of them (the pass may write the state itself).
        if (before != after && !chained) {
          chained = true;
          if (ctx.Done()) return;
          continue;
        }
        chained = false;
        if (!WaitPeriodOrChange(ctx)) return;
      }
    });
    // The module sends the probes and counts the answers; no other back end does.
    if (p_.kind == "korvalink") p_.wg->Go([this] { BFDLoop(); });
    if (p_.srv && !p_.hubName.empty()) p_.wg->Go([this] { UplinkLoop(); });
    p_.wg->Go([this] { TickLoop(); });
  });
}

std::string Agent::Token() const {
  auto t = p_.db->GetChangeTokens();
  return t ? std::string(t->replicated.begin(), t->replicated.end()) : std::string();
}

bool Agent::WaitPeriodOrChange(const base::Context& ctx) const {
  return wake_->Wait(ctx, o_.period);
}

// The throughput samples and the chain legs' liveness share one thread and its wake-ups. A
// slow liveness round only delays a sample: each sample is taken over the time since the last.
void Agent::TickLoop() {
  using Clock = std::chrono::steady_clock;
  constexpr auto kChainEvery = std::chrono::seconds(1);
  const bool chains = state_.Chain() != nullptr;
  auto nextRate = Clock::now() + o_.ratePeriod;
  auto nextChain = chains ? Clock::now() + kChainEvery : Clock::time_point::max();
  while (p_.ctx.WaitFor(std::min(nextRate, nextChain) - Clock::now())) {
    if (Clock::now() >= nextRate) {
      const base::Context bound = p_.ctx.WithTimeout(std::chrono::seconds(2));
      for (const auto& [iface, dp] : state_.All()) {
        if (bound.Done()) break;
        if (auto cs = dp->Counters(bound)) rate::Observe(iface, *cs);
      }
      nextRate = Clock::now() + o_.ratePeriod;
    }
    if (Clock::now() >= nextChain) {
      ChainLiveness();
      nextChain = Clock::now() + kChainEvery;
    }
  }
}

void Agent::PublishStatus() {
  std::vector<dataplane::State> states;
  for (const auto& [iface, dp] : state_.All()) {
    if (auto st = dp->CurrentState(p_.ctx)) states.push_back(std::move(*st));
  }
  std::optional<db::Status> own;
  if (haveKey_ && !p_.hubName.empty()) {
    db::Status& row = own.emplace();
    row.Peer = "node:" + p_.hubName;
    row.Version = std::string(api::kVersion);
    row.Service = "s";
    row.Platform = config::Platform();
    row.Dataplane = p_.kind;
    if (p_.srv) {
      if (auto [ok, at] = p_.srv->Uplink(); at > 0) {
        row.InternetOk = ok;
        row.InternetAt = at;
      }
    }
  }
  // One commit a pass for every peer of every interface and the hub's own row: each commit
  // costs an idle hub more than the rows it carries.
  (void)p_.db->InTx([&](db::DB& db) {
    for (const auto& st : states) {
      for (const auto& peer : st.Peers) {
        db::Status row;
        row.Peer = peer.PublicKey;
        row.EndpointObserved = peer.Endpoint;
        row.LatestHandshake = peer.LastHandshake;
        row.Rx = peer.Rx;
        row.Tx = peer.Tx;
        (void)db.PutStatusMerge(row);
      }
    }
    if (own) (void)db.PutStatus(*own);
    return base::Ok();
  });
}

void Agent::Pass() {
  if (p_.srv) p_.srv->ApplyClusterTopo();
  std::vector<topo::DesiredConfig> want;
  if (auto all = p_.g->DesiredAll(p_.hubName)) {
    want = std::move(*all);
  } else {
    logx::Warnf("hub-agent: %v", all.error());
  }
  for (const auto& d : want) {
    if (auto st = SyncOnce(d); !st) logx::Warnf("hub-agent: %v", st.error());
  }

  ChainPass(want);

  if (p_.srv) {
    p_.srv->SetChainsCapable(ChainsCapable());
    if (auto leg = state_.LegPub(); !leg.empty()) p_.srv->SetLegPub(leg);
  }
  PublishStatus();

  // Both switches are no-ops while nothing changed: the NAT manager knows what is on.
  if (auto self = p_.db->GetNode(p_.hubName)) {
    for (const auto& d : want) {
      state_.SwitchNAT(d.Iface, [&] { agent::host::ExitNAT(d.Iface, self->ExitNode); });
    }
  }
  for (const auto& d : want) {
    state_.SwitchNAT(d.Iface, [&] {
      if (auto st = agent::host::RelayForward(d.Iface); !st)
        logx::Debugf("hub-agent: %v", st.error());
    });
  }
  // The switches look at no uplink for an interface that is on already; a default route that
  // moved to another device takes the rules along. Looked for only when the host's change count
  // moved, so that a quiet pass reads nothing.
  if (const auto gen = Routes().NetGeneration(); !uplinkChecked_.Quiet("", gen)) {
    if (auto st = agent::host::RefreshNATUplink(); !st) logx::Debugf("hub-agent: %v", st.error());
    uplinkChecked_.Applied("", gen);
  }

  const int64_t now = std::time(nullptr);
  if (p_.srv) HubObservedPush(p_.ctx, *p_.db, *p_.srv, p_.hubIP, state_, now);
  HubDnsTick(p_.ctx, *p_.db, *p_.g, p_.cluster, p_.hubName);
  CleanupRemovedNodes(*p_.db, p_.srv.get(), now, removedSince_);
  if (p_.srv) CleanupStaleCands(*p_.db, *p_.srv, now);
}

bool Agent::ChainsCapable() {
  if (ClusterValue(*p_.db, "TARNVELLE_CHAINS_SUPPORT") != "1") return false;
  const auto all = state_.All();
  if (all.empty()) return false;
  for (const auto& [iface, dp] : all)
    if (!dp->SupportsTrustSrc()) return false;
  return true;
}

}  // namespace tarnvelle::hubagent
