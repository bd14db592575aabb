// The option parser of the daemon's commands, with the conventions that administrators of the
// daemon already type: options written "-name" or "--name", values after "=" or as the next
// argument, switches on by their bare name, parsing ends at the first argument that is not an
// option (or after "--"). A malformed or unknown option prints the error and the option list on
// standard error and ends the process with status 2; "-h" or "-help" prints the list and ends it
// with status 0.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tarnvelle::daemon {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  // The pointed-to values receive the parsed options; they must outlive Parse.
  void Text(std::string name, std::string* value, std::string help);
  void Switch(std::string name, bool* value, std::string help);

  // Parses `args`; the arguments after the options are returned. Exits on a bad option.
  std::vector<std::string> Parse(const std::vector<std::string>& args);

  // The option list, one entry per option in name order.
  std::string Defaults() const;

 private:
  struct Flag {
    std::string name;
    std::string help;
    std::string* text = nullptr;
    bool* on = nullptr;
    std::string initial;  // the default as text, for the option list
  };
  const Flag* Find(std::string_view name) const;
  [[noreturn]] void Fail(const std::string& message) const;

  std::string name_;
  std::vector<Flag> flags_;
};

}  // namespace tarnvelle::daemon
