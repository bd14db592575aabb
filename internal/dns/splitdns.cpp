/*
 * Points the host's resolver at the cluster's DNS server for the cluster zone only, through one of
 * two back ends. One sets it per interface with resolvectl; the other keeps a drop-in file for
 * dnsmasq and restarts it when that file changes. NewSplitDNS picks the back end from the
 * environment or from what is installed. Both check names and addresses before these reach a
 * command line or a file, and both keep a reference to the runner, directly or inside the restart
 * function, so the runner must outlive them.
 */
#include "dns/splitdns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "base/text.h"
#include "ipnet/hostvalue.h"
#include "logx/logx.h"

namespace tarnvelle::dns {
namespace {

namespace fs = std::filesystem;

constexpr base::ToolDirs kResolvectlDirs = base::kBinDirs;

std::atomic<bool> g_warned_no_resolvectl{false};

// The zone without its trailing dot, when it is a DNS name.
std::optional<std::string> CheckZone(const std::string& zone) {
  // The check sees the name as given; the dot goes afterwards, so "hub.internal." and
  // "hub.internal" end up as the same zone.
  if (!ipnet::ValidDNSName(zone)) return std::nullopt;
  std::string z = zone;
  if (z.ends_with('.')) z.pop_back();
  return z;
}

base::Status Refused(std::string_view what, const std::string& value) {
  return base::Failf("split-dns: недопустимое значение {} {}", what, base::Quote(value));
}

class Resolvectl : public SplitDNS {
 public:
  explicit Resolvectl(base::Runner& runner) : run_(runner) {}

  base::Status Apply(const std::string& iface, const std::string& zone,
                     const std::string& server) override {
    // No interface or no server means there is nothing to set up, which is success and not a
    // refused value.
    if (iface.empty() || server.empty()) return base::Ok();
    if (!ipnet::ValidIfaceName(iface)) return Refused("интерфейса", iface);
    auto z = CheckZone(zone);
    if (!z) return Refused("зоны", zone);
    if (!ipnet::ValidIPLiteral(server)) return Refused("сервера", server);
    if (auto found = run_.Find("resolvectl", kResolvectlDirs); !found) {
      // exchange returns the old value, so one caller in the process logs the advice even when
      // several arrive together. The error itself is returned every time.
      if (!g_warned_no_resolvectl.exchange(true))
        logx::Warnf(
            "split-dns: не найден systemd-resolved (resolvectl) — DNS-зона кластера на спицах не "
            "настроится; остальной туннель работает. Установка: apt-get install -y "
            "systemd-resolved && systemctl enable --now systemd-resolved (нужен только на спицах)");
      return base::Fail(found.error().Wrap("split-dns: resolvectl не найден"));
    }
    if (auto st = base::RunOk(
            run_, {.argv = {"resolvectl", "dns", iface, server}, .dirs = kResolvectlDirs});
        !st)
      return base::Fail(st.error().Wrap("split-dns: resolvectl dns"));
    // The "~" makes this a routing-only domain for systemd-resolved: names under the zone go to
    // this link's server, but the zone is not used as a search suffix. If this step fails, the
    // server set above stays, and another Apply runs both commands again.
    if (auto st = base::RunOk(
            run_, {.argv = {"resolvectl", "domain", iface, "~" + *z}, .dirs = kResolvectlDirs});
        !st)
      return base::Fail(st.error().Wrap("split-dns: resolvectl domain"));
    return base::Ok();
  }

  // revert drops all the DNS settings of the link at once, so the zone is not needed. Without
  // resolvectl there is nothing to undo it with, and the call succeeds.
  base::Status Remove(const std::string& iface, const std::string&) override {
    if (iface.empty() || !run_.Find("resolvectl", kResolvectlDirs)) return base::Ok();
    if (!ipnet::ValidIfaceName(iface)) return Refused("интерфейса", iface);
    return base::RunOk(run_, {.argv = {"resolvectl", "revert", iface}, .dirs = kResolvectlDirs});
  }

 private:
  base::Runner& run_;
};

// The file's content, read without following a link; nullopt when it is absent or a link.
std::optional<std::string> ReadNoFollow(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  // Absent and empty stay distinct: an empty file gives an empty string, not nullopt.
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

base::Status ErrnoFail(std::string_view op, const fs::path& path, int err) {
  return base::Failf("split-dns: {} {}: {}", op, path.string(), base::ErrnoText(err));
}

// Writes through "<path>.tmp" and a rename. Neither step follows a link: one planted at the
// temporary name is removed, not written through, and rename replaces a link at the final name.
base::Status WriteFileAtomic(const fs::path& path, const std::string& content) {
  // The temporary file sits beside the target because rename cannot cross file systems. dnsmasq
  // then finds either the old content or the new, never a part.
  const fs::path tmp = path.string() + ".tmp";
  ::unlink(tmp.c_str());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return ErrnoFail("write", tmp, errno);
  ::fchmod(fd, 0644);
  // A short write counts as a failure, so a truncated file is never renamed into place.
  const bool ok =
      ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
  // Saved before close, which can set errno itself.
  const int write_err = errno;
  if (::close(fd) != 0 || !ok) {
    ::unlink(tmp.c_str());
    return ErrnoFail("write", tmp, ok ? errno : write_err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved before unlink, which may overwrite errno.
    const int err = errno;
    ::unlink(tmp.c_str());
    return ErrnoFail("rename", path, err);
  }
  return base::Ok();
}

// The drop-in on disk is the record of what is configured, and owed_ remembers whether dnsmasq
// still has to be restarted for it. The interface argument plays no part: the file is found by
// zone alone.
class Dnsmasq : public SplitDNS {
 public:
  Dnsmasq(std::string dir, RestartFn restart)
      : dir_(std::move(dir)), restart_(std::move(restart)) {}

  base::Status Apply(const std::string&, const std::string& zone,
                     const std::string& server) override {
    if (zone.empty() || server.empty()) return base::Ok();
    auto z = CheckZone(zone);
    if (!z) return Refused("зоны", zone);
    if (!ipnet::ValidIPLiteral(server)) return Refused("сервера", server);
    const fs::path file = FileOf(*z);
    const std::string want = DnsmasqLine(*z, server);
    // An absent file or a link reads as nullopt, which never equals the wanted line, so it is
    // written anew. When the content already matches, repeated calls cause no restart unless one
    // is owed.
    if (ReadNoFollow(file) == want) return RestartIfOwed();
    std::error_code ec;
    fs::create_directories(dir_, ec);
    if (ec) return base::Failf("split-dns: mkdir {}: {}", dir_, ec.message());
    // A failed write returns before any restart, since the drop-in was not replaced.
    if (auto st = WriteFileAtomic(file, want); !st) return st;
    return Restart();
  }

  base::Status Remove(const std::string&, const std::string& zone) override {
    if (zone.empty()) return base::Ok();
    auto z = CheckZone(zone);
    if (!z) return Refused("зоны", zone);
    const fs::path file = FileOf(*z);
    struct stat st {};
    // Nothing to remove, perhaps because an earlier Remove deleted the file and then failed to
    // restart; that restart is tried again here. lstat also sees a dangling link, which unlink
    // then removes.
    if (::lstat(file.c_str(), &st) != 0) return RestartIfOwed();
    if (::unlink(file.c_str()) != 0) return ErrnoFail("remove", file, errno);
    return Restart();
  }

 private:
  // A restart that failed leaves dnsmasq on its old files while the drop-ins are already as
  // wanted: it is owed until one succeeds, so that a later call does not report success unseen.
  base::Status Restart() {
    auto st = restart_();
    owed_ = !st;
    return st;
  }
  base::Status RestartIfOwed() { return owed_ ? Restart() : base::Ok(); }

  fs::path FileOf(const std::string& zone) const {
    // The zone has passed CheckZone and lost its final dot, so both spellings of a zone share one
    // file: "tarnvelle-hub.internal.conf".
    return fs::path(dir_) / ("tarnvelle-" + zone + ".conf");
  }

  std::string dir_;
  RestartFn restart_;
  std::atomic<bool> owed_ = false;
};

}  // namespace

// dnsmasq sends queries for the zone and for names below it to this server. Apply compares the
// file with this text byte for byte, so the newline counts, and a change of format rewrites
// existing drop-ins.
std::string DnsmasqLine(const std::string& zone, const std::string& server) {
  return "server=/" + zone + "/" + server + "\n";
}

std::unique_ptr<SplitDNS> NewResolvectl(base::Runner& runner) {
  return std::make_unique<Resolvectl>(runner);
}

std::unique_ptr<SplitDNS> NewSplitDNS(base::Runner& runner) {
  const char* env = std::getenv("TARNVELLE_SPLIT_DNS");
  const std::string choice = env ? env : "";
  if (choice == "resolvectl") return NewResolvectl(runner);
  // "dnsmasq" skips the search for resolvectl. Unset, empty or any unknown value means detection,
  // with dnsmasq as the fallback.
  if (choice != "dnsmasq" && runner.Find("resolvectl", kResolvectlDirs)) {
    return NewResolvectl(runner);
  }
  return NewDnsmasq("", DnsmasqRestartFromEnv(runner));
}

RestartFn DnsmasqRestartFromEnv(base::Runner& runner) {
  const char* env = std::getenv("TARNVELLE_DNSMASQ_RESTART");
  if (!env || !*env) return DefaultDnsmasqRestart(runner);
  const std::string program = env;
  // The program is captured as a copy, since the environment's storage may change before the
  // restart runs. The path is checked on each run, so a relative one surfaces as an error of Apply
  // or Remove. The whole value is one argument: it is not split at blanks.
  return [&runner, program]() -> base::Status {
    if (!program.starts_with('/')) {
      return base::Failf("split-dns: TARNVELLE_DNSMASQ_RESTART={} — нужен абсолютный путь",
                         base::Quote(program));
    }
    if (auto st = base::RunOk(runner, {.argv = {program}}); !st) {
      return base::Fail(st.error().Wrap("split-dns: рестарт dnsmasq"));
    }
    return base::Ok();
  };
}

RestartFn DefaultDnsmasqRestart(base::Runner& runner) {
  return [&runner]() -> base::Status {
    // The init script is tried when systemctl is missing or fails; the error names both because
    // neither worked.
    if (base::RunOk(runner, {.argv = {"systemctl", "restart", "dnsmasq"}, .dirs = base::kBinDirs}))
      return base::Ok();
    if (base::RunOk(runner, {.argv = {"/etc/init.d/dnsmasq", "restart"}})) return base::Ok();
    return base::Fail("split-dns: рестарт dnsmasq не удался (systemctl и /etc/init.d)");
  };
}

// The first non-empty source wins: the argument, the variable, the directory named in dnsmasq's
// own configuration, then the usual default.
std::unique_ptr<SplitDNS> NewDnsmasq(const std::string& dir, RestartFn restart) {
  std::string d = dir;
  if (d.empty()) {
    const char* env = std::getenv("TARNVELLE_DNSMASQ_CONF_DIR");
    if (env && *env) d = env;
  }
  if (d.empty()) d = DetectDnsmasqConfDir("/etc/dnsmasq.conf");
  if (d.empty()) d = "/etc/dnsmasq.d";
  return std::make_unique<Dnsmasq>(d, std::move(restart));
}

// Returns the first usable directory, or an empty string when no line has one or the file cannot
// be opened, as getline then fails at once.
std::string DetectDnsmasqConfDir(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = base::TrimSpace(line);
    if (l.empty() || l.starts_with('#')) continue;
    const size_t at = l.find("conf-dir=");
    if (at == std::string_view::npos) continue;
    // 9 is the length of "conf-dir=". From conf-dir="/etc/dnsmasq.d",*.conf # local the cuts below
    // drop the comment, then the pattern, then the quotes, and leave /etc/dnsmasq.d.
    std::string_view v = l.substr(at + 9);
    v = base::TrimSpace(v.substr(0, v.find('#')));
    // The directory comes before dnsmasq's list of file patterns; its quotes go after that cut,
    // or a quoted directory followed by a pattern would keep its closing quote.
    v = base::TrimSpace(v.substr(0, v.find(',')));
    while (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    // An empty setting does not end the search; a later line may still name a directory.
    if (v.empty()) continue;
    return std::string(v);
  }
  return "";
}

}  // namespace tarnvelle::dns
