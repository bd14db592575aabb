// Forwarding of administrative operations from a node that is only a spoke of the cluster: the
// operation goes to the cluster's own hub with the user's token for that cluster.
#include <chrono>

#include "api/local_agent.h"
#include "api/patfile.h"
#include "api/server.h"
#include "base/text.h"
#include "localcli/frames.h"

namespace tarnvelle::api {
namespace {

using namespace std::chrono_literals;

constexpr auto kForwardLimit = 25s;
constexpr auto kRetryPause = 150ms;
constexpr int kReadOnlyAttempts = 3;

// Failures that a new attempt may not meet: the call was cut off, or the hub was not reached.
bool Retryable(const base::Error& err) {
  return err.kind() == base::ErrorKind::kGrpc &&
         (err.code() == static_cast<int>(grpc::StatusCode::CANCELLED) ||
          err.code() == static_cast<int>(grpc::StatusCode::UNAVAILABLE));
}

// Every failure names the cluster whose hub it concerns, so that with several clusters the user
// sees which one refused.
base::Error ForCluster(const std::string& cluster, const base::Error& cause) {
  return cause.Wrap(fmt::format("forward_admin: кластер {}", base::Quote(cluster)));
}

}  // namespace

base::Result<LocalJson> LocalHandlerImpl::forwardAdmin(const base::Context& ctx,
                                                       const LocalCaller& caller,
                                                       const LocalJson& params) {
  const std::string method = ArgText(params, "method");
  if (method.empty()) return base::Fail("forward_admin: нужен method");
  auto cluster = resolveCluster(params);
  if (!cluster) return base::Fail(cluster.error());
  if (const std::string named = ArgText(params, "__cluster"); !named.empty()) {
    std::string names;
    bool found = false;
    {
      std::lock_guard lock(mu_);
      for (const auto& c : clusters_) {
        names += (names.empty() ? "" : ", ") + c.Name;
        found = found || c.Name == named;
      }
    }
    if (!found) {
      return base::Failf("forward_admin: кластер {} не подключён (доступны: {})",
                         base::Quote(named), names);
    }
  }
  LocalJson args = LocalJson::object();
  if (auto it = params.find("args"); it != params.end() && it->is_object()) args = *it;
  v1::AdminForwardRequest req;
  req.set_method(method);
  try {
    req.set_args_json(args.dump());
  } catch (const LocalJson::exception& e) {
    return base::Failf("forward_admin: marshal args: {}", e.what());
  }
  req.set_pat(ReadPAT(PATHome(caller, ArgText(params, "home")), *cluster));

  const base::Context fctx = ctx.WithTimeout(kForwardLimit);
  const int attempts = AdminReadOnlyMethods.contains(method) ? kReadOnlyAttempts : 1;
  base::Result<v1::AdminForwardResponse> resp;
  for (int i = 1;; ++i) {
    // Taken anew for every attempt: the node agent may have replaced it meanwhile. The reference
    // keeps this client alive until the call has ended.
    ClientPtr cl = ClientFor(*cluster);
    if (!cl) return base::Fail(ForCluster(*cluster, base::Error("нет соединения с лидером")));
    resp = cl->Call(fctx, &v1::Node::Stub::ForwardAdmin, req);
    if (resp) break;
    base::Error err = resp.error();
    if (IsSPKIMismatch(err)) {
      if (auto seen = cl->LastPinMismatch()) err = seen->Describe();
    }
    if (i >= attempts || !Retryable(err) || fctx.Done() || !fctx.WaitFor(kRetryPause)) {
      return base::Fail(ForCluster(*cluster, err));
    }
  }
  if (resp->result_json().empty()) return LocalJson{{"result", nullptr}};
  // The hub's answer goes on to the reply frame: nesting the frames cannot carry would exhaust
  // the stack of every step that walks it.
  if (auto st = localcli::CheckDepth(resp->result_json()); !st) {
    return base::Failf("forward_admin: результат: {}", st.error().text());
  }
  LocalJson result = LocalJson::parse(resp->result_json(), nullptr, false);
  if (result.is_discarded() || !result.is_object()) {
    return base::Fail("forward_admin: результат: ответ хаба не является JSON-объектом");
  }
  return LocalJson{{"result", std::move(result)}};
}

}  // namespace tarnvelle::api
