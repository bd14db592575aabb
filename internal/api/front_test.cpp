#include "api/front.h"

#include <arpa/inet.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <set>
#include <thread>

#include "api/client.h"
#include "api/invite.h"
#include "api/tls.h"
#include "pki/identity.h"

namespace tarnvelle::api {
namespace {

using namespace std::chrono_literals;
namespace gx = grpc::experimental;

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string PinOf(const pki::Identity& id) { return pki::SPKIFingerprintFromCert(id.Cert); }

// A cluster profile for the front: it knows a set of pins and members, holds invites, and answers
// a few operations with its own name so a test can tell where a call went.
class TestProfile : public Profile {
 public:
  explicit TestProfile(std::string cluster) : cluster_(std::move(cluster)) {}

  std::set<std::string> pins, members;
  std::map<std::string, InviteView> invites;  // by TokenHash
  std::atomic<int> streams{0};                // streams that reached the profile
  // Ping waits on this while set, to keep a call running.
  std::shared_future<void> hold_ping;
  std::atomic<int> pings_in{0};  // Ping calls that have reached the profile

  base::Result<std::string> ClusterName() override {
    if (cluster_ == "<fail>") return base::Fail("db: no such table: meta");
    return cluster_;
  }
  bool PinKnown(std::string_view pin) override { return pins.contains(std::string(pin)); }
  bool IsMember(std::string_view pin) override { return members.contains(std::string(pin)); }
  std::optional<InviteView> FindInvite(std::string_view hash) override {
    auto it = invites.find(std::string(hash));
    if (it == invites.end()) return std::nullopt;
    return it->second;
  }

  base::Result<v1::PingResponse> Ping(const CallInfo& call, const v1::PingRequest&) override {
    ++pings_in;
    if (hold_ping.valid()) hold_ping.wait();
    v1::PingResponse r;
    r.set_node(cluster_);
    r.set_cluster(call.cluster);
    r.set_version(call.peer);
    return r;
  }
  base::Result<v1::FetchResponse> FetchConfig(const CallInfo& call,
                                              const v1::FetchRequest&) override {
    // The profile's own check: callers it does not know fail as authorisation failures.
    if (!pins.contains(call.pin)) return base::Fail("spki: пин не найден в БД");
    return v1::FetchResponse();
  }
  base::Result<v1::EnrollResponse> Enroll(const CallInfo&, const v1::EnrollRequest&) override {
    v1::EnrollResponse r;
    r.set_node_id(cluster_);
    return r;
  }
  base::Result<v1::ClusterJoinResponse> AdminClusterJoin(const CallInfo&,
                                                         const v1::ClusterJoinRequest&) override {
    v1::ClusterJoinResponse r;
    r.set_cluster(cluster_);
    return r;
  }
  base::Result<v1::AuthListResponse> AuthList(const CallInfo&,
                                              const v1::AuthListRequest&) override {
    return base::Fail("auth: PAT недействителен");
  }
  // Echoes every frame with the profile's name appended, until the peer closes or the call ends.
  base::Status Stream(const CallInfo& call, FrameStream& s) override {
    ++streams;
    v1::Frame f;
    while (s.Read(&f)) {
      f.set_data(f.data() + "@" + cluster_);
      if (!s.Write(f)) break;
    }
    if (call.ctx.Done()) return base::Fail(call.ctx.Err());
    return base::Ok();
  }

 private:
  std::string cluster_;
};

// --- Routing without the network ---------------------------------------------------------------

CallInfo CallFrom(const std::string& pin, std::string cluster = "") {
  CallInfo c;
  c.has_cert = !pin.empty();
  c.pin = pin;
  c.cluster = std::move(cluster);
  return c;
}

std::string NameOf(const base::Result<std::shared_ptr<Profile>>& r) {
  if (!r) return "error: " + r.error().text();
  return *(*r)->ClusterName();
}

TEST(FrontRouting, ResolveByMetadataThenPin) {
  MultiServer front;
  auto alpha = std::make_shared<TestProfile>("alpha");
  auto beta = std::make_shared<TestProfile>("beta");
  const std::string pa(32, 'a'), pb(32, 'b'), both(32, 'c'), none(32, 'z');
  alpha->pins = {pa, both};
  beta->pins = {pb, both};
  front.AddProfile(alpha);
  front.AddProfile(beta);

  struct Case {
    CallInfo call;
    std::string want, why;
  };
  const std::vector<Case> cases = {
      {CallFrom(pa), "alpha", "pin known to one profile"},
      {CallFrom(pb), "beta", "pin known to the other"},
      {CallFrom(both), "alpha", "pin known to both: the first added wins"},
      {CallFrom(pa, "beta"), "beta", "metadata wins over the pin"},
      {CallFrom("", "beta"), "beta", "metadata needs no certificate"},
      {CallFrom(pa, "gamma"), "error: cluster: профиль \"gamma\" не найден",
       "unknown cluster, no fallback to the pin"},
      {CallFrom(pa, "Alpha"), "error: cluster: профиль \"Alpha\" не найден",
       "cluster names match exactly"},
      {CallFrom(pb, ""), "beta", "empty metadata routes by pin"},
      {CallFrom(none), "error: spki: пин не найден ни в одном кластере", "pin known to nobody"},
      {CallFrom(""), "error: spki: нет клиентского сертификата", "no certificate"},
  };
  for (const auto& c : cases) EXPECT_EQ(NameOf(front.resolve(c.call)), c.want) << c.why;
}

TEST(FrontRouting, ProfilesAddReplaceRemove) {
  MultiServer front;
  EXPECT_EQ(NameOf(front.resolve(CallFrom(std::string(32, 'a')))),
            "error: spki: пин не найден ни в одном кластере");

  auto unnamed = std::make_shared<TestProfile>("");
  auto broken = std::make_shared<TestProfile>("<fail>");
  auto a1 = std::make_shared<TestProfile>("alpha");
  auto a2 = std::make_shared<TestProfile>("alpha");
  auto beta = std::make_shared<TestProfile>("beta");
  a1->pins = a2->pins = {std::string(32, 'a')};
  a2->members = {"second"};

  front.AddProfile(a1);
  front.AddProfile(unnamed);  // no cluster name: "default"
  front.AddProfile(beta);
  EXPECT_EQ(front.Names(), (std::vector<std::string>{"alpha", "default", "beta"}));
  auto got = front.resolve(CallFrom("", "default"));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), unnamed.get());

  // A second profile under a registered name replaces the first and keeps its place.
  front.AddProfile(a2);
  EXPECT_EQ(front.Names(), (std::vector<std::string>{"alpha", "default", "beta"}));
  got = front.resolve(CallFrom(std::string(32, 'a')));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->get(), a2.get());

  // A store whose name cannot be read counts as "default" too, replacing the unnamed one.
  front.AddProfile(broken);
  EXPECT_EQ(front.Names(), (std::vector<std::string>{"alpha", "default", "beta"}));

  front.RemoveProfile("Alpha");  // names match exactly
  front.RemoveProfile("alpha");
  front.RemoveProfile("alpha");  // absent: nothing changes
  EXPECT_EQ(front.Names(), (std::vector<std::string>{"default", "beta"}));
  EXPECT_EQ(NameOf(front.resolve(CallFrom("", "alpha"))),
            "error: cluster: профиль \"alpha\" не найден");
  EXPECT_EQ(NameOf(front.resolve(CallFrom(std::string(32, 'a')))),
            "error: spki: пин не найден ни в одном кластере");
}

TEST(FrontRouting, InvitesMustBeValid) {
  MultiServer front;
  EXPECT_EQ(front.resolveByInvite("peer", "s"), nullptr);  // no profiles at all

  auto alpha = std::make_shared<TestProfile>("alpha");
  auto beta = std::make_shared<TestProfile>("beta");
  front.AddProfile(alpha);
  front.AddProfile(beta);
  const int64_t now = NowUnix();
  alpha->invites[TokenHash("peer", "revoked")] = {.revoked = true};
  alpha->invites[TokenHash("peer", "used")] = {.used = true};
  alpha->invites[TokenHash("peer", "expired")] = {.expires = now - 1};
  alpha->invites[TokenHash("peer", "later")] = {.expires = now + 600};
  alpha->invites[TokenHash("peer", "forever")] = {.expires = 0};
  alpha->invites[TokenHash("cluster", "hub")] = {};
  beta->invites[TokenHash("peer", "shared")] = {};
  alpha->invites[TokenHash("peer", "shared")] = {.used = true};
  beta->invites[TokenHash("peer", "both")] = {};
  alpha->invites[TokenHash("peer", "both")] = {};

  struct Case {
    std::string kind, secret;
    Profile* want;
    std::string why;
  };
  const std::vector<Case> cases = {
      {"peer", "revoked", nullptr, "revoked"},
      {"peer", "used", nullptr, "already used"},
      {"peer", "expired", nullptr, "expired a second ago"},
      {"peer", "later", alpha.get(), "expires later"},
      {"peer", "forever", alpha.get(), "expiry 0 never expires"},
      {"peer", "hub", nullptr, "a cluster invite is no peer invite"},
      {"cluster", "hub", alpha.get(), "cluster invite"},
      {"peer", "shared", beta.get(), "used in the first profile, valid in the second"},
      {"peer", "both", alpha.get(), "valid in both: the first added"},
      {"peer", "nobody", nullptr, "unknown secret"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(front.resolveByInvite(c.kind, c.secret).get(), c.want) << c.why;

  // An invite expiring in the current second is still taken.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int64_t t = NowUnix();
    alpha->invites[TokenHash("peer", "edge")] = {.expires = t};
    auto p = front.resolveByInvite("peer", "edge");
    if (NowUnix() != t) continue;  // the second turned meanwhile; try again
    EXPECT_EQ(p.get(), alpha.get());
    break;
  }
}

TEST(FrontRouting, PeerAddress) {
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"ipv4:127.0.0.1:55926", "127.0.0.1:55926"},
      {"ipv6:[::1]:4000", "[::1]:4000"},
      {"ipv6:%5B2001:db8::1%5D:443", "[2001:db8::1]:443"},
      {"unix:/run/x.sock", "unix:/run/x.sock"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PeerAddress(c.in), c.want) << c.in;
}

// --- Over real TLS on 127.0.0.1 -----------------------------------------------------------------

// Accepts any server certificate: for the raw channels that present no client certificate.
class AcceptAnyServer : public gx::ExternalCertificateVerifier {
 public:
  bool Verify(gx::TlsCustomVerificationCheckRequest*, std::function<void(grpc::Status)>,
              grpc::Status* sync) override {
    *sync = grpc::Status::OK;
    return true;
  }
  void Cancel(gx::TlsCustomVerificationCheckRequest*) override {}
};

std::shared_ptr<grpc::Channel> ChannelWithoutCert(const std::string& addr) {
  gx::TlsChannelCredentialsOptions o;
  o.set_verify_server_certs(false);
  o.set_check_call_host(false);
  o.set_certificate_verifier(gx::ExternalCertificateVerifier::Create<AcceptAnyServer>());
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(addr, gx::TlsCredentials(o), args);
}

// Opens a plain TCP connection from `src` to `addr` and reports whether the server closed it
// without sending a byte within `wait`. Admitted connections stay open: the server waits for the
// client's TLS hello.
bool ClosedBeforeTLS(const std::string& src, const std::string& addr,
                     std::chrono::milliseconds wait) {
  const auto colon = addr.rfind(':');
  sockaddr_in to{}, from{};
  to.sin_family = from.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(colon + 1))));
  inet_pton(AF_INET, addr.substr(0, colon).c_str(), &to.sin_addr);
  inet_pton(AF_INET, src.c_str(), &from.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  pollfd p{fd, POLLIN, 0};
  bool closed = false;
  if (poll(&p, 1, static_cast<int>(wait.count())) > 0) {
    char b;
    closed = read(fd, &b, 1) <= 0;  // EOF or reset, never data
  }
  close(fd);
  return closed;
}

class FrontNet : public ::testing::Test {
 protected:
  void SetUp() override {
    InitTLS();
    server_id_ = *pki::Generate("hub");
    alpha_node_ = *pki::Generate("alpha-spoke");
    beta_node_ = *pki::Generate("beta-spoke");
    member_ = *pki::Generate("alpha-hub2");
    stranger_ = *pki::Generate("stranger");
    alpha_ = std::make_shared<TestProfile>("alpha");
    beta_ = std::make_shared<TestProfile>("beta");
    alpha_->pins = {PinOf(alpha_node_), PinOf(member_)};
    alpha_->members = {PinOf(member_)};
    beta_->pins = {PinOf(beta_node_)};
    front_.AddProfile(alpha_);
    front_.AddProfile(beta_);
    front_.SetLogger([this](std::string_view l) {
      std::lock_guard lock(log_mu_);
      log_.emplace_back(l);
    });
  }
  void TearDown() override {
    front_.Stop();
    if (serving_.valid()) serving_.wait();
  }

  void Start(RateLimitOptions opts = {}) {
    serving_ = std::async(std::launch::async, [this, opts] {
      return front_.ServeRateLimited("127.0.0.1:0", ServerCredentials(server_id_), opts);
    });
    addr_ = front_.WaitAddr(10s);
    ASSERT_FALSE(addr_.empty());
  }

  std::unique_ptr<Client> Dial(const pki::Identity& id, const std::string& cluster = "") {
    auto c = DialPinned(addr_, pki::PinHex(PinOf(server_id_)), id);
    EXPECT_TRUE(c) << c.error().text();
    if (!cluster.empty()) (*c)->SetCluster(cluster);
    return std::move(*c);
  }

  static std::string PingOf(Client& c) {
    auto r = c.Call(base::Context::Background().WithTimeout(10s), &v1::Node::Stub::Ping,
                    v1::PingRequest());
    return r ? r->node() : "error: " + r.error().text();
  }

  std::vector<std::string> Logged() {
    std::lock_guard lock(log_mu_);
    return log_;
  }

  pki::Identity server_id_, alpha_node_, beta_node_, member_, stranger_;
  std::shared_ptr<TestProfile> alpha_, beta_;
  MultiServer front_;
  std::future<base::Status> serving_;
  std::string addr_;
  std::mutex log_mu_;
  std::vector<std::string> log_;
};

TEST_F(FrontNet, CallsRoutedByMetadataPinAndInvite) {
  Start();
  auto a = Dial(alpha_node_);
  auto b = Dial(beta_node_);
  EXPECT_EQ(PingOf(*a), "alpha");
  EXPECT_EQ(PingOf(*b), "beta");
  EXPECT_EQ(PingOf(*Dial(alpha_node_, "beta")), "beta");
  EXPECT_EQ(PingOf(*Dial(alpha_node_, "gamma")), "error: cluster: профиль \"gamma\" не найден");
  EXPECT_EQ(PingOf(*Dial(stranger_)), "error: spki: пин не найден ни в одном кластере");
  EXPECT_EQ(PingOf(*Dial(stranger_, "beta")), "beta");  // the front itself authorises nobody

  // What the profile saw of the call: the metadata and the caller's address.
  auto r = Dial(beta_node_, "alpha")
               ->Call(base::Context::Background().WithTimeout(10s), &v1::Node::Stub::Ping,
                      v1::PingRequest());
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->cluster(), "alpha");
  EXPECT_TRUE(r->version().starts_with("127.0.0.1:")) << r->version();

  // Without a client certificate.
  {
    auto stub = v1::Node::NewStub(ChannelWithoutCert(addr_));
    grpc::ClientContext ctx;
    v1::PingResponse resp;
    grpc::Status st = stub->Ping(&ctx, v1::PingRequest(), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNKNOWN);
    EXPECT_EQ(st.error_message(), "spki: нет клиентского сертификата");
  }

  // Enroll and ClusterJoin go where the invite is, whoever calls.
  beta_->invites[TokenHash("peer", "p-secret")] = {.expires = NowUnix() + 900};
  alpha_->invites[TokenHash("cluster", "c-secret")] = {};
  alpha_->invites[TokenHash("peer", "gone")] = {.used = true};
  auto ctx = [] { return base::Context::Background().WithTimeout(10s); };
  v1::EnrollRequest er;
  er.set_token("p-secret");
  auto e = a->Call(ctx(), &v1::Node::Stub::Enroll, er);
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->node_id(), "beta");
  er.set_token("gone");
  e = a->Call(ctx(), &v1::Node::Stub::Enroll, er);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().text(), "enroll: токен не найден ни в одном кластере");
  EXPECT_EQ(e.error().code(), 2);
  v1::ClusterJoinRequest jr;
  jr.set_token("c-secret");
  auto j = b->Call(ctx(), &v1::Admin::Stub::ClusterJoin, jr);
  ASSERT_TRUE(j) << j.error().text();
  EXPECT_EQ(j->cluster(), "alpha");
  jr.set_token("p-secret");  // a peer invite is no cluster invite
  j = b->Call(ctx(), &v1::Admin::Stub::ClusterJoin, jr);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().text(), "cluster join: токен не найден ни в одном кластере");

  // Operations the front never routes, and ones the profile does not offer.
  struct Unimpl {
    base::Result<v1::PeerOperationResponse> got;
    std::string want;
  };
  const std::vector<Unimpl> unimpl = {
      {a->Call(ctx(), &v1::Admin::Stub::NodeSetEndpoints, v1::NodeEndpointsRequest()),
       "method NodeSetEndpoints not implemented"},
      {a->Call(ctx(), &v1::Admin::Stub::PeerSetChain, v1::PeerSetChainRequest()),
       "method PeerSetChain not implemented"},
      {a->Call(ctx(), &v1::Admin::Stub::PeerBlock, v1::PeerRef()),
       "method PeerBlock not implemented"},
  };
  for (const auto& u : unimpl) {
    ASSERT_FALSE(u.got);
    EXPECT_EQ(u.got.error().code(), 12);
    EXPECT_EQ(u.got.error().text(), u.want);
  }
}

TEST_F(FrontNet, ConnectionLimitClosesBeforeTLS) {
  RateLimitOptions o;
  o.ConnRate = 0.001;  // no refill during the test
  o.ConnBurst = 3;
  Start(o);
  // 127.0.0.2 uses its three connections; the fourth is closed at once.
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(ClosedBeforeTLS("127.0.0.2", addr_, 200ms)) << i;
  EXPECT_TRUE(ClosedBeforeTLS("127.0.0.2", addr_, 10s));
  EXPECT_TRUE(ClosedBeforeTLS("127.0.0.2", addr_, 10s));
  // Another address is not affected.
  EXPECT_EQ(PingOf(*Dial(alpha_node_)), "alpha");
  EXPECT_FALSE(ClosedBeforeTLS("127.0.0.1", addr_, 200ms));
}

TEST_F(FrontNet, AuthFailuresFeedTheFailureLimit) {
  RateLimitOptions o;
  o.FailRate = 0.001;
  o.FailBurst = 3;
  o.Log = true;
  Start(o);
  auto ctx = [] { return base::Context::Background().WithTimeout(10s); };
  auto stranger = Dial(stranger_);
  auto good = Dial(alpha_node_);

  // Failures without "spki:" or "auth:" are not counted.
  v1::EnrollRequest er;
  er.set_token("nothing");
  for (int i = 0; i < 5; ++i) {
    auto e = stranger->Call(ctx(), &v1::Node::Stub::Enroll, er);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().text(), "enroll: токен не найден ни в одном кластере");
  }
  // The front's "spki:" and a profile's "auth:" failures are.
  EXPECT_EQ(PingOf(*stranger), "error: spki: пин не найден ни в одном кластере");
  auto al = good->Call(ctx(), &v1::Admin::Stub::AuthList, v1::AuthListRequest());
  EXPECT_EQ(al.error().text(), "auth: PAT недействителен");
  EXPECT_EQ(PingOf(*stranger), "error: spki: пин не найден ни в одном кластере");
  const std::string over = "auth: слишком много неудачных попыток с 127.0.0.1 (rate-limit)";
  EXPECT_EQ(PingOf(*stranger), "error: " + over);
  al = good->Call(ctx(), &v1::Admin::Stub::AuthList, v1::AuthListRequest());
  EXPECT_EQ(al.error().text(), over);
  EXPECT_EQ(al.error().code(), 2);

  // Successful calls from the same address are never refused, also when many run at once
  // beside the failing ones.
  std::vector<std::future<std::string>> many;
  for (int i = 0; i < 16; ++i) {
    many.push_back(std::async(std::launch::async, [&] { return PingOf(*good); }));
    many.push_back(std::async(std::launch::async, [&] { return PingOf(*stranger); }));
  }
  for (int i = 0; i < 32; ++i) EXPECT_EQ(many[i].get(), i % 2 == 0 ? "alpha" : "error: " + over);
  auto f = good->Call(ctx(), &v1::Node::Stub::FetchConfig, v1::FetchRequest());
  EXPECT_TRUE(f) << f.error().text();

  const auto lines = Logged();
  ASSERT_EQ(lines.size(), 5u + 16u);
  EXPECT_EQ(lines[0],
            "auth: отказ /tarnvelle.v1.Node/Ping от 127.0.0.1: spki: пин не найден ни в одном "
            "кластере");
  EXPECT_EQ(lines[1],
            "auth: отказ /tarnvelle.v1.Admin/AuthList от 127.0.0.1: auth: PAT недействителен");
}

TEST_F(FrontNet, IPv6CallersAreCountedWithoutBracketsOrPort) {
  const int probe = socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 lo{};
  lo.sin6_family = AF_INET6;
  lo.sin6_addr = in6addr_loopback;
  const bool v6 = probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&lo), sizeof lo) == 0;
  if (probe >= 0) close(probe);
  if (!v6) GTEST_SKIP() << "no IPv6 loopback here";

  RateLimitOptions o;
  o.FailRate = 0.001;
  o.FailBurst = 1;
  serving_ = std::async(std::launch::async, [this, o] {
    return front_.ServeRateLimited("[::1]:0", ServerCredentials(server_id_), o);
  });
  addr_ = front_.WaitAddr(10s);
  ASSERT_TRUE(addr_.starts_with("[::1]:")) << addr_;
  auto stranger = Dial(stranger_);
  EXPECT_EQ(PingOf(*stranger), "error: spki: пин не найден ни в одном кластере");
  EXPECT_EQ(PingOf(*stranger), "error: auth: слишком много неудачных попыток с ::1 (rate-limit)");
  EXPECT_EQ(PingOf(*Dial(alpha_node_)), "alpha");
}

TEST_F(FrontNet, RaftStreamOnlyFromMembers) {
  RateLimitOptions o;
  o.FailRate = 0.001;
  o.FailBurst = 1;
  Start(o);

  // Sends one frame, reads the answer, closes; gives the echoed data or the final status text.
  auto exchange = [&](std::shared_ptr<grpc::Channel> ch, const std::string& cluster) {
    auto stub = v1::RaftTransport::NewStub(ch);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + 10s);
    if (!cluster.empty()) ctx.AddMetadata("tarnvelle-cluster", cluster);
    auto rw = stub->Stream(&ctx);
    v1::Frame f;
    f.set_conn_id(7);
    f.set_data("hello");
    std::string got;
    if (rw->Write(f) && rw->Read(&f)) got = f.data();
    rw->WritesDone();
    while (rw->Read(&f)) {
    }
    grpc::Status st = rw->Finish();
    return st.ok() ? got : "error: " + st.error_message();
  };
  auto member = Dial(member_);
  auto spoke = Dial(alpha_node_);
  EXPECT_EQ(exchange(member->Conn(), "alpha"), "hello@alpha");
  EXPECT_EQ(exchange(member->Conn(), ""), "hello@alpha");  // routed by the member's pin
  EXPECT_EQ(alpha_->streams.load(), 2);

  // A spoke known to the profile, a member of another cluster, no certificate, no profile.
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(exchange(spoke->Conn(), "alpha").starts_with("error: spki:"));
  }
  EXPECT_TRUE(exchange(member->Conn(), "beta").starts_with("error: spki:"));
  EXPECT_EQ(exchange(ChannelWithoutCert(addr_), "alpha"),
            "error: spki: нет клиентского сертификата");
  EXPECT_EQ(exchange(member->Conn(), "gamma"), "error: cluster: профиль \"gamma\" не найден");
  EXPECT_EQ(alpha_->streams.load(), 2);
  EXPECT_EQ(beta_->streams.load(), 0);

  // None of the refused streams counted: the first unary failure still has its own text.
  EXPECT_EQ(PingOf(*Dial(stranger_)), "error: spki: пин не найден ни в одном кластере");
}

TEST_F(FrontNet, GracefulStopLetsRunningCallsFinish) {
  Start();
  std::promise<void> release;
  alpha_->hold_ping = release.get_future().share();
  auto a = Dial(alpha_node_);
  auto running = std::async(std::launch::async, [&] { return PingOf(*a); });
  for (int i = 0; i < 1000 && alpha_->pings_in.load() == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(alpha_->pings_in.load(), 1);  // the call is running in the profile
  auto stopping = std::async(std::launch::async, [&] { front_.GracefulStop(); });
  EXPECT_EQ(stopping.wait_for(300ms), std::future_status::timeout);  // waits for the call
  release.set_value();
  EXPECT_EQ(running.get(), "alpha");
  stopping.get();
  auto served = serving_.get();
  EXPECT_TRUE(served) << served.error().text();
}

// A caller that gives up at once can end a call while a queue thread is still starting it: every
// such call must still be released, or the stop waits for it forever.
TEST_F(FrontNet, CallsEndedAsTheyArriveAreReleased) {
  Start();
  auto a = Dial(alpha_node_);
  ASSERT_EQ(PingOf(*a), "alpha");
  std::vector<std::thread> callers;
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 150; ++i) {
        auto ctx = base::Context::Background().WithTimeout(
            std::chrono::microseconds(200 * (1 + (i + t) % 10)));
        (void)a->Call(ctx, &v1::Node::Stub::Ping, v1::PingRequest());
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(PingOf(*a), "alpha");
  auto stopping = std::async(std::launch::async, [&] { front_.GracefulStop(); });
  if (serving_.wait_for(30s) != std::future_status::ready) {
    // The front cannot be torn down with a call it never let go of: end here, not in a hang.
    ADD_FAILURE() << "the front still waits for a call that ended";
    std::_Exit(1);
  }
  stopping.get();
  EXPECT_TRUE(serving_.get());
}

TEST_F(FrontNet, ShutdownForcesStopAfterTheBound) {
  Start();
  // A member's stream that stays open until the server ends it.
  auto member = Dial(member_, "alpha");
  auto stub = member->NewRaftTransportClient();
  grpc::ClientContext ctx;
  auto rw = stub->Stream(&ctx);
  v1::Frame f;
  f.set_data("x");
  ASSERT_TRUE(rw->Write(f));
  ASSERT_TRUE(rw->Read(&f));

  const auto t0 = std::chrono::steady_clock::now();
  front_.Shutdown(500ms);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 500ms);  // it did wait for the bound
  while (rw->Read(&f)) {
  }
  EXPECT_FALSE(rw->Finish().ok());
  auto served = serving_.get();
  EXPECT_TRUE(served) << served.error().text();
}

TEST(FrontServe, StopBeforeServingAndListenErrors) {
  InitTLS();
  auto id = *pki::Generate("hub");
  {
    MultiServer front;
    front.GracefulStop();  // nothing to stop: returns at once
    front.Stop();
    // Serving asked for after a stop ends at once instead of running forever.
    auto st = front.ServeRateLimited("127.0.0.1:0", ServerCredentials(id), {});
    EXPECT_TRUE(st);
    EXPECT_EQ(front.WaitAddr(0ms), "");
  }
  // A port already taken.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 1), 0);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string taken = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  MultiServer front;
  auto st = front.ServeRateLimited(taken, ServerCredentials(id), {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "api: listen: listen tcp " + taken + ": bind: address already in use");
  st = front.Serve("127.0.0.1", ServerCredentials(id));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("api: listen: ")) << st.error().text();
  close(fd);
}

}  // namespace
}  // namespace tarnvelle::api
