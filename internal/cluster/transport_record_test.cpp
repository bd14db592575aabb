// Records on the Raft stream as a hostile peer would send them.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "cluster/transport.h"
#include "cluster/transport_pipe_test.h"

namespace tarnvelle::cluster {
namespace {

using namespace std::chrono_literals;

long PeakRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// A header that claims 1 GiB and a stream that ends after a few bytes: a fuzzer's find, which
// made the reader reserve and clear the whole gigabyte first.
TEST(RaftRecord, HeaderClaimsAreNotAllocatedAhead) {
  auto net = std::make_shared<testing::PipeNet>();
  auto server = std::make_shared<RaftStreamLayer>("srv:1", net->Dialer());
  auto client = std::make_shared<RaftStreamLayer>("cli:1", net->Dialer());
  net->Register("srv:1", server);
  auto out = client->Dial("srv:1", 0ms);
  ASSERT_TRUE(out) << out.error().text();
  auto in = server->Accept();
  ASSERT_TRUE(in);

  std::string claim = FrameRecord(std::string(1000, 'z'));
  const uint64_t gib = 1ull << 30;
  for (int i = 0; i < 8; ++i) claim[i] = static_cast<char>((gib >> (8 * i)) & 0xff);
  ASSERT_TRUE((*out)->Write(claim));
  (*out)->Close();

  const long before = PeakRSSKiB();
  auto rec = ReadRecord(**in, RaftNetTransport::kMaxRecord);
  EXPECT_FALSE(rec) << "the stream ended inside the record";
  EXPECT_LT(PeakRSSKiB() - before, 256 * 1024) << "KiB of peak memory added";

  // A record spread over many pieces still arrives whole.
  auto out2 = client->Dial("srv:1", 0ms);
  ASSERT_TRUE(out2);
  auto in2 = server->Accept();
  ASSERT_TRUE(in2);
  std::string big(300000, 'q');
  big[299999] = 'E';
  ASSERT_TRUE((*out2)->Write(FrameRecord(big)));
  auto whole = ReadRecord(**in2, RaftNetTransport::kMaxRecord);
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(*whole, big);
}

// A member that sends a header over the limit and then ends its side: the receiving side closes
// the connection at the header, and the end of the call follows at once. Serving such a call must
// always return; the reader once told its end outside the lock, so that now and then the serving
// thread missed it and stayed with the gRPC handler for good.
TEST(RaftRecord, AnOverLimitHeaderThenTheEndAlwaysEndsTheServe) {
  // The call as the gRPC front hands it over: the header, then the end once this side has ended
  // the call, as a peer's stream does.
  class HostileCall : public StreamConn {
   public:
    bool Read(std::string* data) override {
      std::unique_lock lk(mu_);
      if (!sent_) {
        sent_ = true;
        std::string claim = FrameRecord("x");
        const uint64_t over = RaftNetTransport::kMaxRecord + 1;
        for (int i = 0; i < 8; ++i) claim[i] = static_cast<char>((over >> (8 * i)) & 0xff);
        *data = claim;
        return true;
      }
      cv_.wait(lk, [&] { return cancelled_; });
      return false;
    }
    bool Write(std::string_view) override { return true; }
    void Cancel() override {
      std::lock_guard lk(mu_);
      cancelled_ = true;
      cv_.notify_all();
    }

   private:
    std::mutex mu_;
    std::condition_variable cv_;
    bool sent_ = false;
    bool cancelled_ = false;
  };

  auto layer = std::make_shared<RaftStreamLayer>("srv:1", nullptr);
  RaftNetTransport receiver(layer);
  receiver.Start([](const std::vector<std::string>&, std::vector<std::string>) {
    ADD_FAILURE() << "no record may pass";
  });
  constexpr int kRounds = 10000;
  for (int round = 1; round <= kRounds; ++round) {
    auto call = std::make_shared<HostileCall>();
    auto served = std::make_shared<std::promise<void>>();
    auto done = served->get_future();
    std::thread serve([layer, call, served] {
      (void)layer->ServeConn(*call, {});
      served->set_value();
    });
    if (done.wait_for(5s) != std::future_status::ready) {
      serve.detach();  // stuck for good: the call and the layer stay with it
      FAIL() << "the serve of round " << round << " never returned";
    }
    serve.join();
  }
  receiver.Close();
}

}  // namespace
}  // namespace tarnvelle::cluster
