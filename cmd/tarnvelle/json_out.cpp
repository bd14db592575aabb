#include "json_out.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "base/text.h"

namespace tarnvelle::cli {
namespace {

void Unicode(std::string& out, unsigned r) { out += fmt::format("\\u{:04x}", r); }

void String(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const auto [r, len] = base::DecodeRune(s, i);
    if (len == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (r) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
      case 0x7F:
        Unicode(out, r);
        break;
      default:
        if (r < 0x20 || (r >= 0x80 && r < 0xA0)) {
          Unicode(out, r);
        } else {
          out.append(s.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
}

base::Status Number(std::string& out, double d) {
  if (std::isnan(d)) return base::Fail("json: unsupported value: NaN");
  if (std::isinf(d)) return base::Failf("json: unsupported value: {}", d > 0 ? "+Inf" : "-Inf");
  const double abs = std::fabs(d);
  const bool exp = abs != 0 && (abs < 1e-6 || abs >= 1e21);
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d,
                           exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, res.ptr);
  // A one-digit negative exponent loses its leading zero: 1e-07 becomes 1e-7.
  if (const size_t n = text.size();
      exp && n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
    text.erase(n - 2, 1);
  }
  out += text;
  return base::Ok();
}

base::Status Value(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, item] : v.items()) {
        if (!first) out += ',';
        first = false;
        String(out, k);
        out += ':';
        if (auto st = Value(out, item); !st) return st;
      }
      out += '}';
      return base::Ok();
    }
    case Json::value_t::array: {
      out += '[';
      for (size_t i = 0; i < v.size(); ++i) {
        if (i > 0) out += ',';
        if (auto st = Value(out, v[i]); !st) return st;
      }
      out += ']';
      return base::Ok();
    }
    case Json::value_t::string:
      String(out, v.get_ref<const std::string&>());
      return base::Ok();
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return base::Ok();
    case Json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return base::Ok();
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return base::Ok();
    case Json::value_t::number_float:
      return Number(out, v.get<double>());
    default:
      out += "null";
      return base::Ok();
  }
}

}  // namespace

base::Result<std::string> EncodeJSON(const Json& v) {
  std::string out;
  if (auto st = Value(out, v); !st) return base::Fail(st.error());
  return out;
}

base::Status PrintJSON(std::ostream& out, const Json& v) {
  auto text = EncodeJSON(v);
  if (!text) return base::Fail(text.error());
  out << *text << '\n';
  return base::Ok();
}

}  // namespace tarnvelle::cli
