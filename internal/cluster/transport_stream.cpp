// Byte connections over `Stream` calls and the stream layer that collects them.
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "cluster/raft_wire.h"
#include "cluster/transport.h"
#include "cluster/transport_internal.h"

namespace tarnvelle::cluster {

using namespace transport;

namespace {

using namespace std::chrono_literals;

// Applies to a frame sent while no write deadline is set.
constexpr auto kDefaultSendLimit = 3s;
constexpr auto kDefaultIdle = 30s;
constexpr auto kDefaultDialLimit = 3s;
// How much longer `Dial` waits, after giving up on the stream and closing the client, for the
// opening thread to report its error. With the default limit that makes at most about 3.5 s.
constexpr auto kLateDialGrace = 500ms;
constexpr size_t kAcceptQueue = 16;

// A default time point is the epoch and gives 0, the value that stands for no deadline.
int64_t ToNs(RaftConn::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

std::optional<long long> EnvInt(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return ParseWholeNumber(v);
}

}  // namespace

// Wall-clock time, because the deadlines callers set are `system_clock` points and are compared
// with this value.
int64_t transport::NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// The environment is read at each call, so a changed value takes effect with the next `Read`. A
// value of 5 gives 5 s; 0 and -1 both switch the limit off.
std::chrono::nanoseconds RaftReadIdleLimit() {
  auto n = EnvInt("TARNVELLE_RAFT_READ_TIMEOUT_S");
  if (!n) return kDefaultIdle;
  if (*n <= 0) return std::chrono::nanoseconds(0);
  return std::chrono::seconds(*n);
}

// ---- byte connection ----

RaftConn::RaftConn(Funcs f, std::vector<std::string> senders)
    : f_(std::move(f)), senders_(std::move(senders)), last_recv_(NowNs()) {}

RaftConn::~RaftConn() = default;

std::shared_ptr<RaftConn> RaftConn::Make(Funcs f, std::vector<std::string> senders) {
  // The tasks need `shared_from_this`, which works only once a `shared_ptr` owns the object, so
  // they start here and not in the constructor.
  std::shared_ptr<RaftConn> c(new RaftConn(std::move(f), std::move(senders)));
  c->Start();
  return c;
}

// Each task and the pushed sink hold a strong reference, so the connection outlives its owner
// until they finish. The threads are detached; `WaitQuiet` is how to wait for them. No reader
// thread is started when the stream accepts the sink.
void RaftConn::Start() {
  auto self = shared_from_this();
  if (!f_.push || !f_.push([self](std::string* d) { self->Deliver(d); })) {
    std::thread([self] { self->ReaderLoop(); }).detach();
  }
  std::thread([self] { self->WriterLoop(); }).detach();
}

void RaftConn::ReaderLoop() {
  std::string data;
  for (;;) {
    data.clear();
    bool ok = f_.recv(&data);
    last_recv_.store(NowNs());
    std::unique_lock lk(mu_);
    if (!ok) {
      // The end is told under the lock: a waiter that has just found the flag unset is then
      // already waiting and cannot miss the notice.
      end_ = "EOF";
      reader_done_ = true;
      cv_.notify_all();
      return;
    }
    heard_.store(true);
    // A ping: it counts as a sign of life but is never shown to `Read`.
    if (data.empty()) continue;
    // Hand the block over; once nobody will read the connection any more the data are dropped
    // so that the stream can still be followed to its end.
    cv_.wait(lk, [&] { return !block_.has_value() || closed_; });
    if (closed_) continue;
    if (on_data_) {
      auto fn = on_data_;
      // `fn` runs without the lock, since it may call `Close` or another method that takes `mu_`.
      // Order holds because this task passes one block at a time.
      lk.unlock();
      fn(std::move(data));
      continue;
    }
    block_ = std::move(data);
    cv_.notify_all();
  }
}

// The counterpart of `ReaderLoop` for a stream that pushes, run on the stream's thread. Blocks
// arriving before anyone reads are joined, "ab" and "cd" becoming "abcd"; readers see a plain run
// of bytes, so the lost boundary does not matter.
void RaftConn::Deliver(std::string* data) {
  last_recv_.store(NowNs());
  std::unique_lock lk(mu_);
  if (data == nullptr) {
    end_ = "EOF";
    reader_done_ = true;
    cv_.notify_all();
    return;
  }
  heard_.store(true);
  if (data->empty() || closed_) return;
  if (on_data_) {
    auto fn = on_data_;
    lk.unlock();
    fn(std::move(*data));
    return;
  }
  // Nobody takes blocks yet; the pushing thread must not wait, so they queue up in order.
  if (block_) {
    *block_ += *data;
  } else {
    block_ = std::move(*data);
  }
  cv_.notify_all();
}

// Leaves when a ping fails, or when the connection is closed or at its end and no frame is waiting
// or in flight. From then on `writer_done_` makes new sends fail, as nobody would watch their
// deadlines.
void RaftConn::WriterLoop() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (ping_ && !writing_) {
      std::string frame = std::move(*ping_);
      ping_.reset();
      pinging_ = true;
      lk.unlock();
      bool ok = f_.send(frame);
      lk.lock();
      pinging_ = false;
      cv_.notify_all();
      if (!ok) break;
      continue;
    }
    if (writing_) {
      // A send in flight: wake at its deadline (a later send moves it) and end the call if it
      // is still there. Sends do not wake this task, so a busy connection costs no hand-off.
      const int64_t until = write_until_;
      // Example: a send starts at 0 s with a limit of 3 s and finishes early, and another starts
      // at 2 s. The task wakes at 3 s, finds the limit now at 5 s and sleeps on until then.
      if (NowNs() >= until) {
        // Set before `Close`, so that the send it breaks off reports the deadline and not a closed
        // stream. `Close` takes `mu_` itself, hence the unlock.
        write_expired_ = true;
        lk.unlock();
        Close();
        lk.lock();
        cv_.wait(lk, [&] { return !writing_; });
        continue;
      }
      cv_.wait_until(lk, Clock::time_point(std::chrono::nanoseconds(until)));
      continue;
    }
    if (closed_ || reader_done_) break;
    // Tells the next send that this task sleeps without a time limit and must be woken, or nothing
    // would end that send at its deadline.
    watch_idle_ = true;
    cv_.wait(lk);
    watch_idle_ = false;
  }
  writer_done_ = true;
  cv_.notify_all();
}

// Gives what is at hand without filling `buf`. With a block of 10 bytes, a read of 4 leaves 6 in
// `leftover_`, and a following read of 100 returns those 6.
base::Result<size_t> RaftConn::Read(char* buf, size_t n) {
  std::lock_guard rl(read_mu_);
  std::unique_lock lk(mu_);
  if (!leftover_.empty()) {
    size_t k = std::min(n, leftover_.size());
    std::memcpy(buf, leftover_.data(), k);
    leftover_.erase(0, k);
    return k;
  }
  const auto idle = RaftReadIdleLimit();
  // The idle limit runs from the start of this call on the steady clock, so setting the system
  // time does not disturb it. Frames without data do not restart it.
  const auto start = std::chrono::steady_clock::now();
  for (;;) {
    if (block_) {
      std::string b = std::move(*block_);
      block_.reset();
      cv_.notify_all();
      size_t k = std::min(n, b.size());
      std::memcpy(buf, b.data(), k);
      leftover_.assign(b, k, std::string::npos);
      return k;
    }
    // Checked after `block_`, so data received before the end are delivered before "EOF" is.
    if (end_) return base::Fail(*end_);
    if (closed_) return base::Fail("raft: connection closed");
    std::chrono::nanoseconds wait;
    // A set deadline replaces the idle limit. It is looked up in every round because
    // `SetReadDeadline` may move it and wakes this wait.
    if (read_deadline_ > 0) {
      wait = std::chrono::nanoseconds(read_deadline_ - NowNs());
      if (wait <= 0ns) return base::Fail("raft: read deadline exceeded");
    } else if (idle > 0ns) {
      auto left = idle - (std::chrono::steady_clock::now() - start);
      if (left <= 0ns) {
        return base::Fail(fmt::format("raft: нет данных за {} — соединение считается мёртвым",
                                      base::FormatDuration(idle)));
      }
      wait = std::min<std::chrono::nanoseconds>(left, kReadRecheck);
    } else {
      wait = kReadRecheck;
    }
    cv_.wait_for(lk, wait);
  }
}

// On an error the bytes already copied are gone from the connection and their number is not
// reported, so a record cannot be resumed after a failure.
base::Status RaftConn::ReadFull(char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    auto r = Read(buf + got, n - got);
    if (!r) return base::Fail(r.error());
    got += *r;
  }
  return base::Ok();
}

base::Error RaftConn::DeadlineError(int64_t limit_ns) const {
  return base::Error(fmt::format("raft: send: дедлайн {} истёк (поток не принимает данные)",
                                 base::FormatDuration(std::chrono::nanoseconds(limit_ns))));
}

// One deadline covers both the wait for the turn and the send: with the default 3 s, waiting 1 s
// for a ping leaves 2 s for the frame.
base::Status RaftConn::SendWithDeadline(std::string_view chunk) {
  int64_t wd = write_deadline_.load();
  const int64_t now = NowNs();
  int64_t deadline =
      wd > 0
          ? wd
          : now + std::chrono::duration_cast<std::chrono::nanoseconds>(kDefaultSendLimit).count();
  if (deadline <= now) return base::Fail("raft: write deadline exceeded");
  std::unique_lock lk(mu_);
  const auto until = std::chrono::system_clock::time_point(std::chrono::nanoseconds(deadline));
  // One frame at a time: a ping or another send finishes first.
  ++send_waiters_;
  // The waiter is counted before it sleeps, because a finishing send notifies only when it sees
  // one or has another reason to.
  cv_.wait_until(lk, until, [&] { return (!writing_ && !pinging_) || closed_ || writer_done_; });
  --send_waiters_;
  if (closed_ || writer_done_) return base::Fail("raft: connection closed");
  // The frame ahead did not finish in time, so the stream is taken as stuck and the whole
  // connection ends.
  if (writing_ || pinging_) {
    lk.unlock();
    Close();
    return base::Fail(DeadlineError(deadline - now));
  }
  writing_ = true;
  write_until_ = deadline;
  write_expired_ = false;
  if (watch_idle_) cv_.notify_all();
  // The send may block, so it runs without the lock: the reader can go on delivering and the
  // writer task can close the connection. `writing_` keeps other frames out meanwhile.
  lk.unlock();
  const bool ok = f_.send(chunk);
  lk.lock();
  writing_ = false;
  // The writer task sleeps until the deadline it saw; it needs waking only for a ping or an
  // ending connection, as do other senders waiting for their turn.
  if (send_waiters_ > 0 || ping_ || closed_ || reader_done_) cv_.notify_all();
  // Comes before `ok`: once the limit struck, the connection is closed, even if this frame still
  // went through.
  if (write_expired_) return base::Fail(DeadlineError(deadline - now));
  if (!ok) return base::Fail("raft: send: stream closed");
  return base::Ok();
}

// 2.5 MiB go out as frames of 1, 1 and 0.5 MiB; if the last one fails, `sent` is 2 MiB. A set
// deadline covers the whole call, while the default limit starts anew for each frame. Empty `data`
// sends nothing.
base::Result<size_t> RaftConn::Write(std::string_view data, size_t* sent) {
  size_t done = 0;
  if (sent) *sent = 0;
  while (done < data.size()) {
    int64_t wd = write_deadline_.load();
    if (wd > 0 && wd <= NowNs()) return base::Fail("raft: write deadline exceeded");
    auto chunk = data.substr(done, kMaxFrameData);
    if (auto st = SendWithDeadline(chunk); !st) {
      Close();
      return base::Fail(st.error());
    }
    done += chunk.size();
    if (sent) *sent = done;
  }
  return done;
}

// Unread data are dropped and every waiter is woken. `f_.close` runs after `mu_` is released
// because it takes other locks and may set off the end of the stream, which needs `mu_` again. It
// runs at each call, so it must bear repeats.
base::Status RaftConn::Close() {
  {
    std::lock_guard lk(mu_);
    leftover_.clear();
    block_.reset();
    closed_ = true;
    cv_.notify_all();
  }
  if (f_.close) f_.close();
  return base::Ok();
}

void RaftConn::TryPing() {
  std::lock_guard lk(mu_);
  // A frame already waiting or in flight shows the peer the same thing, so no second one is
  // queued.
  if (closed_ || writer_done_ || ping_ || pinging_ || writing_) return;
  // The engaged optional is the request; its empty string is the frame to send.
  ping_ = std::string();
  cv_.notify_all();
}

void RaftConn::OnData(std::function<void(std::string)> fn) {
  std::unique_lock lk(mu_);
  // Whatever the reader task handed over before goes first; it waits meanwhile, or hands over
  // one more block, which the next round takes.
  while (!leftover_.empty() || block_) {
    std::string data;
    if (!leftover_.empty()) {
      data.swap(leftover_);
    } else {
      data = std::move(*block_);
      block_.reset();
      cv_.notify_all();
    }
    lk.unlock();
    fn(std::move(data));
    lk.lock();
  }
  // The lock has been held since the loop found nothing left, so no block can slip in between the
  // last old one and the first that the reader passes to `fn`.
  on_data_ = std::move(fn);
  cv_.notify_all();
}

bool RaftConn::WaitClosedFor(std::chrono::nanoseconds d) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, d, [&] { return reader_done_ || closed_; });
}

void RaftConn::SetDeadline(TimePoint t) {
  SetReadDeadline(t);
  SetWriteDeadline(t);
}

void RaftConn::SetReadDeadline(TimePoint t) {
  std::lock_guard lk(mu_);
  // Times before the epoch become 0 too and switch the deadline off.
  read_deadline_ = std::max<int64_t>(ToNs(t), 0);
  cv_.notify_all();
}

// Read when a frame starts; one already being sent keeps the deadline it began with.
void RaftConn::SetWriteDeadline(TimePoint t) {
  write_deadline_.store(std::max<int64_t>(ToNs(t), 0));
}

void RaftConn::WaitQuiet() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return reader_done_; });
  // Makes the writer task leave its loop and refuses new sends. The stream is already at its end,
  // so `f_.close` is not called.
  closed_ = true;
  cv_.notify_all();
  // A `Write` on another thread may still be inside `f_.send`, which the writer task's end alone
  // would not show.
  cv_.wait(lk, [&] { return writer_done_ && !writing_; });
}

// ---- stream layer ----

RaftStreamLayer::RaftStreamLayer(std::string local_addr, RaftDialFunc dial)
    : local_addr_(std::move(local_addr)), dial_(std::move(dial)) {}

void RaftStreamLayer::SetCluster(std::string name) {
  std::lock_guard lk(mu_);
  cluster_ = std::move(name);
}

std::string RaftStreamLayer::Cluster() const {
  std::lock_guard lk(mu_);
  return cluster_;
}

base::Result<std::shared_ptr<RaftConn>> RaftStreamLayer::Accept() {
  std::unique_lock lk(mu_);
  accept_cv_.wait(lk, [&] { return closed_ || !accept_q_.empty(); });
  if (closed_) return base::Fail("raft: stream layer closed");
  auto c = std::move(accept_q_.front());
  accept_q_.pop_front();
  return c;
}

// Wakes every `Accept` and ends the connections nobody took. Those already accepted or dialled
// stay open.
base::Status RaftStreamLayer::Close() {
  std::deque<std::shared_ptr<RaftConn>> waiting;
  {
    std::lock_guard lk(mu_);
    closed_ = true;
    waiting.swap(accept_q_);
    accept_cv_.notify_all();
  }
  // Nobody will take these any more: end their calls.
  for (auto& c : waiting) c->Close();
  return base::Ok();
}

// Without a call record, closing the connection does not cancel `conn`. The functions hold `conn`
// by reference, so the caller must keep it alive until `WaitQuiet` on the result has returned.
std::shared_ptr<RaftConn> RaftStreamLayer::HandleIncoming(StreamConn& conn,
                                                          std::vector<std::string> senders) {
  return Incoming(conn, nullptr, std::move(senders));
}

std::shared_ptr<RaftConn> RaftStreamLayer::Incoming(StreamConn& conn,
                                                    std::shared_ptr<IncomingCall> call,
                                                    std::vector<std::string> senders) {
  RaftConn::Funcs f;
  f.send = [&conn](std::string_view d) { return conn.Write(d); };
  f.recv = [&conn](std::string* d) { return conn.Read(d); };
  f.push = [&conn](std::function<void(std::string*)> sink) { return conn.Push(std::move(sink)); };
  if (call) {
    // Closing an accepted connection ends its call, so neither side waits for the other's
    // silence; once the call is served the connection no longer reaches it.
    f.close = [call] {
      std::lock_guard lk(call->mu);
      if (call->conn != nullptr) call->conn->Cancel();
    };
  }
  // The tasks run before the connection is queued; data that arrive early wait in it for whoever
  // accepts it.
  auto c = RaftConn::Make(std::move(f), std::move(senders));
  bool queued = false;
  {
    std::lock_guard lk(mu_);
    if (!closed_ && accept_q_.size() < kAcceptQueue) {
      accept_q_.push_back(c);
      queued = true;
      accept_cv_.notify_one();
    }
  }
  // A refused connection is returned all the same, closed, so that `ServeConn` can wait for its
  // tasks as usual.
  if (!queued) c->Close();
  return c;
}

base::Status RaftStreamLayer::ServeConn(StreamConn& conn, std::vector<std::string> senders) {
  auto call = std::make_shared<IncomingCall>();
  call->conn = &conn;
  auto c = Incoming(conn, call, std::move(senders));
  // Until the reader has seen the end of the call and the writer has stopped, both use it.
  c->WaitQuiet();
  // Taking the lock waits for a `Cancel` under way. A later `Close` by someone still holding the
  // connection finds null and leaves `conn`, which the caller may destroy, alone.
  std::lock_guard lk(call->mu);
  call->conn = nullptr;
  return base::Ok();
}

base::Result<std::shared_ptr<RaftConn>> RaftStreamLayer::Dial(const std::string& addr,
                                                              std::chrono::milliseconds timeout) {
  // `timeout` does not cover this call; it starts with the opening of the stream.
  auto cc = dial_(addr);
  if (!cc) return base::Fail(cc.error());
  std::shared_ptr<RaftClientConn> client = *cc;
  const std::string cluster = Cluster();
  const std::chrono::milliseconds limit = timeout.count() > 0 ? timeout : kDefaultDialLimit;

  struct Opening {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    base::Result<std::unique_ptr<RaftClientStream>> res{nullptr};
  };
  // Shared, since the opening thread may still be writing its result after a timed-out `Dial` has
  // returned.
  auto op = std::make_shared<Opening>();
  std::thread([op, client, cluster] {
    auto r = client->OpenStream(cluster);
    std::lock_guard lk(op->mu);
    op->res = std::move(r);
    op->done = true;
    op->cv.notify_all();
  }).detach();

  std::unique_lock lk(op->mu);
  if (!op->cv.wait_for(lk, limit, [&] { return op->done; })) {
    lk.unlock();
    // `OpenStream` has no deadline of its own; closing the client is what ends it. The lock is
    // released so that the thread can store its result.
    client->Close();
    lk.lock();
    op->cv.wait_for(lk, kLateDialGrace, [&] { return op->done; });
    if (op->done && !op->res) {
      return base::Fail(fmt::format("raft: dial {}: установка стрима за {}: {}", addr,
                                    base::FormatDuration(limit), op->res.error().text()));
    }
    return base::Fail(fmt::format("raft: dial {}: установка стрима за {} не завершилась", addr,
                                  base::FormatDuration(limit)));
  }
  if (!op->res) {
    lk.unlock();
    client->Close();
    return base::Fail(op->res.error());
  }
  std::shared_ptr<RaftClientStream> stream = std::move(*op->res);
  lk.unlock();

  auto weak_self = this;
  // Removal needs the connection's address, which exists only after `Make`, so the close function
  // looks it up here. The pointer is weak because the connection owns that function and would
  // otherwise keep itself alive.
  auto holder = std::make_shared<std::weak_ptr<RaftConn>>();
  RaftConn::Funcs f;
  f.send = [stream](std::string_view d) { return stream->Send(d); };
  f.recv = [stream](std::string* d) { return stream->Recv(d); };
  f.close = [weak_self, addr, holder, stream, client] {
    if (auto c = holder->lock()) weak_self->Remove(addr, c.get());
    stream->CloseSend();
    client->Close();
  };
  auto c = RaftConn::Make(std::move(f));
  *holder = c;
  std::lock_guard g(mu_);
  conns_[addr].push_back(c);
  return c;
}

// An unlisted connection is no error: `CloseStaleOutbound` takes connections off the list before
// it closes them.
void RaftStreamLayer::Remove(const std::string& addr, const RaftConn* c) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(addr);
  if (it == conns_.end()) return;
  std::erase_if(it->second, [&](const auto& p) { return p.get() == c; });
  if (it->second.empty()) conns_.erase(it);
}

// The stamp starts at creation, so a connection that has heard nothing still gets the full time.
// With 30 s, one silent for 29 s stays and one silent for exactly 30 s goes.
int RaftStreamLayer::CloseStaleOutbound(std::chrono::nanoseconds idle) {
  if (idle <= 0ns) return 0;
  std::vector<std::shared_ptr<RaftConn>> stale;
  {
    std::lock_guard lk(mu_);
    const int64_t now = NowNs();
    for (auto it = conns_.begin(); it != conns_.end();) {
      auto& list = it->second;
      for (auto c = list.begin(); c != list.end();) {
        if (now - (*c)->LastRecv() < idle.count()) {
          ++c;
        } else {
          stale.push_back(*c);
          c = list.erase(c);
        }
      }
      it = list.empty() ? conns_.erase(it) : std::next(it);
    }
  }
  // Closed after `mu_` is released, because closing a dialled connection calls `Remove`, which
  // takes `mu_`.
  for (auto& c : stale) c->Close();
  return static_cast<int>(stale.size());
}

}  // namespace tarnvelle::cluster
