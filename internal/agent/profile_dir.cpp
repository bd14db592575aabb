#include "agent/profile_dir.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <tuple>

#include "agent/agent.h"
#include "agent/host/host.h"
#include "agent/spoke.h"
#include "base/text.h"
#include "dataplane/modsel/modsel.h"
#include "logx/logx.h"
#include "pki/files.h"
#include "server/hostfiles.h"
#include "server/profile.h"

namespace tarnvelle::agent {
namespace {

using OrderedJson = nlohmann::ordered_json;

// The whole content of `dir`/`name`; nullopt when it cannot be read.
std::optional<std::string> ReadProfileFile(const std::string& dir, const std::string& name) {
  auto text = pki::ReadFile(dir + "/" + name);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::string Env(const char* key) {
  const char* v = std::getenv(key);
  return v ? v : "";
}

int Clamp(int64_t v) { return static_cast<int>(std::min<int64_t>(v, INT32_MAX)); }

// A tunable that may be switched off with 0: unset gives the default, text that is no integer the
// default (with a note), 0 or less gives 0.
int ZeroAllowed(const char* key, int def) { return Clamp(host::EnvIntDefZero(key, def)); }

// A tunable that must be positive: anything else set gives the default (with a note).
int PositiveOnly(const char* key, int def) {
  const int64_t v = host::EnvInt(key);
  return v > 0 ? Clamp(v) : def;
}

SupParams ReadTunables() {
  SupParams d, p;
  p.p2pFallbackS = ZeroAllowed("TARNVELLE_P2P_FALLBACK_S", d.p2pFallbackS);
  p.p2pRxWindowS = ZeroAllowed("TARNVELLE_P2P_RX_WINDOW_S", d.p2pRxWindowS);
  p.p2pRxStaleS = ZeroAllowed("TARNVELLE_P2P_RX_STALE_S", d.p2pRxStaleS);
  p.p2pIdleTtlS = ZeroAllowed("TARNVELLE_P2P_IDLE_TTL_S", d.p2pIdleTtlS);
  p.p2pProbeS = ZeroAllowed("TARNVELLE_P2P_PROBE_S", d.p2pProbeS);
  p.p2pProbeK = PositiveOnly("TARNVELLE_P2P_PROBE_K", d.p2pProbeK);
  p.p2pRetryS = PositiveOnly("TARNVELLE_P2P_RETRY_S", d.p2pRetryS);
  p.p2pHSFreshS = PositiveOnly("TARNVELLE_P2P_HS_FRESH_S", d.p2pHSFreshS);
  p.p2pPulseS = ZeroAllowed("TARNVELLE_P2P_PULSE_S", d.p2pPulseS);
  p.p2pBackoffMaxS = ZeroAllowed("TARNVELLE_P2P_BACKOFF_MAX_S", d.p2pBackoffMaxS);
  p.bfdEnabled = ZeroAllowed("TARNVELLE_BFD_ENABLED", 0) != 0;
  p.bfdIntervalMS = PositiveOnly("TARNVELLE_BFD_INTERVAL_MS", d.bfdIntervalMS);
  p.bfdLoss = PositiveOnly("TARNVELLE_BFD_LOSS", d.bfdLoss);
  return p;
}

// TARNVELLE_P2P_PORT: the leading number when it is a port, else 0 (the port the hub derives).
int P2PPort(const std::string& cluster) {
  const std::string v = Env("TARNVELLE_P2P_PORT");
  if (!v.empty()) {
    auto n = atoiSafe(v);
    if (!n || *n < 1 || *n > 65535) {
      logx::Infof("agent[%s]: TARNVELLE_P2P_PORT=%q некорректен, формульный порт", cluster, v);
    } else {
      logx::Infof("agent[%s]: TARNVELLE_P2P_PORT=%d (оверрайд, формульный порт игнорируется)",
                  cluster, *n);
      return static_cast<int>(*n);
    }
  }
  return 0;
}

// Deletes `name` inside the open directory `dirfd`, following no link.
bool RemoveAt(int dirfd, const std::string& name) {
  struct stat st;
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(dirfd, name.c_str(), 0) == 0;
  const int fd = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return false;
  }
  std::vector<std::string> children;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") children.push_back(std::move(n));
  }
  bool ok = true;
  for (const auto& c : children) ok = RemoveAt(::dirfd(d), c) && ok;
  ::closedir(d);
  return ::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0 && ok;
}

}  // namespace

base::Result<int64_t> atoiSafe(std::string_view text) {
  if (text.empty()) return base::Fail("empty");
  size_t i = 0;
  if (text[0] == '+' || text[0] == '-') i = 1;
  size_t j = i;
  while (j < text.size() && std::isdigit(static_cast<unsigned char>(text[j]))) ++j;
  if (j == i) return base::Fail("expected integer");
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data() + i, text.data() + j, v);
  if (ec != std::errc()) return base::Fail("value out of range");
  return text[0] == '-' ? -v : v;
}

base::Status writeProfileFile(const std::string& dir, const std::string& name,
                              const std::string& value) {
  return pki::WriteFileAtomic(dir + "/" + name, value);
}

base::Result<pki::Identity> loadSpokeIdentity(const std::string& dataDir, const std::string& dir) {
  struct stat st;
  const bool own = ::stat((dir + "/identity.cert").c_str(), &st) == 0;
  return server::LoadOrGenIdentityPath((own ? dir : dataDir) + "/identity");
}

base::Result<ProfilePtr> loadSpokeProfile(const std::string& dataDir, const std::string& cluster,
                                          const std::string& dataplaneKind) {
  const std::string dir = server::ProfileDir(dataDir, cluster);
  auto addr = pki::ReadFile(dir + "/server.addr");
  if (!addr) return base::Failf("профиль {}: server.addr: {}", cluster, addr.error().text());
  auto node = pki::ReadFile(dir + "/node.name");
  if (!node) return base::Failf("профиль {}: node.name: {}", cluster, node.error().text());
  std::string iface = ReadProfileFile(dir, "iface").value_or("");
  if (iface.empty()) iface = "tarnvelle0";

  const std::string kind = dataplane::modsel::Resolve(dataplaneKind);
  auto dp = dataplane::New(kind, iface);
  if (!dp) return base::Failf("профиль {}: dataplane {}: {}", cluster, iface, dp.error().text());
  SetDataplane(kind);
  const int p2pPort = P2PPort(cluster);
  logx::Infof("agent[%s]: p2p port=%d iface=%s (0 = формульный SpokeListenPort)", cluster, p2pPort,
              iface);
  auto id = loadSpokeIdentity(dataDir, dir);
  if (!id) {
    (void)(*dp)->Close();
    return base::Failf("профиль {}: identity: {}", cluster, id.error().text());
  }

  auto p = std::make_shared<SpokeProfile>();
  p->cluster = cluster;
  p->dir = dir;
  p->dataDir = dataDir;
  p->iface = iface;
  p->addr = std::move(*addr);
  p->nodeName = std::move(*node);
  p->id = std::make_shared<const pki::Identity>(std::move(*id));
  p->dp = std::move(*dp);
  p->p2pPort = p2pPort;
  p->loadedParams = ReadTunables();
  p->loadedParams.ep = DefaultExitParams();
  p->curParams = std::make_shared<const SupParams>(p->loadedParams);
  p->mon = std::make_shared<monitor::Monitor>(p->dp, iface, cluster);
  p->mon->SetParams(monParams(*p->curParams));
  const SupParams& t = p->loadedParams;
  logx::Debugf(
      "agent[%s]: p2p failover fallback=%ds rx=%ds rxstale=%ds idle_ttl=%ds probe=%ds/%d "
      "retry=%ds hsfresh=%ds pulse=%ds backoff_max=%ds bfd=%v/%dms/loss%d",
      cluster, t.p2pFallbackS, t.p2pRxWindowS, t.p2pRxStaleS, t.p2pIdleTtlS, t.p2pProbeS,
      t.p2pProbeK, t.p2pRetryS, t.p2pHSFreshS, t.p2pPulseS, t.p2pBackoffMaxS, t.bfdEnabled,
      t.bfdIntervalMS, t.bfdLoss);
  std::tie(p->knownHubs, p->masterHub) = loadKnownHubs(dir);
  p->lastGoodAddr = loadLastAddr(dir);
  return p;
}

std::string loadLastAddr(const std::string& dir) {
  return std::string(base::TrimSpace(ReadProfileFile(dir, "server.last").value_or("")));
}

std::pair<std::vector<KnownHub>, std::string> loadKnownHubs(const std::string& dir) {
  auto text = ReadProfileFile(dir, "hubs.json");
  if (!text) return {};
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_array()) return {};
  std::vector<KnownHub> hubs;
  for (const auto& item : doc) {
    if (!item.is_object()) return {};
    KnownHub h;
    for (const auto& [key, value] : item.items()) {
      const std::string k = base::ToLower(key);
      std::string* text_field = k == "name"          ? &h.Name
                                : k == "role"        ? &h.Role
                                : k == "controlep"   ? &h.ControlEp
                                : k == "dataplaneep" ? &h.DataplaneEp
                                : k == "pin"         ? &h.Pin
                                                     : nullptr;
      if (text_field) {
        if (value.is_null()) continue;
        if (!value.is_string()) return {};
        *text_field = value.get<std::string>();
      } else if (k == "enabled") {
        if (value.is_null()) continue;
        if (!value.is_boolean()) return {};
        h.Enabled = value.get<bool>();
      }
    }
    hubs.push_back(std::move(h));
  }
  std::string master = ReadProfileFile(dir, "hubs.master").value_or("");
  if (!hubs.empty()) {
    logx::Debugf("agent: кэш топологии: %d серверных узлов, master=%s", hubs.size(), master);
  }
  return {std::move(hubs), std::move(master)};
}

void saveKnownHubs(const std::string& dir, const std::vector<KnownHub>& hubs,
                   const std::string& master) {
  if (hubs.empty()) return;
  OrderedJson list = OrderedJson::array();
  for (const auto& h : hubs) {
    list.push_back(OrderedJson{{"Name", h.Name},
                               {"Role", h.Role},
                               {"ControlEp", h.ControlEp},
                               {"DataplaneEp", h.DataplaneEp},
                               {"Pin", h.Pin},
                               {"Enabled", h.Enabled}});
  }
  std::string text;
  try {
    text = list.dump();
  } catch (const OrderedJson::exception&) {
    return;
  }
  // Every pass saves the list; the files are rewritten (and synced) only when it changed.
  auto save = [&](const char* name, const std::string& value) {
    if (ReadProfileFile(dir, name) != value) (void)writeProfileFile(dir, name, value);
  };
  save("hubs.json", text);
  if (!master.empty()) save("hubs.master", master);
}

api::ProfileSettings loadProfileSettings(const std::string& dir) {
  api::ProfileSettings s;
  auto text = ReadProfileFile(dir, "profile.json");
  if (!text) return s;
  auto doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return s;
  for (auto [key, field] : {std::pair{"enabled", &api::ProfileSettings::Enabled},
                            std::pair{"dns", &api::ProfileSettings::Dns},
                            std::pair{"lan", &api::ProfileSettings::Lan}}) {
    auto it = doc.find(key);
    if (it == doc.end()) continue;
    if (it->is_boolean()) s.*field = it->get<bool>();
    if (it->is_null()) s.*field = false;
  }
  return s;
}

base::Status saveProfileSettings(const std::string& dir, const api::ProfileSettings& s) {
  const std::string text =
      OrderedJson{{"enabled", s.Enabled}, {"dns", s.Dns}, {"lan", s.Lan}}.dump();
  const std::string path = dir + "/profile.json", tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return base::Failf("open {}: {}", tmp, base::ErrnoText(errno));
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  const int err = errno;
  const bool synced = written && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || !synced) {
    ::unlink(tmp.c_str());
    return base::Failf("write {}: {}", tmp, base::ErrnoText(written ? errno : err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int rerr = errno;
    ::unlink(tmp.c_str());
    return base::Failf("rename {}: {}", path, base::ErrnoText(rerr));
  }
  return base::Ok();
}

bool removeProfileDir(const std::string& dataDir, const std::string& cluster) {
  if (!server::ValidName(cluster)) return false;
  const int root = ::open(server::ClustersDir(dataDir).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return errno == ENOENT;
  const bool ok = RemoveAt(root, cluster);
  ::close(root);
  return ok;
}

}  // namespace tarnvelle::agent
