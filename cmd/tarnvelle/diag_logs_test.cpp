// The logs and diag commands: the log viewer's pieces on real files, and the tool binary against a
// small daemon stand-in on a temporary socket.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "config/testing.h"
#include "fake_daemon_test.h"
#include "logs.h"

namespace tarnvelle::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using config::testing::TempDir;

void age(const fs::path& p, std::chrono::seconds ago) {
  timeval tv[2];
  gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= ago.count();
  tv[1] = tv[0];
  ::utimes(p.c_str(), tv);
}

class NoRunner : public base::Runner {
 public:
  base::Result<base::CommandResult> Run(const base::Command& cmd) override {
    calls.push_back(cmd.argv);
    return base::CommandResult{.exit_code = 1};
  }
  std::vector<std::vector<std::string>> calls;
};

TEST(LogViewer, AgesAndJournalArguments) {
  const struct {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {{59900ms, "59с"}, {60s, "1м"},          {3599s, "59м"},
               {3600s, "1ч"},    {47h + 59min, "47ч"}, {48h, "2д"}};
  for (const auto& c : cases) EXPECT_EQ(HumanAge(c.d), c.want);
  EXPECT_EQ(
      JournalArgs(200, "  15m ", true),
      (std::vector<std::string>{"-u", "tarnvelle", "-u", "tarnvelle-agent", "-u", "tarnvelled",
                                "-n", "200", "--no-pager", "--since", "15m", "-f"}));
  EXPECT_EQ(ParseLsofLogPaths("p12\nn/var/lib//x/./tarnvelle.log\nn/a/tarnvelle.log.1\nfcwd\n"),
            std::vector<std::string>{"/var/lib/x/tarnvelle.log"});
}

TEST(LogViewer, SilentFileGivesWayToAFresherArchive) {
  TempDir d;
  const auto log = d.path() / "tarnvelle.log";
  std::ofstream(log) << "old\n";
  std::ofstream(d.path() / "tarnvelle.log.1") << "new\n";
  age(log, 15min);
  age(d.path() / "tarnvelle.log.1", 1min);
  NoRunner runner;
  LogSource s = ActualLogFile({.mode = "file", .file = log.string()}, runner);
  EXPECT_EQ(s.file, log.string() + ".1");
  EXPECT_EQ(s.note, "файл " + log.string() +
                        " молчит (последняя запись 15м назад) — взят самый "
                        "свежий " +
                        log.string() + ".1 (1м)");
  // The daemon's processes are looked up by their exact names only.
  ASSERT_FALSE(runner.calls.empty());
  EXPECT_EQ(runner.calls[0], (std::vector<std::string>{"pgrep", "-x", "tarnvelle-agent"}));

  LogSource missing = ActualLogFile({.mode = "file", .file = (d.path() / "x.1").string()}, runner);
  EXPECT_EQ(missing.note, "файл " + (d.path() / "x.1").string() +
                              " не найден; кандидаты проверены: " + (d.path() / "x.1").string());
}

TEST(LogViewer, TailAndFollowAcrossTruncationAndRotation) {
  TempDir d;
  const auto log = d.path() / "tarnvelle.log";
  {
    std::ofstream f(log);
    for (int i = 1; i <= 5; ++i) f << "line " << i << "\r\n";
  }
  auto t = TailLines(log.string(), 3);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->first, (std::deque<std::string>{"line 3", "line 4", "line 5"}));
  EXPECT_EQ(TailLines(log.string(), -5)->first.size(), 5u);

  auto ctx = base::Context::Background().WithCancel();
  std::ostringstream sink;
  std::atomic<bool> done{false};
  std::thread follower([&] {
    // The follower writes into its own stream; the test reads it only after the follower ends.
    (void)TailLogFile(ctx, sink, log.string(), 1, true);
    done = true;
  });
  auto append = [&](const char* text) {
    std::ofstream f(log, std::ios::app);
    f << text;
  };
  std::this_thread::sleep_for(400ms);
  append("six\n");
  std::this_thread::sleep_for(700ms);
  std::ofstream(log, std::ios::trunc) << "";  // truncated
  std::this_thread::sleep_for(700ms);
  append("after truncate\n");
  std::this_thread::sleep_for(700ms);
  // Rotation: the file moves away and a new, shorter one takes its place.
  fs::rename(log, d.path() / "tarnvelle.log.1");
  std::ofstream(log) << "rot\n";
  std::this_thread::sleep_for(900ms);
  ctx.Cancel();
  follower.join();
  EXPECT_TRUE(done);
  EXPECT_EQ(sink.str(), "line 5\nsix\nafter truncate\nrot\n");
}

// Finds journalctl at a stand-in script and runs it for real.
class StandInRunner : public base::SystemRunner {
 public:
  explicit StandInRunner(std::string journalctl) : journalctl_(std::move(journalctl)) {}
  base::Result<std::string> Find(std::string_view name, base::ToolDirs) override {
    if (name == "journalctl") return journalctl_;
    return base::Failf("exec {}: не найден", name);
  }

 private:
  std::string journalctl_;
};

// An output stream that another thread can watch while the command writes into it.
class WatchedOutput : public std::streambuf {
 public:
  // Waits until the text holds `want` or the writer is done; true for the former.
  bool WaitFor(std::string_view want) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return text_.find(want) != std::string::npos || done_; });
    return !done_;
  }
  void Done() {
    std::lock_guard l(mu_);
    done_ = true;
    cv_.notify_all();
  }
  std::string Text() {
    std::lock_guard l(mu_);
    return text_;
  }

 protected:
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::lock_guard l(mu_);
    text_.append(s, static_cast<size_t>(n));
    cv_.notify_all();
    return n;
  }
  int_type overflow(int_type c) override {
    if (c == traits_type::eof()) return traits_type::not_eof(c);
    char ch = traits_type::to_char_type(c);
    xsputn(&ch, 1);
    return c;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_;
  bool done_ = false;
};

// Following the journal: each line journalctl writes shows at once, while journalctl still runs,
// and its messages go to standard error.
TEST(LogViewer, FollowedJournalShowsLinesWhileJournalctlRuns) {
  TempDir d;
  const auto marker = d.path() / "marker";
  const auto script = d.path() / "journalctl";
  // Prints a line, then waits (a bounded while) for the marker that the test makes only after it
  // saw that line.
  std::ofstream(script) << R"(#!/bin/sh
case "$*" in *" -f") ;; *) echo "not following: $*"; exit 1;; esac
echo first
echo warn >&2
marker="$(dirname "$0")/marker" i=0
while [ ! -e "$marker" ] && [ $i -lt 400 ]; do sleep 0.05; i=$((i+1)); done
if [ -e "$marker" ]; then echo second; else echo 'gave up'; fi
)";
  fs::permissions(script, fs::perms::owner_all);

  auto tree = BuildCLI("/nonexistent/tv.sock");
  std::vector<std::string> args = {"logs", "-f"};
  std::reverse(args.begin(), args.end());
  tree->root().parse(args);
  WatchedOutput watched;
  std::ostream out(&watched);
  std::ostringstream err;
  cli::Run run{base::Context::Background(), tree.get(), tree->root().get_subcommand("logs"), out,
               err};
  StandInRunner runner(script.string());
  base::Status st = base::Ok();
  std::thread viewer([&] {
    st = RunLogs(run, runner);
    watched.Done();
  });
  const bool shown_while_running = watched.WaitFor("first\n");
  std::ofstream(marker) << "";
  viewer.join();
  EXPECT_TRUE(shown_while_running);
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_EQ(watched.Text(), "first\nsecond\n");
  EXPECT_EQ(err.str(), "warn\n");
}

// Run as an unprivileged user (a child that gave up root), a file readable only by root names the
// way out.
TEST(LogViewer, UnreadableFileNamesSudo) {
  TempDir d;
  const auto file = d.path() / "l.log";
  std::ofstream(file) << "x\n";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  fs::permissions(d.path(), fs::perms::all);
  const std::string want =
      "logs: нет прав на " + file.string() + " — запустите с sudo: sudo tarnvelle logs";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && ::setuid(65534) != 0) ::_exit(3);
    std::ostringstream out;
    auto st = TailLogFile(base::Context::Background(), out, file.string(), 10, false);
    ::_exit(!st && st.error().text() == want ? 0 : 1);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the error text differs from: " << want;
}

base::CommandResult tool(std::vector<std::string> args, std::vector<std::string> env = {}) {
  base::Command cmd;
  cmd.argv = {"/usr/bin/env", "TARNVELLE_CLUSTER="};
  for (auto& e : env) cmd.argv.push_back(e);
  cmd.argv.push_back(TV_TOOL_PATH);
  for (auto& a : args) cmd.argv.push_back(a);
  auto r = base::HostRunner().Run(cmd);
  return r ? *r : base::CommandResult{};
}

TEST(DiagCommand, JsonReportCarriesNoSecretAndABundleIsPrivate) {
  TempDir d;
  FakeDaemon daemon;
  daemon.Answer("status", R"({"clusters":[{"name":"lab"}],"pats":[{"token":"tvpat_SECRET1"}]})");
  daemon.Answer("show_diag/config", R"({"node":"alpha","private_key":"PRIVSECRET2"})");
  daemon.Answer("show_diag/dumps", R"({"uapi":{"Hpk":"HPKSECRET3","listen_port":51830}})");
  const std::string sock = daemon.path();
  const std::string data = (d.path() / "data").string();
  auto r = tool({"--socket", sock, "--json", "diag", "--section", "state,dumps,system"},
                {"TARNVELLE_DATA_DIR=" + data, "TARNVELLE_PAT_DEFAULT=PATSECRET4"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* s : {"tvpat_SECRET1", "PRIVSECRET2", "HPKSECRET3", "PATSECRET4"}) {
    EXPECT_EQ(r.out.find(s), std::string::npos) << s;
  }
  // The report's own key order: format, ts, node, sections; name, role, version, os; ok first.
  EXPECT_TRUE(r.out.starts_with(R"({"format":"tarnvelle-diag/1","ts":")")) << r.out.substr(0, 80);
  EXPECT_NE(r.out.find(R"(,"node":{"name":"alpha","role":"hub","version":")"), std::string::npos);
  EXPECT_NE(r.out.find(R"(,"os":"linux"},"sections":{"dumps":{"ok":true,"data":{)"),
            std::string::npos);
  EXPECT_TRUE(r.out.ends_with("}\n"));
  auto j = nlohmann::json::parse(r.out);
  EXPECT_EQ(j["format"], "tarnvelle-diag/1");
  EXPECT_EQ(j["node"]["name"], "alpha");
  EXPECT_EQ(j["node"]["role"], "hub");
  EXPECT_EQ(j["sections"]["dumps"]["data"]["uapi"]["listen_port"], 51830);
  EXPECT_EQ(j["sections"]["state"]["data"]["status"]["pats"], "[REDACTED]");
  EXPECT_TRUE(j["sections"]["state"]["data"]["errors"].contains("hubs"));
  EXPECT_FALSE(j["sections"].contains("logs"));
  // A command missing on this host is that block's error; the section stays whole.
  const std::string raw = j["sections"]["system"]["data"]["raw"];
  EXPECT_TRUE(j["sections"]["system"]["ok"].get<bool>());
  EXPECT_NE(raw.find("== uname -a =="), std::string::npos);
  EXPECT_NE(raw.find("== resolvectl status =="), std::string::npos);

  auto b = tool({"--socket", sock, "diag", "--section", "dumps", "--out", d.path().string() + "/"});
  ASSERT_EQ(b.exit_code, 0) << b.err;
  const std::string prefix = "diag: бандл записан: ";
  ASSERT_TRUE(b.err.starts_with(prefix)) << b.err;
  std::string path = b.err.substr(prefix.size(), b.err.size() - prefix.size() - 1);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0) << path;
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_EQ(b.out, "");

  auto bad = tool({"--socket", sock, "diag", "--window", "2"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("--window: time: missing unit in duration \"2\""), std::string::npos)
      << bad.err;
}

// Without a daemon the command fails at once and collects nothing, even with only sections that
// would not ask the daemon anything.
TEST(DiagCommand, UnreachableDaemonEndsItBeforeCollecting) {
  TempDir d;
  const std::string sock = (d.path() / "none.sock").string();
  const std::string bundles = d.path().string() + "/";
  const std::vector<std::vector<std::string>> cases = {
      {"diag", "--section", "system"},
      {"diag", "--section", "system,logs", "--out", bundles},
      {"--json", "diag", "--no-probe"},
  };
  for (const auto& args : cases) {
    std::vector<std::string> argv = {"--socket", sock};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = tool(argv);
    EXPECT_EQ(r.exit_code, 1) << args.back();
    EXPECT_EQ(r.err, "локальный демон недоступен: local: dial " + sock +
                         ": connect: no such file or directory\n");
    EXPECT_EQ(r.out, "") << args.back();
  }
  EXPECT_TRUE(fs::is_empty(d.path())) << "no bundle is written";
}

// SIGINT inside the trace window: the level goes back once and the command ends without a report.
TEST(DiagCommand, InterruptedTraceWindowPutsTheLevelBack) {
  TempDir d;
  FakeDaemon daemon;
  daemon.Answer("get_settings", R"({"log_level":"info"})");
  daemon.Answer("set_settings", "{}");
  const std::string out_path = (d.path() / "out").string(), err_path = (d.path() / "err").string();
  pid_t pid = ::fork();
  if (pid == 0) {
    if (!std::freopen(out_path.c_str(), "w", stdout) ||
        !std::freopen(err_path.c_str(), "w", stderr))
      ::_exit(126);
    ::execl(TV_TOOL_PATH, TV_TOOL_PATH, "--socket", daemon.path().c_str(), "diag", "--trace",
            "--section", "state", "--window", "10m", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  auto levels = [&] {
    std::vector<std::string> got;
    for (const auto& r : daemon.Requests()) {
      if (r.method == "set_settings") got.push_back(r.params.value("log_level", ""));
    }
    return got;
  };
  // The handler is in place before the level is raised.
  while (levels().empty()) std::this_thread::sleep_for(10ms);
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  std::stringstream err, out;
  err << std::ifstream(err_path).rdbuf();
  out << std::ifstream(out_path).rdbuf();
  EXPECT_NE(err.str().find("прерван"), std::string::npos) << err.str();
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(levels(), (std::vector<std::string>{"trace", "info"}));
}

// A whole trace window (30 s, the shortest) with only the state section: the level is put back
// over a connection of its own, however long the window kept the command silent, and a level
// that cannot be put back fails the command instead of being reported as restored.
TEST(DiagCommand, TraceWindowPutsTheLevelBackOrFails) {
  struct Case {
    const char* why;
    bool one_reply;       // the daemon closes each connection after one reply
    bool refuse_restore;  // set_settings is refused once the level is raised
    int exit_code;
    std::string err_has, err_lacks;
  };
  const std::vector<Case> cases = {
      {"each connection is closed after one reply, as after 25 s of silence", true, false, 0,
       "diag: trace: info → info (окно 30с)\n", "возврат"},
      {"the daemon refuses the restore", false, true, 1,
       "возврат log_level: local: store: read-only", "info → info"},
  };
  std::vector<std::unique_ptr<FakeDaemon>> daemons;
  std::vector<base::CommandResult> results(cases.size());
  std::vector<std::thread> runs;
  std::atomic<size_t> finished = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    auto& d = *daemons.emplace_back(std::make_unique<FakeDaemon>());
    if (cases[i].one_reply) d.CloseAfterEachReply();
    d.Answer("get_settings", R"({"log_level":"info"})");
    d.Answer("set_settings", "{}");
    runs.emplace_back([&, i, sock = d.path()] {
      base::Command cmd{.argv = {"/usr/bin/env", "TARNVELLE_CLUSTER=", TV_TOOL_PATH, "--socket",
                                 sock, "diag", "--trace", "--section", "state", "--window", "30s"},
                        .timeout = 60s};
      auto r = base::HostRunner().Run(cmd);
      if (r) results[i] = *r;
      ++finished;
    });
  }
  auto levels = [&](size_t i) {
    std::vector<std::string> got;
    for (const auto& r : daemons[i]->Requests()) {
      if (r.method == "set_settings") got.push_back(r.params.value("log_level", ""));
    }
    return got;
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    if (!cases[i].refuse_restore) continue;
    while (levels(i).empty() && finished < cases.size()) std::this_thread::sleep_for(10ms);
    daemons[i]->Refuse("set_settings", "local: store: read-only");
  }
  for (auto& t : runs) t.join();
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto& r = results[i];
    EXPECT_EQ(r.exit_code, c.exit_code) << c.why << ": " << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << c.why << ": " << r.err;
    EXPECT_EQ(r.err.find(c.err_lacks), std::string::npos) << c.why << ": " << r.err;
    EXPECT_EQ(levels(i), (std::vector<std::string>{"trace", "info"})) << c.why;
  }
}

TEST(LogsCommand, PathOnlyNamesTheSource) {
  auto r = tool({"--socket", "/nonexistent/tv.sock", "logs", "--path", "--file", "/no/such.log"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "/no/such.log\n");
  auto j = tool({"--socket", "/nonexistent/tv.sock", "logs", "--path"});
  EXPECT_EQ(j.out, "journal: tarnvelle, tarnvelle-agent, tarnvelled\n");
}

}  // namespace
}  // namespace tarnvelle::cli
