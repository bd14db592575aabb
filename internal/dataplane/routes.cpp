#include "dataplane/routes.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "base/text.h"
#include "dataplane/hosttag.h"
#include "ipnet/hostvalue.h"
#include "ipnet/ipnet.h"
#include "logx/logx.h"

namespace tarnvelle::dataplane {
namespace {

using Json = nlohmann::json;

// Logs a refused value once per operation; nothing of the operation runs.
void Refuse(std::string_view op, std::string_view value) {
  logx::Warnf("dp: %s: отклонено значение %q", op, value);
}

bool CheckIface(std::string_view op, const std::string& name) {
  if (ipnet::ValidIfaceName(name)) return true;
  Refuse(op, name);
  return false;
}

// Every IPv4 entry in canonical prefix form. What the exit policy cannot express (an IPv6
// network, which the IPv4 policy never routes into the tunnel anyway, or text that is no
// prefix) is left out with one warning per value for the life of the process, so the rest of
// the policy still stands and a pass every second does not repeat it.
std::vector<std::string> IPv4List(std::string_view op, const std::vector<std::string>& list) {
  static std::mutex mu;
  static std::set<std::string> warned;
  std::vector<std::string> out;
  for (const auto& entry : list) {
    if (auto canonical = ipnet::CanonicalPrefix(entry)) {
      out.push_back(std::move(*canonical));
      continue;
    }
    bool first;
    {
      std::lock_guard lock(mu);
      first = warned.insert(entry).second;
    }
    if (first) {
      logx::Warnf("dp: %s: %q не IPv4-префикс — пропущен, остальная exit-политика ставится", op,
                  entry);
    }
  }
  return out;
}

// Records whether a host network holds the prefix of `key` (network and tunnel); true when it
// did not before, so that the warning comes once each time, not at every pass.
bool NoteHostNetwork(const std::string& key, bool held) {
  static std::mutex mu;
  static std::set<std::string> held_now;
  std::lock_guard lock(mu);
  return held ? held_now.insert(key).second : held_now.erase(key) > 0;
}

std::optional<std::string> Canonical(std::string_view op, const std::string& value) {
  auto canonical = ipnet::CanonicalPrefix(value);
  if (canonical) return *canonical;
  Refuse(op, value);
  return std::nullopt;
}

// A routing table number as `ip` takes it: decimal, no sign, no leading zero, above 0.
bool ValidTable(std::string_view t) {
  uint32_t v = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  return ec == std::errc() && end == t.data() + t.size() && v > 0 && t[0] != '0';
}

// The source of an `ip -j rule` entry as a canonical prefix ("all" is 0.0.0.0/0).
std::string RuleSource(const Json& rule) {
  const std::string src = JsonText(rule, "src");
  if (src == "all") return "0.0.0.0/0";
  std::string text = src;
  if (rule.contains("srclen") && rule["srclen"].is_number_unsigned())
    text.append("/").append(std::to_string(rule["srclen"].get<unsigned>()));
  auto canonical = ipnet::CanonicalPrefix(text);
  return canonical ? *canonical : "";
}

std::string RulePriority(const Json& rule) {
  return rule.contains("priority") && rule["priority"].is_number_unsigned()
             ? std::to_string(rule["priority"].get<uint64_t>())
             : "";
}

// The daemon's two exit-policy rules, matched by their whole selector: a rule of another program
// that merely shares a priority or a table is no match, nor one that selects by anything more (a
// destination, a mark mask, a port, an interface, "not") or carries a protocol of its own. The
// rules are read numerically (`ip -N`), so the main table is "254"; its name is taken as well.
bool IsExitRule(const Json& rule, std::string_view prio, std::string_view fwmark,
                std::string_view table) {
  if (!rule.is_object()) return false;
  for (const auto& [key, value] : rule.items()) {
    const bool ours = key == "priority" || key == "src" || key == "srclen" || key == "fwmark" ||
                      key == "table" || (key == "protocol" && (value == "unspec" || value == "0"));
    if (!ours) return false;
  }
  const std::string have = JsonText(rule, "table");
  return RulePriority(rule) == prio && RuleSource(rule) == "0.0.0.0/0" &&
         JsonText(rule, "fwmark") == fwmark &&
         (have == table || (table == "main" && have == "254"));
}

uint64_t RouteMetric(const Json& route) {
  const auto it = route.find("metric");
  return it != route.end() && it->is_number_unsigned() ? it->get<uint64_t>() : 0;
}

// The route the kernel takes to each network of an `ip -j route` listing, by canonical prefix in
// the order the networks first appear: of several to one network, the one of the lowest metric,
// the first listed among equals. A copy of another would send new connections by a path the host
// does not take. The default route and single addresses are no networks.
std::vector<std::pair<std::string, const Json*>> RoutesInUse(const Json& routes) {
  std::vector<std::pair<std::string, const Json*>> used;
  std::map<std::string, size_t> at;
  for (const auto& r : routes) {
    const std::string dst = JsonText(r, "dst");
    if (dst.find('/') == std::string::npos) continue;
    auto net = ipnet::CanonicalPrefix(dst);
    if (!net) continue;
    auto [it, fresh] = at.try_emplace(*net, used.size());
    if (fresh) {
      used.emplace_back(*net, &r);
    } else if (RouteMetric(r) < RouteMetric(*used[it->second].second)) {
      used[it->second].second = &r;
    }
  }
  return used;
}

// The tunnels' metrics in the exit table: far from 0, which the tunnel default has, and spread
// wide enough that two tunnels' names meet on one only by a rare chance.
constexpr uint32_t kExitMetricBase = 1000;
constexpr uint32_t kExitMetricSpan = 1'000'000;

// The metric of `tun`'s entries as `ip` takes it.
std::string MetricArg(const std::string& tun) { return std::to_string(ExitTableMetric(tun)); }

// `ip route <verb>` of our default route in `table` through `dev`.
std::vector<std::string> DefaultRouteArgs(std::string verb, std::string table,
                                          const std::string& dev) {
  return {"route", std::move(verb),         "table", std::move(table), "0.0.0.0/0", "dev", dev,
          "proto", std::string(kRouteProto)};
}

// The words of `ip` for one path of a main-table route (a route's own, or one of its next hops)
// copied into the exit table: its device and, for a network behind a router, its gateway, since
// copied on-link its addresses would be looked for on the device's own segment. None for a path
// through the tunnel or "lo", or by a gateway that is no IPv4 address.
std::optional<std::vector<std::string>> CopiedHop(const Json& path, const std::string& tun) {
  const std::string dev = JsonText(path, "dev");
  if (dev.empty() || dev == "lo" || dev == tun || !ipnet::ValidIfaceName(dev)) return std::nullopt;
  std::vector<std::string> words{"dev", dev};
  if (path.contains("gateway") || path.contains("via")) {
    const std::string gw = JsonText(path, "gateway");
    uint32_t ip = 0;
    if (!ipnet::ParseIPv4(gw, &ip)) return std::nullopt;
    words.insert(words.end(), {"via", gw});
    const Json flags = path.value("flags", Json::array());
    if (flags.is_array() && std::find(flags.begin(), flags.end(), "onlink") != flags.end())
      words.push_back("onlink");
  }
  return words;
}

// The words of `ip` for every next hop of a multipath route, each with its weight; none when any
// hop cannot be copied, since a share of the network's connections would take another path than
// the host's.
std::optional<std::vector<std::string>> CopiedNextHops(const Json& route, const std::string& tun) {
  const auto hops = route.find("nexthops");
  if (hops == route.end() || !hops->is_array() || hops->empty()) return std::nullopt;
  std::vector<std::string> words;
  for (const auto& h : *hops) {
    auto hop = CopiedHop(h, tun);
    if (!hop) return std::nullopt;
    words.push_back("nexthop");
    words.insert(words.end(), hop->begin(), hop->end());
    if (const auto w = h.find("weight"); w != h.end() && w->is_number_unsigned())
      words.insert(words.end(), {"weight", std::to_string(w->get<uint64_t>())});
  }
  return words;
}

constexpr std::string_view kMarkRulePrio = "100";
constexpr std::string_view kExitRulePrio = "200";
const std::string kMarkingRule = fmt::format(
    "add rule ip mangle PREROUTE ct state established,related meta mark set {} comment \"{}\"",
    kExitMark, kHostRuleTag);

}  // namespace

// ---- helpers ----

std::vector<std::string> HostRouteArgs(const std::string& phys, const std::string& net,
                                       const std::string& gw, const std::string& dest) {
  std::vector<std::string> args{"route", "replace", dest, "dev", phys};
  if (!gw.empty() && !SubnetContains(net, dest)) {
    args.insert(args.end(), {"via", gw});
    if (net.empty() || !SubnetContains(net, gw)) args.push_back("onlink");
  }
  return args;
}

bool SubnetContains(const std::string& cidr, const std::string& addr) {
  const auto slash = cidr.find('/');
  if (slash == std::string::npos) return false;
  auto net = ipnet::CanonicalPrefix(cidr);
  uint32_t base = 0, ip = 0;
  if (!net || !ipnet::ParseIPv4(std::string_view(*net).substr(0, net->find('/')), &base))
    return false;
  if (!ipnet::ParseIPv4(std::string_view(addr).substr(0, addr.find('/')), &ip)) return false;
  const int bits = std::stoi(net->substr(net->find('/') + 1));
  const uint32_t mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
  return (ip & mask) == base;
}

uint32_t ExitTableMetric(std::string_view tun) {
  // The same name gives the same metric in every run, so a restarted daemon or a tunnel made
  // anew finds its entries again.
  return kExitMetricBase + static_cast<uint32_t>(base::Fnv1a64(tun) % kExitMetricSpan);
}

// ---- LinuxRouteOps ----

void LinuxRouteOps::Ip(std::vector<std::string> args) { RunTool(run_, kIpTool, std::move(args)); }

void LinuxRouteOps::Nft(std::string expression) {
  RunTool(run_, kNftTool, {std::move(expression)});
}

bool LinuxRouteOps::HasPolicyRule(std::string_view prio, std::string_view fwmark,
                                  std::string_view table) {
  // Numeric output: a host that names table 100 in rt_tables would print the name.
  const Json rules = ToolJson(run_, kIpTool, {"-N", "-j", "rule", "show"});
  if (!rules.is_array()) return false;
  return std::any_of(rules.begin(), rules.end(),
                     [&](const Json& r) { return IsExitRule(r, prio, fwmark, table); });
}

void LinuxRouteOps::RouteReplace(const std::string& network, const std::string& iface) {
  if (network.empty() || !CheckIface("RouteReplace", iface)) return;
  auto net = Canonical("RouteReplace", network);
  if (!net) return;
  // The main table's default stays the host's: exit traffic goes by the exit policy's own table.
  if (ipnet::IsDefaultRoute(*net)) return Refuse("RouteReplace", network);
  // A host network that came up with exactly this prefix after the subnet was checked (a LAN
  // the host roamed to, a NIC configured by hand) keeps it: the replace would take its route, and
  // a route of ours listed before it would hide it. Ours goes until the network is gone.
  if (const std::string lan = HostNetworkDev(run_, *net, iface); !lan.empty()) {
    if (NoteHostNetwork(*net + " " + iface, true)) {
      logx::Warnf("dp: сеть %s занята интерфейсом хоста %s — в %s не маршрутизирую", *net, lan,
                  iface);
    }
    Ip({"route", "del", *net, "dev", iface});
    return;
  }
  NoteHostNetwork(*net + " " + iface, false);
  Ip({"route", "replace", *net, "dev", iface});
}

std::optional<std::set<std::string>> LinuxRouteOps::RoutesVia(const std::string& iface) {
  if (!CheckIface("RoutesVia", iface)) return std::nullopt;
  const Json routes =
      ToolJson(run_, kIpTool, {"-j", "-4", "route", "show", "table", "main", "dev", iface});
  if (!routes.is_array()) return std::nullopt;
  std::set<std::string> out;
  for (const auto& r : routes) {
    if (const std::string dst = RouteDst(r); !dst.empty()) out.insert(dst);
  }
  return out;
}

void LinuxRouteOps::RouteDel(const std::string& network, const std::string& iface) {
  if (network.empty() || !CheckIface("RouteDel", iface)) return;
  auto net = Canonical("RouteDel", network);
  if (!net) return;
  Ip({"route", "del", *net, "dev", iface});
}

bool LinuxRouteOps::ReplaceIfaceAddr(const std::string& iface, const std::string& addr) {
  if (addr.empty() || !CheckIface("ReplaceIfaceAddr", iface)) return false;
  uint32_t ip = 0;
  if (!ipnet::ParseIPv4(addr, &ip)) {
    Refuse("ReplaceIfaceAddr", addr);
    return false;
  }
  const Json links = ToolJson(run_, kIpTool, {"-j", "-4", "addr", "show", "dev", iface});
  bool up = false, only = false;
  if (links.is_array() && links.size() == 1 && links[0].is_object()) {
    const Json& link = links[0];
    const Json flags = link.value("flags", Json::array());
    up = flags.is_array() && std::find(flags.begin(), flags.end(), "UP") != flags.end();
    const Json info = link.value("addr_info", Json::array());
    only = info.is_array() && info.size() == 1 && info[0].is_object() &&
           JsonText(info[0], "local") == addr && info[0].value("prefixlen", -1) == 32;
  }
  if (only) {
    if (!up) Ip({"link", "set", iface, "up"});
    return false;
  }
  Ip({"-4", "addr", "flush", "dev", iface});
  Ip({"addr", "add", addr + "/32", "dev", iface});
  Ip({"link", "set", iface, "up"});
  return true;
}

void LinuxRouteOps::RunNftMangle() {
  Nft("add table ip mangle");
  Nft("add chain ip mangle PREROUTE { type filter hook prerouting priority -100; }");
  const Json chain = ToolJson(run_, kNftTool, {"-j", "list", "chain", "ip", "mangle", "PREROUTE"});
  // The chain holds the marking rule once, however often the exit is switched on.
  if (TaggedNftHandles(chain, [](const Json&) { return true; }).empty()) Nft(kMarkingRule);
}

void LinuxRouteOps::ExitOn(const std::string& tun, const std::vector<std::string>& host_routes,
                           const std::vector<std::string>& filtered) {
  if (!CheckIface("ExitOn", tun)) return;
  // Without a physical interface no host route keeps the tunnel's own packets out of the
  // tunnel: the default waits for one (the refresh puts it in), and the host's traffic stays on
  // the main table meanwhile.
  if (!DefaultIface().empty()) {
    Ip(DefaultRouteArgs("replace", std::string(kExitTable), tun));
  } else {
    logx::Warnf("dp: exit: нет физического интерфейса — default через %s не ставлю (fail-open)",
                tun);
  }
  RunNftMangle();
  if (!HasPolicyRule(kMarkRulePrio, kExitMark, "main"))
    Ip({"rule", "add", "prio", std::string(kMarkRulePrio), "from", "all", "fwmark",
        std::string(kExitMark), "lookup", "main"});
  if (!HasPolicyRule(kExitRulePrio, "", kExitTable))
    Ip({"rule", "add", "prio", std::string(kExitRulePrio), "from", "all", "lookup",
        std::string(kExitTable)});
  ExitRefresh(tun, host_routes, filtered);
  logx::Infof("dp: exit on (policy: established→main prio100, new→table %s prio200)", kExitTable);
}

bool LinuxRouteOps::ExitRefresh(const std::string& tun, const std::vector<std::string>& host_routes,
                                const std::vector<std::string>& filtered) {
  if (!CheckIface("ExitRefresh", tun)) return true;
  // The tunnel default goes with the device, and a device made anew under the same name leaves
  // the table without one. Added, not replaced: a default another profile's tunnel holds stays
  // its own, so that two exits do not take it from each other at every pass. Not without a
  // physical interface: the host routes that keep the tunnel's own packets (to the hubs) out of
  // the tunnel have nowhere to go, and those packets would loop into it.
  const std::string phys = DefaultIface();
  if (!phys.empty()) {
    Ip(DefaultRouteArgs("add", std::string(kExitTable), tun));
  }
  const auto hosts = IPv4List("ExitRefresh", host_routes);
  const auto nets = IPv4List("ExitRefresh", filtered);
  ApplyHostRoutesTable(tun, phys, hosts);
  auto copied = ApplyPhysSubnetTable(tun);
  ApplyHostRoutesTable(tun, phys, nets);
  // Without the main table it is unknown which copies are stale: none is removed.
  if (!copied) return false;
  std::vector<std::string> wanted = std::move(*copied);
  wanted.insert(wanted.end(), hosts.begin(), hosts.end());
  wanted.insert(wanted.end(), nets.begin(), nets.end());
  // Only this tunnel's entries: another tunnel that carries the default route too keeps its own
  // filtered networks and host routes beside them. The tunnel default, of no tunnel's metric,
  // only ExitOff removes.
  SweepExitTableRoutes(wanted, ExitTableMetric(tun));
  return true;
}

void LinuxRouteOps::ApplyHostRoutesTable(const std::string& tun, const std::string& phys,
                                         const std::vector<std::string>& routes) {
  if (phys.empty()) return;
  const auto [net, gw] = PhysSubnet(phys);
  for (const auto& dest : routes) {
    auto args = HostRouteArgs(phys, net, gw, dest);
    args.erase(args.begin(), args.begin() + 2);
    args.insert(args.begin(), {"route", "replace", "table", std::string(kExitTable)});
    args.insert(args.end(), {"proto", std::string(kRouteProto), "metric", MetricArg(tun)});
    Ip(std::move(args));
  }
}

std::optional<std::vector<std::string>> LinuxRouteOps::ApplyPhysSubnetTable(
    const std::string& tun) {
  std::vector<std::string> copied;
  const Json routes = ToolJson(run_, kIpTool, {"-j", "-4", "route", "show", "table", "main"});
  if (!routes.is_array()) return std::nullopt;
  for (const auto& [net, route] : RoutesInUse(routes)) {
    const Json& r = *route;
    const bool multipath = !r.contains("dev");
    auto paths = multipath ? CopiedNextHops(r, tun) : CopiedHop(r, tun);
    if (!paths) continue;
    std::vector<std::string> args{"route", "replace", "table", std::string(kExitTable), net};
    const std::vector<std::string> tag{"proto", std::string(kRouteProto), "metric", MetricArg(tun)};
    if (multipath) {  // `ip` takes next hops after every other word of the route
      args.insert(args.end(), tag.begin(), tag.end());
      args.insert(args.end(), paths->begin(), paths->end());
    } else {
      args.insert(args.end(), paths->begin(), paths->end());
      args.insert(args.end(), tag.begin(), tag.end());
    }
    Ip(std::move(args));
    copied.push_back(net);
  }
  return copied;
}

void LinuxRouteOps::SweepExitTableRoutes(const std::vector<std::string>& wanted,
                                         std::optional<uint32_t> metric) {
  const Json routes = ExitTableRoutes();
  if (!routes.is_array()) return;
  for (const auto& r : routes) {
    const std::string dst = RouteDst(r);
    if (dst.empty() || std::find(wanted.begin(), wanted.end(), dst) != wanted.end()) continue;
    const uint64_t have = RouteMetric(r);
    if (metric && have != *metric) continue;
    std::vector<std::string> args{
        "route", "del", "table", std::string(kExitTable), dst, "proto", std::string(kRouteProto)};
    if (have != 0) args.insert(args.end(), {"metric", std::to_string(have)});
    Ip(std::move(args));
  }
}

void LinuxRouteOps::ExitOff(const std::string& tun) {
  if (!CheckIface("ExitOff", tun)) return;
  Ip(DefaultRouteArgs("del", std::string(kExitTable), tun));
  // No pass of this tunnel's refreshes its entries any more, while another tunnel's default may
  // keep the table in use: its filtered networks would stay outside that tunnel.
  SweepExitTableRoutes({}, ExitTableMetric(tun));
  SettleExitTableWithoutDefault(tun);
  logx::Infof("dp: exit off (туннельный default убран из ExitTable)");
}

Json LinuxRouteOps::ExitTableRoutes() {
  return ToolJson(run_, kIpTool,
                  {"-j", "-4", "route", "show", "table", std::string(kExitTable), "proto",
                   std::string(kRouteProto)});
}

Json LinuxRouteOps::ExitDefaults() {
  return ToolJson(
      run_, kIpTool,
      {"-j", "-4", "route", "show", "table", std::string(kExitTable), "exact", "0.0.0.0/0"});
}

void LinuxRouteOps::SettleExitTableWithoutDefault(const std::string& gone) {
  const Json defaults = ExitDefaults();
  if (!defaults.is_array() || !defaults.empty()) return;
  // Another tunnel that carries the default route too (its exit table entries are still there)
  // takes the table's default at once: until its next pass put it in, the host's new connections
  // would leave by the uplink instead of by the exit still switched on.
  const Json routes = ExitTableRoutes();
  std::set<uint64_t> metrics;
  if (routes.is_array())
    for (const auto& r : routes) metrics.insert(RouteMetric(r));
  const Json links = metrics.empty() || DefaultIface().empty()
                         ? Json()
                         : ToolJson(run_, kIpTool, {"-j", "link", "show"});
  if (links.is_array()) {
    for (const auto& link : links) {
      const std::string tun = JsonText(link, "ifname");
      if (tun == gone || !ipnet::ValidIfaceName(tun) || !metrics.contains(ExitTableMetric(tun)))
        continue;
      Ip(DefaultRouteArgs("add", std::string(kExitTable), tun));
      logx::Infof("dp: exit: default таблицы %s перешёл к %s", kExitTable, tun);
      return;
    }
  }
  // The rules stay and still send every new connection to the exit table first. Without a
  // default there it carries nothing into a tunnel, but its routes of ours still win over the
  // main table, and nothing refreshes them while no exit is on: after the host moved to another
  // network on the same device, a hub's address would keep the gateway of the network it left,
  // and the tunnels' own packets would go nowhere. The next exit writes them anew.
  SweepExitTableRoutes({}, std::nullopt);
}

bool LinuxRouteOps::HasExitDefault(const std::string& tun) {
  if (!ipnet::ValidIfaceName(tun)) return false;
  const Json routes = ExitDefaults();
  if (!routes.is_array()) return false;
  return std::any_of(routes.begin(), routes.end(),
                     [&](const Json& r) { return JsonText(r, "dev") == tun; });
}

std::string LinuxRouteOps::DefaultIface() { return DefaultPhysIface(run_); }

std::pair<std::string, std::string> LinuxRouteOps::PhysSubnet(const std::string& phys) {
  std::string net, gw;
  if (!ipnet::ValidIfaceName(phys)) return {net, gw};
  const Json links = ToolJson(run_, kIpTool, {"-j", "-4", "addr", "show", "dev", phys});
  if (links.is_array() && !links.empty() && links[0].contains("addr_info") &&
      links[0]["addr_info"].is_array()) {
    for (const auto& a : links[0]["addr_info"]) {
      const std::string local = JsonText(a, "local");
      uint32_t ip = 0;
      if (JsonText(a, "family") != "inet" || !ipnet::ParseIPv4(local, &ip) ||
          !a.contains("prefixlen") || !a["prefixlen"].is_number_unsigned())
        continue;
      net = fmt::format("{}/{}", local, a["prefixlen"].get<unsigned>());
      break;
    }
  }
  const Json routes = ToolJson(run_, kIpTool, {"-j", "-4", "route", "show", "default"});
  if (routes.is_array()) {
    // A multipath default names its gateways among its next hops: the one by `phys` is taken.
    for (const auto& r : routes) {
      const auto hops = RouteHops(r);
      const auto hop =
          std::find_if(hops.begin(), hops.end(), [&](const auto& h) { return h.first == phys; });
      if (hop == hops.end()) continue;
      uint32_t ip = 0;
      if (ipnet::ParseIPv4(hop->second, &ip)) gw = hop->second;
      break;
    }
  }
  return {net, gw};
}

void LinuxRouteOps::AddHostRoute(const std::string& ip, const std::string& phys) {
  if (!CheckIface("AddHostRoute", phys)) return;
  auto dest = Canonical("AddHostRoute", ip);
  if (!dest) return;
  const auto [net, gw] = PhysSubnet(phys);
  auto args = HostRouteArgs(phys, net, gw, *dest);
  args.insert(args.end(), {"proto", std::string(kRouteProto)});
  Ip(std::move(args));
}

void LinuxRouteOps::DelHostRoute(const std::string& ip, const std::string&) {
  auto dest = Canonical("DelHostRoute", ip);
  if (!dest) return;
  // Scoped to the daemon's protocol: a route of the same destination that another program made
  // stays.
  Ip({"route", "del", *dest, "proto", std::string(kRouteProto)});
}

bool LinuxRouteOps::HasHostRoute(const std::string&, const std::string&) { return true; }

void LinuxRouteOps::TeardownSpokeNet(const std::string& iface) {
  if (iface.empty() || !CheckIface("TeardownSpokeNet", iface)) return;
  RunCmds(run_, {
                    {kResolvectlTool, {"revert", iface}},
                    {kIpTool, DefaultRouteArgs("del", std::string(kExitTable), iface)},
                    {kIpTool, {"route", "flush", "dev", iface}},
                });
  SweepExitTableRoutes({}, ExitTableMetric(iface));
  SettleExitTableWithoutDefault(iface);
}

void LinuxRouteOps::TeardownExitPolicy() {
  const auto rules = RunTool(run_, kIpTool, {"-N", "-j", "rule", "show"});
  const auto mangle = RunTool(run_, kNftTool, {"-j", "-a", "list", "table", "ip", "mangle"});
  const auto routes = RunTool(run_, kIpTool,
                              {"-j", "-4", "route", "show", "table", std::string(kExitTable),
                               "proto", std::string(kRouteProto)});
  RunCmds(run_, ExitPolicyTeardownCmds(rules.ok() ? rules.out : "", mangle.ok() ? mangle.out : "",
                                       routes.ok() ? routes.out : ""));
  logx::Infof("dp: exit policy снят (ip rule 100/200, nft mangle, ExitTable очищена)");
}

void LinuxRouteOps::ChainRuleAdd(int prio, const std::string& source, const std::string& table) {
  auto src = Canonical("ChainRuleAdd", source);
  if (!src || prio <= 0) return;
  if (!ValidTable(table)) return Refuse("ChainRuleAdd", table);
  const Json rules = ToolJson(run_, kIpTool, {"-N", "-j", "rule", "show"});
  if (rules.is_array() && std::any_of(rules.begin(), rules.end(), [&](const Json& r) {
        return RuleSource(r) == *src && JsonText(r, "table") == table;
      }))
    return;
  Ip({"rule", "add", "prio", std::to_string(prio), "from", *src, "lookup", table, "protocol",
      std::string(kRouteProto)});
  logx::Infof("dp: chain rule prio=%d from %s → table %s", prio, source, table);
}

void LinuxRouteOps::ChainRuleDel(int prio, const std::string& source, const std::string& table) {
  auto src = Canonical("ChainRuleDel", source);
  if (!src || prio <= 0) return;
  if (!ValidTable(table)) return Refuse("ChainRuleDel", table);
  // Only the daemon's own rule: a same-looking rule of another program stays.
  Ip({"rule", "del", "prio", std::to_string(prio), "from", *src, "lookup", table, "protocol",
      std::string(kRouteProto)});
  logx::Infof("dp: chain rule del prio=%d from %s → table %s", prio, source, table);
}

void LinuxRouteOps::ChainTableApply(int table, const std::string& leg) {
  if (table <= 0 || !CheckIface("ChainTableApply", leg)) return;
  Ip(DefaultRouteArgs("replace", std::to_string(table), leg));
}

void LinuxRouteOps::ChainTableSweep(const std::map<int, std::string>& wanted) {
  const Json routes =
      ToolJson(run_, kIpTool,
               {"-j", "-4", "route", "show", "table", "all", "proto", std::string(kRouteProto)});
  if (!routes.is_array()) return;
  for (const auto& r : routes) {
    const std::string leg = JsonText(r, "dev");
    const std::string table_text = r.contains("table") && r["table"].is_string()
                                       ? r["table"].get<std::string>()
                                       : (r.contains("table") && r["table"].is_number_unsigned()
                                              ? std::to_string(r["table"].get<uint64_t>())
                                              : "");
    if (!leg.starts_with("qzchn") || !ipnet::ValidIfaceName(leg) || !ValidTable(table_text) ||
        RouteDst(r) != "0.0.0.0/0")
      continue;
    const int table = std::stoi(table_text);
    if (wanted.contains(table)) continue;
    Ip(DefaultRouteArgs("del", table_text, leg));
    logx::Infof("dp: chain table sweep: table %d (dev %s) снят", table, leg);
  }
}

void LinuxRouteOps::ChainRuleSweep(int prio_from, int table_from,
                                   const std::set<std::string>& keep) {
  // Numeric output: tables and protocols as numbers, whatever names the host gives them.
  const Json rules =
      ToolJson(run_, kIpTool, {"-N", "-j", "rule", "show", "protocol", std::string(kRouteProto)});
  if (!rules.is_array()) return;
  for (const auto& r : rules) {
    // A chain rule selects by its source alone; anything more is not one of ours.
    if (!r.is_object()) continue;
    bool plain = true;
    for (const auto& [k, v] : r.items()) {
      if (k != "priority" && k != "src" && k != "srclen" && k != "table" && k != "protocol") {
        plain = false;
      }
    }
    const std::string prio = RulePriority(r), src = RuleSource(r), table = JsonText(r, "table");
    if (!plain || JsonText(r, "protocol") != kRouteProto || prio.empty() || src.empty() ||
        src == "0.0.0.0/0" || !ValidTable(table)) {
      continue;
    }
    const int64_t p = std::stoll(prio), t = std::stoll(table);
    if (p < prio_from || t < table_from) continue;
    if (keep.contains(fmt::format("{}:{}:{}", p, src, t))) continue;
    Ip({"rule", "del", "prio", prio, "from", src, "lookup", table, "protocol",
        std::string(kRouteProto)});
    logx::Infof("dp: chain rule sweep: prio=%s from %s → table %s снят", prio, src, table);
  }
}

// ---- teardown lists ----

std::vector<TeardownCmd> ExitPolicyTeardownCmds(const std::string& rules_json,
                                                const std::string& mangle_json,
                                                const std::string& exit_routes_json) {
  std::vector<TeardownCmd> cmds;
  const Json rules = Json::parse(rules_json, nullptr, false);
  if (rules.is_array()) {
    for (const auto& r : rules) {
      if (IsExitRule(r, kMarkRulePrio, kExitMark, "main"))
        cmds.push_back({kIpTool,
                        {"rule", "del", "prio", std::string(kMarkRulePrio), "from", "all", "fwmark",
                         std::string(kExitMark), "lookup", "main"}});
      else if (IsExitRule(r, kExitRulePrio, "", kExitTable))
        cmds.push_back({kIpTool,
                        {"rule", "del", "prio", std::string(kExitRulePrio), "from", "all", "lookup",
                         std::string(kExitTable)}});
    }
  }

  const Json mangle = Json::parse(mangle_json, nullptr, false);
  bool has_chain = false, foreign_in_chain = false, foreign_in_table = false;
  if (mangle.is_object() && mangle.contains("nftables") && mangle["nftables"].is_array()) {
    for (const auto& item : mangle["nftables"]) {
      if (!item.is_object() || item.contains("metainfo") || item.contains("table")) continue;
      if (item.contains("chain")) {
        if (JsonText(item["chain"], "name") == "PREROUTE")
          has_chain = true;
        else
          foreign_in_table = true;
      } else if (item.contains("rule")) {
        if (JsonText(item["rule"], "chain") == "PREROUTE" &&
            JsonText(item["rule"], "comment") != kHostRuleTag)
          foreign_in_chain = true;
      } else {
        foreign_in_table = true;  // a set, map, flow table or object of another program
      }
    }
  }
  for (const auto& h : TaggedNftHandles(
           mangle, [](const Json& rule) { return JsonText(rule, "chain") == "PREROUTE"; }))
    cmds.push_back({kNftTool, {"delete", "rule", "ip", "mangle", "PREROUTE", "handle", h}});
  if (has_chain && !foreign_in_chain) {
    cmds.push_back({kNftTool, {"delete", "chain", "ip", "mangle", "PREROUTE"}});
    if (!foreign_in_table) cmds.push_back({kNftTool, {"delete", "table", "ip", "mangle"}});
  }

  const Json routes = Json::parse(exit_routes_json, nullptr, false);
  if (routes.is_array()) {
    for (const auto& r : routes) {
      const std::string dst = RouteDst(r);
      if (!dst.empty())
        cmds.push_back({kIpTool,
                        {"route", "del", "table", std::string(kExitTable), dst, "proto",
                         std::string(kRouteProto)}});
    }
  }
  return cmds;
}

void RunCmds(base::Runner& runner, const std::vector<TeardownCmd>& cmds) {
  for (const auto& c : cmds) RunTool(runner, c.tool, c.args);
}

std::optional<uint64_t> LinuxRouteOps::NetGeneration() {
  if (!watch_) return std::nullopt;
  return watch_->Generation();
}

// ---- the process-wide operations ----

namespace {
std::atomic<RouteOps*> g_route_ops{nullptr};
}  // namespace

RouteOps& Routes() {
  static LinuxRouteOps host(base::HostRunner(), NetWatch::Open());
  RouteOps* ops = g_route_ops.load();
  return ops ? *ops : host;
}

void SetRouteOps(RouteOps* ops) { g_route_ops.store(ops); }

void TeardownExitPolicy() { Routes().TeardownExitPolicy(); }
void TeardownSpokeNet(const std::string& iface) { Routes().TeardownSpokeNet(iface); }
std::string DefaultIface() { return Routes().DefaultIface(); }
void DelHostRoute(const std::string& ip, const std::string& phys) {
  Routes().DelHostRoute(ip, phys);
}
void ChainRuleAdd(int prio, const std::string& source, const std::string& table) {
  Routes().ChainRuleAdd(prio, source, table);
}
void ChainRuleDel(int prio, const std::string& source, const std::string& table) {
  Routes().ChainRuleDel(prio, source, table);
}
void ChainTableApply(int table, const std::string& leg) { Routes().ChainTableApply(table, leg); }
void ChainTableSweep(const std::map<int, std::string>& wanted) { Routes().ChainTableSweep(wanted); }
void ChainRuleSweep(int prio_from, int table_from, const std::set<std::string>& keep) {
  Routes().ChainRuleSweep(prio_from, table_from, keep);
}

}  // namespace tarnvelle::dataplane
