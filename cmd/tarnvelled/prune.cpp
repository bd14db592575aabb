#include "prune.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "cleanup.h"
#include "config/config.h"
#include "flags.h"
#include "logx/logx.h"
#include "options.h"
#include "service.h"

namespace tarnvelle::daemon {
namespace {

using Json = nlohmann::json;
using Argvs = std::vector<std::vector<std::string>>;

constexpr char kNeedRoot[] = "prune: требуется root (запустите: sudo tarnvelled prune)";
constexpr char kServiceActive[] =
    "prune: сервис активен — остановите его: %s (или запустите с --force)";
constexpr char kStopping[] = "prune: останавливаю сервис";
constexpr char kStopFailed[] =
    "prune: не удалось остановить сервис (systemctl stop tarnvelle.service) — остановите вручную "
    "и повторите";
constexpr char kDaemonAnswers[] = "prune: демон отвечает на сокете %s — остановите его и повторите";
constexpr char kSocketRemoved[] = "prune: сокет %s удалён";
constexpr char kIfaceRemoved[] = "prune: интерфейс %s удалён";
constexpr char kRestarted[] = "prune: сервис перезапущен (холостой ход, готов к cluster init/join)";
constexpr char kNoUnit[] =
    "prune: юнит не установлен — запустите демон: sudo tarnvelled serve (или tarnvelled service "
    "install)";
constexpr char kPruned[] =
    "prune: узел очищен — данные и сетевые артефакты tarnvelle удалены, конфиг/юнит/бинари "
    "сохранены";
constexpr char kExitPolicyRemoved[] =
    "dp: exit policy снят (ip rule 100/200, nft mangle, ExitTable очищена)";

constexpr char kProductPrefix[] = "tarnvelle";
constexpr int64_t kExitMark = 0x666;
constexpr char kExitTable[] = "100";

// Words of a text separated by blanks.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
    size_t j = i;
    while (j < s.size() && !std::isspace(static_cast<unsigned char>(s[j]))) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::vector<std::string_view> Lines(std::string_view s) {
  std::vector<std::string_view> out;
  while (!s.empty()) {
    size_t nl = s.find('\n');
    out.push_back(s.substr(0, nl));
    s = nl == std::string_view::npos ? std::string_view() : s.substr(nl + 1);
  }
  return out;
}

Json ParseJson(const std::string& text) {
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// Calls `visit` on every object of a JSON tree.
void EachObject(const Json& j, const std::function<void(const Json&)>& visit) {
  if (j.is_object()) visit(j);
  if (j.is_structured())
    for (const auto& child : j) EachObject(child, visit);
}

// Whether an nft rule matches its input or output interface against one of `ifaces`.
bool NamesInterface(const Json& rule, const std::vector<std::string>& ifaces) {
  bool found = false;
  EachObject(rule, [&](const Json& o) {
    auto m = o.find("match");
    if (m == o.end() || !m->is_object()) return;
    const Json& left = m->value("left", Json());
    if (!left.is_object() || !left.contains("meta")) return;
    const std::string key = left["meta"].value("key", "");
    if (key != "iifname" && key != "oifname") return;
    std::vector<std::string> names;
    const Json& right = m->value("right", Json());
    if (right.is_string()) names.push_back(right.get<std::string>());
    if (right.is_object() && right.contains("set"))
      for (const auto& v : right["set"])
        if (v.is_string()) names.push_back(v.get<std::string>());
    for (const auto& n : names)
      if (std::find(ifaces.begin(), ifaces.end(), n) != ifaces.end()) found = true;
  });
  return found;
}

// Whether an nft rule reads or sets the exit policy's packet mark.
bool NamesExitMark(const Json& rule) {
  bool mark = false;
  bool value = false;
  EachObject(rule, [&](const Json& o) {
    if (o.contains("meta") && o["meta"].is_object() && o["meta"].value("key", "") == "mark")
      mark = true;
    for (const auto& [k, v] : o.items())
      if ((k == "value" || k == "right") && v.is_number_integer() && v.get<int64_t>() == kExitMark)
        value = true;
  });
  return mark && value;
}

std::vector<Json> NftRules(const Json& listing) {
  std::vector<Json> rules;
  if (!listing.is_object() || !listing.contains("nftables")) return rules;
  for (const auto& item : listing["nftables"])
    if (item.is_object() && item.contains("rule")) rules.push_back(item["rule"]);
  return rules;
}

std::string RuleHandle(const Json& rule) {
  auto h = rule.find("handle");
  return h != rule.end() && h->is_number_integer() ? std::to_string(h->get<int64_t>()) : "";
}

class Pruner {
 public:
  explicit Pruner(base::Runner& runner) : runner_(runner) {}

  bool ServiceActive();
  bool ServiceStop();
  bool ServiceStart();
  void Network();

 private:
  base::CommandResult Run(std::vector<std::string> argv) {
    return RunTool(runner_, std::move(argv));
  }
  void RunAll(const Argvs& cmds) {
    for (const auto& c : cmds) Run(c);
  }
  std::string Tool(std::string_view name, base::ToolDirs dirs) {
    return ToolPath(runner_, name, dirs);
  }
  bool HasTool(std::string_view name) { return runner_.Find(name, base::kSbinDirs).has_value(); }
  bool UnitActive() {
    return Run({SystemctlPath(runner_), "is-active", "--quiet", kServiceUnit}).ok();
  }
  std::string UnitPath();
  std::vector<std::string> ProductInterfaces();
  void ExitPolicy();
  void SpokeNet(const std::string& iface);
  void Firewall(const std::vector<std::string>& ifaces);
  void Ufw();

  base::Runner& runner_;
};

bool Pruner::ServiceActive() {
  if (config::IsDarwin()) {
    auto r = Run({LaunchctlPath(runner_), "list"});
    return !r.out.empty() && r.out.find(kServiceName) != std::string::npos;
  }
  return UnitActive();
}

bool Pruner::ServiceStop() {
  if (config::IsDarwin()) {
    Run({LaunchctlPath(runner_), "bootout", kLaunchdJob});
    return true;
  }
  if (!UnitActive()) return false;
  Run({SystemctlPath(runner_), "stop", kServiceUnit});
  return !UnitActive();
}

std::string Pruner::UnitPath() {
  auto r = Run({SystemctlPath(runner_), "show", "-p", "FragmentPath", "--value", kServiceUnit});
  if (r.ok()) {
    std::string path(base::TrimSpace(r.out));
    if (!path.empty() && path != "/dev/null") return path;
  }
  return pruneUnitPathFromDirs(
      kServiceUnit, {"/etc/systemd/system", "/lib/systemd/system", "/usr/lib/systemd/system"});
}

bool Pruner::ServiceStart() {
  if (config::IsDarwin()) {
    struct stat st;
    if (::lstat(config::SystemPath(svcUnitPath()).c_str(), &st) != 0) return false;
    Run({LaunchctlPath(runner_), "bootstrap", "system", svcUnitPath()});
    return true;
  }
  if (UnitPath().empty()) return false;
  Run({SystemctlPath(runner_), "start", kServiceUnit});
  return true;
}

std::vector<std::string> Pruner::ProductInterfaces() {
  std::vector<std::string> names;
  Json links = ParseJson(Run({Tool("ip", base::kSystemDirs), "-j", "link", "show"}).out);
  if (!links.is_array()) return names;
  for (const auto& l : links) {
    std::string name = l.is_object() ? l.value("ifname", "") : "";
    if (name.starts_with(kProductPrefix)) names.push_back(name);
  }
  return names;
}

// The exit policy: its two ip rules (mark 0x666 to the main table, everything to table 100), the
// marking rule in the nft chain ip mangle PREROUTE with that chain, and the routes of table 100.
// The mangle table goes only when nothing else is left in it.
void Pruner::ExitPolicy() {
  const std::string ip = Tool("ip", base::kSystemDirs);
  const std::string nft = Tool("nft", base::kSbinDirs);
  Json rules = ParseJson(Run({ip, "-j", "rule", "show"}).out);
  if (rules.is_array()) {
    for (const auto& r : rules) {
      if (!r.is_object() || !r.contains("priority") || !r["priority"].is_number_integer()) continue;
      const std::string fwmark = r.value("fwmark", "");
      const bool ours =
          fwmark == "0x666" || fwmark.starts_with("0x666/") || r.value("table", "") == kExitTable;
      if (ours) Run({ip, "rule", "del", "pref", std::to_string(r["priority"].get<int64_t>())});
    }
  }
  Json chain = ParseJson(Run({nft, "-j", "-a", "list", "chain", "ip", "mangle", "PREROUTE"}).out);
  for (const auto& rule : NftRules(chain)) {
    if (NamesExitMark(rule) && !RuleHandle(rule).empty())
      Run({nft, "delete", "rule", "ip", "mangle", "PREROUTE", "handle", RuleHandle(rule)});
  }
  // A chain that still holds a foreign rule cannot be deleted and stays.
  Run({nft, "delete", "chain", "ip", "mangle", "PREROUTE"});
  Json table = ParseJson(Run({nft, "-j", "list", "table", "ip", "mangle"}).out);
  if (table.is_object() && table.contains("nftables")) {
    bool empty = true;
    for (const auto& item : table["nftables"])
      if (item.is_object() &&
          (item.contains("chain") || item.contains("set") || item.contains("map")))
        empty = false;
    if (empty) Run({nft, "delete", "table", "ip", "mangle"});
  }
  Run({ip, "route", "flush", "table", kExitTable});
  logx::Infof(kExitPolicyRemoved);
}

void Pruner::SpokeNet(const std::string& iface) {
  const std::string ip = Tool("ip", base::kSystemDirs);
  Run({Tool("resolvectl", base::kBinDirs), "revert", iface});
  Run({ip, "route", "del", "table", kExitTable, "0.0.0.0/0", "dev", iface});
  Run({ip, "route", "flush", "dev", iface});
}

void Pruner::Firewall(const std::vector<std::string>& ifaces) {
  struct ChainRef {
    const char* table;
    const char* chain;
  };
  constexpr ChainRef kChains[] = {{"filter", "FORWARD"}, {"nat", "POSTROUTING"}};
  if (HasTool("iptables")) {
    const std::string iptables = Tool("iptables", base::kSbinDirs);
    for (const auto& c : kChains) {
      auto listing = Run({iptables, "-t", c.table, "-S", c.chain}).out;
      RunAll(pruneIptablesRuleDel(iptables, c.table, c.chain, listing, ifaces));
    }
  }
  if (HasTool("nft")) {
    const std::string nft = Tool("nft", base::kSbinDirs);
    for (const auto& c : kChains) {
      auto listing = Run({nft, "-j", "-a", "list", "chain", "ip", c.table, c.chain}).out;
      RunAll(pruneNftRuleDel(nft, listing, ifaces));
    }
  }
}

// The openings of the control port and of the first two hub interface pairs.
void Pruner::Ufw() {
  if (!HasTool("ufw")) return;
  config::Set cfg = config::ServerLoad();
  std::vector<std::string> ports;
  if (int64_t p = portFromListen(config::Get(cfg, "TARNVELLE_LISTEN", ":9443")); p > 0)
    ports.push_back(std::to_string(p) + "/tcp");
  if (int64_t base = atoi(config::Get(cfg, "TARNVELLE_HUB_PORT_BASE", "51830")); base > 0) {
    for (int64_t i = 0; i < 4; ++i) ports.push_back(std::to_string(base + i) + "/udp");
  }
  const std::string ufw = Tool("ufw", base::kSbinDirs);
  RunAll(pruneUfwDel(ufw, Run({ufw, "status", "numbered"}).out, ports));
}

void Pruner::Network() {
  ExitPolicy();
  const std::vector<std::string> ifaces = ProductInterfaces();
  for (const std::string& iface : ifaces) {
    SpokeNet(iface);
    Run({Tool("ip", base::kSystemDirs), "link", "del", "dev", iface});
    logx::Infof(kIfaceRemoved, iface);
  }
  Firewall(ifaces);
  Ufw();
}

}  // namespace

Argvs pruneNftRuleDel(const std::string& nft, const std::string& nft_listing,
                      const std::vector<std::string>& ifaces) {
  Argvs out;
  for (const Json& rule : NftRules(ParseJson(nft_listing))) {
    const std::string handle = RuleHandle(rule);
    if (handle.empty()) continue;
    const bool tagged = rule.value("comment", "") == kRuleTag;
    if (!tagged && !NamesInterface(rule, ifaces)) continue;
    out.push_back({nft, "delete", "rule", rule.value("family", "ip"), rule.value("table", ""),
                   rule.value("chain", ""), "handle", handle});
  }
  return out;
}

Argvs pruneIptablesRuleDel(const std::string& iptables, const std::string& table,
                           const std::string& chain, const std::string& listing,
                           const std::vector<std::string>& ifaces) {
  Argvs out;
  for (std::string_view line : Lines(listing)) {
    std::vector<std::string> w = Words(line);
    if (w.size() < 3 || w[0] != "-A" || w[1] != chain) continue;
    bool ours = false;
    for (size_t i = 2; i + 1 < w.size(); ++i) {
      if ((w[i] == "-i" || w[i] == "-o") &&
          std::find(ifaces.begin(), ifaces.end(), w[i + 1]) != ifaces.end())
        ours = true;
      if (w[i] == "--comment" && w[i + 1] == kRuleTag) ours = true;
    }
    if (!ours) continue;
    std::vector<std::string> cmd = {iptables, "-t", table, "-D", chain};
    cmd.insert(cmd.end(), w.begin() + 2, w.end());
    out.push_back(std::move(cmd));
  }
  return out;
}

Argvs pruneUfwDel(const std::string& ufw, const std::string& status,
                  const std::vector<std::string>& ports) {
  std::vector<int64_t> numbers;
  for (std::string_view line : Lines(status)) {
    line = base::TrimSpace(line);
    size_t close = line.find(']');
    if (!line.starts_with('[') || close == std::string_view::npos) continue;
    auto number = config::ParseInt(base::TrimSpace(line.substr(1, close - 1)));
    size_t hash = line.rfind(" # ");
    if (!number || hash == std::string_view::npos) continue;
    if (base::TrimSpace(line.substr(hash + 3)) != kRuleTag) continue;
    std::vector<std::string> w = Words(line.substr(close + 1));
    if (w.empty() || std::find(ports.begin(), ports.end(), w[0]) == ports.end()) continue;
    numbers.push_back(*number);
  }
  // Deleting a rule renumbers those after it.
  std::sort(numbers.rbegin(), numbers.rend());
  Argvs out;
  for (int64_t n : numbers) out.push_back({ufw, "--force", "delete", std::to_string(n)});
  return out;
}

int64_t portFromListen(const std::string& listen) {
  size_t colon = listen.rfind(':');
  return atoi(colon == std::string::npos ? listen : listen.substr(colon + 1));
}

std::string pruneUnitPathFromDirs(const std::string& unit, const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    std::string path = dir + "/" + unit;
    struct stat st;
    if (::stat(config::SystemPath(path).c_str(), &st) == 0) return path;
  }
  return "";
}

base::Status RunPrune(const std::vector<std::string>& args, base::Runner& runner, uid_t euid) {
  bool force = false;
  FlagSet flags("prune");
  flags.Switch("force", &force, "остановить сервис самому (иначе требуется остановленный)");
  flags.Parse(args);
  if (euid != 0) return base::Fail(kNeedRoot);
  const std::string data_dir = svcDataDir();
  Pruner pruner(runner);
  if (pruner.ServiceActive()) {
    if (!force) {
      return base::Fail(logx::Format(kServiceActive, config::IsDarwin()
                                                         ? "launchctl bootout system/tarnvelle"
                                                         : "systemctl stop tarnvelle.service"));
    }
    logx::Infof(kStopping);
    if (!pruner.ServiceStop()) return base::Fail(kStopFailed);
  }
  // A daemon started by hand holds the databases open just as the service does.
  const std::string socket = DaemonSocketPath();
  if (DaemonAnswers(socket)) return base::Fail(logx::Format(kDaemonAnswers, socket));
  cleanupPruneData(data_dir);
  struct stat st;
  const std::string socket_file = config::SystemPath(socket);
  if (::lstat(socket_file.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      ::unlink(socket_file.c_str()) == 0)
    logx::Infof(kSocketRemoved, socket);
  pruner.Network();
  logx::Infof(pruner.ServiceStart() ? kRestarted : kNoUnit);
  logx::Infof(kPruned);
  return base::Ok();
}

void cmdPrune(const std::vector<std::string>& args) {
  if (auto st = RunPrune(args, base::HostRunner(), ::geteuid()); !st)
    logx::Fatalf("%s", st.error().text());
}

}  // namespace tarnvelle::daemon
