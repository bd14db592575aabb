// The logs command: the last lines of the local daemon's log, from a file (the one named, else the
// one the daemon reports) or from the system journal, optionally followed.
#include "logs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <set>
#include <sstream>
#include <thread>

#include "app.h"
#include "base/text.h"

namespace tarnvelle::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr char kUsage[] =
    "логи локального демона (файл с ротацией или journald), источник определяется сам";
constexpr char kJournalPath[] = "journal: tarnvelle, tarnvelle-agent, tarnvelled";
constexpr size_t kMaxLine = 1 << 20;
constexpr auto kFollowPoll = 300ms;
constexpr auto kStaleAfter = 600s;
const char* const kJournalUnits[] = {"tarnvelle", "tarnvelle-agent", "tarnvelled"};
// The daemon's process names: matched whole, so that no other command line that merely mentions
// them is taken for the daemon.
const char* const kDaemonNames[] = {"tarnvelle-agent", "tarnvelled"};

}  // namespace

std::string HumanAge(std::chrono::nanoseconds d) {
  if (d < 60s)
    return fmt::format("{}с", std::chrono::duration_cast<std::chrono::seconds>(d).count());
  if (d < 1h)
    return fmt::format("{}м", std::chrono::duration_cast<std::chrono::minutes>(d).count());
  auto h = std::chrono::duration_cast<std::chrono::hours>(d).count();
  if (d < 48h) return fmt::format("{}ч", h);
  return fmt::format("{}д", h / 24);
}

std::optional<std::chrono::nanoseconds> FileFreshness(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  auto mtime = std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                     std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  auto age = std::chrono::system_clock::now() - mtime;
  if (age < std::chrono::nanoseconds::zero()) age = {};
  return std::chrono::duration_cast<std::chrono::nanoseconds>(age);
}

std::string FileAge(const std::string& path) {
  auto age = FileFreshness(path);
  if (!age) return "файла нет";
  return "последняя запись " + HumanAge(*age) + " назад";
}

std::optional<std::pair<std::string, std::chrono::nanoseconds>> NewestLogFile(
    const std::vector<std::string>& paths) {
  std::set<std::string> seen;
  std::optional<std::pair<std::string, std::chrono::nanoseconds>> best;
  for (const auto& p : paths) {
    if (p.empty() || !seen.insert(p).second) continue;
    auto age = FileFreshness(p);
    if (age && (!best || *age < best->second)) best = std::pair{p, *age};
  }
  return best;
}

std::vector<std::string> ParseLsofLogPaths(std::string_view text) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? text.npos : nl - pos);
    if (line.size() > 65536) break;
    if (line.starts_with("n") && line.ends_with(".log")) {
      out.push_back(fs::path(std::string(line.substr(1))).lexically_normal().string());
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return out;
}

std::vector<std::string> DaemonOpenLogFiles(base::Runner& runner) {
  std::vector<std::string> out;
  for (const char* name : kDaemonNames) {
    auto r = runner.Run(base::Command{.argv = {"pgrep", "-x", name}, .timeout = 5000ms});
    if (!r || !r->ok()) continue;
    std::istringstream in(r->out);
    std::string field;
    while (in >> field) {
      if (field.find_first_not_of("0123456789") != std::string::npos) continue;
      auto l = runner.Run(base::Command{.argv = {"lsof", "-p", field, "-Fn"}, .timeout = 5000ms});
      if (!l || !l->ok()) continue;
      for (auto& p : ParseLsofLogPaths(l->out)) out.push_back(std::move(p));
    }
  }
  return out;
}

LogSource ActualLogFile(LogSource src, base::Runner& runner) {
  if (src.file.empty()) return src;
  if (auto age = FileFreshness(src.file); age && *age <= kStaleAfter) return src;
  std::vector<std::string> cands = {src.file};
  if (!src.file.ends_with(".1")) cands.push_back(src.file + ".1");
  for (auto& p : DaemonOpenLogFiles(runner)) cands.push_back(std::move(p));
  auto best = NewestLogFile(cands);
  if (!best) {
    src.note =
        fmt::format("файл {} не найден; кандидаты проверены: {}", src.file, Join(cands, ", "));
    return src;
  }
  if (best->first == src.file) {
    if (best->second > kStaleAfter) {
      src.note = fmt::format(
          "файл не обновляется {} — вероятно демон пишет в stderr; проверьте: sudo lsof -p <pid> | "
          "grep log",
          HumanAge(best->second));
    }
    return src;
  }
  src.note = fmt::format("файл {} молчит ({}) — взят самый свежий {} ({})", src.file,
                         FileAge(src.file), best->first, HumanAge(best->second));
  src.file = best->first;
  return src;
}

base::Result<std::pair<std::deque<std::string>, off_t>> TailLines(const std::string& path,
                                                                  int64_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return base::Fail(base::Error(base::ErrnoText(errno), base::ErrorKind::kOther, errno));
  if (n <= 0) n = 200;
  std::deque<std::string> lines;
  std::string cur;
  char buf[65536];
  off_t off = 0;
  for (;;) {
    ssize_t got = ::read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      int err = errno;
      ::close(fd);
      return base::Fail(base::Error(base::ErrnoText(err), base::ErrorKind::kOther, err));
    }
    if (got == 0) break;
    off += got;
    for (ssize_t i = 0; i < got; ++i) {
      if (buf[i] != '\n') {
        cur += buf[i];
        if (cur.size() > kMaxLine) {
          ::close(fd);
          return base::Fail("bufio.Scanner: token too long");
        }
        continue;
      }
      if (!cur.empty() && cur.back() == '\r') cur.pop_back();
      lines.push_back(std::move(cur));
      cur.clear();
      if (static_cast<int64_t>(lines.size()) > n) lines.pop_front();
    }
  }
  ::close(fd);
  if (!cur.empty()) {
    if (cur.back() == '\r') cur.pop_back();
    lines.push_back(std::move(cur));
    if (static_cast<int64_t>(lines.size()) > n) lines.pop_front();
  }
  return std::pair{std::move(lines), off};
}

base::Status TailLogFile(const base::Context& ctx, std::ostream& out, const std::string& path,
                         int64_t n, bool follow) {
  auto t = TailLines(path, n);
  if (!t) {
    if (t.error().code() == EACCES || t.error().code() == EPERM) {
      return base::Failf("logs: нет прав на {} — запустите с sudo: sudo tarnvelle logs", path);
    }
    return base::Failf("logs: {}: {}", path, t.error().text());
  }
  for (const auto& l : t->first) out << l << '\n';
  out.flush();
  if (!follow) return base::Ok();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Failf("logs: {}: {}", path, base::ErrnoText(errno));
  off_t pos = t->second;
  char buf[65536];
  while (ctx.WaitFor(kFollowPoll)) {
    for (;;) {
      ssize_t got = ::pread(fd, buf, sizeof buf, pos);
      if (got <= 0) break;
      out.write(buf, got);
      pos += got;
    }
    out.flush();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) continue;
    if (st.st_size < pos) {
      // Truncated, or a shorter file took its place at rotation: read the new one from its start.
      ::close(fd);
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return base::Failf("logs: {}: {}", path, base::ErrnoText(errno));
      pos = 0;
    }
  }
  ::close(fd);
  return base::Ok();
}

std::vector<std::string> JournalArgs(int64_t n, std::string_view since, bool follow) {
  std::vector<std::string> a;
  for (const char* u : kJournalUnits) {
    a.push_back("-u");
    a.push_back(u);
  }
  a.insert(a.end(), {"-n", std::to_string(n), "--no-pager"});
  if (auto s = base::TrimSpace(since); !s.empty()) {
    a.push_back("--since");
    a.emplace_back(s);
  }
  if (follow) a.push_back("-f");
  return a;
}

LogSource ResolveLogSource(const Run& run) {
  if (std::string file = GetStr(run, "file"); !file.empty()) return {.mode = "file", .file = file};
  auto cl = localcli::LocalConnect(GetStr(run, "socket"));
  if (!cl) {
    return {.mode = "journal",
            .note = fmt::format("демон недоступен (сокет {}: {}) — платформенный дефолт",
                                GetStr(run, "socket"), cl.error().text())};
  }
  auto info = (*cl)->Call(run.ctx, "log_info", Json::object());
  (void)(*cl)->Close();
  if (!info)
    return {.mode = "journal",
            .note = "log_info: " + info.error().text() + " — платформенный дефолт"};
  if (Str(*info, "mode") == "file" && !Str(*info, "file").empty()) {
    return {.mode = "file", .file = Str(*info, "file")};
  }
  return {.mode = "journal", .note = "демон не сообщил путь лог-файла — платформенный дефолт"};
}

base::Status RunLogs(Run& run, base::Runner& runner) {
  LogSource src = ResolveLogSource(run);
  if (GetBool(run, "path")) {
    run.out << (src.mode == "journal" ? kJournalPath : src.file) << "\n";
    return base::Ok();
  }
  int64_t n = GetInt(run, "lines");
  if (n <= 0) n = 200;
  if (src.mode == "journal") {
    auto path = runner.Find("journalctl", base::kBinDirs);
    if (!path) return base::Fail("logs: journalctl не найден");
    base::Command cmd;
    cmd.argv = {*path};
    for (auto& a : JournalArgs(n, GetStr(run, "since"), GetBool(run, "follow"))) {
      cmd.argv.push_back(std::move(a));
    }
    // journalctl's output is passed on as it comes, so that a followed journal shows every line
    // at once and nothing piles up; following ends when journalctl ends.
    cmd.timeout = GetBool(run, "follow") ? base::kNoTimeLimit : 30'000ms;
    // A closed output stops journalctl; its messages are shown as long as they can be.
    cmd.on_out = [&run](std::string_view chunk) {
      run.out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      run.out.flush();
      return static_cast<bool>(run.out);
    };
    cmd.on_err = [&run](std::string_view chunk) {
      run.err.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      run.err.flush();
      return true;
    };
    auto r = runner.Run(cmd);
    if (!r) return base::Fail(r.error());
    run.out << r->out;
    run.err << r->err;
    if (!r->ok()) return base::Failf("exit status {}", r->exit_code);
    return base::Ok();
  }
  src = ActualLogFile(src, runner);
  run.err << fmt::format("# источник: {} ({})\n", src.file, FileAge(src.file));
  if (!src.note.empty()) run.err << fmt::format("# {}\n", src.note);
  return TailLogFile(run.ctx, run.out, src.file, n, GetBool(run, "follow"));
}

void AddLogs(Tree& t, CLI::App* root) {
  CLI::App* logs = t.Command(root, "logs", kUsage, "",
                             [](Run& run) { return RunLogs(run, base::HostRunner()); });
  t.Int(logs, "lines", 200, "сколько последних строк", "n");
  t.Switch(logs, "follow", "следить за новыми строками", "f");
  t.Text(logs, "since", "", "окно для journald (15m, 2h); для файла действует только -n");
  t.Switch(logs, "path", "только источник (режим и путь) — для скриптов");
  t.Text(logs, "file", "", "явный путь к лог-файлу (вместо автоопределения)");
}

}  // namespace tarnvelle::cli
