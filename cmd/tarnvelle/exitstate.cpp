/*
 * Renders JSON state objects as short text lines on the caller's stream, keeping no state of its
 * own. PrintExitState writes the exit, preferred-exit and owner lines, then hands the same object
 * to PrintExitInternet, which gets its ages from AgoStr. PrintSetApplied is separate and prints
 * just the settings present in a reply. Text taken from the JSON goes through Safe before it is
 * printed.
 */
#include "exitstate.h"

#include <fmt/format.h>

#include <ctime>

namespace tarnvelle::cli {

void PrintExitState(std::ostream& out, const Json& state) {
  if (!Bool(state, "on")) {
    out << "exit: off\n";
  } else if (Bool(state, "tunneled")) {
    out << "exit: on, трафик через туннель\n";
  } else {
    out << "exit: on, но трафик МИМО туннеля: " << Safe(Str(state, "reason")) << '\n';
  }
  const std::string preferred = Str(state, "preferred");
  out << "exit-preferred: " << (preferred.empty() ? "auto" : Safe(preferred)) << '\n';
  if (const std::string active = Str(state, "active"); !active.empty()) {
    out << "владелец пула: " << Safe(active) << '\n';
  }
  PrintExitInternet(out, state);
}

void PrintExitInternet(std::ostream& out, const Json& state) {
  const std::string addr = Safe(Str(state, "internet_addr"));
  if (addr.empty()) return;
  const int64_t at = Int(state, "internet_at");
  const int64_t ok_at = Int(state, "internet_ok_at");
  // Tested before internet_ok: with no probe yet there is no age to show.
  if (at == 0) {
    out << fmt::format("internet: нет данных (проба {})\n", addr);
  } else if (Bool(state, "internet_ok")) {
    out << fmt::format("internet: ok ({}, {} назад)\n", addr, AgoStr(at));
  } else {
    out << fmt::format("internet: НЕТ ({}, проверка {} назад, успеха не было {})\n", addr,
                       AgoStr(at), ok_at > 0 ? AgoStr(ok_at) : "ни разу");
  }
}

std::string AgoStr(int64_t ts) {
  if (ts <= 0) return "никогда";
  int64_t age = static_cast<int64_t>(std::time(nullptr)) - ts;
  // A timestamp ahead of the local clock counts as age zero and prints "0с".
  if (age < 0) age = 0;
  if (age < 60) return fmt::format("{}с", age);
  if (age < 3600) return fmt::format("{}м", age / 60);
  // Hours do not roll over into days: an age of 90061 s gives "25ч 1м".
  return fmt::format("{}ч {}м", age / 3600, (age % 3600) / 60);
}

void PrintSetApplied(std::ostream& out, const Json& result) {
  if (!result.is_object()) return;
  if (const std::string v = Str(result, "exit_use"); !v.empty()) out << "exit: " << Safe(v) << '\n';
  if (const std::string v = Str(result, "exit_preferred"); !v.empty()) {
    out << "exit-preferred: " << Safe(v) << '\n';
  }
  for (const char* key : {"profile_dns", "profile_lan"}) {
    // Testing for presence and type, not truth, lets an explicit false be printed while an absent
    // key stays silent.
    if (const Json* v = Field(result, key); v && v->is_boolean()) {
      out << (key == std::string("profile_dns") ? "dns: " : "lan: ")
          << (v->get<bool>() ? "true" : "false") << '\n';
    }
  }
  if (Bool(result, "hard")) out << "hard: true (локальный set узла будет отклоняться)\n";
}

}  // namespace tarnvelle::cli
