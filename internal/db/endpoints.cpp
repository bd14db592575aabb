#include "db/endpoints.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "base/text.h"
#include "db/jsonutil.h"

namespace tarnvelle::db {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

const RE2& TransportPattern() {
  static const RE2 re("^[a-z0-9-]+$");
  return re;
}
const RE2& HostNamePattern() {
  static const RE2 re("^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?$");
  return re;
}
// Compile both when the program starts, so the first check pays nothing.
[[maybe_unused]] const bool kPatternsReady = (TransportPattern(), HostNamePattern(), true);

bool IsIP(const std::string& s) {
  in6_addr buf;
  return inet_pton(AF_INET, s.c_str(), &buf) == 1 || inet_pton(AF_INET6, s.c_str(), &buf) == 1;
}

base::Result<Endpoint> DecodeEndpoint(const json& v) {
  Endpoint e;
  auto err = jsonutil::DecodeFields(v, "endpoint object",
                                    {{"address", &e.Address},
                                     {"port", &e.Port},
                                     {"transport", &e.Transport},
                                     {"priority", &e.Priority}});
  if (!err.empty()) return base::Fail(err);
  return e;
}

base::Status ValidateAll(const std::vector<Endpoint>& eps) {
  for (size_t i = 0; i < eps.size(); ++i) {
    if (auto st = eps[i].Validate(); !st)
      return base::Fail(st.error().Wrap(fmt::format("endpoints[{}]", i)));
  }
  return base::Ok();
}

}  // namespace

base::Status Endpoint::Validate() const {
  if (Address.empty()) return base::Fail("endpoint: пустой address");
  // inet_pton stops at a NUL: "1.2.3.4\0junk" would pass as an IP and be stored whole.
  const bool control =
      std::ranges::any_of(Address, [](unsigned char c) { return c < 0x20 || c == 0x7f; });
  if (control || (!IsIP(Address) && !RE2::FullMatch(Address, HostNamePattern()))) {
    return base::Failf("endpoint {}: address должен быть IP или DNS-именем без порта и схемы",
                       base::Quote(Address));
  }
  if (Port < 0 || Port > 65535) {
    return base::Failf("endpoint {}: port {} вне 0..65535", base::Quote(Address), Port);
  }
  if (!Transport.empty() && !RE2::FullMatch(Transport, TransportPattern())) {
    return base::Failf("endpoint {}: transport {} (ожидалось [a-z0-9-]+)", base::Quote(Address),
                       base::Quote(Transport));
  }
  if (Priority < 0 || Priority > 100) {
    return base::Failf("endpoint {}: priority {} вне 0..100", base::Quote(Address), Priority);
  }
  return base::Ok();
}

std::string Endpoint::HostPort() const {
  if (Port == 0) return Address;
  if (Address.find(':') != std::string::npos) return fmt::format("[{}]:{}", Address, Port);
  return fmt::format("{}:{}", Address, Port);
}

base::Result<std::vector<Endpoint>> ParseEndpoints(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  std::vector<Endpoint> out;
  if (t.empty() || t == "null") return out;
  try {
    json j = json::parse(t);
    if (!j.is_array()) {
      return base::Failf("endpoints json: json: cannot unmarshal {} into endpoint list",
                         j.type_name());
    }
    for (const auto& v : j) {
      auto e = DecodeEndpoint(v);
      if (!e) return base::Fail(e.error().Wrap("endpoints json"));
      out.push_back(std::move(*e));
    }
  } catch (const std::exception& e) {
    return base::Fail("endpoints json: " + jsonutil::ErrorText(e));
  }
  if (auto st = ValidateAll(out); !st) return base::Fail(st.error());
  return out;
}

base::Result<std::string> EncodeEndpoints(const std::vector<Endpoint>& endpoints) {
  if (auto st = ValidateAll(endpoints); !st) return base::Fail(st.error());
  if (endpoints.empty()) return std::string("[]");
  ordered_json arr = ordered_json::array();
  for (const auto& e : endpoints) {
    ordered_json o = ordered_json::object();
    o["address"] = e.Address;
    if (e.Port != 0) o["port"] = e.Port;
    if (!e.Transport.empty()) o["transport"] = e.Transport;
    if (e.Priority != 0) o["priority"] = e.Priority;
    arr.push_back(std::move(o));
  }
  return jsonutil::Dump(arr);
}

}  // namespace tarnvelle::db
