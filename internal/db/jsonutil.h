// Small helpers for decoding the JSON columns the way the system's readers expect: keys match
// without regard to case and errors read as short "json: ..." texts.
#pragma once

#include <cstdint>
#include <exception>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

namespace tarnvelle::db::jsonutil {

// Whether `key` equals `name` ignoring ASCII case.
bool KeyIs(std::string_view key, std::string_view name);

// The text of a nlohmann exception without its "[json.exception....] " tag.
std::string ErrorText(const std::exception& e);

// One member of a JSON object and the value it fills.
struct Field {
  std::string_view name;
  std::variant<std::string*, int64_t*, bool*> out;
};

// Decodes the object `v` into `fields`: keys match without regard to case, unknown keys are
// ignored, a null member (or a null `v`) leaves its target alone. `what` names the object in
// errors. Returns an error text, empty on success.
std::string DecodeFields(const nlohmann::json& v, std::string_view what,
                         std::initializer_list<Field> fields);

// Compact encoding; invalid UTF-8 is replaced rather than failing.
std::string Dump(const nlohmann::ordered_json& j);

}  // namespace tarnvelle::db::jsonutil
