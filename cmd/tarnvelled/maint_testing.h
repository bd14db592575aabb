// Test support for the maintenance commands: a runner that records the commands and answers them
// from the test's script, and a capture of the log lines. Tests only.
#pragma once

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/exec.h"
#include "logx/logx.h"

namespace tarnvelle::daemon::testing {

using Argv = std::vector<std::string>;

// Records every command with its program by file name ("ip", not "/usr/sbin/ip"). `answer`
// decides each result (none: exit 0, no output); only the tools named in `tools` are found, in
// the first of their directories.
class ScriptedRunner : public base::Runner {
 public:
  base::Result<base::CommandResult> Run(const base::Command& cmd) override {
    Argv argv = cmd.argv;
    if (!argv.empty()) argv[0] = argv[0].substr(argv[0].rfind('/') + 1);
    argvs.push_back(argv);
    if (answer) return answer(argv);
    return base::CommandResult{0};
  }
  base::Result<std::string> Find(std::string_view name, base::ToolDirs dirs) override {
    if (!tools.contains(std::string(name))) return base::Fail("not here");
    return std::string(dirs.front()) + "/" + std::string(name);
  }
  // The recorded commands of `tool`, without the program.
  std::vector<Argv> Calls(std::string_view tool) const {
    std::vector<Argv> out;
    for (const auto& a : argvs)
      if (!a.empty() && a[0] == tool) out.emplace_back(a.begin() + 1, a.end());
    return out;
  }
  bool Ran(const Argv& argv) const {
    return std::find(argvs.begin(), argvs.end(), argv) != argvs.end();
  }

  std::function<base::Result<base::CommandResult>(const Argv&)> answer;
  std::set<std::string> tools;
  std::vector<Argv> argvs;
};

inline base::CommandResult Exit(int code, std::string out = "") {
  base::CommandResult r;
  r.exit_code = code;
  r.out = std::move(out);
  return r;
}

// Installs a logger that keeps every line at debug level and above, for the object's life.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<Sink>()) {
    logx::Init({.Level = "debug", .JSON = false, .Output = sink_});
  }
  ~LogCapture() { logx::ResetForTesting(); }
  std::string text() const { return sink_->text(); }
  bool Has(std::string_view part) const { return text().find(part) != std::string::npos; }

 private:
  class Sink : public logx::Writer {
   public:
    base::Result<size_t> Write(std::string_view p) override {
      std::lock_guard lock(mu_);
      text_ += p;
      return p.size();
    }
    std::string text() {
      std::lock_guard lock(mu_);
      return text_;
    }

   private:
    std::mutex mu_;
    std::string text_;
  };
  std::shared_ptr<Sink> sink_;
};

}  // namespace tarnvelle::daemon::testing
