#include <map>

#include "agent/diagdump/diagdump.h"
#include "dataplane/netlink/device.h"

namespace tarnvelle::agent::diagdump {

namespace nl = dataplane::netlink;

Json NetlinkDump(const dataplane::Datapath& dp, const nl::ConnFactory& conns) {
  base::Result<nl::Client> c = base::Fail("");
  if (conns) {
    auto conn = conns();
    if (!conn) return nullptr;
    c = nl::Client::OpenOn(std::move(*conn), "amneziawg");
  } else {
    c = nl::Client::OpenWith("amneziawg");
  }
  if (!c) return nullptr;
  auto dev = nl::Get(*c, dp.IfaceName());
  if (!dev) return nullptr;
  // A peer whose networks the module continued in a later message is one peer here.
  Json peers = Json::array();
  std::map<std::string, size_t> at;
  for (const auto& p : dev->Peers) {
    if (auto it = at.find(p.PublicKey); it != at.end()) {
      for (const auto& n : p.AllowedIPs) peers[it->second]["allowed_ips"].push_back(n);
      continue;
    }
    at[p.PublicKey] = peers.size();
    peers.push_back({{"pub", p.PublicKey},
                     {"endpoint", p.Endpoint},
                     {"allowed_ips", p.AllowedIPs},
                     {"keepalive", p.Keepalive},
                     {"last_handshake", p.LastHandshake},
                     {"rx", p.Rx},
                     {"tx", p.Tx}});
  }
  return Json{{"ifname", dev->Ifname},
              {"public_key", dev->PublicKey},
              {"listen_port", dev->ListenPort},
              {"fwmark", dev->Fwmark},
              {"peers", std::move(peers)}};
}

}  // namespace tarnvelle::agent::diagdump
