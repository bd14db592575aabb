#include "serve_options.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <string_view>
#include <variant>

#include "base/duration.h"
#include "base/text.h"
#include "fmt/format.h"
#include "options.h"

namespace tarnvelle::daemon {
namespace {

enum class Kind { kText, kInt, kFloat, kBool, kDuration };

using Value = std::variant<std::string, int64_t, double, bool, std::chrono::nanoseconds>;

// One option: its name, kind, configuration key, built-in default, usage text and where its
// value goes.
struct Option {
  std::string name;
  Kind kind;
  std::string key;
  std::string builtin;
  std::string usage;
  std::function<void(ServeOptions&, const Value&)> set;
};

int ClampInt(int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

// An option whose value of type T goes where `set` puts it.
template <typename T>
Option Make(std::string name, Kind kind, std::string key, std::string builtin, std::string usage,
            void (*set)(ServeOptions&, T)) {
  return {std::move(name),  kind,
          std::move(key),   std::move(builtin),
          std::move(usage), [set](ServeOptions& s, const Value& v) { set(s, std::get<T>(v)); }};
}

Option Text(std::string name, std::string key, std::string builtin, std::string usage,
            std::string ServeOptions::*field) {
  return {std::move(name),
          Kind::kText,
          std::move(key),
          std::move(builtin),
          std::move(usage),
          [field](ServeOptions& s, const Value& v) { s.*field = std::get<std::string>(v); }};
}

const std::vector<Option>& Options() {
  using std::chrono::nanoseconds;
  static const std::vector<Option> table = {
      Text("data-dir", "TARNVELLE_DATA_DIR", config::DefaultDataDir(), "каталог данных",
           &ServeOptions::dataDir),
      Text("listen", "TARNVELLE_LISTEN", ":443", "адрес gRPC", &ServeOptions::listen),
      Text("socket", "TARNVELLE_SOCKET", "/var/run/tarnvelled.sock", "unix-socket LocalControl",
           &ServeOptions::socket),
      Text("wg-subnet", "TARNVELLE_WG_SUBNET", "10.99.0.0/24", "подсеть VPN",
           &ServeOptions::subnet),
      Text("domain", "TARNVELLE_DOMAIN", "tarnvelle", "внутренний домен", &ServeOptions::domain),
      Text("hub-ip", "TARNVELLE_HUB_IP", "", "публичный IP хаба", &ServeOptions::hubIP),
      Text("hub-name", "TARNVELLE_HUB_NAME", "", "имя хаба (пусто = из hostname)",
           &ServeOptions::hubName),
      Make<int64_t>("hub-port-base", Kind::kInt, "TARNVELLE_HUB_PORT_BASE", "51830",
                    "базовый UDP-порт hub-профилей (M3.13): tarnvelle0 → base/base+1, "
                    "tarnvelle2 → base+2/base+3",
                    [](ServeOptions& s, int64_t v) { s.hubPortBase = v; }),
      Text("dataplane", "TARNVELLE_DATAPLANE", "auto",
           "auto|korvalink|amneziawg|userspace (kernel=алиас amneziawg)", &ServeOptions::dataplane),
      Text("raft-listen", "TARNVELLE_RAFT_LISTEN", "",
           "raft/кластер TCP-порт (пусто = single-node, FR-CLUSTER-13)", &ServeOptions::raftListen),
      Text("pprof", "TARNVELLE_PPROF", "",
           "порт отладочного HTTP (/metrics); пусто = выкл; слушает только 127.0.0.1",
           &ServeOptions::pprof),
      Make<nanoseconds>("poll", Kind::kDuration, "TARNVELLE_POLL", "10s",
                        "интервал sync спок-профилей",
                        [](ServeOptions& s, nanoseconds v) { s.poll = v; }),
      Make<double>("ratelimit-conn-rate", Kind::kFloat, "TARNVELLE_RATELIMIT_CONN_RATE", "0",
                   "лимит входящих соединений/сек на IP до TLS (0 = выкл)",
                   [](ServeOptions& s, double v) { s.rateLimit.ConnRate = v; }),
      Make<int64_t>("ratelimit-conn-burst", Kind::kInt, "TARNVELLE_RATELIMIT_CONN_BURST", "0",
                    "burst входящих соединений на IP (0 = выкл)",
                    [](ServeOptions& s, int64_t v) { s.rateLimit.ConnBurst = ClampInt(v); }),
      Make<double>("ratelimit-fail-rate", Kind::kFloat, "TARNVELLE_RATELIMIT_FAIL_RATE", "0",
                   "лимит отказов авторизации/сек на IP (0 = выкл)",
                   [](ServeOptions& s, double v) { s.rateLimit.FailRate = v; }),
      Make<int64_t>("ratelimit-fail-burst", Kind::kInt, "TARNVELLE_RATELIMIT_FAIL_BURST", "0",
                    "burst отказов авторизации на IP (0 = выкл)",
                    [](ServeOptions& s, int64_t v) { s.rateLimit.FailBurst = ClampInt(v); }),
      Make<bool>("ratelimit-log", Kind::kBool, "TARNVELLE_RATELIMIT_LOG", "false",
                 "логировать отказы авторизации (rate-limit) в лог демона",
                 [](ServeOptions& s, bool v) { s.rateLimit.Log = v; }),
  };
  return table;
}

// A whole signed decimal number.
std::optional<int64_t> ParseWhole(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseDecimal(std::string_view s) {
  if (!s.empty() && s[0] == '+') s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) {
    return std::nullopt;
  }
  return v;
}

// Go's strconv.ParseBool.
std::optional<bool> ParseGoBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return std::nullopt;
}

std::string KindName(Kind k) {
  switch (k) {
    case Kind::kInt:
      return "int";
    case Kind::kFloat:
      return "float";
    case Kind::kDuration:
      return "duration";
    case Kind::kBool:
      return "";
    case Kind::kText:
      break;
  }
  return "string";
}

// The option list, one option per two lines, as `-h` and option errors print it.
std::string OptionList() {
  std::string out = "Usage of serve:\n";
  for (const Option& o : Options()) {
    std::string kind = KindName(o.kind);
    out += "  -" + o.name + (kind.empty() ? "" : " " + kind) + "\n    \t" + o.usage;
    if (!o.builtin.empty() && o.builtin != "0" && o.builtin != "false") {
      out += o.kind == Kind::kText ? fmt::format(" (default \"{}\")", o.builtin)
                                   : fmt::format(" (default {})", o.builtin);
    }
    out += "\n";
  }
  return out;
}

// The value of a command-line text for `o`; the parse failure's cause on a bad value.
std::variant<Value, std::string> FromArg(const Option& o, const std::string& v) {
  switch (o.kind) {
    case Kind::kText:
      return Value(v);
    case Kind::kInt:
      if (auto n = ParseWhole(v)) return Value(*n);
      break;
    case Kind::kFloat:
      if (auto f = ParseDecimal(v)) return Value(*f);
      break;
    case Kind::kBool:
      if (auto b = ParseGoBool(v)) return Value(*b);
      break;
    case Kind::kDuration:
      if (auto d = ParseGoDuration(v)) return Value(*d);
      return "invalid duration \"" + v + "\"";
  }
  return std::string("parse error");
}

// The value of a configuration text for `o`, through the daemon's lenient value helpers.
Value FromConfig(const Option& o, const std::string& v) {
  switch (o.kind) {
    case Kind::kInt:
      return atoi(v);
    case Kind::kFloat:
      return atof(v);
    case Kind::kBool:
      return atob(v);
    case Kind::kDuration:
      return parseDuration(v);
    case Kind::kText:
      break;
  }
  return v;
}

ServeParse Failure(const std::string& message) {
  return {std::nullopt, message + "\n" + OptionList(), 2};
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseGoDuration(std::string_view s) {
  auto d = base::ParseDuration(s);
  if (!d) return std::nullopt;
  return *d;
}

base::Status CheckRaftListen(const std::string& listen, const std::string& raftListen) {
  if (raftListen.empty()) return base::Ok();
  auto port = [](const std::string& addr) -> std::string {
    auto colon = addr.rfind(':');
    return colon == std::string::npos ? std::string() : addr.substr(colon + 1);
  };
  const std::string rp = port(raftListen), lp = port(listen);
  if (rp.empty() || !ParseWhole(rp) || *ParseWhole(rp) <= 0) {
    return base::Failf(
        "serve: --raft-listen {}: нужен адрес с портом (host:port) — Raft идёт по gRPC-порту "
        "демона (--listen {})",
        base::Quote(raftListen), base::Quote(listen));
  }
  if (lp.empty() || ParseWhole(lp) != ParseWhole(rp)) {
    return base::Failf(
        "serve: --raft-listen {}: порт {} не совпадает с портом --listen {} — Raft-поток идёт по "
        "gRPC-порту демона, на отдельном порту его никто не слушает; задайте --raft-listen с "
        "портом {}",
        base::Quote(raftListen), rp, base::Quote(listen),
        lp.empty() ? std::string("--listen") : lp);
  }
  return base::Ok();
}

ServeParse ParseServeOptions(const std::vector<std::string>& args, const config::Set& cfg) {
  ServeOptions s;
  for (const Option& o : Options()) o.set(s, FromConfig(o, config::Get(cfg, o.key, o.builtin)));

  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    if (a == "--") break;
    std::string body = a.substr(a[1] == '-' ? 2 : 1);
    if (body.empty() || body[0] == '-' || body[0] == '=') {
      return Failure("bad flag syntax: " + a);
    }
    std::optional<std::string> value;
    if (size_t eq = body.find('='); eq != std::string::npos) {
      value = body.substr(eq + 1);
      body.resize(eq);
    }
    const Option* opt = nullptr;
    for (const Option& o : Options())
      if (o.name == body) opt = &o;
    if (!opt) {
      if (body == "h" || body == "help") return {std::nullopt, OptionList(), 0};
      return Failure("flag provided but not defined: -" + body);
    }
    if (opt->kind == Kind::kBool && !value) {
      opt->set(s, true);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Failure("flag needs an argument: -" + body);
      value = args[++i];
    }
    auto parsed = FromArg(*opt, *value);
    if (auto* cause = std::get_if<std::string>(&parsed)) {
      return Failure(fmt::format("invalid value \"{}\" for flag -{}: {}", *value, body, *cause));
    }
    opt->set(s, std::get<Value>(parsed));
  }
  return {std::move(s), "", 0};
}

}  // namespace tarnvelle::daemon
