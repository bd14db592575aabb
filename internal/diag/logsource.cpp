#include "diag/logsource.h"

#include <re2/re2.h>

#include <optional>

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
      R"re((?i)(token|pat|secret|private[_ ]?key|preshared[_ ]?key|psk|hpk|join[_ ]?key|invite)"?\s*[=:])re");
  return re;
}

// Compiled at program start, before any thread may need it.
[[maybe_unused]] const bool secret_re_compiled = logSecretRe().ok();

std::string RedactSecrets(std::string_view text) {
  const re2::RE2& re = logSecretRe();
  const re2::StringPiece in(text.data(), text.size());
  // The leftmost key at or after `from`, as [begin, end) of the whole match and its word.
  struct Key {
    size_t begin = 0, end = 0;
    re2::StringPiece word;
  };
  auto next_key = [&](size_t from) -> std::optional<Key> {
    re2::StringPiece m[2];
    if (from > text.size() || !re.Match(in, from, text.size(), re2::RE2::UNANCHORED, m, 2)) {
      return std::nullopt;
    }
    const size_t begin = static_cast<size_t>(m[0].data() - text.data());
    return Key{begin, begin + m[0].size(), m[1]};
  };
  auto blank = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::string out;
  out.reserve(text.size());
  size_t copied = 0;
  for (auto key = next_key(0); key;) {
    size_t value = key->end;
    while (value < text.size() && blank(text[value])) ++value;
    size_t end = value;
    while (end < text.size() && !blank(text[end])) ++end;
    auto after = next_key(value);
    if (after && after->begin < end) end = after->begin;
    if (end == value) {
      // No value of its own: the key stays as written and the next one is looked at.
      key = after;
      continue;
    }
    out.append(text.substr(copied, key->begin - copied));
    out.append(key->word.data(), key->word.size());
    out.append("=[REDACTED]");
    copied = end;
    key = after;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace tarnvelle::diag
