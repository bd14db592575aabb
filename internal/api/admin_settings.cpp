// Node settings: a node's own changes, the administrator's changes and their locks.
#include "api/admin.h"
#include "api/client.h"
#include "base/text.h"
#include "db/node_settings.h"

namespace tarnvelle::api {
namespace {

constexpr const char* kNoQuorum = "set: нет лидера кластера (кворум потерян)";

base::Status applyParam(db::NodeSettings& st, std::string_view name, std::string_view value,
                        bool admin, bool hard) {
  if (admin) {
    st.ApplyAdmin(name, value, hard);
    return base::Ok();
  }
  if (auto r = st.ApplySelf(name, value); !r) return base::Fail(r.error());
  return base::Ok();
}

Admin::SettingsChange ChangeOf(const auto& req) {
  Admin::SettingsChange c;
  if (req.has_exit_use()) c.exit_use = req.exit_use();
  if (req.has_exit_preferred()) c.exit_preferred = req.exit_preferred();
  if (req.has_profile_enabled()) c.profile_enabled = req.profile_enabled();
  if (req.has_profile_dns()) c.profile_dns = req.profile_dns();
  if (req.has_profile_lan()) c.profile_lan = req.profile_lan();
  return c;
}

}  // namespace

std::pair<std::string, std::string> splitPoolKey(std::string_view key) {
  auto slash = key.find('/');
  if (slash == std::string_view::npos || slash == 0) return {std::string(key), ""};
  return {std::string(key.substr(0, slash)), std::string(key.substr(slash + 1))};
}

bool Admin::leaderlessWrite() const {
  auto raft = h_.raft();
  return raft && !raft->IsLeader() && raft->LeaderName().empty();
}

base::Result<v1::SetSettingsResponse> Admin::applySettings(const std::string& target, bool admin,
                                                           const SettingsChange& c, bool hard,
                                                           bool clear_hard) {
  std::lock_guard row(h_.nodeRowMu());
  auto n = h_.store().GetNode(target);
  if (!n) return base::Fail(n.error().Wrap("node " + base::Quote(target)));
  auto st = db::ParseNodeSettings(n->NodeSettings);
  if (!st) return base::Fail(st.error());
  if (clear_hard && admin) {
    for (const char* k :
         {"exit_use", "exit_preferred", "profile_enabled", "profile_dns", "profile_lan"}) {
      st->ClearHard(k);
    }
  }
  if (c.exit_use) {
    const std::string& v = *c.exit_use;
    if (!v.empty() && v != "on" && v != "off") {
      return base::Fail("set: exit_use: ожидалось on|off (пусто = сброс)");
    }
    if (auto r = applyParam(*st, "exit_use", v, admin, hard); !r) return base::Fail(r.error());
  }
  if (c.exit_preferred) {
    const std::string& v = *c.exit_preferred;
    if (!v.empty()) {
      auto [cl, name] = splitPoolKey(v);
      if (cl.empty() || name.empty()) {
        return base::Fail("set: exit_preferred: ожидалось <cluster>/<name> или пусто (сброс)");
      }
    }
    if (auto r = applyParam(*st, "exit_preferred", v, admin, hard); !r) {
      return base::Fail(r.error());
    }
  }
  const std::pair<const char*, const std::optional<bool>*> flags[] = {
      {"profile_enabled", &c.profile_enabled},
      {"profile_dns", &c.profile_dns},
      {"profile_lan", &c.profile_lan},
  };
  for (const auto& [key, val] : flags) {
    if (!val->has_value()) continue;
    if (auto r = applyParam(*st, key, db::BoolStr(**val), admin, hard); !r) {
      return base::Fail(r.error());
    }
  }
  auto text = st->Marshal();
  if (!text) return base::Fail(text.error());
  n->NodeSettings = *text;
  cluster::Ops op;
  op.Op = "node_upsert";
  op.Node = *n;
  if (auto r = h_.mutate({op}); !r) return base::Fail(r.error());

  db::Applied a = st->AppliedValues();
  v1::SetSettingsResponse out;
  out.set_ok(true);
  if (a.ExitUseSet) out.set_exit_use(a.ExitUse);
  if (a.ExitPreferredSet) out.set_exit_preferred(a.ExitPreferred);
  out.set_profile_enabled(a.ProfileEnabled);
  out.set_profile_dns(a.ProfileDns);
  out.set_profile_lan(a.ProfileLan);
  out.set_hard(!st->HardKeys().empty());
  return out;
}

base::Result<v1::SetSettingsResponse> Admin::SetSelfSettings(
    const CallInfo& call, const v1::SetSelfSettingsRequest& req) {
  if (auto st = h_.authorizeNode(call); !st) return base::Fail(st.error());
  auto [name, role] = h_.nodeByPin(call);
  if (name.empty()) return base::Fail("set: пин не найден в кластере");
  std::string target = name;
  if ((role == "hub" || role == "observer") && !req.node_id().empty() && req.node_id() != name) {
    if (auto caller = h_.store().GetNode(name); caller && !ActsForOthers(&*caller)) {
      return base::Failf("set: узел {} отключён или удалён и не меняет настройки за {}",
                         base::Quote(name), base::Quote(req.node_id()));
    }
    target = req.node_id();
  }
  if (leaderlessWrite()) return base::Fail(kNoQuorum);
  auto raft = h_.raft();
  if (!raft || raft->IsLeader()) return applySettings(target, false, ChangeOf(req), false, false);

  v1::SetSelfSettingsRequest fwd = req;
  fwd.set_node_id(target);
  return h_.callLeader(call.ctx, &v1::Node::Stub::SetSelfSettings, fwd, "forward set to leader");
}

base::Result<v1::SetSettingsResponse> Admin::SetNodeSettings(
    const CallInfo& call, const v1::SetNodeSettingsRequest& req) {
  if (auto st = h_.authorize(call); !st) return base::Fail(st.error());
  if (req.node().empty()) return base::Fail("set: нужен node");
  return applySettings(req.node(), true, ChangeOf(req), req.hard(), req.clear_hard());
}

base::Result<v1::SetSettingsResponse> Admin::AdminSetNodeSettingsLocal(
    const v1::SetNodeSettingsRequest& req) {
  if (req.node().empty()) return base::Fail("set: нужен node");
  if (leaderlessWrite()) return base::Fail(kNoQuorum);
  return applySettings(req.node(), true, ChangeOf(req), req.hard(), req.clear_hard());
}

}  // namespace tarnvelle::api
