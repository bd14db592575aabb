#include "localcli/local.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

namespace tarnvelle::localcli {
namespace {

using namespace std::chrono_literals;

// A stand-in daemon on a socket in a fresh temporary directory: it accepts one connection and
// runs `script` on it.
class FakeDaemon {
 public:
  explicit FakeDaemon(std::function<void(int)> script = nullptr) {
    char tmpl[] = "/tmp/tv-localcli-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/d.sock";
    lfd_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::strcpy(a.sun_path, path_.c_str());
    EXPECT_EQ(::bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    EXPECT_EQ(::listen(lfd_, 4), 0);
    if (script) {
      thread_ = std::thread([this, script] {
        int fd = ::accept(lfd_, nullptr, nullptr);
        if (fd < 0) return;
        script(fd);
        ::close(fd);
      });
    }
  }
  ~FakeDaemon() {
    if (thread_.joinable()) thread_.join();
    if (lfd_ >= 0) ::close(lfd_);
    std::filesystem::remove_all(dir_);
  }
  // Stops listening but leaves the socket file, as a crashed daemon does.
  void CloseListener() {
    ::close(lfd_);
    lfd_ = -1;
  }
  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_, path_;
  int lfd_ = -1;
  std::thread thread_;
};

// Reads one request line from the raw socket.
std::string ReadRequest(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

void Send(int fd, std::string_view s) {
  ASSERT_EQ(::write(fd, s.data(), s.size()), (ssize_t)s.size());
}

base::Context Ctx() { return base::Context::Background(); }

TEST(Local, NumbersRequestsAndAcceptsAnyReplyId) {
  std::vector<std::string> seen;
  FakeDaemon d([&](int fd) {
    seen.push_back(ReadRequest(fd));
    Send(fd, R"({"id":7,"result":{"n":3,"list":[1,2]},"error":""})"
             "\n");
    seen.push_back(ReadRequest(fd));
    Send(fd, R"({"id":2,"result":null,"error":""})"
             "\n");
  });
  auto l = LocalConnect(d.path());
  ASSERT_TRUE(l) << l.error().text();
  auto r = (*l)->Call(Ctx(), "status", Json{{"b", 1}, {"a", "x"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE((*r)["n"].is_number_float());
  EXPECT_EQ((*r)["list"].size(), 2u);
  auto r2 = (*l)->Call(Ctx(), "list_clusters", Json());
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_TRUE(r2->is_null());
  EXPECT_EQ((*l)->id(), 2);
  EXPECT_TRUE((*l)->Close());
  EXPECT_TRUE((*l)->Close());
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], R"({"id":1,"method":"status","params":{"a":"x","b":1}})");
  EXPECT_EQ(seen[1], R"({"id":2,"method":"list_clusters","params":null})");
}

// Replies as a daemon might send them, and what the call makes of each.
TEST(Local, ReplyShapes) {
  const std::string big(180, 'q');
  struct Case {
    std::string reply;  // written in pieces of at most 64 bytes, then the daemon closes
    bool ok;
    std::string error;  // exact failure text, or the result's "v" on success
    const char* why;
  };
  const Case cases[] = {
      {R"({"id":1,"result":{"v":")" + big +
           R"("},"error":""})"
           "\n",
       true, big, "a long reply in pieces is one line"},
      {R"({"id":1,"result":{"v":"end"},"error":""})", true, "end",
       "no final LF before the close: the rest is the reply"},
      {"", false, "local: read: демон закрыл соединение без ответа", "closed without a byte"},
      {R"({"id":1,"result":{"v":"x"},"error":"forward_admin: нужен method"})"
       "\n",
       false, "forward_admin: нужен method", "error wins over a result"},
      {"garbage\n", false, "local: ответ: json: ", "not JSON"},
      {R"({"id":1,"result":"text"})"
       "\n",
       false, "local: ответ: json: ", "result not an object"},
  };
  for (const auto& c : cases) {
    FakeDaemon d([&](int fd) {
      ReadRequest(fd);
      for (size_t i = 0; i < c.reply.size(); i += 64) {
        Send(fd, std::string_view(c.reply).substr(i, 64));
        std::this_thread::sleep_for(2ms);
      }
    });
    auto l = LocalConnect(d.path());
    ASSERT_TRUE(l) << l.error().text();
    auto r = (*l)->Call(Ctx(), "m", Json::object());
    ASSERT_EQ(r.has_value(), c.ok) << c.why << ": " << (r ? r->dump() : r.error().text());
    if (c.ok) {
      EXPECT_EQ((*r)["v"], c.error) << c.why;
    } else if (c.error.ends_with(": ")) {
      EXPECT_TRUE(r.error().text().starts_with(c.error)) << c.why << ": " << r.error().text();
    } else {
      EXPECT_EQ(r.error().text(), c.error) << c.why;
    }
  }
}

TEST(Local, DialFailures) {
  FakeDaemon stale;
  stale.CloseListener();
  struct Case {
    std::string path;
    std::string cause;
  } cases[] = {
      {stale.dir() + "/missing.sock", "connect: no such file or directory"},
      {stale.path(), "connect: connection refused"},
  };
  for (const auto& c : cases) {
    auto l = LocalConnect(c.path);
    ASSERT_FALSE(l);
    EXPECT_EQ(l.error().text(), "local: dial " + c.path + ": " + c.cause);
  }
}

TEST(Local, ReadTimeoutCarriesTheReadPrefixTwice) {
  std::atomic<bool> done{false};
  FakeDaemon d([&](int fd) {
    ReadRequest(fd);
    while (!done) std::this_thread::sleep_for(5ms);
  });
  auto l = LocalConnect(d.path(), {.write_timeout = 1s, .read_timeout = 100ms});
  ASSERT_TRUE(l);
  auto r = (*l)->Call(Ctx(), "m", Json::object());
  done = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "local: read: local: read: read unix " + d.path() + ": i/o timeout");
}

TEST(Local, WriteTimeoutAndMarshalFailure) {
  std::atomic<bool> done{false};
  FakeDaemon d([&](int) {
    while (!done) std::this_thread::sleep_for(5ms);
  });
  auto l = LocalConnect(d.path(), {.write_timeout = 100ms, .read_timeout = 100ms});
  ASSERT_TRUE(l);
  auto bad = (*l)->Call(Ctx(), "m", Json{{"x", NAN}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "local: marshal: json: unsupported value: NaN");
  // A daemon that reads nothing: the request outgrows the socket buffers.
  auto r = (*l)->Call(Ctx(), "m", Json{{"blob", std::string(16 << 20, 'b')}});
  done = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "local: write: write unix " + d.path() + ": i/o timeout");
  EXPECT_EQ((*l)->id(), 2);
}

TEST(Local, ForwardAdminClusterAndHome) {
  struct Case {
    const char* env_cluster;  // nullptr: unset
    const char* home;         // nullptr: unset
    Json args;
    const char* want_cluster;  // nullptr: no "__cluster" key
  } cases[] = {
      {"a", "/home/u", Json{{"__cluster", "b"}}, "b"},
      {"a", "/home/u", Json::object(), "a"},
      {"a", nullptr, Json{{"__cluster", 5}}, "a"},
      {nullptr, nullptr, Json::object(), nullptr},
  };
  for (const auto& c : cases) {
    if (c.env_cluster)
      ::setenv("TARNVELLE_CLUSTER", c.env_cluster, 1);
    else
      ::unsetenv("TARNVELLE_CLUSTER");
    if (c.home)
      ::setenv("HOME", c.home, 1);
    else
      ::unsetenv("HOME");
    std::string got;
    {
      FakeDaemon d([&](int fd) {
        got = ReadRequest(fd);
        Send(fd, R"({"id":1,"result":{"result":{"nodes":[]}},"error":""})"
                 "\n");
      });
      auto l = LocalConnect(d.path());
      ASSERT_TRUE(l);
      auto r = (*l)->ForwardAdmin(Ctx(), "ListNodes", c.args);
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_TRUE((*r)["result"]["nodes"].is_array());
    }
    auto req = ParseRequest(got);
    ASSERT_TRUE(req) << got;
    EXPECT_EQ(req->method, "forward_admin");
    const Json& p = req->params;
    EXPECT_EQ(p["method"], "ListNodes");
    EXPECT_EQ(p["args"], c.args);
    EXPECT_EQ(p["home"], c.home ? c.home : "");
    if (c.want_cluster)
      EXPECT_EQ(p.value("__cluster", ""), c.want_cluster) << got;
    else
      EXPECT_FALSE(p.contains("__cluster")) << got;
  }
}

}  // namespace
}  // namespace tarnvelle::localcli
