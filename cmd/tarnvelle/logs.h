// The daemon log viewer behind `tarnvelle logs`: where the log is, its tail, and following it
// across truncation and rotation.
#pragma once

#include <chrono>
#include <deque>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app.h"
#include "base/exec.h"

namespace tarnvelle::cli {

struct LogSource {
  std::string mode;  // "file" or "journal"
  std::string file;
  std::string note;  // why a file was replaced, or why the journal was taken
};

LogSource ResolveLogSource(const Run& run);
// A silent (over 600 s) or missing file replaced by the freshest of it, its ".1" archive and the
// log files the running daemon holds open.
LogSource ActualLogFile(LogSource src, base::Runner& runner);
std::optional<std::pair<std::string, std::chrono::nanoseconds>> NewestLogFile(
    const std::vector<std::string>& paths);
std::optional<std::chrono::nanoseconds> FileFreshness(const std::string& path);
std::string FileAge(const std::string& path);
std::string HumanAge(std::chrono::nanoseconds d);
// Log files open in the daemon's own processes (found by exact process name).
std::vector<std::string> DaemonOpenLogFiles(base::Runner& runner);
std::vector<std::string> ParseLsofLogPaths(std::string_view text);
// The last n lines (200 when n <= 0) and the offset where the file ended.
base::Result<std::pair<std::deque<std::string>, off_t>> TailLines(const std::string& path,
                                                                  int64_t n);
base::Status TailLogFile(const base::Context& ctx, std::ostream& out, const std::string& path,
                         int64_t n, bool follow);
// journalctl's arguments after the program.
std::vector<std::string> JournalArgs(int64_t n, std::string_view since, bool follow);
base::Status RunLogs(Run& run, base::Runner& runner);

}  // namespace tarnvelle::cli
