#include "dataplane/userspace/backend.h"

#include "dataplane/userspace/client.h"
#include "dataplane/userspace/hub.h"
#include "ipnet/ipnet.h"
#include "logx/logx.h"

namespace tarnvelle::userspace {
namespace {

const char* Role(bool server) { return server ? "server" : "client"; }

}  // namespace

std::shared_ptr<dataplane::Datapath> NewUserspace(std::string_view iface) {
  return std::make_shared<UserspaceDP>(std::string(iface));
}

UserspaceDP::UserspaceDP(std::string iface, Timers timers)
    : iface_(std::move(iface)), timers_(timers) {}

UserspaceDP::~UserspaceDP() { CloseSession(); }

std::string UserspaceDP::SubnetOf(const std::vector<dataplane::PeerSpec>& peers) {
  for (const auto& p : peers) {
    for (const auto& a : p.AllowedIPs) {
      if (a.find('/') != std::string::npos && !ipnet::IsDefaultRoute(a)) return a;
    }
  }
  return "";
}

SessionCore* UserspaceDP::Session() const {
  if (hub_) return hub_.get();
  return client_.get();
}

void UserspaceDP::CloseSession() {
  if (hub_) hub_->Close();
  if (client_) client_->Close();
  hub_.reset();
  client_.reset();
  opened_.reset();
}

base::Status UserspaceDP::OpenSession(const dataplane::InterfaceSpec& spec) {
  SessionCore* s = nullptr;
  base::Error err;
  if (spec.Server) {
    auto h = HubSession::Open(spec, timers_);
    if (h)
      hub_ = std::move(*h), s = hub_.get();
    else
      err = h.error();
  } else {
    auto c = ClientSession::Open(spec, timers_);
    if (c)
      client_ = std::move(*c), s = client_.get();
    else
      err = c.error();
  }
  if (!s) {
    logx::Warnf("userspace: %s session %s open err: %v", Role(spec.Server), spec.Name, err);
    return base::Fail(
        err.Wrap(fmt::format("userspace {} session {}", Role(spec.Server), spec.Name)));
  }
  logx::Infof("userspace: %s session iface=%s obfs=%d peers=%d", Role(spec.Server), spec.Name,
              spec.Obfusc.Jc, spec.Peers.size());
  s->SetUp(spec.Address, SubnetOf(spec.Peers));
  s->Start();
  opened_ = spec;
  return base::Ok();
}

base::Status UserspaceDP::ApplyConfig(const base::Context&, dataplane::InterfaceSpec spec) {
  std::lock_guard lock(mu_);
  dataplane::State st;
  st.Name = spec.Name;
  st.ListenPort = spec.ListenPort;
  for (const auto& p : spec.Peers) {
    if (!p.Remove) st.Peers.push_back({p.PublicKey, p.Endpoint, p.AllowedIPs, 0, 0, 0});
  }
  state_ = std::move(st);
  if (opened_ && hub_) {
    // A hub takes a new key, port or obfuscation in place: reopening would cut every spoke off
    // (a cluster-wide rotation reaches all hubs at once).
    if (spec.ListenPort == 0) spec.ListenPort = opened_->ListenPort;
    if (spec.PrivateKey.empty()) spec.PrivateKey = opened_->PrivateKey;
    if (auto st = hub_->Reconfigure(spec); !st) {
      logx::Warnf("userspace: server session %s: %v", spec.Name, st.error());
      return base::Fail(st.error().Wrap(fmt::format("userspace server session {}", spec.Name)));
    }
    hub_->UpdatePeers(spec.Peers);
    if (opened_->Address != spec.Address) hub_->SetUp(spec.Address, SubnetOf(spec.Peers));
    opened_ = spec;
    return base::Ok();
  }
  if (opened_) {
    const dataplane::InterfaceSpec& o = *opened_;
    const bool same_device = o.PrivateKey == spec.PrivateKey && o.ListenPort == spec.ListenPort &&
                             o.Address == spec.Address;
    if (same_device) {
      client_->UpdateConfig(spec);
      return base::Ok();
    }
    logx::Infof("userspace: client session %s: ключ, порт или адрес сменились — переоткрываем",
                o.Name);
    spec.Server = false;
    // A client keeps its parameters when the new configuration brings none (unless it says
    // plain), as an open client session would.
    if (spec.Obfusc.Jc == 0 && o.Obfusc.Jc != 0 && !IsPlainMode(spec.Mode)) {
      spec.Obfusc = o.Obfusc;
    }
    CloseSession();
  }
  if (spec.ListenPort == 0 || spec.PrivateKey.empty()) return base::Ok();
  return OpenSession(spec);
}

base::Result<std::map<std::string, dataplane::BFDPeerStats>> UserspaceDP::BFDStats(
    const base::Context&) {
  std::lock_guard lock(mu_);
  if (client_) return client_->BFDStats();
  return std::map<std::string, dataplane::BFDPeerStats>{};
}

base::Status UserspaceDP::Close() {
  std::lock_guard lock(mu_);
  CloseSession();
  return base::Ok();
}

base::Result<std::map<std::string, dataplane::Counters>> UserspaceDP::Counters(
    const base::Context&) {
  std::lock_guard lock(mu_);
  std::map<std::string, dataplane::Counters> out;
  if (state_) {
    for (const auto& p : state_->Peers) out[p.PublicKey] = {p.Rx, p.Tx};
  }
  if (SessionCore* s = Session()) {
    for (const auto& [k, c] : s->Counters()) out[k] = c;
  }
  return out;
}

base::Result<dataplane::State> UserspaceDP::CurrentState(const base::Context&) {
  std::lock_guard lock(mu_);
  if (!state_) return base::Failf("userspace: интерфейс {} не инициализирован", iface_);
  if (SessionCore* s = Session()) {
    const auto counters = s->Counters();
    const auto hs = s->Handshakes();
    // A hub learns where its spokes are from their handshakes.
    const auto seen = hub_ ? hub_->Seen() : std::map<std::string, HubSession::PeerSeen>{};
    for (auto& p : state_->Peers) {
      if (auto it = hs.find(p.PublicKey); it != hs.end() && it->second.LastHandshake > 0) {
        p.LastHandshake = it->second.LastHandshake;
      }
      if (auto it = seen.find(p.PublicKey); it != seen.end()) {
        if (!it->second.endpoint.empty()) p.Endpoint = it->second.endpoint;
        if (it->second.handshake > 0) p.LastHandshake = it->second.handshake;
      }
      if (auto it = counters.find(p.PublicKey); it != counters.end()) {
        p.Rx = it->second.Rx;
        p.Tx = it->second.Tx;
      }
    }
  }
  return *state_;
}

base::Status UserspaceDP::EnsureInterface(const base::Context&) { return base::Ok(); }

base::Result<std::map<std::string, dataplane::Handshake>> UserspaceDP::Handshakes(
    const base::Context&) {
  std::lock_guard lock(mu_);
  std::map<std::string, dataplane::Handshake> out;
  if (state_) {
    for (const auto& p : state_->Peers) out[p.PublicKey] = {p.LastHandshake};
  }
  if (SessionCore* s = Session()) {
    for (const auto& [k, h] : s->Handshakes()) {
      if (h.LastHandshake > 0 || !out.contains(k)) out[k] = h;
    }
  }
  return out;
}

std::string UserspaceDP::IfaceName() const {
  std::lock_guard lock(mu_);
  return client_ ? client_->TunName() : iface_;
}

void UserspaceDP::RekeyAll() {
  std::lock_guard lock(mu_);
  if (client_) client_->RekeyAll();
}

base::Status UserspaceDP::SendProbe(const base::Context&, std::string_view public_key) {
  std::lock_guard lock(mu_);
  return client_ ? client_->SendBFDProbe(public_key) : base::Ok();
}

base::Status UserspaceDP::SetPeerAllowed(const base::Context&, std::string_view public_key,
                                         std::vector<std::string> allowed) {
  std::lock_guard lock(mu_);
  if (client_) client_->SetPeerAllowed(public_key, allowed);
  return base::Ok();
}

base::Status UserspaceDP::SetPeerEndpoint(const base::Context&, std::string_view public_key,
                                          std::string_view endpoint) {
  std::lock_guard lock(mu_);
  return client_ ? client_->SetPeerEndpoint(public_key, endpoint) : base::Ok();
}

void UserspaceDP::KickHandshakes() {
  std::lock_guard lock(mu_);
  if (client_) client_->KickHandshakes();
}

int UserspaceDP::RotateHubSocksAll() {
  std::lock_guard lock(mu_);
  return client_ ? client_->RotateHubSocksAll() : 0;
}

bool UserspaceDP::PeerDirectAlive(std::string_view public_key) {
  std::lock_guard lock(mu_);
  return client_ && client_->PeerDirectAlive(public_key);
}

}  // namespace tarnvelle::userspace
