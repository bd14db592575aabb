#include "config/cluster_keys.h"

#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>

#include "base/text.h"

namespace tarnvelle::config {
namespace {

constexpr std::string_view D = kClusterDynamic;
constexpr std::string_view R = kClusterReconnect;

constexpr ClusterKey kTable[] = {
    {"TARNVELLE_P2P_FALLBACK_S", "30", D},
    {"TARNVELLE_P2P_RX_WINDOW_S", "15", D},
    {"TARNVELLE_P2P_RX_STALE_S", "5", D},
    {"TARNVELLE_P2P_IDLE_TTL_S", "60", D},
    {"TARNVELLE_P2P_PROBE_S", "5", D},
    {"TARNVELLE_P2P_PROBE_K", "2", D},
    {"TARNVELLE_P2P_RETRY_S", "60", D},
    {"TARNVELLE_P2P_HS_FRESH_S", "300", D},
    {"TARNVELLE_P2P_PULSE_S", "3", D},
    {"TARNVELLE_P2P_BACKOFF_MAX_S", "1800", D},
    {"TARNVELLE_BFD_ENABLED", "0", D},
    {"TARNVELLE_BFD_INTERVAL_MS", "500", D},
    {"TARNVELLE_BFD_LOSS", "3", D},
    {"TARNVELLE_EXIT_WINDOW", "10", D},
    {"TARNVELLE_EXIT_FACTOR", "1.5", D},
    {"TARNVELLE_EXIT_FLOOR_MS", "2", D},
    {"TARNVELLE_EXIT_K", "3", D},
    {"TARNVELLE_EXIT_COOLDOWN_S", "60", D},
    {"TARNVELLE_EXIT_GRACE_S", "180", D},
    {"TARNVELLE_EXIT_GRACE_FAST_S", "15", D},
    {"TARNVELLE_EXIT_PROBE_ADDR", "1.1.1.1", D},
    {"TARNVELLE_EXIT_PROBE_INTERVAL_S", "15", D},
    {"TARNVELLE_EXIT_PROBE_K", "3", D},
    {"TARNVELLE_EXIT_PROBATION_S", "45", D},
    {"TARNVELLE_EXIT_DEFAULT", "deny", D},
    {"TARNVELLE_CHAIN_MAX_HOPS", "4", D},
    {"TARNVELLE_CHAIN_FALLBACK", "direct", D},
    {"TARNVELLE_CHAIN_COOLDOWN_S", "15", D},
    {"TARNVELLE_CHAIN_GRACE_S", "180", D},
    {"TARNVELLE_CHAIN_GRACE_FAST_S", "15", D},
    {"TARNVELLE_CHAIN_RX_WINDOW_S", "15", D},
    {"TARNVELLE_CHAIN_PROBE_ADDR", "", D},
    {"TARNVELLE_CHAIN_PROBE_INTERVAL_S", "15", D},
    {"TARNVELLE_CHAIN_PROBE_K", "3", D},
    {"TARNVELLE_CHAINS_SUPPORT", "1", D},
    {"TARNVELLE_WG_SUBNET", "10.99.0.0/24", R},
    {"TARNVELLE_DOMAIN", "tarnvelle", R},
};
static_assert(std::size(kTable) == 37);

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A finite 64-bit number in decimal or exponent form.
bool IsNumber(std::string_view v) {
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) v.remove_prefix(1);
  if (v.empty() || v[0] == '+' || v[0] == '-') return false;
  for (char c : v) {
    if (!IsDigit(c) && c != '.' && c != 'e' && c != 'E' && c != '+' && c != '-') return false;
  }
  double d;
  auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  return ec == std::errc() && ptr == v.data() + v.size() && std::isfinite(d);
}

bool IsDnsLabel(std::string_view v) {
  if (v.empty() || v.size() >= 64 || v[0] == '-') return false;
  return std::all_of(v.begin(), v.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || IsDigit(c) || c == '-'; });
}

// An IPv4 address with a prefix length of 1 to 32; host bits may be set. IPv6 is refused because
// tunnel addresses are allocated from IPv4 subnets only: such a value would stop allocation on
// every node of the cluster. A length of 0 is refused because the cluster subnet is routed into
// every tunnel: as a default route it would take every host's uplink.
bool IsIPv4Subnet(std::string_view v) {
  size_t slash = v.find('/');
  if (slash == std::string_view::npos) return false;
  std::string addr(v.substr(0, slash));
  std::string_view bits = v.substr(slash + 1);
  in_addr a;
  if (::inet_pton(AF_INET, addr.c_str(), &a) != 1) return false;
  if (bits.empty() || bits.size() > 3 || !std::all_of(bits.begin(), bits.end(), IsDigit)) {
    return false;
  }
  int n = 0;
  std::from_chars(bits.data(), bits.data() + bits.size(), n);
  return n >= 1 && n <= 32;
}

// Host and port by the usual rules (IPv6 hosts in brackets, the port may be empty), or a bare
// host without any ":".
bool IsHostPort(std::string_view v) {
  size_t i = v.rfind(':');
  if (i == std::string_view::npos) return true;
  size_t j = 0, k = 0;
  if (v[0] == '[') {
    size_t end = v.find(']');
    if (end == std::string_view::npos) return false;
    if (end + 1 == v.size()) return false;  // no port
    if (end + 1 != i) return false;         // too many colons, or text between "]" and ":"
    j = 1;
    k = end + 1;
  } else {
    if (v.substr(0, i).find(':') != std::string_view::npos) return false;  // too many colons
  }
  if (v.substr(j).find('[') != std::string_view::npos) return false;
  if (v.substr(k).find(']') != std::string_view::npos) return false;
  return true;
}

}  // namespace

std::span<const ClusterKey> ClusterKeyTable() { return kTable; }

const std::map<std::string, ClusterCategory, std::less<>>& clusterLevelKeys() {
  static const auto* m = [] {
    auto* out = new std::map<std::string, ClusterCategory, std::less<>>();
    for (const auto& k : kTable) out->emplace(k.key, k.category);
    return out;
  }();
  return *m;
}

const std::map<std::string, std::string, std::less<>>& clusterLevelDefaults() {
  static const auto* m = [] {
    auto* out = new std::map<std::string, std::string, std::less<>>();
    for (const auto& k : kTable) out->emplace(k.key, k.def);
    return out;
  }();
  return *m;
}

// Both maps exist before any other task starts.
[[maybe_unused]] const bool tables_built = (clusterLevelKeys(), clusterLevelDefaults(), true);

bool IsClusterLevelKey(std::string_view key) { return clusterLevelKeys().contains(key); }

ClusterCategory ClusterCategoryOf(std::string_view key) {
  auto it = clusterLevelKeys().find(key);
  return it == clusterLevelKeys().end() ? ClusterCategory() : it->second;
}

std::string ClusterDefault(std::string_view key) {
  auto it = clusterLevelDefaults().find(key);
  return it == clusterLevelDefaults().end() ? std::string() : it->second;
}

std::map<std::string, ClusterCategory, std::less<>> ClusterLevelKeys() {
  return clusterLevelKeys();
}

std::vector<std::string> SortedClusterKeys() {
  std::vector<std::string> keys;
  for (const auto& [k, _] : clusterLevelKeys()) keys.push_back(k);  // std::map is byte-ordered
  return keys;
}

std::string ClusterConfigMetaKey(std::string_view key) {
  return "cluster_config." + std::string(key);
}

std::string ClusterConfigNextMetaKey(std::string_view key) {
  return "cluster_config." + std::string(key) + ".next";
}

std::string ClusterConfigStagedMetaKey(std::string_view key, std::string_view node) {
  return "cluster_config.staged." + std::string(key) + ":" + std::string(node);
}

base::Status ValidateClusterValue(std::string_view key, std::string_view value) {
  if (!IsClusterLevelKey(key)) {
    return base::Failf(
        "cluster config: {} не является кластерным параметром (instance-level или неизвестен)",
        base::Quote(key));
  }
  if (value.empty()) return base::Failf("cluster config: {}: пустое значение", key);
  std::string q = base::Quote(value);
  if (key == "TARNVELLE_DOMAIN") {
    if (!IsDnsLabel(value)) {
      return base::Failf("cluster config: {}: {} не DNS-label ([a-z0-9][a-z0-9-]* ≤63)", key, q);
    }
  } else if (key == "TARNVELLE_WG_SUBNET") {
    if (!IsIPv4Subnet(value))
      return base::Failf("cluster config: {}: невалидная подсеть {}", key, q);
  } else if (key == "TARNVELLE_EXIT_FACTOR" || key == "TARNVELLE_EXIT_FLOOR_MS") {
    if (!IsNumber(value)) {
      return base::Failf("cluster config: {}: нужен числовой параметр, получено {}", key, q);
    }
  } else if (key == "TARNVELLE_EXIT_DEFAULT") {
    if (value != "allow" && value != "deny") {
      return base::Failf("cluster config: {}: нужно allow|deny, получено {}", key, q);
    }
  } else if (key == "TARNVELLE_CHAINS_SUPPORT") {
    if (value != "0" && value != "1") {
      return base::Failf("cluster config: {}: нужно 0|1, получено {}", key, q);
    }
  } else if (key == "TARNVELLE_CHAIN_FALLBACK") {
    if (value != "direct" && value != "deny") {
      return base::Failf("cluster config: {}: нужно direct|deny, получено {}", key, q);
    }
  } else if (key == "TARNVELLE_EXIT_PROBE_ADDR" || key == "TARNVELLE_CHAIN_PROBE_ADDR") {
    if (!IsHostPort(value)) return base::Failf("cluster config: {}: неверный host:port {}", key, q);
  } else if (!ParseInt(value)) {
    return base::Failf("cluster config: {}: нужен целый параметр, получено {}", key, q);
  }
  return base::Ok();
}

std::vector<std::pair<std::string, std::string>> ClusterSeedValues(const Set& m) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& key : SortedClusterKeys()) {
    std::string v = Get(m, key, ClusterDefault(key));
    if (v.empty() || !ValidateClusterValue(key, v)) continue;
    out.emplace_back(key, std::move(v));
  }
  return out;
}

}  // namespace tarnvelle::config
