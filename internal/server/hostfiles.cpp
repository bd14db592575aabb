#include "server/hostfiles.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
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

// Serialises the pool's read-choose-write so that two starts never take one pair.
std::mutex& PoolMu() {
  static std::mutex mu;
  return mu;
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

// Names taken by any profile's "iface" or the data directory's own one, each with its twin.
std::set<std::string> UsedIfaces(const std::string& dataDir) {
  std::set<std::string> used;
  auto mark = [&](const std::string& path) {
    bool ok = false;
    std::string name(base::TrimSpace(ReadSmall(path, &ok)));
    if (!ok || name.empty()) return;
    used.insert(name);
    used.insert(IfaceName(IfaceIndex(name) + 1));
  };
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

base::Result<pki::Identity> LoadOrGenIdentityPath(const std::string& prefix) {
  const std::string cert = prefix + ".cert", key = prefix + ".key";
  const bool no_cert = Absent(cert), no_key = Absent(key);
  // A new identity only where none was ever made: peers pin this one, and a file that cannot be
  // read now (permissions, I/O, a torn pair) is for the operator to mend, not to be replaced.
  if (no_cert && no_key) {
    auto id = pki::Generate(pki::kIdentityName);
    if (!id) return id;
    if (auto st = id->Write(cert, key); !st) return base::Fail(st.error());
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
