// The internet uplink probe of an exit hub. Its verdict goes out through the service object, in
// the hub's own status row and in the membership heartbeat, and the topology generator leaves an
// exit whose fresh verdict is negative out of the spokes' exit candidates. The verdict is
// debounced, so that one lost probe does not move every spoke to another exit.
#include <ctime>

#include "api/server.h"
#include "hubagent/hubagent.h"
#include "logx/logx.h"

namespace tarnvelle::hubagent {
namespace {

constexpr int64_t kDefaultIntervalS = 15;
constexpr int kDefaultK = 3;
constexpr std::chrono::seconds kProbeTimeout{3};
// Longer waits are cut to this, so that no setting can overflow the clock.
constexpr int64_t kLongestWaitS = 86400;

}  // namespace

UplinkState::Change UplinkState::Record(bool probeOK, int k) {
  std::lock_guard lock(mu_);
  Change c;
  if (probeOK) {
    ++okRuns_;
    badRuns_ = 0;
    if (!ok_ && okRuns_ >= k) {
      ok_ = true;
      c.changed = true;
    }
  } else {
    ++badRuns_;
    okRuns_ = 0;
    if (ok_ && badRuns_ >= k) {
      ok_ = false;
      c.changed = true;
    }
  }
  c.ok = ok_;
  return c;
}

std::chrono::seconds UplinkTick(db::DB& db, api::Server& srv, const std::string& hub,
                                UplinkState& st) {
  int64_t interval = ClusterInt(db, "TARNVELLE_EXIT_PROBE_INTERVAL_S");
  if (interval < 1) interval = kDefaultIntervalS;
  const std::chrono::seconds wait(std::min(interval, kLongestWaitS));

  // A hub that is not an exit neither probes nor publishes.
  auto self = db.GetNode(hub);
  if (!self || !self->ExitNode) return wait;
  const std::string addr = ClusterValue(db, "TARNVELLE_EXIT_PROBE_ADDR");
  if (addr.empty()) return wait;
  int64_t k = ClusterInt(db, "TARNVELLE_EXIT_PROBE_K");
  if (k < 1) k = kDefaultK;

  const auto probe = uplink::Probe("", addr, kProbeTimeout);
  const auto c = st.Record(probe.ok, static_cast<int>(std::min<int64_t>(k, INT32_MAX)));
  srv.SetUplink(c.ok, std::time(nullptr));
  if (!c.changed) return wait;
  if (c.ok) {
    logx::Infof("hub-uplink: интернет доступен (%s) — выход %s снова кандидат", probe.method, hub);
  } else {
    logx::Warnf("hub-uplink: интернета НЕТ (%d провалов пробы %s) — выход %s снят с публикации", k,
                addr, hub);
  }
  return wait;
}

void Agent::UplinkLoop() {
  UplinkState st;
  for (;;) {
    const auto wait = UplinkTick(*p_.db, *p_.srv, p_.hubName, st);
    if (!p_.ctx.WaitFor(wait)) return;
  }
}

}  // namespace tarnvelle::hubagent
