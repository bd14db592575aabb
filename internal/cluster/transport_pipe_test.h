// In-process RaftTransport streams for tests: a dial function whose calls end in the target
// layer's ServeConn, as the gRPC front would hand them over.
#pragma once

#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/transport.h"
#include "config/testing.h"

namespace tarnvelle::cluster::testing {

using config::testing::EnvGuard;

// One direction of a stream.
class PipeQueue {
 public:
  // False once the queue is closed, and the frame is dropped. It never waits for the reader, since
  // the queue has no limit. An empty string is queued like any other, so a ping arrives as a frame
  // without data.
  bool Push(std::string_view d) {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    q_.emplace_back(d);
    cv_.notify_all();
    return true;
  }
  // Waits for a frame or the close. Frames queued before the close still come out: after pushing
  // "a" and closing, the first call gives "a" and the second returns false.
  bool Pop(std::string* d) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !q_.empty(); });
    if (q_.empty()) return false;
    *d = std::move(q_.front());
    q_.pop_front();
    return true;
  }
  void Close() {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> q_;
  bool closed_ = false;
};

// The two ends, the net and the serving thread share it by `shared_ptr`, so it outlives whichever
// of them lets go first.
struct PipeCall {
  std::string addr;  // the layer called
  PipeQueue up;      // client → server
  PipeQueue down;    // server → client
  // Wakes readers blocked on both sides; each gets its remaining frames before the end. Closing
  // again changes nothing.
  void Close() {
    up.Close();
    down.Close();
  }
};

class PipeServerConn : public StreamConn {
 public:
  explicit PipeServerConn(std::shared_ptr<PipeCall> c) : c_(std::move(c)) {}
  bool Read(std::string* data) override { return c_->up.Pop(data); }
  bool Write(std::string_view data) override { return c_->down.Push(data); }

 private:
  std::shared_ptr<PipeCall> c_;
};

class PipeClientStream : public RaftClientStream {
 public:
  explicit PipeClientStream(std::shared_ptr<PipeCall> c) : c_(std::move(c)) {}
  bool Send(std::string_view data) override { return c_->up.Push(data); }
  bool Recv(std::string* data) override { return c_->down.Pop(data); }
  // Ends only the caller's direction. The server reads what is queued and then the end, while
  // `down` stays open until the serving thread or a full close ends it.
  void CloseSend() override { c_->up.Close(); }

 private:
  std::shared_ptr<PipeCall> c_;
};

// Addresses → layers; every opened call is served on a thread of its own.
class PipeNet : public std::enable_shared_from_this<PipeNet> {
 public:
  ~PipeNet() { Shutdown(); }

  void Register(const std::string& addr, std::shared_ptr<StreamLayer> layer) {
    std::lock_guard lk(mu_);
    layers_[addr] = std::move(layer);
  }
  void Unregister(const std::string& addr) {
    std::lock_guard lk(mu_);
    layers_.erase(addr);
  }
  // Cuts every call to or from `addr` and refuses new ones while `down`.
  void SetDown(const std::string& addr, bool down) {
    std::lock_guard lk(mu_);
    if (down) {
      down_.insert(addr);
    } else {
      down_.erase(addr);
    }
  }
  std::vector<std::string> ClusterNames() {
    std::lock_guard lk(mu_);
    return clusters_;
  }
  // The calls to `addr` whose caller still sends.
  int OpenCalls(const std::string& addr) {
    std::lock_guard lk(mu_);
    int n = 0;
    // `Closed` takes the queue's lock while `mu_` is held. The queues never take `mu_`, so this
    // order cannot deadlock.
    for (const auto& c : calls_) n += c->addr == addr && !c->up.Closed();
    return n;
  }

  void Shutdown() {
    std::vector<std::thread> ts;
    {
      std::lock_guard lk(mu_);
      // Set under the same lock that takes the threads, so `Open` cannot add one that nobody would
      // join.
      closed_ = true;
      for (auto& c : calls_) c->Close();
      ts = std::move(threads_);
    }
    // Joined without `mu_`, so that a dial made meanwhile is refused instead of blocked. Each
    // thread ends once its layer's `ServeConn` returns, which closing the calls brings about.
    for (auto& t : ts) t.join();
  }

  // Dials as the member `self`: the streams it opens carry that member's messages.
  RaftDialFunc Dialer(std::string self = "") {
    // Weak because the net holds the registered layers and a layer holds its dial function; a
    // strong reference would close that circle and keep them all alive.
    std::weak_ptr<PipeNet> weak = shared_from_this();
    return [weak, self](const std::string& addr) -> base::Result<std::shared_ptr<RaftClientConn>> {
      auto net = weak.lock();
      if (!net) return base::Fail("pipe: network gone");
      return net->DialConn(addr, self);
    };
  }

 private:
  class Conn : public RaftClientConn {
   public:
    Conn(std::shared_ptr<PipeNet> net, std::string addr, std::string self)
        : net_(net), addr_(std::move(addr)), self_(std::move(self)) {}
    base::Result<std::unique_ptr<RaftClientStream>> OpenStream(
        const std::string& cluster) override {
      auto net = net_.lock();
      if (!net) return base::Fail("pipe: network gone");
      auto call = net->Open(addr_, cluster, self_);
      if (!call) return base::Fail(call.error());
      std::lock_guard lk(mu_);
      // `Close` may have run while the call was being opened. Such a call is not in `calls_` yet,
      // so it has to be ended here.
      if (closed_) {
        (*call)->Close();
        return base::Fail("pipe: connection closed");
      }
      calls_.push_back(*call);
      return std::unique_ptr<RaftClientStream>(new PipeClientStream(*call));
    }
    void Close() override {
      std::lock_guard lk(mu_);
      closed_ = true;
      for (auto& c : calls_) c->Close();
    }

   private:
    std::weak_ptr<PipeNet> net_;
    std::string addr_;
    std::string self_;
    std::mutex mu_;
    bool closed_ = false;
    std::vector<std::shared_ptr<PipeCall>> calls_;
  };

  base::Result<std::shared_ptr<RaftClientConn>> DialConn(const std::string& addr,
                                                         const std::string& self) {
    std::lock_guard lk(mu_);
    // Only the connection is made here. `Open` checks the same conditions again, because the
    // address may go down or be unregistered before the stream is opened.
    if (closed_ || down_.count(addr) || !layers_.count(addr)) {
      return base::Fail("pipe: connection refused");
    }
    return std::shared_ptr<RaftClientConn>(new Conn(shared_from_this(), addr, self));
  }

  base::Result<std::shared_ptr<PipeCall>> Open(const std::string& addr, const std::string& cluster,
                                               const std::string& self) {
    std::lock_guard lk(mu_);
    auto it = layers_.find(addr);
    if (closed_ || it == layers_.end() || down_.count(addr)) {
      return base::Fail("pipe: stream refused");
    }
    // One entry per opened call, in order and with repeats, also when the name is empty.
    clusters_.push_back(cluster);
    auto call = std::make_shared<PipeCall>();
    call->addr = addr;
    calls_.push_back(call);
    auto layer = it->second;
    // The thread holds its own references to the layer and the call, so `Unregister` does not take
    // the layer away from a call being served.
    threads_.emplace_back([layer, call, self] {
      PipeServerConn conn(call);
      (void)layer->ServeConn(conn, {self});
      // Serving is over; closing `down` is what lets the client's `Recv` return false.
      call->Close();
    });
    return call;
  }

  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<StreamLayer>> layers_;
  std::set<std::string> down_;
  std::vector<std::string> clusters_;
  std::vector<std::shared_ptr<PipeCall>> calls_;
  std::vector<std::thread> threads_;
};

}  // namespace tarnvelle::cluster::testing
