// What tests and benchmarks read back from a daemon: the local status of one of its spoke
// clusters, and the times of its log lines.
#pragma once

#include <cstdio>
#include <ctime>
#include <sstream>
#include <string>
#include <vector>

#include "harness/net.h"

namespace tarnvelle::harness {

// The local status of the spoke cluster `cluster` on `d`; null when the daemon does not list it.
inline Json SpokeStatus(Daemon& d, const std::string& cluster) {
  auto st = d.Call("status");
  if (!st) return nullptr;
  for (const auto& c : (*st)["clusters"])
    if (c.value("name", "") == cluster) return c;
  return nullptr;
}

// The wall times (Unix seconds) of the log lines of `d` that hold `text`, in log order.
inline std::vector<double> LogTimes(const Daemon& d, const std::string& text) {
  std::vector<double> out;
  std::istringstream in(d.Log());
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) == std::string::npos) continue;
    std::tm tm{};
    int ms = 0;
    if (std::sscanf(line.c_str(), "%d-%d-%d %d:%d:%d.%d", &tm.tm_year, &tm.tm_mon, &tm.tm_mday,
                    &tm.tm_hour, &tm.tm_min, &tm.tm_sec, &ms) != 7) {
      continue;
    }
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    out.push_back(static_cast<double>(::timegm(&tm)) + ms / 1000.0);
  }
  return out;
}

}  // namespace tarnvelle::harness
