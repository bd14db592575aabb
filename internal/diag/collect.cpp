#include "diag/collect.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <sstream>

#include "config/config.h"
#include "diag/redact.h"

extern char** environ;

namespace tarnvelle::diag {
namespace {

using namespace std::chrono_literals;

base::Result<Json> callStep(const base::Context& ctx, std::chrono::seconds limit,
                            const CallFunc& call, const std::string& method, const Json& params) {
  auto c = ctx.WithTimeout(limit);
  auto r = call(c, method, params);
  c.Cancel();
  return r;
}

const Json* field(const Json& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string text(const Json& obj, const char* key) {
  const Json* v = field(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

Json unwrapResult(const Json& answer) {
  if (const Json* r = field(answer, "result")) return *r;
  return answer;
}

// A TCP connect to "host:port" within `limit`.
base::Status dialTCP(const std::string& target, std::chrono::milliseconds limit) {
  auto colon = target.rfind(':');
  if (colon == std::string::npos)
    return base::Failf("dial tcp {}: missing port in address", target);
  std::string host = target.substr(0, colon), port = target.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  addrinfo hints{.ai_flags = AI_NUMERICSERV, .ai_socktype = SOCK_STREAM};
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Failf("dial tcp {}: {}", target, gai_strerror(rc));
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int rc = fd < 0 ? -1 : ::connect(fd, res->ai_addr, res->ai_addrlen);
  int err = errno;
  ::freeaddrinfo(res);
  if (fd < 0) return base::Failf("dial tcp {}: {}", target, base::ErrnoText(err));
  if (rc != 0 && err == EINPROGRESS) {
    pollfd p{.fd = fd, .events = POLLOUT};
    rc = ::poll(&p, 1, static_cast<int>(limit.count()));
    socklen_t len = sizeof err;
    if (rc == 1) {
      ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
    } else {
      err = ETIMEDOUT;
      rc = -1;
    }
  }
  ::close(fd);
  if (rc != 0) return base::Failf("dial tcp {}: {}", target, base::ErrnoText(err));
  return base::Ok();
}

struct CmdResult {
  std::string cmd, out, err;
};

// Runs one system command with the section's limit; its output is masked like any log text.
CmdResult runCmd(const HostEnv& env, const std::vector<std::string>& args) {
  CmdResult r;
  for (const auto& a : args) r.cmd += (r.cmd.empty() ? "" : " ") + a;
  if (args.empty()) {
    r.err = "пустая команда";
    return r;
  }
  base::Command cmd{.argv = args,
                    .timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kCmdTimeout)};
  auto res = env.runner->Run(cmd);
  if (!res) {
    r.err = res.error().text();
    return r;
  }
  r.out = RedactLogText(res->out + res->err);
  if (res->timed_out) {
    r.err = "signal: killed";
  } else if (!res->ok()) {
    r.err = fmt::format("exit status {}", res->exit_code);
  }
  return r;
}

void appendConfigRaw(std::string& raw, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream ss;
  ss << in.rdbuf();
  if (!in.good() && !in.eof()) return;
  std::string t = ss.str();
  if (t.size() > kConfigRawMax) {
    t.resize(kConfigRawMax);
    t += "\n… (обрезано: >64КБ)";
  }
  t = RedactConfigText(t);
  raw += fmt::format("== config: {} ==\n{}", path, t);
  if (t.empty() || t.back() != '\n') raw += '\n';
  raw += '\n';
}

}  // namespace

HostEnv DefaultHostEnv() {
  HostEnv env;
  env.runner = &base::HostRunner();
  env.environ = [] {
    std::vector<std::string> v;
    for (char** e = ::environ; e && *e; ++e) v.emplace_back(*e);
    return v;
  };
  env.data_dir = config::Get(config::ServerLoad(), "TARNVELLE_DATA_DIR", config::DefaultDataDir());
  env.config_paths = config::ServerPaths();
  env.platform = config::Platform();
  env.dial = dialTCP;
  return env;
}

std::optional<std::set<std::string>> SectionFilter(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::set<std::string> out;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t comma = text.find(',', pos);
    auto piece = base::TrimSpace(
        text.substr(pos, comma == std::string_view::npos ? text.npos : comma - pos));
    if (!piece.empty()) out.emplace(piece);
    if (comma == std::string_view::npos) break;
    pos = comma + 1;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string RoleOf(const Json& status) {
  const Json* clusters = field(status, "clusters");
  if (clusters == nullptr || !clusters->is_array() || clusters->empty()) return "unknown";
  for (const auto& c : *clusters) {
    if (c.is_object() && c.contains("connected")) return "spoke";
  }
  return "hub";
}

Section CollectState(const base::Context& ctx, const CallFunc& call) {
  auto c = ctx.WithTimeout(DefaultSectionTimeout);
  auto status = call(c, "status", Json::object());
  if (!status) return {.OK = false, .Error = "status: " + status.error().text()};
  Json data = {{"status", *status}};
  Json errors = Json::object();
  for (const char* kind : {"config", "hubs", "counters", "supervision", "exit", "diag"}) {
    auto r = call(c, "show_diag", Json{{"kind", kind}});
    if (r) {
      data[kind] = *r;
    } else {
      errors[kind] = r.error().text();
    }
  }
  c.Cancel();
  if (!errors.empty()) data["errors"] = errors;
  return {.OK = true, .Data = data};
}

Section CollectDumps(const base::Context& ctx, const CallFunc& call) {
  auto r = callStep(ctx, DefaultSectionTimeout, call, "show_diag", Json{{"kind", "dumps"}});
  if (!r) return {.OK = false, .Error = "dumps: " + r.error().text()};
  return {.OK = true, .Data = *r};
}

Section CollectProbes(const base::Context& ctx, const CallFunc& call, bool no_probe,
                      const HostEnv& env) {
  if (no_probe) return {.OK = true, .Data = Json{{"skipped", true}}};
  Json data = Json::object(), errors = Json::object();
  if (auto udp = callStep(ctx, DefaultSectionTimeout, call, "show_diag", Json{{"kind", "probe"}})) {
    data["udp"] = *udp;
  } else {
    errors["udp"] = udp.error().text();
  }
  auto cfg = callStep(ctx, DefaultSectionTimeout, call, "show_diag", Json{{"kind", "config"}});
  if (!cfg) {
    errors["tcp"] = cfg.error().text();
  } else {
    std::string target = text(*cfg, "addr");
    if (target.empty()) target = text(*cfg, "last_addr");
    if (target.empty()) {
      errors["tcp"] = "нет control-plane адреса в config";
    } else {
      Json probe = {{"target", target}, {"ok", false}, {"latency_ms", 0}, {"error", ""}};
      auto t0 = std::chrono::steady_clock::now();
      if (auto st = env.dial(target, 5s)) {
        probe["ok"] = true;
        probe["latency_ms"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::steady_clock::now() - t0)
                                  .count();
      } else {
        probe["error"] = st.error().text();
      }
      data["tcp"] = Json::array({probe});
    }
  }
  auto nodes = callStep(ctx, DefaultSectionTimeout, call, "forward_admin",
                        Json{{"method", "ListNodes"}, {"args", Json::object()}});
  if (!nodes) {
    errors["ping"] = "пропущено (нет control-plane): " + nodes.error().text();
  } else {
    Json pings = Json::array();
    const Json* result = field(*nodes, "result");
    const Json* list = result && result->is_object() ? field(*result, "nodes") : nullptr;
    if (list && list->is_array()) {
      for (const auto& n : *list) {
        if (!n.is_object()) continue;
        const Json* local = field(n, "local");
        if (local && local->is_boolean() && local->get<bool>()) continue;
        std::string name = text(n, "name");
        if (name.empty() || text(n, "wg_addr").empty()) continue;
        auto pc = ctx.WithTimeout(5s);
        auto r = call(pc, "ping", Json{{"name", name}, {"count", 2}, {"wait", 1}});
        pc.Cancel();
        Json entry = r && r->is_object() ? *r : Json::object();
        entry["target"] = name;
        entry["ok"] = r.has_value();
        if (!r) entry["error"] = r.error().text();
        pings.push_back(entry);
      }
    }
    data["ping"] = pings;
  }
  if (!errors.empty()) data["errors"] = errors;
  return {.OK = true, .Data = data};
}

Section CollectCluster(const base::Context& ctx, const FwdFunc& fwd) {
  static const std::pair<const char*, const char*> kCalls[] = {{"NetworkStatus", "network"},
                                                               {"ClusterStatus", "cluster"},
                                                               {"ListNodes", "nodes"},
                                                               {"Dns", "dns"}};
  Json data = Json::object(), errors = Json::object();
  std::string failures;
  for (const auto& [op, key] : kCalls) {
    auto c = ctx.WithTimeout(DefaultSectionTimeout);
    auto r = fwd(c, op, Json::object());
    c.Cancel();
    if (r) {
      data[key] = unwrapResult(*r);
    } else {
      errors[op] = r.error().text();
      failures += (failures.empty() ? "" : "; ") + fmt::format("{}: {}", op, r.error().text());
    }
  }
  if (!errors.empty()) data["errors"] = errors;
  if (errors.size() == std::size(kCalls)) {
    return {.OK = false, .Error = "forward_admin: " + failures, .Data = data};
  }
  return {.OK = true, .Data = data};
}

Section CollectSystem(const base::Context&, const HostEnv& env) {
  Json data = {{"version", kVersion}, {"platform", env.platform}, {"os", "linux"}};
  std::string raw;
  const std::vector<std::vector<std::string>> cmds = {
      {"uname", "-a"},
      {"ip", "-j", "addr"},
      {"ip", "-j", "route"},
      {"resolvectl", "status"},
      {"systemctl", "--no-pager", "--full", "status", "tarnvelle", "tarnvelle-agent"}};
  for (size_t i = 0; i < cmds.size(); ++i) {
    CmdResult r = runCmd(env, cmds[i]);
    raw += fmt::format("== {} ==\n{}", r.cmd, r.out);
    if (!r.out.empty() && r.out.back() != '\n') raw += '\n';
    if (!r.err.empty()) raw += fmt::format("(ошибка: {})\n", r.err);
    raw += '\n';
    if (i == 0 && r.err.empty()) data["uname"] = std::string(base::TrimSpace(r.out));
  }
  Json envs = Json::object();
  for (const auto& e : env.environ()) {
    if (!e.starts_with("TARNVELLE_")) continue;
    auto eq = e.find('=');
    envs[e.substr(0, eq)] = eq == std::string::npos ? "" : e.substr(eq + 1);
  }
  data["env"] = envs;
  data["data_dir"] = env.data_dir;
  Json paths = Json::object();
  for (const auto& p : env.config_paths) paths[p] = ::access(p.c_str(), F_OK) == 0;
  data["config_paths"] = paths;
  for (const auto& p : env.config_paths) appendConfigRaw(raw, p);
  data["raw"] = raw;
  return {.OK = true, .Data = data};
}

}  // namespace tarnvelle::diag
