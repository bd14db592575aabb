// The real `tarnvelled serve` as a child process on temporary paths and loopback ports, driven
// through its local socket with the tool's client library and through gRPC.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/client.h"
#include "api/invite.h"
#include "api/tls.h"
#include "base/exec.h"
#include "base/testing.h"
#include "config/testing.h"
#include "localcli/conn.h"
#include "localcli/local.h"
#include "pki/identity.h"

namespace tarnvelle {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using localcli::Json;

std::string ReadFile(const std::string& path) { return config::testing::TempDir::Read(path); }

// One daemon child with its own data directory, socket, gRPC port and debug port.
class Daemon {
 public:
  // Everything of the daemon lives in `dir`, which must exist.
  Daemon(const std::string& dir, int grpc_port, int debug_port)
      : data_(dir + "/data"),
        socket_(dir + "/tarnvelled.sock"),
        log_(dir + "/daemon.log"),
        listen_("127.0.0.1:" + std::to_string(grpc_port)),
        pprof_("127.0.0.1:" + std::to_string(debug_port)) {}
  ~Daemon() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  // Starts the child; `extra` are further serve options.
  void Start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {TARNVELLED_BIN, "serve",    "-data-dir", data_,      "-socket",
                                     socket_,        "-listen",  listen_,     "-pprof",   pprof_,
                                     "-hub-name",    "hub-test", "-hub-ip",   "127.0.0.1"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = ::fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("TARNVELLE_LOG_FILE", "0", 1);
      ::setenv("OSTYPE", "linux", 1);
      ::setenv("TARNVELLE_RAFT_LISTEN", "", 1);
      // ufw keeps its rules in /etc, which no namespace separates.
      ::setenv("TARNVELLE_UFW", "off", 1);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
  }

  // Waits until the socket answers "status"; false when the child ended or 20 s passed.
  bool WaitReady() {
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_ = status;
        return false;
      }
      if (auto l = localcli::LocalConnect(socket_)) {
        if ((*l)->Call(base::Context::Background(), "status", Json::object())) return true;
      }
    }
    return false;
  }

  // Sends `sig` and waits at most `limit` for the exit; the wait status, or -1 on time-out.
  int Signal(int sig, std::chrono::seconds limit) {
    ::kill(pid_, sig);
    return Wait(limit);
  }
  int Wait(std::chrono::seconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      int status = 0;
      if (pid_ < 0) return exit_;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exit_ = status;
        return status;
      }
    }
    return -1;
  }

  base::Result<Json> Call(const std::string& method, const Json& params = Json::object()) {
    auto l = localcli::LocalConnect(socket_);
    if (!l) return base::Fail(l.error());
    return (*l)->Call(base::Context::Background(), method, params);
  }

  const std::string& data() const { return data_; }
  const std::string& socket() const { return socket_; }
  const std::string& listen() const { return listen_; }
  const std::string& pprof() const { return pprof_; }
  std::string Log() const { return ReadFile(log_); }

 private:
  std::string data_, socket_, log_, listen_, pprof_;
  pid_t pid_ = -1;
  int exit_ = -1;
};

TEST(ServeCommand, OptionErrorsEndWithTwoAndHelpWithZero) {
  auto run = [](std::vector<std::string> args) {
    args.insert(args.begin(), {TARNVELLED_BIN, "serve"});
    auto r = base::HostRunner().Run({args, 30s});
    EXPECT_TRUE(r);
    return r ? *r : base::CommandResult{};
  };
  auto bad = run({"-no-such-option"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_NE(bad.err.find("flag provided but not defined: -no-such-option"), std::string::npos)
      << bad.err;
  EXPECT_NE(bad.err.find("  -raft-listen string"), std::string::npos);
  auto poll = run({"-poll", "5"});
  EXPECT_EQ(poll.exit_code, 2);
  auto help = run({"-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_NE(help.out.find("Usage of serve:"), std::string::npos);
  EXPECT_NE(help.out.find("каталог данных"), std::string::npos);
}

class ServeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cluster_ = "it" + std::to_string(::getpid());
    d_ = std::make_unique<Daemon>(dir_.path().string(), base::testing::FreeLoopbackPort(),
                                  base::testing::FreeLoopbackPort());
    d_->Start();
    ASSERT_TRUE(d_->WaitReady()) << d_->Log();
  }

  // The Admin service's NetworkStatus of the cluster, called with the profile's administrator
  // certificate; the daemon is the only server it accepts.
  base::Result<v1::NetworkStatusResponse> NetworkStatus() {
    const std::string prof = d_->data() + "/clusters/" + cluster_;
    auto admin = pki::Parse(ReadFile(prof + "/admin.cert"), prof + "/admin.key");
    if (!admin) return base::Fail(admin.error());
    std::string pin = api::PinHexFromPEM(ReadFile(d_->data() + "/identity.cert"));
    auto c = api::DialPinned(d_->listen(), pin, *admin);
    if (!c) return base::Fail(c.error());
    (*c)->SetCluster(cluster_);
    auto r = (*c)->Call(base::Context::Background().WithTimeout(10s),
                        &v1::Admin::Stub::NetworkStatus, v1::NetworkStatusRequest());
    (void)(*c)->Close();
    return r;
  }

  // Runs `sql` on the profile's state store beside the running daemon.
  bool Exec(const std::string& sql) {
    sqlite3* db = nullptr;
    const std::string path = d_->data() + "/clusters/" + cluster_ + "/state.db";
    bool ok = sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    if (ok) {
      sqlite3_busy_timeout(db, 5000);
      ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_close(db);
    return ok;
  }

  config::testing::TempDir dir_;
  std::string cluster_;
  std::unique_ptr<Daemon> d_;
};

TEST_F(ServeTest, ClusterInitServesGrpcAdminEventsReachSubscribersAndLeaveRemovesIt) {
  auto init = d_->Call("cluster_init", {{"name", cluster_}});
  ASSERT_TRUE(init) << init.error().text() << d_->Log();
  EXPECT_EQ((*init)["cluster"], cluster_);
  EXPECT_EQ((*init)["ok"], true);

  auto again = d_->Call("cluster_init", {{"name", cluster_}});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "cluster init: кластер \"" + cluster_ + "\" уже существует");

  auto ns = NetworkStatus();
  ASSERT_TRUE(ns) << ns.error().text();
  ASSERT_GE(ns->nodes_size(), 1);
  EXPECT_EQ(ns->nodes(0).name(), "hub-test");

  // A subscriber on its own connection sees the event of an operation run through the socket.
  auto sub = localcli::Conn::Dial(d_->socket());
  ASSERT_TRUE(sub);
  (*sub)->SetReadDeadline(std::chrono::steady_clock::now() + 20s);
  std::string buf;
  ASSERT_TRUE((*sub)->Write("{\"id\":1,\"method\":\"subscribe\"}\n"));
  auto ack = localcli::ReadLine(**sub, buf);
  ASSERT_TRUE(ack);
  EXPECT_EQ(ack->text, "{\"id\":1,\"result\":{\"ok\":true},\"error\":\"\"}");
  auto exported =
      d_->Call("forward_admin", {{"method", "ConfigExport"}, {"args", {{"name", "c1"}}}});
  ASSERT_TRUE(exported) << exported.error().text();
  auto blocked = d_->Call("forward_admin", {{"method", "PeerBlock"}, {"args", {{"name", "c1"}}}});
  ASSERT_TRUE(blocked) << blocked.error().text();
  EXPECT_EQ((*blocked)["result"]["ok"], true);
  auto line = localcli::ReadLine(**sub, buf);
  ASSERT_TRUE(line) << line.error().text();
  EXPECT_EQ(line->text, "{\"data\":{\"cluster\":\"" + cluster_ +
                            "\",\"name\":\"c1\"},\"event\":\"peer.blocked\"}");

  auto status = d_->Call("status");
  ASSERT_TRUE(status);
  ASSERT_EQ((*status)["clusters"].size(), 1u);
  EXPECT_EQ((*status)["clusters"][0]["name"], cluster_);
  EXPECT_EQ((*status)["clusters"][0]["role"], "hub");

  // The exported client is a spoke of the cluster: the only hub may not leave it behind.
  auto refused = d_->Call("cluster_leave", {{"name", cluster_}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "cluster leave: " + cluster_ +
                " — единственный хаб кластера, а в кластере спицы: c1: уход запрещён (добавьте "
                "второй хаб — cluster add --role hub — или выведите их)");
  EXPECT_TRUE(NetworkStatus());  // still served after the refusal
  auto removed = d_->Call("forward_admin", {{"method", "RemoveNode"}, {"args", {{"name", "c1"}}}});
  ASSERT_TRUE(removed) << removed.error().text();

  auto left = d_->Call("cluster_leave", {{"name", cluster_}});
  ASSERT_TRUE(left) << left.error().text();
  EXPECT_FALSE(fs::exists(d_->data() + "/clusters/" + cluster_));  // the only member: deleted
  auto list = d_->Call("list_clusters");
  ASSERT_TRUE(list);
  EXPECT_TRUE((*list)["clusters"].empty());
  EXPECT_FALSE(NetworkStatus());

  // The name is free again.
  auto reinit = d_->Call("cluster_init", {{"name", cluster_}});
  EXPECT_TRUE(reinit) << reinit.error().text();
}

// A leave that cannot read who else is in the cluster changes nothing: read as an empty cluster,
// the store of the only hub would be deleted under its spokes.
TEST_F(ServeTest, ALeaveThatCannotReadTheClusterKeepsTheProfile) {
  ASSERT_TRUE(d_->Call("cluster_init", {{"name", cluster_}}));
  ASSERT_TRUE(d_->Call("forward_admin", {{"method", "ConfigExport"}, {"args", {{"name", "c1"}}}}));
  const std::string prof = d_->data() + "/clusters/" + cluster_;
  // The node rows cannot be read, as after an I/O error.
  ASSERT_TRUE(Exec("ALTER TABLE nodes RENAME TO nodes_away"));
  auto failed = d_->Call("cluster_leave", {{"name", cluster_}});
  ASSERT_FALSE(failed) << "the profile was taken out";
  EXPECT_TRUE(failed.error().text().starts_with("cluster leave: прочитать состав кластера: "))
      << failed.error().text();
  EXPECT_TRUE(fs::exists(prof + "/state.db"));
  EXPECT_FALSE(fs::exists(prof + "/left"));

  // Readable again: the profile still serves, and its spoke still blocks the leave.
  ASSERT_TRUE(Exec("ALTER TABLE nodes_away RENAME TO nodes"));
  EXPECT_TRUE(NetworkStatus());
  auto refused = d_->Call("cluster_leave", {{"name", cluster_}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().text().find("спицы: c1"), std::string::npos) << refused.error().text();
}

// A failed join takes its half-made profile out again while inits of the same name keep coming:
// an init let in before the directory is gone would start on a directory then deleted under it,
// and run on a store nobody can read back. Every init that succeeds must leave a whole profile,
// which a leave reads and removes. (The overlap is a matter of timing: many rounds make it likely
// that one of them falls into it.)
TEST_F(ServeTest, AnInitRacingTheAbortOfAFailedJoinGetsAWholeProfile) {
  // No Raft: the join fails at once, after its profile was made.
  const std::string token = api::ComposeToken("cluster", "127.0.0.1:1", cluster_, "secret");
  std::atomic<bool> stop{false};
  std::thread joins([&] {
    while (!stop) (void)d_->Call("cluster_join", {{"token", token}});
  });
  std::string broken;
  for (int inits = 0; inits < 60 && broken.empty();) {
    if (!d_->Call("cluster_init", {{"name", cluster_}})) continue;
    ++inits;
    auto left = d_->Call("cluster_leave", {{"name", cluster_}});
    if (!left) broken = "init " + std::to_string(inits) + ": " + left.error().text();
  }
  stop = true;
  joins.join();
  EXPECT_EQ(broken, "");
}

TEST_F(ServeTest, SigtermStopsInOrderAndTheNextStartFindsTheProfiles) {
  ASSERT_TRUE(d_->Call("cluster_init", {{"name", cluster_}}));
  int st = d_->Signal(SIGTERM, 45s);
  ASSERT_NE(st, -1) << "no exit within the shut-down bounds\n" << d_->Log();
  ASSERT_TRUE(WIFEXITED(st)) << d_->Log();
  EXPECT_EQ(WEXITSTATUS(st), 0) << d_->Log();
  const std::string log = d_->Log();
  size_t a = log.find("tarnvelled serve: остановка (graceful shutdown)");
  size_t b = log.find("stop: gRPC control-plane остановлен");
  size_t c = log.find("stop: серверные профили остановлены");
  size_t e = log.find("tarnvelled serve: остановлен\"");
  ASSERT_NE(e, std::string::npos) << log;
  EXPECT_TRUE(a < b && b < c && c < e) << log;
  EXPECT_FALSE(fs::exists(d_->socket()));

  // A data directory that exists keeps the mode its owner gave it.
  fs::permissions(d_->data(), fs::perms::owner_all);
  d_->Start();
  ASSERT_TRUE(d_->WaitReady()) << d_->Log();
  EXPECT_EQ(fs::status(d_->data()).permissions() & fs::perms::all, fs::perms::owner_all);
  auto list = d_->Call("list_clusters");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["clusters"], Json::array({cluster_}));
  EXPECT_EQ((*list)["default"], cluster_);
  EXPECT_TRUE(NetworkStatus());
  EXPECT_NE(d_->Log().find("tarnvelled serve: 1 профилей"), std::string::npos);

  st = d_->Signal(SIGINT, 45s);
  ASSERT_TRUE(st != -1 && WIFEXITED(st) && WEXITSTATUS(st) == 0) << d_->Log();
}

TEST_F(ServeTest, SecondDaemonOnTheSamePortFailsAtOnceAndTouchesNothing) {
  ASSERT_TRUE(d_->Call("cluster_init", {{"name", cluster_}}));
  const std::string other_dir = dir_ / "second";
  fs::create_directories(other_dir);
  // The same gRPC port, its own socket and data directory.
  Daemon second(other_dir, std::stoi(d_->listen().substr(d_->listen().rfind(':') + 1)),
                base::testing::FreeLoopbackPort());
  second.Start();
  int st = second.Wait(20s);
  ASSERT_NE(st, -1) << second.Log();
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_NE(second.Log().find("bind"), std::string::npos) << second.Log();
  EXPECT_FALSE(fs::exists(second.socket()));
  EXPECT_FALSE(fs::exists(second.data()));

  // The same socket as the running daemon: refused, and the socket file stays.
  Daemon third(dir_.path().string(), base::testing::FreeLoopbackPort(),
               base::testing::FreeLoopbackPort());
  third.Start();
  st = third.Wait(20s);
  ASSERT_NE(st, -1) << third.Log();
  EXPECT_EQ(WEXITSTATUS(st), 1);
  EXPECT_NE(third.Log().find("local: демон уже запущен"), std::string::npos) << third.Log();
  EXPECT_TRUE(fs::exists(d_->socket()));
  EXPECT_TRUE(d_->Call("status"));
  EXPECT_TRUE(NetworkStatus());
}

TEST_F(ServeTest, RefusedInitsLeaveNoDirectoryAndKeepALeftMarker) {
  const std::string clusters = d_->data() + "/clusters/";
  const std::string a = cluster_ + "a", b = cluster_ + "b", c = cluster_ + "c";
  ASSERT_TRUE(d_->Call("cluster_init", {{"name", a}}));  // the default subnet
  ASSERT_TRUE(d_->Call("cluster_init",
                       {{"name", b}, {"cluster_config_text", "TARNVELLE_WG_SUBNET=10.98.0.0/24"}}));
  ASSERT_EQ(WEXITSTATUS(d_->Signal(SIGTERM, 45s)), 0);
  std::ofstream(clusters + b + "/left").close();  // as a leave with another hub leaves it
  d_->Start();
  ASSERT_TRUE(d_->WaitReady()) << d_->Log();
  auto list = d_->Call("list_clusters");
  ASSERT_TRUE(list);
  EXPECT_EQ((*list)["clusters"], Json::array({a}));

  const std::string conflict =
      "cluster init: подсеть 10.99.0.0/24 конфликтует с другим подключённым кластером "
      "(FR-AGENT-10)";
  auto fresh = d_->Call("cluster_init", {{"name", c}});
  ASSERT_FALSE(fresh);
  EXPECT_EQ(fresh.error().text(), conflict);
  EXPECT_FALSE(fs::exists(clusters + c));
  auto reuse = d_->Call("cluster_init", {{"name", b}});
  ASSERT_FALSE(reuse);
  EXPECT_EQ(reuse.error().text(), conflict);
  EXPECT_TRUE(fs::exists(clusters + b + "/left"));
  EXPECT_TRUE(fs::exists(clusters + b + "/state.db"));

  // Retries with a subnet of their own succeed: nothing of the refusals stands in their way.
  auto retry = d_->Call("cluster_init",
                        {{"name", c}, {"cluster_config_text", "TARNVELLE_WG_SUBNET=10.97.0.0/24"}});
  EXPECT_TRUE(retry) << retry.error().text();
  auto back = d_->Call("cluster_init",
                       {{"name", b}, {"cluster_config_text", "TARNVELLE_WG_SUBNET=10.98.0.0/24"}});
  EXPECT_TRUE(back) << back.error().text();
  EXPECT_FALSE(fs::exists(clusters + b + "/left"));
}

TEST_F(ServeTest, ClusteredProfileBootstrapsAndLeadsAgainAfterARestart) {
  ASSERT_EQ(WEXITSTATUS(d_->Signal(SIGTERM, 45s)), 0);
  // The Raft stream rides the gRPC port.
  const std::vector<std::string> raft = {"-raft-listen", d_->listen()};
  d_->Start(raft);
  ASSERT_TRUE(d_->WaitReady()) << d_->Log();
  auto init = d_->Call("cluster_init", {{"name", cluster_}});
  ASSERT_TRUE(init) << init.error().text() << d_->Log();

  auto leads = [&] {
    for (int i = 0; i < 150; ++i) {
      auto st = d_->Call("forward_admin", {{"method", "ClusterStatus"}, {"args", Json::object()}});
      if (st && (*st)["result"]["leader"] == "hub-test" && (*st)["result"]["has_quorum"] == true) {
        return true;
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  };
  EXPECT_TRUE(leads()) << d_->Log();
  ASSERT_EQ(WEXITSTATUS(d_->Signal(SIGTERM, 45s)), 0) << d_->Log();

  d_->Start(raft);
  ASSERT_TRUE(d_->WaitReady()) << d_->Log();
  EXPECT_TRUE(leads()) << d_->Log();
  EXPECT_TRUE(NetworkStatus());

  // The only member leaves: the cluster goes with it.
  auto left = d_->Call("cluster_leave", {{"name", cluster_}});
  ASSERT_TRUE(left) << left.error().text() << d_->Log();
  EXPECT_FALSE(fs::exists(d_->data() + "/clusters/" + cluster_));
  EXPECT_FALSE(NetworkStatus());
}

TEST_F(ServeTest, MetricsPassPromtool) {
  if (!fs::exists("/usr/bin/promtool")) GTEST_SKIP() << "promtool is not installed";
  ASSERT_TRUE(d_->Call("cluster_init", {{"name", cluster_}}));
  const std::string& addr = d_->pprof();
  httplib::Client http(addr.substr(0, addr.rfind(':')),
                       std::stoi(addr.substr(addr.rfind(':') + 1)));
  auto res = http.Get("/metrics");
  for (int i = 0; i < 100 && !res; ++i) {
    std::this_thread::sleep_for(50ms);
    res = http.Get("/metrics");
  }
  ASSERT_TRUE(res) << d_->Log();
  EXPECT_EQ(res->status, 200);
  EXPECT_NE(res->body.find("tarnvelle_clusters_total 0"), std::string::npos) << res->body;
  EXPECT_NE(res->body.find("tarnvelle_uptime_seconds"), std::string::npos);
  auto check = base::HostRunner().Run({{"promtool", "check", "metrics"}, 30s, res->body});
  ASSERT_TRUE(check);
  EXPECT_EQ(check->exit_code, 0) << check->out << check->err;
}

// A debug port someone else holds costs the endpoint only: the daemon says so, serves, and stops
// as cleanly as ever.
TEST_F(ServeTest, BusyMetricsPortIsReportedAndTheDaemonStillServesAndStops) {
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  const int busy = base::testing::BindLoopback(holder);
  ASSERT_GT(busy, 0);  // bound
  ASSERT_EQ(::listen(holder, 1), 0);

  const std::string other_dir = dir_ / "busy";
  fs::create_directories(other_dir);
  Daemon d(other_dir, base::testing::FreeLoopbackPort(), busy);
  d.Start();
  ASSERT_TRUE(d.WaitReady()) << d.Log();
  for (int i = 0; i < 100 && d.Log().find("listen tcp") == std::string::npos; ++i) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_NE(d.Log().find("pprof/metrics: listen tcp 127.0.0.1:" + std::to_string(busy) +
                         ": address already in use"),
            std::string::npos)
      << d.Log();
  EXPECT_TRUE(d.Call("status"));
  int st = d.Signal(SIGTERM, 45s);
  ::close(holder);
  ASSERT_NE(st, -1) << d.Log();
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << d.Log();
}

TEST_F(ServeTest, BadSocketInputGetsClearErrorsAndTheDaemonKeepsServing) {
  ASSERT_TRUE(d_->Call("cluster_init", {{"name", cluster_}}));
  struct Case {
    std::string method;
    Json params;
    std::string error;
  };
  const Case cases[] = {
      {"no_such_method", Json::object(), "local: неизвестный метод \"no_such_method\""},
      {"cluster_init",
       {{"name", 5}},
       "cluster init: имя \"\" невалидно (DNS-label [a-z0-9][a-z0-9-]* ≤63)"},
      {"cluster_init",
       {{"name", "Bad_Name"}},
       "cluster init: имя \"Bad_Name\" невалидно (DNS-label [a-z0-9][a-z0-9-]* ≤63)"},
      {"cluster_init",
       {{"name", "ok"}, {"node_id", "../evil"}},
       "cluster init: node_id \"../evil\" недопустим как имя узла"},
      {"cluster_init",
       {{"name", "ok"}, {"cluster_config_text", "TARNVELLE_HUB_NAME=a/b"}},
       "cluster init: TARNVELLE_HUB_NAME \"a/b\" недопустим как имя узла"},
      {"cluster_leave", {{"name", true}}, "cluster_leave: нужен name"},
      {"cluster_leave",
       {{"name", "../../etc"}},
       "cluster_leave: имя кластера \"../../etc\" недопустимо"},
      {"cluster_join", {{"token", "garbage"}}, ""},
      {"forward_admin", {{"method", "NoSuchOp"}}, ""},
      {"set_default_cluster",
       {{"name", "nope"}},
       "set_default_cluster: кластер \"nope\" не подключён"},
      {"ping", {{"__cluster", "nope"}}, "local: кластер \"nope\" не подключён"},
      {"identity_rotate", Json::object(),
       "identity_rotate: ротация identity — команда спицы, не поддерживается на хабе"},
  };
  for (const auto& c : cases) {
    auto r = d_->Call(c.method, c.params);
    ASSERT_FALSE(r) << c.method << " " << c.params.dump();
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().text(), c.error) << c.params.dump();
    }
    EXPECT_FALSE(r.error().text().empty());
  }
  EXPECT_TRUE(fs::exists(dir_ / "data/clusters/" + cluster_));

  // Raw lines: invalid JSON, an empty method, and a line of 4 MiB, past the line limit: the
  // daemon answers it and closes the connection, so the rest of the write may find it closed.
  auto raw = localcli::Conn::Dial(d_->socket());
  ASSERT_TRUE(raw);
  (*raw)->SetDeadline(std::chrono::steady_clock::now() + 30s);
  std::string buf;
  ASSERT_TRUE((*raw)->Write("{nope\n\"x\"\n"));
  auto l1 = localcli::ReadLine(**raw, buf);
  ASSERT_TRUE(l1);
  EXPECT_NE(l1->text.find("local: неверный запрос: "), std::string::npos) << l1->text;
  auto l2 = localcli::ReadLine(**raw, buf);
  ASSERT_TRUE(l2);
  EXPECT_NE(l2->text.find("\"error\":\"local: "), std::string::npos) << l2->text;
  (void)(*raw)->Write(std::string(4 << 20, 'a') + "\n");
  auto l3 = localcli::ReadLine(**raw, buf);
  if (l3 && !l3->eof) {
    EXPECT_NE(l3->text.find("local: строка длиннее 1048576 байт"), std::string::npos)
        << l3->text.substr(0, 200);
  }

  auto status = d_->Call("status");
  ASSERT_TRUE(status) << d_->Log();
  EXPECT_EQ((*status)["clusters"][0]["name"], cluster_);
  EXPECT_TRUE(NetworkStatus());
}

}  // namespace
}  // namespace tarnvelle
