// Records on the Raft stream as a hostile peer would send them.
#include <gtest/gtest.h>
#include <sys/resource.h>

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

}  // namespace
}  // namespace tarnvelle::cluster
