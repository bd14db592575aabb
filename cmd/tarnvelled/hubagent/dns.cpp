// The cluster DNS zone served on each hub's tunnel address: one server per hub profile, kept in a
// process-wide registry so that the profile's stop closes the one its passes opened.
#include <map>
#include <mutex>
#include <thread>

#include "dns/server.h"
#include "dns/zone.h"
#include "hubagent/hubagent.h"
#include "logx/logx.h"

namespace tarnvelle::hubagent {
namespace {

std::mutex g_dns_mu;  // guards the registry of Servers()
std::map<std::string, std::shared_ptr<dns::Server>>& Servers() {
  static auto* servers = new std::map<std::string, std::shared_ptr<dns::Server>>();
  return *servers;
}

}  // namespace

std::string DnsKey(const std::string& cluster, const std::string& hub) {
  return cluster + "/" + hub;
}

void HubDnsTick(const base::Context& ctx, db::DB& db, const topo::Generator& g,
                const std::string& cluster, const std::string& hub) {
  auto self = db.GetNode(hub);
  if (!self || self->WGAddr.empty()) return;
  // Only the tunnel address: the zone is for the cluster's spokes, never for the uplink.
  const std::string addr = self->WGAddr.substr(0, self->WGAddr.find('/'));
  const std::string key = DnsKey(cluster, hub);
  std::shared_ptr<dns::Server> server;
  {
    std::lock_guard lock(g_dns_mu);
    auto& servers = Servers();
    auto it = servers.find(key);
    const std::string old = it != servers.end() ? it->second->Addr() : "";
    if (it == servers.end() || old.empty() || old != addr) {
      if (it != servers.end()) {
        (void)it->second->Close();
        logx::Infof("hub-dns: адрес сменился %s → %s (профиль %s), старый слушатель закрыт", old,
                    addr, key);
      }
      auto made = dns::Server::New(addr);
      if (!made) {
        logx::Warnf("hub-dns: %v", made.error());
        return;
      }
      std::shared_ptr<dns::Server> s(std::move(*made));
      servers[key] = s;
      // The task keeps the server until its loop has seen the close, so its socket is given
      // back only after that.
      std::thread([s, ctx] { s->Serve(ctx); }).detach();
      logx::Infof("hub-dns: слушаю %s:53 (split-DNS, профиль %s)", addr, key);
    }
    server = servers[key];
  }
  server->SetZone(dns::ParseZone(g.Zone()));
}

void HubDnsCloseKey(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard lock(g_dns_mu);
  auto& servers = Servers();
  auto it = servers.find(key);
  if (it == servers.end()) return;
  const std::string addr = it->second->Addr();
  (void)it->second->Close();
  servers.erase(it);
  logx::Infof("hub-dns: сервер %s:53 закрыт (профиль %s)", addr, key);
}

std::string HubDnsAddr(const std::string& key) {
  std::lock_guard lock(g_dns_mu);
  auto& servers = Servers();
  auto it = servers.find(key);
  return it == servers.end() ? "" : it->second->Addr();
}

}  // namespace tarnvelle::hubagent
