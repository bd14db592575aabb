// Running the host's network tools for the route, NAT and exit-policy code: each tool by its
// fixed directories, its state read back from JSON (`ip -j`, `nft -j`), never by matching text.
//
// Every function is safe from any thread; each runs its commands through the runner it is given.
#pragma once

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/exec.h"

namespace tarnvelle::dataplane {

struct HostTool {
  std::string_view name;
  base::ToolDirs dirs;
};
inline constexpr HostTool kIpTool{"ip", base::kSystemDirs};
inline constexpr HostTool kNftTool{"nft", base::kSbinDirs};
inline constexpr HostTool kSysctlTool{"sysctl", base::kSbinDirs};
inline constexpr HostTool kIptablesTool{"iptables", base::kSbinDirs};
inline constexpr HostTool kResolvectlTool{"resolvectl", base::kBinDirs};

// Runs the tool; a tool that cannot be started gives exit code -1 and no output. `timeout`
// replaces the command's default limit.
base::CommandResult RunTool(base::Runner& runner, const HostTool& tool,
                            std::vector<std::string> args,
                            std::optional<std::chrono::milliseconds> timeout = std::nullopt);

// The tool's standard output parsed as JSON; null when it failed or printed no JSON.
nlohmann::json ToolJson(base::Runner& runner, const HostTool& tool, std::vector<std::string> args);

// The text of `key` in a JSON object; empty when absent or not a text.
std::string JsonText(const nlohmann::json& obj, std::string_view key);

// The rule objects of an `nft -j` listing, in order.
std::vector<nlohmann::json> NftRules(const nlohmann::json& listing);
// Handles of the listed rules that carry the daemon's tag and satisfy `match`.
std::vector<std::string> TaggedNftHandles(
    const nlohmann::json& listing, const std::function<bool(const nlohmann::json& rule)>& match);

// The (device, gateway) pairs an `ip -j` route leaves by, in order: its own, or those of its next
// hops for a multipath route, which prints no device of its own. Either text may be empty.
std::vector<std::pair<std::string, std::string>> RouteHops(const nlohmann::json& route);

// The physical interface: the first device among the default routes' hops (`RouteHops`) whose
// name does not begin with "tarnvelle" (the daemon's own tunnels); empty when there is none.
std::string DefaultPhysIface(base::Runner& runner);

// Whether `dev` is one of the devices the daemon makes itself: spoke and hub tunnels, chain legs.
inline bool OwnIface(std::string_view dev) {
  return dev.starts_with("tarnvelle") || dev.starts_with("qzchn");
}

// The host network that holds exactly the prefix `net` in the main table: the device of a route
// to it through neither `iface` nor another device of the daemon's (a LAN that came up inside the
// cluster's subnet, say). Empty when there is none, when `net` is no IPv4 prefix, or when the
// table cannot be read.
std::string HostNetworkDev(base::Runner& runner, std::string_view net, const std::string& iface);

// A route destination as `ip -j` prints it ("default", "10.0.0.5", "10.0.0.0/8") in canonical
// prefix form; empty for anything else.
std::string RouteDst(const nlohmann::json& route);

}  // namespace tarnvelle::dataplane
