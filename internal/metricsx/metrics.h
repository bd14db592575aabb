// The process-wide registry of named 64-bit metric cells and their plain text exposition.
//
// A cell is addressed by a name and a list of label pairs (name, value, name, value, ...); pairs
// given in any order address the same cell. Cells are created on first use and never removed.
// The registry's mutex guards only its map; cell values are atomics, so any thread may update
// them at any time. Hot paths keep the `Cell&` that `Inc`/`Gauge` return and update it directly:
// cells never move while the registry lives.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"

namespace tarnvelle::metricsx {

enum class MetricKind { kCounter = 0, kGauge = 1 };

using LabelPairs = std::initializer_list<std::string_view>;

// One 64-bit cell. Counters only grow through Add; gauges are replaced through Set.
class Cell {
 public:
  void Add(uint64_t n) { val_.fetch_add(n, std::memory_order_relaxed); }
  void Set(uint64_t v) { val_.store(v, std::memory_order_relaxed); }
  uint64_t Value() const { return val_.load(std::memory_order_relaxed); }

 private:
  std::atomic<uint64_t> val_{0};
};

// Receives the rendered text piece by piece; a failed write stops the rendering.
using Writer = std::function<base::Status(std::string_view)>;

// The canonical label text: complete pairs as name="value", sorted by name then value and
// joined with ","; an odd trailing element is ignored. Backslashes, double quotes and line
// ends in values are escaped so that a value cannot break out of its label.
std::string LabelKey(LabelPairs pairs);

class Registry {
 public:
  Registry() = default;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The cell of that name and label set, created with value 0 when missing. The kind of the
  // first call stays.
  Cell& Entry(std::string_view name, MetricKind kind, LabelPairs labels = {});
  Cell& Inc(std::string_view name, LabelPairs labels = {}) {
    return Entry(name, MetricKind::kCounter, labels);
  }
  Cell& Gauge(std::string_view name, LabelPairs labels = {}) {
    return Entry(name, MetricKind::kGauge, labels);
  }

  void IncBy(std::string_view name, uint64_t n, LabelPairs labels = {}) {
    Inc(name, labels).Add(n);
  }
  void Set(std::string_view name, uint64_t v, LabelPairs labels = {}) {
    Gauge(name, labels).Set(v);
  }

  // Writes every cell in the text exposition format, sorted by name and then label text, with
  // one "# TYPE" line per name: "counter" for names ending in "_total", "gauge" otherwise.
  // Returns the first write error.
  base::Status Render(const Writer& w) const;
  // The whole exposition as one text.
  std::string RenderText() const;

 private:
  struct Item {
    MetricKind kind;
    std::string name;
    std::string labels;
    Cell val;
  };
  struct KeyHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };

  mutable std::mutex mu_;  // guards items_ (lookup, insertion, the copy in Render)
  // Keyed by name "{" labels "}". Elements of an unordered_map keep their address on rehash.
  std::unordered_map<std::string, Item, KeyHash, std::equal_to<>> items_;
};

// The process-wide registry.
Registry& Default();

// Updates of the process-wide registry.
inline void IncBy(std::string_view name, uint64_t n, LabelPairs labels = {}) {
  Default().IncBy(name, n, labels);
}
inline void Set(std::string_view name, uint64_t v, LabelPairs labels = {}) {
  Default().Set(name, v, labels);
}
inline base::Status Render(const Writer& w) { return Default().Render(w); }

}  // namespace tarnvelle::metricsx
