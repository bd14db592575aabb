#include "dataplane/netlink/kernel.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>

#include "base/base64.h"
#include "base/text.h"
#include "dataplane/hostcmd.h"
#include "logx/logx.h"

namespace tarnvelle::dataplane::netlink {
namespace {

constexpr char kNoTrustSrc[] = "dp: kernel %s не поддерживает trust-src (relay-chain выключен): %v";
constexpr char kOtherModuleLink[] = "dp: kernel: %s — интерфейс модуля %s, пересоздаю как %s";

bool sameNetworks(const std::vector<std::string>& want, const std::vector<std::string>& have) {
  if (want.size() != have.size()) return false;
  std::multiset<std::string> h(have.begin(), have.end());
  for (const auto& w : want) {
    auto it = h.find(CanonicalNetwork(w));
    if (it == h.end()) return false;
    h.erase(it);
  }
  return true;
}

// A preshared key that the module reports as all zero bytes is no key.
bool samePreshared(const std::string& want_raw, const std::string& have_b64) {
  std::string have;
  if (!have_b64.empty()) {
    auto raw = base::Base64Decode(have_b64);
    if (raw && raw->find_first_not_of('\0') != std::string::npos) have = *raw;
  }
  return want_raw == have;
}

// Binds the UDP port on every address and lets it go again: whether `ip`'s own socket could.
base::Status portFree(uint16_t port) {
  int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  bool v6 = fd >= 0;
  if (!v6) fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Fail(base::ErrnoText(errno));
  int rc;
  if (v6) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(port);
    sa.sin6_addr = in6addr_any;
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  int err = errno;
  ::close(fd);
  if (rc != 0)
    return base::Fail("listen udp :" + std::to_string(port) + ": bind: " + base::ErrnoText(err));
  return base::Ok();
}

}  // namespace

KernelDP::KernelDP(std::string iface, std::string mod, bool trust_src, ConnFactory conns,
                   base::Runner* runner)
    : iface_(std::move(iface)),
      mod_(std::move(mod)),
      conns_(std::move(conns)),
      runner_(runner != nullptr ? runner : &base::HostRunner()),
      trust_src_ok_(trust_src) {}

base::Result<Client> KernelDP::open() {
  auto conn = conns_();
  if (!conn) return base::Fail(conn.error().Wrap("kernel netlink"));
  auto c = Client::OpenOn(std::move(*conn), mod_);
  if (!c) return base::Fail(c.error().Wrap("kernel netlink"));
  return c;
}

base::Result<DeviceState> KernelDP::get() {
  auto c = open();
  if (!c) return base::Fail(c.error());
  auto st = Get(*c, iface_);
  if (!st) return base::Fail(st.error().Wrap("kernel get"));
  return st;
}

bool KernelDP::ifaceExists() {
  auto conn = conns_();
  if (!conn) return false;
  auto c = Client::OpenOn(std::move(*conn), mod_);
  return c && Get(*c, iface_).has_value();
}

base::Status KernelDP::runIP(std::vector<std::string> args) {
  base::Command cmd;
  cmd.argv.push_back("ip");
  for (auto& a : args) cmd.argv.push_back(std::move(a));
  auto r = runner_->Run(cmd);
  if (!r) return base::Fail(r.error());
  if (!r->ok()) {
    std::string why = std::string(base::TrimSpace(r->err));
    if (why.empty()) why = fmt::format("exit status {}", r->exit_code);
    return base::Fail(why);
  }
  return base::Ok();
}

std::string KernelDP::otherModuleKind() {
  const auto links = ToolJson(*runner_, kIpTool, {"-j", "-d", "link", "show", "dev", iface_});
  if (!links.is_array() || links.size() != 1 || !links[0].is_object()) return "";
  const std::string kind = JsonText(links[0].value("linkinfo", nlohmann::json()), "info_kind");
  const bool daemons = kind == kKindAmneziaWG || kind == kKindKorvalink;
  return daemons && kind != mod_ ? kind : "";
}

base::Status KernelDP::EnsureInterface(const base::Context&) {
  if (ifaceExists()) return base::Ok();
  auto st = runIP({"link", "add", "dev", iface_, "type", mod_});
  // A daemon on the other module that died without its close left the name taken by a link its
  // family answers for, not ours. A link of any other kind stays: it is not the daemon's.
  if (!st) {
    if (const std::string kind = otherModuleKind(); !kind.empty()) {
      logx::Warnf(kOtherModuleLink, iface_, kind, mod_);
      (void)runIP({"link", "del", "dev", iface_});
      st = runIP({"link", "add", "dev", iface_, "type", mod_});
    }
  }
  if (!st) return base::Fail(st.error().Wrap(fmt::format("ip link add {}", iface_)));
  (void)runIP({"link", "set", iface_, "up"});
  return base::Ok();
}

base::Status KernelDP::ApplyConfig(const base::Context&, InterfaceSpec spec) {
  std::lock_guard lock(mu_);
  auto client = open();
  if (!client) return base::Fail(client.error());

  std::map<std::string, PeerState> current;
  uint16_t current_port = 0;
  auto cur = Get(*client, spec.Name);
  if (cur) {
    current_port = cur->ListenPort;
    for (const auto& p : cur->Peers) {
      // A peer continued in a later message adds its further networks to the first piece.
      auto [it, fresh] = current.try_emplace(p.PublicKey, p);
      if (fresh) continue;
      auto& nets = it->second.AllNetworks;
      nets.insert(nets.end(), p.AllNetworks.begin(), p.AllNetworks.end());
    }
  }

  DeviceConfig req{.Ifname = spec.Name};
  if (!spec.PrivateKey.empty()) req.PrivateKey = base::Base64Encode(spec.PrivateKey);
  const auto& o = spec.Obfusc;
  if (o.Jc != 0) req.Obfuscation.insert({{"jc", o.Jc}, {"jmin", o.Jmin}, {"jmax", o.Jmax}});
  if (o.S1 != 0) req.Obfuscation.insert({{"s1", o.S1}, {"s2", o.S2}, {"s3", o.S3}, {"s4", o.S4}});
  if (o.H1 != 0) req.Obfuscation.insert({{"h1", o.H1}, {"h2", o.H2}, {"h3", o.H3}, {"h4", o.H4}});
  if (o.HeaderProtectionKey && !o.HeaderProtectionKey->empty()) {
    req.HeaderProtectionKey = base::Base64Encode(*o.HeaderProtectionKey);
  }

  const bool trust_ok = trust_src_ok_.load();
  std::set<std::string> wanted;
  for (const auto& sp : spec.Peers) {
    wanted.insert(sp.PublicKey);
    auto it = current.find(sp.PublicKey);
    const PeerState* have = it == current.end() ? nullptr : &it->second;
    const bool unchanged = have != nullptr && have->Endpoint == sp.Endpoint &&
                           have->Keepalive == sp.Keepalive &&
                           sameNetworks(sp.AllowedIPs, have->AllNetworks) &&
                           samePreshared(sp.Preshared, have->PresharedKey);
    const bool needs_flag = sp.TrustSrc && trust_ok && !trust_sent_.contains(sp.PublicKey);
    if (unchanged && !needs_flag) continue;
    Peer p{.PublicKey = sp.PublicKey,
           .Endpoint = sp.Endpoint,
           // Sent even when 0, so that a keepalive can be switched off.
           .Keepalive = sp.Keepalive,
           .ReplaceAllowedIPs = true,
           .UpdateOnly = have != nullptr,
           .AllowedIPs = sp.AllowedIPs};
    if (!sp.Preshared.empty()) {
      p.PresharedKey = base::Base64Encode(sp.Preshared);
    } else if (have != nullptr && !samePreshared({}, have->PresharedKey)) {
      p.PresharedKey = base::Base64Encode(std::string(32, '\0'));  // all zero: no key
    }
    if (sp.TrustSrc && trust_ok) p.TrustSrc = p.SendTrustSrc = true;
    req.Peers.push_back(std::move(p));
  }
  for (const auto& [key, _] : current) {
    if (!wanted.contains(key)) req.Peers.push_back(Peer{.PublicKey = key, .Remove = true});
  }
  if (spec.ListenPort != 0) {
    req.ListenPort = spec.ListenPort;
    if (spec.ListenPort != current_port) {
      if (auto st = portFree(spec.ListenPort); !st) {
        return base::Failf(
            "kernel: P2P-порт {} занят (iface {}): {} — освободите порт (чужой процесс или "
            "профиль кластера) либо задайте TARNVELLE_P2P_PORT для узла",
            spec.ListenPort, spec.Name, st.error());
      }
    }
  }

  auto st = Set(*client, req);
  bool flagged = false;
  for (const auto& p : req.Peers) flagged = flagged || p.SendTrustSrc;
  if (!st && flagged) {
    // Only the same request taken without the flag shows that the module refuses the flag: one
    // refused as well failed for another reason (a time-out, a refused entry), and the support
    // stays on.
    DeviceConfig plain = req;
    for (auto& p : plain.Peers) p.TrustSrc = p.SendTrustSrc = false;
    auto retried = Set(*client, plain);
    if (!retried) return retried;
    trust_src_ok_ = false;
    logx::Warnf(kNoTrustSrc, mod_, st.error());
    req = std::move(plain);
    st = std::move(retried);
  }
  if (st) {
    for (const auto& p : req.Peers) {
      if (p.SendTrustSrc) trust_sent_.insert(p.PublicKey);
      if (p.Remove) trust_sent_.erase(p.PublicKey);
    }
  }
  return st;
}

base::Result<State> KernelDP::CurrentState(const base::Context&) {
  auto dev = get();
  if (!dev) return base::Fail(dev.error());
  State s{.Name = iface_, .PublicKey = dev->PublicKey, .ListenPort = dev->ListenPort};
  for (const auto& p : dev->Peers) {
    s.Peers.push_back(dataplane::PeerState{.PublicKey = p.PublicKey,
                                           .Endpoint = p.Endpoint,
                                           .AllowedIPs = p.AllowedIPs,
                                           .LastHandshake = p.LastHandshake,
                                           .Rx = p.Rx,
                                           .Tx = p.Tx});
  }
  return s;
}

base::Result<std::map<std::string, Handshake>> KernelDP::Handshakes(const base::Context& ctx) {
  auto s = CurrentState(ctx);
  if (!s) return base::Fail(s.error());
  std::map<std::string, Handshake> out;
  // A peer's first piece carries its readings; a continuation holds only its key and networks.
  for (const auto& p : s->Peers) {
    out.try_emplace(p.PublicKey, Handshake{.LastHandshake = p.LastHandshake});
  }
  return out;
}

base::Result<std::map<std::string, dataplane::Counters>> KernelDP::Counters(
    const base::Context& ctx) {
  auto s = CurrentState(ctx);
  if (!s) return base::Fail(s.error());
  std::map<std::string, dataplane::Counters> out;
  for (const auto& p : s->Peers) {
    out.try_emplace(p.PublicKey, dataplane::Counters{.Rx = p.Rx, .Tx = p.Tx});
  }
  return out;
}

base::Result<std::map<std::string, BFDPeerStats>> KernelDP::BFDStats(const base::Context&) {
  auto dev = get();
  if (!dev) return base::Fail(dev.error());
  std::map<std::string, BFDPeerStats> out;
  for (const auto& p : dev->Peers) {
    out.try_emplace(p.PublicKey, BFDPeerStats{.RTTNs = static_cast<int64_t>(p.BFDRttNs),
                                              .LastOKTs = static_cast<int64_t>(p.BFDLastOKTs),
                                              .Loss = p.BFDLoss,
                                              .Seq = p.BFDSeq});
  }
  return out;
}

base::Status KernelDP::setPeer(Peer p) {
  std::lock_guard lock(mu_);
  auto c = open();
  if (!c) return base::Fail(c.error());
  return Set(*c, DeviceConfig{.Ifname = iface_, .Peers = {std::move(p)}});
}

base::Status KernelDP::SetPeerEndpoint(const base::Context&, std::string_view public_key,
                                       std::string_view endpoint) {
  if (endpoint.empty()) return base::Ok();
  return setPeer(Peer{
      .PublicKey = std::string(public_key), .Endpoint = std::string(endpoint), .UpdateOnly = true});
}

base::Status KernelDP::SetPeerAllowed(const base::Context&, std::string_view public_key,
                                      std::vector<std::string> allowed) {
  return setPeer(Peer{.PublicKey = std::string(public_key),
                      .ReplaceAllowedIPs = true,
                      .UpdateOnly = true,
                      .AllowedIPs = std::move(allowed)});
}

base::Status KernelDP::SendProbe(const base::Context&, std::string_view public_key) {
  return setPeer(Peer{.PublicKey = std::string(public_key), .UpdateOnly = true, .SendProbe = true});
}

bool KernelDP::SupportsTrustSrc() const { return mod_ == "korvalink" && trust_src_ok_.load(); }

base::Status KernelDP::Close() {
  std::lock_guard lock(mu_);
  if (!ifaceExists()) return base::Ok();
  if (auto st = runIP({"link", "del", "dev", iface_}); !st) {
    return base::Fail(st.error().Wrap(fmt::format("kernel: снести интерфейс {}", iface_)));
  }
  return base::Ok();
}

}  // namespace tarnvelle::dataplane::netlink
