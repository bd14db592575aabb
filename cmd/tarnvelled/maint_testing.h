// Test support for the maintenance commands: a runner that records the commands and answers them
// from the test's script, and a capture of the log lines. Tests only.
#pragma once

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

// Records every command. `answer` decides each result (none: exit 0, no output); only the tools
// named in `tools` are found, in the first of their directories.
class ScriptedRunner : public base::Runner {
 public:
  base::Result<base::CommandResult> Run(const base::Command& cmd) override {
    argvs.push_back(cmd.argv);
    if (answer) return answer(cmd.argv);
    return base::CommandResult{0};
  }
  base::Result<std::string> Find(std::string_view name, base::ToolDirs dirs) override {
    if (!tools.contains(std::string(name))) return base::Fail("not here");
    return std::string(dirs.front()) + "/" + std::string(name);
  }
  // The recorded commands whose program's file name is `tool`, without the program.
  std::vector<Argv> Calls(std::string_view tool) const {
    std::vector<Argv> out;
    for (const auto& a : argvs) {
      if (a.empty()) continue;
      std::string_view prog = a[0];
      if (prog.substr(prog.rfind('/') + 1) == tool) out.emplace_back(a.begin() + 1, a.end());
    }
    return out;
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
