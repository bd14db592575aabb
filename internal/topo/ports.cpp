// Interface names, the port scheme and the environment's chain bases.
#include <fmt/format.h>

#include "config/config.h"
#include "topo/generator.h"
#include "topo/view.h"

namespace tarnvelle::topo {

namespace {

constexpr std::string_view kPrefix = "tarnvelle";

// Every key read here is also one of Generator::environmentInputs, or a kept answer would miss
// its change.
int64_t envInt(std::string_view key, int64_t def) {
  const auto v = config::ParseInt(config::Env(key));
  return v ? *v : def;
}

// A port that WireGuard can bind, or 0 ("none could be derived").
int64_t PortOrZero(int64_t p) { return p >= 1 && p <= 65535 ? p : 0; }

}  // namespace

int64_t IfaceIndex(std::string_view iface) {
  if (!iface.starts_with(kPrefix)) return 0;
  int64_t n = 0;
  for (char c : iface.substr(kPrefix.size())) {
    if (c < '0' || c > '9' || n > 1'000'000) break;
    n = n * 10 + (c - '0');
  }
  return n;
}

std::string PlainFor(std::string_view iface) {
  if (!iface.starts_with(kPrefix)) return "tarnvelle1";
  return fmt::format("tarnvelle{}", IfaceIndex(iface) + 1);
}

int64_t View::hubPortFor(std::string_view iface, std::string_view mode) const {
  const int64_t idx = IfaceIndex(iface);
  return PortOrZero(mode == "plain" ? hubPortBase() + idx - 1 : hubPortBase() + idx + 1);
}

int64_t SpokeListenPort(std::string_view wg_addr, std::string_view iface) {
  const auto v4 = AsIPv4(wg_addr.substr(0, wg_addr.find('/')));
  if (!v4) return 0;
  std::string_view name = iface;
  if (name.empty()) name = "tarnvelle0";
  if (!name.starts_with(kPrefix)) return 0;
  const int64_t idx = IfaceIndex(name);
  if (idx > 48) return 0;
  const int64_t last = std::stoll(v4->substr(v4->rfind('.') + 1));
  return 20000 + 256 * idx + last;
}

int64_t ChainPortBase() {
  const int64_t v = envInt("TARNVELLE_CHAIN_PORT_BASE", 51900);
  return v >= 1 && v <= 65535 ? v : 51900;
}
int64_t ChainTableBase() { return envInt("TARNVELLE_CHAIN_TABLE_BASE", 200); }
int64_t ChainRulePrioBase() { return envInt("TARNVELLE_CHAIN_RULE_PRIO_BASE", 50); }

int64_t KeepaliveS() {
  const int64_t v = envInt("TARNVELLE_KEEPALIVE_S", 5);
  return v > 0 ? v : 5;
}

}  // namespace tarnvelle::topo
