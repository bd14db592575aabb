#include "config/config.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "base/text.h"

namespace tarnvelle::config {
namespace {

std::mutex root_mu;
std::string system_root;  // guarded by root_mu

Set LoadAll(const std::vector<std::string>& paths) {
  Set out;
  for (const auto& p : paths) {
    for (auto& [k, v] : LoadFile(p)) out[k] = std::move(v);
  }
  return out;
}

// The set's value for `key` when present and not empty.
const std::string* NonEmpty(const Set& m, std::string_view key) {
  auto it = m.find(key);
  if (it == m.end() || it->second.empty()) return nullptr;
  return &it->second;
}

}  // namespace

std::string SystemPath(std::string_view path) {
  std::lock_guard lock(root_mu);
  return system_root + std::string(path);
}

void SetSystemRootForTesting(std::string root) {
  std::lock_guard lock(root_mu);
  system_root = std::move(root);
}

std::optional<int64_t> ParseInt(std::string_view s) {
  bool plus = !s.empty() && s[0] == '+';
  if (plus) s.remove_prefix(1);
  if (s.empty() || (plus && s[0] == '-')) return std::nullopt;
  int64_t n = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

std::string Env(std::string_view key) {
  const char* v = std::getenv(std::string(key).c_str());
  return v ? std::string(v) : std::string();
}

bool IsDarwin() { return Env("OSTYPE") == "darwin"; }

std::string Platform() {
  if (IsDarwin()) return "macos";
  struct stat st;
  if (::stat(SystemPath("/etc/openwrt_release").c_str(), &st) == 0) return "openwrt";
  return "linux";
}

std::string DefaultConfigPath() {
  return IsDarwin() ? "/usr/local/etc/tarnvelle.conf" : "/etc/tarnvelle.conf";
}

std::string DefaultDataDir() {
  return IsDarwin() ? "/usr/local/var/tarnvelled" : "/var/lib/tarnvelled";
}

Set ParseText(std::string_view text) {
  Set out;
  for (;;) {
    size_t nl = text.find('\n');
    std::string_view line = base::TrimSpace(text.substr(0, nl));
    if (!line.empty() && line[0] != '#') {
      size_t eq = line.find('=');
      if (eq != std::string_view::npos && eq != 0) {
        out[std::string(base::TrimSpace(line.substr(0, eq)))] =
            std::string(base::TrimSpace(line.substr(eq + 1)));
      }
    }
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

Set LoadFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  return ParseText(text);
}

std::vector<std::string> ServerPaths() {
  if (IsDarwin()) return {SystemPath("/usr/local/etc/tarnvelle.conf")};
  return {SystemPath("/etc/tarnvelle.conf"), SystemPath("/etc/default/tarnvelle.conf")};
}

Set ServerLoad() { return LoadAll(ServerPaths()); }

std::vector<std::string> ClientPaths() {
  if (std::string p = Env("TARNVELLE_CONFIG"); !p.empty()) return {p};
  std::string home = Env("HOME");
  if (home.empty()) return {};
  auto join = [&](const char* rel) {
    return (std::filesystem::path(home) / rel).lexically_normal().string();
  };
  return {join(".tarnvelle.conf"), join(".config/tarnvelle/tarnvelle.conf")};
}

Set ClientLoad() { return LoadAll(ClientPaths()); }

std::string Lookup(std::string_view key, std::string_view def) {
  if (std::string v = Env(key); !v.empty()) return v;
  if (Set server = ServerLoad(); const auto* v = NonEmpty(server, key)) return *v;
  if (Set client = ClientLoad(); const auto* v = NonEmpty(client, key)) return *v;
  return std::string(def);
}

std::string Get(const Set& m, std::string_view key, std::string_view def) {
  if (std::string v = Env(key); !v.empty()) return v;
  if (const auto* v = NonEmpty(m, key)) return *v;
  return std::string(def);
}

}  // namespace tarnvelle::config
