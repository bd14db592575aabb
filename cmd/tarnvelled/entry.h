// Entry of the daemon program: loads the server configuration files, starts logging, reads the
// command word and hands the remaining arguments to one command.
#pragma once

#include <string>
#include <vector>

#include "config/config.h"

namespace tarnvelle::daemon {

inline constexpr char kVersion[] = "1.0.1~dev-52";

// Runs the program; the process status when the command returns.
int Main(int argc, char** argv);

// Writes the usage text to standard output and ends the process with status 0.
[[noreturn]] void printUsage();

// Sets the process logger once, before any command runs: console lines on a terminal; otherwise
// console lines into "tarnvelle.log" in the data directory unless TARNVELLE_LOG_FILE is "0";
// otherwise, or when that file cannot be opened, JSON lines on standard output.
void initLogging(const config::Set& cfg);

// True when `fd` is a character device; false when its status cannot be read.
bool isTerminal(int fd);

}  // namespace tarnvelle::daemon
