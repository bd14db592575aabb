/*
 * Checks both reply parsers on literal texts, the keys of the request, and Client::Get against a
 * real datagram socket. For the last, a Responder binds the socket path and serves one request on
 * its own thread while the test body calls the client. The stream dialect is tested as text only.
 */
#include "uapi/uapi.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

namespace tarnvelle::uapi {
namespace {

// One reply packs several edge cases: numbers beyond their type, a repeated allowed_ip, a line
// after a peer's closing empty line, and a CRLF ending.
TEST(UapiParse, RepliesOfTheDialect) {
  auto st = ParseDump(
      "errno=0\nprivate_key=aa\npublic_key=P\nlisten_port=51820\n\npublic_key=Q\n"
      "endpoint=192.0.2.1:51820\nallowed_ip=10.99.0.2/32\nallowed_ip=10.0.0.0/8\n"
      "last_handshake_time_sec=0\npersistent_keepalive_interval=70000\ntx_bytes=5\n"
      "rx_bytes=18446744073709551616\n\nendpoint=ignored:1\npublic_key=R\r\n");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->PublicKey, "P");
  EXPECT_EQ(st->PrivateKey, "aa");
  EXPECT_EQ(st->ListenPort, 51820);
  ASSERT_EQ(st->Peers.size(), 2u);
  const PeerStatus& q = st->Peers[0];
  EXPECT_EQ(q.PublicKey, "Q");
  EXPECT_EQ(q.Endpoint, "192.0.2.1:51820");
  EXPECT_EQ(q.AllowedIPs, (std::vector<std::string>{"10.99.0.2/32", "10.0.0.0/8"}));
  EXPECT_EQ(q.LastHandshake, 0);
  EXPECT_EQ(q.Keepalive, 65535) << "a value beyond its range takes the range's end";
  EXPECT_EQ(q.TxBytes, 5u);
  // The reply holds 2^64, one more than uint64_t can carry.
  EXPECT_EQ(q.RxBytes, UINT64_MAX);
  EXPECT_EQ(st->Peers[1].PublicKey, "R");
  EXPECT_TRUE(st->Peers[1].Endpoint.empty()) << "a line between peers was taken";

  const struct {
    std::string reply, err;
  } bad[] = {
      {"", "uapi: пустой ответ"},
      {"errno=19\nlisten_port=1\n", "uapi errno=19"},
      {"public_key=P\nlisten_port=1\n", "uapi: нет errno"},
      // The stream dialect's errno-last reply is no datagram reply.
      {"public_key=P\nlisten_port=7\n\npublic_key=Q\nerrno=0\n", "uapi: нет errno"},
  };
  for (const auto& b : bad) {
    auto r = ParseDump(b.reply);
    ASSERT_FALSE(r) << b.reply;
    EXPECT_EQ(r.error().text(), b.err);
  }
}

// The stream dialect: errno last, every key a peer's.
TEST(UapiParse, RepliesOfTheStreamDialect) {
  // No empty line parts P from Q: a new public_key alone starts the next peer.
  auto st = ParseStreamDump(
      "private_key=aa\nlisten_port=51820\npublic_key=P\nendpoint=192.0.2.1:1\n"
      "public_key=Q\nrx_bytes=7\nerrno=0\n\n");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(st->PublicKey, "");
  EXPECT_EQ(st->PrivateKey, "aa");
  EXPECT_EQ(st->ListenPort, 51820);
  ASSERT_EQ(st->Peers.size(), 2u);
  EXPECT_EQ(st->Peers[0].PublicKey, "P");
  EXPECT_EQ(st->Peers[0].Endpoint, "192.0.2.1:1");
  EXPECT_EQ(st->Peers[1].PublicKey, "Q");
  EXPECT_EQ(st->Peers[1].RxBytes, 7u);

  auto failed = ParseStreamDump("listen_port=1\nerrno=5\n\n");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "uapi errno=5");
}

// Searches the whole text, so a secret's key name fails the test in either list.
TEST(UapiParse, RequestAsksForNoSecret) {
  std::string r = Request();
  EXPECT_TRUE(r.starts_with("get=1\n"));
  EXPECT_TRUE(r.ends_with("\n\n"));
  EXPECT_EQ(r.find("private_key"), std::string::npos);
  EXPECT_EQ(r.find("preshared_key"), std::string::npos);
  EXPECT_NE(r.find("persistent_keepalive_interval\n"), std::string::npos);
}

// A responder on a datagram socket in a temporary directory answers the client's own address.
class Responder {
 public:
  // Binding happens here, before the thread starts, so a client may send as soon as the
  // constructor returns; the datagram waits in the socket until it is read.
  Responder(std::filesystem::path dir, std::string iface, std::string reply, bool answer = true)
      : path_(dir / (iface + ".sock")) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un sa{.sun_family = AF_UNIX};
    std::strcpy(sa.sun_path, path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    thread_ = std::thread([this, reply, answer] {
      char buf[4096];
      sockaddr_un from{};
      socklen_t len = sizeof from;
      // This wait has no timeout: a Responder that is never sent a datagram would block its
      // destructor in join.
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n > 0) got_.assign(buf, static_cast<size_t>(n));
      if (answer)
        ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    });
  }
  // Joins before closing, since the thread uses fd_ until it ends.
  ~Responder() {
    thread_.join();
    ::close(fd_);
    std::filesystem::remove(path_);
  }
  // The thread writes got_, so it is read only after the join. The empty thread put in its place
  // gives the destructor something to join; joining the same std::thread twice would throw.
  std::string got() {
    thread_.join();
    thread_ = std::thread([] {});
    return got_;
  }

 private:
  std::filesystem::path path_;
  int fd_;
  std::thread thread_;
  std::string got_;
};

TEST(UapiClient, ExchangesOneDatagram) {
  // The process id keeps test runs side by side out of each other's sockets.
  auto dir = std::filesystem::temp_directory_path() / ("tv-uapi-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  {
    Responder r(dir, "tvu0", "errno=0\npublic_key=P\nlisten_port=7\n");
    Client c("tvu0", dir.string());
    auto st = c.Get();
    ASSERT_TRUE(st) << st.error().text();
    EXPECT_EQ(st->PublicKey, "P");
    EXPECT_EQ(st->ListenPort, 7);
    EXPECT_EQ(r.got(), Request());
  }
  {
    // A datagram server that puts its errno last is not read in the stream dialect: its own key
    // would come back as a peer.
    Responder r(dir, "tvu2", "public_key=P\nlisten_port=7\nerrno=0\n");
    auto st = Client("tvu2", dir.string()).Get();
    ASSERT_FALSE(st) << "read as the stream dialect: " << st->Peers.size() << " peers";
    EXPECT_EQ(st.error().text(), "uapi: нет errno");
  }
  // With no socket file, connect fails with ENOENT, which gives the text below and no try in the
  // stream dialect.
  auto none = Client("tvu-missing", dir.string()).Get();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(),
            "uapi dial " + (dir / "tvu-missing.sock").string() + ": no such file or directory");
  {
    // A responder that never answers cannot hold the caller.
    Responder r(dir, "tvu1", "", false);
    // Takes the whole of kTimeout, five seconds: the thread has read the request and sends
    // nothing, and its socket stays open until r is destroyed.
    auto st = Client("tvu1", dir.string()).Get();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "uapi read: resource temporarily unavailable");
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tarnvelle::uapi
