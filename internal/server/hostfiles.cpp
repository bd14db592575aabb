#include "server/hostfiles.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include "base/text.h"
#include "pki/files.h"
#include "server/profile.h"

namespace tarnvelle::server {
namespace {

namespace fs = std::filesystem;

constexpr int kPairs = 24;
constexpr int kSpokeNames = 49;  // tarnvelle0 .. tarnvelle48

// Serialises the pool's read-choose-write so that a hub start and a spoke join never take one
// name; guards the reserved names too.
std::mutex& PoolMu() {
  static std::mutex mu;
  return mu;
}

// Names held by joins that have not written their "iface" yet.
std::set<std::string>& Reserved() {
  static std::set<std::string> names;
  return names;
}

std::string ReadSmall(const std::string& path, bool* ok) {
  std::ifstream f(path, std::ios::binary);
  *ok = static_cast<bool>(f);
  if (!*ok) return "";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// True only when nothing at all stands at `path` (not when it merely cannot be read).
bool Absent(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) != 0 && errno == ENOENT;
}

std::string IfaceName(int n) { return "tarnvelle" + std::to_string(n); }

// Names taken by any profile's "iface", the data directory's own one or a join's reservation,
// each with its twin. REQUIRES: PoolMu held.
std::set<std::string> UsedIfaces(const std::string& dataDir) {
  std::set<std::string> used;
  auto take = [&](const std::string& name) {
    used.insert(name);
    used.insert(IfaceName(IfaceIndex(name) + 1));
  };
  auto mark = [&](const std::string& path) {
    bool ok = false;
    std::string name(base::TrimSpace(ReadSmall(path, &ok)));
    if (ok && !name.empty()) take(name);
  };
  for (const auto& name : Reserved()) take(name);
  std::error_code ec;
  for (fs::directory_iterator it(ClustersDir(dataDir), ec), end; !ec && it != end;
       it.increment(ec)) {
    mark((it->path() / "iface").string());
  }
  mark(dataDir + "/iface");
  return used;
}

}  // namespace

int IfaceIndex(std::string_view iface) {
  constexpr std::string_view kPrefix = "tarnvelle";
  if (!iface.starts_with(kPrefix)) return 0;
  int n = 0;
  bool any = false;
  for (char c : iface.substr(kPrefix.size())) {
    if (!std::isdigit(static_cast<unsigned char>(c)) || n > 100000) break;
    n = n * 10 + (c - '0');
    any = true;
  }
  return any ? n : 0;
}

bool HasIfaceFile(const std::string& dataDir, std::string_view cluster) {
  bool ok = false;
  std::string s = ReadSmall(ProfileDir(dataDir, cluster) + "/iface", &ok);
  return ok && !s.empty();
}

base::Result<std::string> NextHubIface(const std::string& dataDir, std::string_view cluster) {
  const std::string dir = ProfileDir(dataDir, cluster);
  std::lock_guard lock(PoolMu());
  bool ok = false;
  std::string own = ReadSmall(dir + "/iface", &ok);
  if (ok && !own.empty()) return own;
  auto used = UsedIfaces(dataDir);
  for (int k = 0; k < kPairs; ++k) {
    std::string even = IfaceName(2 * k);
    if (used.count(even) || used.count(IfaceName(2 * k + 1))) continue;
    // Best effort: the name is returned even when it cannot be kept.
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) ::chmod(dir.c_str(), 0750);
    (void)pki::WriteFileAtomic(dir + "/iface", even);
    return even;
  }
  return base::Failf(
      "nextHubIface: пул интерфейсов узла исчерпан (нужна свободная пара tarnvelle0..tarnvelle{}; "
      "максимум {} hub-кластеров на хост) — лишние профили в {}",
      2 * kPairs, kPairs, ClustersDir(dataDir));
}

IfaceReservation& IfaceReservation::operator=(IfaceReservation&& o) noexcept {
  if (this != &o) {
    Release();
    name_ = std::move(o.name_);
    o.name_.clear();
  }
  return *this;
}

void IfaceReservation::Release() {
  if (name_.empty()) return;
  std::lock_guard lock(PoolMu());
  Reserved().erase(name_);
  name_.clear();
}

base::Result<IfaceReservation> ReserveSpokeIface(const std::string& dataDir) {
  std::lock_guard lock(PoolMu());
  auto used = UsedIfaces(dataDir);
  for (int n = 0; n < kSpokeNames; ++n) {
    std::string name = IfaceName(n);
    if (used.count(name)) continue;
    Reserved().insert(name);
    return IfaceReservation(std::move(name));
  }
  return base::Failf(
      "nextSpokeIface: пул интерфейсов узла исчерпан (tarnvelle0..tarnvelle{} = {} кластера) — "
      "отключите лишний кластер (`tarnvelle peers leave`) или удалите его профиль в {}",
      kSpokeNames - 1, kSpokeNames, ClustersDir(dataDir));
}

base::Result<dataplane::WGKeypair> LoadOrGenWGKeyFile(const std::string& dir,
                                                      std::string_view file) {
  const std::string path = dir + "/" + std::string(file);
  auto data = pki::ReadFile(path);
  if (data) {
    if (data->size() < dataplane::kWGKeyLen) {
      return base::Failf("wg key: {}: {} байт вместо {}", path, data->size(), dataplane::kWGKeyLen);
    }
    return dataplane::WGKeypairFromPriv(std::string_view(*data).substr(0, dataplane::kWGKeyLen));
  }
  // Only a key that was never made is made now: every peer holds the public key, so replacing
  // one that merely could not be read would cut them all off for good.
  if (!Absent(path)) return base::Fail(data.error().Wrap("wg key: " + path));
  auto kp = dataplane::GenerateWGKeypair();
  if (!kp) return base::Fail(kp.error());
  std::string priv(reinterpret_cast<const char*>(kp->Priv.data()), kp->Priv.size());
  if (auto st = pki::WriteFileAtomic(path, priv); !st) return base::Fail(st.error());
  return kp;
}

namespace {

std::string StagedCert(const std::string& prefix) { return prefix + ".cert.next"; }
std::string StagedKey(const std::string& prefix) { return prefix + ".key.next"; }

// Whether the certificate file `cert` holds the public half of the raw 64-byte key `key`.
bool CertMatchesKey(const std::string& cert, std::string_view key) {
  if (key.size() != pki::kPrivKeyLen) return false;
  auto pem = pki::ReadFile(cert);
  if (!pem) return false;
  auto parsed = pki::ParseCertPEM(*pem);
  if (!parsed) return false;
  auto pub = pki::SPKIKeyBytes(pki::SPKIOf(parsed->get()));
  return pub && *pub == key.substr(32);
}

}  // namespace

base::Status StageIdentity(const std::string& prefix, const pki::Identity& id) {
  if (auto st = pki::WriteFileAtomic(StagedCert(prefix), id.CertPEM()); !st) {
    return base::Fail(st.error().Wrap("записать cert"));
  }
  if (auto st = pki::WriteFileAtomic(StagedKey(prefix), id.Priv); !st) {
    return base::Fail(st.error().Wrap("записать key"));
  }
  return base::Ok();
}

base::Status CommitStagedIdentity(const std::string& prefix) {
  const std::string cert = prefix + ".cert", key = prefix + ".key";
  // Kept to be put back should the key not follow: only the old certificate fits the old key.
  // A first pair has none.
  auto old_cert = pki::ReadFile(cert);
  const bool first = !old_cert && Absent(cert);
  if (!old_cert && !first) return base::Fail(old_cert.error().Wrap("записать cert"));
  if (::rename(StagedCert(prefix).c_str(), cert.c_str()) != 0) {
    return base::Failf("записать cert: rename {}: {}", cert, base::ErrnoText(errno));
  }
  if (::rename(StagedKey(prefix).c_str(), key.c_str()) != 0) {
    const int err = errno;
    // Should this fail too (or for a first pair), the staged key still fits the certificate,
    // and the next load finishes the new pair.
    if (!first) (void)pki::WriteFileAtomic(cert, *old_cert);
    return base::Failf("записать key: rename {}: {}", key, base::ErrnoText(err));
  }
  pki::SyncParentDir(cert);
  return base::Ok();
}

void DropStagedIdentity(const std::string& prefix) {
  ::unlink(StagedCert(prefix).c_str());
  ::unlink(StagedKey(prefix).c_str());
}

std::optional<pki::Identity> StagedIdentity(const std::string& prefix) {
  auto pem = pki::ReadFile(StagedCert(prefix));
  if (!pem) return std::nullopt;
  auto id = pki::Parse(*pem, StagedKey(prefix));
  if (!id) return std::nullopt;
  return std::move(*id);
}

void RecoverStagedIdentity(const std::string& prefix) {
  const bool cert_staged = !Absent(StagedCert(prefix)), key_staged = !Absent(StagedKey(prefix));
  if (key_staged && !cert_staged) {
    // The certificate went first, so the hub had accepted the pair: finish with its key.
    auto key = pki::ReadFile(StagedKey(prefix));
    if (key && CertMatchesKey(prefix + ".cert", *key) &&
        ::rename(StagedKey(prefix).c_str(), (prefix + ".key").c_str()) == 0) {
      return;
    }
  }
  // Both staged beside the old pair: the commit never began, and whether the hub took the new
  // pair is unknown. The old pair stays in force, as it works for the whole grace if the hub took
  // the new one; the new pair stays for the hub to be asked about, since once the grace is over
  // it may be the only one the hub lets in.
  if (key_staged && cert_staged && !Absent(prefix + ".cert") && !Absent(prefix + ".key")) return;
  // A stray one, or a first pair that was never committed: no hub has seen it.
  DropStagedIdentity(prefix);
}

std::mutex& IdentityFilesMu() {
  static std::mutex mu;
  return mu;
}

base::Result<pki::Identity> LoadOrGenIdentityPath(const std::string& prefix) {
  std::lock_guard files(IdentityFilesMu());
  RecoverStagedIdentity(prefix);
  const std::string cert = prefix + ".cert", key = prefix + ".key";
  const bool no_cert = Absent(cert), no_key = Absent(key);
  // A new identity only where none was ever made: peers pin this one, and a file that cannot be
  // read now (permissions, I/O, a torn pair) is for the operator to mend, not to be replaced.
  if (no_cert && no_key) {
    auto id = pki::Generate(pki::kIdentityName);
    if (!id) return id;
    // Staged and committed as a rotation is, so that a crash leaves either a staged pair, which
    // the next load drops to make a new one, or a certificate whose staged key it finishes:
    // never a lone certificate, which would look torn for good.
    if (auto st = StageIdentity(prefix, *id); !st) {
      DropStagedIdentity(prefix);
      return base::Fail(st.error());
    }
    if (auto st = CommitStagedIdentity(prefix); !st) return base::Fail(st.error());
    return id;
  }
  if (no_cert || no_key) {
    return base::Failf("identity: {} есть, {} нет — пара неполна, новую не создаю",
                       no_cert ? key : cert, no_cert ? cert : key);
  }
  auto pem = pki::ReadFile(cert);
  if (!pem) return base::Fail(pem.error().Wrap("identity: " + cert));
  auto id = pki::Parse(*pem, key);
  if (!id) return base::Fail(id.error().Wrap("identity: " + prefix));
  return id;
}

}  // namespace tarnvelle::server
