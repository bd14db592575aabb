// Small helpers for decoding the JSON columns the way the system's readers expect: keys match
// without regard to case and errors read as short "json: ..." texts.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace tarnvelle::db::jsonutil {

// Whether `key` equals `name` ignoring ASCII case.
bool KeyIs(std::string_view key, std::string_view name);

// The text of a nlohmann exception without its "[json.exception....] " tag.
std::string ErrorText(const std::exception& e);

// Reads a JSON string member (null leaves `out` alone). Returns an error text or empty.
std::string ReadString(const nlohmann::json& v, std::string_view field, std::string& out);
// Reads a JSON integer member that fits into int64 (null leaves `out` alone).
std::string ReadInt(const nlohmann::json& v, std::string_view field, int64_t& out);
// Reads a JSON boolean member (null leaves `out` alone).
std::string ReadBool(const nlohmann::json& v, std::string_view field, bool& out);

// Compact encoding; invalid UTF-8 is replaced rather than failing.
std::string Dump(const nlohmann::ordered_json& j);

}  // namespace tarnvelle::db::jsonutil
