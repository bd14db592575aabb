// A node's settings: named parameters, each set either by the administrator ("admin") or by the
// node itself ("local"), optionally locked ("hard") by the administrator against the node's own
// changes. They live in the node row's `node_settings` column as one JSON object mapping the
// parameter name to {"value": ..., "source": ..., "hard": ...}; "{}" when there is none.
//
// The parameters in use are "exit_use", "exit_preferred", "profile_enabled", "profile_dns" and
// "profile_lan"; their checks belong to the settings operations, this type stores any name.
// Plain values; a NodeSettings is not safe to change from two threads at once.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnvelle::db {

using ParamKey = std::string;

struct Setting {
  std::string Value;
  std::string Source;  // "admin" or "local"
  bool Hard = false;

  bool operator==(const Setting&) const = default;
};

// The settings as the node applies them.
struct Applied {
  std::string ExitUse;
  bool ExitUseSet = false;
  std::string ExitPreferred;
  bool ExitPreferredSet = false;
  bool ProfileEnabled = true;
  bool ProfileDns = true;
  bool ProfileLan = true;

  bool operator==(const Applied&) const = default;
};

struct NodeSettings {
  std::map<ParamKey, Setting> Params;

  // JSON object with the names in byte order; "{}" for empty settings.
  base::Result<std::string> Marshal() const;

  std::optional<Setting> Get(std::string_view name) const;

  // Names whose Hard flag is set, ascending.
  std::vector<std::string> HardKeys() const;

  // Exit values count as set only when non-empty; each profile flag is on unless its value is
  // non-empty and not exactly "true".
  Applied AppliedValues() const;

  // The node's own change: refused when the administrator locked the parameter (nothing changes
  // then); otherwise stores {value, "local", false} and returns it.
  base::Result<Setting> ApplySelf(std::string_view name, std::string_view value);

  // The administrator's change: stores {value, "admin", hard}.
  void ApplyAdmin(std::string_view name, std::string_view value, bool hard);

  // Lifts the administrator's lock: hard off and source "local", value kept; absent names are
  // left alone.
  void ClearHard(std::string_view name);

  bool operator==(const NodeSettings&) const = default;
};

// Decodes the column text; blank text, "{}" and JSON null give empty settings. On failure the
// error is "node_settings: ..." and callers go on with empty settings if they wish
// (`.value_or(NodeSettings{})`).
base::Result<NodeSettings> ParseNodeSettings(std::string_view text);

// "true" or "false".
std::string BoolStr(bool b);

}  // namespace tarnvelle::db
