// The profile's control-plane connection: the candidates (the last address that answered, the
// join address, the known hubs), a pinned dial and a liveness probe of each, all probed at once
// with the fastest answer adopted, and the adoption itself (remembered in "server.last").
//
// Moving the connection away from a hub that failed and back to the primary hub comes with
// control-plane failover; until then `tryFailover` and `alignControlToHubActive` keep the
// connection in use (the gRPC channel reconnects by itself when the same hub comes back).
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

bool tryFailover(SpokeProfile&, const base::Context&, api::LocalHandlerImpl*) {
  // No other hub is tried yet: the connection in use stays, and the next pass asks it again.
  return false;
}

bool alignControlToHubActive(SpokeProfile&, const base::Context&, api::LocalHandlerImpl*) {
  // The primary hub is always the master hub, which the connection already follows.
  return false;
}

}  // namespace tarnvelle::agent
