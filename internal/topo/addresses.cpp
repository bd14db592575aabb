// Data-plane addresses of hubs and spokes, and the addresses that belong to hubs.
#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>

#include "db/endpoints.h"
#include "endpoint/endpoint.h"
#include "ipnet/ipnet.h"
#include "topo/generator.h"
#include "topo/view.h"

namespace tarnvelle::topo {

std::optional<std::string> AsIPv4(std::string_view s) {
  uint32_t a = 0;
  if (ipnet::ParseIPv4(s, &a)) return std::string(s);
  // Without a colon it cannot be IPv6. INET6_ADDRSTRLEN counts the closing NUL, so text of that
  // length or more cannot be an address either and is never copied.
  if (s.find(':') == std::string_view::npos || s.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  in6_addr six{};
  if (inet_pton(AF_INET6, std::string(s).c_str(), &six) != 1) return std::nullopt;
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // The first 12 bytes mark a mapped address; the last four are the IPv4 address.
  if (!std::equal(kMapped, kMapped + 12, six.s6_addr)) return std::nullopt;
  return fmt::format("{}.{}.{}.{}", six.s6_addr[12], six.s6_addr[13], six.s6_addr[14],
                     six.s6_addr[15]);
}

// Accepts every IPv6 form, not just the mapped one that AsIPv4 takes. Brackets around an IPv6
// address make it no literal.
bool IsIPLiteral(std::string_view s) {
  uint32_t a = 0;
  if (ipnet::ParseIPv4(s, &a)) return true;
  if (s.size() >= INET6_ADDRSTRLEN) return false;
  in6_addr six{};
  return inet_pton(AF_INET6, std::string(s).c_str(), &six) == 1;
}

std::string HostCIDR(std::string_view addr) {
  return std::string(addr.substr(0, addr.find('/'))) + "/32";
}

// An address with a colon needs brackets to keep the port apart, as in "[2001:db8::1]:51999".
// Without a positive port the bare address is returned, unbracketed.
std::string EndpointAddr::HostPort() const {
  if (Port <= 0) return Address;
  if (Address.find(':') != std::string::npos) return fmt::format("[{}]:{}", Address, Port);
  return fmt::format("{}:{}", Address, Port);
}

// Picks the row by interface name, taken from the record if it has one and from the mode
// otherwise. A row with no positive port is passed over, and the caller's fallback stands in when
// none fits.
int64_t View::hubListenPort(const db::Node* rec, std::string_view name, std::string_view mode,
                            int64_t fallback) {
  const auto rows = ifaces(name);
  if (rows.empty()) return fallback;
  std::string wanted;
  if (rec != nullptr && !rec->Iface.empty()) {
    wanted = mode == "obfuscated" ? rec->Iface : PlainFor(rec->Iface);
  } else {
    wanted = mode == "plain" ? "tarnvelle1" : "tarnvelle0";
  }
  for (const auto& r : rows) {
    if (r->Iface == wanted && r->ListenPort > 0) return r->ListenPort;
  }
  return fallback;
}

int64_t View::dataplanePort(const db::Node* rec, std::string_view name) {
  if (!name.empty()) {
    for (const auto& r : ifaces(name)) {
      if (r->Mode == "obfuscated" && r->ListenPort > 0) return r->ListenPort;
    }
  }
  if (rec != nullptr && !rec->Iface.empty()) return hubPortFor(rec->Iface, "obfuscated");
  return hubPortFor("tarnvelle0", "obfuscated");
}

const std::vector<EndpointAddr>& View::nodeEndpointAddrs(const db::Node* rec) {
  // Static, so that a null record can also be answered with a reference.
  static const std::vector<EndpointAddr> kNone;
  return rec == nullptr ? kNone : facts(*rec).endpoints;
}

std::vector<EndpointAddr> View::hubEndpointAddrs(const db::Node* rec, std::string_view mode) {
  if (rec == nullptr) return {};
  std::string iface = rec->Iface;
  if (iface.empty()) {
    iface = mode == "plain" ? "tarnvelle1" : "tarnvelle0";
  } else if (mode == "plain") {
    iface = PlainFor(iface);
  }
  // The port derived from the interface name is only the fallback; a port reported for the
  // interface wins.
  const int64_t port = hubListenPort(rec, rec->Name, mode, hubPortFor(iface, mode));
  std::vector<EndpointAddr> out;
  // Copies each entry, because port and address are filled in below and the node's kept facts must
  // not change.
  for (auto e : nodeEndpointAddrs(rec)) {
    if (e.Port <= 0) e.Port = port;
    if (e.Port <= 0) continue;
    // A name that does not resolve stays in the list as a name instead of being dropped.
    if (auto r = resolveEndpointAddr(e.Address); !r.empty()) e.Address = std::move(r);
    out.push_back(std::move(e));
  }
  // The public address is used only when no endpoint made it into the list, never in addition to
  // them.
  if (out.empty() && !rec->PublicIP.empty() && port > 0) {
    out.push_back({rec->PublicIP, port, "", 0});
  }
  // The lowest priority comes first, and hubEndpoint takes that one. The sort must be stable so
  // that equal priorities keep their listed order: 10, 0, 10 becomes 0 followed by both tens as
  // they stood.
  std::stable_sort(out.begin(), out.end(), [](const EndpointAddr& a, const EndpointAddr& b) {
    return a.Priority < b.Priority;
  });
  return out;
}

std::string View::hubEndpoint(std::string_view name, std::string_view mode) {
  auto addrs = hubEndpointAddrs(find(name), mode);
  return addrs.empty() ? "" : addrs.front().HostPort();
}

// Tries the candidates that are not on a hub, then the public address, and gives an empty string
// if there is neither. The port is the spoke's own listen port in both cases.
std::string View::p2pEndpoint(const db::Node& rec) {
  const int64_t port = SpokeListenPort(rec.WGAddr, rec.Iface);
  // The last candidate not on a hub, or the first one when the last is empty.
  const auto& f = facts(rec);
  const std::string *first = nullptr, *last = nullptr;
  if (!f.cands.empty()) {
    // hubIPs may call facts for the hubs while f is still in use, so facts has to keep earlier
    // references valid.
    const auto& hubs = hubIPs();
    for (size_t i = 0; i < f.cands.size(); ++i) {
      // cands and cand_hosts run in parallel: the host at i is what gets compared, the candidate
      // at i is what gets used.
      if (hubs.contains(f.cand_hosts[i])) continue;
      if (first == nullptr) first = &f.cands[i];
      last = &f.cands[i];
    }
  }
  if (last != nullptr) return endpoint::WithPort(last->empty() ? *first : *last, port);
  if (!rec.PublicIP.empty()) return endpoint::WithPort(rec.PublicIP, port);
  return "";
}

// A literal comes back without a lookup. For a name only the first answer counts, and an empty
// string means there was none.
std::string View::resolveEndpointAddr(const std::string& host) const {
  if (host.empty() || IsIPLiteral(host)) return host;
  auto ips = resolve(host);
  return ips.empty() ? "" : ips.front();
}

// Keeps every address a name resolves to, where resolveEndpointAddr takes just one, so that a hub
// is recognized by any of them.
std::vector<std::string> View::endpointHosts(const db::Node& rec) {
  std::vector<std::string> out;
  for (const auto& e : nodeEndpointAddrs(&rec)) {
    for (auto& ip : resolve(e.Address)) out.push_back(std::move(ip));
  }
  return out;
}

const std::unordered_set<std::string>& View::hubIPs() {
  // Built on first use and then kept for the life of the view. Loopback addresses count as hub
  // addresses, which also rules them out as spoke candidates.
  if (!hub_ips_) {
    hub_ips_.emplace(std::initializer_list<std::string>{"127.0.0.1", "::1"});
    for (const auto& n : nodes()) {
      if (n.Role != "hub") continue;
      if (!n.PublicIP.empty()) hub_ips_->insert(n.PublicIP);
      for (auto& ip : endpointHosts(n)) hub_ips_->insert(std::move(ip));
    }
  }
  return *hub_ips_;
}

// Drops the candidates whose host is a hub address and keeps the rest in order. A record without
// candidates returns Made(), whereas one whose candidates were all dropped returns a
// default-constructed list.
List<std::string> View::cleanCands(const db::Node& rec) {
  const auto& f = facts(rec);
  if (f.cands.empty()) return List<std::string>::Made();
  const auto& hubs = hubIPs();
  List<std::string> out;
  for (size_t i = 0; i < f.cands.size(); ++i) {
    if (!hubs.contains(f.cand_hosts[i])) out.push_back(f.cands[i]);
  }
  return out;
}

}  // namespace tarnvelle::topo
