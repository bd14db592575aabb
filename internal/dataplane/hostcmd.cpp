#include "dataplane/hostcmd.h"

#include "dataplane/hosttag.h"
#include "ipnet/ipnet.h"

namespace tarnvelle::dataplane {

base::CommandResult RunTool(base::Runner& runner, const HostTool& tool,
                            std::vector<std::string> args,
                            std::optional<std::chrono::milliseconds> timeout) {
  base::Command cmd{.dirs = tool.dirs};
  if (timeout) cmd.timeout = *timeout;
  cmd.argv.reserve(args.size() + 1);
  cmd.argv.emplace_back(tool.name);
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  auto res = runner.Run(cmd);
  return res ? *res : base::CommandResult{};
}

nlohmann::json ToolJson(base::Runner& runner, const HostTool& tool, std::vector<std::string> args) {
  const auto res = RunTool(runner, tool, std::move(args));
  if (!res.ok()) return nullptr;
  return nlohmann::json::parse(res.out, nullptr, /*allow_exceptions=*/false);
}

std::string JsonText(const nlohmann::json& obj, std::string_view key) {
  if (!obj.is_object()) return "";
  const auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

std::vector<nlohmann::json> NftRules(const nlohmann::json& listing) {
  std::vector<nlohmann::json> rules;
  if (!listing.is_object() || !listing.contains("nftables") || !listing["nftables"].is_array())
    return rules;
  for (const auto& item : listing["nftables"])
    if (item.is_object() && item.contains("rule") && item["rule"].is_object())
      rules.push_back(item["rule"]);
  return rules;
}

std::vector<std::string> TaggedNftHandles(
    const nlohmann::json& listing, const std::function<bool(const nlohmann::json& rule)>& match) {
  std::vector<std::string> handles;
  for (const auto& rule : NftRules(listing)) {
    if (JsonText(rule, "comment") != kHostRuleTag) continue;
    if (!rule.contains("handle") || !rule["handle"].is_number_unsigned()) continue;
    if (match(rule)) handles.push_back(std::to_string(rule["handle"].get<uint64_t>()));
  }
  return handles;
}

std::vector<std::pair<std::string, std::string>> RouteHops(const nlohmann::json& route) {
  std::vector<std::pair<std::string, std::string>> hops;
  if (!route.is_object()) return hops;
  if (route.contains("dev")) {
    hops.emplace_back(JsonText(route, "dev"), JsonText(route, "gateway"));
  } else if (const auto nh = route.find("nexthops"); nh != route.end() && nh->is_array()) {
    for (const auto& h : *nh) hops.emplace_back(JsonText(h, "dev"), JsonText(h, "gateway"));
  }
  return hops;
}

std::string DefaultPhysIface(base::Runner& runner) {
  const auto routes = ToolJson(runner, kIpTool, {"-j", "-4", "route", "show", "default"});
  if (!routes.is_array()) return "";
  for (const auto& r : routes) {
    for (const auto& [dev, gw] : RouteHops(r))
      if (!dev.empty() && !dev.starts_with("tarnvelle")) return dev;
  }
  return "";
}

std::string HostNetworkDev(base::Runner& runner, std::string_view net, const std::string& iface) {
  const auto canonical = ipnet::CanonicalPrefix(net);
  if (!canonical) return "";
  const auto routes = ToolJson(runner, kIpTool,
                               {"-j", "-4", "route", "show", "table", "main", "exact", *canonical});
  if (!routes.is_array()) return "";
  for (const auto& r : routes) {
    if (RouteDst(r) != *canonical) continue;
    for (const auto& [dev, gw] : RouteHops(r))
      if (!dev.empty() && dev != iface && !OwnIface(dev)) return dev;
  }
  return "";
}

std::string RouteDst(const nlohmann::json& route) {
  const std::string dst = JsonText(route, "dst");
  if (dst == "default") return "0.0.0.0/0";
  auto canonical = ipnet::CanonicalPrefix(dst);
  return canonical ? *canonical : "";
}

}  // namespace tarnvelle::dataplane
