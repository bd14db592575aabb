// ustest against a responder built here from the userspace WireGuard core, on loopback: the
// datagrams the command sends, in order, with obfuscation on and off.
#include "ustest.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "base/base64.h"
#include "base/testing.h"
#include "dataplane/keys.h"
#include "dataplane/userspace/wg/codec.h"
#include "dataplane/userspace/wg/noise.h"
#include "dataplane/userspace/wg/transport.h"
#include "ustest_testing.h"

namespace tarnvelle::daemon {
namespace {

using namespace std::chrono_literals;

// One hub interface's side of a handshake: answers the first initiation it recognises (unless
// told to stay silent) and opens the data message that follows.
class Responder {
 public:
  Responder(std::string obfs_json, bool answer = true) : answer_(answer) {
    obfs_ = *wg::ObfuscationFromJSON(obfs_json);
    keys_ = *dataplane::GenerateWGKeypair();
    fd_ = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    port_ = base::testing::BindLoopback(fd_);
    thread_ = std::thread([this] { Loop(); });
  }
  ~Responder() {
    Finish();
    ::close(fd_);
  }
  // Reads what is still queued, then stops. Loopback delivers a datagram into the queue while it
  // is sent, so after the command ended everything it sent is read.
  void Finish() {
    drain_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string PubBase64() const { return keys_.PubBase64(); }

  // What was received; read after Finish.
  std::vector<size_t> junk;  // sizes of the datagrams not recognised
  uint32_t init_type = 0;    // type field of the initiation
  wg::Key initiator{};       // the initiator's static key
  size_t init_datagram = 0;  // length of the initiation datagram
  std::string payload;       // decrypted data, padding included
  int after_data = 0;        // datagrams after the data message

 private:
  void Loop() {
    std::vector<uint8_t> buf(2048);
    for (;;) {
      const bool last = drain_;
      pollfd p{fd_, POLLIN, 0};
      const int ready = ::poll(&p, 1, last ? 0 : 100);
      if (ready <= 0 && last) return;
      if (ready <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      if (!payload.empty()) {
        ++after_data;
        continue;
      }
      auto pkt = obfs_.DeobfuscatePacket(std::span<const uint8_t>(buf.data(), size_t(n)));
      if (!pkt) {
        junk.push_back(size_t(n));
        continue;
      }
      if (pkt->Message.size() == wg::InitiationSize && init_type == 0) {
        init_type = pkt->Type;
        init_datagram = size_t(n);
        if (answer_) Answer(pkt->Message, from);
      } else if (session_) {
        std::vector<uint8_t> out(pkt->Message.size());
        if (session_->DecodeDataInto(pkt->Message, out))
          payload.assign(reinterpret_cast<char*>(out.data()),
                         out.size() - wg::DataHeaderSize - wg::AuthtagLen);
      }
    }
  }
  void Answer(const std::vector<uint8_t>& msg, const sockaddr_in& to) {
    auto init = wg::ParseInit(msg);
    if (!init || !wg::VerifyInitMac1(msg, keys_.Pub)) return;
    wg::NoiseHandshake hs;
    hs.StaticPrivate = keys_.Priv;
    hs.StaticPublic = keys_.Pub;
    hs.ResponderStatic = keys_.Pub;
    const bool on = obfs_.Jc != 0;
    hs.RespType = on ? obfs_.H2 : wg::MessageHandshakeResponse;
    auto who = hs.ConsumeInitiation(*init);
    if (!who) return;
    initiator = who->Static;
    hs.RemoteStatic = who->Static;
    auto resp = hs.CreateResponse();
    if (!resp) return;
    resp->ReceiverIndex = init->SenderIndex;
    auto wire = resp->Marshal();
    if (!wg::SetResponseMacs(wire, who->Static)) return;
    auto dgram = obfs_.ObfuscatePacket(wire, wg::MessageHandshakeResponse);
    auto keys = wg::DeriveTransportKeys(hs.chainingKey, false, hs.SenderIndex, hs.remoteIndex);
    if (!dgram || !keys) return;
    session_ = std::move(*keys);
    session_->DataType = on ? obfs_.H4 : wg::MessageData;
    // A datagram of noise first: the command must skip what it cannot recognise.
    const uint8_t noise[40] = {0xAB};
    ::sendto(fd_, noise, sizeof noise, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    ::sendto(fd_, dgram->data(), dgram->size(), 0, reinterpret_cast<const sockaddr*>(&to),
             sizeof to);
  }

  bool answer_;
  wg::ObfuscationParams obfs_;
  dataplane::WGKeypair keys_;
  std::unique_ptr<wg::TransportKeys> session_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> drain_{false};
  std::thread thread_;
};

const std::string kHpk = base::Base64Encode(std::string(32, '\x5A'));
const std::string kObfsOn = R"({"Jc":4,"Jmin":8,"Jmax":80,"S1":15,"S2":20,"S3":0,"S4":30,)"
                            R"("H1":1001,"H2":1002,"H3":1003,"H4":1004,"Hpk":")" +
                            kHpk + R"("})";
const std::string kPadOnly = R"({"Jc":0,"S1":15,"S2":20,"S4":30,"Hpk":")" + kHpk + R"("})";
constexpr char kPayload[] = "ping-from-userspace";

struct Client {
  dataplane::WGKeypair keys = *dataplane::GenerateWGKeypair();
  std::string Env() const { return "USTEST_PRIV=" + keys.PrivBase64(); }
};

bool Has(const base::CommandResult& r, std::string_view part) {
  return r.out.find(part) != std::string::npos;
}

TEST(Ustest, HandshakeAndDataWithObfuscation) {
  struct Case {
    const char* name;
    std::string obfs;
    std::vector<std::string> env;
    uint32_t init_type;
    size_t junk;
  } cases[] = {
      {"obfuscation on", kObfsOn, {"USTEST_HEX=1"}, 1001, 4},
      // Jc 0 keeps the plain types, while prefixes and header protection still apply.
      {"padding only", kPadOnly, {}, wg::MessageHandshakeInitiation, 0},
      {"junk held back", kObfsOn, {"USTEST_NOJUNK=1"}, 1001, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client;
    Responder hub(c.obfs);
    c.env.push_back(client.Env());
    auto r = testing::RunUstestProgram({}, {hub.Address(), hub.PubBase64(), c.obfs}, c.env);
    hub.Finish();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(Has(r, "ustest: self-check OK (init recognized)")) << r.out;
    // The junk count is what the parameters make, also when none was sent.
    const std::string junk = c.obfs == kObfsOn ? "4" : "0";
    EXPECT_TRUE(Has(r, "ustest: sent init (163 bytes + junk " + junk + ")")) << r.out;
    EXPECT_TRUE(Has(r, "ustest: HANDSHAKE OK + data sent (94 bytes)")) << r.out;

    EXPECT_EQ(hub.init_type, c.init_type);
    EXPECT_EQ(hub.init_datagram, 163u);
    EXPECT_EQ(hub.initiator, client.keys.Pub) << "the key from USTEST_PRIV";
    ASSERT_EQ(hub.junk.size(), c.junk);
    for (size_t n : hub.junk) {
      EXPECT_GE(n, 8u);
      EXPECT_LE(n, 80u);
    }
    EXPECT_EQ(hub.payload, std::string(kPayload) + std::string(32 - sizeof kPayload + 1, '\0'));
    EXPECT_EQ(hub.after_data, 0) << "nothing follows the data message";
    EXPECT_EQ(Has(r, "USTEST_DGRAM="), !c.env.empty() && c.env[0] == "USTEST_HEX=1");
    EXPECT_EQ((r.out + r.err).find(client.keys.PrivBase64()), std::string::npos)
        << "the private key was printed";
  }
}

TEST(Ustest, DebugShowsThePublicKeyAndJunkButNeverThePrivateKey) {
  Client client;
  Responder hub(kObfsOn);
  auto r = testing::RunUstestProgram({}, {hub.Address(), hub.PubBase64(), kObfsOn},
                                     {client.Env(), "USTEST_DEBUG=1", "TARNVELLE_LOG_LEVEL=debug"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Has(r, "ustest: cliPub=" + client.keys.PubBase64())) << r.out;
  EXPECT_TRUE(Has(r, "junk write: n=")) << r.out;
  EXPECT_TRUE(Has(r, "ustest: drop 40: wg: obfs: unknown packet")) << r.out;
  EXPECT_EQ((r.out + r.err).find(client.keys.PrivBase64()), std::string::npos);
}

TEST(Ustest, FailuresEndWithStatusOne) {
  Client client;
  Responder hub(kObfsOn);
  const std::string short_key = base::Base64Encode(std::string(31, 'k'));
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> env;
    const char* text;
  } cases[] = {
      {"two arguments",
       {hub.Address(), hub.PubBase64()},
       {},
       "использование: tarnvelled ustest <host:port> <hubPubB64> <obfs-json>"},
      {"short private key",
       {hub.Address(), hub.PubBase64(), kObfsOn},
       {"USTEST_PRIV=" + short_key},
       "USTEST_PRIV: ожидался base64 32-байтовый ключ"},
      {"short hub key",
       {hub.Address(), short_key, kObfsOn},
       {client.Env()},
       "ustest: ключ хаба: ожидалось 32 байта, получено 31"},
      {"bad parameters", {hub.Address(), hub.PubBase64(), "{"}, {client.Env()}, "json: "},
  };
  for (const auto& c : cases) {
    auto r = testing::RunUstestProgram({}, c.args, c.env);
    EXPECT_EQ(r.exit_code, 1) << c.name << ": " << r.out << r.err;
    EXPECT_TRUE(Has(r, c.text)) << c.name << ": " << r.out;
  }
  hub.Finish();
  EXPECT_EQ(hub.init_type, 0u) << "nothing was sent";
}

TEST(Ustest, SilentHubEndsWithTheReadDeadline) {
  Client client;
  Responder hub(kObfsOn, /*answer=*/false);
  auto r = testing::RunUstestProgram({}, {hub.Address(), hub.PubBase64(), kObfsOn}, {client.Env()});
  EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
  EXPECT_TRUE(Has(r, "read: i/o timeout")) << r.out;
  hub.Finish();
  EXPECT_EQ(hub.init_type, 1001u);
}

}  // namespace
}  // namespace tarnvelle::daemon
