// The cluster DNS zone, host routes and the finishing of every configuration.
#include <fmt/format.h>

#include <unordered_set>

#include "endpoint/endpoint.h"
#include "ipnet/hostvalue.h"
#include "ipnet/ipnet.h"
#include "topo/generator.h"
#include "topo/view.h"

namespace tarnvelle::topo {

namespace {

// The label rule of the spokes' split DNS too: a domain served here is one they accept.
bool IsLabel(std::string_view s) { return ipnet::ValidDNSLabel(s); }

// Dot-separated labels; what the zone text can carry without changing its lines.
bool IsDomain(std::string_view s) {
  if (s.empty() || s.size() > 253) return false;
  size_t start = 0;
  for (;;) {
    const size_t dot = s.find('.', start);
    if (!IsLabel(s.substr(start, dot == std::string_view::npos ? dot : dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

// Whether an IPv4 address lies in an IPv4 CIDR; a CIDR that does not parse holds nothing.
struct SubnetTest {
  explicit SubnetTest(std::string_view cidr) {
    const size_t slash = cidr.find('/');
    if (slash == std::string_view::npos) return;
    uint32_t a = 0;
    const std::string_view len = cidr.substr(slash + 1);
    if (!ipnet::ParseIPv4(cidr.substr(0, slash), &a) || len.empty() || len.size() > 2) return;
    int bits = 0;
    for (char c : len) {
      if (c < '0' || c > '9') return;
      bits = bits * 10 + (c - '0');
    }
    if (bits > 32 || (len.size() == 2 && len[0] == '0')) return;
    mask = bits == 0 ? 0 : ~uint32_t{0} << (32 - bits);
    net = a & mask;
    valid = true;
  }
  bool Contains(uint32_t a) const { return valid && (a & mask) == net; }
  bool valid = false;
  uint32_t net = 0, mask = 0;
};

}  // namespace

std::string View::dnsName() const {
  // A name that is no DNS name would change the zone's lines: it counts as unset.
  std::string domain = s_.internal_domain;
  if (!IsDomain(domain)) domain = "tarnvelle";
  const std::string& cluster = s_.cluster_name;
  if (!cluster.empty() && cluster != "default" && IsDomain(cluster)) return cluster + "." + domain;
  return domain;
}

const std::string& View::zone() {
  if (zone_) return *zone_;
  const std::string d = dnsName();
  const Generator::factTable* t = loadNodes() ? recs_.facts.get() : nullptr;
  if (t != nullptr && (zone_ = t->zone.get(d))) return *zone_;
  std::string z = fmt::format(
      "$ORIGIN {}.\n$TTL 300\n@ IN SOA ns.{}. admin.{}. (1 3600 600 86400 300)\n", d, d, d);
  for (const auto& n : nodes()) {
    if (n.WGAddr.empty()) continue;
    const std::string_view addr = std::string_view(n.WGAddr).substr(0, n.WGAddr.find('/'));
    uint32_t a = 0;
    if (!IsLabel(n.Name) || !ipnet::ParseIPv4(addr, &a)) continue;
    z += fmt::format("{} IN A {}\n", n.Name, addr);
  }
  zone_ = std::make_shared<const std::string>(std::move(z));
  if (t != nullptr) t->zone.put(d, zone_);
  return *zone_;
}

const List<std::string>& View::hostRoutes() {
  if (routes_) return *routes_;
  const Generator::factTable* t = loadNodes() ? recs_.facts.get() : nullptr;
  if (t != nullptr && (routes_ = t->routes.get(s_.wg_subnet))) return *routes_;
  bool records_only = true;  // no host name looked up, no cluster member read
  List<std::string> out = List<std::string>::Made();
  const SubnetTest subnet(s_.wg_subnet);
  // Dotted IPv4 texts have no leading zeros, so an address stands for its text.
  std::unordered_set<uint32_t> seen;
  auto offer = [&](std::string_view text) {
    if (text.empty()) return;
    uint32_t a = 0;
    if (!ipnet::ParseIPv4(text, &a)) {
      auto v4 = AsIPv4(text);  // an IPv4-mapped IPv6 form
      if (!v4 || !ipnet::ParseIPv4(*v4, &a)) return;
    }
    if (subnet.Contains(a) || !seen.insert(a).second) return;
    out.push_back(ipnet::FormatIPv4(a) + "/32");
  };
  for (const auto& n : nodes()) {
    offer(n.PublicIP);
    for (const auto& e : nodeEndpointAddrs(&n)) {
      records_only &= IsIPLiteral(e.Address);
      for (const auto& ip : resolve(e.Address)) offer(ip);
    }
    if (n.Role == "hub" && n.PublicIP.empty()) {
      records_only = false;
      if (auto m = db().GetClusterMember(n.Name); !m) {
        if (m.error().kind() != base::ErrorKind::kNotFound) failed_ = true;
      } else if (!m->Endpoint.empty()) {
        std::string host, port;
        if (endpoint::SplitHostPortStrict(m->Endpoint, &host, &port)) offer(host);
      }
    }
    for (const auto& ip : facts(n).cand_ips) offer(ip);
  }
  routes_ = std::make_shared<const List<std::string>>(std::move(out));
  if (t != nullptr && records_only) t->routes.put(s_.wg_subnet, routes_);
  return *routes_;
}

DesiredConfig View::finish(DesiredConfig c) {
  // Every answer of this version references the one zone and host-route list.
  zone();
  c.DNSZone = zone_;
  hostRoutes();
  c.HostRoutes = routes_;
  c.ETag.clear();
  c.ETag = ComputeETag(c);
  return c;
}

}  // namespace tarnvelle::topo
