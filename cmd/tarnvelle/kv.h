// The key/value tree: loosely structured daemon answers shown as aligned "key: value" lines,
// nested objects indented below their key and lists of objects as tables.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "values.h"

namespace tarnvelle::cli {

// One titled group of answer keys.
struct DiagGroup {
  std::string title;
  std::vector<std::string> keys;
};

// The answer's keys sorted into the groups (each group under "-- title --") and the rest under
// "-- прочее --"; `plain` leaves out the headings.
void RenderDiag(std::ostream& out, bool plain, const Json& answer,
                const std::vector<DiagGroup>& groups);
// One level of the tree for the given keys of `m`, and everything below it.
void RenderKVMap(std::ostream& out, const Json& m, const std::vector<std::string>& keys,
                 const std::string& indent);
// A list of objects as a table whose columns are the union of their keys in upper case.
void RenderKVTable(std::ostream& out, const Json& items, const std::string& indent);
// One table cell: "-" for none, "yes"/"no", whole numbers as integers, else one decimal.
std::string KvCell(const Json* v);
// A timer's value with its unit: "2s", "250ms", "3".
std::string TimerValue(const Json& timer);

}  // namespace tarnvelle::cli
