/*
 * Turns a fixed table of tunables into a report and checks the values against each other. Items
 * looks up each row's key and falls back to the row's default; Checks then finds the values it
 * needs by name in the list it is given and never reads the configuration itself. The names in the
 * table and in Checks must therefore match exactly, since a name that is not found reads as 0
 * without an error.
 */
#include "timers/timers.h"

#include <fmt/format.h>

#include "config/config.h"

namespace tarnvelle::timers {
namespace {

// One row of the table. The unit is only passed on for display: nothing converts by it, so def and
// the configured value must both already be in that unit.
struct Tunable {
  const char* group;
  const char* name;
  const char* key;
  const char* unit;
  int64_t def;
};

// The report's own defaults; three of them (BFD_INTERVAL_MS, P2P_RETRY_S, CHAIN_GRACE_S) differ
// from the cluster-level defaults of the same keys, and an unconfigured key shows these.
constexpr Tunable kTunables[] = {
    {"p2p", "rekey_after", "TARNVELLE_P2P_REKEY_AFTER_S", "s", 120},
    {"p2p", "handshake_retry", "TARNVELLE_P2P_RETRY_S", "s", 25},
    {"p2p", "handshake_retry_keyless", "TARNVELLE_P2P_KEYLESS_RETRY_S", "s", 2},
    {"p2p", "rx_stale", "TARNVELLE_P2P_RX_STALE_S", "s", 5},
    {"p2p", "hold_after_roam", "TARNVELLE_P2P_HOLD_S", "s", 15},
    {"p2p", "hub_sock_min_age", "TARNVELLE_HUB_SOCK_MIN_AGE_S", "s", 60},
    {"p2p", "hub_sock_idle", "TARNVELLE_HUB_SOCK_IDLE_S", "s", 45},
    {"p2p", "hub_sock_tick", "TARNVELLE_HUB_SOCK_TICK_S", "s", 5},
    {"p2p", "hub_sock_rotate_min", "TARNVELLE_HUB_SOCK_ROTATE_MIN_S", "s", 60},
    {"bfd", "interval", "TARNVELLE_BFD_INTERVAL_MS", "ms", 1000},
    {"bfd", "loss", "TARNVELLE_BFD_LOSS", "count", 3},
    {"exit", "exit_window", "TARNVELLE_EXIT_WINDOW", "count", 10},
    {"exit", "exit_cooldown", "TARNVELLE_EXIT_COOLDOWN_S", "s", 60},
    {"exit", "exit_grace", "TARNVELLE_EXIT_GRACE_S", "s", 180},
    {"exit", "exit_grace_fast", "TARNVELLE_EXIT_GRACE_FAST_S", "s", 15},
    {"exit", "exit_live_k", "TARNVELLE_EXIT_LIVE_K", "count", 3},
    {"exit", "exit_probe_interval", "TARNVELLE_EXIT_PROBE_INTERVAL_S", "s", 15},
    {"exit", "exit_probe_k", "TARNVELLE_EXIT_PROBE_K", "count", 3},
    {"exit", "exit_probation", "TARNVELLE_EXIT_PROBATION_S", "s", 45},
    {"exit", "exit_switch_margin", "TARNVELLE_EXIT_SWITCH_MARGIN_MS", "ms", 40},
    {"chain", "chain_grace", "TARNVELLE_CHAIN_GRACE_S", "s", 15},
    {"chain", "chain_cooldown", "TARNVELLE_CHAIN_COOLDOWN_S", "s", 15},
    {"chain", "chain_max_hops", "TARNVELLE_CHAIN_MAX_HOPS", "count", 4},
    {"raft", "contact_timeout", "TARNVELLE_RAFT_CONTACT_TIMEOUT_S", "s", 10},
    {"raft", "watchdog_restart", "TARNVELLE_RAFT_WATCHDOG_RESTART_S", "s", 60},
    {"raft", "read_timeout", "TARNVELLE_RAFT_READ_TIMEOUT_S", "s", 30},
    {"log", "rotate_mb", "TARNVELLE_LOG_ROTATE_MB", "count", 5},
    {"log", "rotate_keep", "TARNVELLE_LOG_ROTATE_KEEP", "count", 2},
};

// a * b, held at the largest value instead of overflowing for absurd configured values.
int64_t Mul(int64_t a, int64_t b) {
  // The builtin returns true when the product does not fit. Holding at the upper end suits
  // positive factors, which is what Items delivers: an interval of INT64_MAX times a loss of 3
  // gives INT64_MAX.
  int64_t out;
  return __builtin_mul_overflow(a, b, &out) ? INT64_MAX : out;
}

// Returns the first match and ignores the group, so names have to stay unique across the whole
// table.
int64_t val(const std::vector<Item>& items, std::string_view name) {
  for (const auto& i : items) {
    if (i.Name == name) return i.Value;
  }
  return 0;
}

}  // namespace

std::vector<Item> Items() {
  std::vector<Item> out;
  out.reserve(std::size(kTunables));
  for (const auto& t : kTunables) {
    // Starts out as the default; value and source are then replaced together or not at all, so the
    // source cannot disagree with the value.
    Item item{t.group, t.name, t.def, t.unit, "default"};
    // The test for a parsed number comes first, as n may hold none. Zero and negative numbers are
    // refused like text: "-5" or "12x" leaves the default in place.
    if (auto n = config::ParseInt(config::Lookup(t.key, "")); n && *n > 0) {
      item.Value = *n;
      // The prefix is the same whether the value came from the environment or from a configuration
      // file.
      item.Source = std::string("env:") + t.key;
    }
    out.push_back(std::move(item));
  }
  return out;
}

std::vector<Check> Checks(const std::vector<Item>& items) {
  auto v = [&](std::string_view name) { return val(items, name); };
  int64_t idle = v("hub_sock_idle"), retry = v("handshake_retry");
  int64_t rotate_min = v("hub_sock_rotate_min");
  int64_t hold = v("hold_after_roam"), rekey = v("rekey_after");
  // The liveness-probe detection window in whole seconds.
  int64_t w = Mul(v("interval"), v("loss")) / 1000;
  int64_t grace = v("chain_grace");
  int64_t cooldown = v("exit_cooldown"), probe = v("exit_probe_interval");
  int64_t restart = v("watchdog_restart"), contact = v("contact_timeout");
  // The order is fixed, as callers may index the list. With the defaults the checks read 45 > 25,
  // 60 >= 45, 15 < 120, 3 <= 3, 15 >= 3, 60 >= 30 and 60 > 10. The window is cut to whole seconds
  // before it is compared, so 1500 ms times 3 counts as 4 s. Equal values fail the strict
  // comparisons and pass the others.
  return {
      {"hub_sock_idle > handshake_retry", idle > retry,
       fmt::format(
           "idle={}s, keepalive={}s: иначе idle-сессия ротируется на каждом тике (шторм, dev-46)",
           idle, retry)},
      {"hub_sock_rotate_min >= hub_sock_idle", rotate_min >= idle,
       fmt::format("rotate_min={}s, idle={}s", rotate_min, idle)},
      {"hold_after_roam < rekey_after", hold < rekey,
       fmt::format("hold={}s, rekey={}s: удержание не должно переживать rekey-цикл", hold, rekey)},
      {"bfd interval*loss <= 3s", w <= 3, fmt::format("окно детекта={}s", w)},
      {"chain_grace >= bfd window", grace >= w, fmt::format("grace={}s, bfd={}s", grace, w)},
      {"exit_cooldown >= 2*probe_interval", cooldown >= Mul(2, probe),
       fmt::format("cooldown={}s, probe={}s", cooldown, probe)},
      {"watchdog_restart > contact_timeout", restart > contact,
       fmt::format("restart={}s, contact={}s", restart, contact)},
  };
}

}  // namespace tarnvelle::timers
