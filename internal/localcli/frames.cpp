/*
 * Converts requests, replies and events to single lines of JSON and back, and cuts such lines out
 * of a byte stream. Outgoing values pass through Marshal, which refuses non-finite numbers before
 * Dump writes them. An incoming line passes CheckDepth, then the decoder, and then one helper per
 * key that checks the type and supplies the default. ReadLine keeps its unread bytes in the
 * caller's buffer, so the same buffer must go with a connection from call to call.
 */
#include "localcli/frames.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "base/json_int.h"

namespace tarnvelle::localcli {
namespace {

constexpr size_t kReadPiece = 64;
constexpr size_t kMaxDepth = 64;  // far above what any request or reply nests

// The JSON library writes NaN and infinities as null, so without this walk a bad number would
// silently change into a valid value.
base::Status CheckFinite(const Json& v) {
  switch (v.type()) {
    case Json::value_t::number_float: {
      double d = v.get<double>();
      if (std::isnan(d)) return base::Fail("json: unsupported value: NaN");
      if (std::isinf(d)) return base::Failf("json: unsupported value: {}", d > 0 ? "+Inf" : "-Inf");
      return base::Ok();
    }
    case Json::value_t::object:
    case Json::value_t::array:
      for (const auto& item : v) {
        if (auto st = CheckFinite(item); !st) return st;
      }
      return base::Ok();
    default:
      return base::Ok();
  }
}

// The decoder's own message without its "[json.exception...] " tag.
std::string ParseCause(const std::exception& e) {
  std::string_view s = e.what();
  if (!s.empty() && s.front() == '[') {
    // The tag ends at the first "] "; a message without it is kept whole.
    if (size_t end = s.find("] "); end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return fmt::format("json: {}", s);
}

}  // namespace

// Before any value is built: copying, converting and freeing a value recurse once per level, and
// a text of nested brackets would take the reader's stack down.
base::Status CheckDepth(std::string_view text) {
  size_t depth = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      // The 64th open level passes and the 65th fails.
      if (++depth > kMaxDepth) {
        return base::Failf("json: вложенность глубже {} уровней", kMaxDepth);
      }
    } else if ((c == ']' || c == '}') && depth > 0) {
      // The guard keeps an unmatched closing bracket from wrapping the unsigned depth; the decoder
      // rejects such text later.
      --depth;
    }
  }
  return base::Ok();
}

namespace {

base::Result<Json> ParseObject(std::string_view line) {
  // Must come before Json::parse, which would already build the nested value.
  if (auto st = CheckDepth(line); !st) return base::Fail(st.error());
  Json v;
  try {
    v = Json::parse(line);
  } catch (const std::exception& e) {
    return base::Fail(ParseCause(e));
  }
  // A null line becomes an empty object, so the key helpers find nothing and give their defaults.
  if (v.is_null()) return Json::object();
  if (!v.is_object()) return base::Failf("json: cannot unmarshal {} into an object", v.type_name());
  return v;
}

// An integer key: absent or null reads as 0.
base::Result<int64_t> IntKey(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return 0;
  // The decoder stores 7 as unsigned and -7 as signed, and is_number_integer is true for both, so
  // the unsigned case is excluded here and range-checked below. 2^63 fails there, and 1.0 fails as
  // a float.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<int64_t>();
  if (it->is_number_unsigned() &&
      it->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(it->get<uint64_t>());
  }
  return base::Failf("json: cannot unmarshal {} {} into integer field {}", it->type_name(),
                     it->dump(), key);
}

base::Result<std::string> TextKey(const Json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return base::Failf("json: cannot unmarshal {} into text field {}", it->type_name(), key);
  }
  return it->get<std::string>();
}

// An object key: absent or null gives `empty`.
base::Result<Json> ObjectKey(const Json& obj, const char* key, Json empty) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return empty;
  if (!it->is_object()) {
    return base::Failf("json: cannot unmarshal {} into object field {}", it->type_name(), key);
  }
  Json v = *it;
  // Only this copy is converted. The "id" is read from the parsed object as an integer, so it
  // stays exact even above 2^53.
  NumbersToDouble(v);
  return v;
}

std::string LineTooLong(size_t max_line) {
  return fmt::format("local: строка длиннее {} байт", max_line);
}

// Works on a copy when whole floats need rewriting, since `v` belongs to the caller. The `replace`
// handler matters because the default one throws on invalid UTF-8.
std::string Dump(const Json& v) {
  if (base::HasWholeFloats(v)) {
    Json whole = v;
    base::WholeFloatsToIntegers(whole);
    return whole.dump(-1, ' ', false, Json::error_handler_t::replace);
  }
  return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

base::Result<std::string> Marshal(const Json& v) {
  if (auto st = CheckFinite(v); !st) return base::Fail(st.error());
  return Dump(v);
}

base::Result<std::string> EncodeRequest(int64_t id, std::string_view method, const Json& params) {
  auto p = Marshal(params);
  if (!p) return p;
  // Dump of a Json string adds the quotes and escapes. It also escapes line breaks inside strings,
  // so the only raw LF is the one that ends the frame.
  return fmt::format("{{\"id\":{},\"method\":{},\"params\":{}}}\n", id, Dump(Json(method)), *p);
}

base::Result<std::string> EncodeResponse(const LocalResponse& r) {
  auto res = Marshal(r.result);
  if (!res) return res;
  // Formatted by hand because a Json object sorts its keys and would put "error" before "id".
  return fmt::format("{{\"id\":{},\"result\":{},\"error\":{}}}\n", r.id, *res, Dump(Json(r.error)));
}

base::Result<std::string> EncodeEvent(std::string_view name, const Json& data) {
  auto d = Marshal(data);
  if (!d) return d;
  return fmt::format("{{\"data\":{},\"event\":{}}}\n", *d, Dump(Json(name)));
}

base::Result<LocalRequest> ParseRequest(std::string_view line) {
  auto obj = ParseObject(line);
  if (!obj) return base::Fail(obj.error());
  LocalRequest r;
  auto id = IntKey(*obj, "id");
  if (!id) return base::Fail(id.error());
  auto method = TextKey(*obj, "method");
  if (!method) return base::Fail(method.error());
  auto params = ObjectKey(*obj, "params", Json::object());
  if (!params) return base::Fail(params.error());
  // Fields are filled only after all three keys have passed, and the first bad key decides the
  // error.
  r.id = *id;
  r.method = std::move(*method);
  r.params = std::move(*params);
  return r;
}

base::Result<LocalResponse> ParseResponse(std::string_view line) {
  auto obj = ParseObject(line);
  if (!obj) return base::Fail(obj.error());
  LocalResponse r;
  auto id = IntKey(*obj, "id");
  if (!id) return base::Fail(id.error());
  // The default is null and not an empty object, so a reply without a result stays distinct from
  // one whose result is {}.
  auto result = ObjectKey(*obj, "result", Json());
  if (!result) return base::Fail(result.error());
  auto error = TextKey(*obj, "error");
  if (!error) return base::Fail(error.error());
  r.id = *id;
  r.result = std::move(*result);
  r.error = std::move(*error);
  return r;
}

void NumbersToDouble(Json& v) {
  if (v.is_number_integer()) {
    // Signed and unsigned are read through their own types: reading a large unsigned value as
    // int64_t would turn it negative. Integers beyond 2^53 may be rounded.
    v = v.is_number_unsigned() ? static_cast<double>(v.get<uint64_t>())
                               : static_cast<double>(v.get<int64_t>());
    return;
  }
  if (v.is_object() || v.is_array()) {
    for (auto& item : v) NumbersToDouble(item);
  }
}

// A failed read leaves `buf` as it was, so after a timeout a later call with the same buffer
// continues the partial line.
base::Result<Line> ReadLine(Conn& conn, std::string& buf, size_t max_line) {
  // Only the bytes not yet searched are searched again: a long line costs its length, not its
  // length squared.
  size_t scanned = 0;
  for (;;) {
    if (size_t nl = buf.find('\n', scanned); nl != std::string::npos) {
      // Checked here too, because one read can bring both the excess bytes and the LF. A line of
      // exactly `max_line` bytes passes.
      if (max_line > 0 && nl > max_line) return base::Fail(LineTooLong(max_line));
      Line line{buf.substr(0, nl), false};
      buf.erase(0, nl + 1);
      return line;
    }
    scanned = buf.size();
    // With a limit of 100 and no LF, the call fails after two full 64-byte reads, at 128 bytes,
    // without waiting for the line to end.
    if (max_line > 0 && scanned > max_line) return base::Fail(LineTooLong(max_line));
    char piece[kReadPiece];
    auto n = conn.Read(piece, sizeof(piece));
    if (!n) return base::Fail(n.error().Wrap("local: read"));
    if (*n == 0) {
      Line line{std::move(buf), true};
      // A moved-from string has an unspecified value, so it is emptied explicitly for the next
      // call.
      buf.clear();
      return line;
    }
    buf.append(piece, *n);
  }
}

}  // namespace tarnvelle::localcli
