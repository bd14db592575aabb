// Test helpers for code that runs host tools: a runner that records commands and answers with
// canned output, and one that runs every command inside a network namespace the test made.
#pragma once

#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/exec.h"

namespace tarnvelle::dataplane::testing {

// Records every command; answers a command whose words begin with a key of `replies` with that
// output (longest key wins), every other command with success and no output. Every tool counts as
// installed in "/usr/sbin" unless listed in `missing`.
class RecordingRunner : public base::Runner {
 public:
  base::Result<base::CommandResult> Run(const base::Command& cmd) override {
    std::lock_guard lock(mu_);
    calls.push_back(cmd.argv);
    std::string line;
    for (const auto& a : cmd.argv) line += (line.empty() ? "" : " ") + a;
    base::CommandResult res{.exit_code = 0};
    size_t best = 0;
    for (const auto& [prefix, reply] : replies) {
      if (line.starts_with(prefix) && prefix.size() >= best) {
        best = prefix.size();
        res = reply;
      }
    }
    return res;
  }
  base::Result<std::string> Find(std::string_view name, base::ToolDirs) override {
    for (const auto& m : missing)
      if (m == name) return base::Fail("not installed");
    return "/usr/sbin/" + std::string(name);
  }
  void Reply(std::string prefix, std::string out, int exit_code = 0) {
    replies[std::move(prefix)] = base::CommandResult{.exit_code = exit_code, .out = std::move(out)};
  }
  // The recorded commands as lines of words.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& c : calls) {
      std::string line;
      for (const auto& a : c) line += (line.empty() ? "" : " ") + a;
      out.push_back(line);
    }
    return out;
  }

  std::vector<std::vector<std::string>> calls;
  std::map<std::string, base::CommandResult> replies;
  std::vector<std::string> missing;

 private:
  std::mutex mu_;
};

// Runs every command as `ip netns exec <ns> <tool path> ...`.
class NetnsRunner : public base::Runner {
 public:
  explicit NetnsRunner(std::string ns) : ns_(std::move(ns)) {}
  base::Result<base::CommandResult> Run(const base::Command& cmd) override {
    if (cmd.argv.empty()) return base::Fail("exec: пустая команда");
    std::string program = cmd.argv[0];
    if (!program.starts_with('/')) {
      auto found = base::FindTool(program, cmd.dirs);
      if (!found) return base::Fail(found.error());
      program = *found;
    }
    base::Command wrapped = cmd;
    wrapped.argv = {"ip", "netns", "exec", ns_, program};
    wrapped.argv.insert(wrapped.argv.end(), cmd.argv.begin() + 1, cmd.argv.end());
    wrapped.dirs = base::kSystemDirs;
    return base::SystemRunner().Run(wrapped);
  }

 private:
  std::string ns_;
};

// Whether this process may make network namespaces (root with CAP_NET_ADMIN).
inline bool CanMakeNetns() { return geteuid() == 0; }

}  // namespace tarnvelle::dataplane::testing
