// The show command tree, show dns, show info and the show_diag action form.
#include <fmt/format.h>

#include "json_out.h"
#include "views.h"

namespace tarnvelle::cli {
namespace {

constexpr char kShowUsage[] =
    "сводки сети (nodes|dns|info|cluster|brief) и диагностика демона "
    "(config|hubs|counters|supervision|topology|exit|diag|candidates)";
constexpr char kVersionUsage[] =
    "показать колонки VERSION (semver[-rev]) и SVC (сервис/платформа узла: s/linux, a/macos, "
    "r/openwrt; server-суффикс data-plane: /qz korvalink, /wg amneziawg, /us userspace)";
constexpr char kExtUsage[] =
    "дополнительные параметры узла (exit use, exit preferred, profile dns/lan, hard; единый set, "
    "2026-10-05)";
constexpr char kHubUsage[] = "только серверные узлы (hub и observer)";
constexpr char kSpokeUsage[] = "только спицы";
constexpr char kPlainUsage[] = "без заголовков групп";
constexpr char kNoNodes[] = "(нет узлов)";

}  // namespace

const std::vector<DiagGroup> kConfigGroups = {
    {"узел",
     {"cluster", "node", "role", "iface", "dataplane", "addr", "last_addr", "wg_addr", "wg_pub",
      "subnet", "wg_subnet", "data_dir", "domain", "hub_name", "hub_ip"}},
    {"серверы",
     {"master_hub", "known_hubs", "hub_endpoint", "p2p_port", "plain_port", "awg_port", "listen",
      "socket", "raft_listen", "pprof"}},
    {"синхронизация", {"etag", "last_etag", "dp_epoch", "applied_owner", "toggle_off", "removed"}},
    {"маршруты", {"routes", "p2p"}},
};

const std::vector<DiagGroup> kDiagGroups = {
    {"узел",
     {"cluster", "node", "iface", "wg_addr", "subnet", "addr", "last_addr", "dp_epoch", "removed",
      "applied_owner"}},
    {"серверы",
     {"master_hub", "known_hubs", "hub_endpoint", "hub_endpoints", "hub_switch_reason",
      "p2p_port"}},
    {"синхронизация", {"etag", "last_etag"}},
    {"exit",
     {"exit_active", "exit_preferred", "exit_blacklist", "exit_candidates", "last_exit_rtt",
      "last_exit_rtt_at", "last_exit_rx", "last_probe_ok", "probe_at", "probe_ok_at",
      "toggle_off"}},
    {"кластерные настройки", {"cluster_config"}},
    {"p2p", {"p2p"}},
    {"маршруты", {"routes"}},
};

base::Status WithLocal(Run& run, const std::function<base::Status(localcli::Local&)>& body) {
  auto cl = LocalFor(run);
  if (!cl) return base::Fail(cl.error());
  auto st = body(**cl);
  (void)(*cl)->Close();
  return st;
}

base::Status ShowDns(Run& run) {
  return WithLocal(run, [&](localcli::Local& cl) -> base::Status {
    auto reply = FwdAdmin(run, cl, "Dns", Json::object());
    if (!reply) return base::Fail(reply.error());
    const Json result = AdminResult(*reply);
    if (GetBool(run, "json")) return PrintJSON(run.out, result);
    run.out << SafeLines(Str(result, "zone")) << '\n';
    return base::Ok();
  });
}

std::optional<Json> ClusterConnState(Run&, localcli::Local& cl, const std::string& name) {
  auto answer = cl.Call(base::Context::Background(), "status", Json::object());
  if (!answer) return std::nullopt;
  const Json& entries = List(*answer, "clusters");
  const std::string def = Str(*answer, "default");
  const Json* chosen = nullptr;
  for (const auto& e : entries) {
    const std::string n = Str(e, "name");
    if ((!name.empty() && n == name) || (name.empty() && !def.empty() && n == def)) {
      chosen = &e;
      break;
    }
  }
  if (!chosen && name.empty() && def.empty() && !entries.empty()) chosen = &entries[0];
  if (!chosen) return std::nullopt;
  return Json{{"enabled", Bool(*chosen, "enabled")}, {"connected", Bool(*chosen, "connected")}};
}

// "%-12s %s": the label filled to 12 code points.
std::string Labelled(const std::string& indent, const std::string& label,
                     const std::string& value) {
  const size_t n = CharCount(label);
  return indent + label + std::string(n < 12 ? 12 - n : 0, ' ') + " " + Safe(value) + "\n";
}

void RenderStatus(std::ostream& out, const Json& result) {
  const Json& nodes = List(result, "nodes");
  if (nodes.empty()) {
    out << kNoNodes << '\n';
    return;
  }
  std::vector<Row> rows;
  for (const auto& item : nodes) {
    const Json& n = AsObject(item);
    rows.push_back({Str(n, "name"), Str(n, "role"), Str(n, "wg_addr"),
                    HandshakeStr(Int(n, "latest_handshake")), std::to_string(Uint(n, "rx")),
                    std::to_string(Uint(n, "tx"))});
  }
  RenderTableIndent(out, "", {"ИМЯ", "РОЛЬ", "WG-ADDR", "HANDSHAKE", "RX", "TX"}, rows);
}

base::Status ShowInfo(Run& run) {
  return WithLocal(run, [&](localcli::Local& cl) -> base::Status {
    auto reply = FwdAdmin(run, cl, "NetworkStatus", Json::object());
    if (!reply) return base::Fail(reply.error());
    Json result = AdminResult(*reply);
    const std::string cluster = GetStr(run, "cluster");
    const auto state = ClusterConnState(run, cl, cluster);
    if (GetBool(run, "json")) {
      if (state) {
        if (!result.is_object()) result = Json::object();
        result["connection"] = *state;
      }
      return PrintJSON(run.out, result);
    }
    run.out << Labelled("", "кластер:", cluster);
    if (state) run.out << Labelled("", "подключение:", ConnStateStr(*state));
    RenderStatus(run.out, result);
    return base::Ok();
  });
}

Action DiagAction(const std::string& kind, Renderer render) {
  return [kind, render](Run& run) {
    return WithLocal(run, [&](localcli::Local& cl) -> base::Status {
      Json params = {{"kind", kind}};
      if (const std::string c = GetStr(run, "cluster"); !c.empty()) params["__cluster"] = c;
      auto answer = cl.Call(run.ctx, "show_diag", params);
      if (!answer) return base::Fail(answer.error());
      if (GetBool(run, "json")) return PrintJSON(run.out, *answer);
      return render(run, *answer);
    });
  };
}

void AddShow(Tree& t, CLI::App* root) {
  CLI::App* show = t.Group(root, "show", kShowUsage);
  t.Command(show, "dns", "DNS-зона <cluster>.<domain> (было dns show)", "", ShowDns);
  t.Command(show, "info", "вся сеть разом (таблицы + --json; было info)", "", ShowInfo);
  t.Command(show, "cluster",
            "состояние кластера: члены, лидер, кворум, voting-set (было cluster status)", "",
            ShowCluster);
  CLI::App* nodes =
      t.Command(show, "nodes", "список узлов; <name> — детали узла (было nodes list/status)",
                "[<name>]", ShowNodes);
  t.Positional(nodes, "name", false);
  t.Switch(nodes, "version", kVersionUsage);
  t.Switch(nodes, "ext", kExtUsage);
  t.Switch(nodes, "hub", kHubUsage);
  t.Switch(nodes, "spoke", kSpokeUsage);
  t.Command(show, "peers", "спицы, для которых этот хаб — primary (FR-MESH)", "", ShowPeers);
  t.Command(show, "brief",
            "состояние агента: кластеры, hub'ы/observer'ы, текущий мастер (было status)", "",
            ShowBrief);
  CLI::App* config = t.Command(show, "config", "локальная конфигурация агента/хаба (расчётная)", "",
                               DiagAction("config", RenderConfig));
  t.Switch(config, "plain", kPlainUsage);
  t.Command(show, "hubs", "известные серверные узлы (hub'ы/observer'ы) кластера", "",
            DiagAction("hubs", RenderHubs));
  t.Command(show, "timers", "действующие таймеры/пороги и проверка их совместимости", "",
            ShowTimers);
  t.Command(show, "reach",
            "достижимость хабов с этой спицы: TCP control-plane, UDP data-plane, tunnel RTT, "
            "blocked",
            "", ShowReach);
  t.Command(show, "counters", "data-plane счётчики пиров (rx/tx/handshake)", "",
            DiagAction("counters", RenderCounters));
  t.Command(show, "supervision", "kernel-супервизия прямых P2P-пиров", "",
            DiagAction("supervision", RenderSupervision));
  t.Command(show, "topology", "сетевая топология кластера (endpoint-кандидаты пиров)", "",
            ShowTopology);
  CLI::App* candidates =
      t.Command(show, "candidates", "endpoint-кандидаты для соединения с конкретным узлом", "",
                ShowCandidates);
  t.Positional(candidates, "name", true);
  t.Switch(candidates, "plain", kPlainUsage);
  CLI::App* exit = t.Command(show, "exit",
                             "состояние движка exit'ов: намерение, preferred, владелец пула, "
                             "ФАКТ туннелирования, кандидаты",
                             "", DiagAction("exit", RenderExit));
  t.Switch(exit, "plain", kPlainUsage);
  CLI::App* diag = t.Command(show, "diag", "полная диагностика (config + exit-состояние)", "",
                             DiagAction("diag", RenderDiagKind));
  t.Switch(diag, "plain", kPlainUsage);
}

}  // namespace tarnvelle::cli
