// JSON helpers shared by the stored forms of declarations and paths.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnvelle::chain {

// A JSON list of the names, or null for no names.
nlohmann::ordered_json NamesOrNull(const std::vector<std::string>& names);
// Compact text; invalid UTF-8 in a name is replaced rather than failing.
std::string Dump(const nlohmann::ordered_json& j);
// Parses `text` as one JSON object.
base::Result<nlohmann::json> ParseObject(std::string_view text);
// Reads a list of names; null gives none. Fails for anything else than a list of texts.
base::Result<std::vector<std::string>> ReadNames(const nlohmann::json& v, std::string_view key);
// Whether `key` equals `name` ignoring ASCII case.
bool KeyIs(std::string_view key, std::string_view name);

}  // namespace tarnvelle::chain
