// The process-wide levelled logger.
//
// Every component logs through the package functions (Infof, Warnf, ...), which take the current
// process logger under a read lock and write without holding it, so records from many threads go
// out in parallel. `Init` and `SetLevel` install a new logger object; a logger already handed to a
// writing thread is never changed. Formats use the verbs of format.h; a call without arguments
// writes its format text as it stands.
//
// Two line forms: console lines "2006-01-02 15:04:05.000 INF message" in local time, and JSON lines
// {"level":"info","message":"..."} without a time stamp.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "logx/format.h"
#include "logx/writer.h"

namespace spdlog {
class logger;
}

namespace tarnvelle::logx {

enum class Level { kTrace, kDebug, kInfo, kWarn, kError, kFatal, kOff };

// Trimmed and lower-cased: trace, debug, info, warn or warning, error, fatal, off. Anything else
// gives {kInfo, false}.
std::pair<Level, bool> ParseLevel(std::string_view s);

struct Options {
  std::string Level;               // a level name; unknown names log at info
  bool JSON = false;               // JSON lines instead of console lines
  std::shared_ptr<Writer> Output;  // none means standard output
};

// One configured logger. Immutable once built; safe to use from any thread.
class Logger {
 public:
  Logger(logx::Level level, bool json, std::shared_ptr<Writer> out);

  logx::Level level() const { return level_; }
  bool json() const { return json_; }
  // Whether a record of `level` would be written.
  bool Enabled(logx::Level level) const { return level >= level_; }
  const std::shared_ptr<Writer>& output() const { return out_; }

  // Writes one record of `level` when the logger's level lets it through.
  void Log(logx::Level level, std::string_view format, std::span<const Arg> args) const;
  // Writes `message` as one record, unformatted.
  void Write(logx::Level level, std::string_view message) const;

  template <typename... A>
  void Tracef(std::string_view f, const A&... a) const {
    Emit(Level::kTrace, f, a...);
  }
  template <typename... A>
  void Debugf(std::string_view f, const A&... a) const {
    Emit(Level::kDebug, f, a...);
  }
  template <typename... A>
  void Infof(std::string_view f, const A&... a) const {
    Emit(Level::kInfo, f, a...);
  }
  template <typename... A>
  void Warnf(std::string_view f, const A&... a) const {
    Emit(Level::kWarn, f, a...);
  }
  template <typename... A>
  void Errorf(std::string_view f, const A&... a) const {
    Emit(Level::kError, f, a...);
  }
  // Writes at fatal level, then ends the process with status 1 (also when nothing was written).
  template <typename... A>
  [[noreturn]] void Fatalf(std::string_view f, const A&... a) const {
    Emit(Level::kFatal, f, a...);
    Exit();
  }
  template <typename... A>
  [[noreturn]] void Fatal(const A&... a) const {
    const Arg list[] = {MakeArg(a)..., Arg{}};
    Write(Level::kFatal, Sprint(std::span<const Arg>(list, sizeof...(A))));
    Exit();
  }

 private:
  template <typename... A>
  void Emit(logx::Level level, std::string_view f, const A&... a) const {
    if (!Enabled(level)) return;
    const Arg list[] = {MakeArg(a)..., Arg{}};
    Log(level, f, std::span<const Arg>(list, sizeof...(A)));
  }
  [[noreturn]] static void Exit();

  logx::Level level_;
  bool json_;
  std::shared_ptr<Writer> out_;
  std::shared_ptr<spdlog::logger> engine_;
};

// Replaces the process logger. The remembered level name becomes o.Level only when it parses.
void Init(const Options& o);
// Changes the level of the process logger; an unknown name changes nothing.
void SetLevel(std::string_view level);
// The remembered level name (as it was given), else TARNVELLE_LOG_LEVEL, else "info".
std::string GetLevel();
// The current process logger.
std::shared_ptr<const Logger> Current();
// Whether the process logger writes records of `level` now: a caller whose arguments cost
// something to build (texts of addresses, dumps) asks before it builds them.
inline bool Enabled(Level level) { return Current()->Enabled(level); }

template <typename... A>
void Tracef(std::string_view f, const A&... a) {
  Current()->Tracef(f, a...);
}
template <typename... A>
void Debugf(std::string_view f, const A&... a) {
  Current()->Debugf(f, a...);
}
template <typename... A>
void Infof(std::string_view f, const A&... a) {
  Current()->Infof(f, a...);
}
template <typename... A>
void Warnf(std::string_view f, const A&... a) {
  Current()->Warnf(f, a...);
}
template <typename... A>
void Errorf(std::string_view f, const A&... a) {
  Current()->Errorf(f, a...);
}
template <typename... A>
[[noreturn]] void Fatalf(std::string_view f, const A&... a) {
  Current()->Fatalf(f, a...);
}
template <typename... A>
[[noreturn]] void Fatal(const A&... a) {
  Current()->Fatal(a...);
}

// A writer that turns each write into one info record, trailing line feeds removed; for
// libraries that want a line-oriented sink.
std::shared_ptr<Writer> StdWriter();

// A plain line logger (no prefix, no time stamp of its own) whose lines go through StdWriter.
class LineLogger {
 public:
  void Print(std::string_view line) const;
  template <typename... A>
  void Printf(std::string_view f, const A&... a) const {
    Print(Format(f, a...));
  }
};
LineLogger StdLogger();

// Rebuilds the process logger as it stands at program start, from TARNVELLE_LOG_LEVEL.
void ResetForTesting();

}  // namespace tarnvelle::logx
