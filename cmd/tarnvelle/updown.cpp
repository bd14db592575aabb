// up, down and set: this node's or another node's profile switch, exit choice and settings.
#include <fmt/format.h>

#include "base/text.h"
#include "exitstate.h"
#include "json_out.h"
#include "views.h"

namespace tarnvelle::cli {
namespace {

constexpr char kMismatch[] = "up/down: --cluster {} и аргумент {} расходятся";
constexpr char kNoClusters[] = "нет подключённых кластеров";
constexpr char kNotInCluster[] = "узел {} не входит в кластер {}";
constexpr char kNodeNowhere[] = "узел {} не найден ни в одном кластере";
constexpr char kSomeFailed[] = "up/down: есть ошибки";
constexpr char kDoneLine[] = "{}: {} → {}\n";
constexpr char kExitNodeNeedsNode[] =
    "set --exit-node: нужен --node <имя> (exit-роль узла задаёт админ)";
constexpr char kExitNodeOnOff[] = "set --exit-node: ожидалось on|off";
constexpr char kExitOnOff[] = "set --exit: ожидалось on|off";
constexpr char kNothingToSet[] =
    "set: передайте хотя бы один параметр (--exit|--exit-preferred|--exit-node|--dns|--lan)";
constexpr char kExitNodeDone[] = "exit-node: {} → {}\n";

struct Outcome {
  std::string cluster;
  std::string err;  // empty on success
};

bool HasNode(const Json& result, const std::string& node) {
  for (const auto& n : List(result, "nodes")) {
    if (Str(n, "name") == node) return true;
  }
  return false;
}

base::Status UpDown(Run& run, bool on) {
  const std::string flag = GetStr(run, "cluster"), arg = GetArg(run, "cluster");
  return WithLocal(run, [&](localcli::Local& cl) -> base::Status {
    if (!flag.empty() && !arg.empty() && flag != arg) {
      return base::Failf(kMismatch, base::Quote(flag), base::Quote(arg));
    }
    const std::string target = flag.empty() ? arg : flag;
    std::vector<std::string> clusters;
    if (!target.empty()) {
      clusters.push_back(target);
    } else {
      auto answer = cl.Call(run.ctx, "list_clusters", Json::object());
      if (!answer) return base::Fail(answer.error());
      clusters = Texts(*answer, "clusters");
    }
    if (clusters.empty()) return base::Fail(kNoClusters);
    const std::string node = GetStr(run, "node");
    std::vector<Outcome> outcomes;
    bool found = false;
    for (const auto& c : clusters) {
      auto err = [](const base::Result<Json>& r) { return r ? "" : r.error().text(); };
      if (node.empty()) {
        outcomes.push_back({c, err(cl.Call(run.ctx, "set_settings",
                                           Json{{"profile_enabled", on}, {"__cluster", c}}))});
        continue;
      }
      auto nodes = cl.ForwardAdmin(run.ctx, "ListNodes", Json{{"__cluster", c}});
      if (!nodes) {
        outcomes.push_back({c, nodes.error().text()});
        continue;
      }
      if (HasNode(AdminResult(*nodes), node)) {
        found = true;
        outcomes.push_back(
            {c, err(cl.ForwardAdmin(
                    run.ctx, "SetNodeSettings",
                    Json{{"node", node}, {"profile_enabled", on}, {"__cluster", c}}))});
      } else if (!target.empty()) {
        outcomes.push_back({c, fmt::format(kNotInCluster, base::Quote(node), base::Quote(c))});
      }
    }
    if (!node.empty() && target.empty() && !found) {
      return base::Failf(kNodeNowhere, base::Quote(node));
    }
    if (GetBool(run, "json")) {
      Json list = Json::array();
      for (const auto& o : outcomes) {
        Json item = {{"cluster", o.cluster}, {"ok", o.err.empty()}};
        if (!o.err.empty()) item["error"] = o.err;
        list.push_back(std::move(item));
      }
      return PrintJSON(run.out, list);
    }
    bool failed = false;
    for (const auto& o : outcomes) {
      run.out << fmt::format(kDoneLine, Safe(o.cluster), on ? "up" : "down",
                             o.err.empty() ? "ok" : Safe(o.err));
      failed = failed || !o.err.empty();
    }
    if (failed) return base::Fail(kSomeFailed);
    return base::Ok();
  });
}

base::Status SetExitNode(Run& run, localcli::Local& cl, const std::string& node) {
  const std::string value = GetStr(run, "exit-node");
  if (node.empty()) return base::Fail(kExitNodeNeedsNode);
  if (value != "on" && value != "off") return base::Fail(kExitNodeOnOff);
  auto reply =
      FwdAdmin(run, cl, "NodeSetExitNode", Json{{"name", node}, {"enable", value == "on"}});
  if (!reply) return base::Fail(reply.error());
  run.out << fmt::format(kExitNodeDone, Safe(node), value);
  return base::Ok();
}

base::Status Set(Run& run) {
  return WithLocal(run, [&](localcli::Local& cl) -> base::Status {
    const std::string node = GetStr(run, "node");
    if (Given(run, "exit-node")) return SetExitNode(run, cl, node);
    const bool exit_given = Given(run, "exit"), pref_given = Given(run, "exit-preferred");
    const bool local_exit = node.empty() && (exit_given || pref_given);
    Json state;  // the exit engine's state after a local exit change
    Json args = Json::object();
    if (local_exit) {
      Json params = Json::object();
      if (exit_given) {
        const std::string v = GetStr(run, "exit");
        if (v != "on" && v != "off") return base::Fail(kExitOnOff);
        params["on"] = v == "on";
      }
      if (pref_given) {
        const std::string v = GetStr(run, "exit-preferred");
        params["preferred"] = v == "off" ? "" : v;
      }
      auto answer = cl.Call(run.ctx, "exit_control", params);
      if (!answer) return base::Fail(answer.error());
      state = std::move(*answer);
    } else {
      if (exit_given) args["exit_use"] = GetStr(run, "exit");
      if (pref_given) args["exit_preferred"] = GetStr(run, "exit-preferred");
    }
    if (Given(run, "dns")) args["profile_dns"] = GetBool(run, "dns");
    if (Given(run, "lan")) args["profile_lan"] = GetBool(run, "lan");
    if (!local_exit && args.empty()) return base::Fail(kNothingToSet);
    Json result;
    if (!node.empty()) {
      args["node"] = node;
      if (Given(run, "hard")) args["hard"] = GetBool(run, "hard");
      auto reply = FwdAdmin(run, cl, "SetNodeSettings", std::move(args));
      if (!reply) return base::Fail(reply.error());
      result = AdminResult(*reply);
    } else if (!args.empty()) {
      auto answer = cl.Call(run.ctx, "set_settings", args);
      if (!answer) return base::Fail(answer.error());
      result = std::move(*answer);
    }
    if (GetBool(run, "json")) {
      Json merged = Json::object();
      for (const Json* part : {&result, &state}) {
        if (!part->is_object()) continue;
        for (const auto& [k, v] : part->items()) merged[k] = v;
      }
      return PrintJSON(run.out, merged);
    }
    if (!state.is_null()) PrintExitState(run.out, state);
    PrintSetApplied(run.out, result);
    return base::Ok();
  });
}

void UpDownCommand(Tree& t, CLI::App* root, const char* name, const char* usage, bool on) {
  CLI::App* cmd =
      t.Command(root, name, usage, "[<cluster>]", [on](Run& run) { return UpDown(run, on); });
  t.Positional(cmd, "cluster", false);
  t.Text(cmd, "node", "", "целевой узел (админ, hub/PAT); без флага — локальный");
}

}  // namespace

void AddDown(Tree& t, CLI::App* root) {
  UpDownCommand(t, root, "down",
                "опустить туннели peer (все кластеры или конкретный; --node — удалённый узел)",
                false);
}

void AddUp(Tree& t, CLI::App* root) {
  UpDownCommand(t, root, "up",
                "поднять туннели peer (все кластеры или конкретный; --node — удалённый узел)",
                true);
}

void AddSet(Tree& t, CLI::App* root) {
  CLI::App* set = t.Command(root, "set",
                            "изменить параметры узла (единый set, 2026-10-05): exit, "
                            "exit-preferred, exit-node, dns/lan",
                            "", Set);
  t.Text(set, "node", "", "целевой узел (без флага — локальный; --exit-node требует явный узел)");
  t.Text(set, "exit", "", "client-toggle exit: on|off (пусто = сброс)");
  t.Text(set, "exit-preferred", "", "preferred exit: <cluster>/<name>|off (пусто = сброс)");
  t.Text(set, "exit-node", "", "exit-роль узла (админ, требует --node): on|off");
  t.Switch(set, "dns", "split-DNS on/off");
  t.Switch(set, "lan", "локальные сети мимо туннеля on/off");
  t.Switch(set, "hard", "жёсткое значение (только админ): локальный set узла будет отклоняться");
}

}  // namespace tarnvelle::cli
