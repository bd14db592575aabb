#include "api/local_server.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <thread>

#include "base/text.h"
#include "localcli/local.h"
#include "logx/logx.h"
#include "logx/testing.h"

namespace tarnvelle::api {
namespace {

using namespace std::chrono_literals;
using localcli::Json;

// Answers: "echo" gives back method, params and caller; "fail" fails; "slow" waits until the
// test lets it go; "nan" returns a number JSON cannot carry; "meet" waits until `meet_target`
// requests are inside the handler at once.
class TestHandler : public LocalHandler {
 public:
  base::Result<Json> Handle(const base::Context&, const LocalCaller& caller,
                            const std::string& method, const Json& params) override {
    if (method == "echo") {
      return Json{{"method", method},
                  {"params", params},
                  {"uid", caller.uid ? static_cast<double>(*caller.uid) : -1.0}};
    }
    if (method == "slow") {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return released_; });
      return Json{{"late", true}};
    }
    if (method == "nan") return Json{{"v", NAN}};
    if (method == "meet") {
      std::unique_lock lock(mu_);
      ++inside_;
      cv_.notify_all();
      bool met = cv_.wait_for(lock, 10s, [&] { return inside_ >= meet_target; });
      return Json{{"met", met}};
    }
    return base::Failf("local: неизвестный метод {}", base::Quote(method));
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  int meet_target = 0;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  int inside_ = 0;
};

// A served socket in a fresh temporary directory; the group step is a stand-in that changes
// nothing on the host.
class LocalServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tv-local-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/d.sock";
    handler_ = std::make_shared<TestHandler>();
  }
  void TearDown() override {
    Stop();
    handler_->Release();
    std::filesystem::remove_all(dir_);
  }

  SocketGroupOps NoGroup() {
    SocketGroupOps ops;
    ops.name = "tv-test-none";
    ops.lookup = [](const std::string&) { return std::nullopt; };
    ops.euid = [] { return uid_t(1000); };
    return ops;
  }

  void Start(std::chrono::milliseconds req = 0ms, std::chrono::milliseconds hb = 0ms,
             std::optional<SocketGroupOps> ops = std::nullopt, bool with_handler = true) {
    server_ = std::make_unique<LocalServer>(path_, with_handler ? handler_ : nullptr, req, hb);
    server_->SetGroupOpsForTesting(ops ? *ops : NoGroup());
    ctx_ = base::Context::Background().WithCancel();
    served_ = false;
    serve_ = std::thread([this] {
      result_ = server_->Serve(ctx_);
      served_ = true;
    });
    for (int i = 0; i < 500; ++i) {
      if (auto c = localcli::Conn::Dial(path_)) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "server did not come up";
  }
  void Stop() {
    if (!serve_.joinable()) return;
    ctx_.Cancel();
    serve_.join();
  }

  // A raw client: writes bytes and reads lines with a deadline.
  struct Raw {
    std::unique_ptr<localcli::Conn> conn;
    std::string buf;
    void Send(std::string_view s) { ASSERT_TRUE(conn->Write(s)); }
    // The next line, or "<eof>" / "<timeout>".
    std::string Line(std::chrono::milliseconds wait = 5s) {
      conn->SetReadDeadline(localcli::Conn::Clock::now() + wait);
      auto l = localcli::ReadLine(*conn, buf);
      if (!l) return l.error().IsDeadline() ? "<timeout>" : "<error>";
      if (l->eof) return "<eof>";
      return l->text;
    }
  };
  Raw Connect() {
    auto c = localcli::Conn::Dial(path_);
    EXPECT_TRUE(c) << c.error().text();
    return Raw{std::move(*c), ""};
  }

  std::string dir_, path_;
  std::shared_ptr<TestHandler> handler_;
  std::unique_ptr<LocalServer> server_;
  base::Context ctx_ = base::Context::Background();
  std::thread serve_;
  base::Status result_;
  std::atomic<bool> served_ = false;  // Serve has returned
};

TEST_F(LocalServerFixture, RoundTripsCarryIdsAndTheCaller) {
  Start();
  auto l = localcli::LocalConnect(path_);
  ASSERT_TRUE(l) << l.error().text();
  auto ctx = base::Context::Background();
  auto r = (*l)->Call(ctx, "echo", Json{{"n", 2}, {"s", "x"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)["method"], "echo");
  EXPECT_EQ((*r)["params"], (Json{{"n", 2.0}, {"s", "x"}}));
  EXPECT_EQ((*r)["uid"], static_cast<double>(::getuid()));
  auto unknown = (*l)->Call(ctx, "zzz", Json());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "local: неизвестный метод \"zzz\"");
  EXPECT_EQ((*l)->id(), 2);

  // Exact reply lines, ids echoed.
  Raw raw = Connect();
  raw.Send("{\"id\":41,\"method\":\"zzz\"}\n{\"id\":42,\"method\":\"nan\"}\n");
  EXPECT_EQ(raw.Line(), R"({"id":41,"result":null,"error":"local: неизвестный метод \"zzz\""})");
  EXPECT_EQ(raw.Line(),
            R"({"id":42,"result":null,"error":"local: marshal: json: unsupported value: NaN"})");
  raw.Send("{\"id\":43,\"method\":\"echo\"}\n");
  auto rep = localcli::ParseResponse(raw.Line());
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->id, 43);
  EXPECT_EQ(rep->error, "");
  EXPECT_EQ(rep->result["params"], Json::object());
}

TEST_F(LocalServerFixture, BadLinesAreAnsweredAndTheConnectionStays) {
  Start();
  Raw raw = Connect();
  struct Case {
    const char* line;
    const char* reply_prefix;
  } cases[] = {
      {"", R"({"id":0,"result":null,"error":"local: неверный запрос: json: )"},
      {"[1]", R"({"id":0,"result":null,"error":"local: неверный запрос: json: )"},
      {R"({"id":2.5,"method":"echo"})",
       R"({"id":0,"result":null,"error":"local: неверный запрос: )"},
      {"null", R"({"id":0,"result":null,"error":"local: пустой method"})"},
      {R"({"id":9,"params":{}})", R"({"id":0,"result":null,"error":"local: пустой method"})"},
  };
  for (const auto& c : cases) {
    raw.Send(std::string(c.line) + "\n");
    std::string got = raw.Line();
    EXPECT_TRUE(got.starts_with(c.reply_prefix)) << c.line << " -> " << got;
  }
  raw.Send("{\"id\":5,\"method\":\"echo\"}\n");
  auto rep = localcli::ParseResponse(raw.Line());
  ASSERT_TRUE(rep);
  EXPECT_EQ(rep->id, 5);
  EXPECT_EQ(rep->error, "");
}

// Lines a fuzzer found: brackets nested 80,000 deep took the connection's stack down, and a line
// without LF was rescanned after every read, without end.
TEST_F(LocalServerFixture, DeepNestingAndOverlongLinesAreRefused) {
  Start();
  Raw raw = Connect();
  const std::string deep = R"({"id":7,"method":"echo","params":{"x":)" + std::string(80000, '[') +
                           std::string(80000, ']') + "}}\n";
  raw.Send(deep);
  EXPECT_EQ(raw.Line(),
            R"({"id":0,"result":null,"error":"local: неверный запрос: json: вложенность глубже 64 )"
            R"(уровней"})");
  raw.Send("{\"id\":8,\"method\":\"echo\"}\n");
  EXPECT_EQ(localcli::ParseResponse(raw.Line())->id, 8) << "the connection stays";

  raw.Send(std::string((1 << 20) + 100, ' '));
  EXPECT_EQ(raw.Line(), R"({"id":0,"result":null,"error":"local: строка длиннее 1048576 байт"})");
  // Closed with the rest unread, which the kernel reports as a reset rather than an end.
  const std::string after = raw.Line();
  EXPECT_TRUE(after == "<eof>" || after == "<error>") << after;
}

TEST_F(LocalServerFixture, NoHandler) {
  Start(0ms, 0ms, std::nullopt, /*with_handler=*/false);
  Raw raw = Connect();
  raw.Send("{\"id\":3,\"method\":\"status\"}\n");
  EXPECT_EQ(raw.Line(), R"({"id":3,"result":null,"error":"local: нет обработчика"})");
}

TEST_F(LocalServerFixture, UnterminatedLastLineGetsNoReply) {
  Start();
  Raw raw = Connect();
  raw.Send("{\"id\":1,\"method\":\"echo\"}");
  ::shutdown(raw.conn->fd(), SHUT_WR);
  EXPECT_EQ(raw.Line(), "<eof>");
}

TEST_F(LocalServerFixture, SlowHandlerTimesOutOnceAndTheConnectionGoesOn) {
  Start(300ms);
  Raw raw = Connect();
  raw.Send("{\"id\":7,\"method\":\"slow\"}\n");
  EXPECT_EQ(raw.Line(),
            R"j({"id":7,"result":null,"error":"local: timeout (обработка запроса зависла)"})j");
  raw.Send("{\"id\":8,\"method\":\"zzz\"}\n");
  EXPECT_TRUE(raw.Line().starts_with(R"({"id":8,)"));
  // The late result of request 7 is dropped: the next line answers request 9.
  handler_->Release();
  std::this_thread::sleep_for(50ms);
  raw.Send("{\"id\":9,\"method\":\"zzz\"}\n");
  EXPECT_TRUE(raw.Line().starts_with(R"({"id":9,)"));
}

TEST_F(LocalServerFixture, IdleConnectionIsClosedAtTheLimit) {
  Start(200ms);
  Raw raw = Connect();
  EXPECT_EQ(raw.Line(3s), "<eof>");
}

TEST_F(LocalServerFixture, ConnectionsAreServedConcurrently) {
  constexpr int kClients = 6;
  handler_->meet_target = kClients;
  Start();
  std::vector<std::thread> clients;
  std::atomic<int> met{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      auto l = localcli::LocalConnect(path_);
      if (!l) return;
      auto r = (*l)->Call(base::Context::Background(), "meet", Json::object());
      if (r && (*r)["met"] == true) ++met;
    });
  }
  for (auto& t : clients) t.join();
  EXPECT_EQ(met.load(), kClients);
}

TEST_F(LocalServerFixture, SubscribersGetEventsAndHeartbeats) {
  Start(200ms, 100ms);
  server_->PublishEvent("before.anyone", Json::object());  // no subscriber yet: nothing happens
  Raw sub = Connect();
  sub.Send("{\"id\":4,\"method\":\"subscribe\"}\n");
  EXPECT_EQ(sub.Line(), R"({"id":4,"result":{"ok":true},"error":""})");
  sub.Send("{\"id\":5,\"method\":\"echo\"}\n");  // never answered
  server_->PublishEvent("peer.blocked", Json{{"name", "n1"}});
  EXPECT_EQ(sub.Line(), R"({"data":{"name":"n1"},"event":"peer.blocked"})");
  // Past the request limit the stream is still open: heartbeats keep coming.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(sub.Line(), R"({"data":{},"event":"heartbeat"})");
  server_->PublishEvent("cluster.up", Json());
  std::string line;
  do line = sub.Line();
  while (line == R"({"data":{},"event":"heartbeat"})");
  EXPECT_EQ(line, R"({"data":null,"event":"cluster.up"})");
  // The daemon's end ends the stream.
  Stop();
  do line = sub.Line();
  while (line.find("heartbeat") != std::string::npos);
  EXPECT_EQ(line, "<eof>");
  EXPECT_TRUE(result_) << result_.error().text();
  struct stat st;
  EXPECT_NE(::lstat(path_.c_str(), &st), 0) << "socket file left after the end";
}

// A stream that ends leaves nothing behind on the daemon's context, however many come and go.
TEST_F(LocalServerFixture, EndedStreamsLeaveNothingOnTheDaemonsContext) {
  Start(200ms, 100ms);
  const size_t before = ctx_.PendingCallbacksForTesting();
  for (int i = 0; i < 20; ++i) {
    Raw sub = Connect();
    sub.Send("{\"id\":1,\"method\":\"subscribe\"}\n");
    ASSERT_EQ(sub.Line(), R"({"id":1,"result":{"ok":true},"error":""})");
  }
  size_t pending = 0;
  for (int i = 0; i < 500; ++i) {  // the streams notice their closed connections one by one
    pending = ctx_.PendingCallbacksForTesting();
    if (pending == before) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pending, before);
}

TEST_F(LocalServerFixture, FullSubscriberIsDroppedOthersGoOn) {
  Start(0ms, 60'000ms);
  Raw stuck = Connect();
  Raw reader = Connect();
  for (Raw* r : {&stuck, &reader}) {
    r->Send("{\"id\":1,\"method\":\"subscribe\"}\n");
    ASSERT_EQ(r->Line(), R"({"id":1,"result":{"ok":true},"error":""})");
  }
  constexpr int kEvents = 400;
  const std::string pad(4096, 'p');
  // Publish one event at a time, each only once the reading subscriber has it, so that only the
  // subscriber that reads nothing falls behind.
  for (int i = 0; i < kEvents; ++i) {
    server_->PublishEvent("exit.state", Json{{"i", i}, {"pad", pad}});
    std::string got = reader.Line();
    ASSERT_NE(got.find("\"i\":" + std::to_string(i) + ","), std::string::npos) << i;
  }
  // The stuck subscriber now reads: a prefix of the events in order, then the end of its stream.
  int seen = 0;
  for (;;) {
    std::string got = stuck.Line();
    if (got == "<eof>") break;
    ASSERT_NE(got.find("\"i\":" + std::to_string(seen) + ","), std::string::npos)
        << got.substr(0, 40);
    ++seen;
  }
  EXPECT_GT(seen, static_cast<int>(EventQueue::kCapacity));
  EXPECT_LT(seen, kEvents);
}

TEST(EventBroker, DropsOnlyTheFullQueue) {
  EventBroker b;
  auto full = b.Subscribe();
  auto fine = b.Subscribe();
  for (size_t i = 0; i < EventQueue::kCapacity; ++i) b.Publish("e", Json{{"i", i}});
  bool closed = false;
  for (size_t i = 0; i < EventQueue::kCapacity; ++i) ASSERT_TRUE(fine->Next({}, &closed));
  b.Publish("e", Json{{"i", 64}});  // finds `full` full
  EXPECT_EQ(b.Subscribers(), 1u);
  auto last = fine->Next({}, &closed);
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, "{\"data\":{\"i\":64},\"event\":\"e\"}\n");
  // The dropped queue still yields what it held, then reports closed.
  size_t left = 0;
  while (full->Next({}, &closed)) ++left;
  EXPECT_EQ(left, EventQueue::kCapacity);
  EXPECT_TRUE(closed);
  b.Unsubscribe(full);  // already gone: nothing happens
  b.Unsubscribe(fine);
  EXPECT_EQ(b.Subscribers(), 0u);
  b.Publish("e", Json{{"v", NAN}});  // cannot be encoded: dropped
}

TEST_F(LocalServerFixture, SecondServerOnALiveSocketFailsStaleFileIsReplaced) {
  Start();
  LocalServer second(path_, handler_);
  second.SetGroupOpsForTesting(NoGroup());
  auto st = second.Serve(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "local: демон уже запущен (сокет " + path_ + " занят другим процесом)");
  Stop();

  // A socket file that nobody answers on, as a crashed daemon leaves it.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strcpy(a.sun_path, path_.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  ::close(fd);
  Start();
  auto l = localcli::LocalConnect(path_);
  ASSERT_TRUE(l);
  EXPECT_TRUE((*l)->Call(base::Context::Background(), "echo", Json()));
}

// The process out of descriptors when a connection arrives: accept fails with EMFILE. That
// shortage passes, so the server waits it out and answers the connection, and the socket stays.
TEST_F(LocalServerFixture, AcceptOutOfDescriptorsWaitsAndGoesOn) {
  auto log = std::make_shared<logx::testing::Lines>();
  logx::Init({.Level = "info", .Output = log});
  Start();
  // Every call the shortage will meet is made once beforehand: the sanitizers' type checks need a
  // descriptor the first time they see a type.
  Raw warm = Connect();
  warm.Send("{\"id\":0,\"method\":\"echo\"}\n");
  ASSERT_TRUE(warm.Line().starts_with(R"({"id":0,)"));
  logx::Warnf("local: test: warm-up");
  ASSERT_FALSE(log->Has("local: accept: "));
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  int top = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    top = std::max(top, std::stoi(e.path().filename().string()));
  }
  rlimit low = old;
  low.rlim_cur = top + 32;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor taken but one, which the client's socket takes.
  std::vector<int> fillers;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
  ::close(fillers.back());
  fillers.pop_back();
  Raw pending = Connect();
  ASSERT_TRUE(pending.conn);
  pending.Send("{\"id\":1,\"method\":\"echo\"}\n");
  while (!log->Has("local: accept: ") && !served_) std::this_thread::sleep_for(10ms);
  for (int fd : fillers) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);

  EXPECT_FALSE(served_) << result_.error().text();
  EXPECT_TRUE(pending.Line(10s).starts_with(R"({"id":1,"result":{"method":"echo")"));
  EXPECT_TRUE(std::filesystem::exists(path_));
  Raw next = Connect();
  ASSERT_TRUE(next.conn);
  next.Send("{\"id\":2,\"method\":\"echo\"}\n");
  EXPECT_TRUE(next.Line().starts_with(R"({"id":2,)"));
  logx::Init({.Level = "info"});
}

TEST_F(LocalServerFixture, SocketModes) {
  struct stat st;
  Start();
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  Stop();

  // An inherited OSTYPE=darwin must not loosen a Linux daemon's socket: the mode and the group
  // are the whole authorisation of local administration.
  ::setenv("OSTYPE", "darwin", 1);
  bool looked_up = false;
  SocketGroupOps ops = NoGroup();
  ops.lookup = [&](const std::string&) {
    looked_up = true;
    return std::nullopt;
  };
  Start(0ms, 0ms, ops);
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  EXPECT_TRUE(looked_up);
  Stop();
  ::unsetenv("OSTYPE");
}

// Records the commands instead of running them.
class RecordingRunner : public base::Runner {
 public:
  base::Result<base::CommandResult> Run(const base::Command& cmd) override {
    argvs.push_back(cmd.argv);
    return base::CommandResult{0};
  }
  std::vector<std::vector<std::string>> argvs;
};

TEST_F(LocalServerFixture, MissingGroupAsSuperuserIsCreatedOrFails) {
  RecordingRunner runner;
  server_ = std::make_unique<LocalServer>(path_, handler_);
  SocketGroupOps ops;
  ops.name = "tv-test-nogroup";
  ops.lookup = [](const std::string&) { return std::nullopt; };
  ops.euid = [] { return uid_t(0); };
  ops.runner = &runner;
  server_->SetGroupOpsForTesting(ops);
  auto st = server_->Serve(base::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "local: группа tv-test-nogroup: group: unknown group tv-test-nogroup");
  ASSERT_EQ(runner.argvs.size(), 1u);
  EXPECT_TRUE(runner.argvs[0] == (std::vector<std::string>{"groupadd", "-f", "tv-test-nogroup"}) ||
              runner.argvs[0] == (std::vector<std::string>{"addgroup", "-S", "tv-test-nogroup"}));
  struct stat sb;
  EXPECT_NE(::lstat(path_.c_str(), &sb), 0) << "listener not closed";
}

TEST_F(LocalServerFixture, ExistingGroupIsGivenToTheSocket) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing a file's group to another group needs root";
  const gid_t other = 65534;
  SocketGroupOps ops;
  ops.lookup = [&](const std::string&) { return std::optional<gid_t>(other); };
  Start(0ms, 0ms, ops);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, other);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(st.st_mode & 07777, 0660u);
}

}  // namespace
}  // namespace tarnvelle::api
