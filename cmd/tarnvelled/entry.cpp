#include "entry.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>

#include "logx/logx.h"
#include "options.h"
#include "serve.h"

namespace tarnvelle::daemon {
namespace {

constexpr char kShortUsage[] =
    "использование: tarnvelled serve|netlink|ustest|service|cleanup|prune ...";
constexpr char kUnknownCommand[] = "неизвестная команда %q";
constexpr char kNotInThisBuild[] = "команда %q недоступна в этой сборке";
constexpr char kFileLogFailed[] = "log: файловый логгер не запущен (%v), пишу в stdout";

constexpr const char* kUsage[] = {
    "использование: tarnvelled <команда> [аргументы...]",
    "",
    "команды:",
    "  serve      запустить сервер (hub/observer) + спок-профили (hub-as-spoke)",
    "  netlink    ручной тест netlink-клиента kernel-модуля (требует root и модуля)",
    "  module-check  проверка совместимости kernel-модуля amneziawg (exit 0=ok, 1=несовместим, "
    "2=нет модуля)",
    "  ustest     ручной e2e-тест userspace-стека против kernel-хаба",
    "  service    установка/управление системным сервисом (install|enable|disable|remove)",
    "  cleanup    очистка данных демона",
    "  prune      приведение узла к состоянию свежей установки (данные+сеть; конфиг/юнит/бинари "
    "остаются)",
    "  help       показать эту справку",
};

using Args = std::vector<std::string>;
using Handler = std::function<void(const std::string& word, const Args& args)>;

// Commands whose implementation is not part of this build.
[[noreturn]] void notInThisBuild(const std::string& word, const Args&) {
  logx::Fatalf(kNotInThisBuild, word);
}

const std::map<std::string, Handler, std::less<>>& Commands() {
  static const std::map<std::string, Handler, std::less<>> table = {
      {"serve", [](const std::string&, const Args& args) { serveCommand(args); }},
      {"service", notInThisBuild},
      {"prune", notInThisBuild},
      {"cleanup", notInThisBuild},
      {"netlink", notInThisBuild},
      {"module-check", notInThisBuild},
      {"ustest", notInThisBuild},
      {"help", [](const std::string&, const Args&) { printUsage(); }},
      {"-h", [](const std::string&, const Args&) { printUsage(); }},
      {"--help", [](const std::string&, const Args&) { printUsage(); }},
      {"version", [](const std::string&, const Args&) { std::printf("%s\n", kVersion); }},
      {"-v", [](const std::string&, const Args&) { std::printf("%s\n", kVersion); }},
      {"--version", [](const std::string&, const Args&) { std::printf("%s\n", kVersion); }},
  };
  return table;
}

}  // namespace

void printUsage() {
  for (const char* line : kUsage) std::printf("%s\n", line);
  std::fflush(stdout);
  std::exit(0);
}

bool isTerminal(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return false;
  return S_ISCHR(st.st_mode);
}

void initLogging(const config::Set& cfg) {
  std::string level = config::Get(cfg, "TARNVELLE_LOG_LEVEL", "info");
  std::string file_switch = config::Get(cfg, "TARNVELLE_LOG_FILE", config::IsDarwin() ? "1" : "0");
  if (isTerminal(STDOUT_FILENO)) {
    logx::Init({.Level = level, .JSON = false, .Output = logx::Stdout()});
    return;
  }
  if (file_switch != "0") {
    std::string dir = config::Get(cfg, "TARNVELLE_DATA_DIR", config::DefaultDataDir());
    int64_t rotate_mb = atoi(config::Get(cfg, "TARNVELLE_LOG_ROTATE_MB", "5"));
    int64_t keep = atoi(config::Get(cfg, "TARNVELLE_LOG_ROTATE_KEEP", "2"));
    if (keep > std::numeric_limits<int>::max()) keep = std::numeric_limits<int>::max();
    if (keep < 0) keep = 0;
    auto w = logx::NewRotatingWriter((std::filesystem::path(dir) / "tarnvelle.log").string(),
                                     rotate_mb, static_cast<int>(keep));
    if (w) {
      logx::Init({.Level = level, .JSON = false, .Output = *w});
      return;
    }
    logx::Infof(kFileLogFailed, w.error());
  }
  logx::Init({.Level = level, .JSON = true, .Output = logx::Stdout()});
}

int Main(int argc, char** argv) {
  config::Set cfg = config::ServerLoad();
  initLogging(cfg);
  if (argc < 2) logx::Fatalf(kShortUsage);
  std::string word = argv[1];
  Args args(argv + 2, argv + argc);
  const auto& table = Commands();
  auto it = table.find(word);
  if (it == table.end()) logx::Fatalf(kUnknownCommand, word);
  it->second(word, args);
  std::fflush(stdout);
  return 0;
}

}  // namespace tarnvelle::daemon
