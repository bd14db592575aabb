#include "help.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "table.h"

namespace tarnvelle::cli {
namespace {

constexpr char kUsageHeading[] = "Использование:";
constexpr char kCommandsHeading[] = "Команды:";
constexpr char kOptionsHeading[] = "Опции:";
constexpr char kInheritedHeading[] = "Общие опции:";
constexpr char kCommandWord[] = "<команда>";
constexpr char kOptionsWord[] = "[опции]";
constexpr char kDefaultWord[] = "по умолчанию";
constexpr char kHelpHint[] = "справка: {} --help";
constexpr char kUnknownCommand[] = "неизвестная команда {}";
constexpr char kUnknownOption[] = "неизвестная опция {}";
constexpr char kExtraArgument[] = "лишний аргумент {}";
constexpr char kMissingArgument[] = "не указан аргумент <{}>";
constexpr char kMissingValue[] = "у опции {} нет значения";
constexpr char kBadValue[] = "неверное значение опции {}";
constexpr char kBadCommandLine[] = "неверная командная строка";

std::string KindWord(Tree::Kind k) {
  switch (k) {
    case Tree::Kind::kText:
      return " <текст>";
    case Tree::Kind::kInt:
      return " <число>";
    case Tree::Kind::kTexts:
      return " <текст> ...";
    default:
      return "";
  }
}

Row OptionRow(const Tree::Opt& o) {
  std::string names = o.alias.empty() ? "--" + o.name : "-" + o.alias + ", --" + o.name;
  std::string usage = o.usage;
  if (!o.def.empty()) usage += fmt::format(" ({}: {})", kDefaultWord, base::Quote(o.def));
  return {"  " + names + KindWord(o.kind), usage};
}

void Section(std::ostream& out, const char* heading, const std::vector<Row>& rows) {
  if (rows.empty()) return;
  out << '\n' << heading << '\n';
  const auto widths = ComputeWidths({"", ""}, rows);
  for (const auto& row : rows) {
    out << FormatRow({row[0], row[1]}, {widths[0], 0}, nullptr) << '\n';
  }
}

// The first option name ("--count") that a parser message mentions.
std::string OptionIn(std::string_view what) {
  const size_t at = what.find("--");
  if (at == std::string_view::npos) return std::string();
  size_t end = at + 2;
  while (end < what.size() && (std::isalnum(static_cast<unsigned char>(what[end])) ||
                               what[end] == '-' || what[end] == '_')) {
    ++end;
  }
  return std::string(what.substr(at, end - at));
}

}  // namespace

void PrintHelp(std::ostream& out, const Tree& tree, const CLI::App* cmd) {
  const Tree::Info& info = tree.InfoOf(cmd);
  const std::string path = Tree::Path(cmd);
  out << (info.long_usage.empty() ? info.usage : info.long_usage) << '\n';
  out << '\n' << kUsageHeading << '\n';
  std::string call = "  " + path;
  if (!info.children.empty()) call += std::string(" ") + kCommandWord;
  call += std::string(" ") + kOptionsWord;
  if (!info.args_usage.empty()) {
    call += " " + info.args_usage;
  } else {
    for (const auto& a : info.args)
      call += a.required ? " <" + a.name + ">" : " [<" + a.name + ">]";
  }
  out << call << '\n';

  std::vector<Row> commands;
  for (const CLI::App* child : info.children) {
    commands.push_back({"  " + child->get_name(), tree.InfoOf(child).usage});
  }
  Section(out, kCommandsHeading, commands);

  std::vector<Row> own;
  for (const auto& o : info.opts) own.push_back(OptionRow(o));
  if (!cmd->get_parent()) own.push_back({"  -v, --version", kVersionUsage});
  own.push_back({"  -h, --help", kHelpUsage});
  Section(out, kOptionsHeading, own);

  std::vector<Row> inherited;
  for (const CLI::App* up = cmd->get_parent(); up; up = up->get_parent()) {
    for (const auto& o : tree.InfoOf(up).opts) {
      const bool shadowed = std::any_of(info.opts.begin(), info.opts.end(),
                                        [&](const Tree::Opt& mine) { return mine.name == o.name; });
      if (!shadowed) inherited.push_back(OptionRow(o));
    }
  }
  Section(out, kInheritedHeading, inherited);
}

void PrintCompletion(std::ostream& out, const Tree& tree, const std::vector<std::string>& words) {
  const CLI::App* cmd = &tree.root();
  for (const auto& w : words) {
    for (const CLI::App* child : tree.InfoOf(cmd).children) {
      if (child->get_name() == w) {
        cmd = child;
        break;
      }
    }
  }
  if (!words.empty() && words.back().starts_with("-")) {
    for (const CLI::App* up = cmd; up; up = up->get_parent()) {
      for (const auto& o : tree.InfoOf(up).opts) out << "--" << o.name << '\n';
    }
    return;
  }
  for (const CLI::App* child : tree.InfoOf(cmd).children) out << child->get_name() << '\n';
}

std::string VersionText() { return std::string("tarnvelle version ") + kVersion; }

std::string UsageError(const Tree& tree, const CLI::App& root, const CLI::App* cmd,
                       const CLI::ParseError& e) {
  const std::string path = Tree::Path(cmd);
  std::string what;
  if (dynamic_cast<const CLI::ExtrasError*>(&e)) {
    std::vector<std::string> extras = root.remaining(true);
    const std::string first = extras.empty() ? std::string() : extras.front();
    if (first.starts_with("-")) {
      what = fmt::format(kUnknownOption, base::Quote(first));
    } else if (!tree.InfoOf(cmd).children.empty()) {
      what = fmt::format(kUnknownCommand, base::Quote(first));
    } else {
      what = fmt::format(kExtraArgument, base::Quote(first));
    }
  } else if (dynamic_cast<const CLI::RequiredError*>(&e)) {
    what = kBadCommandLine;
    for (const auto& a : tree.InfoOf(cmd).args) {
      if (a.required && a.opt->count() == 0) {
        what = fmt::format(kMissingArgument, a.name);
        break;
      }
    }
  } else if (dynamic_cast<const CLI::ArgumentMismatch*>(&e)) {
    what = fmt::format(kMissingValue, OptionIn(e.what()));
  } else if (dynamic_cast<const CLI::ConversionError*>(&e) ||
             dynamic_cast<const CLI::ValidationError*>(&e)) {
    what = fmt::format(kBadValue, OptionIn(e.what()));
  } else {
    what = kBadCommandLine;
  }
  return fmt::format("{}: {} ({})", path, what, fmt::format(kHelpHint, path));
}

}  // namespace tarnvelle::cli
