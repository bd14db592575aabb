// The client and the TLS settings over real TLS on 127.0.0.1 with real identities.
#include "api/client.h"

#include <arpa/inet.h>
#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "api/grpc_library.h"
#include "api/pinfile.h"
#include "api/rpcstatus.h"
#include "api/tls.h"
#include "base/exec.h"
#include "base/text.h"
#include "pki/files.h"

namespace tarnvelle::api {
namespace {

namespace fs = std::filesystem;
using base::Context;

// Answers Ping with what it saw of the caller: node = the caller's pin, cluster = the
// "tarnvelle-cluster" metadata, leader_name = "x-extra" when that metadata came along too.
// FetchConfig and ReportStatus fail with fixed errors; PullStatus tells `pull_entered` and holds
// the call until `pull_release` is set. Every Ping's peer address is kept in `pingers`.
// Everything else is left unimplemented.
class TestNode : public v1::Node::Service {
 public:
  std::promise<void> pull_entered;
  std::promise<void> pull_release;

  std::vector<std::string> Pingers() {
    std::lock_guard lock(mu_);
    return pingers_;
  }

 private:
  grpc::Status PullStatus(grpc::ServerContext*, const v1::PullStatusRequest*,
                          v1::PullStatusResponse*) override {
    pull_entered.set_value();
    pull_release.get_future().wait();
    return grpc::Status::OK;
  }
  grpc::Status Ping(grpc::ServerContext* ctx, const v1::PingRequest*,
                    v1::PingResponse* resp) override {
    {
      std::lock_guard lock(mu_);
      pingers_.push_back(ctx->peer());
    }
    resp->set_node(pki::PinHex(CallerPin(*ctx->auth_context())));
    const auto& md = ctx->client_metadata();
    if (auto it = md.find("tarnvelle-cluster"); it != md.end())
      resp->set_cluster(std::string(it->second.data(), it->second.size()));
    if (md.count("x-extra")) resp->set_leader_name("x-extra");
    return grpc::Status::OK;
  }
  grpc::Status FetchConfig(grpc::ServerContext*, const v1::FetchRequest*,
                           v1::FetchResponse*) override {
    return ToGrpcStatus(base::Error("enroll: приглашение недействительно"));
  }
  grpc::Status ReportStatus(grpc::ServerContext*, const v1::ReportStatusRequest*,
                            v1::ReportStatusResponse*) override {
    return ToGrpcStatus(
        base::Error("denied", base::ErrorKind::kGrpc, grpc::StatusCode::PERMISSION_DENIED)
            .Wrap("status"));
  }

  std::mutex mu_;
  std::vector<std::string> pingers_;
};

// Sends the caller's cluster metadata first, then every frame back with its bytes reversed.
class TestRaft : public v1::RaftTransport::Service {
  grpc::Status Stream(grpc::ServerContext* ctx,
                      grpc::ServerReaderWriter<v1::Frame, v1::Frame>* stream) override {
    v1::Frame hello;
    const auto& md = ctx->client_metadata();
    if (auto it = md.find("tarnvelle-cluster"); it != md.end())
      hello.set_data(std::string(it->second.data(), it->second.size()));
    stream->Write(hello);
    v1::Frame in;
    while (stream->Read(&in)) {
      v1::Frame out;
      out.set_data(std::string(in.data().rbegin(), in.data().rend()));
      if (!stream->Write(out)) break;
    }
    return grpc::Status::OK;
  }
};

class TestServer {
 public:
  // Listens on `port`, or on a free one when it is 0.
  explicit TestServer(const std::string& name, int port = 0) : id_(*pki::Generate(name)) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:" + std::to_string(port), ServerCredentials(id_), &port_);
    grpcKeepaliveOpts(b);
    b.RegisterService(&node_);
    b.RegisterService(&admin_);
    b.RegisterService(&raft_);
    server_ = b.BuildAndStart();
  }
  ~TestServer() { server_->Shutdown(std::chrono::system_clock::now()); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  std::string Pin() const { return pki::PinHex(pki::SPKIFingerprintFromCert(id_.Cert)); }
  bool Up() const { return server_ != nullptr && port_ > 0; }
  TestNode& Node() { return node_; }

 private:
  pki::Identity id_;
  TestNode node_;
  v1::Admin::Service admin_;  // nothing implemented
  TestRaft raft_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/tv-api-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

Context Ctx() { return Context::Background().WithTimeout(std::chrono::seconds(10)); }

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitTLS(); }
  void SetUp() override {
    auto id = pki::Generate("node");
    ASSERT_TRUE(id);
    me_ = std::move(*id);
  }
  std::string MyPin() const { return pki::PinHex(pki::SPKIFingerprintFromCert(me_.Cert)); }

  pki::Identity me_;
};

TEST_F(ClientTest, PinnedCallSeesCallerPinAndClusterMetadata) {
  TestServer hub("hub");
  ASSERT_TRUE(hub.Up());
  auto c = DialPinned(hub.Addr(), hub.Pin(), me_);
  ASSERT_TRUE(c) << c.error().text();

  // Without a cluster name no metadata of ours travels, and the call's own metadata does.
  grpc::ClientContext call;
  call.AddMetadata("x-extra", "1");
  v1::PingResponse resp;
  ASSERT_TRUE((*c)->Node->Ping(&call, v1::PingRequest(), &resp).ok());
  EXPECT_EQ(resp.node(), MyPin());
  EXPECT_EQ(resp.cluster(), "");
  EXPECT_EQ(resp.leader_name(), "x-extra");

  // With one, every call carries exactly that pair.
  (*c)->SetCluster("alpha");
  grpc::ClientContext call2;
  call2.AddMetadata("x-extra", "1");
  ASSERT_TRUE((*c)->Node->Ping(&call2, v1::PingRequest(), &resp).ok());
  EXPECT_EQ(resp.cluster(), "alpha");
  EXPECT_EQ(resp.leader_name(), "");

  auto via_call = (*c)->Call(Ctx(), &v1::Node::Stub::Ping, v1::PingRequest());
  ASSERT_TRUE(via_call) << via_call.error().text();
  EXPECT_EQ(via_call->cluster(), "alpha");
  EXPECT_FALSE((*c)->LastPinMismatch());
}

// The daemon turns the library's own backup poll of client connections off: its gRPC server's
// queue thread polls them. An idle connection then still answers its keepalive (a ping after
// 10 s, to be acknowledged within 3 s), and the next call goes over the same connection.
TEST_F(ClientTest, AnIdleConnectionOutlivesItsKeepaliveWithoutTheBackupPoll) {
  if (grpc_is_initialized()) GTEST_SKIP() << "gRPC already runs in this process";
  const GrpcLibrary lib;
  TestServer hub("hub");
  ASSERT_TRUE(hub.Up());
  auto c = DialPinned(hub.Addr(), hub.Pin(), me_);
  ASSERT_TRUE(c) << c.error().text();
  ASSERT_TRUE((*c)->Call(Ctx(), &v1::Node::Stub::Ping, v1::PingRequest()));
  std::this_thread::sleep_for(std::chrono::seconds(15));
  ASSERT_TRUE((*c)->Call(Ctx(), &v1::Node::Stub::Ping, v1::PingRequest()));
  const auto pingers = hub.Node().Pingers();
  ASSERT_EQ(pingers.size(), 2u);
  EXPECT_EQ(pingers[0], pingers[1]) << "the connection was made anew";
}

TEST_F(ClientTest, WrongOrMissingPinFailsTheCall) {
  TestServer hub("hub");
  TestServer other("other");
  ASSERT_TRUE(hub.Up() && other.Up());

  auto c = DialPinned(hub.Addr(), other.Pin(), me_);
  ASSERT_TRUE(c);  // dialling itself does not connect
  auto got = (*c)->Call(Ctx(), &v1::Node::Stub::Ping, v1::PingRequest());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(),
            "spki mismatch: tls: SPKI сервера не совпадает с пином (возможен MITM)");
  EXPECT_TRUE(IsSPKIMismatch(got.error()));
  EXPECT_TRUE(IsSPKIMismatch(got.error().Wrap("enroll")));
  auto mm = (*c)->LastPinMismatch();
  ASSERT_TRUE(mm);
  EXPECT_EQ(mm->expected, other.Pin());
  EXPECT_EQ(mm->seen, hub.Pin());
  EXPECT_EQ(mm->pin_file, "");

  auto empty = DialPinned(hub.Addr(), "", me_);
  ASSERT_TRUE(empty);
  auto none = (*empty)->Call(Ctx(), &v1::Node::Stub::Ping, v1::PingRequest());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "tls: нет ожидаемого пина сервера");
  EXPECT_FALSE(IsSPKIMismatch(none.error()));
}

TEST_F(ClientTest, HubGoneAfterMismatchIsNoMismatch) {
  auto hub = std::make_unique<TestServer>("hub");
  TestServer other("other");
  ASSERT_TRUE(hub->Up() && other.Up());
  auto c = DialPinned(hub->Addr(), other.Pin(), me_);
  ASSERT_TRUE(c);
  auto got = (*c)->Call(Ctx(), &v1::Node::Stub::Ping, v1::PingRequest());
  ASSERT_FALSE(got);
  ASSERT_TRUE(IsSPKIMismatch(got.error()));

  // Once nothing answers at the address, a call fails for that reason: an earlier refused
  // handshake must not make a hub that is down look like a changed one.
  hub.reset();
  for (int i = 0; i < 100; ++i) {
    got = (*c)->Call(Ctx(), &v1::Node::Stub::Ping, v1::PingRequest());
    ASSERT_FALSE(got);
    if (!IsSPKIMismatch(got.error())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_FALSE(IsSPKIMismatch(got.error())) << got.error().text();
  EXPECT_EQ(got.error().code(), static_cast<int>(grpc::StatusCode::UNAVAILABLE));
}

// What a hub address may be: a host and a port, nothing the library would read as another kind
// of target.
TEST_F(ClientTest, OnlyAHostAndAPortIsDialled) {
  for (const std::string_view addr :
       {"unix:/run/tarnvelle/tarnvelle.sock", "unix-abstract:tarnvelle", "ipv4:127.0.0.1:8443",
        "dns:///127.0.0.1:8443", "127.0.0.1", "127.0.0.1:0", "[::1]8443", ""}) {
    auto c = DialPinned(std::string(addr), "00", me_);
    ASSERT_FALSE(c) << addr;
    EXPECT_EQ(c.error().text(), fmt::format("dial {}: адрес не host:port", base::Quote(addr)));
  }
  // A literal is dialled as it was; a name would be looked up the same way.
  TestServer hub("hub");
  ASSERT_TRUE(hub.Up());
  auto c = DialPinned(hub.Addr(), hub.Pin(), me_);
  ASSERT_TRUE(c) << c.error().text();
  auto got = (*c)->Call(Ctx(), &v1::Node::Stub::Ping, v1::PingRequest());
  EXPECT_TRUE(got) << got.error().text();
}

TEST_F(ClientTest, TrustOnFirstUseWritesThePinFile) {
  auto hub = std::make_unique<TestServer>("hub");
  TestServer other("other");
  ASSERT_TRUE(hub->Up() && other.Up());
  const std::string hub_pin = hub->Pin();
  TempDir dir;
  const std::string pin_file = dir.File("server.pin");

  auto first = Dial(hub->Addr(), pin_file, me_);
  ASSERT_TRUE(first) << first.error().text();
  ASSERT_TRUE((*first)->Call(Ctx(), &v1::Node::Stub::Ping, v1::PingRequest()));
  auto stored = pki::ReadFile(pin_file);
  ASSERT_TRUE(stored);
  EXPECT_EQ(*stored, hub_pin);  // 64 lowercase hex characters, no newline
  struct stat st {};
  ASSERT_EQ(stat(pin_file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);

  // The next dial accepts only that hub.
  auto again = Dial(hub->Addr(), pin_file, me_);
  ASSERT_TRUE(again);
  EXPECT_TRUE((*again)->Call(Ctx(), &v1::Node::Stub::Ping, v1::PingRequest()));
  auto changed = Dial(other.Addr(), pin_file, me_);
  ASSERT_TRUE(changed);
  auto refused = (*changed)->Call(Ctx(), &v1::Node::Stub::Ping, v1::PingRequest());
  ASSERT_FALSE(refused);
  EXPECT_TRUE(IsSPKIMismatch(refused.error())) << refused.error().text();
  auto mm = (*changed)->LastPinMismatch();
  ASSERT_TRUE(mm);
  EXPECT_EQ(mm->pin_file, pin_file);
  const std::string told = mm->Describe().text();
  EXPECT_TRUE(told.starts_with("spki mismatch: ")) << told;
  for (const auto& part : {pin_file, hub_pin, other.Pin()})
    EXPECT_NE(told.find(part), std::string::npos) << told;
  EXPECT_EQ(*pki::ReadFile(pin_file), hub_pin) << "a refused server must not replace the pin";

  // The client that learned the pin keeps to it when it reconnects to another server at the
  // same address, even with the pin file gone.
  const int port = hub->Port();
  hub.reset();
  hub = std::make_unique<TestServer>("impostor", port);
  ASSERT_TRUE(hub->Up());
  ASSERT_EQ(hub->Port(), port);
  fs::remove(pin_file);
  // The old connection's end may surface first as a plain transport failure; the handshake with
  // the new server is what must be refused.
  base::Result<v1::PingResponse> reconnected;
  for (int i = 0; i < 50; ++i) {
    reconnected = (*first)->Call(Ctx(), &v1::Node::Stub::Ping, v1::PingRequest());
    ASSERT_FALSE(reconnected) << "the impostor was accepted";
    if (IsSPKIMismatch(reconnected.error())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(IsSPKIMismatch(reconnected.error())) << reconnected.error().text();
  EXPECT_FALSE(fs::exists(pin_file)) << "a learned pin is not written again";

  // The whole file is the pin: a trailing newline matches no server.
  ASSERT_TRUE(pki::WriteFileAtomic(pin_file, hub->Pin() + "\n"));
  auto newline = Dial(hub->Addr(), pin_file, me_);
  ASSERT_TRUE(newline);
  auto nl = (*newline)->Call(Ctx(), &v1::Node::Stub::Ping, v1::PingRequest());
  ASSERT_FALSE(nl);
  EXPECT_TRUE(IsSPKIMismatch(nl.error()));

  // A pin file that exists but cannot be read fails the dial itself.
  auto unreadable = Dial(hub->Addr(), dir.File(""), me_);
  ASSERT_FALSE(unreadable);
}

TEST_F(ClientTest, ErrorsKeepTheirTextAndCode) {
  TestServer hub("hub");
  ASSERT_TRUE(hub.Up());
  auto c = DialPinned(hub.Addr(), hub.Pin(), me_);
  ASSERT_TRUE(c);
  struct Case {
    const char* why;
    std::function<base::Error()> call;
    int code;
    std::string text;
  } cases[] = {
      {"an operation's own error arrives as Unknown with its text",
       [&] { return (*c)->Call(Ctx(), &v1::Node::Stub::FetchConfig, v1::FetchRequest()).error(); },
       2, "enroll: приглашение недействительно"},
      {"a wrapped gRPC status keeps its code and the full text",
       [&] {
         return (*c)->Call(Ctx(), &v1::Node::Stub::ReportStatus, v1::ReportStatusRequest()).error();
       },
       7, "status: denied"},
      {"an operation the server does not override names itself",
       [&] { return (*c)->Call(Ctx(), &v1::Node::Stub::Enroll, v1::EnrollRequest()).error(); }, 12,
       "method Enroll not implemented"},
      {"the same for a service with nothing implemented",
       [&] {
         return (*c)
             ->Call(Ctx(), &v1::Admin::Stub::NodeSetEndpoints, v1::NodeEndpointsRequest())
             .error();
       },
       12, "method NodeSetEndpoints not implemented"},
  };
  for (const auto& tc : cases) {
    base::Error e = tc.call();
    EXPECT_EQ(e.code(), tc.code) << tc.why;
    EXPECT_EQ(e.text(), tc.text) << tc.why;
  }

  // A context that has ended fails before any call; one that ends during a call gives the
  // deadline kind.
  Context gone = Context::Background().WithCancel();
  gone.Cancel();
  auto cancelled = (*c)->Call(gone, &v1::Node::Stub::Ping, v1::PingRequest());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().IsCancelled());
  EXPECT_EQ(FromGrpcStatus(grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, "late")).kind(),
            base::ErrorKind::kDeadline);
  EXPECT_EQ(ToGrpcStatus(base::Error("context deadline exceeded", base::ErrorKind::kDeadline))
                .error_code(),
            grpc::StatusCode::DEADLINE_EXCEEDED);
}

// A caller that gives up while the hub holds the call gets it back cancelled at once; with the
// long deadline a call that ignored the cancellation would show as the test's timeout.
TEST_F(ClientTest, CancellingTheContextEndsARunningCall) {
  TestServer hub("hub");
  ASSERT_TRUE(hub.Up());
  auto c = DialPinned(hub.Addr(), hub.Pin(), me_);
  ASSERT_TRUE(c);
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  std::thread canceller([&, entered = hub.Node().pull_entered.get_future()]() mutable {
    entered.wait();
    ctx.Cancel();
  });
  auto r = (*c)->Call(ctx, &v1::Node::Stub::PullStatus, v1::PullStatusRequest());
  canceller.join();
  hub.Node().pull_release.set_value();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsCancelled()) << r.error().text();

  // The call's own context is gone with the call; the caller's holds nothing for it.
  Context parent = Context::Background().WithCancel();
  ASSERT_TRUE((*c)->Call(parent, &v1::Node::Stub::Ping, v1::PingRequest()));
  EXPECT_EQ(parent.PendingCallbacksForTesting(), 0u);
}

TEST_F(ClientTest, FrameStreamCarriesDataBothWays) {
  TestServer hub("hub");
  ASSERT_TRUE(hub.Up());
  auto c = DialPinned(hub.Addr(), hub.Pin(), me_);
  ASSERT_TRUE(c);
  (*c)->SetCluster("alpha");
  auto raft = (*c)->NewRaftTransportClient();
  grpc::ClientContext call;
  auto stream = raft->Stream(&call);
  v1::Frame in;
  ASSERT_TRUE(stream->Read(&in));
  EXPECT_EQ(in.data(), "alpha");  // the stream carries the cluster name too

  std::string big(1 << 20, '\0');  // the largest frame the stream layer sends
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  for (const std::string& data : {std::string("abc"), std::string(), big}) {
    v1::Frame out;
    out.set_data(data);
    ASSERT_TRUE(stream->Write(out));
    ASSERT_TRUE(stream->Read(&in));
    EXPECT_EQ(in.data(), std::string(data.rbegin(), data.rend()));
  }
  ASSERT_TRUE(stream->WritesDone());
  EXPECT_FALSE(stream->Read(&in));
  EXPECT_TRUE(stream->Finish().ok());
}

TEST_F(ClientTest, ServerAcceptsOnlyTLS13) {
  TestServer hub("hub");
  ASSERT_TRUE(hub.Up());
  base::SystemRunner run;
  auto s_client = [&](const char* version) {
    auto res = run.Run({.argv = {"openssl", "s_client", "-connect", hub.Addr(), version, "-alpn",
                                 "h2", "-servername", "hub"},
                        .timeout = std::chrono::seconds(10)});
    EXPECT_TRUE(res);
    return res ? *res : base::CommandResult{};
  };
  auto old = s_client("-tls1_2");
  EXPECT_NE(old.exit_code, 0) << old.out;
  EXPECT_NE(old.out.find("Cipher is (NONE)"), std::string::npos) << old.out;
  EXPECT_EQ(old.out.find("Server certificate"), std::string::npos) << old.out;
  // A caller without any certificate completes the handshake: certificates are asked for, not
  // required.
  auto now = s_client("-tls1_3");
  EXPECT_NE(now.out.find("TLSv1.3"), std::string::npos) << now.out << now.err;
  EXPECT_NE(now.out.find("Server certificate"), std::string::npos) << now.out;
}

// The client side of the TLS 1.3 floor: a server that offers at most TLS 1.2 gets no handshake,
// even when it presents the pinned certificate.
TEST_F(ClientTest, ClientRefusesTLS12Server) {
  auto server_id = pki::Generate("old-hub");
  ASSERT_TRUE(server_id);
  int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(lfd, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof sa;
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(listen(lfd, 4), 0);
  ASSERT_EQ(getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));

  SSL_CTX* tls = SSL_CTX_new(TLS_server_method());
  ASSERT_NE(tls, nullptr);
  // This process forbids everything below TLS 1.3; this one server is made to speak only 1.2.
  SSL_CTX_clear_options(tls, SSL_OP_NO_TLSv1_2);
  SSL_CTX_set_min_proto_version(tls, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(tls, TLS1_2_VERSION);
  ASSERT_EQ(SSL_CTX_use_certificate(tls, server_id->Cert.get()), 1);
  const std::string key_pem = server_id->KeyPEM();
  BIO* bio = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_EQ(SSL_CTX_use_PrivateKey(tls, key), 1);
  EVP_PKEY_free(key);

  int accepted = -1;
  unsigned long reason = 0;
  std::thread server([&] {
    int fd = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    SSL* ssl = SSL_new(tls);
    SSL_set_fd(ssl, fd);
    accepted = SSL_accept(ssl);
    reason = ERR_GET_REASON(ERR_peek_error());
    ERR_clear_error();
    SSL_free(ssl);
    close(fd);
  });

  auto c = DialPinned(addr, pki::PinHex(pki::SPKIFingerprintFromCert(server_id->Cert)), me_);
  ASSERT_TRUE(c);
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(3));
  auto got = (*c)->Call(ctx, &v1::Node::Stub::Ping, v1::PingRequest());
  shutdown(lfd, SHUT_RDWR);
  server.join();
  close(lfd);
  SSL_CTX_free(tls);
  EXPECT_FALSE(got);
  EXPECT_NE(accepted, 1) << "the client completed a TLS 1.2 handshake";
  EXPECT_EQ(reason, static_cast<unsigned long>(SSL_R_UNSUPPORTED_PROTOCOL));
}

TEST(PinFile, ReadAndWrite) {
  TempDir dir;
  const std::string path = dir.File("server.pin");
  auto missing = readPin(path);
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, "");
  const std::string pin(32, '\xab');
  ASSERT_TRUE(writePin(path, pin));
  auto back = readPin(path);
  ASSERT_TRUE(back);
  std::string want;
  for (int i = 0; i < 32; ++i) want += "ab";
  EXPECT_EQ(*back, want);  // lowercase hex, no newline
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
  EXPECT_FALSE(readPin(dir.File("")));  // a directory is not readable as a pin file
  EXPECT_FALSE(writePin(dir.File("none/server.pin"), pin));
}

TEST(SPKIMismatch, Recognition) {
  struct Case {
    base::Error err;
    bool want;
  } cases[] = {
      {base::Error(), false},
      {ErrSPKIMismatch(), true},
      {ErrSPKIMismatch().Wrap("dial").Wrap("enroll"), true},
      {base::Error("rpc: handshake failed: spki mismatch: tls: ..."), true},
      {base::Error("tls: нет ожидаемого пина сервера"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSPKIMismatch(c.err), c.want) << c.err.text();
}

}  // namespace
}  // namespace tarnvelle::api
