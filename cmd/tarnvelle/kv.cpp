#include "kv.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "base/text.h"
#include "table.h"

namespace tarnvelle::cli {
namespace {

bool AllTexts(const Json& list) {
  return std::all_of(list.begin(), list.end(), [](const Json& v) { return v.is_string(); });
}

std::string Join(const Json& list, bool texts) {
  std::string out;
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ", ";
    out += texts ? list[i].get<std::string>() : DefaultText(list[i]);
  }
  return out;
}

std::vector<std::string> SortedKeys(const Json& m) {
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  return keys;  // an object's keys already come in byte order
}

}  // namespace

void RenderDiag(std::ostream& out, bool plain, const Json& answer,
                const std::vector<DiagGroup>& groups) {
  std::set<std::string> marked;
  std::vector<std::vector<std::string>> collected;
  for (const auto& g : groups) {
    std::vector<std::string> keys;
    for (const auto& k : g.keys) {
      if (Field(answer, k)) {
        keys.push_back(k);
        marked.insert(k);
      }
    }
    std::sort(keys.begin(), keys.end());
    collected.push_back(std::move(keys));
  }
  std::vector<std::string> rest;
  for (const auto& k : SortedKeys(AsObject(answer))) {
    if (!marked.contains(k)) rest.push_back(k);
  }
  for (size_t i = 0; i < groups.size(); ++i) {
    if (collected[i].empty()) continue;
    if (!plain) out << "-- " << groups[i].title << " --\n";
    RenderKVMap(out, answer, collected[i], "");
  }
  if (!rest.empty()) {
    if (!plain) out << "-- прочее --\n";
    RenderKVMap(out, answer, rest, "");
  }
}

void RenderKVMap(std::ostream& out, const Json& m, const std::vector<std::string>& keys,
                 const std::string& indent) {
  std::vector<Row> lines;
  std::vector<std::string> nested, tables;
  for (const auto& k : keys) {
    const Json* v = Field(m, k);
    if (!v) continue;
    std::string shown;
    if (v->is_null()) {
    } else if (v->is_object()) {
      if (!v->empty()) {
        nested.push_back(k);
        continue;
      }
      shown = "(пусто)";
    } else if (v->is_array()) {
      if (!v->empty() && (*v)[0].is_object()) {
        tables.push_back(k);
        continue;
      }
      shown = Join(*v, AllTexts(*v));
    } else {
      shown = DefaultText(*v);
    }
    lines.push_back({Safe(k) + ":", Safe(shown)});
  }
  AlignColon(lines, 0);
  for (const auto& line : lines) out << indent << line[0] << ' ' << line[1] << '\n';
  for (const auto& k : nested) {
    out << indent << Safe(k) << ":\n";
    const Json& sub = *Field(m, k);
    RenderKVMap(out, sub, SortedKeys(sub), indent + "  ");
  }
  for (const auto& k : tables) {
    out << indent << Safe(k) << ":\n";
    RenderKVTable(out, *Field(m, k), indent + "  ");
  }
}

void RenderKVTable(std::ostream& out, const Json& items, const std::string& indent) {
  if (!items.is_array() || items.empty()) return;
  std::set<std::string> columns;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    for (const auto& [k, v] : item.items()) columns.insert(k);
  }
  Row head;
  for (const auto& c : columns) head.push_back(base::ToUpper(c));
  std::vector<Row> rows;
  for (const auto& item : items) {
    Row row;
    for (const auto& c : columns) row.push_back(KvCell(Field(item, c)));
    rows.push_back(std::move(row));
  }
  RenderTableIndent(out, indent, head, rows);
}

std::string KvCell(const Json* v) {
  if (!v || v->is_null()) return "-";
  if (v->is_boolean()) return v->get<bool>() ? "yes" : "no";
  if (v->is_number_float()) {
    const double d = v->get<double>();
    if (std::isfinite(d) && d == std::trunc(d)) return WholeText(d);
    return Fixed(d, 1);
  }
  return DefaultText(*v);
}

std::string TimerValue(const Json& timer) {
  const int64_t value = Int(timer, "value");
  const std::string unit = Str(timer, "unit");
  if (unit == "s") return fmt::format("{}s", value);
  if (unit == "ms") return fmt::format("{}ms", value);
  return std::to_string(value);
}

}  // namespace tarnvelle::cli
