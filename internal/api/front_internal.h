// What the parts of the front share: the method table, the call machinery's core and the
// helpers for its sockets. Only the front's own files include it.
#pragma once

#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_builder.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/front.h"
#include "api/front_queue.h"
#include "api/rpcstatus.h"
#include "pki/identity.h"

namespace tarnvelle::api {
namespace front {

// Texts of the system.
constexpr std::string_view kNoClientCert = "spki: нет клиентского сертификата";
constexpr std::string_view kNotMember = "spki: поток Raft только для членов кластера";
constexpr std::string_view kClusterMetadata = "tarnvelle-cluster";

// How long an unused call thread waits for work before it ends, and how many may exist at once;
// beyond that, calls wait for a free thread.
constexpr auto kWorkerIdle = std::chrono::seconds(30);
constexpr int kMaxWorkers = 512;
// Calls asked for ahead at once.
constexpr int kCallsAsked = 8;
// Caller certificates whose pin is kept.
constexpr std::size_t kMaxCallers = 4096;

// The most threads that take what the completion queue hands back.
int QueueThreads();
// Hands what the completion queue gave back to the operation it belongs to.
void CompleteOp(void* tag, bool ok);

std::string Errno(int err);
// The remote IP of an accepted socket as text; an IPv4 peer of a dual-stack socket is written as
// plain IPv4, as gRPC writes it in the call's peer.
std::string IPText(const sockaddr_storage& ss);
std::string SockName(int fd);

std::string BytesOf(const grpc::ByteBuffer& buf);
grpc::ByteBuffer BufferOf(const std::string& bytes);
// The reply's segments as slices that reference them, uncopied: each slice holds its segment
// until gRPC has sent it.
grpc::ByteBuffer BufferOf(const WireReply& reply);

// The unimplemented answer as an operation's error.
inline base::Error NotImplemented(std::string_view name) {
  return FromGrpcStatus(Unimplemented(name));
}

// How a method picks its profile.
enum class Route { kResolve, kPeerInvite, kClusterInvite, kNotRouted, kStream };

// Runs one decoded unary call: the routing and the profile's operation, inside the interceptor.
using UnaryRun =
    std::function<grpc::Status(MultiServer&, const CallInfo&, const std::string& in,
                               grpc::ByteBuffer* out, const ratelimit::UnaryInterceptor*)>;

struct Method {
  std::string path;
  std::string name;
  Route route;
  UnaryRun run;  // empty for the stream
};

// Every method of the three services, by path.
const std::unordered_map<std::string, Method>& Methods();
// The gRPC answer to a path that names none of the methods.
grpc::Status UnknownMethod(const std::string& path);

// Threads for the calls: the completion queue's threads must never block, while profile
// operations read the store and may call other hubs. A call gets an idle thread or a new one, up
// to kMaxWorkers.
class Workers {
 public:
  explicit Workers(ThreadStart start = StartDetached) : start_(std::move(start)) {}
  ~Workers() {
    std::unique_lock lock(mu_);
    closing_ = true;
    cv_.notify_all();
    gone_.wait(lock, [&] { return threads_ == 0; });
  }

  void Submit(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (static_cast<int>(tasks_.size()) <= idle_) {
      cv_.notify_one();
    } else if (threads_ < kMaxWorkers) {
      // Submit runs on a completion-queue thread, which must not throw. A thread that cannot be
      // made now leaves the task queued: a running worker takes it once it is free, and the next
      // call tries again for a thread.
      try {
        start_([this] { Loop(); });
        ++threads_;
      } catch (const std::system_error&) {
      }
    }
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (tasks_.empty()) {
        if (closing_) break;
        ++idle_;
        const bool woke =
            cv_.wait_for(lock, kWorkerIdle, [&] { return !tasks_.empty() || closing_; });
        --idle_;
        if (!woke) break;
        continue;
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
    if (--threads_ == 0) gone_.notify_all();
  }

  const ThreadStart start_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_, gone_;
  std::deque<std::function<void()>> tasks_;
  int threads_ = 0;
  int idle_ = 0;
  bool closing_ = false;
};

}  // namespace front

// The calls are served over gRPC's asynchronous API: the queue's threads (one while idle, more
// under load) wait on one completion queue and hand the work to the call threads. (The callback API
// keeps a pool of threads that wake twice a second each, idle or not.)
class MultiServer::Core {
 public:
  explicit Core(MultiServer* front) : front_(front) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Core() {
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  // One serving's service and completion queue; calls are asked for on them.
  struct Serving {
    grpc::AsyncGenericService service;
    std::unique_ptr<grpc::ServerCompletionQueue> cq;
  };
  // Asks gRPC for the next call on `s`.
  void Await(Serving* s);
  // Counts the calls that exist, asked for or in progress: the queue may shut down only once
  // none is left, as a call still running starts operations on it.
  void CallMade() { live_.fetch_add(1); }
  void CallGone() {
    std::lock_guard lock(live_mu_);
    if (live_.fetch_sub(1) == 1) live_cv_.notify_all();
  }
  void WaitNoCalls() {
    std::unique_lock lock(live_mu_);
    live_cv_.wait(lock, [&] { return live_.load() == 0; });
  }

  // A call in progress, so that an immediate stop can cancel it.
  class Live {
   public:
    virtual ~Live() = default;
    virtual void Cancel() = 0;
  };
  void Track(Live* c) {
    std::lock_guard lock(calls_mu_);
    calls_.insert(c);
  }
  void Untrack(Live* c) {
    std::lock_guard lock(calls_mu_);
    calls_.erase(c);
  }
  void CancelAll() {
    // gRPC may finish a cancelled call on this very thread, inside `Cancel`, and untrack it
    // there; hence the recursive lock and the walk over a copy.
    std::lock_guard lock(calls_mu_);
    const std::vector<Live*> now(calls_.begin(), calls_.end());
    for (Live* c : now) {
      if (calls_.contains(c)) c->Cancel();
    }
  }

  // The accepting loop: admits each new connection through the connection limiter (null: no
  // limit) and hands it to gRPC, until `StopAccepting` or a listener failure.
  base::Status AcceptLoop(int lfd, grpc::experimental::ExternalConnectionAcceptor* acceptor,
                          ratelimit::Limiter* conn);
  // Ends the accepting loop and waits until it has ended; no connection reaches gRPC afterwards.
  void StopAccepting();

  void SetAddr(std::string addr) {
    std::lock_guard lock(serve_mu_);
    addr_ = std::move(addr);
    serve_cv_.notify_all();
  }
  std::string WaitAddr(std::chrono::milliseconds wait) {
    std::unique_lock lock(serve_mu_);
    serve_cv_.wait_for(lock, wait, [&] { return !addr_.empty(); });
    return addr_;
  }

  // The pin and raw key of a caller's certificate, given as PEM. Parsing a certificate costs far
  // more than a whole call otherwise, and callers keep their certificate for many calls, so the
  // answers are kept (a bounded number of them). Nullopt when the PEM holds no certificate.
  struct Caller {
    std::string pin, raw_pub;
  };
  std::optional<Caller> CallerOf(std::string_view pem) {
    {
      std::lock_guard lock(callers_mu_);
      auto it = callers_.find(pem);
      if (it != callers_.end()) return it->second;
    }
    auto cert = pki::ParseCertPEM(pem);
    if (!cert) return std::nullopt;
    Caller c{pki::SPKIFingerprintFromCert(*cert), {}};
    if (auto raw = pki::SPKIKeyBytes(pki::SPKIOf(cert->get()))) c.raw_pub = std::move(*raw);
    std::lock_guard lock(callers_mu_);
    if (callers_.size() >= front::kMaxCallers) callers_.clear();
    callers_.emplace(std::string(pem), c);
    return c;
  }

  MultiServer* const front_;
  front::Workers workers_;
  // The unary interceptor of the current serving; null without one. Set before the gRPC server
  // starts and not changed while it serves.
  std::unique_ptr<ratelimit::UnaryInterceptor> icpt_;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex callers_mu_;  // guards callers_
  std::unordered_map<std::string, Caller, TextHash, std::equal_to<>> callers_;

  std::recursive_mutex calls_mu_;  // guards calls_
  std::set<Live*> calls_;

  std::atomic<int> live_{0};
  std::mutex live_mu_;  // with live_cv_, for the wait until no call is left
  std::condition_variable live_cv_;

  int wake_fd_ = -1;
  std::mutex serve_mu_;  // guards the fields below
  std::condition_variable serve_cv_;
  bool stop_accept_ = false;
  bool accepting_ = false;
  std::string addr_;
};

}  // namespace tarnvelle::api
