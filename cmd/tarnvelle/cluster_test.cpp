// The cluster commands and the cluster-level settings against the daemon stand-in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "fake_daemon_test.h"
#include "values.h"

namespace tarnvelle::cli {
namespace {

namespace fs = std::filesystem;

// Runs the command-line tool against a FakeDaemon that answers or refuses by request name and
// records what it was sent. The tests compare the exit code, both output streams and the recorded
// requests; HelpNeedsNoDaemon alone runs without a daemon. Forwarded operations are scripted as
// "forward_admin/<op>", and their own parameters sit one level down, under "args", which
// LastParams unwraps so that local and forwarded requests are compared alike. It reads the last
// record, so at least one request must have been made.
Json LastParams(FakeDaemon& d) {
  auto r = d.Requests().back();
  return r.method == "forward_admin" ? r.params["args"] : r.params;
}

TEST(ClusterCommands, InitReadsTheSeedAsTheCallingUser) {
  FakeDaemon d;
  d.Answer("cluster_init", R"({"ok":true,"cluster":"a"})");
  auto r = RunToolAt(d, {"cluster", "init", "a"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "кластер инициализирован: a\n");
  EXPECT_EQ(LastParams(d), Json::parse(R"({"name":"a"})"));

  // The process id in the name keeps test processes that run side by side from sharing the file.
  const fs::path seed =
      fs::temp_directory_path() / ("tv-seed-" + std::to_string(::getpid()) + ".conf");
  // The temporary stream is destroyed at the end of this statement, which writes out and closes
  // the file before the tool reads it.
  std::ofstream(seed) << "TARNVELLE_EXIT_K=4\n";
  r = RunToolAt(d, {"cluster", "init", "a", "--cluster-config", seed.string(), "--node-id", "h1"});
  // Removed before the assertion, which returns on failure and would leave the file behind. The
  // next case also needs this path to be gone.
  fs::remove(seed);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(LastParams(d), Json::parse(R"({"name":"a","node_id":"h1",
                                           "cluster_config_text":"TARNVELLE_EXIT_K=4\n"})"));

  // An unreadable seed is an error here rather than a silent bootstrap with defaults.
  const size_t sent = d.Requests().size();
  r = RunToolAt(d, {"cluster", "init", "a", "--cluster-config", seed.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "cluster init: " + seed.string() + ": No such file or directory\n");
  EXPECT_EQ(d.Requests().size(), sent);
  // Nor is a path that is no regular file: read as one it gives an empty seed.
  for (const std::string& odd : {fs::temp_directory_path().string(), std::string("/dev/null")}) {
    r = RunToolAt(d, {"cluster", "init", "a", "--cluster-config", odd});
    EXPECT_EQ(r.exit_code, 1) << odd;
    EXPECT_EQ(r.err, "cluster init: " + odd + ": не обычный файл\n");
    EXPECT_EQ(d.Requests().size(), sent) << odd;
  }

  // A refusal by the daemon is printed word for word on the error stream, and nothing may appear
  // on standard output.
  d.Refuse("cluster_init", "cluster init: кластер уже инициализирован (\"a\")");
  r = RunToolAt(d, {"cluster", "init", "a"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "cluster init: кластер уже инициализирован (\"a\")\n");
  EXPECT_EQ(r.out, "");
}

TEST(ClusterCommands, RequestsAndTheirLines) {
  FakeDaemon d;
  // There is no token in this answer, so the expected invite text ends right after "join ".
  d.Answer("forward_admin/ClusterInvite", R"({})");
  // The id differs from the token "T" in the cases below, so the printed line shows which of the
  // two the command uses.
  d.Answer("cluster_join", R"({"member_id":"hub2"})");
  d.Answer("cluster_leave", R"({"cluster":"lab"})");
  for (const char* op :
       {"ClusterRemove", "ClusterTransferLeader", "ClusterAccept", "ClusterDeny"}) {
    d.Answer(std::string("forward_admin/") + op, R"({"ok":true})");
  }
  d.Answer("set_default_cluster", R"({"ok":true})");
  // A null `out` skips the output check; the parameters are compared in every case. Under --json,
  // remove, leader and default still print their line, while deny prints nothing. The join case
  // passes --role and expects only the token to be sent.
  const struct {
    std::vector<std::string> args;
    const char* out;
    const char* params;
  } cases[] = {
      {{"cluster", "add", "hub2", "--role", "observer"},
       "cluster-инвайт для hub2:\n  tarnvelle cluster join \n",
       R"({"name":"hub2","role":"observer"})"},
      {{"cluster", "add", "hub2"}, nullptr, R"({"name":"hub2","role":"hub"})"},
      {{"cluster", "join", "T", "--role", "observer"},
       "заявка кластера: hub2 (ждёт accept на лидере)\n",
       R"({"token":"T"})"},
      {{"cluster", "leave", "lab"}, "узел выведен из кластера: lab\n", R"({"name":"lab"})"},
      {{"--json", "cluster", "remove", "h3"}, "серверный узел удалён: h3\n", R"({"name":"h3"})"},
      {{"--json", "cluster", "leader", "h2"}, "лидерство передано: h2\n", R"({"name":"h2"})"},
      {{"--json", "cluster", "default", "b"}, "default кластер: b\n", R"({"name":"b"})"},
      {{"cluster", "requests", "accept", "h4"}, "заявка h4: принята\n", R"({"id":"h4"})"},
      {{"cluster", "requests", "deny", "h4"}, "заявка h4: отклонена\n", R"({"id":"h4"})"},
      {{"--json", "cluster", "requests", "deny", "h4"}, "", R"({"id":"h4"})"},
  };
  for (const auto& c : cases) {
    auto r = RunToolAt(d, c.args);
    // Stops at the first failure: a command that sent nothing would otherwise be compared with the
    // request of the case before it.
    ASSERT_EQ(r.exit_code, 0) << c.args[1] << r.err;
    if (c.out) EXPECT_EQ(r.out, c.out) << c.args[1];
    EXPECT_EQ(LastParams(d), Json::parse(c.params)) << c.args[1];
  }
}

TEST(ClusterCommands, LeaveSaysWhenTheHubKeptTheNode) {
  FakeDaemon d;
  d.Answer("cluster_leave",
           R"({"ok":true,"cluster":"lab","hub_removed":false,"warning":"нет соединения с хабом"})");
  auto kept = RunToolAt(d, {"cluster", "leave", "lab"});
  // The node has left locally, so the command succeeds even though the hub kept its entry.
  EXPECT_EQ(kept.exit_code, 0);
  EXPECT_EQ(kept.out, "узел выведен из кластера: lab\n");
  EXPECT_EQ(kept.err, "внимание: хаб не удалил узел — нет соединения с хабом\n");

  // Replaces the earlier answer for the same request. Now that hub_removed is true, the error
  // stream must stay empty.
  d.Answer("cluster_leave", R"({"ok":true,"cluster":"lab","hub_removed":true})");
  auto removed = RunToolAt(d, {"cluster", "leave", "lab"});
  EXPECT_EQ(removed.out, "узел выведен из кластера: lab\n");
  EXPECT_EQ(removed.err, "");
}

TEST(ClusterCommands, ClusterAndRequestTables) {
  FakeDaemon d;
  d.Answer("list_clusters", R"({"clusters":["a","b"],"default":"b"})");
  d.Answer("forward_admin/ClusterRequests", R"({"requests":[]})");
  // The last column is padded as well: 7 + 2 + 7 gives 16 characters in each line. Widths count
  // characters and not bytes, or the Cyrillic header would push the columns apart.
  EXPECT_EQ(RunToolAt(d, {"cluster", "ls"}).out,
            "КЛАСТЕР  DEFAULT\na               \nb        *      \n");
  auto q = RunToolAt(d, {"--cluster", "lab", "cluster", "requests", "list"});
  EXPECT_EQ(q.out, "(нет заявок)\n");
  // The global --cluster option reaches the forwarded operation as an extra "__cluster" argument.
  EXPECT_EQ(d.Requests().back().params["args"]["__cluster"], "lab");

  d.Answer("list_clusters", R"({"clusters":[]})");
  // The 5 at the end of the list is not a request object. It must not keep the row of hub2 from
  // being printed.
  d.Answer("forward_admin/ClusterRequests",
           R"({"requests":[{"id":"hub2","name":"hub2","role":"hub","endpoint":"[2001:db8::2]:443",
               "cluster":"lab"},5]})");
  EXPECT_EQ(RunToolAt(d, {"cluster", "ls"}).out, "(нет подключённых кластеров)\n");
  auto t = RunToolAt(d, {"cluster", "requests", "list"});
  EXPECT_NE(t.out.find("ID    ROLE  ENDPOINT           CLUSTER\n"), std::string::npos) << t.out;
  EXPECT_NE(t.out.find("hub2  hub   [2001:db8::2]:443  lab    \n"), std::string::npos) << t.out;
}

// The socket path does not exist, so any attempt to connect would make the command fail.
TEST(ClusterConfig, HelpNeedsNoDaemon) {
  base::Command cmd{
      .argv = {TV_TOOL_PATH, "--socket", "/nonexistent/tv.sock", "cluster", "config", "set"}};
  auto r = *base::HostRunner().Run(cmd);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("Кластерные параметры (cluster-level")) << r.out;
  const size_t chains = r.out.find("TARNVELLE_CHAINS_SUPPORT");
  ASSERT_NE(chains, std::string::npos);
  // Keys are listed in byte order, where "S" comes before "_", so CHAINS_SUPPORT stands ahead of
  // the CHAIN_ keys.
  EXPECT_LT(chains, r.out.find("TARNVELLE_CHAIN_COOLDOWN_S"));
  const size_t probe = r.out.find("TARNVELLE_CHAIN_PROBE_ADDR ");
  const std::string line = r.out.substr(probe, r.out.find('\n', probe) - probe);
  EXPECT_NE(line.find(" dynamic    (default выключено)     внешний адрес для ICMP-проб "),
            std::string::npos)
      << line;
  // Four lines of heading, one table header, 37 keys and four lines of footer. Adding or removing
  // a cluster-level key changes the 37.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 4 + 1 + 37 + 4);

  // With --help the same command must show the long usage text and not the table of keys.
  cmd.argv.push_back("--help");
  auto h = *base::HostRunner().Run(cmd);
  EXPECT_TRUE(
      h.out.starts_with("cluster config set <KEY> <VALUE> [--prepare]   — подготовить "
                        "новое значение (двухфазный commit)\n"))
      << h.out;
  EXPECT_NE(h.out.find("только bootstrap/seed.\n\n"), std::string::npos) << h.out;
}

TEST(ClusterConfig, SetPreparesAndCommitsByCategory) {
  FakeDaemon d;
  d.Answer("forward_admin/ClusterConfigSet", R"({"ok":true,"message":"готово"})");
  // Counts since the start of the test, so the expected totals below add up: 2, then 3, then 4.
  auto count = [&] {
    size_t n = 0;
    for (const auto& k : d.Keys()) n += k == "forward_admin/ClusterConfigSet";
    return n;
  };
  auto r = RunToolAt(d, {"cluster", "config", "set", "TARNVELLE_EXIT_K", "4"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "готово\n");
  auto reqs = d.Requests();
  // A dynamic key takes two requests, the prepare with the value and then the commit without it.
  // The assertion guards the indexing below.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].params["args"],
            Json::parse(R"({"key":"TARNVELLE_EXIT_K","value":"4","prepare":true})"));
  EXPECT_EQ(reqs[1].params["args"], Json::parse(R"({"key":"TARNVELLE_EXIT_K","prepare":false})"));

  // The same dynamic key with --prepare adds one request and not two, so the total goes from 2 to
  // 3.
  r = RunToolAt(d, {"cluster", "config", "set", "TARNVELLE_EXIT_K", "4", "--prepare"});
  EXPECT_EQ(count(), 3u);
  // This key is not dynamic: only the prepare is sent, and the output ends with the command that
  // commits it.
  r = RunToolAt(d, {"cluster", "config", "set", "TARNVELLE_WG_SUBNET", "10.50.0.0/24"});
  EXPECT_EQ(count(), 4u);
  EXPECT_EQ(r.out,
            "готово\nпосле stage всех узлов: cluster config set TARNVELLE_WG_SUBNET --commit\n");
  // The JSON form has no hint after it, so the output is one document.
  r = RunToolAt(d, {"--json", "cluster", "config", "set", "TARNVELLE_WG_SUBNET", "10.50.0.0/24"});
  EXPECT_EQ(r.out, "{\"message\":\"готово\",\"ok\":true}\n");

  d.Refuse("forward_admin/ClusterConfigSet",
           "cluster config: нет подготовленного значения (сначала set TARNVELLE_WG_SUBNET <value> "
           "--prepare)");
  // The "x" must not reach the daemon, because with --commit the value is ignored.
  r = RunToolAt(d, {"cluster", "config", "set", "TARNVELLE_WG_SUBNET", "x", "--commit"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(LastParams(d), Json::parse(R"({"key":"TARNVELLE_WG_SUBNET","prepare":false})"));
  EXPECT_TRUE(r.err.starts_with("cluster config: нет подготовленного значения")) << r.err;

  // The refusal scripted above is still in place, but the expected text is the tool's own: it
  // stops before the prepare is sent.
  r = RunToolAt(d, {"cluster", "config", "set", "TARNVELLE_EXIT_K"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "cluster config set: нужен <value> (или --commit для коммита подготовленного)\n");
}

TEST(ClusterConfig, GetOneKeyAndAll) {
  FakeDaemon d;
  // One answer covers the cases: EXIT_DEFAULT has a value, EXIT_K has only a pending one, and NOPE
  // is in neither object.
  d.Answer("forward_admin/ClusterConfigGet",
           R"({"values":{"TARNVELLE_EXIT_DEFAULT":"allow"},"next":{"TARNVELLE_EXIT_K":"5"},
               "version":7})");
  EXPECT_EQ(RunToolAt(d, {"cluster", "config", "get", "TARNVELLE_EXIT_K"}).out,
            "TARNVELLE_EXIT_K: не задан (по умолчанию: 3; version 7)\n"
            "  pending: 5 (ждёт commit)\n");
  EXPECT_EQ(RunToolAt(d, {"cluster", "config", "get", "TARNVELLE_EXIT_DEFAULT"}).out,
            "TARNVELLE_EXIT_DEFAULT=allow (version 7)\n");
  EXPECT_EQ(RunToolAt(d, {"cluster", "config", "get", "NOPE"}).out,
            "NOPE: (не задан; version 7)\n");
  auto all = RunToolAt(d, {"cluster", "config", "get"});
  ASSERT_TRUE(all.out.starts_with("cluster config (version 7)\nKEY ")) << all.out;
  // Cuts out the table row of a key. The added space ends the name, so a longer key with the same
  // beginning cannot match. A key that is not in the output makes substr throw, which fails the
  // test.
  auto line = [&](const std::string& key) {
    const size_t at = all.out.find(key + " ");
    return all.out.substr(at, all.out.find('\n', at) - at);
  };
  EXPECT_NE(line("TARNVELLE_EXIT_FACTOR").find("(default 1.5)"), std::string::npos);
  // The pending 5 stands after the category, apart from the value column, which still shows the
  // default.
  EXPECT_NE(line("TARNVELLE_EXIT_K").find(" dynamic    5 "), std::string::npos)
      << line("TARNVELLE_EXIT_K");
  EXPECT_NE(line("TARNVELLE_EXIT_DEFAULT").find(" allow "), std::string::npos);
}

}  // namespace
}  // namespace tarnvelle::cli
