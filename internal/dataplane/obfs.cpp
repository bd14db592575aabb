#include "dataplane/obfs.h"

#include <array>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/text.h"
#include "dataplane/keys.h"

namespace tarnvelle::dataplane {
namespace {

using ordered_json = nlohmann::ordered_json;

constexpr size_t kHeaderKeyLen = 32;
// H values are drawn from 5..2147483647: never a plain WireGuard type (1 to 4), never above
// the largest signed 32-bit number.
constexpr uint32_t kHModulus = 2147483643;
constexpr uint32_t kHOffset = 5;

base::Result<uint8_t> RandomByte() {
  uint8_t b = 0;
  if (auto st = FillRandom(std::span(&b, 1)); !st) return base::Fail(st.error());
  return b;
}

// One named field of the JSON form and where it lives in the record.
struct NumberField {
  std::string_view name;
  uint32_t ObfuscationParams::*member;
};

constexpr std::array<NumberField, 11> kNumberFields = {{
    {"Jc", &ObfuscationParams::Jc},
    {"Jmin", &ObfuscationParams::Jmin},
    {"Jmax", &ObfuscationParams::Jmax},
    {"S1", &ObfuscationParams::S1},
    {"S2", &ObfuscationParams::S2},
    {"S3", &ObfuscationParams::S3},
    {"S4", &ObfuscationParams::S4},
    {"H1", &ObfuscationParams::H1},
    {"H2", &ObfuscationParams::H2},
    {"H3", &ObfuscationParams::H3},
    {"H4", &ObfuscationParams::H4},
}};
constexpr std::string_view kKeyField = "Hpk";

bool SameFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && base::ToLower(a) == base::ToLower(b);
}

// JSON type names for messages about a value of the wrong kind.
std::string_view KindOf(const ordered_json& v) {
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  return "object";
}

base::Status ReadNumber(const ordered_json& v, std::string_view name, uint32_t& out) {
  if (v.is_null()) return base::Ok();  // null leaves the field as it is
  if (v.is_number_unsigned()) {
    const auto n = v.get<uint64_t>();
    if (n <= UINT32_MAX) {
      out = static_cast<uint32_t>(n);
      return base::Ok();
    }
  }
  if (v.is_number()) {
    return base::Failf("json: cannot unmarshal number {} into field {} of type uint32", v.dump(),
                       name);
  }
  return base::Failf("json: cannot unmarshal {} into field {} of type uint32", KindOf(v), name);
}

base::Status ReadKey(const ordered_json& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return base::Ok();
  }
  if (!v.is_string()) {
    return base::Failf("json: cannot unmarshal {} into field {} of type []byte", KindOf(v),
                       kKeyField);
  }
  auto bytes = base::Base64Decode(v.get_ref<const std::string&>());
  if (!bytes) return base::Failf("json: field {}: illegal base64 data", kKeyField);
  out = std::move(*bytes);
  return base::Ok();
}

}  // namespace

base::Result<ObfuscationParams> GenerateObfuscation() {
  ObfuscationParams o;
  auto jc = RandomByte();
  if (!jc) return base::Fail(jc.error());
  o.Jc = *jc % 9 + 4;
  o.Jmin = 8;
  o.Jmax = 80;
  for (uint32_t ObfuscationParams::*s : {&ObfuscationParams::S1, &ObfuscationParams::S2,
                                         &ObfuscationParams::S3, &ObfuscationParams::S4}) {
    auto b = RandomByte();
    if (!b) return base::Fail(b.error());
    o.*s = *b % 136 + 15;
  }

  std::string key(kHeaderKeyLen, '\0');
  if (auto st = FillRandom(std::span(reinterpret_cast<uint8_t*>(key.data()), key.size())); !st)
    return base::Fail(st.error());
  o.HeaderProtectionKey = std::move(key);

  std::array<uint32_t, 4> h{};
  for (size_t i = 0; i < h.size(); ++i) {
    for (;;) {
      std::array<uint8_t, 4> rb{};
      if (auto st = FillRandom(rb); !st) return base::Fail(st.error());
      const uint32_t r = rb[0] | rb[1] << 8 | rb[2] << 16 | uint32_t(rb[3]) << 24;
      const uint32_t v = r % kHModulus + kHOffset;
      bool taken = false;
      for (size_t j = 0; j < i; ++j) taken = taken || h[j] == v;
      if (!taken) {
        h[i] = v;
        break;
      }
    }
  }
  o.H1 = h[0];
  o.H2 = h[1];
  o.H3 = h[2];
  o.H4 = h[3];
  return o;
}

std::string ObfuscationToJSON(const ObfuscationParams& o) {
  ordered_json j = ordered_json::object();
  for (const auto& f : kNumberFields) j[std::string(f.name)] = o.*f.member;
  if (o.HeaderProtectionKey) {
    j[std::string(kKeyField)] = base::Base64Encode(*o.HeaderProtectionKey);
  } else {
    j[std::string(kKeyField)] = nullptr;
  }
  return j.dump();
}

base::Result<ObfuscationParams> ObfuscationFromJSON(std::string_view s) {
  ordered_json j;
  try {
    j = ordered_json::parse(s);
  } catch (const ordered_json::exception& e) {
    return base::Failf("json: {}", e.what());
  }
  ObfuscationParams o;
  if (j.is_null()) return o;  // "null" decodes to nothing, as for any absent value
  if (!j.is_object()) {
    return base::Failf("json: cannot unmarshal {} into obfuscation parameters", KindOf(j));
  }
  // Keys are applied in the order they appear, so a later spelling of a field wins.
  for (const auto& [name, value] : j.items()) {
    if (SameFold(name, kKeyField)) {
      if (auto st = ReadKey(value, o.HeaderProtectionKey); !st) return base::Fail(st.error());
      continue;
    }
    for (const auto& f : kNumberFields) {
      if (!SameFold(name, f.name)) continue;
      if (auto st = ReadNumber(value, f.name, o.*f.member); !st) return base::Fail(st.error());
      break;
    }
  }
  return o;
}

}  // namespace tarnvelle::dataplane
