// Hub addresses and endpoints: which hub serves a spoke, where hubs are reached, and the
// failover list a spoke receives.
#include <algorithm>

#include "api/server.h"
#include "topo/generator.h"

namespace tarnvelle::api {
namespace {

bool EnabledHub(const db::Node& n) { return n.Role == "hub" && n.Enabled; }

}  // namespace

std::string Server::ifaceMode(const std::string& node) const {
  auto ifaces = db_->ListInterfaces(node);
  if (!ifaces || ifaces->empty()) return "";
  return ifaces->front().Mode;
}

std::string Server::masterNode() const {
  // Asked on every configuration fetch: the in-memory copy spares reading every record.
  auto m = db_->ReadMirror();
  if (!m) return "";
  if (auto node = raft()) {
    const std::string leader = node->LeaderName();
    const db::Node* n = leader.empty() ? nullptr : (*m)->FindNode(leader);
    if (n != nullptr && EnabledHub(*n)) return n->Name;
  }
  for (const auto& n : (*m)->nodes) {
    if (EnabledHub(*n)) return n->Name;
  }
  return "";
}

base::Result<db::Node> Server::findHub() const {
  if (const std::string m = masterNode(); !m.empty()) {
    if (auto rec = db_->GetNode(m)) return rec;
  }
  auto nodes = db_->ListNodes();
  if (!nodes) return base::Fail(nodes.error());
  for (auto& n : *nodes) {
    if (EnabledHub(n)) return std::move(n);
  }
  return base::Fail("config: нет активного хаба");
}

std::string Server::primaryHubFor(const std::string& spoke) const {
  if (spoke.empty()) return masterNode();
  auto enabledHub = [&](const std::string& name) {
    if (name.empty()) return false;
    auto rec = db_->GetNode(name);
    return rec && EnabledHub(*rec);
  };
  const std::string self = selfName();
  const bool selfHub = enabledHub(self);
  if (!self.empty()) {
    auto row = db_->GetStatus("node:" + spoke);
    if (!row) row = db_->GetStatus(spoke);
    if (row && row->HubActive == self && selfHub) return self;
  }
  if (auto rec = db_->GetNode(spoke); rec && enabledHub(rec->PrimaryHub)) return rec->PrimaryHub;
  if (selfHub) return self;
  return masterNode();
}

base::Result<db::Node> Server::findHubFor(const std::string& spoke) const {
  if (const std::string p = primaryHubFor(spoke); !p.empty()) {
    if (auto rec = db_->GetNode(p)) return rec;
  }
  return findHub();
}

std::string Server::hubAddr() const {
  std::string host = topo_->HubPublicIP();
  if (host.empty()) host = "127.0.0.1";
  return fmt::format("{}:{}", host, controlPortOr9443());
}

std::string Server::nodeControlEp(const db::Node& n) const {
  std::string host = n.PublicIP;
  if (host.empty()) host = topo_->HubPublicIP();
  if (host.empty()) host = "127.0.0.1";
  return fmt::format("{}:{}", host, controlPortOr9443());
}

std::string Server::nodeDataplaneEp(const db::Node& n) const {
  const auto eps = topo_->HubEndpointAddrs(n, "obfuscated");
  if (!eps.empty()) return eps.front().HostPort();
  std::string host = n.PublicIP;
  if (host.empty()) host = topo_->HubPublicIP();
  if (host.empty()) host = "127.0.0.1";
  return fmt::format("{}:{}", host, topo_->DataplanePort(n));
}

std::string Server::hubDataplaneEndpoint(const std::string& spoke) const {
  const std::string p = primaryHubFor(spoke);
  const std::string mode = ifaceMode(spoke);
  db::Node hub;
  if (auto rec = db_->GetNode(p)) hub = std::move(*rec);
  if (!p.empty()) {
    const auto eps = topo_->HubEndpointAddrs(hub, mode);
    if (!eps.empty()) return eps.front().HostPort();
  }
  std::string host = topo_->HubPublicIP();
  if (host.empty()) host = "127.0.0.1";
  return fmt::format("{}:{}", host, topo_->DataplanePort(hub));
}

std::string Server::hubWGAddr(const std::string& spoke) const {
  auto hub = findHubFor(spoke);
  if (!hub || hub->WGAddr.empty()) return "";
  return hub->WGAddr.substr(0, hub->WGAddr.find('/'));
}

std::vector<v1::HubEndpoint> Server::serverEndpoints(const std::string& spoke) const {
  auto mirror = db_->ReadMirror();
  if (!mirror) return {};
  std::map<std::string, size_t> number;
  const auto cands = topo_->HubCandidatesFor(spoke);
  for (size_t i = 0; i < cands.size(); ++i) number.emplace(cands[i], i);
  std::string proposed = primaryHubFor(spoke);
  if (proposed.empty() && !cands.empty()) proposed = cands.front();
  const std::string mode = ifaceMode(spoke);

  std::vector<v1::HubEndpoint> out;
  for (const auto& rec : (*mirror)->nodes) {
    const db::Node& n = *rec;
    if (n.Role != "hub" && n.Role != "observer") continue;
    const bool hub = n.Role == "hub";
    v1::HubEndpoint e;
    e.set_name(n.Name);
    e.set_role(n.Role);
    e.set_enabled(n.Enabled);
    e.set_control_ep(nodeControlEp(n));
    if (hub) e.set_dataplane_ep(nodeDataplaneEp(n));
    e.set_master(number.contains(n.Name) && n.Name == proposed);
    e.set_exit_node(n.ExitNode);
    if (!n.IdentityPub.empty()) {
      e.set_pin(pki::PinHex(BytesView(n.IdentityPub)));
    }
    if (hub) {
      for (const auto& a : topo_->HubEndpointAddrs(n, mode)) {
        auto* ep = e.add_endpoints();
        ep->set_address(a.Address);
        ep->set_port(a.Port);
        ep->set_transport(a.Transport);
        ep->set_priority(a.Priority);
      }
    }
    out.push_back(std::move(e));
  }
  std::stable_sort(out.begin(), out.end(), [&](const auto& a, const auto& b) {
    auto ia = number.find(a.name()), ib = number.find(b.name());
    const bool na = ia != number.end(), nb = ib != number.end();
    if (na != nb) return na;
    if (na) return ia->second < ib->second;
    return a.name() < b.name();
  });
  return out;
}

}  // namespace tarnvelle::api
