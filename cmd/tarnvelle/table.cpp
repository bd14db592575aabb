#include "table.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace tarnvelle::cli {
namespace {

void MakeSafe(Row& row) {
  for (auto& cell : row) cell = Safe(cell);
}

void MakeSafe(std::vector<Row>& rows) {
  for (auto& row : rows) MakeSafe(row);
}

}  // namespace

std::vector<size_t> ComputeWidths(const Row& head, const std::vector<Row>& rows) {
  std::vector<size_t> widths;
  for (const auto& title : head) widths.push_back(CharCount(title));
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size() && i < widths.size(); ++i) {
      widths[i] = std::max(widths[i], CharCount(row[i]));
    }
  }
  return widths;
}

std::string FormatRow(const Row& cells, const std::vector<size_t>& widths,
                      const std::set<size_t>* center) {
  std::string line;
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) line += "  ";
    const int64_t width = i < widths.size() ? static_cast<int64_t>(widths[i]) : 0;
    const int64_t pad = width - static_cast<int64_t>(CharCount(cells[i]));
    if (center && center->contains(i)) {
      if (pad > 0) {
        line.append(pad / 2, ' ');
        line += cells[i];
        line.append(pad - pad / 2, ' ');
      } else {
        line += cells[i];
      }
      continue;
    }
    line += cells[i];
    if (pad > 0) line.append(pad, ' ');
  }
  return line;
}

void RenderTableIndentWidths(std::ostream& out, const std::string& indent, const Row& head,
                             const std::vector<Row>& rows, const std::vector<size_t>& widths,
                             const std::vector<size_t>& center) {
  out << indent << FormatRow(head, widths, nullptr) << '\n';
  const std::set<size_t> centre(center.begin(), center.end());
  for (const auto& row : rows) out << indent << FormatRow(row, widths, &centre) << '\n';
}

void RenderTableIndent(std::ostream& out, const std::string& indent, const Row& head,
                       const std::vector<Row>& rows, const std::vector<size_t>& center,
                       int colon_col) {
  Row safe_head = head;
  std::vector<Row> safe_rows = rows;
  MakeSafe(safe_head);
  MakeSafe(safe_rows);
  if (colon_col >= 0) AlignColon(safe_rows, static_cast<size_t>(colon_col));
  RenderTableIndentWidths(out, indent, safe_head, safe_rows, ComputeWidths(safe_head, safe_rows),
                          center);
}

void AlignColon(std::vector<Row*>& rows, size_t col) {
  size_t target = 0;
  for (const Row* row : rows) {
    if (col >= row->size()) continue;
    if (size_t at = (*row)[col].find(':'); at != std::string::npos) target = std::max(target, at);
  }
  for (Row* row : rows) {
    if (col >= row->size()) continue;
    std::string& cell = (*row)[col];
    if (size_t at = cell.find(':'); at != std::string::npos && at < target) {
      cell.insert(0, target - at, ' ');
    }
  }
}

void AlignColon(std::vector<Row>& rows, size_t col) {
  std::vector<Row*> ptrs;
  for (auto& row : rows) ptrs.push_back(&row);
  AlignColon(ptrs, col);
}

void RenderClusterTables(std::ostream& out, std::vector<ClusterTable> tables, int colon_col) {
  if (tables.empty()) return;
  for (auto& t : tables) {
    t.label = Safe(t.label);
    t.empty_msg = Safe(t.empty_msg);
    MakeSafe(t.head);
    MakeSafe(t.rows);
  }
  if (colon_col >= 0) {
    std::vector<Row*> all;
    for (auto& t : tables) {
      for (auto& row : t.rows) all.push_back(&row);
    }
    AlignColon(all, static_cast<size_t>(colon_col));
  }
  size_t cols = 0;
  for (const auto& t : tables) cols = std::max(cols, t.head.size());
  std::vector<size_t> widths(cols, 0);
  auto raise = [&](const Row& cells) {
    for (size_t i = 0; i < cells.size() && i < cols; ++i) {
      widths[i] = std::max(widths[i], CharCount(cells[i]));
    }
  };
  for (const auto& t : tables) {
    raise(t.head);
    for (const auto& row : t.rows) raise(row);
  }
  for (size_t i = 0; i < tables.size(); ++i) {
    const auto& t = tables[i];
    if (i > 0) out << '\n';
    out << "кластер " << t.label << ":\n";
    if (!t.empty_msg.empty()) {
      out << t.empty_msg << '\n';
      continue;
    }
    RenderTableIndentWidths(out, t.indent, t.head, t.rows, widths, t.center);
  }
}

std::string LastSeenStr(int64_t t) {
  if (t == 0) return "-";
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const double age = std::chrono::duration<double>(now).count() - static_cast<double>(t);
  if (age < 1) return "now";
  if (age < 60) return fmt::format("{}s", static_cast<int64_t>(age));
  if (age < 3600) return fmt::format("{}m", static_cast<int64_t>(age / 60));
  return fmt::format("{}h", static_cast<int64_t>(age / 3600));
}

std::string HandshakeStr(int64_t t) {
  if (t == 0) return "-";
  const std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return fmt::format("{:02}:{:02}:{:02}", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string BpsStr(double v) {
  if (v >= 1e9) return Fixed(v / 1e9, 2) + " Gbit/s";
  if (v >= 1e6) return Fixed(v / 1e6, 2) + " Mbit/s";
  if (v >= 1000) return Fixed(v / 1000, 1) + " kbit/s";
  return Fixed(v, 0) + " bit/s";
}

std::string ConnStateStr(const Json& state) {
  return fmt::format("{} / {}", Bool(state, "enabled") ? "on" : "off",
                     Bool(state, "connected") ? "up" : "down");
}

std::string RttStr(double ms) {
  if (ms <= 0) return "-";
  if (ms < 10) return Fixed(ms, 1) + "ms";
  return Fixed(ms, 0) + "ms";
}

}  // namespace tarnvelle::cli
