// The profile's control-plane connection: the candidates (the last address that answered, the
// join address, the known hubs), a pinned dial and a liveness probe of each, all probed at once
// with the fastest answer adopted, and the adoption itself (remembered in "server.last"); the
// failover away from a hub that failed, and the return to the primary hub once a failover has
// had time to settle.
//
// A client is shared: a local request or a side loop may still be in a call on a client that
// was replaced, so a replaced client is let go, never closed, and ends with its last holder.
#include <fmt/format.h>

#include <mutex>
#include <set>
#include <thread>

#include "agent/join.h"
#include "agent/profile_dir.h"
#include "agent/spoke.h"
#include "base/text.h"
#include "logx/logx.h"

namespace tarnvelle::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kPingTimeout = 2s;
constexpr auto kFetchProbeTimeout = 2s;
constexpr auto kControlAliveTimeout = 1500ms;
constexpr int64_t kReturnAfterFailoverS = 30;  // a failover stays this long before a return
constexpr int64_t kOutageLogEveryS = 30;

std::shared_ptr<const pki::Identity> IdentityOf(const SpokeProfile& p) {
  std::lock_guard lock(ProfilesMu);
  return p.id;
}

}  // namespace

std::string controlTarget::label() const {
  return name.empty() ? addr : fmt::format("{} ({})", name, addr);
}

std::vector<controlTarget> controlCandidates(const SpokeProfile& p) {
  std::vector<KnownHub> hubs;
  {
    std::lock_guard lock(ProfilesMu);
    hubs = p.knownHubs;
  }
  std::map<std::string, std::string> pins;
  for (const auto& h : hubs)
    if (!h.ControlEp.empty() && !h.Pin.empty()) pins[h.ControlEp] = h.Pin;
  std::vector<controlTarget> out;
  std::set<std::string> seen;
  auto add = [&](const std::string& name, const std::string& addr) {
    if (addr.empty() || !seen.insert(addr).second) return;
    auto it = pins.find(addr);
    out.push_back({name, addr, it == pins.end() ? "" : it->second});
  };
  add("last", p.lastGoodAddr);
  add("join", p.addr);
  for (const auto& h : hubs) {
    if (h.Role != "observer" && !h.ControlEp.empty()) add(h.Name, h.ControlEp);
  }
  return out;
}

base::Result<api::ClientPtr> dialTarget(const SpokeProfile& p, const controlTarget& t) {
  auto id = IdentityOf(p);
  if (!id) return base::Fail("dial: нет identity профиля");
  if (t.pin.empty()) return dialWithProfilePin(p.dir, t.addr, *id);
  auto cl = api::DialPinned(t.addr, t.pin, *id);
  if (!cl) return base::Fail(cl.error());
  return api::ClientPtr(std::move(*cl));
}

base::Result<api::ClientPtr> probeTarget(const SpokeProfile& p, const base::Context& ctx,
                                         const controlTarget& t) {
  auto cl = dialTarget(p, t);
  if (!cl) return cl;
  auto pong = (*cl)->Call(ctx.WithTimeout(kPingTimeout), &v1::Node::Stub::Ping, v1::PingRequest());
  if (!pong) {
    if (pong.error().kind() != base::ErrorKind::kGrpc ||
        pong.error().code() != static_cast<int>(grpc::StatusCode::UNIMPLEMENTED)) {
      return base::Fail(pong.error());
    }
    // A hub from before Ping answers a fetch.
    v1::FetchRequest req;
    {
      std::lock_guard lock(ProfilesMu);
      req.set_node_id(p.nodeName);
    }
    auto fetched =
        (*cl)->Call(ctx.WithTimeout(kFetchProbeTimeout), &v1::Node::Stub::FetchConfig, req);
    if (!fetched) return base::Fail(fetched.error());
    return cl;
  }
  if (!pong->cluster().empty() && !p.cluster.empty() && pong->cluster() != p.cluster) {
    logx::Warnf("probe[%s]: %s ответил как кластер %q — ожидали %q", p.cluster, t.label(),
                pong->cluster(), p.cluster);
  }
  return cl;
}

std::optional<std::pair<api::ClientPtr, controlTarget>> probeControl(
    const SpokeProfile& p, const base::Context& ctx, const std::vector<controlTarget>& targets) {
  if (targets.empty()) return std::nullopt;
  const base::Context probes = ctx.WithCancel();
  struct Results {
    std::mutex mu;  // guards the fields below
    std::condition_variable cv;
    std::vector<std::pair<api::ClientPtr, controlTarget>> got;  // in order of arrival
    size_t done = 0;
  };
  auto res = std::make_shared<Results>();
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::jthread> tasks;
  for (const auto& t : targets) {
    tasks.emplace_back([&p, probes, t, res] {
      auto cl = probeTarget(p, probes, t);
      std::lock_guard lock(res->mu);
      if (cl) res->got.emplace_back(*cl, t);
      ++res->done;
      res->cv.notify_all();
      if (cl) probes.Cancel();  // the first answer cuts the other probes short
    });
  }
  for (auto& t : tasks) t.join();
  probes.Cancel();
  // Clients that answered after the winner are dropped here; nobody else holds them.
  if (res->got.empty()) return std::nullopt;
  auto winner = std::move(res->got.front());
  logx::Debugf("probe-control[%s]: победитель %s из %d кандидатов за %s", p.cluster,
               winner.second.label(), targets.size(),
               base::FormatDuration(std::chrono::round<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - started)));
  return winner;
}

void adoptControl(SpokeProfile& p, api::ClientPtr cl, const std::string& addr,
                  api::LocalHandlerImpl* handler) {
  {
    // The old client is shared with requests that may still run on it: it is let go, not
    // closed, and goes away with its last holder.
    std::lock_guard state(p.stateMu);
    std::lock_guard lock(ProfilesMu);
    p.client = cl;
    p.lastAddr = addr;
  }
  if (handler) handler->SetClientFor(p.cluster, cl);
  saveLastAddr(p);
}

void saveLastAddr(SpokeProfile& p) {
  if (p.lastAddr.empty() || p.lastAddr == p.lastGoodAddr) return;
  p.lastGoodAddr = p.lastAddr;
  if (auto st = writeProfileFile(p.dir, "server.last", p.lastAddr); !st) {
    logx::Warnf("agent[%s]: сохранить %s: %v", p.cluster, p.dir + "/server.last",
                st.error().text());
  }
}

bool tryFailover(SpokeProfile& p, const base::Context& ctx, api::LocalHandlerImpl* handler) {
  std::string hubActive, lastAddr;
  std::vector<KnownHub> hubs;
  api::ClientPtr kept;
  {
    std::lock_guard lock(ProfilesMu);
    hubActive = p.hubActive;
    lastAddr = p.lastAddr;
    hubs = p.knownHubs;
    kept = p.client;
  }
  bool activeDead = false;
  if (!hubActive.empty()) {
    auto [alive, known] = hubAliveBFD(p, ctx);
    activeDead = known && !alive;
  }
  const std::string active = activeHubName(p);
  std::vector<controlTarget> targets;
  for (const auto& h : hubs) {
    if ((activeDead && h.Name == active) || h.ControlEp.empty() || h.Role == "observer" ||
        h.ControlEp == lastAddr) {
      continue;
    }
    targets.push_back({h.Name, h.ControlEp, h.Pin});
    logx::Debugf("failover[%s]: пробуем %s", p.cluster, targets.back().label());
  }
  if (auto won = probeControl(p, ctx, targets)) {
    adoptControl(p, won->first, won->second.addr, handler);
    p.lastFailoverAt = nowUnix();
    logx::Infof("failover[%s]: переключены на %s", p.cluster, won->second.label());
    return true;
  }
  // The connection stays, and its hub may be back by now: it tries at once instead of after a
  // wait that has grown over the outage.
  if (kept) kept->RetryNow();
  const int64_t now = nowUnix();
  if (p.lastOutageLog == 0 || now - p.lastOutageLog >= kOutageLogEveryS) {
    p.lastOutageLog = now;
    logx::Warnf(
        "failover[%s]: все control-endpoint'ы недоступны — data-plane остаётся на %s (без кворума "
        "конфиг не меняем)",
        p.cluster, active);
  }
  return false;
}

bool leaveBfdDeadHub(SpokeProfile& p, const base::Context& ctx, api::LocalHandlerImpl* handler) {
  auto [alive, known] = hubAliveBFD(p, ctx);
  if (!known || alive) return false;
  const std::string hub = activeHubName(p);
  if (tryNextHubEndpoint(p, hub)) p.etag.clear();
  bool overridden, inUse = false;
  {
    std::lock_guard lock(ProfilesMu);
    overridden = !p.hubEndpointOverride.empty();
    for (const auto& h : p.knownHubs) {
      if (h.Name != hub) continue;
      inUse = !h.ControlEp.empty() && h.ControlEp == p.lastAddr;
      break;
    }
  }
  // A connection already moved off the dead hub stays where it is: moving it again on every
  // pass would only flip it between the live hubs and refetch the whole configuration.
  if (overridden || !inUse) return false;
  logx::Infof("sync[%s]: hub data-plane мёртв по BFD — форсируем failover", p.cluster);
  if (tryFailover(p, ctx, handler)) {
    p.etag.clear();
    return false;
  }
  return true;
}

bool hubControlAlive(SpokeProfile& p, const KnownHub& hub) {
  if (hub.ControlEp.empty() || hub.Role == "observer") return false;
  // The probe's client is let go at once; only the answer counts.
  return probeTarget(p, p.ctx.WithTimeout(kControlAliveTimeout), {hub.Name, hub.ControlEp, hub.Pin})
      .has_value();
}

bool alignControlToHubActive(SpokeProfile& p, const base::Context& ctx,
                             api::LocalHandlerImpl* handler) {
  const int64_t now = nowUnix();
  if (p.lastFailoverAt != 0 && now - p.lastFailoverAt < kReturnAfterFailoverS) return false;
  std::string active, lastAddr, node;
  std::optional<KnownHub> hub;
  {
    std::lock_guard lock(ProfilesMu);
    active = p.hubActive;
    lastAddr = p.lastAddr;
    node = p.nodeName;
    for (const auto& h : p.knownHubs) {
      if (h.Name == active) {
        hub = h;
        break;
      }
    }
  }
  if (active.empty() || !hub || hub->Role == "observer" || hub->ControlEp.empty() ||
      hub->ControlEp == lastAddr) {
    return false;
  }
  auto cl = dialTarget(p, {hub->Name, hub->ControlEp, hub->Pin});
  if (!cl) {
    logx::Warnf("sync[%s]: control→%s: dial %s: %v", p.cluster, active, hub->ControlEp,
                cl.error().text());
    return false;
  }
  v1::FetchRequest req;
  req.set_node_id(node);
  auto fetched =
      (*cl)->Call(ctx.WithTimeout(kFetchProbeTimeout), &v1::Node::Stub::FetchConfig, req);
  if (!fetched) {
    logx::Infof("sync[%s]: control→%s: fetch %s: %v", p.cluster, active, hub->ControlEp,
                fetched.error().text());
    return false;
  }
  adoptControl(p, *cl, hub->ControlEp, handler);
  logx::Infof("sync[%s]: control-plane переведён на primary %s (%s)", p.cluster, active,
              hub->ControlEp);
  return true;
}

}  // namespace tarnvelle::agent
