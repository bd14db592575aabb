#include "kernel_commands.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "dataplane/keys.h"
#include "dataplane/netlink/device.h"
#include "logx/logx.h"

namespace tarnvelle::daemon {
namespace {

namespace netlink = dataplane::netlink;
namespace modsel = dataplane::modsel;

constexpr char kNetlinkUsage[] = "использование: tarnvelled netlink <iface> set|get|fam";
constexpr char kNetlinkBadOp[] = "ожидается set|get";
constexpr char kFamily[] = "family amneziawg = %d";
constexpr char kGetLine[] = "iface=%s ifindex=%d pub=%s port=%d fwmark=%d peers=%d";
constexpr char kGetPeer[] = "  peer=%s endpoint=%s allowed=%v rx=%d tx=%d keepalive=%d";
constexpr char kSetOK[] = "set ok: iface=%s pub=%s port=%d";
constexpr uint16_t kTestPort = 51831;

constexpr char kBadModule[] = "ожидался модуль korvalink|amneziawg (без аргумента — все)";
constexpr char kIncompatible[] =
    "kernel-модуль %s %s НЕСОВМЕСТИМ с tarnvelle: формат обфускационных атрибутов устарел";
constexpr char kUpgrade[] =
    "обновите модуль: release/apt/install-awg-module.sh (см. README § «Kernel-модуль amneziawg»)";
constexpr char kCompatibleBFD[] = "kernel-модуль %s %s совместим с tarnvelle (BFD-модуль)";
constexpr char kCompatibleLegacy[] = "kernel-модуль %s %s совместим с tarnvelle (legacy, без BFD)";
constexpr char kAbsent[] =
    "kernel-модуль %s не установлен/не загружен (kernel data-plane недоступен)";

// Go's %v of a list of texts: "[a b]".
std::string listText(const std::vector<std::string>& v) {
  std::string s = "[";
  for (size_t i = 0; i < v.size(); ++i) s += (i ? " " : "") + v[i];
  return s + "]";
}

}  // namespace

void cmdNetlink(const std::vector<std::string>& args, const netlink::ConnFactory& conns) {
  if (args.empty()) logx::Fatalf(kNetlinkUsage);
  const std::string& iface = args[0];
  const std::string op = args.size() > 1 ? args[1] : "";
  auto conn = conns();
  if (!conn) logx::Fatalf("%v", conn.error());
  auto client = netlink::Client::OpenOn(std::move(*conn), "amneziawg");
  if (!client) logx::Fatalf("%v", client.error());
  if (op.empty() || op == "fam") {
    logx::Infof(kFamily, client->Family());
    return;
  }
  if (op == "get") {
    auto st = netlink::Get(*client, iface);
    if (!st) logx::Fatalf("%v", st.error());
    logx::Infof(kGetLine, iface, st->Ifindex, st->PublicKey, st->ListenPort, st->Fwmark,
                st->Peers.size());
    for (const auto& p : st->Peers) {
      logx::Debugf(kGetPeer, p.PublicKey, p.Endpoint, listText(p.AllowedIPs), p.Rx, p.Tx,
                   p.Keepalive);
    }
    return;
  }
  if (op == "set") {
    auto dev = dataplane::GenerateWGKeypair();
    if (!dev) logx::Fatalf("%v", dev.error());
    auto peer = dataplane::GenerateWGKeypair();
    if (!peer) logx::Fatalf("%v", peer.error());
    netlink::DeviceConfig cfg{.Ifname = iface,
                              .PrivateKey = dev->PrivBase64(),
                              .ListenPort = kTestPort,
                              .ReplacePeers = true,
                              .Peers = {{.PublicKey = peer->PubBase64(),
                                         .Endpoint = "127.0.0.1:51831",
                                         .Keepalive = 25,
                                         .ReplaceAllowedIPs = true,
                                         .AllowedIPs = {"10.99.0.2/32"}}}};
    if (auto st = netlink::Set(*client, cfg); !st) logx::Fatalf("%v", st.error());
    logx::Infof(kSetOK, iface, dev->PubBase64(), kTestPort);
    return;
  }
  logx::Fatalf(kNetlinkBadOp);
}

int moduleCheck(const std::vector<std::string>& args, modsel::Prober& prober) {
  std::vector<std::string> mods = modsel::Modules;
  if (!args.empty()) {
    if (std::find(mods.begin(), mods.end(), args[0]) == mods.end()) logx::Fatalf(kBadModule);
    mods = {args[0]};
  }
  bool ok = false, incompatible = false;
  for (const auto& m : mods) {
    modsel::Compat c = prober.Check(m);
    switch (c.Res) {
      case modsel::Result::kIncompatible:
        incompatible = true;
        logx::Warnf(kIncompatible, m, c.Ver);
        logx::Warnf(kUpgrade);
        break;
      case modsel::Result::kOK:
        ok = true;
        logx::Infof(c.BFD ? kCompatibleBFD : kCompatibleLegacy, m, c.Ver);
        break;
      default:
        logx::Warnf(kAbsent, m);
        break;
    }
  }
  return ok ? 0 : incompatible ? 1 : 2;
}

void cmdModuleCheck(const std::vector<std::string>& args) {
  int status = moduleCheck(args, modsel::Host());
  std::fflush(stdout);
  std::exit(status);
}

}  // namespace tarnvelle::daemon
