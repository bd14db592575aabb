#include "dataplane/netlink/device.h"

#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include "base/base64.h"
#include "base/text.h"
#include "dataplane/keys.h"

namespace tarnvelle::dataplane::netlink {
namespace {

constexpr uint16_t kNested = NLA_F_NESTED;

template <typename T>
T readLE(std::string_view b) {
  T v{};
  std::memcpy(&v, b.data(), sizeof(T));
  return v;
}

// "host:port" with an IPv6 host in brackets, worded as Go's net.SplitHostPort words its errors.
base::Result<std::pair<std::string, std::string>> splitHostPort(std::string_view s) {
  auto missing = [&] { return base::Failf("address {}: missing port in address", s); };
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return missing();
  std::string_view host;
  if (!s.empty() && s[0] == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos)
      return base::Failf("address {}: missing ']' in address", s);
    if (close + 1 == s.size()) return missing();
    if (close + 1 != colon) return base::Failf("address {}: too many colons in address", s);
    host = s.substr(1, close - 1);
  } else {
    host = s.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return base::Failf("address {}: too many colons in address", s);
    }
  }
  return std::pair{std::string(host), std::string(s.substr(colon + 1))};
}

// The leading decimal digits of a port text; 0 when it does not start with one.
uint16_t portInt(std::string_view s) {
  uint32_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') break;
    v = v * 10 + static_cast<uint32_t>(ch - '0');
    v &= 0xFFFFFFu;  // only the low 16 bits are sent; keep the arithmetic bounded
  }
  return static_cast<uint16_t>(v);
}

bool isMapped(const in6_addr& a) { return IN6_IS_ADDR_V4MAPPED(&a); }

// One allowed network's entry attributes. A text that does not parse leaves the entry empty,
// which the module refuses. False when the attributes did not fit the request.
bool putAllowedIP(Request& r, std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return true;
  std::string addr(text.substr(0, slash));
  std::string_view bits = text.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return true;
  int cidr = 0;
  for (char ch : bits) {
    if (ch < '0' || ch > '9') return true;
    cidr = cidr * 10 + (ch - '0');
  }
  in_addr v4{};
  in6_addr v6{};
  auto put = [&](uint16_t family, const void* a, size_t n, int len) {
    return r.PutU16(AA_FAMILY, family) &&
           r.Put(AA_IPADDR, std::span(static_cast<const uint8_t*>(a), n)) &&
           r.PutU8(AA_CIDR, static_cast<uint8_t>(len));
  };
  if (inet_pton(AF_INET, addr.c_str(), &v4) == 1) {
    return cidr > 32 || put(AF_INET, &v4, 4, cidr);
  }
  if (inet_pton(AF_INET6, addr.c_str(), &v6) != 1 || cidr > 128) return true;
  if (isMapped(v6)) {
    // An IPv4-mapped network is an IPv4 network; its mask counts from the mapped prefix.
    return cidr < 96 || put(AF_INET, reinterpret_cast<const uint8_t*>(&v6) + 12, 4, cidr - 96);
  }
  return put(AF_INET6, &v6, 16, cidr);
}

// The attributes of one peer entry up to its allowed networks.
bool putPeerHead(Request& r, const Peer& p, const std::string& key) {
  if (key.size() != 32) return true;  // an undecodable key gives an empty entry
  if (!r.Put(PA_PUBLIC_KEY, key)) return false;
  if (!p.PresharedKey.empty()) {
    if (auto psk = B64Decode32(p.PresharedKey); psk && !r.Put(PA_PRESHARED_KEY, *psk)) return false;
  }
  uint32_t flags = (p.Remove ? PF_REMOVE_ME : 0) |
                   (p.ReplaceAllowedIPs ? PF_REPLACE_ALLOWEDIP : 0) |
                   (p.UpdateOnly ? PF_UPDATE_ONLY : 0);
  if (flags != 0 && !r.PutU32(PA_FLAGS, flags)) return false;
  if (p.SendProbe && !r.PutFlag(PA_SEND_PROBE)) return false;
  if (p.SendTrustSrc && !r.PutU8(PA_TRUST_SRC, p.TrustSrc ? 1 : 0)) return false;
  if (!p.Endpoint.empty()) {
    if (auto ep = EncodeEndpoint(p.Endpoint); ep && !r.Put(PA_ENDPOINT, *ep)) return false;
  }
  if (p.Keepalive && !r.PutU32(PA_KEEPALIVE, *p.Keepalive)) return false;
  return true;
}

// Appends as much of `p` (from allowed network `from`) as fits; returns how far it got: the index
// of the first network not yet sent, or SIZE_MAX when not even the peer's head fitted.
size_t putPeer(Request& r, const Peer& p, size_t from, bool continuation) {
  auto* entry = r.NestStart(kNested | 0);
  if (entry == nullptr) return SIZE_MAX;
  auto key = B64Decode32(p.PublicKey);
  std::string raw = key ? *key : std::string();
  bool ok;
  if (continuation) {
    // The rest of the networks is only added: no replace, which would drop the first part, but
    // update-only stays, or the continuation alone would create a peer the module does not know.
    ok = raw.size() != 32 ||
         (r.Put(PA_PUBLIC_KEY, raw) && (!p.UpdateOnly || r.PutU32(PA_FLAGS, PF_UPDATE_ONLY)));
  } else {
    ok = putPeerHead(r, p, raw);
  }
  if (!ok) {
    r.NestCancel(entry);
    return SIZE_MAX;
  }
  size_t i = from;
  if (raw.size() == 32 && i < p.AllowedIPs.size()) {
    auto* list = r.NestStart(kNested | PA_ALLOWEDIPS);
    if (list == nullptr) {
      r.NestCancel(entry);
      return SIZE_MAX;
    }
    for (; i < p.AllowedIPs.size(); ++i) {
      auto* ip = r.NestStart(kNested | 0);
      if (ip == nullptr) break;
      if (!putAllowedIP(r, p.AllowedIPs[i])) {
        r.NestCancel(ip);
        break;
      }
      r.NestEnd(ip);
    }
    if (i == from) {
      // Not one network fitted: leave the whole peer for the next request.
      r.NestCancel(list);
      r.NestCancel(entry);
      return SIZE_MAX;
    }
    r.NestEnd(list);
  }
  r.NestEnd(entry);
  return i;
}

bool putDevicePart(Request& r, const DeviceConfig& cfg, const std::string& priv,
                   const std::string& hpk) {
  bool ok = true;
  if (!priv.empty()) ok = ok && r.Put(A_PRIVATE_KEY, priv);
  if (cfg.ListenPort) ok = ok && r.PutU16(A_LISTEN_PORT, *cfg.ListenPort);
  if (cfg.ReplacePeers) ok = ok && r.PutU32(A_FLAGS, F_REPLACE_PEERS);
  for (const auto& [k, v] : cfg.Obfuscation) {
    uint16_t a = ObfsAttr(k);
    if (a == 0) continue;
    if (a >= 14 && a <= 17) {
      uint32_t range[2] = {v, v};
      ok = ok && r.Put(a, std::span(reinterpret_cast<const uint8_t*>(range), 8));
    } else if (a == 27) {
      ok = ok && r.PutU32(a, v);
    } else {
      ok = ok && r.PutU16(a, static_cast<uint16_t>(v));
    }
  }
  if (!hpk.empty()) ok = ok && r.Put(A_HPK, hpk);
  return ok;
}

Request newSetRequest(const DeviceConfig& cfg, size_t capacity) {
  Request r(kCmdSetDevice, kGenlVersion, capacity);
  if (!cfg.Ifname.empty()) {
    std::string z = cfg.Ifname;
    z.push_back('\0');
    r.Put(A_IFNAME, z);
  }
  return r;
}

std::string cstr(std::string_view b) {
  auto z = b.find('\0');
  return std::string(z == std::string_view::npos ? b : b.substr(0, z));
}

std::string b64(std::string_view b) { return base::Base64Encode(b); }

// "address/bits" of one allowed-network entry; empty when the entry lacks a field or holds fewer
// address bytes than its family needs.
std::string allowedIPOf(const AttrMap& a) {
  auto fam = a.find(AA_FAMILY);
  auto cidr = a.find(AA_CIDR);
  if (fam == a.end() || fam->second.size() < 2 || cidr == a.end() || cidr->second.empty()) {
    return {};
  }
  const uint16_t family = readLE<uint16_t>(fam->second);
  auto addr = a.find(AA_IPADDR);
  std::string_view raw = addr == a.end() ? std::string_view() : std::string_view(addr->second);
  if (raw.size() < (family == AF_INET ? 4u : 16u)) return {};
  char text[INET6_ADDRSTRLEN] = {};
  inet_ntop(family == AF_INET ? AF_INET : AF_INET6, raw.data(), text, sizeof text);
  return fmt::format("{}/{}", text, static_cast<uint8_t>(cidr->second[0]));
}

void parseAllowedIPs(std::string_view nested, PeerState& p) {
  for (const auto& entry : ParseAttrsList(nested)) {
    auto a = ParseAttrs(entry);
    if (!a) continue;
    std::string net = allowedIPOf(*a);
    if (net.empty()) continue;
    p.AllNetworks.push_back(net);
    if (net.ends_with("/0")) continue;  // a /0 network is not reported
    p.AllowedIPs.push_back(std::move(net));
  }
}

}  // namespace

std::string CanonicalNetwork(std::string_view text) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::string(text);
  std::string addr(text.substr(0, slash));
  int bits = 0;
  std::string_view b = text.substr(slash + 1);
  if (b.empty() || b.size() > 3) return std::string(text);
  for (char ch : b) {
    if (ch < '0' || ch > '9') return std::string(text);
    bits = bits * 10 + (ch - '0');
  }
  uint8_t raw[16] = {};
  int family = AF_INET;
  size_t len = 4;
  if (inet_pton(AF_INET, addr.c_str(), raw) != 1) {
    if (inet_pton(AF_INET6, addr.c_str(), raw) != 1) return std::string(text);
    family = AF_INET6;
    len = 16;
  }
  if (bits > static_cast<int>(len * 8)) return std::string(text);
  for (size_t i = 0; i < len; ++i) {
    int keep = std::clamp(bits - static_cast<int>(i * 8), 0, 8);
    raw[i] &= static_cast<uint8_t>(0xFF00 >> keep);
  }
  char out[INET6_ADDRSTRLEN] = {};
  inet_ntop(family, raw, out, sizeof out);
  return fmt::format("{}/{}", out, bits);
}

uint16_t ObfsAttr(std::string_view key) {
  static const std::map<std::string, uint16_t, std::less<>> table = {
      {"jc", 9},
      {"jmin", 10},
      {"jmax", 11},
      {"s1", 12},
      {"s2", 13},
      {"s3", 19},
      {"s4", 20},
      {"h1", 14},
      {"h2", 15},
      {"h3", 16},
      {"h4", 17},
      {"i1", 21},
      {"i2", 22},
      {"i3", 23},
      {"i4", 24},
      {"i5", 25},
      {"content_padding", 27},
  };
  auto it = table.find(key);
  return it == table.end() ? 0 : it->second;
}

base::Result<std::string> B64Decode32(std::string_view text) {
  auto key = DecodeWGKey(text);
  if (!key) return base::Fail(key.error());
  return std::string(reinterpret_cast<const char*>(key->data()), key->size());
}

base::Result<std::string> EncodeEndpoint(std::string_view endpoint) {
  auto hp = splitHostPort(endpoint);
  if (!hp) return base::Fail(hp.error());
  const auto& [host, port_text] = *hp;
  const uint16_t port = htons(portInt(port_text));
  // family (host order), port (network order), then the address at its offset.
  auto sockaddr = [&](uint16_t family, size_t size, size_t at, const void* addr, size_t len) {
    std::string out(size, '\0');
    std::memcpy(out.data(), &family, 2);
    std::memcpy(out.data() + 2, &port, 2);
    std::memcpy(out.data() + at, addr, len);
    return out;
  };
  in_addr v4{};
  in6_addr v6{};
  if (host.find('%') == std::string::npos && inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return sockaddr(AF_INET, 16, 4, &v4, 4);
  }
  if (host.find('%') == std::string::npos && inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (isMapped(v6)) return sockaddr(AF_INET, 16, 4, reinterpret_cast<uint8_t*>(&v6) + 12, 4);
    return sockaddr(AF_INET6, 28, 8, &v6, 16);
  }
  return base::Failf("bad ip {}", base::Quote(host));
}

std::string EndpointFromSockaddr(std::string_view b) {
  if (b.size() < 4) return {};
  const uint16_t family = readLE<uint16_t>(b);
  const uint16_t port = ntohs(readLE<uint16_t>(b.substr(2)));
  char text[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET && b.size() >= 8) {
    inet_ntop(AF_INET, b.data() + 4, text, sizeof text);
    return fmt::format("{}:{}", text, port);
  }
  if (family == AF_INET6 && b.size() >= 24) {
    in6_addr a{};
    std::memcpy(&a, b.data() + 8, 16);
    if (isMapped(a)) {
      inet_ntop(AF_INET, reinterpret_cast<const uint8_t*>(&a) + 12, text, sizeof text);
      return fmt::format("{}:{}", text, port);
    }
    inet_ntop(AF_INET6, &a, text, sizeof text);
    return fmt::format("[{}]:{}", text, port);
  }
  return {};
}

base::Result<std::vector<Request>> EncodeSet(const DeviceConfig& cfg, size_t capacity) {
  std::string priv, hpk;
  if (!cfg.PrivateKey.empty()) {
    auto k = B64Decode32(cfg.PrivateKey);
    if (!k) return base::Fail(k.error());
    priv = *k;
  }
  if (!cfg.HeaderProtectionKey.empty()) {
    auto k = B64Decode32(cfg.HeaderProtectionKey);
    if (!k) return base::Fail(k.error());
    hpk = *k;
  }
  // A peer the module would refuse fails the whole set before anything is built: sent, it would
  // leave the peers before it applied and those after it not, and its entry could never carry
  // its networks.
  for (size_t i = 0; i < cfg.Peers.size(); ++i) {
    if (auto st = CheckWGPublicKey(cfg.Peers[i].PublicKey); !st) {
      return base::Fail(st.error().Wrap(fmt::format("netlink: peer {}", i)));
    }
  }
  std::vector<Request> out;
  out.push_back(newSetRequest(cfg, capacity));
  if (!putDevicePart(out.back(), cfg, priv, hpk))
    return base::Fail("netlink: device part too large");
  size_t peer = 0, from = 0;
  bool continuation = false;
  while (peer < cfg.Peers.size()) {
    Request& r = out.back();
    // Every request must take the set further, or the next one would be the same again.
    const std::pair<size_t, size_t> start{peer, from};
    auto* list = r.NestStart(kNested | A_PEERS);
    size_t sent_here = 0;
    if (list != nullptr) {
      while (peer < cfg.Peers.size()) {
        size_t reached = putPeer(r, cfg.Peers[peer], from, continuation);
        if (reached == SIZE_MAX) break;
        ++sent_here;
        if (reached < cfg.Peers[peer].AllowedIPs.size()) {
          // The rest of this peer's networks go on in the next request.
          from = reached;
          continuation = true;
          break;
        }
        ++peer;
        from = 0;
        continuation = false;
      }
      if (sent_here == 0) {
        r.NestCancel(list);
      } else {
        r.NestEnd(list);
      }
    }
    if (peer < cfg.Peers.size()) {
      if (std::pair{peer, from} == start && out.size() > 1) {
        return base::Fail("netlink: peer too large for one request");
      }
      // Later requests only add peers: they never replace the ones the first one set.
      DeviceConfig next_head{.Ifname = cfg.Ifname};
      out.push_back(newSetRequest(next_head, capacity));
    }
  }
  return out;
}

base::Status Set(Client& c, const DeviceConfig& cfg) {
  auto reqs = EncodeSet(cfg);
  if (!reqs) return base::Fail(reqs.error());
  for (auto& r : *reqs) {
    if (auto st = c.Exec(r); !st) return st;
  }
  return base::Ok();
}

std::vector<PeerState> ParsePeers(std::string_view nested) {
  std::vector<PeerState> out;
  for (const auto& entry : ParseAttrsList(nested)) {
    auto a = ParseAttrs(entry);
    if (!a) continue;
    PeerState p;
    auto get = [&](uint16_t t) -> const std::string* {
      auto it = a->find(t);
      return it == a->end() ? nullptr : &it->second;
    };
    if (auto v = get(PA_PUBLIC_KEY)) p.PublicKey = b64(*v);
    if (auto v = get(PA_PRESHARED_KEY)) p.PresharedKey = b64(*v);
    if (auto v = get(PA_ENDPOINT)) p.Endpoint = EndpointFromSockaddr(*v);
    if (auto v = get(PA_KEEPALIVE); v && v->size() >= 2) p.Keepalive = readLE<uint16_t>(*v);
    if (auto v = get(PA_LAST_HANDSHAKE); v && v->size() >= 8) p.LastHandshake = readLE<int64_t>(*v);
    if (auto v = get(PA_RX_BYTES); v && v->size() >= 8) p.Rx = readLE<uint64_t>(*v);
    if (auto v = get(PA_TX_BYTES); v && v->size() >= 8) p.Tx = readLE<uint64_t>(*v);
    if (auto v = get(PA_ALLOWEDIPS)) parseAllowedIPs(*v, p);
    if (auto v = get(PA_BFD_LAST_RTT_NS); v && v->size() >= 8) p.BFDRttNs = readLE<uint64_t>(*v);
    if (auto v = get(PA_BFD_LAST_OK_TS); v && v->size() >= 8) p.BFDLastOKTs = readLE<uint64_t>(*v);
    if (auto v = get(PA_BFD_LOSS); v && v->size() >= 4) p.BFDLoss = readLE<uint32_t>(*v);
    if (auto v = get(PA_BFD_SEQ); v && v->size() >= 8) p.BFDSeq = readLE<uint64_t>(*v);
    out.push_back(std::move(p));
  }
  return out;
}

base::Result<DeviceState> Get(Client& c, std::string_view ifname) {
  Request r(kCmdGetDevice, kGenlVersion);
  std::string z(ifname);
  z.push_back('\0');
  r.Put(A_IFNAME, z);
  DeviceState st;
  auto on_message = [&](const Message& m) -> base::Status {
    auto a = ParseAttrs(m.attrs());
    if (!a) return base::Fail(a.error());
    for (const auto& [type, v] : *a) {
      switch (type) {
        case A_IFINDEX:
          if (v.size() >= 4) st.Ifindex = readLE<uint32_t>(v);
          break;
        case A_IFNAME:
          st.Ifname = cstr(v);
          break;
        case A_PRIVATE_KEY:
          st.PrivateKey = b64(v);
          break;
        case A_PUBLIC_KEY:
          st.PublicKey = b64(v);
          break;
        case A_LISTEN_PORT:
          if (v.size() >= 2) st.ListenPort = readLE<uint16_t>(v);
          break;
        case A_FWMARK:
          if (v.size() >= 4) st.Fwmark = readLE<uint32_t>(v);
          break;
        case A_PEERS:
          for (auto& p : ParsePeers(v)) st.Peers.push_back(std::move(p));
          break;
        default:
          break;
      }
    }
    return base::Ok();
  };
  if (auto s = c.Dump(r, on_message); !s) return base::Fail(s.error());
  return st;
}

base::Result<DeviceConfig> DecodeSet(std::span<const uint8_t> attrs) {
  auto a = ParseAttrs(attrs);
  if (!a) return base::Fail(a.error());
  DeviceConfig cfg;
  for (const auto& [type, v] : *a) {
    if (type == A_IFNAME) cfg.Ifname = cstr(v);
    if (type == A_PRIVATE_KEY) cfg.PrivateKey = b64(v);
    if (type == A_HPK) cfg.HeaderProtectionKey = b64(v);
    if (type == A_LISTEN_PORT && v.size() >= 2) cfg.ListenPort = readLE<uint16_t>(v);
    if (type == A_FLAGS && v.size() >= 4) cfg.ReplacePeers = readLE<uint32_t>(v) & F_REPLACE_PEERS;
  }
  for (std::string_view key : {"jc", "jmin", "jmax", "s1", "s2", "s3", "s4", "h1", "h2", "h3", "h4",
                               "i1", "i2", "i3", "i4", "i5", "content_padding"}) {
    auto it = a->find(ObfsAttr(key));
    if (it == a->end()) continue;
    const auto& v = it->second;
    if (v.size() >= 4) {
      cfg.Obfuscation[std::string(key)] = readLE<uint32_t>(v);
    } else if (v.size() >= 2) {
      cfg.Obfuscation[std::string(key)] = readLE<uint16_t>(v);
    }
  }
  auto peers = a->find(A_PEERS);
  if (peers == a->end()) return cfg;
  for (const auto& entry : ParseAttrsList(peers->second)) {
    auto pa = ParseAttrs(entry);
    if (!pa) return base::Fail(pa.error());
    Peer p;
    auto get = [&](uint16_t t) -> const std::string* {
      auto it = pa->find(t);
      return it == pa->end() ? nullptr : &it->second;
    };
    auto key = get(PA_PUBLIC_KEY);
    if (key == nullptr || key->size() != 32) return base::Fail("peer without public key");
    p.PublicKey = b64(*key);
    if (auto v = get(PA_PRESHARED_KEY)) p.PresharedKey = b64(*v);
    if (auto v = get(PA_FLAGS); v && v->size() >= 4) {
      uint32_t f = readLE<uint32_t>(*v);
      p.Remove = f & PF_REMOVE_ME;
      p.ReplaceAllowedIPs = f & PF_REPLACE_ALLOWEDIP;
      p.UpdateOnly = f & PF_UPDATE_ONLY;
    }
    p.SendProbe = get(PA_SEND_PROBE) != nullptr;
    if (auto v = get(PA_TRUST_SRC); v && !v->empty()) {
      p.SendTrustSrc = true;
      p.TrustSrc = (*v)[0] != 0;
    }
    if (auto v = get(PA_ENDPOINT)) p.Endpoint = EndpointFromSockaddr(*v);
    if (auto v = get(PA_KEEPALIVE); v && v->size() >= 2) p.Keepalive = readLE<uint16_t>(*v);
    if (auto v = get(PA_ALLOWEDIPS)) {
      for (const auto& e : ParseAttrsList(*v)) {
        auto ea = ParseAttrs(e);
        std::string net = ea ? allowedIPOf(*ea) : std::string();
        if (net.empty()) return base::Fail("bad allowed network entry");
        p.AllowedIPs.push_back(std::move(net));
      }
    }
    cfg.Peers.push_back(std::move(p));
  }
  return cfg;
}

}  // namespace tarnvelle::dataplane::netlink
