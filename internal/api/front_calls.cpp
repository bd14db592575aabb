// The call machinery: the calls on gRPC's completion queue, from the moment one is asked for to
// its end, and the loop that admits connections.
#include <fcntl.h>
#include <grpc/grpc_security_constants.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "api/front_internal.h"
#include "api/rpcstatus.h"
#include "base/text.h"

namespace tarnvelle::api {

using namespace front;

namespace {

// Fills what a call tells about its caller; runs on a call thread.
void DescribeCaller(MultiServer::Core* core, grpc::GenericServerContext* ctx, CallInfo* info) {
  info->method = ctx->method();
  info->peer = PeerAddress(ctx->peer());
  for (const auto& [k, v] : ctx->client_metadata()) {
    if (k.size() == kClusterMetadata.size() &&
        base::ToLower(std::string_view(k.data(), k.size())) == kClusterMetadata) {
      info->cluster.assign(v.data(), v.size());
      break;
    }
  }
  auto auth = ctx->auth_context();
  if (!auth) return;
  auto pems = auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
  if (pems.empty()) return;
  if (auto who = core->CallerOf(std::string_view(pems.front().data(), pems.front().size()))) {
    info->has_cert = true;
    info->pin = who->pin;
    info->raw_pub = who->raw_pub;
  }
}

// A context for the call that ends at its deadline or with `cancel`.
base::Context CallContext(const grpc::GenericServerContext& ctx, const base::Context& cancel) {
  const auto deadline = ctx.deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) return cancel;
  const auto left = deadline - std::chrono::system_clock::now();
  return cancel.WithTimeout(std::chrono::duration_cast<base::Context::Clock::duration>(left));
}

// What the completion queue hands back: one operation of a call.
class Op {
 public:
  virtual void Completed(bool ok) = 0;

 protected:
  ~Op() = default;
};

// One call, from the moment it is asked for to its end. A unary call reads its request, runs on
// a call thread and writes its answer with the status; the RaftTransport stream is served on a
// call thread through blocking reads and writes. The call is deleted once its end is known and
// no operation of it is outstanding.
class Call final : public MultiServer::Core::Live, public FrameStream {
 public:
  Call(MultiServer::Core* core, MultiServer::Core::Serving* serving)
      : core_(core), serving_(serving) {
    core_->CallMade();
    ctx_.AsyncNotifyWhenDone(&done_);
  }

  void Ask() {
    serving_->service.RequestCall(&ctx_, &rw_, serving_->cq.get(), serving_->cq.get(), &arrived_);
  }

  void Cancel() override {
    cancel_.Cancel();
    ctx_.TryCancel();
  }

  // The stream's side for the profile.
  bool Read(v1::Frame* frame) override {
    grpc::ByteBuffer got;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !reading_; });
      if (!read_ok_) return false;
      got = std::move(in_);
      in_.Clear();
      reading_ = true;
    }
    StartRead();
    return frame->ParseFromString(BytesOf(got));
  }

  bool Write(const v1::Frame& frame) override {
    std::unique_lock lock(mu_);
    if (!write_ok_) return false;
    out_ = BufferOf(frame.SerializeAsString());
    writing_ = true;
    Hold();
    rw_.Write(out_, &written_);
    cv_.wait(lock, [&] { return !writing_; });
    return write_ok_;
  }

  // Saves the receiving side a thread hand-off per frame: frames go to the sink from the
  // completion queue's thread, and the next read starts once the sink has taken one.
  bool Push(std::function<void(v1::Frame*)> sink) override {
    bool ok;
    {
      std::lock_guard lock(mu_);
      sink_ = std::move(sink);
      if (reading_) return true;  // the read ahead is in flight: its completion delivers it
      ok = read_ok_;
    }
    StreamRead(ok);
    return true;
  }

 private:
  // An operation's tag: calls back into the call.
  struct Tag final : Op {
    Call* call;
    void (Call::*then)(bool);
    Tag(Call* c, void (Call::*t)(bool)) : call(c), then(t) {}
    void Completed(bool ok) override { (call->*then)(ok); }
  };

  ~Call() override { core_->CallGone(); }

  void Hold() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    core_->Untrack(this);
    delete this;
  }

  void Arrived(bool ok) {
    if (!ok) {  // the server is shutting down: this call never came
      delete this;
      return;
    }
    core_->Await(serving_);
    // The notice of the end may come on another queue thread while this one still starts the
    // call: held until the start is done.
    Hold();
    info_.ctx = CallContext(ctx_, cancel_);
    core_->Track(this);
    Start();
    Release();
  }

  void Start() {
    const auto& table = Methods();
    auto it = table.find(ctx_.method());
    if (it == table.end()) {
      Finish(UnknownMethod(ctx_.method()));
      return;
    }
    method_ = &it->second;
    if (method_->route == Route::kStream) {
      stream_ = true;
      reading_ = true;
      StartRead();  // read ahead, so the first frame waits for the profile
      core_->workers_.Submit([this] { RunStream(); });
      return;
    }
    StartRead();
  }

  void Ended(bool) {
    if (ctx_.IsCancelled()) cancel_.Cancel();
    Release();
  }

  void Finished(bool) { Release(); }

  // The call's end. Held meanwhile: the end can complete on the queue before the starting
  // operation has returned to a call thread.
  void Finish(const grpc::Status& st) {
    Hold();
    rw_.Finish(st, &finished_);
    Release();
  }

  void StartRead() {
    Hold();
    rw_.Read(&in_, &read_);
  }

  void ReadDone(bool ok) {
    if (stream_) {
      StreamRead(ok);
    } else if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "grpc: no request message"));
    } else {
      core_->workers_.Submit([this] { RunUnary(); });
    }
    Release();
  }

  void WriteDone(bool ok) {
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      if (!ok) write_ok_ = false;
      cv_.notify_all();
    }
    Release();
  }

  void RunUnary() {
    DescribeCaller(core_, &ctx_, &info_);
    grpc::ByteBuffer out;
    const grpc::Status st =
        method_->run(*core_->front_, info_, BytesOf(in_), &out, core_->icpt_.get());
    if (!st.ok()) {
      Finish(st);
      return;
    }
    out_.Swap(&out);
    Hold();
    rw_.WriteAndFinish(out_, grpc::WriteOptions(), grpc::Status::OK, &finished_);
    Release();
  }

  void RunStream() {
    DescribeCaller(core_, &ctx_, &info_);
    base::Status st = ServeStream();
    Finish(st ? grpc::Status::OK : ToGrpcStatus(st.error()));
  }

  base::Status ServeStream() {
    auto profile = core_->front_->resolve(info_);
    if (!profile) return base::Fail(profile.error());
    // Only a member of the chosen cluster may carry its Raft traffic; the profile never sees
    // anyone else's stream.
    if (!info_.has_cert) return base::Fail(std::string(kNoClientCert));
    if (!(*profile)->IsMember(info_.pin)) return base::Fail(std::string(kNotMember));
    return (*profile)->Stream(info_, *this);
  }

  // A frame read (or the end of the reads) on the stream.
  void StreamRead(bool ok) {
    std::unique_lock lock(mu_);
    if (!sink_) {
      reading_ = false;
      read_ok_ = ok;
      cv_.notify_all();
      return;
    }
    grpc::ByteBuffer got = std::move(in_);
    in_.Clear();
    lock.unlock();
    v1::Frame frame;
    if (ok && frame.ParseFromString(BytesOf(got))) {
      sink_(&frame);
      StartRead();
      return;
    }
    // The end, or a frame that does not parse (the pulling side ends the stream there too).
    sink_(nullptr);
    lock.lock();
    reading_ = false;
    read_ok_ = false;
    auto done = std::exchange(sink_, nullptr);  // lets go of what the sink holds, unlocked
    lock.unlock();
  }

  MultiServer::Core* const core_;
  MultiServer::Core::Serving* const serving_;
  grpc::GenericServerContext ctx_;
  grpc::GenericServerAsyncReaderWriter rw_{&ctx_};
  Tag arrived_{this, &Call::Arrived}, done_{this, &Call::Ended}, read_{this, &Call::ReadDone},
      written_{this, &Call::WriteDone}, finished_{this, &Call::Finished};
  // The call's own course and the notice of its end, which may come first.
  std::atomic<int> refs_{2};
  // Made before the call arrives, so the notice of its end always has it to cancel.
  const base::Context cancel_ = base::Context::Background().WithCancel();
  const Method* method_ = nullptr;
  bool stream_ = false;
  CallInfo info_;

  std::mutex mu_;  // guards the fields below and the use of in_ / out_ between threads
  std::condition_variable cv_;
  grpc::ByteBuffer in_, out_;
  bool reading_ = false, read_ok_ = true;
  bool writing_ = false, write_ok_ = true;
  std::function<void(v1::Frame*)> sink_;  // set once; reads then push
};

}  // namespace

void front::CompleteOp(void* tag, bool ok) { static_cast<Op*>(tag)->Completed(ok); }

// At most as many as gRPC's own callback server would have: a stream's frames go to its profile
// on these threads.
int front::QueueThreads() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 16u));
}

void MultiServer::Core::Await(Serving* s) { (new Call(this, s))->Ask(); }

base::Status MultiServer::Core::AcceptLoop(int lfd,
                                           grpc::experimental::ExternalConnectionAcceptor* acceptor,
                                           ratelimit::Limiter* conn) {
  {
    std::lock_guard lock(serve_mu_);
    if (stop_accept_) return base::Ok();
    accepting_ = true;
  }
  auto done = [&](base::Status st) {
    std::lock_guard lock(serve_mu_);
    accepting_ = false;
    serve_cv_.notify_all();
    return st;
  };
  int backoff_ms = 0;
  pollfd fds[2] = {{lfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    // While backing off, only a stop can wake the loop.
    const int n = backoff_ms > 0 ? poll(&fds[1], 1, backoff_ms) : poll(fds, 2, -1);
    if (n < 0 && errno != EINTR) return done(base::Failf("accept: poll: {}", Errno(errno)));
    bool stop = false;
    {
      std::lock_guard lock(serve_mu_);
      stop = stop_accept_;
    }
    if (stop) return done(base::Ok());
    backoff_ms = 0;
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      const int fd =
          accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory for now: wait a little and try again.
          backoff_ms = 50;
          break;
        }
        return done(base::Failf("accept tcp {}: {}", SockName(lfd), Errno(err)));
      }
      if (conn && !conn->Allow(IPText(ss))) {
        close(fd);  // before any TLS byte, silently
        continue;
      }
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
      p.listener_fd = lfd;
      p.fd = fd;
      acceptor->HandleNewConnection(&p);
    }
  }
}

void MultiServer::Core::StopAccepting() {
  std::unique_lock lock(serve_mu_);
  stop_accept_ = true;
  const uint64_t one = 1;
  if (wake_fd_ >= 0) [[maybe_unused]]
    auto n = write(wake_fd_, &one, sizeof one);
  serve_cv_.wait(lock, [&] { return !accepting_; });
}

}  // namespace tarnvelle::api
