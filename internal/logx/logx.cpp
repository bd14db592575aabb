/*
 * Holds the process logger and turns its records into lines. A record passes a Logger's level
 * check, goes through a spdlog engine to a single sink, and is rendered there and handed to the
 * Writer. The current logger and the remembered level name share one state object behind a shared
 * mutex. Init, SetLevel and StartUp put a new logger in place under the exclusive lock, while
 * Current copies the pointer under the shared lock, so a thread can go on using the logger it
 * already took.
 */
#include "logx/logx.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/sink.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <nlohmann/json.hpp>
#include <shared_mutex>

#include "base/text.h"

namespace tarnvelle::logx {
namespace {

spdlog::level::level_enum EngineLevel(Level l) {
  switch (l) {
    case Level::kTrace:
      return spdlog::level::trace;
    case Level::kDebug:
      return spdlog::level::debug;
    case Level::kInfo:
      return spdlog::level::info;
    case Level::kWarn:
      return spdlog::level::warn;
    case Level::kError:
      return spdlog::level::err;
    case Level::kFatal:
      return spdlog::level::critical;
    case Level::kOff:
      return spdlog::level::off;
  }
  return spdlog::level::info;
}

const char* Tag(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
      return "TRC";
    case spdlog::level::debug:
      return "DBG";
    case spdlog::level::info:
      return "INF";
    case spdlog::level::warn:
      return "WRN";
    case spdlog::level::err:
      return "ERR";
    // Critical lands here. Logger::Write drops kOff records before they reach the engine, so no
    // line is tagged for them.
    default:
      return "FTL";
  }
}

const char* Name(spdlog::level::level_enum l) {
  switch (l) {
    case spdlog::level::trace:
      return "trace";
    case spdlog::level::debug:
      return "debug";
    case spdlog::level::info:
      return "info";
    case spdlog::level::warn:
      return "warn";
    case spdlog::level::err:
      return "error";
    default:
      return "fatal";
  }
}

// Renders each record in one of the two line forms and hands it to the writer in one call, so
// that a record is never split between two files of a rotating writer. Holds no lock: the
// writer serialises itself.
class LineSink : public spdlog::sinks::sink {
 public:
  LineSink(bool json, std::shared_ptr<Writer> out) : json_(json), out_(std::move(out)) {}

  void log(const spdlog::details::log_msg& msg) override {
    std::string_view text(msg.payload.data(), msg.payload.size());
    std::string line;
    if (json_) {
      line = R"({"level":")";
      line += Name(msg.level);
      line += R"(","message":)";
      // The default strict handler would throw on invalid UTF-8 and the record would be lost;
      // `replace` puts U+FFFD in place of the bad bytes.
      line += nlohmann::json(std::string(text))
                  .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      line += "}\n";
    } else {
      auto since = msg.time.time_since_epoch();
      std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
      // Keeps only the part within the second: 1700000000007 ms gives 7, which prints as ".007".
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count() % 1000;
      std::tm tm{};
      ::localtime_r(&secs, &tm);
      line = fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03} {} ", tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ms,
                         Tag(msg.level));
      line += text;
      line += '\n';
    }
    (void)out_->Write(line);  // a failed log write is not the caller's problem
  }
  void flush() override {}
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

 private:
  bool json_;
  std::shared_ptr<Writer> out_;
};

struct State {
  std::shared_mutex mu;
  std::shared_ptr<const Logger> global;  // guarded by mu
  std::string cur;                       // guarded by mu
};

State& S() {
  // Built on first use, so StartUp can run during static initialisation whatever the order of
  // other globals.
  static State s;
  return s;
}

std::string EnvLevel() {
  const char* v = std::getenv("TARNVELLE_LOG_LEVEL");
  return v ? std::string(v) : std::string();
}

void StartUp() {
  std::string env = EnvLevel();
  auto logger = std::make_shared<const Logger>(ParseLevel(env).first, false, Stdout());
  std::unique_lock lock(S().mu);
  S().global = std::move(logger);
  // A non-empty name is remembered even when it does not parse: "chatty" logs at info, yet
  // GetLevel returns "chatty". Init and SetLevel store a name only when it parses.
  S().cur = env.empty() ? "info" : env;
}

// The process logger exists from program start, before any other code logs.
[[maybe_unused]] const bool started = (StartUp(), true);

class InfoWriter : public Writer {
 public:
  base::Result<size_t> Write(std::string_view p) override {
    std::string_view msg = p;
    while (!msg.empty() && msg.back() == '\n') msg.remove_suffix(1);
    // Looks up the logger on each call, so a writer obtained earlier follows later Init and
    // SetLevel calls.
    Current()->Write(Level::kInfo, msg);
    // Reports the untrimmed length, so a caller does not take the removed line feeds for a short
    // write.
    return p.size();
  }
};

}  // namespace

std::pair<Level, bool> ParseLevel(std::string_view s) {
  std::string l = base::ToLower(base::TrimSpace(s));
  if (l == "trace") return {Level::kTrace, true};
  if (l == "debug") return {Level::kDebug, true};
  if (l == "info") return {Level::kInfo, true};
  if (l == "warn" || l == "warning") return {Level::kWarn, true};
  if (l == "error") return {Level::kError, true};
  if (l == "fatal") return {Level::kFatal, true};
  if (l == "off") return {Level::kOff, true};
  // The flag tells this fallback from a real "info": Init still installs an info logger, while
  // SetLevel leaves everything as it was.
  return {Level::kInfo, false};
}

Logger::Logger(logx::Level level, bool json, std::shared_ptr<Writer> out)
    : level_(level), json_(json), out_(out ? std::move(out) : Stdout()) {
  // Takes the member out_, because the parameter may have been moved from and out_ already has
  // standard output in place of null.
  engine_ = std::make_shared<spdlog::logger>("tarnvelle", std::make_shared<LineSink>(json_, out_));
  // A spdlog logger starts at info, so without this the engine would drop trace and debug records
  // that passed the check in Write.
  engine_->set_level(EngineLevel(level_));
}

void Logger::Write(logx::Level level, std::string_view message) const {
  // kOff ranks above every other level, so a record carrying it would pass any threshold; the
  // second test stops it.
  if (level < level_ || level == Level::kOff) return;
  engine_->log(EngineLevel(level), spdlog::string_view_t(message.data(), message.size()));
}

void Logger::Log(logx::Level level, std::string_view format, std::span<const Arg> args) const {
  if (level < level_) return;
  // Without arguments the text is not parsed, so "100%" stays as it is instead of gaining a
  // "%!(NOVERB)" mark.
  if (args.empty()) {
    Write(level, format);
  } else {
    Write(level, Sprintf(format, args));
  }
}

void Logger::Exit() {
  // Ends at once: deferred clean-up must not run after a fatal error. Only what the program
  // already printed through stdio is pushed out first.
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(1);
}

void Init(const Options& o) {
  auto [level, ok] = ParseLevel(o.Level);
  auto logger = std::make_shared<const Logger>(level, o.JSON, o.Output);
  std::unique_lock lock(S().mu);
  S().global = std::move(logger);
  if (ok) S().cur = o.Level;
}

void SetLevel(std::string_view name) {
  auto [level, ok] = ParseLevel(name);
  if (!ok) return;
  std::unique_lock lock(S().mu);
  // Reading the old form and writer and installing the new logger happen under one exclusive lock,
  // so a concurrent Init cannot be undone with stale settings. Both loggers share the same Writer,
  // so an open log file stays open.
  S().global = std::make_shared<const Logger>(level, S().global->json(), S().global->output());
  S().cur = std::string(name);
}

std::string GetLevel() {
  {
    std::shared_lock lock(S().mu);
    if (!S().cur.empty()) return S().cur;
  }
  // Reached only before StartUp has run, since every assignment to cur stores a non-empty name.
  std::string env = EnvLevel();
  return env.empty() ? "info" : env;
}

std::shared_ptr<const Logger> Current() {
  std::shared_lock lock(S().mu);
  if (S().global) return S().global;
  // Serves code that logs during static initialisation, ahead of StartUp. It writes JSON lines,
  // unlike the console logger that StartUp installs.
  static const auto fallback = std::make_shared<const Logger>(Level::kInfo, true, Stdout());
  return fallback;
}

std::shared_ptr<Writer> StdWriter() {
  static const std::shared_ptr<Writer> w = std::make_shared<InfoWriter>();
  return w;
}

void LineLogger::Print(std::string_view line) const {
  std::string text(line);
  if (text.empty() || text.back() != '\n') text += '\n';
  (void)StdWriter()->Write(text);
}

LineLogger StdLogger() { return LineLogger(); }

void ResetForTesting() { StartUp(); }

}  // namespace tarnvelle::logx
