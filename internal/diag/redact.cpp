/*
 * Masks secrets in three shapes of text and then checks the outcome. JSON trees and configuration
 * lines share one key test, RedactKey, while log text goes through the pattern behind
 * RedactSecrets. CheckNoSecret is independent of both: it searches finished text for known secret
 * values, so it belongs after the masking.
 */
#include "diag/redact.h"

#include "base/text.h"
#include "diag/logsource.h"

namespace tarnvelle::diag {

// A plain substring test on the lowered key: "LogPath" matches through "pat", so its value is
// masked too.
bool RedactKey(std::string_view key) {
  static constexpr std::string_view kWords[] = {"priv",   "secret",   "token",  "pat",
                                                "invite", "password", "psk",    "preshared",
                                                "hpk",    "join_key", "joinkey"};
  const std::string lower = base::ToLower(key);
  for (auto w : kWords) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return false;
}

void RedactJSON(nlohmann::json& v) {
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (RedactKey(it.key())) {
        // The whole value goes, even an object or array, so nothing below a secret key needs a
        // visit.
        it.value() = kMask;
      } else {
        RedactJSON(it.value());
      }
    }
  } else if (v.is_array()) {
    for (auto& e : v) RedactJSON(e);
  }
}

std::string RedactConfigText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t pos = 0;
  // The bound is inclusive so that text ending in a newline gets one last empty line: "a\n" comes
  // back as "a\n".
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    const bool last = nl == std::string_view::npos;
    std::string_view line = text.substr(pos, last ? std::string_view::npos : nl - pos);
    std::string_view trimmed = base::TrimSpace(line);
    std::string kept(line);
    const size_t sep = trimmed.find_first_of("=:");
    if (!trimmed.empty() && trimmed[0] != '#' && trimmed[0] != ';' &&
        sep != std::string_view::npos) {
      std::string_view key = base::TrimSpace(trimmed.substr(0, sep));
      std::string_view value = trimmed.substr(sep + 1);
      std::string_view value_trim = base::TrimSpace(value);
      if (!key.empty() && RedactKey(key) && !value_trim.empty() && value_trim != kMask) {
        // The line up to its separator, the blanks that began the value, then the mask.
        const size_t lead = static_cast<size_t>(trimmed.data() - line.data());
        // For "  token = abc", lead is 2 and sep is 6, so the head is the first 9 characters, "
        // token =", and the line becomes "  token = [REDACTED]".
        std::string head(line.substr(0, lead + sep + 1));
        size_t blanks = value.find_first_not_of(" \t");
        kept = head + std::string(value.substr(0, blanks)) + kMask;
      }
    }
    out += kept;
    if (last) break;
    out += '\n';
    pos = nl + 1;
  }
  return out;
}

std::string RedactLogText(std::string_view text) { return RedactSecrets(text); }

base::Status CheckNoSecret(std::string_view text, const std::vector<std::string>& secrets) {
  for (const auto& s : secrets) {
    // An empty string would be found in every text; the length bound keeps it and other entries
    // under 8 bytes out of the search.
    if (s.size() >= 8 && text.find(s) != std::string_view::npos) {
      return base::Fail("diag: редакция не скрыла секрет — отчёт не записан");
    }
  }
  return base::Ok();
}

}  // namespace tarnvelle::diag
