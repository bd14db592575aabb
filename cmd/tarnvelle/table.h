// Plain-text tables and the value formatters that several views share.
//
// A table is a header line and one line per row; columns are separated by two spaces and padded
// to a width counted in code points (a Cyrillic letter counts one). Every cell is made safe for
// the terminal (values.h Safe) before widths are counted.
#pragma once

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "values.h"

namespace tarnvelle::cli {

using Row = std::vector<std::string>;

// One table of a view that spans several clusters.
struct ClusterTable {
  std::string label;  // the cluster name in the heading "кластер <label>:"
  Row head;
  std::vector<Row> rows;
  std::vector<size_t> center;  // indexes of centred columns
  std::string indent;          // written in front of the header and of every row
  std::string empty_msg;       // when set, written instead of the header and the rows
};

std::vector<size_t> ComputeWidths(const Row& head, const std::vector<Row>& rows);
// One line without indent and line feed; every column, the last included, padded to its width.
std::string FormatRow(const Row& cells, const std::vector<size_t>& widths,
                      const std::set<size_t>* center);
void RenderTableIndentWidths(std::ostream& out, const std::string& indent, const Row& head,
                             const std::vector<Row>& rows, const std::vector<size_t>& widths,
                             const std::vector<size_t>& center);
// `colon_col` >= 0 aligns that column's first colons (AlignColon) once the cells are safe.
void RenderTableIndent(std::ostream& out, const std::string& indent, const Row& head,
                       const std::vector<Row>& rows, const std::vector<size_t>& center = {},
                       int colon_col = -1);
// All tables with one set of column widths; `colon_col` >= 0 aligns that column's first colons
// over the rows of all tables together.
void RenderClusterTables(std::ostream& out, std::vector<ClusterTable> tables, int colon_col);
// Pads the cells of column `col` in front so that their first colons stand in one byte column.
void AlignColon(std::vector<Row>& rows, size_t col);
void AlignColon(std::vector<Row*>& rows, size_t col);

// Age of a Unix second: "-", "now", "%ds", "%dm", "%dh".
std::string LastSeenStr(int64_t t);
// Local time of day of a Unix second, "hh:mm:ss"; "-" for 0.
std::string HandshakeStr(int64_t t);
// A bit rate with its unit: "bit/s", "kbit/s", "Mbit/s", "Gbit/s".
std::string BpsStr(double v);
// "on|off / up|down" of a {"enabled","connected"} state.
std::string ConnStateStr(const Json& state);
// A round-trip time in milliseconds: "-", "%.1fms" below 10, "%.0fms" from 10.
std::string RttStr(double ms);

}  // namespace tarnvelle::cli
