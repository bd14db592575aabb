#include <chrono>

#include "agent/diagdump/diagdump.h"
#include "base/context.h"

namespace tarnvelle::agent::diagdump {
namespace {

constexpr auto kStateLimit = std::chrono::seconds(5);

int64_t unixNow(const std::function<int64_t()>& now) {
  if (now) return now();
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

bool isKernel(std::string_view backend) {
  return backend == dataplane::kKindKernel || backend == dataplane::kKindAmneziaWG ||
         backend == dataplane::kKindKorvalink;
}

}  // namespace

base::Result<Json> DiagIfaceDumps(std::string_view iface, dataplane::Datapath* dp,
                                  const Sources& src) {
  if (dp == nullptr) return base::Fail("нет data-plane");
  const auto ctx = base::Context::Background().WithTimeout(kStateLimit);
  Json out = Json::object();
  out["netlink"] = nullptr;
  out["backend"] = dp->Name();
  out["ts"] = unixNow(src.Now);
  out["uapi"] = UapiDump(iface, src.UapiDir);
  Json rates = Json::object();
  const auto samples = src.Rates ? src.Rates->Snapshot(iface) : rate::Snapshot(iface);
  for (const auto& [pub, s] : samples) rates[pub] = s;
  out["rates"] = std::move(rates);
  if (isKernel(dp->Name())) out["netlink"] = NetlinkDump(*dp, src.Netlink);

  auto st = dp->CurrentState(ctx);
  if (!st) return base::Fail(st.error().Wrap("current_state"));
  Json peers = Json::array();
  for (const auto& p : st->Peers) {
    peers.push_back({{"pub", p.PublicKey},
                     {"endpoint", p.Endpoint},
                     {"last_handshake", p.LastHandshake},
                     {"rx", p.Rx},
                     {"tx", p.Tx}});
  }
  out["current_state"] = {{"ifname", st->Name}, {"peers", std::move(peers)}};
  return out;
}

}  // namespace tarnvelle::agent::diagdump
