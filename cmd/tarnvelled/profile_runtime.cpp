// The runtime record of a server profile and its stop.
#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

#include "api/cluster_raft.h"
#include "api/server.h"
#include "logx/logx.h"
#include "profile.h"

namespace tarnvelle::daemon {

ServeRuntime::~ServeRuntime() = default;

db::Node ServeRuntime::Hub() const {
  std::lock_guard lock(mu_);
  return hub_;
}

std::string ServeRuntime::Kind() const {
  std::lock_guard lock(mu_);
  return kind_;
}

std::string ServeRuntime::ClusterRole() const {
  std::lock_guard lock(mu_);
  return hub_.Role;
}

void ServeRuntime::SetHub(db::Node hub, std::string kind) {
  std::lock_guard lock(mu_);
  hub_ = std::move(hub);
  kind_ = std::move(kind);
}

std::shared_ptr<HubAgentState> ServeRuntime::HubState() {
  std::call_once(hsOnce_, [&] {
    if (deps.newHubAgent) hs_ = deps.newHubAgent();
  });
  return hs_;
}

std::vector<std::string> ServeRuntime::FwKeys() const {
  std::lock_guard lock(mu_);
  return fwKeys_;
}

int ServeRuntime::AltPort() const {
  std::lock_guard lock(mu_);
  return altPort_;
}

void ServeRuntime::AddFwKey(std::string key) {
  std::lock_guard lock(mu_);
  fwKeys_.push_back(std::move(key));
}

void ServeRuntime::SetAltPort(int port) {
  std::lock_guard lock(mu_);
  altPort_ = port;
}

void ServeRuntime::Go(std::function<void()> task) { wg->Go(std::move(task)); }

void StartHubAgent(ServeRuntime& rt, const std::string& kind) {
  std::call_once(rt.agentOnce_, [&] {
    // After the stop nothing would close what the agent starts.
    if (rt.ctx.Done()) return;
    auto hs = rt.HubState();
    if (!hs) {
      logx::Infof("profile %s: hub-агент не собран в этой сборке — профиль без data-plane хаба",
                  rt.p.Name);
      return;
    }
    hs->Start(rt, kind);
  });
}

void ServeRuntime::ShutdownRaft() {
  if (raft) std::call_once(raftOnce_, [&] { (void)raft->Stop(); });
}

void ServeRuntime::Stop() {
  ctx.Cancel();
  // A start already under way ends before the hub state is closed below; none begins after.
  std::call_once(agentOnce_, [] {});
  const auto limit = stopWait.count() > 0 ? stopWait : std::chrono::milliseconds(15000);
  const bool done = WaitTimeout(wg, limit);
  if (!done) {
    logx::Infof(
        "stop: профиль %s: фоновые горутины не завершились за %s — продолжаем остановку профиля",
        p.Name.empty() ? "?" : p.Name, base::FormatDuration(limit));
  }
  auto hs = HubState();
  // The hub state's tasks use the state itself: a task still running keeps it past the record.
  if (!done && hs) std::thread([wg = wg, hs] { wg->Wait(); }).detach();
  if (hs) hs->CloseAll();
  if (!hubDNSKey.empty() && deps.hubDnsCloseKey) deps.hubDnsCloseKey(hubDNSKey);
  ShutdownRaft();
  // A task that outlived the wait still holds the store; it is closed by the last holder then.
  if (done && dbp) (void)dbp->Close();
}

void ServeRuntime::RemoveFirewall() {
  std::vector<std::string> keys;
  int alt = 0;
  {
    std::lock_guard lock(mu_);
    keys.swap(fwKeys_);
    alt = altPort_;
    altPort_ = 0;
  }
  if (deps.firewall) {
    for (const auto& k : keys) deps.firewall->Release(k);
    if (alt > 0) deps.firewall->DisableAltPortRedirect(alt);
  }
}

void ServeRuntime::AddToFront(api::MultiServer& front) {
  std::string key = front.AddProfile(srv);
  std::lock_guard lock(mu_);
  frontKey_ = std::move(key);
}

void ServeRuntime::RemoveFromFront(api::MultiServer& front) {
  std::optional<std::string> key;
  {
    std::lock_guard lock(mu_);
    key.swap(frontKey_);
  }
  if (key) front.RemoveProfile(*key);
}

ProfilePeriods ProfilePeriods::Scaled(double factor) const {
  if (!(factor > 0 && factor < 1)) return *this;
  auto ms = [factor](auto d) {
    const auto scaled = std::chrono::milliseconds(
        static_cast<int64_t>(std::chrono::duration<double, std::milli>(d).count() * factor));
    return std::max(scaled, std::chrono::milliseconds(1));
  };
  auto s = [factor](std::chrono::seconds d) {
    // Promotion times are kept in whole seconds.
    return std::max(std::chrono::seconds(static_cast<int64_t>(double(d.count()) * factor + 0.5)),
                    std::chrono::seconds(1));
  };
  ProfilePeriods p = *this;
  p.clusterConfig = ms(clusterConfig);
  p.chainReconcile = ms(chainReconcile);
  p.membership = ms(membership);
  p.observerHeartbeat = ms(observerHeartbeat);
  p.observerHandover = ms(observerHandover);
  p.selfWatch = ms(selfWatch);
  p.epochRetry = ms(epochRetry);
  p.promoteDelay = s(promoteDelay);
  p.stageWindow = s(stageWindow);
  return p;
}

double ProfilePeriods::ScaleFromEnv() {
  const char* v = std::getenv("TARNVELLE_PERIOD_SCALE");
  if (v == nullptr || *v == '\0') return 1;
  char* end = nullptr;
  const double f = std::strtod(v, &end);
  return end != nullptr && *end == '\0' ? f : 1;
}

bool WaitTimeout(const std::shared_ptr<base::WaitGroup>& wg, std::chrono::milliseconds limit) {
  if (limit.count() <= 0) {
    wg->Wait();
    return true;
  }
  auto done = std::make_shared<std::promise<void>>();
  auto fut = done->get_future();
  // The waiter keeps the group alive and stays until the group finishes, also after a time-out.
  std::thread([wg, done] {
    wg->Wait();
    done->set_value();
  }).detach();
  return fut.wait_for(limit) == std::future_status::ready;
}

}  // namespace tarnvelle::daemon
