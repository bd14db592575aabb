#include "flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/text.h"

namespace tarnvelle::daemon {
namespace {

// The boolean spellings an option value may take.
std::optional<bool> ParseBool(std::string_view v) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

}  // namespace

void FlagSet::Text(std::string name, std::string* value, std::string help) {
  flags_.push_back({std::move(name), std::move(help), value, nullptr, *value});
}

void FlagSet::Switch(std::string name, bool* value, std::string help) {
  flags_.push_back({std::move(name), std::move(help), nullptr, value, *value ? "true" : "false"});
}

const FlagSet::Flag* FlagSet::Find(std::string_view name) const {
  for (const Flag& f : flags_)
    if (f.name == name) return &f;
  return nullptr;
}

std::string FlagSet::Defaults() const {
  std::vector<const Flag*> sorted;
  for (const Flag& f : flags_) sorted.push_back(&f);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  std::string out;
  for (const Flag* f : sorted) {
    std::string line = "  -" + f->name;
    if (f->text) line += " string";
    line += line.size() <= 4 ? "\t" : "\n    \t";
    line += f->help;
    if (f->text && !f->initial.empty()) line += " (default " + base::Quote(f->initial) + ")";
    if (f->on && f->initial == "true") line += " (default true)";
    out += line + "\n";
  }
  return out;
}

void FlagSet::Fail(const std::string& message) const {
  if (!message.empty()) std::fprintf(stderr, "%s\n", message.c_str());
  std::fprintf(stderr, "Usage of %s:\n%s", name_.c_str(), Defaults().c_str());
  std::fflush(stderr);
  std::exit(message.empty() ? 0 : 2);
}

std::vector<std::string> FlagSet::Parse(const std::vector<std::string>& args) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t dashes = s[1] == '-' ? 2 : 1;
    if (s == "--") {
      ++i;
      break;
    }
    std::string name = s.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') Fail("bad flag syntax: " + s);
    ++i;
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const Flag* f = Find(name);
    if (!f) {
      if (name == "h" || name == "help") Fail("");
      Fail("flag provided but not defined: -" + name);
    }
    if (f->on) {
      if (!value) {
        *f->on = true;
        continue;
      }
      auto b = ParseBool(*value);
      if (!b)
        Fail("invalid boolean value " + base::Quote(*value) + " for -" + name + ": parse error");
      *f->on = *b;
      continue;
    }
    if (!value) {
      if (i == args.size()) Fail("flag needs an argument: -" + name);
      value = args[i++];
    }
    *f->text = *value;
  }
  return {args.begin() + static_cast<std::ptrdiff_t>(i), args.end()};
}

}  // namespace tarnvelle::daemon
