#include "app.h"

#include <fmt/format.h>

#include <algorithm>
#include <iostream>

#include "base/text.h"
#include "config/config.h"
#include "help.h"
#include "json_out.h"

namespace tarnvelle::cli {
namespace {

// The tool's own texts of the entry.
constexpr char kRootUsage[] = "управление tarnvelle через локальный демон";
constexpr char kClusterUsage[] = "имя кластера (без флага — default)";
constexpr char kSocketUsage[] = "unix-socket демона";
constexpr char kJsonUsage[] = "сырой JSON-вывод для скриптов";
constexpr char kDaemonUnreachable[] = "локальный демон недоступен";
constexpr char kNoClusters[] = "нет подключённых кластеров";
constexpr char kStdoutFailed[] = "запись в stdout не удалась";

std::string OptionNames(const std::string& name, const std::string& alias) {
  return alias.empty() ? "--" + name : "-" + alias + ",--" + name;
}

}  // namespace

Tree::Tree() : root_(std::make_unique<CLI::App>(kRootUsage, "tarnvelle")) {
  root_->set_help_flag("-h,--help", kHelpUsage);
  root_->set_version_flag("-v,--version", kVersion, kVersionUsage);
  // Global options are declared on the root and read from every command.
  root_->fallthrough();
  root_->require_subcommand(0, 1);
  Add(nullptr, root_.get(), kRootUsage, "", nullptr);
}

Tree::Info& Tree::Add(CLI::App* parent, CLI::App* app, const std::string& usage,
                      const std::string& args_usage, Action action) {
  if (parent) info_.at(parent).children.push_back(app);
  Info& info = info_[app];
  info.usage = usage;
  info.args_usage = args_usage;
  info.action = std::move(action);
  return info;
}

CLI::App* Tree::Group(CLI::App* parent, const std::string& name, const std::string& usage) {
  CLI::App* app = parent->add_subcommand(name, usage);
  app->require_subcommand(0, 1);
  Add(parent, app, usage, "", nullptr);
  return app;
}

CLI::App* Tree::Command(CLI::App* parent, const std::string& name, const std::string& usage,
                        const std::string& args_usage, Action action) {
  CLI::App* app = parent->add_subcommand(name, usage);
  Add(parent, app, usage, args_usage, std::move(action));
  return app;
}

Tree::Opt& Tree::NewOpt(CLI::App* app, const std::string& name, const std::string& alias,
                        Kind kind) {
  Opt& o = info_.at(app).opts.emplace_back();
  o.name = name;
  o.alias = alias;
  o.kind = kind;
  return o;
}

void Tree::Text(CLI::App* app, const std::string& name, const std::string& def,
                const std::string& usage, const std::string& alias) {
  Opt& o = NewOpt(app, name, alias, Kind::kText);
  o.def = def;
  o.usage = usage;
  o.text = &texts_.emplace_back(def);
  o.opt = app->add_option(OptionNames(name, alias), *o.text, usage);
}

void Tree::Switch(CLI::App* app, const std::string& name, const std::string& usage,
                  const std::string& alias) {
  Opt& o = NewOpt(app, name, alias, Kind::kSwitch);
  o.usage = usage;
  o.on = &switches_.emplace_back(false);
  o.opt = app->add_flag(OptionNames(name, alias), *o.on, usage);
}

void Tree::Int(CLI::App* app, const std::string& name, int64_t def, const std::string& usage,
               const std::string& alias) {
  Opt& o = NewOpt(app, name, alias, Kind::kInt);
  o.def = std::to_string(def);
  o.usage = usage;
  o.number = &ints_.emplace_back(def);
  o.opt = app->add_option(OptionNames(name, alias), *o.number, usage);
}

void Tree::TextList(CLI::App* app, const std::string& name, const std::string& usage) {
  Opt& o = NewOpt(app, name, "", Kind::kTexts);
  o.usage = usage;
  o.list = &lists_.emplace_back();
  o.opt = app->add_option(OptionNames(name, ""), *o.list, usage)->allow_extra_args(false);
}

void Tree::Positional(CLI::App* app, const std::string& name, bool required, bool many) {
  Arg& a = info_.at(app).args.emplace_back();
  a.name = name;
  a.required = required;
  a.many = many;
  if (many) {
    a.list = &lists_.emplace_back();
    a.opt = app->add_option(name, *a.list);
  } else {
    a.text = &texts_.emplace_back();
    a.opt = app->add_option(name, *a.text);
  }
  if (required) a.opt->required();
}

const Tree::Info& Tree::InfoOf(const CLI::App* app) const { return info_.at(app); }

const Tree::Opt* Tree::FindOpt(const CLI::App* app, const std::string& name) const {
  for (; app; app = app->get_parent()) {
    for (const auto& o : info_.at(app).opts) {
      if (o.name == name) return &o;
    }
  }
  return nullptr;
}

const Tree::Arg* Tree::FindArg(const CLI::App* app, const std::string& name) const {
  for (const auto& a : info_.at(app).args) {
    if (a.name == name) return &a;
  }
  return nullptr;
}

std::string Tree::Path(const CLI::App* app) {
  std::vector<std::string> names;
  for (; app; app = app->get_parent()) names.push_back(app->get_name());
  std::string path;
  for (auto it = names.rbegin(); it != names.rend(); ++it) path += (path.empty() ? "" : " ") + *it;
  return path;
}

std::string GetStr(const Run& run, const std::string& name) {
  const Tree::Opt* o = run.tree->FindOpt(run.cmd, name);
  return o && o->kind == Tree::Kind::kText ? *o->text : std::string();
}

bool GetBool(const Run& run, const std::string& name) {
  const Tree::Opt* o = run.tree->FindOpt(run.cmd, name);
  return o && o->kind == Tree::Kind::kSwitch && *o->on;
}

int64_t GetInt(const Run& run, const std::string& name) {
  const Tree::Opt* o = run.tree->FindOpt(run.cmd, name);
  return o && o->kind == Tree::Kind::kInt ? *o->number : 0;
}

std::vector<std::string> GetStrings(const Run& run, const std::string& name) {
  const Tree::Opt* o = run.tree->FindOpt(run.cmd, name);
  return o && o->kind == Tree::Kind::kTexts ? *o->list : std::vector<std::string>();
}

bool Given(const Run& run, const std::string& name) {
  const Tree::Opt* o = run.tree->FindOpt(run.cmd, name);
  return o && o->opt->count() > 0;
}

std::string GetArg(const Run& run, const std::string& name) {
  const Tree::Arg* a = run.tree->FindArg(run.cmd, name);
  return a && a->text ? *a->text : std::string();
}

std::vector<std::string> GetArgs(const Run& run, const std::string& name) {
  const Tree::Arg* a = run.tree->FindArg(run.cmd, name);
  return a && a->list ? *a->list : std::vector<std::string>();
}

base::Result<std::unique_ptr<localcli::Local>> LocalFor(const Run& run) {
  auto cl = localcli::LocalConnect(GetStr(run, "socket"));
  if (!cl) return base::Fail(cl.error().Wrap(kDaemonUnreachable));
  return cl;
}

base::Result<Json> FwdAdmin(const Run& run, localcli::Local& cl, const std::string& method,
                            Json args) {
  if (!args.is_object()) args = Json::object();
  if (const std::string cluster = GetStr(run, "cluster"); !cluster.empty()) {
    args["__cluster"] = cluster;
  }
  return cl.ForwardAdmin(run.ctx, method, args);
}

Json AdminResult(const Json& reply) {
  const Json* r = Field(reply, "result");
  return r && r->is_object() ? *r : Json();
}

base::Result<Json> CallLocal(const Run& run, const std::string& method, const Json& params) {
  auto cl = LocalFor(run);
  if (!cl) return base::Fail(cl.error());
  auto answer = (*cl)->Call(run.ctx, method, params);
  (void)(*cl)->Close();
  return answer;
}

base::Result<Json> CallAdmin(const Run& run, const std::string& method, Json args) {
  auto cl = LocalFor(run);
  if (!cl) return base::Fail(cl.error());
  auto reply = FwdAdmin(run, **cl, method, std::move(args));
  (void)(*cl)->Close();
  if (!reply) return base::Fail(reply.error());
  return AdminResult(*reply);
}

// A command that sends its `name` and prints one line naming it, --json or not.
Action NamedAction(bool admin, std::string method, const char* line) {
  return [admin, method, line](Run& run) -> base::Status {
    const std::string name = GetArg(run, "name");
    const Json args = {{"name", name}};
    auto done = admin ? CallAdmin(run, method, args) : CallLocal(run, method, args);
    if (!done) return base::Fail(done.error());
    run.out << fmt::format(fmt::runtime(line), Safe(name));
    return base::Ok();
  };
}

base::Status PrintAnswer(const Run& run, const base::Result<Json>& answer, const char* line,
                         const char* field) {
  if (!answer) return base::Fail(answer.error());
  if (GetBool(run, "json")) return PrintJSON(run.out, *answer);
  run.out << fmt::format(fmt::runtime(line), Safe(Str(*answer, field)));
  return base::Ok();
}

base::Result<Clusters> ResolveClusters(const Run& run, localcli::Local& cl) {
  Clusters c;
  if (const std::string flag = GetStr(run, "cluster"); !flag.empty()) {
    c.names.push_back(flag);
    return c;
  }
  auto answer = cl.Call(run.ctx, "list_clusters", Json::object());
  if (!answer) return base::Fail(answer.error());
  c.names = Texts(*answer, "clusters");
  if (c.names.empty()) return base::Fail(kNoClusters);
  c.several = c.names.size() > 1;
  return c;
}

std::unique_ptr<Tree> BuildCLI(const std::string& socket_default) {
  auto t = std::make_unique<Tree>();
  CLI::App* root = &t->root();
  t->Text(root, "cluster", "", kClusterUsage);
  t->Text(root, "socket", socket_default, kSocketUsage);
  t->Switch(root, "json", kJsonUsage);
  AddAuth(*t, root);
  AddCluster(*t, root);
  AddConfig(*t, root);
  AddDiag(*t, root);
  AddLogs(*t, root);
  AddDown(*t, root);
  AddIdentity(*t, root);
  AddObfuscation(*t, root);
  AddPeers(*t, root);
  AddPing(*t, root);
  AddSpeedtest(*t, root);
  AddSet(*t, root);
  AddShow(*t, root);
  AddUp(*t, root);
  return t;
}

namespace {

// The command the parser selected: the deepest one it entered.
const CLI::App* Selected(const CLI::App& root) {
  const CLI::App* app = &root;
  while (!app->get_subcommands().empty()) app = app->get_subcommands().front();
  return app;
}

}  // namespace

int RunTool(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  auto tree = BuildCLI(config::Get(config::ClientLoad(), "TARNVELLE_SOCKET", kDefaultSocket));
  CLI::App& root = tree->root();
  if (!args.empty() && args.back() == kCompletionFlag) {
    PrintCompletion(out, *tree, std::vector<std::string>(args.begin(), args.end() - 1));
    return 0;
  }
  std::vector<std::string> reversed(args.rbegin(), args.rend());
  try {
    root.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    PrintHelp(out, *tree, Selected(root));
    return 0;
  } catch (const CLI::CallForAllHelp&) {
    PrintHelp(out, *tree, Selected(root));
    return 0;
  } catch (const CLI::CallForVersion&) {
    out << VersionText() << '\n';
    return 0;
  } catch (const CLI::ParseError& e) {
    err << Safe(UsageError(*tree, root, Selected(root), e)) << '\n';
    return 1;
  }
  const CLI::App* cmd = Selected(root);
  const Tree::Info& info = tree->InfoOf(cmd);
  if (!info.action) {
    PrintHelp(out, *tree, cmd);
    return 0;
  }
  Run run{base::Context::Background(), tree.get(), cmd, out, err};
  base::Status st;
  try {
    st = info.action(run);
  } catch (const std::exception& e) {
    st = base::Fail(e.what());
  }
  out.flush();
  if (!st) {
    err << Safe(st.error().text()) << '\n';
    return 1;
  }
  // Output that did not reach its file (a full disk, /dev/full) is the run's failure: the
  // configuration of a client whose key the hub has just replaced may be in it.
  if (!out) {
    err << kStdoutFailed << '\n';
    return 1;
  }
  return 0;
}

int Main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return RunTool(args, std::cout, std::cerr);
}

}  // namespace tarnvelle::cli
