#include "profile_hub.h"

#include "api/cluster_ops.h"
#include "api/invite.h"
#include "base/base64.h"
#include "base/text.h"
#include "config/cluster_keys.h"
#include "dataplane/obfs.h"
#include "ipnet/ipnet.h"
#include "logx/logx.h"
#include "pki/files.h"
#include "server/hostfiles.h"
#include "server/profile.h"
#include "topo/generator.h"

namespace tarnvelle::daemon {
namespace {

db::Bytes ToBytes(const std::string& s) { return db::Bytes(s.begin(), s.end()); }

// Not "node.name": that file marks a spoke's directory.
constexpr char kHubNameFile[] = "hub.name";

// The name in the directory's "hub.name"; empty when there is none or it is no valid name.
std::string RecordedHubName(const std::string& dir) {
  auto text = pki::ReadFile(dir + "/" + kHubNameFile);
  if (!text) return "";
  std::string name(base::TrimSpace(*text));
  if (!server::ValidName(name)) {
    logx::Warnf("profile %s: %s не содержит допустимого имени узла — не учитываю", dir,
                kHubNameFile);
    return "";
  }
  return name;
}

}  // namespace

std::string OwnHubName(db::DB& store, const pki::Identity& id, const std::string& dir,
                       const std::string& fallback) {
  if (std::string name = RecordedHubName(dir); !name.empty()) return name;
  auto nodes = store.ListNodes();
  if (!nodes) return fallback;
  const db::Bytes pin = ToBytes(pki::SPKIFingerprintFromCert(id.Cert));
  std::vector<std::string> own;
  for (const auto& n : *nodes) {
    if ((n.Role == "hub" || n.Role == "observer") && n.IdentityPub == pin) own.push_back(n.Name);
  }
  if (own.size() == 1) return own.front();
  return fallback;
}

base::Status RecordHubName(const std::string& dir, const std::string& name) {
  const std::string path = dir + "/" + kHubNameFile;
  if (auto text = pki::ReadFile(path); text && base::TrimSpace(*text) == name) return base::Ok();
  return pki::WriteFileAtomic(path, name);
}

base::Result<db::Node> EnsureHub(db::DB& store, const pki::Identity& id, const EnsureHubArgs& a,
                                 const HostSource& host) {
  auto got = store.GetNode(a.hubName);
  db::Node n;
  if (!got) {
    auto kp = server::LoadOrGenWGKeyFile(a.dir, "wg.key");
    if (!kp) return base::Fail(kp.error());
    n.Name = a.hubName;
    n.Role = a.role.empty() ? "hub" : a.role;
    if (n.Role != "observer") {
      n.Iface = a.iface.empty() ? "tarnvelle0" : a.iface;
      n.WGPub = kp->PubBase64();
    }
    n.PublicIP = a.hubIP.empty() ? DetectPublicIP(host) : a.hubIP;
    if (n.PublicIP.empty()) {
      logx::Warnf(
          "hub %s: публичный IP не определён (--hub-ip пуст, автодетект не дал адреса) — будет "
          "127.0.0.1",
          a.hubName);
    }
    n.IdentityPub = ToBytes(pki::SPKIFingerprintFromCert(id.Cert));
    n.IdentityVersion = 1;
    n.Enabled = true;
    if (auto st = store.AddNode(n); !st) return base::Fail(st.error());
  } else {
    n = std::move(*got);
    std::string ip = a.hubIP;
    if (ip.empty() && n.PublicIP.empty()) ip = DetectPublicIP(host);
    if (!ip.empty() && ip != n.PublicIP) {
      n.PublicIP = ip;
      if (auto st = store.PutNode(n); !st) return base::Fail(st.error());
    }
    if (!a.role.empty() && a.role != n.Role) {
      n.Role = a.role;
      if (n.Role == "observer") {
        n.Iface.clear(), n.WGPub.clear(), n.WGAddr.clear();
      } else {
        // An observer's row has no interface and no key. A hub made from it takes the pair it
        // was given, as a new row does (else its rows would name a pair another profile may
        // hold), and the key its agent runs with: without one no peer can reach it.
        if (n.Iface.empty()) n.Iface = a.iface.empty() ? "tarnvelle0" : a.iface;
        if (n.WGPub.empty()) {
          auto kp = server::LoadOrGenWGKeyFile(a.dir, "wg.key");
          if (!kp) return base::Fail(kp.error());
          n.WGPub = kp->PubBase64();
        }
      }
      if (auto st = store.PutNode(n); !st) return base::Fail(st.error());
    }
    if (n.Role == "observer" && (!n.Iface.empty() || !n.WGPub.empty() || !n.WGAddr.empty())) {
      n.Iface.clear(), n.WGPub.clear(), n.WGAddr.clear();
      if (auto st = store.PutNode(n); !st) return base::Fail(st.error());
    }
  }
  if (n.Role == "observer") return n;

  if (n.WGAddr.empty()) {
    auto sub = ipnet::Parse(a.subnet);
    if (!sub) return base::Fail(sub.error());
    if (auto st = store.SetNodeWGAddr(n.Name, sub->FirstHost); !st) return base::Fail(st.error());
    n.WGAddr = sub->FirstHost;
  }
  const std::string iface = n.Iface.empty() ? "tarnvelle0" : n.Iface;
  auto rows = store.ListInterfaces(n.Name);
  if (!rows) return base::Fail(rows.error());
  if (!rows->empty()) {
    if (auto st = SyncHubInterfacePort(store, *rows, iface, a.obfsPort); !st) {
      return base::Fail(st.error());
    }
  } else {
    auto params = dataplane::GenerateObfuscation();
    if (!params) return base::Fail(params.error());
    db::Interface row{n.Name, iface, "obfuscated", a.obfsPort,
                      dataplane::ObfuscationToJSON(*params)};
    if (auto st = store.UpsertInterface(row); !st) return base::Fail(st.error());
  }
  if (auto st = EnsureHubPlainIface(store, *rows, n.Name, iface, a.plainPort); !st) {
    return base::Fail(st.error());
  }
  return n;
}

base::Status SyncHubInterfacePort(db::DB& store, const std::vector<db::Interface>& rows,
                                  const std::string& iface, int obfsPort) {
  for (const auto& r : rows) {
    if (r.Iface != iface || r.Mode != "obfuscated") continue;
    if (r.ListenPort == obfsPort) return base::Ok();
    logx::Infof("hub %s: актуализация listen_port %d → %d (--awg-port)", r.Node, r.ListenPort,
                obfsPort);
    db::Interface moved = r;
    moved.ListenPort = obfsPort;
    return store.UpsertInterface(moved);
  }
  return base::Ok();
}

base::Status EnsureHubPlainIface(db::DB& store, const std::vector<db::Interface>& rows,
                                 const std::string& node, const std::string& iface, int plainPort) {
  if (plainPort <= 0) return base::Ok();
  const std::string twin = topo::PlainFor(iface);
  for (const auto& r : rows) {
    if (r.Iface != twin || r.Mode != "plain") continue;
    if (r.ListenPort == plainPort) return base::Ok();
    logx::Infof("hub %s: актуализация listen_port plain %s %d → %d", node, twin, r.ListenPort,
                plainPort);
    break;
  }
  return store.UpsertInterface(db::Interface{node, twin, "plain", plainPort});
}

base::Result<std::vector<cluster::Ops>> OwnRecordRepairs(db::DB& store, const OwnRecordWant& want) {
  std::vector<cluster::Ops> ops;
  auto rec = store.GetNode(want.hubName);
  if (!rec) {
    if (rec.error().IsNotFound()) return ops;
    return base::Fail(rec.error());
  }
  if (!want.hubIP.empty() && rec->PublicIP != want.hubIP) {
    db::Node moved = *rec;
    moved.PublicIP = want.hubIP;
    ops.push_back(api::NodeUpsertOp(std::move(moved)));
  }
  if (rec->Role != "hub") return ops;
  // The same rows as the start's repair picks (EnsureHub).
  const std::string iface = rec->Iface.empty() ? "tarnvelle0" : rec->Iface;
  const std::string twin = topo::PlainFor(iface);
  auto rows = store.ListInterfaces(rec->Name);
  if (!rows) return base::Fail(rows.error());
  bool plainSeen = false;
  for (const auto& r : *rows) {
    int port = 0;
    if (r.Iface == iface && r.Mode == "obfuscated") {
      port = want.obfsPort;
    } else if (r.Iface == twin && r.Mode == "plain") {
      port = want.plainPort;
      plainSeen = true;
    }
    if (port <= 0 || r.ListenPort == port) continue;
    db::Interface moved = r;
    moved.ListenPort = port;
    ops.push_back(api::IfaceUpsertOp(std::move(moved)));
  }
  if (!plainSeen && want.plainPort > 0) {
    ops.push_back(api::IfaceUpsertOp(db::Interface{rec->Name, twin, "plain", want.plainPort}));
  }
  return ops;
}

std::string LocalObfuscation(db::DB& store, const std::string& node) {
  auto rows = store.ListInterfaces(node);
  if (!rows) return "";
  for (const auto& r : *rows) {
    if (r.Mode == "obfuscated" && !r.Obfuscation.empty() && r.Obfuscation != "{}") {
      return r.Obfuscation;
    }
  }
  return "";
}

std::string ProfileSubnet(db::DB& store, const std::string& fallback) {
  auto v = store.MetaGet(config::ClusterConfigMetaKey("TARNVELLE_WG_SUBNET"));
  return v && !v->empty() ? *v : fallback;
}

}  // namespace tarnvelle::daemon
