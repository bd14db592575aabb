// Help, version and usage-error texts of the command tree: the tool's own layout around the
// commands' usage texts.
#pragma once

#include <CLI/CLI.hpp>
#include <ostream>
#include <string>

#include "app.h"

namespace tarnvelle::cli {

inline constexpr char kHelpUsage[] = "показать справку";
inline constexpr char kVersionUsage[] = "показать версию";

// The help page of `cmd`: usage text, call form, sub-commands, its options and the options
// inherited from the commands above it.
void PrintHelp(std::ostream& out, const Tree& tree, const CLI::App* cmd);
std::string VersionText();

// Shell completion: a command line ending in this word asks for the words that may follow.
inline constexpr char kCompletionFlag[] = "--generate-shell-completion";
// The sub-command names of the command that `words` select, or, when the last word begins with
// "-", the option names that command reads; one per line.
void PrintCompletion(std::ostream& out, const Tree& tree, const std::vector<std::string>& words);
// One line naming the command and what is wrong with its command line.
std::string UsageError(const Tree& tree, const CLI::App& root, const CLI::App* cmd,
                       const CLI::ParseError& e);

}  // namespace tarnvelle::cli
