// Hub addresses and endpoints: which hub serves a spoke, where hubs are reached, and the
// failover list a spoke receives.
#include <algorithm>

#include "api/server.h"
#include "topo/generator.h"

namespace tarnvelle::api {
namespace {

bool EnabledHub(const db::Node& n) { return n.Role == "hub" && n.Enabled; }

}  // namespace

std::string Server::masterNode() const {
  auto m = db_->ReadMirror();
  return m ? masterNode(**m) : "";
}

std::string Server::masterNode(const db::Mirror& m) const {
  if (auto node = raft()) {
    const std::string leader = node->LeaderName();
    const db::Node* n = leader.empty() ? nullptr : m.FindNode(leader);
    if (n != nullptr && EnabledHub(*n)) return n->Name;
  }
  for (const auto& n : m.nodes) {
    if (EnabledHub(*n)) return n->Name;
  }
  return "";
}

base::Result<db::Node> Server::findHub() const {
  auto m = db_->ReadMirror();
  if (!m) return base::Fail(m.error());
  if (const db::Node* n = findHub(**m)) return *n;
  return base::Fail("config: нет активного хаба");
}

const db::Node* Server::findHub(const db::Mirror& m) const {
  const std::string master = masterNode(m);
  return master.empty() ? nullptr : m.FindNode(master);
}

std::string Server::primaryHubFor(const db::Mirror& m, const std::string& spoke) const {
  if (spoke.empty()) return masterNode(m);
  auto enabledHub = [&](const std::string& name) {
    const db::Node* rec = name.empty() ? nullptr : m.FindNode(name);
    return rec != nullptr && EnabledHub(*rec);
  };
  const std::string self = selfName(m);
  const bool selfHub = enabledHub(self);
  if (!self.empty()) {
    const db::Status* row = m.FindStatus("node:" + spoke);
    if (row == nullptr) row = m.FindStatus(spoke);
    if (row != nullptr && row->HubActive == self && selfHub) return self;
  }
  if (const db::Node* rec = m.FindNode(spoke); rec != nullptr && enabledHub(rec->PrimaryHub)) {
    return rec->PrimaryHub;
  }
  if (selfHub) return self;
  return masterNode(m);
}

const db::Node* Server::findHubFor(const db::Mirror& m, const std::string& spoke) const {
  if (const std::string p = primaryHubFor(m, spoke); !p.empty()) {
    if (const db::Node* rec = m.FindNode(p)) return rec;
  }
  return findHub(m);
}

std::string Server::hubAddr() const {
  std::string host = topo_->HubPublicIP();
  if (host.empty()) host = "127.0.0.1";
  return fmt::format("{}:{}", host, controlPortOr9443());
}

std::string Server::nodeControlEp(const db::Node& n) const {
  return nodeControlEp(n, topo_->HubPublicIP());
}

std::string Server::nodeControlEp(const db::Node& n, const std::string& hub_public_ip) const {
  std::string host = n.PublicIP;
  if (host.empty()) host = hub_public_ip;
  if (host.empty()) host = "127.0.0.1";
  return fmt::format("{}:{}", host, controlPortOr9443());
}

namespace {

// "host:port" of the first address, else of `host` (the hub's public one by default) and `port`.
std::string FirstOr(const std::vector<topo::EndpointAddr>* eps, std::string host, int64_t port) {
  if (eps != nullptr && !eps->empty()) return eps->front().HostPort();
  if (host.empty()) host = "127.0.0.1";
  return fmt::format("{}:{}", host, port);
}

}  // namespace

std::string Server::hubDataplaneEndpoint(const db::Mirror& m, const topo::FetchParts& parts,
                                         const std::string& spoke) const {
  const topo::HubPlace* hub = parts.Hub(primaryHubFor(m, spoke));
  return FirstOr(hub ? &hub->Endpoints : nullptr, parts.HubPublicIP,
                 hub ? hub->DataplanePort : parts.DefaultDataplanePort);
}

std::string Server::hubWGAddr(const std::string& spoke) const {
  auto m = db_->ReadMirror();
  return m ? hubWGAddr(**m, spoke) : "";
}

std::string Server::hubWGAddr(const db::Mirror& m, const std::string& spoke) const {
  const db::Node* hub = findHubFor(m, spoke);
  if (hub == nullptr || hub->WGAddr.empty()) return "";
  return hub->WGAddr.substr(0, hub->WGAddr.find('/'));
}

std::vector<v1::HubEndpoint> Server::serverEndpoints(const db::Mirror& m,
                                                     const topo::FetchParts& parts,
                                                     const std::string& spoke) const {
  std::map<std::string, size_t> number;
  const auto& cands = parts.HubCandidates;
  for (size_t i = 0; i < cands.size(); ++i) number.emplace(cands[i], i);
  std::string proposed = primaryHubFor(m, spoke);
  if (proposed.empty() && !cands.empty()) proposed = cands.front();

  std::vector<v1::HubEndpoint> out;
  for (const auto& rec : m.nodes) {
    const db::Node& n = *rec;
    if (n.Role != "hub" && n.Role != "observer") continue;
    const topo::HubPlace* hub = n.Role == "hub" ? parts.Hub(n.Name) : nullptr;
    v1::HubEndpoint e;
    e.set_name(n.Name);
    e.set_role(n.Role);
    e.set_enabled(n.Enabled);
    e.set_control_ep(nodeControlEp(n, parts.HubPublicIP));
    if (hub != nullptr) {
      const std::string host = n.PublicIP.empty() ? parts.HubPublicIP : n.PublicIP;
      e.set_dataplane_ep(FirstOr(&hub->Obfuscated, host, hub->DataplanePort));
    }
    e.set_master(number.contains(n.Name) && n.Name == proposed);
    e.set_exit_node(n.ExitNode);
    if (!n.IdentityPub.empty()) {
      e.set_pin(pki::PinHex(BytesView(n.IdentityPub)));
    }
    if (hub != nullptr) {
      for (const auto& a : hub->Endpoints) {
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
