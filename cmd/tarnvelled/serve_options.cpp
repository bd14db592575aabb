#include "serve_options.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <string_view>

#include "fmt/format.h"
#include "options.h"

namespace tarnvelle::daemon {
namespace {

enum class Kind { kText, kInt, kFloat, kBool, kDuration };

// One option: its name, kind, configuration key, built-in default, usage text and where its
// value goes.
struct Option {
  std::string name;
  Kind kind;
  std::string key;
  std::string builtin;
  std::string usage;
  std::function<void(ServeOptions&, const std::string&)> setText;
  std::function<void(ServeOptions&, int64_t)> setInt;
  std::function<void(ServeOptions&, double)> setFloat;
  std::function<void(ServeOptions&, bool)> setBool;
  std::function<void(ServeOptions&, std::chrono::nanoseconds)> setDuration;
};

int ClampInt(int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}

Option Text(std::string name, std::string key, std::string builtin, std::string usage,
            std::string ServeOptions::*field) {
  Option o{name, Kind::kText, key, builtin, usage};
  o.setText = [field](ServeOptions& s, const std::string& v) { s.*field = v; };
  return o;
}

const std::vector<Option>& Options() {
  static const std::vector<Option> table = [] {
    std::vector<Option> t;
    t.push_back(Text("data-dir", "TARNVELLE_DATA_DIR", config::DefaultDataDir(), "каталог данных",
                     &ServeOptions::dataDir));
    t.push_back(Text("listen", "TARNVELLE_LISTEN", ":443", "адрес gRPC", &ServeOptions::listen));
    t.push_back(Text("socket", "TARNVELLE_SOCKET", "/var/run/tarnvelled.sock",
                     "unix-socket LocalControl", &ServeOptions::socket));
    t.push_back(Text("wg-subnet", "TARNVELLE_WG_SUBNET", "10.99.0.0/24", "подсеть VPN",
                     &ServeOptions::subnet));
    t.push_back(
        Text("domain", "TARNVELLE_DOMAIN", "tarnvelle", "внутренний домен", &ServeOptions::domain));
    t.push_back(Text("hub-ip", "TARNVELLE_HUB_IP", "", "публичный IP хаба", &ServeOptions::hubIP));
    t.push_back(Text("hub-name", "TARNVELLE_HUB_NAME", "", "имя хаба (пусто = из hostname)",
                     &ServeOptions::hubName));
    Option base{"hub-port-base", Kind::kInt, "TARNVELLE_HUB_PORT_BASE", "51830",
                "базовый UDP-порт hub-профилей (M3.13): tarnvelle0 → base/base+1, tarnvelle2 → "
                "base+2/base+3"};
    base.setInt = [](ServeOptions& s, int64_t v) { s.hubPortBase = v; };
    t.push_back(base);
    t.push_back(Text("dataplane", "TARNVELLE_DATAPLANE", "auto",
                     "auto|korvalink|amneziawg|userspace (kernel=алиас amneziawg)",
                     &ServeOptions::dataplane));
    t.push_back(Text("raft-listen", "TARNVELLE_RAFT_LISTEN", "",
                     "raft/кластер TCP-порт (пусто = single-node, FR-CLUSTER-13)",
                     &ServeOptions::raftListen));
    t.push_back(Text("pprof", "TARNVELLE_PPROF", "",
                     "порт отладочного HTTP (/metrics, pprof); пусто = выкл; слушает только "
                     "127.0.0.1",
                     &ServeOptions::pprof));
    Option poll{"poll", Kind::kDuration, "TARNVELLE_POLL", "10s", "интервал sync спок-профилей"};
    poll.setDuration = [](ServeOptions& s, std::chrono::nanoseconds v) { s.poll = v; };
    t.push_back(poll);
    Option connRate{"ratelimit-conn-rate", Kind::kFloat, "TARNVELLE_RATELIMIT_CONN_RATE", "0",
                    "лимит входящих соединений/сек на IP до TLS (0 = выкл)"};
    connRate.setFloat = [](ServeOptions& s, double v) { s.rateLimit.ConnRate = v; };
    t.push_back(connRate);
    Option connBurst{"ratelimit-conn-burst", Kind::kInt, "TARNVELLE_RATELIMIT_CONN_BURST", "0",
                     "burst входящих соединений на IP (0 = выкл)"};
    connBurst.setInt = [](ServeOptions& s, int64_t v) { s.rateLimit.ConnBurst = ClampInt(v); };
    t.push_back(connBurst);
    Option failRate{"ratelimit-fail-rate", Kind::kFloat, "TARNVELLE_RATELIMIT_FAIL_RATE", "0",
                    "лимит отказов авторизации/сек на IP (0 = выкл)"};
    failRate.setFloat = [](ServeOptions& s, double v) { s.rateLimit.FailRate = v; };
    t.push_back(failRate);
    Option failBurst{"ratelimit-fail-burst", Kind::kInt, "TARNVELLE_RATELIMIT_FAIL_BURST", "0",
                     "burst отказов авторизации на IP (0 = выкл)"};
    failBurst.setInt = [](ServeOptions& s, int64_t v) { s.rateLimit.FailBurst = ClampInt(v); };
    t.push_back(failBurst);
    Option log{"ratelimit-log", Kind::kBool, "TARNVELLE_RATELIMIT_LOG", "false",
               "логировать отказы авторизации (rate-limit) в лог демона"};
    log.setBool = [](ServeOptions& s, bool v) { s.rateLimit.Log = v; };
    t.push_back(log);
    return t;
  }();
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

// Sets `o` from a command-line value; the parse failure's cause on a bad value.
std::optional<std::string> SetFromArg(const Option& o, ServeOptions& s, const std::string& v) {
  switch (o.kind) {
    case Kind::kText:
      o.setText(s, v);
      return std::nullopt;
    case Kind::kInt:
      if (auto n = ParseWhole(v)) {
        o.setInt(s, *n);
        return std::nullopt;
      }
      return "parse error";
    case Kind::kFloat:
      if (auto f = ParseDecimal(v)) {
        o.setFloat(s, *f);
        return std::nullopt;
      }
      return "parse error";
    case Kind::kBool:
      if (auto b = ParseGoBool(v)) {
        o.setBool(s, *b);
        return std::nullopt;
      }
      return "parse error";
    case Kind::kDuration:
      if (auto d = ParseGoDuration(v)) {
        o.setDuration(s, *d);
        return std::nullopt;
      }
      return "invalid duration \"" + v + "\"";
  }
  return "parse error";
}

// Sets `o` from its configuration default through the daemon's lenient value helpers.
void SetFromConfig(const Option& o, ServeOptions& s, const std::string& v) {
  switch (o.kind) {
    case Kind::kText:
      o.setText(s, v);
      break;
    case Kind::kInt:
      o.setInt(s, atoi(v));
      break;
    case Kind::kFloat:
      o.setFloat(s, atof(v));
      break;
    case Kind::kBool:
      o.setBool(s, atob(v));
      break;
    case Kind::kDuration:
      o.setDuration(s, parseDuration(v));
      break;
  }
}

ServeParse Failure(const std::string& message) {
  return {std::nullopt, message + "\n" + OptionList(), 2};
}

}  // namespace

std::optional<std::chrono::nanoseconds> ParseGoDuration(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::nullopt;
  static const std::pair<std::string_view, double> kUnits[] = {
      {"ns", 1.0}, {"us", 1e3}, {"\xC2\xB5s", 1e3}, {"\xCE\xBCs", 1e3},
      {"ms", 1e6}, {"s", 1e9},  {"m", 60e9},        {"h", 3600e9},
  };
  double total = 0;
  while (!s.empty()) {
    size_t i = 0;
    while (i < s.size() && (std::isdigit(static_cast<unsigned char>(s[i])) || s[i] == '.')) ++i;
    std::string_view num = s.substr(0, i);
    if (num.empty() || num == "." || num.find('.') != num.rfind('.')) return std::nullopt;
    s.remove_prefix(i);
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !std::isdigit(static_cast<unsigned char>(s[u]))) ++u;
    std::string_view unit = s.substr(0, u);
    s.remove_prefix(u);
    double scale = 0;
    for (const auto& [name, ns] : kUnits)
      if (unit == name) scale = ns;
    if (scale == 0) return std::nullopt;  // a missing or unknown unit
    double v = 0;
    std::string n(num);
    if (n.front() == '.') n.insert(n.begin(), '0');
    auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
    if (ec != std::errc() || end != n.data() + n.size()) return std::nullopt;
    total += v * scale;
  }
  if (total > 9.2e18) return std::nullopt;  // past what a duration holds
  auto ns = std::chrono::nanoseconds(static_cast<int64_t>(total));
  return neg ? -ns : ns;
}

ServeParse ParseServeOptions(const std::vector<std::string>& args, const config::Set& cfg) {
  ServeOptions s;
  for (const Option& o : Options()) SetFromConfig(o, s, config::Get(cfg, o.key, o.builtin));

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
      opt->setBool(s, true);
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Failure("flag needs an argument: -" + body);
      value = args[++i];
    }
    if (auto cause = SetFromArg(*opt, s, *value)) {
      return Failure(fmt::format("invalid value \"{}\" for flag -{}: {}", *value, body, *cause));
    }
  }
  return {std::move(s), "", 0};
}

}  // namespace tarnvelle::daemon
