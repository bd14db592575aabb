// The diagnostics report: named sections collected one by one, masked before anything leaves the
// tool, and written as JSON or as a gzip-compressed tar bundle.
#pragma once

#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/text.h"

namespace tarnvelle::diag {

using Json = nlohmann::json;

inline constexpr char kReportFormat[] = "tarnvelle-diag/1";

struct NodeMeta {
  std::string Name;
  std::string Role;
  std::string Version;
  std::string OS;
};

struct Section {
  bool OK = false;
  std::string Error;
  std::optional<Json> Data;
  std::vector<std::string> Files;
};

struct Report {
  std::string Format = kReportFormat;
  base::Time TS;
  NodeMeta Node;
  std::map<std::string, Section> Sections;

  void SetSection(const std::string& name, Section s) { Sections[name] = std::move(s); }
};

Report NewReport(NodeMeta node);

// RFC 3339 in the local time zone ("Z" or the offset), with the fraction of the second (trailing
// zeros dropped) when `fraction` is set.
std::string FormatLocalTime(base::Time t, bool fraction);

// The report's JSON value, keys in the order format, ts, node, sections.
nlohmann::ordered_json ToJSON(const Report& r);
// JSON text with "<", ">" and "&" escaped and invalid UTF-8 replaced; indented by two blanks per
// level when `indent` is set.
std::string EncodeReport(const Report& r, bool indent);

// Masks every section's data. Fails, leaving no half-masked report to write, when the data cannot
// be walked.
base::Status RedactReport(Report& r);

// "diag-<name>-<unix>.tar.gz": the name trimmed, without "/" and "\", "node" when empty.
std::string ImpliedName(std::string_view node, base::Time t);
// A directory (by a final "/" or because it exists) gets the implied name inside it.
std::string ResolveOutPath(const std::string& out, std::string_view node, base::Time t);

struct BundleEntry {
  std::string name;
  std::string section;
  std::string data;
};
// The entries after "report.json": system.txt, dumps/<key>.json, logs/<source>.txt.
base::Result<std::vector<BundleEntry>> BundleDerived(const Report& r);
// Writes the bundle (gzip around ustar) into `fd`; fills the sections' file lists.
base::Status WriteBundle(int fd, Report& r);
// Creates `path` afresh (never an existing file, never through a link), mode 0600, and writes the
// bundle into it.
base::Status WriteBundleFile(const std::string& path, Report& r);

}  // namespace tarnvelle::diag
