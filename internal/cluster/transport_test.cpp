#include "cluster/transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>

#include "cluster/transport_pipe_test.h"

namespace tarnvelle::cluster {
namespace {

using namespace std::chrono_literals;

// A stream whose frames are recorded, whose incoming frames come from a queue and whose sends
// can be held back.
struct FakeStream {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> sent;
  bool hold = false;
  bool closed = false;
  int closes = 0;
  testing::PipeQueue in;

  // The connection's tasks may outlive the test body: they keep the stream alive.
  static RaftConn::Funcs Of(const std::shared_ptr<FakeStream>& self) {
    RaftConn::Funcs f;
    f.send = [self](std::string_view d) {
      std::unique_lock lk(self->mu);
      self->cv.wait(lk, [&] { return !self->hold || self->closed; });
      if (self->closed) return false;
      self->sent.emplace_back(d);
      return true;
    };
    f.recv = [self](std::string* d) { return self->in.Pop(d); };
    f.close = [self] {
      std::lock_guard lk(self->mu);
      self->closed = true;
      ++self->closes;
      self->cv.notify_all();
      self->in.Close();
    };
    return f;
  }
};

TEST(RaftTransportTest, WriteCutsFramesOfOneMebibyte) {
  constexpr size_t M = kMaxFrameData;
  struct Case {
    size_t len;
    std::vector<size_t> frames;
  };
  const std::vector<Case> cases = {
      {0, {}}, {1, {1}}, {M, {M}}, {M + 1, {M, 1}}, {M * 5 / 2, {M, M, M / 2}},
  };
  for (const auto& c : cases) {
    auto sp = std::make_shared<FakeStream>();
    FakeStream& s = *sp;
    auto conn = RaftConn::Make(FakeStream::Of(sp));
    std::string data(c.len, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    auto n = conn->Write(data);
    ASSERT_TRUE(n) << n.error().text();
    EXPECT_EQ(*n, c.len);
    std::vector<size_t> sizes;
    std::string joined;
    for (const auto& f : s.sent) {
      sizes.push_back(f.size());
      joined += f;
    }
    EXPECT_EQ(sizes, c.frames) << c.len;
    EXPECT_EQ(joined, data) << "frames keep the byte order";
    conn->Close();
  }
}

TEST(RaftTransportTest, ReadKeepsLeftoverAndSkipsEmptyFrames) {
  auto sp = std::make_shared<FakeStream>();
  FakeStream& s = *sp;
  auto conn = RaftConn::Make(FakeStream::Of(sp));
  const int64_t created = conn->LastRecv();
  std::this_thread::sleep_for(5ms);
  s.in.Push("");
  ASSERT_TRUE([&] {
    for (int i = 0; i < 200 && conn->LastRecv() == created; ++i) std::this_thread::sleep_for(5ms);
    return conn->LastRecv() > created;
  }()) << "an empty frame refreshes the last receive time";
  s.in.Push("abcdef");
  char buf[4];
  auto n = conn->Read(buf, 4);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abcd") << "the empty frame is not delivered";
  n = conn->Read(buf, 4);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "ef");
  s.in.Close();
  n = conn->Read(buf, 4);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "EOF");
}

TEST(RaftTransportTest, ReadLimits) {
  {
    auto sp = std::make_shared<FakeStream>();
    auto conn = RaftConn::Make(FakeStream::Of(sp));
    conn->SetReadDeadline(std::chrono::system_clock::now() - 1s);
    char b[1];
    auto n = conn->Read(b, 1);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "raft: read deadline exceeded");
    // A deadline in force overrides the idle limit.
    testing::EnvGuard env("TARNVELLE_RAFT_READ_TIMEOUT_S", "100");
    conn->SetReadDeadline(std::chrono::system_clock::now() + 100ms);
    const auto start = std::chrono::steady_clock::now();
    n = conn->Read(b, 1);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "raft: read deadline exceeded");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    conn->Close();
  }
  {
    testing::EnvGuard env("TARNVELLE_RAFT_READ_TIMEOUT_S", "1");
    auto sp = std::make_shared<FakeStream>();
    auto conn = RaftConn::Make(FakeStream::Of(sp));
    char b[1];
    auto n = conn->Read(b, 1);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "raft: нет данных за 1s — соединение считается мёртвым");
    conn->Close();
  }
  struct Case {
    const char* value;
    std::chrono::nanoseconds want;
  };
  const std::vector<Case> cases = {
      {nullptr, 30s}, {"abc", 30s}, {"5", 5s}, {"0", 0s}, {"-2", 0s},
  };
  for (const auto& c : cases) {
    testing::EnvGuard env("TARNVELLE_RAFT_READ_TIMEOUT_S", c.value);
    EXPECT_EQ(RaftReadIdleLimit(), c.want) << (c.value ? c.value : "unset");
  }
}

TEST(RaftTransportTest, SendThatIsNotTakenClosesTheConnection) {
  {
    auto sp = std::make_shared<FakeStream>();
    FakeStream& s = *sp;
    s.hold = true;
    auto conn = RaftConn::Make(FakeStream::Of(sp));
    const auto start = std::chrono::steady_clock::now();
    auto n = conn->Write("x");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "raft: send: дедлайн 3s истёк (поток не принимает данные)");
    EXPECT_GE(std::chrono::steady_clock::now() - start, 2900ms);
    std::lock_guard lk(s.mu);
    EXPECT_GE(s.closes, 1);
  }
  {
    auto sp = std::make_shared<FakeStream>();
    FakeStream& s = *sp;
    auto conn = RaftConn::Make(FakeStream::Of(sp));
    conn->SetWriteDeadline(std::chrono::system_clock::now() - 1s);
    auto n = conn->Write("x");
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().text(), "raft: write deadline exceeded");
    EXPECT_TRUE(s.sent.empty());
    conn->Close();
  }
}

// A client connection whose stream opening never finishes until it is closed.
class StuckConn : public RaftClientConn {
 public:
  base::Result<std::unique_ptr<RaftClientStream>> OpenStream(const std::string&) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_; });
    if (fail_late_) return base::Fail("context canceled");
    return std::unique_ptr<RaftClientStream>();
  }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool fail_late_ = false;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

TEST(RaftTransportTest, DialAndAccept) {
  auto net = std::make_shared<testing::PipeNet>();
  auto server = std::make_shared<RaftStreamLayer>("srv:1", net->Dialer());
  auto client = std::make_shared<RaftStreamLayer>("cli:1", net->Dialer());
  net->Register("srv:1", server);

  // Bytes written on a dialled connection arrive on the accepted one.
  client->SetCluster("c1");
  auto out = client->Dial("srv:1", 0ms);
  ASSERT_TRUE(out) << out.error().text();
  auto in = server->Accept();
  ASSERT_TRUE(in);
  std::string big(kMaxFrameData * 2 + 10, 'q');
  big[0] = 'A';
  ASSERT_TRUE((*out)->Write(FrameRecord(big)));
  auto rec = ReadRecord(**in, 1u << 30);
  ASSERT_TRUE(rec) << rec.error().text();
  EXPECT_EQ(*rec, big);
  ASSERT_TRUE((*out)->Write(FrameRecord(std::string(100, 'x'))));
  rec = ReadRecord(**in, 99);
  ASSERT_FALSE(rec) << "a record over the limit is refused";

  // Without a cluster name no metadata goes out.
  client->SetCluster("");
  auto out2 = client->Dial("srv:1", 0ms);
  ASSERT_TRUE(out2);
  EXPECT_EQ(net->ClusterNames(), (std::vector<std::string>{"c1", ""}));

  // Silent dialled connections are closed; fresh ones stay.
  EXPECT_EQ(client->CloseStaleOutbound(0s), 0);
  EXPECT_EQ(client->CloseStaleOutbound(1h), 0);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(client->CloseStaleOutbound(10ms), 2);
  EXPECT_EQ(client->CloseStaleOutbound(10ms), 0) << "closed ones left the table";
  EXPECT_FALSE((*out)->Write("x"));

  ASSERT_TRUE(server->Close());
  auto none = server->Accept();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "raft: stream layer closed");
  net->Shutdown();
}

TEST(RaftTransportTest, DialTimeLimit) {
  struct Case {
    bool fail_late;
    std::string want;
  };
  const std::vector<Case> cases = {
      {false, "raft: dial p:1: установка стрима за 200ms не завершилась"},
      {true, "raft: dial p:1: установка стрима за 200ms: context canceled"},
  };
  for (const auto& c : cases) {
    auto conn = std::make_shared<StuckConn>();
    conn->fail_late_ = c.fail_late;
    RaftStreamLayer layer("me:1", [conn](const std::string&) {
      return base::Result<std::shared_ptr<RaftClientConn>>(conn);
    });
    auto r = layer.Dial("p:1", 200ms);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.want);
  }
  RaftStreamLayer refused("me:1",
                          [](const std::string&) -> base::Result<std::shared_ptr<RaftClientConn>> {
                            return base::Fail("connection refused");
                          });
  auto r = refused.Dial("p:1", 0ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "connection refused");
}

// An incoming call that never sends anything and ends when told.
class IdleServerConn : public StreamConn {
 public:
  bool Read(std::string*) override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return end_; });
    return false;
  }
  bool Write(std::string_view) override { return true; }
  void End() {
    std::lock_guard lk(mu_);
    end_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool end_ = false;
};

TEST(RaftTransportTest, AcceptQueueHoldsSixteen) {
  RaftStreamLayer layer("me:1", nullptr);
  std::vector<std::unique_ptr<IdleServerConn>> calls;
  std::vector<std::shared_ptr<RaftConn>> conns;
  for (int i = 0; i < 17; ++i) {
    calls.push_back(std::make_unique<IdleServerConn>());
    conns.push_back(layer.HandleIncoming(*calls.back()));
  }
  for (int i = 0; i < 16; ++i) {
    auto a = layer.Accept();
    ASSERT_TRUE(a);
    EXPECT_EQ(a->get(), conns[i].get());
  }
  char b[1];
  auto r = conns[16]->Read(b, 1);
  ASSERT_FALSE(r) << "the seventeenth was closed at once";
  for (auto& c : calls) c->End();
  for (auto& c : conns) c->WaitQuiet();
}

// A stream served by a stopped member ends at once instead of waiting for its peer.
TEST(RaftTransportTest, ServeConnOnAClosedLayerEndsTheCall) {
  class CancelledConn : public IdleServerConn {
   public:
    void Cancel() override {
      cancelled = true;
      End();
    }
    std::atomic<bool> cancelled{false};
  };
  RaftStreamLayer layer("me:1", nullptr);
  ASSERT_TRUE(layer.Close());
  CancelledConn call;
  std::thread served([&] { EXPECT_TRUE(layer.ServeConn(call, {})); });
  served.join();
  EXPECT_TRUE(call.cancelled);
}

// Records reach the handler whole and in order, however the frames cut them: many in one write,
// one spread over several frames, and data that arrived before the reader took over.
TEST(RaftTransportTest, RecordsArriveWholeAndInOrder) {
  auto net = std::make_shared<testing::PipeNet>();
  auto server = std::make_shared<RaftStreamLayer>("srv:1", net->Dialer());
  auto client = std::make_shared<RaftStreamLayer>("cli:1", net->Dialer());
  net->Register("srv:1", server);
  RaftNetTransport sender(client);
  RaftNetTransport receiver(server);
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  receiver.Start([&](const std::vector<std::string>&, std::vector<std::string> records) {
    std::lock_guard lk(mu);
    for (auto& r : records) got.push_back(std::move(r));
    cv.notify_all();
  });
  auto wait_for = [&](size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 10s, [&] { return got.size() >= n; });
  };

  std::vector<std::string> want;
  for (int i = 0; i < 200; ++i) want.push_back("record " + std::to_string(i));
  std::string big(kMaxFrameData * 2 + 7, 'b');
  big.back() = 'E';
  want.push_back(big);
  want.push_back("");  // an empty record is a record too
  want.push_back("last");
  for (const auto& r : want) ASSERT_TRUE(sender.Send("srv:1", FrameRecord(r)));
  ASSERT_TRUE(wait_for(want.size()));
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got, want);
  }

  // A header over the limit ends the connection: nothing after it is handed on.
  std::string claim = FrameRecord("x");
  const uint64_t over = RaftNetTransport::kMaxRecord + 1;
  for (int i = 0; i < 8; ++i) claim[i] = static_cast<char>((over >> (8 * i)) & 0xff);
  ASSERT_TRUE(sender.Send("srv:1", claim + FrameRecord("after")));
  std::this_thread::sleep_for(200ms);
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(got.size(), want.size());
  }
  sender.Close();
  receiver.Close();
  net->Shutdown();
}

// Data read before anyone took over the connection goes to the new reader first, in order.
TEST(RaftTransportTest, OnDataTakesWhatArrivedBefore) {
  auto sp = std::make_shared<FakeStream>();
  auto conn = RaftConn::Make(FakeStream::Of(sp));
  sp->in.Push("ab");
  sp->in.Push("cd");
  char one = 0;
  ASSERT_TRUE(conn->ReadFull(&one, 1));
  EXPECT_EQ(one, 'a');
  std::mutex mu;
  std::condition_variable cv;
  std::string seen;
  conn->OnData([&](std::string d) {
    std::lock_guard lk(mu);
    seen += d;
    cv.notify_all();
  });
  sp->in.Push("ef");
  std::unique_lock lk(mu);
  EXPECT_TRUE(cv.wait_for(lk, 5s, [&] { return seen.size() >= 5; }));
  EXPECT_EQ(seen, "bcdef");
  lk.unlock();
  conn->Close();
  conn->WaitQuiet();
}

// A stream that pushes: blocks that come before anyone takes data queue up in order and nothing
// starts a reading task; the pushed end ends the connection like a read at the end would.
TEST(RaftTransportTest, PushedBlocksArriveInOrderAndEndTheConnection) {
  auto sp = std::make_shared<FakeStream>();
  auto f = FakeStream::Of(sp);
  std::function<void(std::string*)> push;
  f.recv = [](std::string*) -> bool {
    ADD_FAILURE() << "a pushing stream is never read";
    return false;
  };
  f.push = [&](std::function<void(std::string*)> sink) {
    push = std::move(sink);
    return true;
  };
  auto conn = RaftConn::Make(std::move(f));
  ASSERT_TRUE(push);
  auto give = [&](std::string s) { push(&s); };
  give("ab");
  give("");
  give("cd");
  char two[2] = {};
  ASSERT_TRUE(conn->ReadFull(two, 2));
  EXPECT_EQ(std::string(two, 2), "ab");
  std::string seen;
  conn->OnData([&](std::string d) { seen += d; });  // runs on the pushing thread: this one
  EXPECT_EQ(seen, "cd");
  give("ef");
  EXPECT_EQ(seen, "cdef");
  EXPECT_FALSE(conn->WaitClosedFor(0ns));
  push(nullptr);
  EXPECT_TRUE(conn->WaitClosedFor(0ns));
  auto r = conn->Read(two, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "EOF");
  conn->Close();
  conn->WaitQuiet();
}

// A client connection whose frames to the peer go out slowly when large, and whose frames from
// the peer arrive late: a thin link carrying a big record.
class SlowLinkConn : public RaftClientConn {
 public:
  explicit SlowLinkConn(std::shared_ptr<RaftClientConn> inner) : inner_(std::move(inner)) {}
  base::Result<std::unique_ptr<RaftClientStream>> OpenStream(const std::string& cluster) override {
    auto s = inner_->OpenStream(cluster);
    if (!s) return base::Fail(s.error());
    return std::unique_ptr<RaftClientStream>(new Stream(std::move(*s)));
  }
  void Close() override { inner_->Close(); }

 private:
  class Stream : public RaftClientStream {
   public:
    explicit Stream(std::unique_ptr<RaftClientStream> s) : s_(std::move(s)) {}
    bool Send(std::string_view data) override {
      if (data.size() >= kMaxFrameData / 2) std::this_thread::sleep_for(750ms);
      return s_->Send(data);
    }
    bool Recv(std::string* data) override {
      if (!s_->Recv(data)) return false;
      std::this_thread::sleep_for(1s);
      return true;
    }
    void CloseSend() override { s_->CloseSend(); }

   private:
    std::unique_ptr<RaftClientStream> s_;
  };
  std::shared_ptr<RaftClientConn> inner_;
};

// Collects the records a receiving transport hands on.
struct RecordSink {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;
  RaftRecordHandler Handler() {
    return [this](const std::vector<std::string>&, std::vector<std::string> records) {
      std::lock_guard lk(mu);
      for (auto& r : records) got.push_back(std::move(r));
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n, std::chrono::nanoseconds d) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, d, [&] { return got.size() >= n; });
  }
};

// A record whose write outlasts the silence limit keeps its stream, as does the record after it:
// the receiver's signs of life during the write count, and silence counts from the write's end.
TEST(RaftTransportTest, LongRecordKeepsItsStream) {
  auto net = std::make_shared<testing::PipeNet>();
  auto server = std::make_shared<RaftStreamLayer>("srv:1", net->Dialer());
  net->Register("srv:1", server);
  std::atomic<int> dials{0};
  auto client = std::make_shared<RaftStreamLayer>(
      "cli:1",
      [&, dial = net->Dialer()](
          const std::string& addr) -> base::Result<std::shared_ptr<RaftClientConn>> {
        ++dials;
        auto c = dial(addr);
        if (!c) return base::Fail(c.error());
        return std::shared_ptr<RaftClientConn>(new SlowLinkConn(*c));
      });
  RaftNetTransport sender(client);
  RaftNetTransport receiver(server);
  RecordSink sink;
  receiver.Start(sink.Handler());

  // Five frames of 750 ms each: longer than the 3 s after which a stream counts as silent.
  std::string big(kMaxFrameData * 5, 'b');
  big.back() = 'E';
  ASSERT_TRUE(sender.Send("srv:1", FrameRecord(big)));
  ASSERT_TRUE(sender.Send("srv:1", FrameRecord("small")));
  ASSERT_TRUE(sink.WaitFor(2, 60s));
  {
    std::lock_guard lk(sink.mu);
    ASSERT_EQ(sink.got.size(), 2u);
    EXPECT_TRUE(sink.got[0] == big) << "the long record arrives whole and first";
    EXPECT_TRUE(sink.got[1] == "small") << "then the small one";
  }
  EXPECT_EQ(dials.load(), 1) << "the stream was not replaced";
  sender.Close();
  receiver.Close();
  net->Shutdown();
}

// A client connection whose streams open and end at once, as a peer refusing this member does.
class RefusingConn : public RaftClientConn {
 public:
  base::Result<std::unique_ptr<RaftClientStream>> OpenStream(const std::string&) override {
    class Dead : public RaftClientStream {
     public:
      bool Send(std::string_view) override { return false; }
      bool Recv(std::string*) override { return false; }
      void CloseSend() override {}
    };
    return std::unique_ptr<RaftClientStream>(new Dead);
  }
  void Close() override {}
};

// A peer whose streams fail at once is dialled again only after a growing pause, not for every
// record; once it answers, records get through again.
TEST(RaftTransportTest, FailingStreamsAreRedialledWithBackoff) {
  auto net = std::make_shared<testing::PipeNet>();
  auto server = std::make_shared<RaftStreamLayer>("srv:1", net->Dialer());
  net->Register("srv:1", server);
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> dials;
  std::atomic<bool> refuse{true};
  auto client = std::make_shared<RaftStreamLayer>(
      "cli:1",
      [&, dial = net->Dialer()](
          const std::string& addr) -> base::Result<std::shared_ptr<RaftClientConn>> {
        if (refuse) {
          std::lock_guard lock(mu);
          dials.push_back(std::chrono::steady_clock::now());
          return std::shared_ptr<RaftClientConn>(new RefusingConn);
        }
        return dial(addr);
      });
  RaftNetTransport sender(client);
  RaftNetTransport receiver(server);
  RecordSink sink;
  receiver.Start(sink.Handler());

  // Records one by one, as heartbeats come: each would otherwise find no stream and dial.
  for (int i = 0; i < 50; ++i) {
    sender.Send("srv:1", FrameRecord("heartbeat"));
    std::this_thread::sleep_for(20ms);
  }
  refuse = false;
  {
    // Each refused stream pauses the next dial at least 100 ms, doubling up to 400 ms; without
    // the pause a dial follows the next record, 20 ms on. A slow host only lengthens the gaps.
    std::lock_guard lock(mu);
    ASSERT_GE(dials.size(), 3u) << "the peer is tried again";
    auto pause = 100ms;
    for (size_t i = 1; i < dials.size(); ++i, pause = std::min(2 * pause, 400ms)) {
      EXPECT_GE(dials[i] - dials[i - 1], pause - 5ms) << "dial " << i;
    }
  }

  bool through = false;
  for (int i = 0; i < 1000 && !through; ++i) {
    sender.Send("srv:1", FrameRecord("again"));
    through = sink.WaitFor(1, 20ms);
  }
  EXPECT_TRUE(through) << "records reach the peer once it answers";
  sender.Close();
  receiver.Close();
  net->Shutdown();
}

// A peer at an address that no member uses any more gives up its stream, while the others keep
// theirs; a record for that address later reaches it again.
TEST(RaftTransportTest, KeepPeersEndsTheStreamsOfTheAddressesLeft) {
  auto net = std::make_shared<testing::PipeNet>();
  auto client = std::make_shared<RaftStreamLayer>("cli:1", net->Dialer());
  RaftNetTransport sender(client);
  std::map<std::string, RecordSink> sinks;
  std::vector<std::unique_ptr<RaftNetTransport>> receivers;
  for (const std::string addr : {"a:1", "b:1"}) {
    auto layer = std::make_shared<RaftStreamLayer>(addr, net->Dialer());
    net->Register(addr, layer);
    receivers.push_back(std::make_unique<RaftNetTransport>(layer));
    receivers.back()->Start(sinks[addr].Handler());
    ASSERT_TRUE(sender.Send(addr, FrameRecord("hello")));
    ASSERT_TRUE(sinks[addr].WaitFor(1, 10s)) << addr;
  }
  ASSERT_EQ(net->OpenCalls("b:1"), 1);

  sender.KeepPeers({"a:1"});
  EXPECT_EQ(net->OpenCalls("b:1"), 0) << "the stream to the address left stays open";
  EXPECT_EQ(net->OpenCalls("a:1"), 1);
  ASSERT_TRUE(sender.Send("a:1", FrameRecord("still")));
  EXPECT_TRUE(sinks["a:1"].WaitFor(2, 10s));
  ASSERT_TRUE(sender.Send("b:1", FrameRecord("back")));
  EXPECT_TRUE(sinks["b:1"].WaitFor(2, 10s)) << "a returning member is not heard";

  sender.Close();
  for (auto& r : receivers) r->Close();
  net->Shutdown();
}

// Incoming calls served by one receiving transport, each in the names of some members; a call
// ends when the layer closes its connection.
class IncomingCalls {
 public:
  IncomingCalls() : layer_(std::make_shared<RaftStreamLayer>("srv:1", nullptr)), receiver_(layer_) {
    receiver_.Start([this](const std::vector<std::string>& senders, std::vector<std::string> recs) {
      std::lock_guard lk(mu_);
      for (auto& r : recs) heard_[std::move(r)] = senders;
      cv_.notify_all();
    });
  }
  ~IncomingCalls() {
    for (auto& c : calls_) c->pipe->Close();
    for (auto& c : calls_) c->serve.join();
    receiver_.Close();
  }

  RaftNetTransport& Receiver() { return receiver_; }

  // Opens a call in the names of `names`; returns its index.
  size_t Open(std::vector<std::string> names) {
    auto c = std::make_unique<Call>();
    c->served = c->done.get_future();
    c->serve = std::thread([this, c = c.get(), names = std::move(names)] {
      Conn conn(c->pipe);
      (void)layer_->ServeConn(conn, names);
      c->done.set_value();
    });
    calls_.push_back(std::move(c));
    return calls_.size() - 1;
  }
  // Sends `record` on call `i`; waits until it is handed on, and gives the senders it came with.
  std::optional<std::vector<std::string>> Heard(size_t i, const std::string& record) {
    if (!calls_[i]->pipe->up.Push(FrameRecord(record))) return std::nullopt;
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, 10s, [&] { return heard_.contains(record); })) return std::nullopt;
    return heard_[record];
  }
  bool Ended(size_t i) { return calls_[i]->served.wait_for(10s) == std::future_status::ready; }

 private:
  struct Conn : testing::PipeServerConn {
    explicit Conn(std::shared_ptr<testing::PipeCall> c) : PipeServerConn(c), call(std::move(c)) {}
    void Cancel() override { call->Close(); }
    std::shared_ptr<testing::PipeCall> call;
  };
  struct Call {
    std::shared_ptr<testing::PipeCall> pipe = std::make_shared<testing::PipeCall>();
    std::promise<void> done;
    std::future<void> served;
    std::thread serve;
  };

  std::shared_ptr<RaftStreamLayer> layer_;
  RaftNetTransport receiver_;
  std::vector<std::unique_ptr<Call>> calls_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>> heard_;
};

std::set<uint64_t> ServerIDs(std::initializer_list<std::string_view> names) {
  std::set<uint64_t> out;
  for (auto n : names) out.insert(RaftServerID(n));
  return out;
}

// An incoming stream carries the messages of its caller's members while the configuration holds
// them: one that leaves is dropped from its senders, a stream left with none ends, and one that
// comes back is heard again. A configuration not known yet, or a member no configuration held
// yet (one being added, whose leader is ahead of this member), removes no one.
TEST(RaftTransportTest, AnIncomingStreamCarriesOnlyTheServersTheConfigurationKeeps) {
  using Names = std::vector<std::string>;
  IncomingCalls calls;
  auto& receiver = calls.Receiver();
  const size_t h2 = calls.Open({"h2"});
  const size_t h3 = calls.Open({"h3"});
  const size_t both = calls.Open({"h3", "h4"});
  const size_t joining = calls.Open({"h5"});

  receiver.KeepServers({});
  receiver.KeepServers(ServerIDs({"h1", "h2", "h3", "h4"}));
  EXPECT_EQ(calls.Heard(h3, "h3-before"), Names({"h3"}));
  EXPECT_EQ(calls.Heard(both, "both-before"), Names({"h3", "h4"}));

  receiver.KeepServers(ServerIDs({"h1", "h2", "h4"}));
  EXPECT_TRUE(calls.Ended(h3)) << "the stream of a member that left stays open";
  EXPECT_EQ(calls.Heard(h3, "h3-after"), std::nullopt);
  EXPECT_EQ(calls.Heard(both, "both-after"), Names({"h4"}));
  EXPECT_EQ(calls.Heard(h2, "h2-after"), Names({"h2"}));
  EXPECT_EQ(calls.Heard(joining, "joining"), Names({"h5"}));

  receiver.KeepServers({});
  EXPECT_EQ(calls.Heard(both, "both-unknown"), Names({"h4"}));
  receiver.KeepServers(ServerIDs({"h1", "h2", "h3", "h4"}));
  EXPECT_EQ(calls.Heard(both, "both-back"), Names({"h3", "h4"}));
}

}  // namespace
}  // namespace tarnvelle::cluster
