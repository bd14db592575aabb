/*
 * Clears a node of the daemon's data and network state, then starts the service again. RunPrune
 * drives it: it refuses without root, with the service up and no --force, or while a daemon
 * answers on the socket, and deletes only past those checks. Pruner runs the host tools through
 * one shared Runner, while the free prune functions turn a tool's listing into delete commands or
 * look up a unit file. Interface names gathered before the links go later pick out the firewall
 * rules. Past the checks the cleanup is best effort: a failed tool command does not stop the later
 * steps.
 */
#include "prune.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>

#include "base/text.h"
#include "cleanup.h"
#include "config/config.h"
#include "dataplane/hostcmd.h"
#include "dataplane/hosttag.h"
#include "dataplane/nat/nat.h"
#include "dataplane/routes.h"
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

// The links a module probe makes and deletes again; one stays when the probing daemon died.
constexpr char kProbePrefix[] = "qzprobe-";
constexpr dataplane::HostTool kUfwTool{"ufw", base::kSbinDirs};

// Malformed or empty text gives a discarded value instead of an exception; it is neither object
// nor array, so type checks on it simply fail.
Json ParseJson(const std::string& text) {
  return Json::parse(text, nullptr, /*allow_exceptions=*/false);
}

// Calls `visit` on every object of a JSON tree.
void EachObject(const Json& j, const std::function<void(const Json&)>& visit) {
  if (j.is_object()) visit(j);
  // Arrays are descended into as well as objects, so a match is found at whatever depth it sits in
  // the rule.
  if (j.is_structured())
    for (const auto& child : j) EachObject(child, visit);
}

// Whether an nft rule matches its input or output interface against one of `ifaces`.
bool NamesInterface(const Json& rule, const std::vector<std::string>& ifaces) {
  bool found = false;
  EachObject(rule, [&](const Json& o) {
    auto m = o.find("match");
    if (m == o.end() || !m->is_object()) return;
    // value() returns a temporary; binding it to a const reference keeps it alive to the end of
    // the lambda.
    const Json& left = m->value("left", Json());
    if (!left.is_object() || !left.contains("meta")) return;
    const std::string key = left["meta"].value("key", "");
    if (key != "iifname" && key != "oifname") return;
    std::vector<std::string> names;
    // The right side is either one name or a set of names, {"set": ["a", "b"]}. Set elements that
    // are not plain strings are passed over.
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

// Gives the handle as text, since it ends up as a command argument. An empty result means the rule
// cannot be addressed, and pruneNftRuleDel skips it.
std::string RuleHandle(const Json& rule) {
  auto h = rule.find("handle");
  return h != rule.end() && h->is_number_integer() ? std::to_string(h->get<int64_t>()) : "";
}

// Keeps a reference to the runner, which must therefore outlive the object. Holds no record of
// what was removed: each step asks the host afresh.
class Pruner {
 public:
  explicit Pruner(base::Runner& runner) : runner_(runner), routes_(runner) {}

  bool ServiceActive();
  bool ServiceStop();
  bool ServiceStart();
  void Network();

 private:
  base::CommandResult Run(const dataplane::HostTool& tool, std::vector<std::string> args,
                          std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    return dataplane::RunTool(runner_, tool, std::move(args), timeout);
  }
  // Each inner list is one command line without the tool's name. Results are dropped, so a rule
  // that cannot be deleted does not keep the rest in place.
  void RunAll(const dataplane::HostTool& tool, const Argvs& arg_lists) {
    for (const auto& args : arg_lists) Run(tool, args);
  }
  bool Has(const dataplane::HostTool& tool) {
    return runner_.Find(tool.name, tool.dirs).has_value();
  }
  bool UnitActive() { return svcUnitRunning(runner_, kServiceUnit); }
  std::string UnitPath();
  std::vector<std::string> OwnInterfaces();
  void Firewall(const std::vector<std::string>& ifaces);
  void Ufw();

  base::Runner& runner_;
  dataplane::LinuxRouteOps routes_;
};

bool Pruner::ServiceActive() {
  if (config::IsDarwin()) {
    auto r = Run(kLaunchctlTool, {"list"});
    // A substring search over the whole listing, so a job that is loaded but not running counts as
    // active too. Empty output counts as inactive.
    return !r.out.empty() && r.out.find(kServiceName) != std::string::npos;
  }
  return UnitActive();
}

// Meant to follow a true ServiceActive: under systemd a unit that is already down gives false,
// which RunPrune reports as a failed stop. On macOS the result is true whatever bootout returned.
bool Pruner::ServiceStop() {
  if (config::IsDarwin()) {
    Run(kLaunchctlTool, {"bootout", kLaunchdJob});
    return true;
  }
  if (!UnitActive()) return false;
  Run(kSystemctlTool, {"stop", kServiceUnit}, kUnitStopWait);
  // A stop cut off by its limit leaves the unit stopping: the daemon still holds the data.
  return !UnitActive();
}

std::string Pruner::UnitPath() {
  auto r = Run(kSystemctlTool, {"show", "-p", "FragmentPath", "--value", kServiceUnit});
  if (r.ok()) {
    std::string path(base::TrimSpace(r.out));
    // systemd reports an empty path for a unit it has not loaded from a file, and /dev/null for a
    // masked one. Both go on to the directory search, as does a failed command.
    if (!path.empty() && path != "/dev/null") return path;
  }
  return pruneUnitPathFromDirs(
      kServiceUnit, {"/etc/systemd/system", "/lib/systemd/system", "/usr/lib/systemd/system"});
}

// True means that a unit file was found and the start command was issued; the command's own
// outcome is not part of the result.
bool Pruner::ServiceStart() {
  if (config::IsDarwin()) {
    struct stat st;
    if (::lstat(config::SystemPath(svcUnitPath()).c_str(), &st) != 0) return false;
    Run(kLaunchctlTool, {"bootstrap", "system", svcUnitPath()});
    return true;
  }
  if (UnitPath().empty()) return false;
  Run(kSystemctlTool, {"start", kServiceUnit});
  return true;
}

// The tunnels, the chain legs and the probe links: every link the daemon makes itself.
std::vector<std::string> Pruner::OwnInterfaces() {
  std::vector<std::string> names;
  Json links = dataplane::ToolJson(runner_, dataplane::kIpTool, {"-j", "link", "show"});
  // Without a usable listing there are no names, so no link is deleted and firewall rules are
  // recognised by their comment tag alone.
  if (!links.is_array()) return names;
  for (const auto& l : links) {
    std::string name = dataplane::JsonText(l, "ifname");
    if (dataplane::OwnIface(name) || name.starts_with(kProbePrefix)) names.push_back(name);
  }
  return names;
}

void Pruner::Firewall(const std::vector<std::string>& ifaces) {
  struct ChainRef {
    const char* table;
    const char* chain;
  };
  constexpr ChainRef kChains[] = {{"filter", "FORWARD"}, {"nat", "POSTROUTING"}};
  if (Has(dataplane::kIptablesTool)) {
    for (const auto& c : kChains) {
      // -S prints rules in the form of the -A commands that would create them, which is what lets
      // pruneIptablesRuleDel turn a line into its -D counterpart.
      auto listing = Run(dataplane::kIptablesTool, {"-t", c.table, "-S", c.chain}).out;
      RunAll(dataplane::kIptablesTool, pruneIptablesRuleDel(c.table, c.chain, listing, ifaces));
    }
  }
  // Runs after the iptables deletions, so these listings show only what those left behind.
  if (Has(dataplane::kNftTool)) {
    // Both listings are taken before any rule goes.
    std::vector<std::string> listings;
    // -a is needed for the handles: nft deletes a rule by its handle, not by its text.
    for (const auto& c : kChains)
      listings.push_back(
          Run(dataplane::kNftTool, {"-j", "-a", "list", "chain", "ip", c.table, c.chain}).out);
    for (const auto& listing : listings)
      RunAll(dataplane::kNftTool, pruneNftRuleDel(listing, ifaces));
  }
}

// The openings of the control port and of the first two hub interface pairs. ufw keeps one rule
// for equal openings, so these cannot be told from an administrator's own.
void Pruner::Ufw() {
  if (!Has(kUfwTool)) return;
  config::Set cfg = config::ServerLoad();
  // With the default ":9443" this deletes the opening "9443/tcp". A port of zero or less skips
  // only this rule, not the ones below.
  if (int64_t p = portFromListen(config::Get(cfg, "TARNVELLE_LISTEN", ":9443")); p > 0)
    Run(kUfwTool, {"delete", "allow", std::to_string(p) + "/tcp"});
  const int64_t base = atoi(config::Get(cfg, "TARNVELLE_HUB_PORT_BASE", "51830"));
  if (base <= 0) return;
  // Two ports for each of two pairs: a base of 51830 covers 51830 to 51833.
  for (int64_t i = 0; i < 4; ++i)
    Run(kUfwTool, {"delete", "allow", std::to_string(base + i) + "/udp"});
}

void Pruner::Network() {
  routes_.TeardownExitPolicy();
  // The multi-hop exits' rules and leg routes, all of them: none is wanted any more.
  routes_.ChainRuleSweep(1, 1, {});
  routes_.ChainTableSweep({});
  // Taken once, before the links go: afterwards they could no longer be listed, yet Firewall still
  // needs their names to find the rules.
  const std::vector<std::string> ifaces = OwnInterfaces();
  for (const std::string& iface : ifaces) {
    // Must come before the link is deleted, while the interface it is given still exists.
    routes_.TeardownSpokeNet(iface);
    Run(dataplane::kIpTool, {"link", "del", "dev", iface});
    logx::Infof(kIfaceRemoved, iface);
  }
  Firewall(ifaces);
  if (Has(dataplane::kNftTool))
    Run(dataplane::kNftTool, {"delete", "table", "ip", std::string(nat::kAltPortTable)});
  Ufw();
}

}  // namespace

// Only builds the commands and runs nothing. A rule qualifies by its comment tag or by naming one
// of `ifaces`. For handle 12 in the filter table's FORWARD chain the result is delete rule ip
// filter FORWARD handle 12. Handles do not shift when other rules go, so the commands hold in
// whatever order they run.
Argvs pruneNftRuleDel(const std::string& listing, const std::vector<std::string>& ifaces) {
  Argvs out;
  for (const Json& rule : dataplane::NftRules(ParseJson(listing))) {
    const std::string handle = RuleHandle(rule);
    if (handle.empty()) continue;
    const bool tagged = dataplane::JsonText(rule, "comment") == dataplane::kHostRuleTag;
    if (!tagged && !NamesInterface(rule, ifaces)) continue;
    out.push_back({"delete", "rule", rule.value("family", "ip"), rule.value("table", ""),
                   rule.value("chain", ""), "handle", handle});
  }
  return out;
}

// Only builds the commands. With qzprobe-1 in `ifaces`, the filter line "-A FORWARD -i qzprobe-1
// -j ACCEPT" becomes "-t filter -D FORWARD -i qzprobe-1 -j ACCEPT".
Argvs pruneIptablesRuleDel(const std::string& table, const std::string& chain,
                           const std::string& listing, const std::vector<std::string>& ifaces) {
  Argvs out;
  std::istringstream lines(listing);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream in(line);
    const std::vector<std::string> w{std::istream_iterator<std::string>(in), {}};
    // Passes over the chain's policy line (-P) and anything else that does not append a rule to
    // this chain.
    if (w.size() < 3 || w[0] != "-A" || w[1] != chain) continue;
    bool ours = false;
    // Starts past "-A" and the chain name, and stops one word early because each test reads the
    // word after the flag.
    for (size_t i = 2; i + 1 < w.size(); ++i) {
      if ((w[i] == "-i" || w[i] == "-o") &&
          std::find(ifaces.begin(), ifaces.end(), w[i + 1]) != ifaces.end())
        ours = true;
      if (w[i] == "--comment" && w[i + 1] == dataplane::kHostRuleTag) ours = true;
    }
    if (!ours) continue;
    // Deletes by full specification rather than by position, so earlier deletions cannot redirect
    // later ones. Duplicate rules each yield a command, and each command removes one copy.
    std::vector<std::string> args = {"-t", table, "-D", chain};
    args.insert(args.end(), w.begin() + 2, w.end());
    out.push_back(std::move(args));
  }
  return out;
}

int64_t portFromListen(const std::string& listen) {
  // The last colon counts, so the IPv6 form "[::1]:9443" gives 9443. Text without a colon is read
  // as a bare port.
  size_t colon = listen.rfind(':');
  return atoi(colon == std::string::npos ? listen : listen.substr(colon + 1));
}

// The first directory that holds the unit wins, so the order of `dirs` is the precedence. The
// check goes through config::SystemPath, but the path returned is the plain one; an empty string
// means not found.
std::string pruneUnitPathFromDirs(const std::string& unit, const std::vector<std::string>& dirs) {
  for (const auto& dir : dirs) {
    std::string path = dir + "/" + unit;
    struct stat st;
    if (::stat(config::SystemPath(path).c_str(), &st) == 0) return path;
  }
  return "";
}

// The runner and the user id are passed in rather than looked up here; cmdPrune supplies the real
// ones.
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
  // Checked after the stop and regardless of --force, which covers only the service. Nothing has
  // been deleted up to here.
  if (DaemonAnswers(socket)) return base::Fail(logx::Format(kDaemonAnswers, socket));
  // The network state goes even when the data cannot.
  if (auto st = cleanupPruneData(data_dir); !st) logx::Warnf("%v", st.error());
  struct stat st;
  const std::string socket_file = config::SystemPath(socket);
  // lstat does not follow links, so a symlink or regular file at this path is left alone. The
  // message appears only once unlink has succeeded.
  if (::lstat(socket_file.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) &&
      ::unlink(socket_file.c_str()) == 0)
    logx::Infof(kSocketRemoved, socket);
  // Must precede ServiceStart: a daemon already running again could have its new links and rules
  // swept away.
  pruner.Network();
  // The start happens inside this call, also when the service was not running before the prune.
  logx::Infof(pruner.ServiceStart() ? kRestarted : kNoUnit);
  logx::Infof(kPruned);
  return base::Ok();
}

void cmdPrune(const std::vector<std::string>& args) {
  if (auto st = RunPrune(args, base::HostRunner(), ::geteuid()); !st)
    logx::Fatalf("%s", st.error().text());
}

}  // namespace tarnvelle::daemon
