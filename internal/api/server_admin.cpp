// What the administrative operations ask of a hub profile, answered by its `Server`.
#include "api/server.h"
#include "dataplane/obfs.h"
#include "topo/generator.h"

namespace tarnvelle::api {

bool Server::pinMatchesNode(const db::Node& n, std::string_view pin) const {
  return api::pinMatchesNode(n, pin);
}

bool Server::runClusterRemovedNotify() {
  if (!clusterRemovedNotify_) return false;
  clusterRemovedNotify_();
  return true;
}

std::optional<dataplane::ObfuscationParams> Server::hubObfuscation(const std::string& name) const {
  const std::string text = nodeObfuscation(name);
  if (text.empty()) return std::nullopt;
  auto params = dataplane::ObfuscationFromJSON(text);
  if (!params) return std::nullopt;
  return std::move(*params);
}

std::string Server::WGSubnet() const {
  // The subnet in force is the cluster's applied value; the generator learns it here.
  ApplyClusterTopo();
  return topo_->WGSubnet();
}
void Server::SetClusterName(const std::string& name) { topo_->SetClusterName(name); }
std::string Server::Zone() { return topo_->Zone(); }
std::string Server::ZoneDomain() { return topo_->DNSName(); }

std::string Server::HubEndpoint(const std::string& name, const std::string& mode) {
  return topo_->HubEndpoint(name, mode);
}

std::string Server::p2pEndpoint(const db::Node& n) { return topo_->P2PEndpoint(n); }

std::vector<std::string> Server::ExitOrderFor(const std::string& spoke,
                                              const std::vector<std::string>& exits) {
  return topo_->ExitOrderFor(spoke, exits);
}

}  // namespace tarnvelle::api
