#include "api/local_hub.h"

#include <cmath>

#include "api/admin.h"
#include "api/client.h"
#include "api/patfile.h"
#include "api/rpcstatus.h"
#include "api/server.h"
#include "base/text.h"
#include "config/config.h"
#include "diag/logsource.h"
#include "logx/logx.h"
#include "timers/timers.h"

namespace tarnvelle::api {
namespace {

const LocalJson* Member(const LocalJson& params, std::string_view key) {
  if (!params.is_object()) return nullptr;
  auto it = params.find(key);
  return it == params.end() ? nullptr : &*it;
}

// The answers to the methods only a spoke serves.
const std::map<std::string, std::string, std::less<>>& SpokeOnly() {
  static const std::map<std::string, std::string, std::less<>> table = {
      {"identity_rotate",
       "identity_rotate: ротация identity — команда спицы, не поддерживается на хабе"},
      {"set_exit_toggle",
       "set_exit_toggle: exit on/off — команда спицы, не поддерживается на хабе"},
      {"get_exit_preferred", "exit preferred: — команда спицы, не поддерживается на хабе"},
      {"set_exit_preferred", "exit preferred: — команда спицы, не поддерживается на хабе"},
      {"get_profile_settings", "profile settings: — команда спицы, не поддерживается на хабе"},
      {"set_profile_settings", "profile settings: — команда спицы, не поддерживается на хабе"},
  };
  return table;
}

bool DiagKindOnHub(std::string_view kind) {
  for (std::string_view k : {"diag", "dumps", "probe", "config", "counters", "supervision"})
    if (kind == k) return true;
  return false;
}

}  // namespace

base::Result<Token> InviteParam(const LocalJson& params, std::string_view method,
                                std::string_view kind) {
  std::string token = ArgText(params, "token");
  if (token.empty()) return base::Failf("{}: нужен token", method);
  auto tok = ParseToken(token);
  if (!tok) return base::Fail(tok.error());
  if (tok->Kind != kind) {
    return base::Failf("{}: токен не {}-инвайт (kind={})", method, kind, base::Quote(tok->Kind));
  }
  return tok;
}

std::optional<LocalJson> NodeReport(std::string_view method) {
  if (method == "log_info") return LocalJson(diag::CurrentLogSource());
  if (method == "timers_info") {
    auto items = timers::Items();
    return LocalJson{{"items", items}, {"checks", timers::Checks(items)}};
  }
  return std::nullopt;
}

bool ValidLocalName(std::string_view name) {
  if (name.empty() || name.size() > 63) return false;
  auto lower_or_digit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (!lower_or_digit(name[0])) return false;
  for (char c : name)
    if (!lower_or_digit(c) && c != '-') return false;
  return true;
}

base::Error InvalidInitName(std::string_view name) {
  return base::Error(fmt::format(
      "cluster init: имя {} невалидно (DNS-label [a-z0-9][a-z0-9-]* ≤63)", base::Quote(name)));
}

std::map<std::string, std::string> InitSeed(const LocalCaller& caller, const LocalJson& params) {
  config::Set set;
  if (std::string text = ArgText(params, "cluster_config_text"); !text.empty()) {
    set = config::ParseText(text);
  } else if (std::string path = ArgText(params, "cluster_config");
             !path.empty() && caller.uid && *caller.uid == 0) {
    set = config::LoadFile(path);
  }
  return {set.begin(), set.end()};
}

HubLocalHandler::HubLocalHandler(std::shared_ptr<Server> srv, std::string cluster, std::string role,
                                 Hooks hooks)
    : srv_(std::move(srv)), cluster_(cluster), hooks_(std::move(hooks)) {
  clusters_.push_back({cluster, std::move(role)});
  defName_ = std::move(cluster);
}

void HubLocalHandler::SetPublisher(EventPublisher publish) { publish_.Set(std::move(publish)); }

std::vector<ClusterRef> HubLocalHandler::Clusters() const {
  std::vector<ClusterRef> out;
  {
    std::lock_guard lock(mu_);
    out = clusters_;
  }
  if (hooks_.Role && !out.empty()) {
    if (std::string role = hooks_.Role(); !role.empty()) out.front().Role = role;
  }
  return out;
}

std::string HubLocalHandler::defName() const {
  std::lock_guard lock(mu_);
  return defName_;
}

bool HubLocalHandler::Matches(std::string_view name) const {
  if (cluster_ == name) return true;
  std::lock_guard lock(mu_);
  return !clusters_.empty() && clusters_.front().Name == name;
}

std::string HubLocalHandler::RaftID() const {
  auto raft = srv_ ? srv_->raft() : nullptr;
  return raft ? raft->ID() : std::string();
}

base::Result<LocalJson> HubLocalHandler::Handle(const base::Context& ctx, const LocalCaller& caller,
                                                const std::string& method,
                                                const LocalJson& params) {
  if (method == "ping") {
    if (!hooks_.Ping) return base::Fail("ping: демон не поддерживает");
    auto count = ArgInt(params, "count");
    if (!count) return base::Fail(count.error().Wrap("ping"));
    auto wait = ArgInt(params, "wait");
    if (!wait) return base::Fail(wait.error().Wrap("ping"));
    return hooks_.Ping(defName(), ArgText(params, "name"), *count, *wait);
  }
  if (method == "speedtest") {
    if (!hooks_.Speedtest) return base::Fail("speedtest: демон не поддерживает");
    return hooks_.Speedtest(defName(), ArgText(params, "name"), params);
  }
  if (method == "show_diag") {
    std::string kind = ArgText(params, "kind");
    if (!DiagKindOnHub(kind)) {
      return base::Failf("show_diag: show {} не поддерживается на хабе", kind);
    }
    if (!hooks_.Diag) return base::Failf("show_diag: демон не поддерживает show {}", kind);
    return hooks_.Diag(kind, params);
  }
  if (auto report = NodeReport(method)) return *report;
  if (method == "status_full") return statusFull();
  if (method == "get_settings") {
    return LocalJson{{"enabled", true}, {"dns", true},          {"lan", true},
                     {"exit_use", ""},  {"exit_preferred", ""}, {"log_level", logx::GetLevel()}};
  }
  if (method == "auth_set") return authSet(caller, params);
  if (method == "cluster_init") return clusterInit(caller, params);
  if (method == "cluster_join") return clusterJoin(ctx, params);
  if (method == "forward_admin") return forwardAdmin(ctx, params);
  if (auto it = SpokeOnly().find(method); it != SpokeOnly().end()) {
    return base::Fail(it->second);
  }
  return base::Failf("local: неизвестный метод {}", base::Quote(method));
}

base::Result<LocalJson> HubLocalHandler::authSet(const LocalCaller& caller,
                                                 const LocalJson& params) {
  std::string pat = ArgText(params, "pat");
  if (pat.empty()) return base::Fail("auth_set: нужен pat");
  if (auto st = srv_->authorizePAT(pat); !st) return base::Fail(st.error());
  // The check passed a moment ago; a record gone since (revoked in between) leaves the name empty.
  std::string name;
  if (auto rec = srv_->store().GetPATByHash(TokenHash("pat", pat))) name = rec->Name;
  // A request that names no cluster reached this profile as the default: the token is this
  // cluster's, checked against its store.
  std::string cluster = ArgText(params, "__cluster");
  if (cluster.empty()) cluster = defName();
  std::string home = PATHome(caller, ArgText(params, "home"));
  if (auto st = WritePATFile(cluster, pat, home); !st) {
    return base::Fail(st.error());
  }
  return LocalJson{{"ok", true}, {"name", name}};
}

base::Result<LocalJson> HubLocalHandler::clusterInit(const LocalCaller& caller,
                                                     const LocalJson& params) {
  std::string name = ArgText(params, "name");
  if (!ValidLocalName(name)) return base::Fail(InvalidInitName(name));
  auto stored = srv_->store().MetaGet("cluster.name");
  if (!stored) return base::Fail(stored.error());
  const std::string have = *stored;
  if (!have.empty() && have != "default" && have != name) {
    return base::Failf("cluster init: кластер уже инициализирован ({})", base::Quote(have));
  }
  if (auto st = srv_->store().MetaSet("cluster.name", name); !st) return base::Fail(st.error());
  auto seed = InitSeed(caller, params);
  base::Status boot = base::Ok();
  if (hooks_.Bootstrap) {
    boot = hooks_.Bootstrap(name, seed);
  } else if (srv_->raft()) {
    boot = base::Fail("raft bootstrap недоступен в этой сборке");
  }
  if (!boot) {
    // Put the stored name back, so that a retry of the same name is not refused as another
    // cluster's.
    (void)srv_->store().MetaSet("cluster.name", have);
    return base::Fail(boot.error().Wrap("cluster init: boostrap"));
  }
  {
    std::lock_guard lock(mu_);
    defName_ = name;
    if (!clusters_.empty()) clusters_.front().Name = name;
  }
  return LocalJson{{"ok", true}, {"cluster", name}};
}

base::Result<LocalJson> HubLocalHandler::clusterJoin(const base::Context& ctx,
                                                     const LocalJson& params) {
  if (ArgText(params, "token").empty()) return base::Fail("cluster_join: нужен token");
  if (!hooks_.ClusterJoin) return base::Fail("cluster_join: демон не поддерживает ввод в кластер");
  auto tok = InviteParam(params, "cluster_join", "cluster");
  if (!tok) return base::Fail(tok.error());
  auto id = hooks_.ClusterJoin(ctx, *tok);
  if (!id) return base::Fail(id.error());
  return LocalJson{{"member_id", *id}, {"cluster", tok->Cluster}};
}

base::Result<LocalJson> HubLocalHandler::forwardAdmin(const base::Context& ctx,
                                                      const LocalJson& params) {
  std::string op = ArgText(params, "method");
  const LocalJson* a = Member(params, "args");
  LocalJson args = a != nullptr && a->is_object() ? *a : LocalJson::object();
  std::string pat = ArgText(params, "pat");

  if (!pat.empty()) {
    if (AdminServerOnlyMethods.contains(op)) {
      return base::Failf("auth {}: только на сервере (hub), PAT не принимается", op);
    }
    if (auto st = srv_->authorizePAT(pat); !st) return base::Fail(st.error());
  }

  auto raft = srv_->raft();
  if (!AdminReadOnlyMethods.contains(op) && raft && !raft->IsLeader()) {
    std::string args_json;
    try {
      args_json = args.dump();
    } catch (const nlohmann::json::exception& e) {
      return base::Fail(base::Error(e.what()).Wrap("forward_admin: marshal args"));
    }
    const std::string leaderName = raft->LeaderName();
    auto leader = srv_->dialLeader(ctx);
    if (!leader) return base::Fail(leader.error().Wrap("forward to leader"));
    struct Closer {
      Client& c;
      ~Closer() { (void)c.Close(); }
    } closer{**leader};
    v1::AdminForwardRequest req;
    req.set_method(op);
    req.set_args_json(args_json);
    req.set_pat(pat);
    auto resp = (*leader)->Call(ctx, &v1::Node::Stub::ForwardAdmin, req);
    if (!resp) {
      // The leader's own refusal travels unchanged; a leader that cannot be reached is named
      // before the transport's words.
      if (IsUnreachable(resp.error())) {
        return base::Fail(
            resp.error().Wrap(fmt::format("forward to leader: лидер {} недоступен", leaderName)));
      }
      return base::Fail(resp.error());
    }
    if (resp->result_json().empty()) return LocalJson{{"result", nullptr}};
    // Walked again below and in the reply frame: nesting the frames cannot carry would exhaust
    // the stack.
    if (auto st = localcli::CheckDepth(resp->result_json()); !st) {
      return base::Fail(st.error().Wrap("forward_admin: результат"));
    }
    LocalJson out = LocalJson::parse(resp->result_json(), nullptr, false);
    if (out.is_discarded() || !out.is_object()) {
      return base::Fail(base::Error("ожидался JSON-объект").Wrap("forward_admin: результат"));
    }
    localcli::NumbersToDouble(out);
    return LocalJson{{"result", std::move(out)}};
  }

  ServerHandler dispatch{&srv_->admin(), cluster_, nullptr};
  if (EventPublisher publish = publish_.Get()) {
    dispatch.Publish = [publish](const std::string& event, const JSONMap& data) {
      publish(event, data);
    };
  }
  CallInfo local;  // the local socket: no certificate, access to the socket is the permission
  local.ctx = ctx;
  auto result = dispatch.callAdmin(local, op, args);
  if (!result) return base::Fail(result.error());
  return LocalJson{{"result", std::move(*result)}};
}

LocalJson HubLocalHandler::statusFull() const {
  LocalJson entries = LocalJson::array();
  const std::string def = defName();
  for (const ClusterRef& ref : Clusters()) {
    LocalJson hubs = LocalJson::array();
    std::string master;
    if (auto list = srv_->admin().AdminListNodes("")) {
      for (const auto& n : list->nodes()) {
        if (n.role() != "hub" && n.role() != "observer") continue;
        hubs.push_back(LocalJson{{"name", n.name()},
                                 {"role", n.role()},
                                 {"control_ep", n.endpoint()},
                                 {"dataplane_ep", ""},
                                 {"master", n.leader()}});
        if (n.leader()) master = n.name();
      }
    }
    entries.push_back(LocalJson{{"name", ref.Name},
                                {"role", ref.Role},
                                {"default", ref.Name == def},
                                {"master", master},
                                {"hubs", std::move(hubs)},
                                {"enabled", true}});
  }
  return LocalJson{{"clusters", std::move(entries)}, {"default", def}};
}

}  // namespace tarnvelle::api
