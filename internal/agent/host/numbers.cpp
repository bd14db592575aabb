// The number parsers of the agent's settings, and the small file services.
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>

#include "agent/host/host.h"
#include "base/exec.h"
#include "base/text.h"
#include "logx/logx.h"

namespace tarnvelle::agent::host {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsFile(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

int64_t Atoi(std::string_view s) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t v = 0;
  for (; i < s.size() && IsDigit(s[i]); ++i) {
    const int d = s[i] - '0';
    v = v > (kMax - d) / 10 ? kMax : v * 10 + d;  // saturates instead of wrapping
  }
  return neg ? -v : v;
}

int64_t EnvInt(std::string_view key) {
  const std::string v = config::Env(key);
  if (v.empty()) return 0;
  auto n = config::ParseInt(v);
  if (n && *n > 0) return *n;
  logx::Infof("env: %s=%q некорректен, считаем выключенным", key, v);
  return 0;
}

int64_t EnvIntDefZero(std::string_view key, int64_t def) {
  const std::string v = config::Env(key);
  if (v.empty()) return def;
  auto n = config::ParseInt(v);
  if (n) return *n > 0 ? *n : 0;
  logx::Infof("env: %s=%q некорректен, считаем дефолтом %d", key, v, def);
  return def;
}

std::string SubnetHost(std::string_view subnet) {
  if (subnet.find('/') != std::string_view::npos) return std::string(subnet);
  return std::string(subnet) + "/32";
}

std::optional<double> ParseFloatSimple(std::string_view s) {
  if (s.empty()) return std::nullopt;
  const size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  for (char c : whole)
    if (!IsDigit(c)) return std::nullopt;
  double v = whole.empty() ? 0 : static_cast<double>(Atoi(whole));
  double scale = 0.1;
  for (size_t i = 0; i < frac.size() && i < 6; ++i, scale /= 10) {
    if (!IsDigit(frac[i])) return std::nullopt;
    v += (frac[i] - '0') * scale;
  }
  return v;
}

std::string LoadNodeName(const std::string& dir) {
  std::ifstream f(dir + "/node.name", std::ios::binary);
  if (!f) return "";
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

void WarnIfResolvectlMissing(const std::string& dataDir) {
  static std::once_flag warned;
  const std::string clusters = dataDir + "/clusters";
  DIR* d = ::opendir(clusters.c_str());
  if (!d) return;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const auto& name : names) {
    if (name == "." || name == "..") continue;
    const std::string dir = clusters + "/" + name;
    if (!IsFile(dir + "/server.addr") || !IsFile(dir + "/node.name") || !IsFile(dir + "/iface")) {
      continue;
    }
    if (!base::FindTool("resolvectl", base::kBinDirs)) {
      std::call_once(warned, [] {
        logx::Warnf(
            "split-dns: не найден systemd-resolved (resolvectl) — DNS-зона кластера на спицах не "
            "настроится; остальной туннель работает. Установка: apt-get install -y "
            "systemd-resolved && systemctl enable --now systemd-resolved (нужен только на "
            "спицах)");
      });
    }
    return;
  }
}

}  // namespace tarnvelle::agent::host
