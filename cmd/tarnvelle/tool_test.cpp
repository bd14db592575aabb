// The tool binary run as a child: exit statuses and the single error line of usage errors, of an
// unreachable daemon and of output that cannot be written, help and version, and the socket
// option's sources.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/exec.h"
#include "fake_daemon_test.h"

namespace tarnvelle::cli {
namespace {

base::CommandResult RunBinary(std::vector<std::string> args, std::string env_socket = "",
                              std::string config = "") {
  std::vector<std::string> argv = {"/usr/bin/env",     "-u", "TARNVELLE_CLUSTER", "-u",
                                   "TARNVELLE_SOCKET", "-u", "TARNVELLE_CONFIG"};
  if (!env_socket.empty()) argv.push_back("TARNVELLE_SOCKET=" + env_socket);
  if (!config.empty()) argv.push_back("TARNVELLE_CONFIG=" + config);
  argv.push_back(TV_TOOL_PATH);
  argv.insert(argv.end(), args.begin(), args.end());
  base::SystemRunner runner;
  auto res = runner.Run({argv, std::chrono::seconds(60), ""});
  EXPECT_TRUE(res) << res.error().text();
  return res ? *res : base::CommandResult{};
}

TEST(ToolTest, UsageErrorsAreOneLineWithStatusOne) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"frobnicate"},
       "tarnvelle: неизвестная команда \"frobnicate\" (справка: tarnvelle --help)\n"},
      {{"show", "nope"},
       "tarnvelle show: неизвестная команда \"nope\" (справка: tarnvelle show --help)\n"},
      {{"show", "candidates"},
       "tarnvelle show candidates: не указан аргумент <name> (справка: tarnvelle show "
       "candidates --help)\n"},
      {{"show", "nodes", "--bogus"},
       "tarnvelle show nodes: неизвестная опция \"--bogus\" (справка: tarnvelle show nodes "
       "--help)\n"},
      {{"ping", "x", "--count", "many"},
       "tarnvelle ping: неверное значение опции --count (справка: tarnvelle ping --help)\n"},
  };
  for (const auto& c : cases) {
    auto r = RunBinary(c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ToolTest, HelpVersionAndBareGroupsSucceed) {
  auto version = RunBinary({"--version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "tarnvelle version 1.0.1~dev-52\n");
  auto root = RunBinary({});
  EXPECT_EQ(root.exit_code, 0);
  EXPECT_EQ(root.out.substr(0, root.out.find('\n')), "управление tarnvelle через локальный демон");
  auto group = RunBinary({"cluster", "requests"});
  EXPECT_EQ(group.exit_code, 0);
  EXPECT_NE(group.out.find("  accept  принять заявку (пиннит SPKI в raft)\n"), std::string::npos);
  auto help = RunBinary({"show", "candidates", "--help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("tarnvelle show candidates [опции] <name>\n"), std::string::npos);
  EXPECT_NE(help.out.find("\n  --plain     без заголовков групп\n"), std::string::npos);
}

TEST(ToolTest, ShellCompletion) {
  auto words = RunBinary({"show", "--generate-shell-completion"});
  EXPECT_EQ(words.exit_code, 0);
  EXPECT_EQ(words.out.substr(0, 12), "dns\ninfo\nclu");
  auto opts = RunBinary({"show", "nodes", "--", "--generate-shell-completion"});
  EXPECT_EQ(opts.out, "--version\n--ext\n--hub\n--spoke\n--cluster\n--socket\n--json\n");
}

TEST(ToolTest, UnreachableDaemon) {
  char tmpl[] = "/tmp/tv-cli-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string sock = dir + "/none.sock";
  for (const auto& args : std::vector<std::vector<std::string>>{
           {"--socket", sock, "show", "nodes"}, {"--socket", sock, "--json", "show", "brief"}}) {
    auto r = RunBinary(args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "локальный демон недоступен: local: dial " + sock +
                         ": connect: no such file or directory\n");
    EXPECT_EQ(r.out, "");
  }
  std::filesystem::remove_all(dir);
}

// The tool run against `d` with its standard output on /dev/full, where every write fails.
base::CommandResult RunIntoFullDevice(const FakeDaemon& d, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/bin/sh",      "-c",    "exec \"$@\" >/dev/full", "sh",
                                   "/usr/bin/env", "-u",    "TARNVELLE_CLUSTER",      TV_TOOL_PATH,
                                   "--socket",     d.path()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto res = base::SystemRunner().Run({argv, std::chrono::seconds(60), ""});
  EXPECT_TRUE(res) << res.error().text();
  return res ? *res : base::CommandResult{};
}

// Output lost on its way to the file fails the command: a freshly exported configuration whose
// client's old key the hub has just replaced must not end as a success with nothing written.
TEST(ToolTest, OutputThatCannotBeWrittenFails) {
  FakeDaemon d;
  d.Answer("forward_admin/Dns", R"({"zone":"z.tarnvelle"})");
  d.Answer("forward_admin/ConfigExport",
           R"({"configs":[{"name":"phone","config":"[Interface]\n","rotated":true}]})");
  const std::string rotated =
      "предупреждение: узел phone — WG-ключ перевыпущен, прежний конфиг больше не работает\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"config", "export", "phone"}, rotated + "запись в stdout не удалась\n"},
      {{"config", "export", "phone", "--qr"}, rotated + "запись в stdout не удалась\n"},
      {{"config", "export", "phone", "--zip"}, rotated + "zip: запись в stdout не удалась\n"},
      {{"--json", "show", "dns"}, "запись в stdout не удалась\n"},
      {{"show", "dns"}, "запись в stdout не удалась\n"},
  };
  for (const auto& c : cases) {
    auto r = RunIntoFullDevice(d, c.args);
    EXPECT_EQ(r.exit_code, 1) << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args.back();
  }
}

TEST(ToolTest, SocketFromOptionEnvironmentOrConfigFile) {
  FakeDaemon d;
  d.Answer("forward_admin/Dns", R"({"zone":"z.tarnvelle"})");
  char tmpl[] = "/tmp/tv-cli-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string conf = dir + "/client.conf";
  std::ofstream(conf) << "TARNVELLE_SOCKET=" << d.path() << "\n";
  const std::string none = dir + "/none.sock";
  EXPECT_EQ(RunBinary({"show", "dns"}, "", conf).out, "z.tarnvelle\n");
  EXPECT_EQ(RunBinary({"show", "dns"}, d.path(), "").out, "z.tarnvelle\n");
  EXPECT_EQ(RunBinary({"--socket", d.path(), "show", "dns"}, none, conf).out, "z.tarnvelle\n");
  auto env_wins = RunBinary({"show", "dns"}, none, conf);
  EXPECT_EQ(env_wins.exit_code, 1);
  EXPECT_NE(env_wins.err.find(none), std::string::npos);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnvelle::cli
