/*
 * Turns a collected Report into JSON text and into a compressed tar bundle. Nothing here masks
 * data on its own except RedactReport, so it has to run before EncodeReport, WriteBundle or
 * WriteBundleFile. WriteBundle first derives the extra entries from the sections, records their
 * names in the report, and only then encodes report.json, which lists them. WriteBundleFile wraps
 * that with a new file that survives only if every step succeeds.
 */
#include "diag/report.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <utility>

#include "base/json_int.h"
#include "diag/redact.h"

namespace tarnvelle::diag {
namespace {

namespace fs = std::filesystem;

// The "error", "data" and "files" keys appear only when there is something to put in them; "ok" is
// always there.
nlohmann::ordered_json sectionJSON(const Section& s) {
  nlohmann::ordered_json j;
  j["ok"] = s.OK;
  if (!s.Error.empty()) j["error"] = s.Error;
  // Collected text may hold bytes that are not UTF-8 (a Latin-1 log line, a file cut inside a
  // character); they become U+FFFD instead of failing the whole report.
  if (s.Data) {
    // The round trip through text is what cleans the strings: dump replaces the bad bytes, and
    // parse rebuilds the value in the ordered type.
    j["data"] =
        nlohmann::ordered_json::parse(s.Data->dump(-1, ' ', false, Json::error_handler_t::replace));
  }
  if (!s.Files.empty()) j["files"] = s.Files;
  return j;
}

// Escapes "<", ">" and "&" in JSON text; they can only stand inside strings there.
std::string escapeMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// Anything but a string under "raw" gives empty text, so a section that failed to collect still
// gets its bundle entry, with no bytes in it.
std::string sectionRaw(const Section& s) {
  if (s.Data && s.Data->is_object()) {
    auto it = s.Data->find("raw");
    if (it != s.Data->end() && it->is_string()) return it->get<std::string>();
  }
  return {};
}

bool hasSeparator(const std::string& s) { return s.find_first_of("/\\") != std::string::npos; }

std::string logsEntryName(const Section& s) {
  std::string source;
  if (s.Data && s.Data->is_object()) {
    auto it = s.Data->find("source");
    if (it != s.Data->end() && it->is_string()) source = it->get<std::string>();
  }
  // The source becomes part of a path inside the archive. One such as "a/b" would add a directory
  // level, so it falls back to logs/extract.txt.
  if (source.empty() || source == "skipped" || hasSeparator(source)) source = "extract";
  return "logs/" + source + ".txt";
}

}  // namespace

std::string FormatLocalTime(base::Time t, bool fraction) {
  // Rounding down, not toward zero, keeps the fraction from going negative: a quarter second
  // before the epoch is second -1 plus 750000000 ns.
  const auto secs = std::chrono::floor<std::chrono::seconds>(t);
  const std::time_t tt = static_cast<std::time_t>(secs.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (fraction) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t - secs).count();
    if (ns > 0) {
      // Padding to nine digits keeps the leading zeros: 50000000 ns is "050000000", which is cut
      // to "05" and gives ".05". As ns is above 0, a digit always remains.
      std::string frac = fmt::format("{:09d}", ns);
      frac.erase(frac.find_last_not_of('0') + 1);
      out += "." + frac;
    }
  }
  if (tm.tm_gmtoff == 0) return out + "Z";
  // The sign is printed apart from the digits, which come from the absolute value: -12600 seconds
  // is -210 minutes, hence "-03:30".
  long off = tm.tm_gmtoff / 60;
  return out + fmt::format("{}{:02d}:{:02d}", off < 0 ? '-' : '+', std::abs(off) / 60,
                           std::abs(off) % 60);
}

Report NewReport(NodeMeta node) {
  Report r;
  r.TS = base::Clock::now();
  r.Node = std::move(node);
  return r;
}

nlohmann::ordered_json ToJSON(const Report& r) {
  nlohmann::ordered_json j;
  j["format"] = r.Format;
  j["ts"] = FormatLocalTime(r.TS, true);
  j["node"] = {
      {"name", r.Node.Name}, {"role", r.Node.Role}, {"version", r.Node.Version}, {"os", r.Node.OS}};
  nlohmann::ordered_json sections = nlohmann::ordered_json::object();
  // Sections come from a std::map, so they are written in name order, whatever order they were
  // collected in.
  for (const auto& [name, s] : r.Sections) sections[name] = sectionJSON(s);
  j["sections"] = std::move(sections);
  return j;
}

std::string EncodeReport(const Report& r, bool indent) {
  nlohmann::ordered_json j = ToJSON(r);
  // Works on the tree ToJSON has just built, so the report's own data is not changed by encoding
  // it.
  base::WholeFloatsToIntegers(j);
  return escapeMarkup(
      j.dump(indent ? 2 : -1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

// The loop stops at the first failure with later sections still unmasked, so a report that got an
// error here must not be written.
base::Status RedactReport(Report& r) {
  for (auto& [name, s] : r.Sections) {
    if (!s.Data) continue;
    try {
      RedactJSON(*s.Data);
    } catch (const std::exception& e) {
      return base::Failf("diag: редакция секции {}: {}", name, e.what());
    }
  }
  return base::Ok();
}

std::string ImpliedName(std::string_view node, base::Time t) {
  std::string name;
  // Separators are dropped, not replaced: the node " a/b " at second 1700000000 gives
  // "diag-ab-1700000000.tar.gz".
  for (char c : base::TrimSpace(node)) {
    if (c != '/' && c != '\\') name += c;
  }
  if (name.empty()) name = "node";
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return fmt::format("diag-{}-{}.tar.gz", name, secs);
}

std::string ResolveOutPath(const std::string& out, std::string_view node, base::Time t) {
  std::error_code ec;
  // With the error code a path that cannot be examined counts as no directory instead of throwing.
  // A final "/" is taken at its word, but no directory is created here or in WriteBundleFile.
  if (out.ends_with("/") || fs::is_directory(out, ec)) {
    return (fs::path(out) / ImpliedName(node, t)).lexically_normal().string();
  }
  return out;
}

// A section absent from the report gives no entry. The order is fixed as system, dumps, logs, and
// within dumps by key, so equal reports list equal entries.
base::Result<std::vector<BundleEntry>> BundleDerived(const Report& r) {
  std::vector<BundleEntry> out;
  if (auto it = r.Sections.find("system"); it != r.Sections.end()) {
    out.push_back({"system.txt", "system", sectionRaw(it->second)});
  }
  if (auto it = r.Sections.find("dumps"); it != r.Sections.end()) {
    const auto& d = it->second.Data;
    if (d && d->is_object()) {
      for (const auto& [key, v] : d->items()) {  // nlohmann::json keeps keys sorted
        // Only objects, arrays and null become dump files; null is written as the text "null". The
        // key is used as a file name, so one with a separator is passed over.
        if (key.empty() || hasSeparator(key) || v.is_string() || v.is_boolean() || v.is_number()) {
          continue;
        }
        Json whole = v;
        base::WholeFloatsToIntegers(whole);
        out.push_back({"dumps/" + key + ".json", "dumps",
                       escapeMarkup(whole.dump(-1, ' ', false, Json::error_handler_t::replace))});
      }
    }
  }
  if (auto it = r.Sections.find("logs"); it != r.Sections.end()) {
    out.push_back({logsEntryName(it->second), "logs", sectionRaw(it->second)});
  }
  return out;
}

base::Status WriteBundle(int fd, Report& r) {
  auto derived = BundleDerived(r);
  if (!derived) return base::Fail(derived.error());
  // Clearing first keeps a second call on the same report from listing each name twice. The names
  // must be in place before EncodeReport below, or report.json would not show them.
  for (auto& [name, s] : r.Sections) s.Files.clear();
  for (const auto& e : *derived) r.Sections[e.section].Files.push_back(e.name);
  std::vector<BundleEntry> entries;
  entries.push_back({"report.json", "", EncodeReport(r, true)});
  // The entries are moved only after the loop above has copied their names.
  for (auto& e : *derived) entries.push_back(std::move(e));

  struct archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  archive_write_set_format_ustar(a);
  auto fail = [&](std::string what) -> base::Status {
    // The message belongs to the archive, so it is copied before the archive is freed.
    std::string why = archive_error_string(a) ? archive_error_string(a) : "ошибка записи";
    archive_write_free(a);
    return base::Failf("{}: {}", what, why);
  };
  if (archive_write_open_fd(a, fd) != ARCHIVE_OK) return fail("бандл");
  // Entries carry the report's time, not the time of writing, and match its "ts" to the second.
  const time_t mtime =
      std::chrono::duration_cast<std::chrono::seconds>(r.TS.time_since_epoch()).count();
  for (const auto& e : entries) {
    struct archive_entry* h = archive_entry_new();
    archive_entry_set_pathname(h, e.name.c_str());
    // The tar header precedes the data and holds its length, so the size must be set before the
    // header is written.
    archive_entry_set_size(h, static_cast<la_int64_t>(e.data.size()));
    archive_entry_set_filetype(h, AE_IFREG);
    archive_entry_set_perm(h, 0644);
    archive_entry_set_uid(h, 0);
    archive_entry_set_gid(h, 0);
    archive_entry_set_mtime(h, mtime, 0);
    int rc = archive_write_header(a, h);
    // Freed before the result is looked at, so the failing path does not leak it.
    archive_entry_free(h);
    if (rc != ARCHIVE_OK) return fail("бандл " + e.name);
    if (!e.data.empty() && archive_write_data(a, e.data.data(), e.data.size()) < 0) {
      return fail("бандл " + e.name);
    }
  }
  // Closing flushes the compressor and writes the end of the archive, so it can fail although
  // every entry went through. It leaves fd open for the caller.
  if (archive_write_close(a) != ARCHIVE_OK) return fail("бандл");
  archive_write_free(a);
  return base::Ok();
}

base::Status WriteBundleFile(const std::string& path, Report& r) {
  // The bundle describes the node: it is created new and private, never written through a link
  // someone planted or into a file that keeps its old mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // This return comes before the guard below exists, so a file that already had the name is not
  // removed.
  if (fd < 0) return base::Failf("бандл: open {}: {}", path, base::ErrnoText(errno));
  // The file is ours from here: closed on every way out, and removed unless the bundle is whole,
  // so that no half bundle is left and a retry under the same name is not refused.
  struct Made {
    const std::string& path;
    int fd;
    bool keep = false;
    ~Made() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(path.c_str());
    }
  } made{path, fd};
  auto st = WriteBundle(fd, r);
  if (!st) return base::Fail(st.error().Wrap("бандл " + path));
  // The guard gives up the descriptor before the close, so its destructor cannot close the same
  // number again.
  int rc = ::close(std::exchange(made.fd, -1));
  if (rc != 0) return base::Failf("бандл {}: close: {}", path, base::ErrnoText(errno));
  // Set only after close, which can report a write error that the earlier writes did not.
  made.keep = true;
  return base::Ok();
}

}  // namespace tarnvelle::diag
