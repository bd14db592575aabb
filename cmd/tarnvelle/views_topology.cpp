// show topology, show candidates and the renderers of the kinds exit, config and diag.
#include <fmt/format.h>

#include "base/text.h"
#include "exitstate.h"
#include "json_out.h"
#include "views.h"

namespace tarnvelle::cli {
namespace {

constexpr char kCandidateNotFound[] = "show candidates: узел {} не найден в кластере";

const std::vector<DiagGroup> kCandidateGroups = {
    {"узел", {"name", "role", "iface", "wg_addr", "endpoint", "endpoint_observed"}},
    {"состояние", {"latest_handshake", "rx", "tx", "exit_active", "exit_rtt", "exit_preferred"}},
    {"кандидаты", {"endpoint_candidates"}},
};

const std::vector<DiagGroup> kExitGroups = {
    {"exit",
     {"on", "tunneled", "reason", "hint", "preferred", "active", "applied", "candidates",
      "internet_addr", "internet_ok", "internet_at", "internet_ok_at", "ts"}},
};

// The NetworkStatus result of the command's cluster.
base::Result<Json> NetworkStatus(Run& run, localcli::Local& cl) {
  auto reply = FwdAdmin(run, cl, "NetworkStatus", Json::object());
  if (!reply) return base::Fail(reply.error());
  return AdminResult(*reply);
}

}  // namespace

base::Status ShowTopology(Run& run) {
  return WithLocal(run, [&](localcli::Local& cl) -> base::Status {
    auto result = NetworkStatus(run, cl);
    if (!result) return base::Fail(result.error());
    if (GetBool(run, "json")) return PrintJSON(run.out, *result);
    const Json& nodes = List(*result, "nodes");
    if (nodes.empty()) {
      run.out << "(нет узлов)\n";
      return base::Ok();
    }
    std::vector<Row> rows;
    for (const auto& item : nodes) {
      const Json& n = AsObject(item);
      rows.push_back({Str(n, "name"), Str(n, "role"), Str(n, "wg_addr"),
                      Str(n, "endpoint_observed"), Join(Texts(n, "endpoint_candidates"), ",")});
    }
    RenderTableIndent(run.out, "", {"ИМЯ", "РОЛЬ", "WG-ADDR", "ENDPOINT-OBS", "CANDIDATES"}, rows);
    return base::Ok();
  });
}

base::Status ShowCandidates(Run& run) {
  return WithLocal(run, [&](localcli::Local& cl) -> base::Status {
    auto result = NetworkStatus(run, cl);
    if (!result) return base::Fail(result.error());
    const std::string name = GetArg(run, "name");
    const Json* node = nullptr;
    for (const auto& n : List(*result, "nodes")) {
      if (n.is_object() && Str(n, "name") == name) {
        node = &n;
        break;
      }
    }
    if (!node) return base::Failf(kCandidateNotFound, base::Quote(name));
    if (GetBool(run, "json")) return PrintJSON(run.out, *node);
    RenderDiag(run.out, GetBool(run, "plain"), *node, kCandidateGroups);
    return base::Ok();
  });
}

base::Status RenderExit(Run& run, const Json& answer) {
  PrintExitState(run.out, answer);
  RenderDiag(run.out, GetBool(run, "plain"), answer, kExitGroups);
  return base::Ok();
}

base::Status RenderConfig(Run& run, const Json& answer) {
  RenderDiag(run.out, GetBool(run, "plain"), answer, kConfigGroups);
  return base::Ok();
}

base::Status RenderDiagKind(Run& run, const Json& answer) {
  RenderDiag(run.out, GetBool(run, "plain"), answer, kDiagGroups);
  return base::Ok();
}

}  // namespace tarnvelle::cli
