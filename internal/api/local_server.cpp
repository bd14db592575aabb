#include "api/local_server.h"

#include <grp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/text.h"
#include "config/config.h"
#include "localcli/conn.h"
#include "logx/logx.h"

namespace tarnvelle::api {
namespace {

using namespace std::chrono_literals;
using localcli::Conn;
using localcli::LocalResponse;
using SteadyClock = std::chrono::steady_clock;

constexpr auto kDefaultRequestLimit = 25s;
constexpr auto kDefaultHeartbeat = 30s;
constexpr auto kTimeoutReplyWrite = 5s;
constexpr auto kEventWrite = 10s;
constexpr size_t kSubscriberReadPiece = 256;
constexpr std::chrono::milliseconds kAcceptPauseFirst = 100ms;
constexpr std::chrono::milliseconds kAcceptPauseMax = 1s;
constexpr size_t kMaxRequestLine = 1 << 20;  // far above any request; bounds a line without LF

// What clients and the daemon's log read.
constexpr const char* kBusy = "local: демон уже запущен (сокет {} занят другим процесом)";
constexpr const char* kBadRequest = "local: неверный запрос: ";
constexpr const char* kEmptyMethod = "local: пустой method";
constexpr const char* kNoHandler = "local: нет обработчика";
constexpr const char* kTimeout = "local: timeout (обработка запроса зависла)";
constexpr const char* kMarshal = "local: marshal: ";

// The reply line for `r`; a result that cannot be encoded gives the marshal error instead.
std::string ReplyLine(const LocalResponse& r) {
  auto line = localcli::EncodeResponse(r);
  if (line) return std::move(*line);
  return *localcli::EncodeResponse({r.id, LocalJson(), kMarshal + line.error().text()});
}

// Failures of accept that a moment's wait can cure: the process or the host ran out of
// descriptors or buffer memory.
bool PassingShortage(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// The listening socket. Closing it (from the closer task or the accepting one) removes the
// socket file and wakes a waiting Accept; the descriptors go with the object.
class Listener {
 public:
  Listener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Listener() {
    Close();
    ::close(fd_);
    if (wake_ >= 0) ::close(wake_);
  }

  void Close() {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    ::unlink(path_.c_str());
    if (wake_ >= 0) {
      uint64_t one = 1;
      (void)!::write(wake_, &one, sizeof(one));
    }
  }

  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

  // The next connection, or the failure's cause.
  base::Result<int> Accept() {
    std::chrono::milliseconds pause{0};
    for (;;) {
      if (closed()) return base::Fail("use of closed network connection");
      pollfd p[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int rc = ::poll(p, wake_ >= 0 ? 2 : 1, wake_ >= 0 ? -1 : 200);
      if (rc < 0 && errno != EINTR) return base::Fail(base::ErrnoText(errno));
      if (rc <= 0 || !(p[0].revents & POLLIN)) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) return c;
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (!PassingShortage(errno)) return base::Fail(base::ErrnoText(errno));
      // Out of descriptors or memory for a moment: the connection still waits in the backlog,
      // so going straight back to poll would spin. Pause, and take it once the shortage passes.
      if (pause == std::chrono::milliseconds{0}) {
        logx::Warnf("local: accept: %s — жду и продолжаю", base::ErrnoText(errno));
      }
      pause = std::min<std::chrono::milliseconds>(std::max(pause * 2, kAcceptPauseFirst),
                                                  kAcceptPauseMax);
      pollfd w = {wake_, POLLIN, 0};
      (void)::poll(&w, wake_ >= 0 ? 1 : 0, static_cast<int>(pause.count()));
    }
  }

 private:
  int fd_;
  int wake_ = -1;
  std::string path_;
  std::mutex mu_;  // guards closed_
  bool closed_ = false;
};

LocalCaller PeerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || len != sizeof(cred)) {
    return {};
  }
  return {cred.uid};
}

std::optional<gid_t> LookupGroup(const std::string& name) {
  std::vector<char> buf(4096);
  for (;;) {
    group g{};
    group* out = nullptr;
    int rc = ::getgrnam_r(name.c_str(), &g, buf.data(), buf.size(), &out);
    if (rc == ERANGE && buf.size() < (1u << 20)) {
      buf.resize(buf.size() * 2);
      continue;
    }
    if (rc != 0 || out == nullptr) return std::nullopt;
    return out->gr_gid;
  }
}

// Creates the group with the system's tool; whether it worked shows in the next lookup.
void CreateGroup(base::Runner& runner, const std::string& name) {
  base::Command cmd{.dirs = base::kSbinDirs};
  if (runner.Find("groupadd", base::kSbinDirs)) {
    cmd.argv = {"groupadd", "-f", name};
  } else {
    cmd.argv = {"addgroup", "-S", name};
  }
  (void)runner.Run(cmd);
}

}  // namespace

// ---- event queues and the broker ----

bool EventQueue::Offer(const std::string& line) {
  {
    std::lock_guard lock(mu_);
    if (closed_ || lines_.size() >= kCapacity) return false;
    lines_.push_back(line);
  }
  cv_.notify_one();
  return true;
}

std::optional<std::string> EventQueue::Next(SteadyClock::time_point until, bool* closed) {
  std::unique_lock lock(mu_);
  cv_.wait_until(lock, until, [&] { return !lines_.empty() || closed_ || woken_; });
  woken_ = false;
  *closed = false;
  if (!lines_.empty()) {
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
  }
  *closed = closed_;
  return std::nullopt;
}

void EventQueue::Wake() {
  {
    std::lock_guard lock(mu_);
    woken_ = true;
  }
  cv_.notify_one();
}

void EventQueue::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_one();
}

std::shared_ptr<EventQueue> EventBroker::Subscribe() {
  auto q = std::make_shared<EventQueue>();
  std::lock_guard lock(mu_);
  subs_.insert(q);
  return q;
}

void EventBroker::Unsubscribe(const std::shared_ptr<EventQueue>& q) {
  std::lock_guard lock(mu_);
  if (subs_.erase(q) > 0) q->Close();
}

void EventBroker::Publish(std::string_view event, const LocalJson& data) {
  auto line = localcli::EncodeEvent(event, data);
  if (!line) return;
  std::lock_guard lock(mu_);
  for (auto it = subs_.begin(); it != subs_.end();) {
    if ((*it)->Offer(*line)) {
      ++it;
      continue;
    }
    (*it)->Close();
    it = subs_.erase(it);
  }
}

size_t EventBroker::Subscribers() {
  std::lock_guard lock(mu_);
  return subs_.size();
}

// ---- the server ----

// What the connection and worker tasks share with the server; they hold it, so it outlives a
// server whose connections are still open.
struct LocalServerShared {
  std::shared_ptr<LocalHandler> handler;
  EventBroker broker;
  std::chrono::milliseconds req_timeout;
  std::chrono::milliseconds hb_interval;
};

namespace {

std::string Dispatch(LocalServerShared& sh, const base::Context& ctx, const LocalCaller& caller,
                     const localcli::LocalRequest& req) {
  if (!sh.handler) return ReplyLine({req.id, LocalJson(), kNoHandler});
  try {
    auto r = sh.handler->Handle(ctx, caller, req.method, req.params);
    if (!r) return ReplyLine({req.id, LocalJson(), r.error().text()});
    return ReplyLine({req.id, std::move(*r), ""});
  } catch (const std::exception& e) {
    // A handler's library error must not take the daemon down; it answers this request only.
    return ReplyLine({req.id, LocalJson(), e.what()});
  }
}

// The reply slot between a request's worker and its connection.
struct Pending {
  std::mutex mu;  // guards done, line
  std::condition_variable cv;
  bool done = false;
  std::string line;
};

void RunRequest(const std::shared_ptr<LocalServerShared>& sh, const base::Context& ctx, Conn& conn,
                const LocalCaller& caller, localcli::LocalRequest req) {
  auto pending = std::make_shared<Pending>();
  const int64_t id = req.id;
  const auto until = SteadyClock::now() + sh->req_timeout;
  try {
    std::thread([sh, ctx, caller, req = std::move(req), pending] {
      std::string line = Dispatch(*sh, ctx, caller, req);
      {
        std::lock_guard lock(pending->mu);
        pending->line = std::move(line);
        pending->done = true;
      }
      pending->cv.notify_one();
    }).detach();
  } catch (const std::system_error& e) {
    (void)conn.Write(ReplyLine({id, LocalJson(), fmt::format("local: {}", e.what())}));
    return;
  }
  std::unique_lock lock(pending->mu);
  if (pending->cv.wait_until(lock, until, [&] { return pending->done; })) {
    std::string line = std::move(pending->line);
    lock.unlock();
    (void)conn.Write(line);
    return;
  }
  lock.unlock();
  // The worker goes on; what it returns later is dropped with the slot.
  conn.SetWriteDeadline(SteadyClock::now() + kTimeoutReplyWrite);
  (void)conn.Write(ReplyLine({id, LocalJson(), kTimeout}));
}

void EnterEventStream(LocalServerShared& sh, const base::Context& ctx, Conn& conn, int64_t id) {
  auto q = sh.broker.Subscribe();
  (void)conn.Write(ReplyLine({id, LocalJson{{"ok", true}}, ""}));
  conn.SetDeadline(std::nullopt);

  std::atomic<bool> reader_gone{false};
  std::thread reader;
  try {
    reader = std::thread([&] {
      char piece[kSubscriberReadPiece];
      for (;;) {
        auto n = conn.Read(piece, sizeof(piece));
        if (!n || *n == 0) break;
      }
      reader_gone = true;
      q->Wake();
    });
  } catch (const std::system_error&) {
    // No thread to notice the subscriber leave: the stream ends here and the connection closes.
    sh.broker.Unsubscribe(q);
    return;
  }
  // The wake-up hangs on a context of the stream's own: one left on the daemon's, which lives
  // for the whole run, would stay there after the stream, one per subscription ever made.
  const base::Context stream = ctx.WithCancel();
  std::weak_ptr<EventQueue> weak = q;
  stream.OnDone([weak] {
    if (auto alive = weak.lock()) alive->Wake();
  });

  static const std::string heartbeat = *localcli::EncodeEvent("heartbeat", LocalJson::object());
  auto next_beat = SteadyClock::now() + sh.hb_interval;
  for (;;) {
    if (ctx.Done() || reader_gone) break;
    bool closed = false;
    auto line = q->Next(next_beat, &closed);
    if (line) {
      conn.SetWriteDeadline(SteadyClock::now() + kEventWrite);
      if (!conn.Write(*line)) break;
      continue;
    }
    if (closed) break;
    auto now = SteadyClock::now();
    if (now >= next_beat) {
      conn.SetWriteDeadline(now + kEventWrite);
      if (!conn.Write(heartbeat)) break;
      next_beat += sh.hb_interval;
      if (next_beat <= now) next_beat = now + sh.hb_interval;
    }
  }
  sh.broker.Unsubscribe(q);
  stream.Cancel();
  conn.Shutdown();
  reader.join();
}

void ServeConn(std::shared_ptr<LocalServerShared> sh, base::Context ctx, std::unique_ptr<Conn> conn,
               LocalCaller caller) {
  std::string buf;
  for (;;) {
    conn->SetDeadline(SteadyClock::now() + sh->req_timeout);
    auto line = localcli::ReadLine(*conn, buf, kMaxRequestLine);
    if (!line) {
      (void)conn->Write(ReplyLine({0, LocalJson(), line.error().text()}));
      break;
    }
    if (line->eof) break;  // an unterminated last line is not a request
    auto req = localcli::ParseRequest(line->text);
    if (!req) {
      (void)conn->Write(ReplyLine({0, LocalJson(), kBadRequest + req.error().text()}));
      continue;
    }
    if (req->method.empty()) {
      (void)conn->Write(ReplyLine({0, LocalJson(), kEmptyMethod}));
      continue;
    }
    if (req->method == "subscribe") {
      EnterEventStream(*sh, ctx, *conn, req->id);
      break;
    }
    RunRequest(sh, ctx, *conn, caller, std::move(*req));
  }
  (void)conn->Close();
}

}  // namespace

LocalServer::LocalServer(std::string path, std::shared_ptr<LocalHandler> handler,
                         std::chrono::milliseconds req_timeout,
                         std::chrono::milliseconds hb_interval)
    : path_(std::move(path)), shared_(std::make_shared<LocalServerShared>()) {
  shared_->handler = std::move(handler);
  shared_->req_timeout = req_timeout > 0ms ? req_timeout : kDefaultRequestLimit;
  shared_->hb_interval = hb_interval > 0ms ? hb_interval : kDefaultHeartbeat;
  group_.lookup = LookupGroup;
  group_.euid = [] { return ::geteuid(); };
}

LocalServer::~LocalServer() = default;

void LocalServer::SetGroupOpsForTesting(SocketGroupOps ops) {
  if (!ops.lookup) ops.lookup = LookupGroup;
  if (!ops.euid) ops.euid = [] { return ::geteuid(); };
  group_ = std::move(ops);
}

void LocalServer::PublishEvent(std::string_view event, const LocalJson& data) {
  if (shared_) shared_->broker.Publish(event, data);
}

base::Status LocalServer::EnsureSocketGroup() {
  std::optional<gid_t> gid = group_.lookup(group_.name);
  if (!gid) {
    if (group_.euid() != 0) return base::Ok();
    CreateGroup(group_.runner ? *group_.runner : base::HostRunner(), group_.name);
    gid = group_.lookup(group_.name);
    if (!gid) {
      return base::Failf("local: группа {}: group: unknown group {}", group_.name, group_.name);
    }
  }
  if (group_.euid() != 0) return base::Ok();
  while (::chown(path_.c_str(), static_cast<uid_t>(-1), *gid) != 0) {
    if (errno == EINTR) continue;
    return base::Failf("local: chown {}: {}", path_, base::ErrnoText(errno));
  }
  return base::Ok();
}

struct LocalListening {
  std::shared_ptr<Listener> lis;
};

base::Status LocalServer::Listen() {
  struct stat st;
  if (::lstat(path_.c_str(), &st) == 0) {
    if (auto other = Conn::Dial(path_)) {
      (void)(*other)->Close();
      return base::Failf(fmt::runtime(kBusy), path_);
    }
    ::unlink(path_.c_str());  // left behind by a daemon that is gone
  }

  auto fd = localcli::ListenUnix(path_);
  if (!fd) return base::Fail(fd.error().Wrap(fmt::format("local: listen {}", path_)));
  auto lis = std::make_shared<Listener>(*fd, path_);

  // The socket's mode and group are the whole authorisation of local administration, so they
  // follow the platform the daemon was built for, never the environment.
#ifdef __APPLE__
  constexpr bool kDarwin = true;
#else
  constexpr bool kDarwin = false;
#endif
  if (!kDarwin) {
    if (auto st = EnsureSocketGroup(); !st) {
      lis->Close();
      return st;
    }
  }
  if (::chmod(path_.c_str(), kDarwin ? 0666 : 0660) != 0) {
    int err = errno;
    lis->Close();
    return base::Failf("local: chmod: chmod {}: {}", path_, base::ErrnoText(err));
  }
  listening_ = std::make_shared<LocalListening>(LocalListening{std::move(lis)});
  return base::Ok();
}

void LocalServer::CloseListener() {
  if (listening_) listening_->lis->Close();
  listening_.reset();
}

base::Status LocalServer::Serve(const base::Context& ctx) {
  if (!listening_) {
    if (auto st = Listen(); !st) return st;
  }
  std::shared_ptr<Listener> lis = std::move(listening_->lis);
  listening_.reset();

  base::Context serve_ctx = ctx.WithCancel();
  std::thread closer([serve_ctx, lis] {
    serve_ctx.Wait();
    lis->Close();
  });
  struct StopCloser {
    base::Context& c;
    std::thread& t;
    ~StopCloser() {
      c.Cancel();
      t.join();
    }
  } stop_closer{serve_ctx, closer};

  for (;;) {
    auto c = lis->Accept();
    if (!c) {
      if (ctx.Done()) {
        lis->Close();
        return base::Ok();
      }
      lis->Close();
      return base::Fail(c.error().Wrap("local: accept"));
    }
    auto conn = std::make_unique<Conn>(*c, path_);
    LocalCaller caller = PeerOf(*c);
    try {
      std::thread(ServeConn, shared_, ctx, std::move(conn), caller).detach();
    } catch (const std::system_error&) {
      // No thread for this connection: it is closed unanswered and the server goes on.
    }
  }
}

}  // namespace tarnvelle::api
