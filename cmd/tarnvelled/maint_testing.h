// Test support for the maintenance commands: a runner that records the commands and answers them
// from the test's script, and a capture of the log lines. Tests only.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/exec.h"
#include "config/testing.h"
#include "logx/logx.h"

namespace tarnvelle::daemon::testing {

using Argv = std::vector<std::string>;

// Records every command with its program by file name ("ip", not "/usr/sbin/ip"), and its time
// limit. `answer` decides each result (none: exit 0, no output); only the tools named in `tools`
// are found, in the first of their directories.
class ScriptedRunner : public base::Runner {
 public:
  base::Result<base::CommandResult> Run(const base::Command& cmd) override {
    Argv argv = cmd.argv;
    if (!argv.empty()) argv[0] = argv[0].substr(argv[0].rfind('/') + 1);
    argvs.push_back(argv);
    limits_.emplace_back(argv, cmd.timeout);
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
  // The time limit `argv` last ran with; zero when it never ran.
  std::chrono::milliseconds LimitOf(const Argv& argv) const {
    for (auto it = limits_.rbegin(); it != limits_.rend(); ++it)
      if (it->first == argv) return it->second;
    return {};
  }

  std::function<base::Result<base::CommandResult>(const Argv&)> answer;
  std::set<std::string> tools;
  std::vector<Argv> argvs;

 private:
  // Every command run with its limit, kept when a test clears `argvs`.
  std::vector<std::pair<Argv, std::chrono::milliseconds>> limits_;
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

// A command run below a test root with a scripted runner and the log captured. The environment
// keys the commands read are cleared before and after each test.
class MaintTest : public ::testing::Test {
 protected:
  MaintTest() { ClearEnv(); }
  ~MaintTest() override { ClearEnv(); }

  // Success, or the failure with its text kept in `last_error_`.
  ::testing::AssertionResult Check(const base::Status& st) {
    if (st) return ::testing::AssertionSuccess();
    last_error_ = st.error().text();
    return ::testing::AssertionFailure() << last_error_;
  }
  std::filesystem::path Root() const { return root_.path() / "root"; }
  // The default data directory below the test root.
  std::filesystem::path Data() const { return Root() / "var/lib/tarnvelled"; }

  config::testing::TestRoot root_;
  ScriptedRunner runner_;
  LogCapture log_;
  std::string last_error_;

 private:
  static void ClearEnv() {
    for (const char* key : {"OSTYPE", "TARNVELLE_DATA_DIR", "TARNVELLE_SOCKET",
                            "TARNVELLE_HUB_PORT_BASE", "TARNVELLE_LISTEN"})
      ::unsetenv(key);
  }
};

}  // namespace tarnvelle::daemon::testing
