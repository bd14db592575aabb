#include "values.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "base/text.h"

namespace tarnvelle::cli {

const Json* Field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string Str(const Json& obj, std::string_view key) {
  const Json* v = Field(obj, key);
  return v && v->is_string() ? v->get<std::string>() : std::string();
}

bool Bool(const Json& obj, std::string_view key) {
  const Json* v = Field(obj, key);
  return v && v->is_boolean() && v->get<bool>();
}

int64_t Int(const Json& obj, std::string_view key) {
  const Json* v = Field(obj, key);
  if (!v) return 0;
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::isnan(d)) return 0;
    if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
    if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(d);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return 0;
}

uint64_t Uint(const Json& obj, std::string_view key) {
  const Json* v = Field(obj, key);
  if (!v) return 0;
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (!(d > 0)) return 0;
    if (d >= 1.8446744073709552e19) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(d);
  }
  if (v->is_number_unsigned()) return v->get<uint64_t>();
  if (v->is_number_integer()) return v->get<int64_t>() > 0 ? v->get<int64_t>() : 0;
  return 0;
}

double Float(const Json& obj, std::string_view key) {
  const Json* v = Field(obj, key);
  return v && v->is_number() ? v->get<double>() : 0;
}

const Json& List(const Json& obj, std::string_view key) {
  static const Json kEmpty = Json::array();
  const Json* v = Field(obj, key);
  return v && v->is_array() ? *v : kEmpty;
}

std::vector<std::string> Texts(const Json& obj, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& item : List(obj, key)) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::string OrDash(const std::string& s) { return s.empty() ? "-" : s; }

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

const Json& AsObject(const Json& v) {
  static const Json kEmpty = Json::object();
  return v.is_object() ? v : kEmpty;
}

size_t CharCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) {
    const size_t len = base::DecodeRune(s, i).second;
    i += len == 0 ? 1 : len;
  }
  return n;
}

namespace {

std::string Escape(std::string_view s, bool keep_lines) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto [r, len] = base::DecodeRune(s, i);
    if (len == 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[i]));
      ++i;
      continue;
    }
    if (keep_lines && (r == '\n' || r == '\t')) {
      out += static_cast<char>(r);
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(r));
    } else if (r >= 0x80 && r < 0xA0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(r));
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Shortest round-trip digits of `v` in the given format.
std::string Chars(double v, std::chars_format f) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, f);
  return std::string(buf, res.ptr);
}

}  // namespace

std::string Safe(std::string_view s) { return Escape(s, false); }
std::string SafeLines(std::string_view s) { return Escape(s, true); }

std::string FloatText(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  const std::string sci = Chars(v, std::chars_format::scientific);
  const int exp = std::stoi(sci.substr(sci.find('e') + 1));
  if (exp < -4 || exp >= 6) return sci;
  return Chars(v, std::chars_format::fixed);
}

std::string DefaultText(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return v.get<std::string>();
    case Json::value_t::boolean:
      return v.get<bool>() ? "true" : "false";
    case Json::value_t::number_integer:
      return std::to_string(v.get<int64_t>());
    case Json::value_t::number_unsigned:
      return std::to_string(v.get<uint64_t>());
    case Json::value_t::number_float:
      return FloatText(v.get<double>());
    case Json::value_t::array: {
      std::string out = "[";
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ' ';
        out += DefaultText(v[i]);
      }
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k + ":" + DefaultText(item);
      }
      return out + "]";
    }
    default:
      return "<nil>";
  }
}

std::string Fixed(double v, int prec) {
  char buf[400];
  std::snprintf(buf, sizeof buf, "%.*f", prec, v);
  return buf;
}

std::string WholeText(double v) { return Fixed(std::trunc(v) + 0.0, 0); }

}  // namespace tarnvelle::cli
