#include "serve_tools.h"

#include "hubagent/diag.h"
#include "serve_hub.h"

namespace tarnvelle::daemon {
namespace {

class Tools : public HubTools {
 public:
  base::Result<api::LocalJson> Ping(ServeRuntime&, const std::string&, int,
                                    std::chrono::milliseconds) override {
    return base::Fail("ping: не поддерживается в этой сборке");
  }
  base::Result<api::LocalJson> Speedtest(ServeRuntime&, const std::string&,
                                         const api::LocalJson&) override {
    return base::Fail("speedtest: не поддерживается в этой сборке");
  }
  base::Result<api::LocalJson> Diag(ServeRuntime& rt, const std::string& kind,
                                    const api::LocalJson& config) override {
    // An observer's record has an agent state that never started: it answers with no interface.
    auto hub = std::dynamic_pointer_cast<HubAgent>(rt.HubState());
    hubagent::DiagDeps d;
    d.cfg = config;
    d.hs = hub ? &hub->state() : nullptr;
    d.hubIface = rt.Hub().Iface;
    d.self = rt.Hub().Name;
    d.g = rt.g.get();
    d.db = rt.dbp.get();
    return hubagent::HubDiag(kind, d);
  }
};

}  // namespace

std::shared_ptr<HubTools> NewHubTools() { return std::make_shared<Tools>(); }

}  // namespace tarnvelle::daemon
