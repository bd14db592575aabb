// The tool's entry and command tree.
//
// Every run parses its arguments into one command of a fixed tree, runs that command's action
// and ends: status 0 on success (help and version included), 1 when the action or the command
// line fails, with the error as one line on standard error. The tree is CLI11's; `Tree` adds what
// the tool's help and actions need: usage texts, argument usage, typed options read by name from
// the command or any command above it, and the actions.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "localcli/local.h"
#include "values.h"

namespace tarnvelle::cli {

inline constexpr char kVersion[] = "1.0.1~dev-52";
inline constexpr char kDefaultSocket[] = "/var/run/tarnvelled.sock";

// What an action works with: the selected command and the process-wide writers.
class Tree;
struct Run {
  base::Context ctx;
  const Tree* tree = nullptr;
  const CLI::App* cmd = nullptr;
  std::ostream& out;
  std::ostream& err;
};

using Action = std::function<base::Status(Run&)>;

class Tree {
 public:
  enum class Kind { kText, kSwitch, kInt, kTexts };

  struct Opt {
    std::string name;
    std::string alias;  // one letter, or empty
    Kind kind = Kind::kText;
    std::string def;  // default as shown in help
    std::string usage;
    CLI::Option* opt = nullptr;
    std::string* text = nullptr;
    bool* on = nullptr;
    int64_t* number = nullptr;
    std::vector<std::string>* list = nullptr;
  };

  struct Arg {
    std::string name;
    bool required = false;
    bool many = false;
    CLI::Option* opt = nullptr;
    std::string* text = nullptr;
    std::vector<std::string>* list = nullptr;
  };

  struct Info {
    std::string usage;
    std::string long_usage;  // when set, the help page shows it in place of `usage`
    std::string args_usage;
    Action action;  // empty for a group
    std::vector<Opt> opts;
    std::vector<Arg> args;
    std::vector<CLI::App*> children;
  };

  Tree();
  Tree(const Tree&) = delete;
  Tree& operator=(const Tree&) = delete;

  CLI::App& root() { return *root_; }
  const CLI::App& root() const { return *root_; }

  // A group: no action; run bare it prints its help.
  CLI::App* Group(CLI::App* parent, const std::string& name, const std::string& usage);
  CLI::App* Command(CLI::App* parent, const std::string& name, const std::string& usage,
                    const std::string& args_usage, Action action);

  void LongUsage(CLI::App* app, const std::string& text) { info_.at(app).long_usage = text; }
  void Text(CLI::App* app, const std::string& name, const std::string& def,
            const std::string& usage, const std::string& alias = "");
  void Switch(CLI::App* app, const std::string& name, const std::string& usage,
              const std::string& alias = "");
  void Int(CLI::App* app, const std::string& name, int64_t def, const std::string& usage,
           const std::string& alias = "");
  void TextList(CLI::App* app, const std::string& name, const std::string& usage);
  // A positional argument; `many` takes any number of texts.
  void Positional(CLI::App* app, const std::string& name, bool required, bool many = false);

  const Info& InfoOf(const CLI::App* app) const;
  // The option `name` of `app` or of the nearest command above it that declares one.
  const Opt* FindOpt(const CLI::App* app, const std::string& name) const;
  const Arg* FindArg(const CLI::App* app, const std::string& name) const;

  // "tarnvelle show nodes".
  static std::string Path(const CLI::App* app);

 private:
  Info& Add(CLI::App* parent, CLI::App* app, const std::string& usage,
            const std::string& args_usage, Action action);
  Opt& NewOpt(CLI::App* app, const std::string& name, const std::string& alias, Kind kind);

  std::unique_ptr<CLI::App> root_;
  std::map<const CLI::App*, Info> info_;
  // Storage the parser writes option values into; deques keep addresses stable.
  std::deque<std::string> texts_;
  std::deque<bool> switches_;
  std::deque<int64_t> ints_;
  std::deque<std::vector<std::string>> lists_;
};

// Option readers of a running command. Text of a non-text option is empty, a non-switch is off.
std::string GetStr(const Run& run, const std::string& name);
bool GetBool(const Run& run, const std::string& name);
int64_t GetInt(const Run& run, const std::string& name);
std::vector<std::string> GetStrings(const Run& run, const std::string& name);
// Whether the option was given on the command line.
bool Given(const Run& run, const std::string& name);
// A positional argument's text, empty when it was not given.
std::string GetArg(const Run& run, const std::string& name);
// The texts of a positional argument that takes any number of them.
std::vector<std::string> GetArgs(const Run& run, const std::string& name);

// The daemon connection of a command. Failure: "локальный демон недоступен: <cause>".
base::Result<std::unique_ptr<localcli::Local>> LocalFor(const Run& run);
// An Admin operation through the daemon, "__cluster" set from --cluster when that is given.
base::Result<Json> FwdAdmin(const Run& run, localcli::Local& cl, const std::string& method,
                            Json args);
// The Admin result of a forwarded reply: its "result" object, or null.
Json AdminResult(const Json& reply);

// One request on a connection of its own, closed afterwards: a local method's answer, or an Admin
// operation's result (AdminResult).
base::Result<Json> CallLocal(const Run& run, const std::string& method, const Json& params);
base::Result<Json> CallAdmin(const Run& run, const std::string& method, Json args);
// The action of a command that sends its `name` argument, as an Admin operation or a local
// method, and prints `line` with the name in it whether --json is on or not.
Action NamedAction(bool admin, std::string method, const char* line);
// Ends a command with one answer: printed as JSON with --json, else as `line` filled with the
// answer's text `field`.
base::Status PrintAnswer(const Run& run, const base::Result<Json>& answer, const char* line,
                         const char* field);

// The clusters a multi-cluster view asks: --cluster alone, else the daemon's "list_clusters".
struct Clusters {
  std::vector<std::string> names;
  bool several = false;
};
base::Result<Clusters> ResolveClusters(const Run& run, localcli::Local& cl);

// Builds the whole tree. `socket_default` is the default of --socket.
std::unique_ptr<Tree> BuildCLI(const std::string& socket_default);

// Parses `args` (without the program name), runs the command and returns the exit status.
int RunTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);
int Main(int argc, char** argv);

// Registration of the top-level commands, each in its own file; BuildCLI calls them in the
// tree's order.
void AddAuth(Tree& t, CLI::App* root);
void AddCluster(Tree& t, CLI::App* root);
void AddConfig(Tree& t, CLI::App* root);
void AddDiag(Tree& t, CLI::App* root);
void AddLogs(Tree& t, CLI::App* root);
void AddDown(Tree& t, CLI::App* root);
void AddIdentity(Tree& t, CLI::App* root);
void AddObfuscation(Tree& t, CLI::App* root);
void AddPeers(Tree& t, CLI::App* root);
void AddPing(Tree& t, CLI::App* root);
void AddSpeedtest(Tree& t, CLI::App* root);
void AddSet(Tree& t, CLI::App* root);
void AddShow(Tree& t, CLI::App* root);
void AddUp(Tree& t, CLI::App* root);

}  // namespace tarnvelle::cli
