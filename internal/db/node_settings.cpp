#include "db/node_settings.h"

#include <fmt/format.h>

#include "base/text.h"
#include "db/jsonutil.h"

namespace tarnvelle::db {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

base::Result<Setting> DecodeSetting(const json& v) {
  Setting s;
  auto err = jsonutil::DecodeFields(
      v, "setting object", {{"value", &s.Value}, {"source", &s.Source}, {"hard", &s.Hard}});
  if (!err.empty()) return base::Fail(err);
  return s;
}

// The flag of a profile parameter: on unless set to something other than "true".
bool ProfileFlag(const NodeSettings& ns, std::string_view name) {
  auto s = ns.Get(name);
  if (!s || s->Value.empty()) return true;
  return s->Value == "true";
}

}  // namespace

base::Result<NodeSettings> ParseNodeSettings(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  NodeSettings ns;
  if (t.empty() || t == "{}") return ns;
  try {
    json j = json::parse(t);
    if (j.is_null()) return ns;
    if (!j.is_object()) {
      return base::Failf("node_settings: json: cannot unmarshal {} into settings object",
                         j.type_name());
    }
    for (const auto& [key, val] : j.items()) {
      auto s = DecodeSetting(val);
      if (!s) return base::Fail(s.error().Wrap("node_settings"));
      ns.Params[key] = std::move(*s);
    }
  } catch (const std::exception& e) {
    return base::Fail("node_settings: " + jsonutil::ErrorText(e));
  }
  return ns;
}

base::Result<std::string> NodeSettings::Marshal() const {
  if (Params.empty()) return std::string("{}");
  ordered_json o = ordered_json::object();
  for (const auto& [name, s] : Params) {  // std::map: byte order of names
    ordered_json v = ordered_json::object();
    v["value"] = s.Value;
    v["source"] = s.Source;
    v["hard"] = s.Hard;
    o[name] = std::move(v);
  }
  return jsonutil::Dump(o);
}

std::optional<Setting> NodeSettings::Get(std::string_view name) const {
  auto it = Params.find(std::string(name));
  if (it == Params.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> NodeSettings::HardKeys() const {
  std::vector<std::string> out;
  for (const auto& [name, s] : Params) {
    if (s.Hard) out.push_back(name);
  }
  return out;
}

Applied NodeSettings::AppliedValues() const {
  Applied a;
  if (auto s = Get("exit_use"); s && !s->Value.empty()) {
    a.ExitUse = s->Value;
    a.ExitUseSet = true;
  }
  if (auto s = Get("exit_preferred"); s && !s->Value.empty()) {
    a.ExitPreferred = s->Value;
    a.ExitPreferredSet = true;
  }
  a.ProfileEnabled = ProfileFlag(*this, "profile_enabled");
  a.ProfileDns = ProfileFlag(*this, "profile_dns");
  a.ProfileLan = ProfileFlag(*this, "profile_lan");
  return a;
}

base::Result<Setting> NodeSettings::ApplySelf(std::string_view name, std::string_view value) {
  if (auto cur = Get(name); cur && cur->Hard) {
    return base::Failf(
        "{}: параметр задан админом (hard) — локальный set отклонён; снять может только админ",
        name);
  }
  Setting s{std::string(value), "local", false};
  Params[std::string(name)] = s;
  return s;
}

void NodeSettings::ApplyAdmin(std::string_view name, std::string_view value, bool hard) {
  Params[std::string(name)] = Setting{std::string(value), "admin", hard};
}

void NodeSettings::ClearHard(std::string_view name) {
  auto it = Params.find(std::string(name));
  if (it == Params.end()) return;
  it->second.Hard = false;
  it->second.Source = "local";
}

std::string BoolStr(bool b) { return b ? "true" : "false"; }

}  // namespace tarnvelle::db
