// Test support: private directories for one test and a stand-in for the system root, so that
// tests read and write configuration files without touching the real "/etc". Tests only.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>

#include "config/config.h"

namespace tarnvelle::config::testing {

// Sets (or, for null, removes) an environment variable for one scope; removes it at the end.
class EnvGuard {
 public:
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~EnvGuard() { ::unsetenv(name_); }
  EnvGuard(const EnvGuard&) = delete;
  EnvGuard& operator=(const EnvGuard&) = delete;

 private:
  const char* name_;
};

// A directory of its own for the running test (named after the test and the process, so tests
// running in parallel never share it), removed when the object goes.
class TempDir {
 public:
  TempDir() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info ? std::string(info->test_suite_name()) + "." + info->name() : "none";
    path_ =
        std::filesystem::temp_directory_path() / ("tv-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(path_);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return (path_ / rel).string(); }

  // Writes `text` to the file `rel` below the directory, creating its parents.
  void Write(std::string_view rel, std::string_view text) const {
    std::filesystem::create_directories((path_ / rel).parent_path());
    std::ofstream(path_ / rel, std::ios::binary) << text;
  }
  // The whole file, or the empty text when it cannot be read.
  static std::string Read(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

 private:
  std::filesystem::path path_;
};

// A TempDir whose "root" folder stands in for "/" when the system configuration files are
// named, with "root/etc/default" made, and HOME pointing at its "home" folder. OSTYPE and
// TARNVELLE_CONFIG are cleared so that the Linux file lists apply.
class TestRoot : public TempDir {
 public:
  TestRoot() {
    std::filesystem::create_directories(path() / "root/etc/default");
    std::filesystem::create_directories(path() / "home");
    SetSystemRootForTesting((path() / "root").string());
    ::setenv("HOME", (path() / "home").c_str(), 1);
    ::unsetenv("TARNVELLE_CONFIG");
    ::unsetenv("OSTYPE");
  }
  ~TestRoot() { SetSystemRootForTesting(""); }
};

}  // namespace tarnvelle::config::testing
