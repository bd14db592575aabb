#include "server/profile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/text.h"

namespace tarnvelle::server {
namespace {

namespace fs = std::filesystem;

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameLen || name == "." || name == "..") return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

bool ValidProfileName(std::string_view name) { return ValidName(name) && name != "default"; }

std::string Profile::StateDB() const { return Join(Dir, "state.db"); }
std::string Profile::IdentityDir() const { return Dir; }
std::string Profile::DataDir() const { return fs::path(Dir).parent_path().parent_path().string(); }
std::string Profile::String() const { return Name + "(" + Dir + ")"; }

std::string ClustersDir(const std::string& dataDir) { return Join(dataDir, "clusters"); }
std::string ProfileDir(const std::string& dataDir, std::string_view name) {
  return Join(ClustersDir(dataDir), name);
}

bool IsSpokeDir(const std::string& dir) {
  return Exists(Join(dir, "server.addr")) && Exists(Join(dir, "node.name")) &&
         Exists(Join(dir, "iface"));
}

bool IsServerDir(const std::string& dir) {
  struct stat st;
  if (::stat(Join(dir, "state.db").c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return !IsSpokeDir(dir);
}

base::Status MarkLeft(const std::string& dir) {
  int fd = ::open(Join(dir, "left").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW,
                  0600);
  if (fd < 0) {
    return base::Failf("server: пометить профиль {} как оставленный: {}",
                       base::Quote(fs::path(dir).filename().string()), base::ErrnoText(errno));
  }
  ::close(fd);
  return base::Ok();
}

bool IsLeft(const std::string& dir) { return Exists(Join(dir, "left")); }

base::Result<std::vector<Profile>> Discover(const std::string& dataDir) {
  const std::string root = ClustersDir(dataDir);
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<Profile>{};
    return base::Failf("server: сканирование clusters/: {}", ec.message());
  }
  std::vector<std::string> names;
  for (const auto& e : it) {
    std::error_code sec;
    if (e.is_symlink(sec) || !e.is_directory(sec)) continue;
    std::string name = e.path().filename().string();
    // A directory named outside the rule was not made by this daemon; its name must not reach
    // a log line or a token key.
    if (ValidName(name)) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  std::vector<Profile> out;
  for (auto& name : names) {
    std::string dir = Join(root, name);
    if (IsServerDir(dir) && !IsLeft(dir)) out.push_back({std::move(name), std::move(dir)});
  }
  return out;
}

base::Result<Profile> Create(const std::string& dataDir, std::string_view name) {
  if (!ValidProfileName(name)) {
    return base::Failf("server: имя кластера {} недопустимо для профиля", base::Quote(name));
  }
  const std::string dir = ProfileDir(dataDir, name);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (!ec) ::chmod(dir.c_str(), 0750);
    if (ec) return base::Failf("server: создать профиль {}: {}", base::Quote(name), ec.message());
  } else if (S_ISLNK(st.st_mode) || !IsServerDir(dir)) {
    return base::Failf("server: профиль {} уже существует", base::Quote(name));
  } else if (IsLeft(dir)) {
    if (::unlink((dir + "/left").c_str()) != 0 && errno != ENOENT) {
      return base::Failf("server: снять метку leave профиля {}: {}", base::Quote(name),
                         base::ErrnoText(errno));
    }
  }
  return Profile{std::string(name), dir};
}

}  // namespace tarnvelle::server
