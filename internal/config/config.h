// Configuration files and key lookup.
//
// Both programs take their settings from the process environment, the server configuration files
// and the client configuration files. Every key is an upper-case name beginning "TARNVELLE_" and
// means the same in all three places. Values are plain text; every caller parses its own value.
//
// Nothing here is cached: each call reads the files again, so a changed file takes effect at the
// next lookup. All functions are safe from any number of threads; the environment is only read.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvelle::config {

// A configuration set: key text to value text.
using Set = std::map<std::string, std::string, std::less<>>;

// True exactly when the environment variable OSTYPE is "darwin".
bool IsDarwin();
// "macos", "openwrt" (when "/etc/openwrt_release" exists) or "linux".
std::string Platform();

// "/usr/local/etc/tarnvelle.conf" on macOS, "/etc/tarnvelle.conf" elsewhere.
std::string DefaultConfigPath();
// "/usr/local/var/tarnvelled" on macOS, "/var/lib/tarnvelled" elsewhere.
std::string DefaultDataDir();

// The pairs of one file. A file that cannot be read is the empty set; malformed lines are skipped.
Set LoadFile(const std::string& path);
// Parses file text as LoadFile does.
Set ParseText(std::string_view text);

// Server files in merge order (later wins).
std::vector<std::string> ServerPaths();
Set ServerLoad();
// Client files in merge order: $TARNVELLE_CONFIG alone, else the two files below $HOME, else none.
std::vector<std::string> ClientPaths();
Set ClientLoad();

// Environment, then server files, then client files, then `def`. Empty values count as absent.
std::string Lookup(std::string_view key, std::string_view def);
// Environment, then `m`, then `def`. Empty values count as absent.
std::string Get(const Set& m, std::string_view key, std::string_view def);

// The environment variable `key` when it is set and not empty, else the empty text.
std::string Env(std::string_view key);

// A whole decimal 64-bit integer with an optional sign, nothing else around it.
std::optional<int64_t> ParseInt(std::string_view s);

// Where the system file `path` (absolute) is reached: `path` itself, or the same path below the
// test root when one is set.
std::string SystemPath(std::string_view path);

// Test seam: a directory that stands in for "/" when the system files ("/etc/...",
// "/usr/local/etc/...") are named. Empty (the default) means the real root.
void SetSystemRootForTesting(std::string root);

}  // namespace tarnvelle::config
