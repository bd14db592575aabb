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

// A server and the task that runs its loop.
struct Served {
  std::shared_ptr<dns::Server> server;
  std::thread task;
};

std::mutex g_dns_mu;  // guards the registry of Servers()
std::map<std::string, Served>& Servers() {
  static auto* servers = new std::map<std::string, Served>();
  return *servers;
}

// Closes the server and waits for its task, which the close ends at once; the socket is given
// back after that. A task left running could outlive the process's logger at its exit.
void Stop(Served served) {
  (void)served.server->Close();
  if (served.task.joinable()) served.task.join();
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
    const std::string old = it != servers.end() ? it->second.server->Addr() : "";
    if (it == servers.end() || old.empty() || old != addr) {
      if (it != servers.end()) {
        Stop(std::move(it->second));
        servers.erase(it);
        logx::Infof("hub-dns: адрес сменился %s → %s (профиль %s), старый слушатель закрыт", old,
                    addr, key);
      }
      // The profile's stop cancels before it closes the key: a pass that outlived it would open
      // a listener nothing closes. Checked under the lock, so a close either sees the new
      // server or this pass sees the cancel.
      if (ctx.Done()) return;
      auto made = dns::Server::New(addr);
      if (!made) {
        logx::Warnf("hub-dns: %v", made.error());
        return;
      }
      std::shared_ptr<dns::Server> s(std::move(*made));
      servers[key] = Served{s, std::thread([s, ctx] { s->Serve(ctx); })};
      logx::Infof("hub-dns: слушаю %s:53 (split-DNS, профиль %s)", addr, key);
    }
    server = servers[key].server;
  }
  server->SetZone(dns::ParseZone(g.Zone()));
}

void HubDnsCloseKey(const std::string& key) {
  if (key.empty()) return;
  std::lock_guard lock(g_dns_mu);
  auto& servers = Servers();
  auto it = servers.find(key);
  if (it == servers.end()) return;
  const std::string addr = it->second.server->Addr();
  Stop(std::move(it->second));
  servers.erase(it);
  logx::Infof("hub-dns: сервер %s:53 закрыт (профиль %s)", addr, key);
}

std::string HubDnsAddr(const std::string& key) {
  std::lock_guard lock(g_dns_mu);
  auto& servers = Servers();
  auto it = servers.find(key);
  return it == servers.end() ? "" : it->second.server->Addr();
}

}  // namespace tarnvelle::hubagent
