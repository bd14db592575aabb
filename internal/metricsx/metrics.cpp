#include "metricsx/metrics.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace tarnvelle::metricsx {
namespace {

void AppendEscaped(std::string& out, std::string_view value) {
  for (char c : value) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
}

bool EndsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace

std::string LabelKey(LabelPairs pairs) {
  const size_t n = pairs.size() / 2;
  if (n == 0) return {};
  std::vector<std::pair<std::string_view, std::string_view>> sorted;
  sorted.reserve(n);
  auto it = pairs.begin();
  for (size_t i = 0; i < n; ++i, it += 2) sorted.emplace_back(it[0], it[1]);
  std::sort(sorted.begin(), sorted.end());
  std::string out;
  for (const auto& [name, value] : sorted) {
    if (!out.empty()) out += ',';
    out.append(name);
    out += "=\"";
    AppendEscaped(out, value);
    out += '"';
  }
  return out;
}

Cell& Registry::Entry(std::string_view name, MetricKind kind, LabelPairs labels) {
  // The key is built outside the lock, in a buffer each thread reuses, so that an update of an
  // existing cell allocates nothing.
  thread_local std::string key;
  std::string label_text = labels.size() >= 2 ? LabelKey(labels) : std::string();
  key.assign(name);
  key += '{';
  key += label_text;
  key += '}';

  std::lock_guard lock(mu_);
  if (auto it = items_.find(std::string_view(key)); it != items_.end()) return it->second.val;
  auto [it, inserted] = items_.try_emplace(key);
  it->second.kind = kind;
  it->second.name.assign(name);
  it->second.labels = std::move(label_text);
  return it->second.val;
}

base::Status Registry::Render(const Writer& w) const {
  struct Row {
    std::string_view name;
    std::string_view labels;
    const Cell* val;
  };
  // Names and label texts never change after insertion, so the rows may point into the map.
  std::vector<Row> rows;
  {
    std::lock_guard lock(mu_);
    rows.reserve(items_.size());
    for (const auto& [key, item] : items_) rows.push_back({item.name, item.labels, &item.val});
  }
  std::sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
    return std::tie(a.name, a.labels) < std::tie(b.name, b.labels);
  });

  std::string line;
  std::string_view last_name;
  bool first = true;
  for (const Row& r : rows) {
    if (first || r.name != last_name) {
      // The declared type follows the name, not the stored kind: Prometheus expects
      // counters to end in "_total", and a gauge named so is declared a counter.
      line =
          fmt::format("# TYPE {} {}\n", r.name, EndsWith(r.name, "_total") ? "counter" : "gauge");
      if (auto st = w(line); !st) return st;
      last_name = r.name;
      first = false;
    }
    if (r.labels.empty()) {
      line = fmt::format("{} {}\n", r.name, r.val->Value());
    } else {
      line = fmt::format("{}{{{}}} {}\n", r.name, r.labels, r.val->Value());
    }
    if (auto st = w(line); !st) return st;
  }
  return base::Ok();
}

std::string Registry::RenderText() const {
  std::string out;
  // Appending to a string cannot fail.
  (void)Render([&out](std::string_view s) {
    out.append(s);
    return base::Ok();
  });
  return out;
}

Registry& Default() {
  static Registry* reg = new Registry();  // lives to the end of the process, never destroyed
  return *reg;
}

}  // namespace tarnvelle::metricsx
