// The declaration's text form, its parser and its stored JSON form.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/text.h"
#include "chain/chain.h"
#include "chain/json.h"

namespace tarnvelle::chain {

namespace {

std::string Join(const std::vector<std::string>& names, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += sep;
    out += names[i];
  }
  return out;
}

// The first name that occurs a second time in `names`, or nullptr.
const std::string* FirstRepeat(const std::vector<std::string>& names) {
  std::set<std::string_view> seen;
  for (const auto& n : names) {
    if (!seen.insert(n).second) return &n;
  }
  return nullptr;
}

// The pieces between every `sep`; n separators give n + 1 pieces.
std::vector<std::string_view> Split(std::string_view text, char sep) {
  std::vector<std::string_view> out;
  for (size_t start = 0;;) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace

bool Declaration::Empty() const { return Entry.empty() && Middle.empty() && Exit.empty(); }

std::string Declaration::String() const {
  if (Empty()) return "";
  return Join(Entry, ",") + ":" + Join(Middle, ",") + ":" + Join(Exit, ",");
}

std::vector<std::string> parseSegment(std::string_view text) {
  std::vector<std::string> out;
  for (auto piece : Split(text, ',')) {
    piece = base::TrimSpace(piece);
    if (!piece.empty()) out.emplace_back(piece);
  }
  return out;
}

base::Result<Declaration> ParseDeclaration(std::string_view text) {
  if (base::TrimSpace(text).empty()) return Declaration{};
  const auto parts = Split(text, ':');
  const std::string quoted = base::Quote(text);
  if (parts.size() != 3) {
    return base::Failf("декларация chain: ожидалось <entry>:<middle>:<exit>, получили {}", quoted);
  }
  Declaration d{parseSegment(parts[0]), parseSegment(parts[1]), parseSegment(parts[2])};
  if (d.Entry.empty()) return base::Failf("декларация chain: пустой сегмент entry ({})", quoted);
  if (d.Exit.empty()) return base::Failf("декларация chain: пустой сегмент exit ({})", quoted);
  const std::pair<const std::vector<std::string>*, const char*> segments[] = {
      {&d.Entry, "entry"}, {&d.Middle, "middle"}, {&d.Exit, "exit"}};
  for (const auto& [names, label] : segments) {
    if (const std::string* dup = FirstRepeat(*names)) {
      return base::Failf("декларация chain: узел {} повторяется в {}", base::Quote(*dup), label);
    }
  }
  return d;
}

std::string EncodeDeclaration(const Declaration& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["entry"] = NamesOrNull(d.Entry);
  j["middle"] = NamesOrNull(d.Middle);
  j["exit"] = NamesOrNull(d.Exit);
  return Dump(j);
}

base::Result<Declaration> DecodeDeclaration(std::string_view text) {
  auto j = ParseObject(text);
  if (!j) return base::Fail(j.error());
  Declaration d;
  for (const auto& [key, value] : j->items()) {
    std::vector<std::string>* into = nullptr;
    if (KeyIs(key, "entry")) into = &d.Entry;
    if (KeyIs(key, "middle")) into = &d.Middle;
    if (KeyIs(key, "exit")) into = &d.Exit;
    if (into == nullptr) continue;
    auto names = ReadNames(value, key);
    if (!names) return base::Fail(names.error());
    *into = std::move(*names);
  }
  return d;
}

std::string ListText(const std::vector<std::string>& names) { return "[" + Join(names, " ") + "]"; }

}  // namespace tarnvelle::chain
