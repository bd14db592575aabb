#include "service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>

#include "base/text.h"
#include "config/cluster_keys.h"
#include "config/config.h"
#include "flags.h"
#include "logx/logx.h"

namespace tarnvelle::daemon {
namespace {

namespace fs = std::filesystem;

constexpr char kUsage[] =
    "использование: tarnvelled service install|enable|disable|remove [--network <cidr>] "
    "[--no-config|--config]";
constexpr char kUnknownProfile[] = "неизвестный профиль %q (единственный: node)";
constexpr char kNetworkWithNoConfig[] =
    "--network задаёт подсеть в умолчальном конфиге — с --no-config он не пишется";
constexpr char kUnknownSubcommand[] = "неизвестная подкоманда %q";
constexpr char kAlreadyInstalled[] =
    "service: юнит %s уже установлен — удалите его (tarnvelled service remove)";
constexpr char kConfigWritten[] = "service: конфиг %s записан";
constexpr char kConfigExists[] =
    "service: конфиг %s уже есть — не перезаписываю (--no-config чтобы пропустить)";
constexpr char kInstalled[] = "service: профиль %s установлен (%s)";
constexpr char kBinMissing[] =
    "service: бинарь %s не найден — install должен идти из установленного пути (%w)";
constexpr char kUnitWritten[] = "service: юнит %s записан";
constexpr char kEnabled[] = "service: %s включён";
constexpr char kDisabled[] = "service: %s выключен";
constexpr char kUnitRemoved[] = "service: юнит %s удалён";
constexpr char kConfigRemoved[] = "service: конфиг %s удалён";
constexpr char kRemoved[] = "service: профиль %s удалён (%s)";
constexpr char kDescription[] = "tarnvelle (универсальный демон: hub/observer/spoke)";

// The one service profile: its name and the command the service runs.
struct SvcProfile {
  std::string name;
  std::string command;
};

base::Result<SvcProfile> svcFind(std::string_view name) {
  if (name == "node") return SvcProfile{"node", "serve"};
  return base::Fail(logx::Format(kUnknownProfile, name));
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Writes `text` to `path`, replacing what was there, with `mode` whatever the umask.
base::Status WriteFile(const std::string& path, const std::string& text, mode_t mode) {
  auto fail = [&path](const char* op) {
    return base::Fail(logx::Format("%s %s: %s", op, path, base::ErrnoText(errno)));
  };
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail("open");
  base::Status st = base::Ok();
  if (::fchmod(fd, mode) != 0) st = fail("chmod");
  for (size_t done = 0; st && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) st = fail("write");
    if (n > 0) done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0 && st) st = fail("close");
  return st;
}

std::string XmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string Joined(const std::vector<std::string>& args) {
  std::string s;
  for (const auto& a : args) s += (s.empty() ? "" : " ") + a;
  return s;
}

// The tool's error text for a run that did not succeed, as the fatal messages print it.
std::string ToolError(const dataplane::HostTool& tool, const base::CommandResult& r) {
  if (r.timed_out) return "signal: killed";
  if (r.exit_code < 0) return "exec: " + base::Quote(tool.name) + ": не удалось запустить";
  return logx::Format("exit status %d", r.exit_code);
}

class Service {
 public:
  Service(base::Runner& runner, SvcProfile profile)
      : runner_(runner), profile_(std::move(profile)) {}

  base::Status Install(bool no_config, const std::string& network);
  base::Status Enable();
  base::Status Disable();
  void Remove(bool config);

 private:
  base::Result<bool> WriteConfig(const std::string& path, const std::string& network);
  base::Status WriteUnit();
  // Runs the tool and fails with its error text unless it succeeds.
  base::Status Run(const dataplane::HostTool& tool, std::vector<std::string> args,
                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);
  // systemctl with --now waits for the daemon's stop.
  base::Status SystemctlNow(std::vector<std::string> args) {
    return Run(kSystemctlTool, std::move(args), kUnitStopWait);
  }
  void SystemctlIgnore(std::vector<std::string> args,
                       std::optional<std::chrono::milliseconds> timeout = std::nullopt) {
    dataplane::RunTool(runner_, kSystemctlTool, std::move(args), timeout);
  }
  void LaunchctlIgnore(std::vector<std::string> args) {
    dataplane::RunTool(runner_, kLaunchctlTool, std::move(args));
  }
  base::Status Bootstrap();

  base::Runner& runner_;
  SvcProfile profile_;
};

base::Status Service::Run(const dataplane::HostTool& tool, std::vector<std::string> args,
                          std::optional<std::chrono::milliseconds> timeout) {
  std::string joined = Joined(args);
  auto r = dataplane::RunTool(runner_, tool, std::move(args), timeout);
  if (!r.ok()) return base::Fail(logx::Format("%s %s: %v", tool.name, joined, ToolError(tool, r)));
  return base::Ok();
}

// launchd loads the property list afresh only after the old job is gone.
base::Status Service::Bootstrap() {
  LaunchctlIgnore({"bootout", kLaunchdJob});
  return Run(kLaunchctlTool, {"bootstrap", "system", svcUnitPath()});
}

base::Result<bool> Service::WriteConfig(const std::string& path, const std::string& network) {
  const std::string file = config::SystemPath(path);
  if (Exists(file)) return false;
  std::error_code ec;
  fs::path dir = fs::path(file).parent_path();
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return base::Fail(logx::Format("mkdir %s: %s", dir.string(), ec.message()));
    fs::permissions(dir, fs::perms(0755), ec);
  }
  if (auto st = WriteFile(file, svcDefaultConfig(network), 0600); !st)
    return std::unexpected(st.error());
  return true;
}

base::Status Service::WriteUnit() {
  const std::string data_dir = svcDataDir();
  // The unit always starts the installed program; the property list starts this one.
  const std::string bin = config::IsDarwin() ? svcBinPath() : kUnitExecPath;
  const std::string text = config::IsDarwin() ? svcPlistText(bin, data_dir) : svcUnitText(data_dir);
  struct stat st;
  // The property list names this program's own file; the unit names a system path.
  const std::string on_disk = config::IsDarwin() ? bin : config::SystemPath(bin);
  if (::stat(on_disk.c_str(), &st) != 0) {
    const std::string why = base::ErrnoText(errno);
    const base::Error cause("stat " + bin + ": " + why);
    return base::Fail(logx::Format(kBinMissing, bin, cause));
  }
  const std::string unit = svcUnitPath();
  if (auto w = WriteFile(config::SystemPath(unit), text, 0644); !w) return w;
  logx::Infof(kUnitWritten, unit);
  return base::Ok();
}

base::Status Service::Install(bool no_config, const std::string& network) {
  const std::string unit = svcUnitPath();
  if (Exists(config::SystemPath(unit)))
    return base::Fail(logx::Format(kAlreadyInstalled, fs::path(unit).filename().string()));
  if (!no_config) {
    const std::string path = config::DefaultConfigPath();
    auto written = WriteConfig(path, network);
    if (!written) return std::unexpected(written.error());
    logx::Infof(*written ? kConfigWritten : kConfigExists, path);
  }
  if (auto st = WriteUnit(); !st) return st;
  std::error_code ec;
  const std::string data_dir = config::SystemPath(svcDataDir());
  // The mode is the new directory's: one that exists (say a shared one) keeps its own.
  if (fs::create_directories(data_dir, ec)) fs::permissions(data_dir, fs::perms(0750), ec);
  if (ec) return base::Fail(logx::Format("mkdir %s: %s", data_dir, ec.message()));
  if (config::IsDarwin()) {
    if (auto st = Bootstrap(); !st) return st;
  } else {
    SystemctlIgnore({"daemon-reload"});
    if (auto st = SystemctlNow({"enable", "--now", kServiceUnit}); !st) return st;
  }
  logx::Infof(kInstalled, profile_.name, kServiceName);
  return base::Ok();
}

base::Status Service::Enable() {
  auto st = config::IsDarwin() ? Bootstrap() : SystemctlNow({"enable", "--now", kServiceUnit});
  if (!st) return st;
  logx::Infof(kEnabled, kServiceName);
  return base::Ok();
}

base::Status Service::Disable() {
  if (config::IsDarwin()) {
    LaunchctlIgnore({"bootout", kLaunchdJob});
  } else if (auto st = SystemctlNow({"disable", "--now", kServiceUnit}); !st) {
    return st;
  }
  logx::Infof(kDisabled, kServiceName);
  return base::Ok();
}

void Service::Remove(bool config) {
  if (config::IsDarwin()) {
    LaunchctlIgnore({"bootout", kLaunchdJob});
  } else {
    SystemctlIgnore({"disable", "--now", kServiceUnit}, kUnitStopWait);
    SystemctlIgnore({"daemon-reload"});
  }
  const std::string unit = svcUnitPath();
  std::error_code ec;
  if (Exists(config::SystemPath(unit))) {
    fs::remove(config::SystemPath(unit), ec);
    logx::Infof(kUnitRemoved, unit);
  }
  if (config) {
    const std::string path = config::DefaultConfigPath();
    if (Exists(config::SystemPath(path))) {
      fs::remove(config::SystemPath(path), ec);
      logx::Infof(kConfigRemoved, path);
    }
  }
  logx::Infof(kRemoved, profile_.name, kServiceName);
}

}  // namespace

std::string svcUnitPath() {
  return config::IsDarwin() ? "/Library/LaunchDaemons/tarnvelle.plist"
                            : "/etc/systemd/system/tarnvelle.service";
}

std::string svcDataDir() {
  return config::Get(config::ServerLoad(), "TARNVELLE_DATA_DIR", config::DefaultDataDir());
}

std::string svcBinPath() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return kUnitExecPath;
  return self.string();
}

bool svcUnitRunning(base::Runner& runner, const std::string& unit) {
  // `is-active` reads a unit on its way up or down as not active; the state word tells.
  const auto r =
      dataplane::RunTool(runner, kSystemctlTool, {"show", "-p", "ActiveState", "--value", unit});
  if (!r.ok()) return false;
  const std::string_view state = base::TrimSpace(r.out);
  return !state.empty() && state != "inactive" && state != "failed";
}

std::string svcUnitText(const std::string& data_dir) {
  std::string s;
  auto line = [&s](std::string_view l) { (s += l) += '\n'; };
  line(std::string("# ") + kServiceName + " — " + kDescription +
       ": сгенерировано: tarnvelled service install");
  line("[Unit]");
  line(std::string("Description=") + kDescription);
  line("After=network-online.target");
  line("Wants=network-online.target");
  line("");
  line("[Service]");
  line("Type=simple");
  line("WorkingDirectory=" + data_dir);
  line("Environment=TARNVELLE_CONFIG=/etc/tarnvelle.conf");
  line(std::string("ExecStart=") + kUnitExecPath + " serve");
  line("Restart=always");
  line("RestartSec=3");
  line("# graceful shutdown сам снимает data-plane и ограничен watchdog'ом (см. cmdServe);");
  line("# 30с — страховка, чтобы systemd не дожидался дефолтных 90с");
  line("TimeoutStopSec=30");
  line("");
  line("[Install]");
  line("WantedBy=multi-user.target");
  return s;
}

std::string svcPlistText(const std::string& bin, const std::string& data_dir) {
  const std::string log = XmlEscape((fs::path(data_dir) / "tarnvelle.log").string());
  std::string s =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n"
      "<dict>\n";
  auto line = [&s](int depth, const std::string& l) {
    ((s += std::string(depth, '\t')) += l) += '\n';
  };
  auto text = [&line](const char* key, const std::string& value) {
    line(1, std::string("<key>") + key + "</key>");
    line(1, "<string>" + value + "</string>");
  };
  text("Label", kServiceName);
  line(1, "<key>ProgramArguments</key>");
  line(1, "<array>");
  line(2, "<string>" + XmlEscape(bin) + "</string>");
  line(2, "<string>serve</string>");
  line(1, "</array>");
  text("WorkingDirectory", XmlEscape(data_dir));
  line(1, "<key>EnvironmentVariables</key>");
  line(1, "<dict>");
  line(2, "<key>OSTYPE</key>");
  line(2, "<string>darwin</string>");
  line(2, "<key>TARNVELLE_CONFIG</key>");
  line(2, "<string>/usr/local/etc/tarnvelle.conf</string>");
  line(1, "</dict>");
  text("StandardOutPath", log);
  text("StandardErrorPath", log);
  line(1, "<key>RunAtLoad</key>");
  line(1, "<true/>");
  line(1, "<key>KeepAlive</key>");
  line(1, "<true/>");
  s += "</dict>\n</plist>\n";
  return s;
}

std::string svcDefaultConfig(const std::string& network) {
  const bool mac = config::IsDarwin();
  std::string s;
  auto line = [&s](std::string_view l) { (s += l) += '\n'; };
  line("# tarnvelle serve — универсальный демон узла (hub/observer/spoke, multi-cluster)");
  line("# Профиль: tarnvelled service install (единственный профиль node)");
  line("# Роль в конфиге не задаётся (M3.12): определяется при подключении —");
  line("# cluster init = hub, cluster join = observer (из invite), peers join = spoke.");
  line("# Демон поднимает все профили из $DATA_DIR/clusters/ в одном процессе.");
  line("# ============================================================");
  line("# КЛАСТЕРНЫЕ НАСТРОЙКИ — синхронизируются через raft.");
  line("# Источник истины — кластер: при join/после online-изменения");
  line("# значения здесь перезаписываются кластерными. Правка влияет");
  line("# только на seed при cluster init.");
  line("# ============================================================");
  line("TARNVELLE_WG_SUBNET=" + (network.empty() ? std::string("10.99.0.0/24") : network));
  line("");
  line("# ============================================================");
  line("# ЛОКАЛЬНЫЕ НАСТРОЙКИ — уникальны для этого узла, в raft не идут");
  line("# ============================================================");
  line(std::string("TARNVELLE_DATAPLANE=") + (mac ? "userspace" : "kernel"));
  line("TARNVELLE_LISTEN=:9443");
  line("TARNVELLE_HUB_IP=");
  line("# пустой TARNVELLE_HUB_IP → автодетект первого не-virtual IPv4 узла (вариант А)");
  line("TARNVELLE_HUB_PORT_BASE=51830");
  line(
      "# базовый data-plane порт hub-профилей (tarnvelle0 → 51830/51831, tarnvelle2 → "
      "51832/51833)");
  line("TARNVELLE_RAFT_LISTEN=:9443");
  if (!mac) line("TARNVELLE_UFW=auto");
  line("TARNVELLE_DATA_DIR=" + config::DefaultDataDir());
  line("# pprof (только 127.0.0.1): TARNVELLE_PPROF=:6060");
  line("");
  line("# ---- ЛОГИ (NFR-9) ----");
  line("# TARNVELLE_LOG_LEVEL: off|trace|debug|info|warn|error|fatal (дефолт info)");
  line("TARNVELLE_LOG_LEVEL=info");
  line("# TARNVELLE_LOG_FILE: 0 = вывод в stdout (terminal/journald/launchd-редирект);");
  line("# 1 = файл <DATA_DIR>/tarnvelle.log с ротацией (нужно, если stdout не файл)");
  line(std::string("TARNVELLE_LOG_FILE=") + (mac ? "1" : "0"));
  line("# ротация (при TARNVELLE_LOG_FILE=1): размер файла и число архивов");
  line("TARNVELLE_LOG_ROTATE_MB=5");
  line("TARNVELLE_LOG_ROTATE_KEEP=2");
  return s;
}

base::Status RunService(const std::vector<std::string>& args, base::Runner& runner) {
  if (args.empty()) return base::Fail(kUsage);
  const std::string& sub = args[0];
  std::string network;
  bool no_config = false;
  bool config = false;
  FlagSet flags("service " + sub);
  flags.Text("network", &network,
             "подсеть VPN (TARNVELLE_WG_SUBNET) в умолчальном конфиге install");
  flags.Switch("no-config", &no_config, "не писать умолчальный конфиг (install)");
  flags.Switch("config", &config, "удалить и конфиг (remove)");
  flags.Parse({args.begin() + 1, args.end()});
  auto profile = svcFind("node");
  if (!profile) return std::unexpected(profile.error());
  if (!network.empty() && no_config) return base::Fail(kNetworkWithNoConfig);
  // The value becomes a line of the configuration file: only a subnet may get there.
  if (!network.empty()) {
    if (auto st = config::ValidateClusterValue("TARNVELLE_WG_SUBNET", network); !st)
      return base::Fail(st.error().Wrap("service: --network"));
  }
  Service svc(runner, std::move(*profile));
  if (sub == "install") return svc.Install(no_config, network);
  if (sub == "enable") return svc.Enable();
  if (sub == "disable") return svc.Disable();
  if (sub == "remove") {
    svc.Remove(config);
    return base::Ok();
  }
  return base::Fail(logx::Format(kUnknownSubcommand, sub));
}

void cmdService(const std::vector<std::string>& args) {
  if (auto st = RunService(args, base::HostRunner()); !st) logx::Fatalf("%s", st.error().text());
}

}  // namespace tarnvelle::daemon
