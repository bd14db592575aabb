#include "diag/logsource.h"

#include <re2/re2.h>

#include "config/config.h"
#include "logx/logx.h"
#include "logx/writer.h"

namespace tarnvelle::diag {
namespace {

// A positive decimal integer, else `def`.
int64_t Positive(const config::Set& m, std::string_view key, std::string_view def,
                 int64_t fallback) {
  auto n = config::ParseInt(config::Get(m, key, def));
  return n && *n > 0 ? *n : fallback;
}

}  // namespace

LogSource CurrentLogSource() {
  config::Set m = config::ServerLoad();
  LogSource s;
  s.Mode = "journal";
  s.Level = config::Get(m, "TARNVELLE_LOG_LEVEL", "info");
  s.RotateMB = Positive(m, "TARNVELLE_LOG_ROTATE_MB", "5", 5);
  s.Keep = Positive(m, "TARNVELLE_LOG_ROTATE_KEEP", "2", 2);
  // A process that writes its own log file names it: the log viewer and the diagnostics then
  // read that file instead of a journal that holds nothing of it.
  if (auto w = std::dynamic_pointer_cast<logx::RotatingWriter>(logx::Current()->output())) {
    s.Mode = "file";
    s.File = w->path();
  }
  return s;
}

const re2::RE2& logSecretRe() {
  static const re2::RE2 re(
      R"re((?i)(token|pat|secret|private[_ ]?key|preshared[_ ]?key|hpk|join[_ ]?key|invite)"?\s*[=:]\s*\S+)re");
  return re;
}

// Compiled at program start, before any thread may need it.
[[maybe_unused]] const bool secret_re_compiled = logSecretRe().ok();

std::string RedactSecrets(std::string_view text) {
  std::string out(text);
  re2::RE2::GlobalReplace(&out, logSecretRe(), R"(\1=[REDACTED])");
  return out;
}

}  // namespace tarnvelle::diag
