#include "db/jsonutil.h"

#include <fmt/format.h>

#include <limits>

namespace tarnvelle::db::jsonutil {
namespace {

std::string Mismatch(const nlohmann::json& v, std::string_view field, std::string_view want) {
  return fmt::format("json: cannot unmarshal {} into field {} of type {}", v.type_name(), field,
                     want);
}

}  // namespace

bool KeyIs(std::string_view key, std::string_view name) {
  if (key.size() != name.size()) return false;
  for (size_t i = 0; i < key.size(); ++i) {
    char a = key[i], b = name[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (b >= 'A' && b <= 'Z') b = static_cast<char>(b - 'A' + 'a');
    if (a != b) return false;
  }
  return true;
}

std::string ErrorText(const std::exception& e) {
  std::string_view s = e.what();
  if (s.starts_with("[json.exception.")) {
    auto close = s.find("] ");
    if (close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  return fmt::format("json: {}", s);
}

namespace {

std::string ReadString(const nlohmann::json& v, std::string_view field, std::string& out) {
  if (v.is_null()) return {};
  if (!v.is_string()) return Mismatch(v, field, "string");
  out = v.get<std::string>();
  return {};
}

std::string ReadInt(const nlohmann::json& v, std::string_view field, int64_t& out) {
  if (v.is_null()) return {};
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return Mismatch(v, field, "int");
    }
    out = static_cast<int64_t>(u);
    return {};
  }
  if (!v.is_number_integer()) return Mismatch(v, field, "int");
  out = v.get<int64_t>();
  return {};
}

std::string ReadBool(const nlohmann::json& v, std::string_view field, bool& out) {
  if (v.is_null()) return {};
  if (!v.is_boolean()) return Mismatch(v, field, "bool");
  out = v.get<bool>();
  return {};
}

}  // namespace

std::string DecodeFields(const nlohmann::json& v, std::string_view what,
                         std::initializer_list<Field> fields) {
  if (v.is_null()) return {};
  if (!v.is_object()) return fmt::format("json: cannot unmarshal {} into {}", v.type_name(), what);
  for (const auto& [key, val] : v.items()) {
    for (const auto& f : fields) {
      if (!KeyIs(key, f.name)) continue;
      std::string err;
      if (auto* s = std::get_if<std::string*>(&f.out)) err = ReadString(val, f.name, **s);
      if (auto* i = std::get_if<int64_t*>(&f.out)) err = ReadInt(val, f.name, **i);
      if (auto* b = std::get_if<bool*>(&f.out)) err = ReadBool(val, f.name, **b);
      if (!err.empty()) return err;
    }
  }
  return {};
}

std::string Dump(const nlohmann::ordered_json& j) {
  return j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace tarnvelle::db::jsonutil
