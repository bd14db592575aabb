/*
 * Collects the daemon's recent log for a report and raises its log level to trace for a while.
 * CollectLogs asks the journal first, turns to the log file when the journal fails or is empty,
 * and masks the text before handing it out. Either source yields just its end, at most
 * kLogExtractLimit bytes, cut to a whole line when shortened. For tracing, StartTrace raises the
 * level and returns a shared TraceMeta with a restore function; WaitTrace then waits for the
 * deadline stored there, and the restore function writes its outcome into the same object.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <deque>
#include <mutex>

#include "diag/collect.h"
#include "diag/redact.h"
#include "logx/logx.h"

namespace tarnvelle::diag {
namespace {

using namespace std::chrono_literals;

constexpr auto kLogsTimeout = 30s;
// Surplus held above the limit. Dropping an old chunk of up to this size still leaves more than
// kLogExtractLimit bytes, so the text goes on counting as truncated.
constexpr size_t kKeepSlack = 65536;

// "2026-12-19 09:55:00": local time `window` ago.
std::string sinceLabel(std::chrono::nanoseconds window) {
  auto then = std::chrono::system_clock::now() - window;
  std::time_t tt = std::chrono::system_clock::to_time_t(
      std::chrono::time_point_cast<std::chrono::system_clock::duration>(then));
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// The journal of the daemon's units for the window, at most the extract limit from its end.
base::Result<std::pair<std::string, bool>> journalTail(const base::Context& ctx,
                                                       std::chrono::nanoseconds window,
                                                       base::Runner& runner) {
  auto path = runner.Find("journalctl", base::kBinDirs);
  if (!path) return base::Fail(path.error().Wrap("недоступен"));
  base::Command cmd{.argv = {*path, "--no-pager", "-o", "cat", "--since", sinceLabel(window), "-u",
                             "tarnvelle", "-u", "tarnvelle-agent", "-u", "tarnvelled"}};
  // Run takes no context, so the time left in ctx is passed on as the command's own timeout.
  if (auto left = ctx.Remaining()) {
    cmd.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*left);
  }
  // Only the end of the stream is kept, in chunks: the oldest go once the rest covers the limit.
  std::deque<std::string> kept;
  size_t total = 0;
  auto keep = [&](std::string_view chunk) {
    kept.emplace_back(chunk);
    total += chunk.size();
    // The newest chunk stays even when it alone exceeds the bound; the surplus is cut off below.
    while (total > kLogExtractLimit + kKeepSlack && kept.size() > 1) {
      total -= kept.front().size();
      kept.pop_front();
    }
    return true;
  };
  cmd.on_out = keep;
  auto r = runner.Run(cmd);
  if (!r) return base::Fail(r.error());
  // A runner that ignores on_out returns its output here, as a scripted one may; it goes through
  // the same trimming.
  if (!r->out.empty()) keep(r->out);
  std::string text;
  text.reserve(std::min(total, kLogExtractLimit));
  const bool truncated = total > kLogExtractLimit;
  // Bytes to drop from the front. With a surplus of 150 and a first chunk of 100, that chunk is
  // passed over and the next one loses its first 50 bytes.
  size_t skip = truncated ? total - kLogExtractLimit : 0;
  for (const auto& c : kept) {
    if (skip >= c.size()) {
      skip -= c.size();
      continue;
    }
    text.append(c, skip);
    skip = 0;
  }
  kept.clear();
  if (truncated) text = CutPartialHead(std::move(text));
  // A truncated text is accepted even if the command failed or ran out of time, since the full
  // extract is already there. A shorter one from a failed command is given up for an error.
  if (r->ok() || truncated) return std::pair{text, truncated};
  std::string why = r->timed_out ? "signal: killed" : fmt::format("exit status {}", r->exit_code);
  auto err = base::TrimSpace(r->err);
  if (!err.empty()) return base::Failf("{}: {}", why, err);
  return base::Fail(why);
}

}  // namespace

// Removes everything through the first newline, a whole line if the cut happened to fall on a
// boundary. Text without a newline, or with its first one at the very end, is returned unchanged,
// so the result never becomes empty through cutting: "ab\ncd\n" gives "cd\n", but "abcd\n" stays.
std::string CutPartialHead(std::string b) {
  auto nl = b.find('\n');
  if (nl != std::string::npos && nl + 1 < b.size()) b.erase(0, nl + 1);
  return b;
}

base::Result<std::pair<std::string, bool>> TailFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail("open " + path + ": " + base::ErrnoText(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::ErrnoText(errno));
  const size_t size = static_cast<size_t>(st.st_size);
  off_t from = size > limit ? static_cast<off_t>(size - limit) : 0;
  // One spare byte: a file of exactly limit bytes that grows after fstat fills the buffer to limit
  // + 1 and is then treated as truncated.
  std::string buf(std::min(size, limit) + 1, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, from + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail("read " + path + ": " + base::ErrnoText(errno));
    // The file may have become shorter since fstat; what was read up to here is used.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  if (size > limit || buf.size() > limit) {
    if (buf.size() > limit) buf = buf.substr(buf.size() - limit);
    return std::pair{CutPartialHead(std::move(buf)), true};
  }
  return std::pair{buf, false};
}

std::pair<Section, std::string> CollectLogs(const base::Context& ctx,
                                            std::chrono::nanoseconds window, const LogEnv& env) {
  base::Runner& runner = env.runner ? *env.runner : base::HostRunner();
  auto c = ctx.WithTimeout(kLogsTimeout);
  Json data = {
      {"window", base::FormatDuration(window)}, {"truncated", false}, {"source", "skipped"}};
  Json errors = Json::object();
  std::string source = "skipped", text;
  bool truncated = false;
  // A journal that answers with nothing adds no error and leaves source at "skipped", which leads
  // to the file below.
  if (auto j = journalTail(c, window, runner); !j) {
    errors["journal"] = j.error().text();
  } else if (!j->first.empty()) {
    source = "journal";
    std::tie(text, truncated) = *j;
  }
  if (source == "skipped") {
    if (auto f = TailFile(env.log_file, kLogExtractLimit); !f) {
      errors["file"] = fmt::format("{}: {}", env.log_file, f.error().text());
    } else {
      source = "file";
      std::tie(text, truncated) = *f;
    }
  }
  c.Cancel();
  // Masked once, before the text is stored, so both data["raw"] and the returned copy carry the
  // masked form.
  if (!text.empty()) text = RedactLogText(text);
  data["source"] = source;
  data["truncated"] = truncated;
  data["raw"] = text;
  if (source == "skipped") data["skipped"] = true;
  if (!errors.empty()) data["errors"] = errors;
  return {Section{.OK = true, .Data = data}, text};
}

Json TraceMeta::Map() const {
  Json m = {{"requested", Requested}};
  if (Skipped) m["skipped"] = true;
  if (!Reason.empty()) m["reason"] = Reason;
  if (!Orig.empty()) m["orig"] = Orig;
  if (!After.empty()) m["after"] = After;
  if (WindowS > 0) m["window_s"] = WindowS;
  if (!Error.empty()) m["error"] = Error;
  return m;
}

std::chrono::nanoseconds TraceWindow(std::chrono::nanoseconds w) {
  return std::clamp<std::chrono::nanoseconds>(w, 30s, 600s);
}

std::pair<std::shared_ptr<TraceMeta>, std::function<void()>> StartTrace(
    const base::Context& ctx, const CallFunc& call, std::chrono::nanoseconds window) {
  auto t = std::make_shared<TraceMeta>();
  t->WindowS = std::chrono::duration_cast<std::chrono::seconds>(window).count();
  // Counted from before the daemon is asked, so slow calls shorten the time spent at trace instead
  // of extending the window.
  t->deadline = base::Clock::now() + window;
  auto skip = [&](std::string reason) {
    t->Skipped = true;
    t->Reason = std::move(reason);
    return std::pair{t, std::function<void()>([] {})};
  };
  auto settings = call(ctx, "get_settings", Json::object());
  if (!settings) return skip("get_settings: " + settings.error().text());
  std::string orig;
  if (auto it = settings->find("log_level");
      settings->is_object() && it != settings->end() && it->is_string()) {
    orig = it->get<std::string>();
  }
  if (orig.empty()) return skip("log_level не поддерживается демоном");
  t->Orig = t->After = orig;
  // A daemon started with a level name it does not know runs at info but still reports that
  // name; sending it back would leave the daemon at trace, so such a daemon goes back to info.
  const std::string back = logx::ParseLevel(orig).second ? orig : "info";
  // Uses a fresh context because ctx may be cancelled or expired by the time the level is
  // restored. It copies call, since the returned function outlives this one.
  auto put_back = [call, back] {
    auto fresh = base::Context::Background().WithTimeout(10s);
    auto r = call(fresh, "set_settings", Json{{"log_level", back}});
    fresh.Cancel();
    return r;
  };
  auto raised = call(ctx, "set_settings", Json{{"log_level", "trace"}});
  if (!raised) {
    // An error does not prove that the level stayed as it was, for the daemon may have applied it
    // before the answer was lost, so it is put back here as well.
    if (put_back()) t->After = back;
    return skip("set_settings: " + raised.error().text());
  }
  // Held by shared pointer because std::function needs a copyable target and a once_flag cannot be
  // copied; copies of the restore function thus share one flag.
  auto once = std::make_shared<std::once_flag>();
  return {t, [t, once, put_back, back] {
            std::call_once(*once, [&] {
              auto r = put_back();
              if (r) {
                t->After = back;
              } else {
                t->Error = "возврат log_level: " + r.error().text();
              }
            });
          }};
}

// Returns at once for a skipped trace or a deadline already past; fails only when ctx ends before
// the deadline.
base::Status WaitTrace(const TraceMeta& t, const base::Context& ctx) {
  if (t.Skipped) return base::Ok();
  auto left = t.deadline - base::Clock::now();
  if (left <= std::chrono::nanoseconds::zero()) return base::Ok();
  if (!ctx.WaitFor(std::chrono::duration_cast<base::Context::Clock::duration>(left))) {
    return base::Fail(ctx.Err());
  }
  return base::Ok();
}

}  // namespace tarnvelle::diag
