/*
 * Checks the zone parser and responder on hand-built query bytes, then the UDP server around them
 * on a loopback port. Query makes a well-formed message that tests use as it is or damage on
 * purpose, and RCode and ANCount read the reply header. The server tests run Serve on a second
 * thread and look at it through dig; the fuzz test also calls Respond directly with each message
 * it sends.
 */
#include "dns/zone.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "base/exec.h"
#include "dns/server.h"

namespace tarnvelle::dns {
namespace {

using Bytes = std::vector<uint8_t>;

// The origin is in mixed case to test lowering, and the $TTL and SOA lines are there to be
// dropped. "odd" has an address that is converted leniently, "bad" one that is stored but cannot
// be converted.
constexpr const char* kZoneText =
    "$ORIGIN Cluster.Example.\n"
    "$TTL 300\n"
    "@ IN SOA ns.cluster.example. admin.cluster.example. (1 3600 600 86400 300)\n"
    "hub1 IN A 10.99.0.1\n"
    "hub1 IN A 10.99.0.2\n"
    "spoke IN A 10.99.0.7\n"
    "odd IN A 1.x.y.300\n"
    "bad IN A 1.2.3\n";

// The header carries ID 0x1234 and the RD flag. The qd argument is written as given while one
// question is always appended, so a test can make the count disagree with the content.
Bytes Query(const std::string& name, uint16_t qtype = 1, uint16_t qclass = 1, uint16_t qd = 1) {
  Bytes q{0x12, 0x34, 0x01, 0x00, uint8_t(qd >> 8), uint8_t(qd), 0, 0, 0, 0, 0, 0};
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    // The length goes into one byte, and a valid label has at most 63 characters; nothing here
    // checks that.
    q.push_back(uint8_t(dot - start));
    q.insert(q.end(), name.begin() + long(start), name.begin() + long(dot));
    start = dot + 1;
  }
  q.insert(q.end(),
           {0, uint8_t(qtype >> 8), uint8_t(qtype), uint8_t(qclass >> 8), uint8_t(qclass)});
  return q;
}

// Both helpers index without a size check, so the caller must know that a full header came back.
int RCode(const Bytes& a) { return a[3] & 0x0F; }
int ANCount(const Bytes& a) { return a[6] << 8 | a[7]; }

TEST(ZoneRespond, AnswersTheZoneInAnyCase) {
  const Zone zone = ParseZone(kZoneText);
  struct Case {
    const char* why;
    Bytes query;
    int rcode, answers;
  } cases[] = {
      {"two addresses in zone order", Query("hub1.cluster.example"), 0, 2},
      {"upper case matches", Query("SPOKE.Cluster.EXAMPLE"), 0, 1},
      {"origin without @ record", Query("cluster.example"), 3, 0},
      {"unknown name in zone", Query("nope.cluster.example"), 3, 0},
      {"AAAA in zone", Query("spoke.cluster.example", 28), 0, 0},
      {"outside the zone", Query("example.org"), 5, 0},
      {"suffix that is no label", Query("xcluster.example"), 5, 0},
      {"class CH", Query("spoke.cluster.example", 1, 3), 5, 0},
      {"non-numeric parts answer as 0", Query("odd.cluster.example"), 0, 1},
      {"three parts give no record", Query("bad.cluster.example"), 0, 0},
  };
  for (const auto& c : cases) {
    const Bytes a = Respond(zone, c.query);
    // Stops the test before the header reads and the question comparison below could run past a
    // short reply.
    ASSERT_GE(a.size(), c.query.size()) << c.why;
    EXPECT_EQ(a[0], 0x12) << c.why;
    EXPECT_EQ(a[2] & 0x84, 0x84) << c.why;
    EXPECT_EQ(RCode(a), c.rcode) << c.why;
    EXPECT_EQ(ANCount(a), c.answers) << c.why;
    // The question comes back unchanged, so "SPOKE" is still upper case although the lookup
    // ignored case.
    EXPECT_TRUE(std::equal(c.query.begin() + 12, c.query.end(), a.begin() + 12)) << c.why;
  }
  const Bytes odd = Respond(zone, Query("odd.cluster.example"));
  // The reply ends with the address: "1.x.y.300" becomes 1, 0, 0 and 300 - 256 = 44.
  EXPECT_EQ(Bytes(odd.end() - 4, odd.end()), (Bytes{1, 0, 0, 44}));
  EXPECT_EQ(RCode(Respond(ParseZone("x IN A 10.0.0.1\n"), Query("x"))), 5) << "no $ORIGIN";
  // "@" stands for the origin itself, so its record is found under the bare zone name.
  const Zone apex =
      ParseZone("$ORIGIN c.example.\n@ IN A 10.0.0.9\nfull.c.example. IN A 10.0.0.8\n");
  EXPECT_EQ(apex.Records.at("c.example"), std::vector<std::string>{"10.0.0.9"});
  EXPECT_EQ(ANCount(Respond(apex, Query("C.example"))), 1);
  // A name ending in "." still gets the origin added, as the zone text's writer expects.
  EXPECT_TRUE(apex.Records.contains("full.c.example.c.example"));
}

TEST(ZoneRespond, LargeAnswersAreTruncatedWithTC) {
  std::string text = "$ORIGIN c.example.\n";
  // Sixty records need 960 bytes on top of a 32-byte question message, far over the limit.
  for (int i = 0; i < 60; ++i) text += "many IN A 10.0." + std::to_string(i) + ".1\n";
  const Bytes a = Respond(ParseZone(text), Query("many.c.example"));
  EXPECT_LE(a.size(), 512u);
  EXPECT_TRUE(a[2] & 0x02) << "TC not set";
  // What follows the question is whole 16-byte records, and the header counts exactly those: (512
  // - 32) / 16 = 30.
  EXPECT_EQ(size_t(ANCount(a)), (a.size() - Query("many.c.example").size()) / 16);
  EXPECT_FALSE(Respond(ParseZone(text), Query("few.c.example"))[2] & 0x02);
}

TEST(ZoneRespond, MalformedQueriesGetNoAnswer) {
  const Zone zone = ParseZone(kZoneText);
  // Keeps just the 12-byte header with its count of 1, then adds a name that is a pointer to
  // offset 12, its own position.
  Bytes compressed = Query("x");
  compressed.resize(12);
  compressed.insert(compressed.end(), {0xC0, 0x0C, 0, 1, 0, 1});
  Bytes truncated = Query("spoke.cluster.example");
  // Cuts off QCLASS and leaves QTYPE in place.
  truncated.resize(truncated.size() - 2);
  Bytes response = Query("spoke.cluster.example");
  response[2] |= 0x80;
  Bytes no_end = Query("spoke.cluster.example");
  // Six bytes hold the length 5 and "spoke", so the message ends just where the next length byte
  // is expected.
  no_end.resize(12 + 6);  // labels that never reach their zero byte
  struct Case {
    const char* why;
    Bytes query;
  } cases[] = {
      {"11 bytes", Bytes(11, 0)},
      {"a response, not a query", response},
      {"QDCOUNT 0", Query("spoke.cluster.example", 1, 1, 0)},
      {"compressed name", compressed},
      {"cut in QTYPE/QCLASS", truncated},
      {"label past the end", Bytes{1, 2, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0, 40, 'a'}},
      {"name without its end", no_end},
  };
  for (const auto& c : cases) EXPECT_TRUE(Respond(zone, c.query).empty()) << c.why;
  // The same query whole is answered.
  EXPECT_FALSE(Respond(zone, Query("spoke.cluster.example")).empty());
}

// ---- the server, with dig and a fuzzed stream ----

class ZoneServer : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system pick a free one; the real number is read back with Port() for dig and
    // the socket.
    auto s = Server::New("127.0.0.1", 0);
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
    // The extra name has enough addresses to overflow a UDP reply.
    std::string text = kZoneText;
    for (int i = 0; i < 60; ++i) text += "many IN A 10.1." + std::to_string(i) + ".1\n";
    server_->SetZone(ParseZone(text));
    port_ = server_->Port();
    task_ = std::thread([this] { server_->Serve(base::Context::Background()); });
  }
  void TearDown() override {
    // TearDown runs even when SetUp stopped at its assertion; the thread was never started then,
    // and joining it would throw.
    if (!server_) return;
    // Must come before the join: the background context is not cancelled here, so closing is what
    // ends Serve.
    EXPECT_TRUE(server_->Close());
    task_.join();
  }
  base::CommandResult Dig(std::vector<std::string> args) {
    // "+ignore" keeps dig from repeating a truncated query over TCP, so the TC flag stays visible
    // in its output.
    std::vector<std::string> argv{"dig",      "@127.0.0.1", "-p",     std::to_string(port_),
                                  "+tries=1", "+time=5",    "+ignore"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = base::SystemRunner().Run({.argv = argv, .timeout = std::chrono::seconds(20)});
    // If dig could not be run, the empty result makes the caller's output check fail.
    return r ? *r : base::CommandResult{};
  }
  bool HaveDig() { return base::FindTool("dig", base::kBinDirs).has_value(); }

  std::unique_ptr<Server> server_;
  int port_ = 0;
  std::thread task_;
};

TEST_F(ZoneServer, AnswersDigInAnyCaseAndTruncates) {
  if (!HaveDig()) GTEST_SKIP() << "dig is not installed (bind9-dnsutils, in scripts/install-deps)";
  auto r = Dig({"HUB1.cluster.Example", "A", "+short"});
  EXPECT_EQ(r.out, "10.99.0.1\n10.99.0.2\n") << r.err;
  r = Dig({"many.cluster.example", "A"});
  EXPECT_NE(r.out.find("flags: qr aa tc"), std::string::npos) << r.out;
  r = Dig({"nope.cluster.example", "A"});
  EXPECT_NE(r.out.find("status: NXDOMAIN"), std::string::npos) << r.out;
  r = Dig({"example.org", "A"});
  EXPECT_NE(r.out.find("status: REFUSED"), std::string::npos) << r.out;
}

// Random bytes and mutated queries neither crash the server nor stop it answering.
TEST_F(ZoneServer, SurvivesAFuzzedQueryStream) {
  // The fixed seed gives the same stream on each run, so a failure can be repeated.
  std::mt19937 rng(1234);
  const Bytes good = Query("spoke.cluster.example");
  std::vector<Bytes> stream;
  for (int i = 0; i < 3000; ++i) {
    Bytes q;
    // One message in three is pure noise of 0 to 599 bytes. The others are a good query with one
    // to four bytes overwritten, some of them also cut to a random length, possibly zero.
    if (i % 3 == 0) {
      q.resize(rng() % 600);
      for (auto& b : q) b = uint8_t(rng());
    } else {
      q = good;
      for (int k = 0, n = 1 + int(rng() % 4); k < n; ++k) q[rng() % q.size()] = uint8_t(rng());
      if (i % 5 == 0) q.resize(rng() % (q.size() + 1));
    }
    // Whatever the input, a reply stays within the UDP limit; an empty one passes too.
    EXPECT_LE(Respond(ParseZone(kZoneText), q).size(), 512u);
    stream.push_back(std::move(q));
  }
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port_));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Replies are not read and send results are ignored, since the check is whether the server still
  // answers afterwards.
  for (const auto& q : stream)
    ::sendto(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
  // Skipping this late means the stream is still sent on hosts without dig.
  if (!HaveDig()) GTEST_SKIP() << "dig is not installed (bind9-dnsutils, in scripts/install-deps)";
  EXPECT_EQ(Dig({"spoke.cluster.example", "+short"}).out, "10.99.0.7\n");
}

}  // namespace
}  // namespace tarnvelle::dns
