// The chosen path's stored form and the choice of a live path from a declaration.
#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "base/json_int.h"
#include "base/text.h"
#include "chain/chain.h"
#include "chain/json.h"

namespace tarnvelle::chain {

nlohmann::ordered_json NamesOrNull(const std::vector<std::string>& names) {
  if (names.empty()) return nullptr;
  return nlohmann::ordered_json(names);
}

std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool KeyIs(std::string_view key, std::string_view name) {
  return base::ToLower(key) == base::ToLower(name);
}

base::Result<nlohmann::json> ParseObject(std::string_view text) {
  try {
    auto j = nlohmann::json::parse(text);
    if (!j.is_object()) return base::Fail("json: не объект");
    return j;
  } catch (const std::exception& e) {
    return base::Failf("json: {}", e.what());
  }
}

base::Result<std::vector<std::string>> ReadNames(const nlohmann::json& v, std::string_view key) {
  std::vector<std::string> out;
  if (v.is_null()) return out;
  if (!v.is_array()) return base::Failf("json: {}: ожидался список имён", key);
  for (const auto& e : v) {
    if (!e.is_string()) return base::Failf("json: {}: ожидался список имён", key);
    out.push_back(e.get<std::string>());
  }
  return out;
}

bool PathRecord::Fallback() const { return Reason.starts_with("fallback"); }
bool PathRecord::Active() const { return !Path.empty() && !Fallback(); }

std::string EncodePath(const PathRecord& p) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["path"] = nlohmann::ordered_json::array();
  for (const auto& h : p.Path) j["path"].push_back(h);
  j["reason"] = p.Reason;
  j["ts"] = p.TS;
  return Dump(j);
}

base::Result<PathRecord> DecodePath(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return base::Fail(j.error());
  PathRecord p;
  for (const auto& [key, value] : j->items()) {
    if (KeyIs(key, "path")) {
      auto names = ReadNames(value, key);
      if (!names) return base::Fail(names.error());
      p.Path = std::move(*names);
    } else if (KeyIs(key, "reason")) {
      if (value.is_null()) continue;
      if (!value.is_string()) return base::Fail("json: reason: ожидался текст");
      p.Reason = value.get<std::string>();
    } else if (KeyIs(key, "ts")) {
      if (value.is_null()) continue;
      auto ts = value.is_number_integer() ? base::JsonInteger<int64_t>(value) : std::nullopt;
      if (!ts) return base::Fail("json: ts: ожидалось целое");
      p.TS = *ts;
    }
  }
  return p;
}

bool CanonicalPath(const Declaration& d, const std::map<std::string, bool, std::less<>>& alive,
                   const std::vector<std::string>& exit_pref, std::vector<std::string>* path) {
  auto live = [&](const std::string& n) {
    auto it = alive.find(n);
    return it != alive.end() && it->second;
  };
  auto entry = std::find_if(d.Entry.begin(), d.Entry.end(), live);
  if (entry == d.Entry.end()) return false;
  const std::string* exit = nullptr;
  for (const auto& p : exit_pref) {
    if (live(p) && std::find(d.Exit.begin(), d.Exit.end(), p) != d.Exit.end()) {
      exit = &p;
      break;
    }
  }
  if (exit == nullptr) {
    auto it = std::find_if(d.Exit.begin(), d.Exit.end(), live);
    if (it == d.Exit.end()) return false;
    exit = &*it;
  }
  std::vector<std::string> out{*entry};
  for (const auto& m : d.Middle) {
    if (live(m)) out.push_back(m);
  }
  out.push_back(*exit);
  *path = std::move(out);
  return true;
}

}  // namespace tarnvelle::chain
