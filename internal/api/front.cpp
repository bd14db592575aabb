/*
 * Puts several cluster profiles behind one gRPC address: the TCP socket is opened and accepted
 * from here, and a gRPC server gets the connections through an external acceptor. Listen can open
 * the socket early; ServeOn takes it over, runs the accept loop until it ends and then tears
 * everything down in a fixed order. A profile is picked by cluster name, by client certificate pin
 * or by invite secret. The profile tables, the early socket and the stop flag are shared under
 * mu_, and the stop methods may run on other threads while ServeOn blocks.
 */
#include "api/front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grpcpp/server_builder.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <thread>
#include <utility>

#include "api/front_internal.h"
#include "api/invite.h"
#include "api/tls.h"
#include "base/text.h"
#include "logx/logx.h"

namespace tarnvelle::api {

using namespace front;

namespace {

using namespace std::chrono_literals;

// Texts of the system.
constexpr std::string_view kNoProfile = "cluster: профиль {} не найден";
constexpr std::string_view kPinUnknown = "spki: пин не найден ни в одном кластере";
constexpr std::string_view kDefaultCluster = "default";

// Limiter cleanup: how often, and after how long without activity a bucket is forgotten.
constexpr auto kGCEvery = 300s;
// With a sweep every 300 s, a bucket last used at second 0 goes at the first sweep from second 600
// on, so it lives at most about 900 s.
constexpr auto kGCIdle = 600s;

}  // namespace

// The first letter is lowered so the text fits inside a longer message: "Connection refused"
// becomes "connection refused". The cast to unsigned char is needed because tolower is undefined
// for negative values.
std::string front::Errno(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string front::IPText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      // The last four of the sixteen bytes of a mapped address are the IPv4 address.
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    }
  }
  return buf;
}

// Asks the kernel what the socket is bound to, so a socket opened with port 0 reports the port it
// really got. Empty when the call fails.
std::string front::SockName(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  int port = 0;
  if (ss.ss_family == AF_INET) port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  if (ss.ss_family == AF_INET6) port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  const std::string ip = IPText(ss);
  return ss.ss_family == AF_INET6 && ip.find(':') != std::string::npos
             ? fmt::format("[{}]:{}", ip, port)
             : fmt::format("{}:{}", ip, port);
}

namespace {

// A listening TCP socket at "host:port"; an empty host listens on every address, IPv6 and IPv4.
base::Result<int> ListenTCP(const std::string& addr) {
  auto fail = [&](std::string_view op, int err) {
    return base::Failf("listen tcp {}: {}: {}", addr, op, Errno(err));
  };
  auto hp = ratelimit::SplitHostPort(addr);
  if (!hp) return base::Failf("listen tcp {}: address {}: missing port in address", addr, addr);
  // An empty port, as in "host:", becomes 0 and the kernel picks a free one.
  const std::string host(hp->first), port(hp->second.empty() ? "0" : hp->second);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  // With no host, IPv6 is asked for first, because one IPv6 socket can take IPv4 peers too; a
  // given host may resolve to either family.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) return base::Failf("listen tcp {}: lookup: {}", addr, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  // Only the first address of the lookup is used; there is no second try with the next one.
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 && host.empty() && res->ai_family == AF_INET6) {
    // No IPv6 on this host: every IPv4 address instead.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    // The port from the lookup is already in network byte order, so it is copied without htons.
    any.sin_port = reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_port;
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket", errno);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      // errno is saved first because close may overwrite it.
      const int err = errno;
      close(fd);
      return fail("bind", err);
    }
  } else {
    if (fd < 0) return fail("socket", errno);
    const int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (res->ai_family == AF_INET6 && host.empty()) {
      // Turned off explicitly, since the system default may limit an IPv6 socket to IPv6 peers.
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (bind(fd, res->ai_addr, res->ai_addrlen) != 0) {
      const int err = errno;
      close(fd);
      return fail("bind", err);
    }
  }
  if (listen(fd, SOMAXCONN) != 0) {
    const int err = errno;
    close(fd);
    return fail("listen", err);
  }
  return fd;
}

}  // namespace

// Turns gRPC's peer text into "host:port": "ipv6:%5B::1%5D:80" becomes "[::1]:80". Text with
// another prefix, such as "unix:", comes back unchanged.
std::string PeerAddress(std::string_view p) {
  std::string_view rest;
  if (p.starts_with("ipv4:")) {
    rest = p.substr(5);
  } else if (p.starts_with("ipv6:")) {
    rest = p.substr(5);
  } else {
    return std::string(p);
  }
  // The address part is a URI path: undo its percent escapes ("%5B::1%5D:80").
  std::string out;
  out.reserve(rest.size());
  for (std::size_t i = 0; i < rest.size(); ++i) {
    // Only a full escape with two hex digits is decoded; a cut-off "%5" at the end is copied as it
    // stands.
    if (rest[i] == '%' && i + 2 < rest.size() &&
        std::isxdigit(static_cast<unsigned char>(rest[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(rest[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(std::string(rest.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(rest[i]);
    }
  }
  return out;
}

// --- Profile defaults: the unimplemented answer --------------------------------------------------

#define TV_UNIMPLEMENTED(Resp, Op, Req, Name)                           \
  base::Result<v1::Resp> Profile::Op(const CallInfo&, const v1::Req&) { \
    return base::Fail(NotImplemented(Name));                            \
  }
// A profile that does not define one of these operations fails the call with an error naming it.
// The name in the text can differ from the method: AdminClusterJoin answers as "ClusterJoin".
TV_UNIMPLEMENTED(EnrollResponse, Enroll, EnrollRequest, "Enroll")
TV_UNIMPLEMENTED(FetchResponse, FetchConfig, FetchRequest, "FetchConfig")
base::Result<WireReply> Profile::FetchConfigReply(const CallInfo& call,
                                                  const v1::FetchRequest& req) {
  // The default reply is the whole message in a single segment; an error from FetchConfig is
  // passed on as it is.
  auto resp = FetchConfig(call, req);
  if (!resp) return base::Fail(resp.error());
  return WireReply{{std::make_shared<const std::string>(resp->SerializeAsString())}};
}

// Segments are joined in order, with the sizes summed first so the string is allocated once. Plain
// joining is enough because protobuf parses concatenated encodings as one merged message.
std::string WireReply::Joined() const {
  std::string out;
  size_t n = 0;
  for (const auto& s : segments) n += s->size();
  out.reserve(n);
  for (const auto& s : segments) out += *s;
  return out;
}
TV_UNIMPLEMENTED(PingResponse, Ping, PingRequest, "Ping")
TV_UNIMPLEMENTED(ReportStatusResponse, ReportStatus, ReportStatusRequest, "ReportStatus")
TV_UNIMPLEMENTED(PullStatusResponse, PullStatus, PullStatusRequest, "PullStatus")
TV_UNIMPLEMENTED(RotateIdentityResponse, RotateIdentity, RotateIdentityRequest, "RotateIdentity")
TV_UNIMPLEMENTED(AdminForwardResponse, ForwardAdmin, AdminForwardRequest, "ForwardAdmin")
TV_UNIMPLEMENTED(SetSettingsResponse, SetSelfSettings, SetSelfSettingsRequest, "SetSelfSettings")
TV_UNIMPLEMENTED(ListNodesResponse, ListNodes, ListNodesRequest, "ListNodes")
TV_UNIMPLEMENTED(AddJoinKeyResponse, AddJoinKey, AddJoinKeyRequest, "AddJoinKey")
TV_UNIMPLEMENTED(PeerInviteResponse, PeerInvite, PeerInviteRequest, "PeerInvite")
TV_UNIMPLEMENTED(ClusterInviteResponse, ClusterInvite, ClusterInviteRequest, "ClusterInvite")
TV_UNIMPLEMENTED(ClusterJoinResponse, AdminClusterJoin, ClusterJoinRequest, "ClusterJoin")
TV_UNIMPLEMENTED(ClusterRequestsResponse, ClusterRequests, ClusterRequestsRequest,
                 "ClusterRequests")
TV_UNIMPLEMENTED(ClusterOperationResponse, ClusterAccept, ClusterAcceptRequest, "ClusterAccept")
TV_UNIMPLEMENTED(ClusterOperationResponse, ClusterDeny, ClusterDenyRequest, "ClusterDeny")
TV_UNIMPLEMENTED(ClusterStatusResponse, ClusterStatus, ClusterStatusRequest, "ClusterStatus")
TV_UNIMPLEMENTED(RemoveNodeResponse, RemoveNode, RemoveNodeRequest, "RemoveNode")
TV_UNIMPLEMENTED(RenameNodeResponse, RenameNode, RenameNodeRequest, "RenameNode")
TV_UNIMPLEMENTED(ClusterRemoveResponse, ClusterRemove, ClusterRemoveRequest, "ClusterRemove")
TV_UNIMPLEMENTED(ClusterOperationResponse, ClusterTransferLeader, ClusterTransferLeaderRequest,
                 "ClusterTransferLeader")
TV_UNIMPLEMENTED(PeerOperationResponse, PeerBlock, PeerRef, "PeerBlock")
TV_UNIMPLEMENTED(PeerOperationResponse, PeerUnblock, PeerRef, "PeerUnblock")
TV_UNIMPLEMENTED(DnsResponse, Dns, DnsRequest, "Dns")
TV_UNIMPLEMENTED(ConfigExportResponse, ConfigExport, ConfigExportRequest, "ConfigExport")
TV_UNIMPLEMENTED(NetworkStatusResponse, NetworkStatus, NetworkStatusRequest, "NetworkStatus")
TV_UNIMPLEMENTED(AuthIssueResponse, AuthIssue, AuthIssueRequest, "AuthIssue")
TV_UNIMPLEMENTED(AuthRevokeResponse, AuthRevoke, AuthRevokeRequest, "AuthRevoke")
TV_UNIMPLEMENTED(AuthListResponse, AuthList, AuthListRequest, "AuthList")
TV_UNIMPLEMENTED(AuthValidateResponse, AuthValidate, AuthValidateRequest, "AuthValidate")
TV_UNIMPLEMENTED(ObfuscationRotateResponse, ObfuscationRotate, ObfuscationRotateRequest,
                 "ObfuscationRotate")
TV_UNIMPLEMENTED(ObfuscationStatusResponse, ObfuscationStatus, ObfuscationStatusRequest,
                 "ObfuscationStatus")
TV_UNIMPLEMENTED(PeerOperationResponse, NodeSetExitNode, ExitNodeRequest, "NodeSetExitNode")
TV_UNIMPLEMENTED(ClusterConfigResponse, ClusterConfigGet, ClusterConfigGetRequest,
                 "ClusterConfigGet")
TV_UNIMPLEMENTED(ClusterOperationResponse, ClusterConfigSet, ClusterConfigSetRequest,
                 "ClusterConfigSet")
TV_UNIMPLEMENTED(SetSettingsResponse, SetNodeSettings, SetNodeSettingsRequest, "SetNodeSettings")
#undef TV_UNIMPLEMENTED

base::Status Profile::Stream(const CallInfo&, FrameStream&) {
  return base::Fail(NotImplemented("Stream"));
}

// --- MultiServer ------------------------------------------------------------------------------

MultiServer::MultiServer() : core_(std::make_unique<Core>(this)) {
  // A plain line logger: each line one information record of the daemon's log.
  log_ = [](std::string_view line) { logx::StdLogger().Print(line); };
}

MultiServer::~MultiServer() {
  // A socket is left here only if Listen opened it and no ServeOn took it over, as ServeOn sets
  // the field to -1 and closes the socket itself.
  if (listen_fd_ >= 0) close(listen_fd_);
}

// Clients can already connect once this returns and wait in the backlog until ServeOn accepts
// them. ServeOn reuses the socket only for exactly the same address text. The new socket is opened
// before the old one is closed, so a failed call leaves the earlier socket in place.
base::Status MultiServer::Listen(const std::string& addr) {
  auto fd = ListenTCP(addr);
  if (!fd) return base::Fail(fd.error().Wrap("api: listen"));
  std::unique_lock lock(mu_);
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = *fd;
  listen_addr_ = addr;
  return base::Ok();
}

std::string MultiServer::AddProfile(std::shared_ptr<Profile> profile) {
  std::unique_lock lock(mu_);
  auto name = profile->ClusterName();
  std::string key = name && !name->empty() ? *name : std::string(kDefaultCluster);
  // Adding under a known key replaces the profile but keeps its place in order_, which is the
  // order the searches follow. Profiles with no name or an empty one share the key "default".
  if (!profiles_.contains(key)) order_.push_back(key);
  profiles_[key] = std::move(profile);
  return key;
}

void MultiServer::RemoveProfile(std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = profiles_.find(name);
  if (it == profiles_.end()) return;
  // A call that already holds the profile's shared_ptr can finish with it. Both containers must
  // change together, because the searches look up each name of order_ with at().
  profiles_.erase(it);
  std::erase(order_, name);
}

std::vector<std::string> MultiServer::Names() const {
  std::shared_lock lock(mu_);
  return order_;
}

// A cluster name in the call decides alone: if it is unknown, the call fails and the pin is not
// tried. Without a name, the first profile in order_ that knows the pin wins.
base::Result<std::shared_ptr<Profile>> MultiServer::resolve(const CallInfo& call) const {
  if (!call.cluster.empty()) {
    std::shared_lock lock(mu_);
    auto it = profiles_.find(call.cluster);
    if (it != profiles_.end()) return it->second;
    return base::Fail(fmt::format(fmt::runtime(kNoProfile), base::Quote(call.cluster)));
  }
  if (!call.has_cert) return base::Fail(std::string(kNoClientCert));
  std::shared_lock lock(mu_);
  for (const auto& name : order_) {
    const auto& p = profiles_.at(name);
    // Runs with mu_ held for reading, so PinKnown must not add or remove profiles here: that would
    // wait for the same lock.
    if (p->PinKnown(call.pin)) return p;
  }
  return base::Fail(std::string(kPinUnknown));
}

std::shared_ptr<Profile> MultiServer::resolveByInvite(std::string_view kind,
                                                      std::string_view secret) const {
  // The profiles are searched by hash and are not given the secret itself.
  const std::string hash = TokenHash(kind, secret);
  std::shared_lock lock(mu_);
  for (const auto& name : order_) {
    const auto& p = profiles_.at(name);
    auto inv = p->FindInvite(hash);
    // An unusable invite does not end the search, as a later profile may hold a usable one under
    // the same hash.
    if (!inv || inv->revoked || inv->used) continue;
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Zero means no expiry, and the last second still counts: an invite expiring at 100 is
    // accepted at 100 and refused at 101.
    if (inv->expires == 0 || inv->expires >= now) return p;
  }
  return nullptr;
}

base::Status MultiServer::Serve(const std::string& addr,
                                std::shared_ptr<grpc::ServerCredentials> creds) {
  return ServeOn(addr, std::move(creds), nullptr);
}

base::Status MultiServer::ServeRateLimited(const std::string& addr,
                                           std::shared_ptr<grpc::ServerCredentials> creds,
                                           const RateLimitOptions& opts) {
  return ServeOn(addr, std::move(creds), &opts);
}

// Blocks until serving has ended; a null opts means no limits. After a stop it returns Ok without
// opening a socket. It never clears gs_, so a second call on the same object is refused even after
// the first has returned.
base::Status MultiServer::ServeOn(const std::string& addr,
                                  std::shared_ptr<grpc::ServerCredentials> creds,
                                  const RateLimitOptions* opts) {
  {
    std::shared_lock lock(mu_);
    if (stopped_) return base::Ok();
    if (gs_) return base::Fail("api: serve: уже обслуживает");
  }
  base::Result<int> lfd = -1;
  {
    std::unique_lock lock(mu_);
    // Ownership of the socket moves to this method, and from here each return path has to close
    // it.
    if (listen_fd_ >= 0 && listen_addr_ == addr) lfd = std::exchange(listen_fd_, -1);
  }
  if (*lfd < 0) lfd = ListenTCP(addr);
  if (!lfd) return base::Fail(lfd.error().Wrap("api: listen"));

  std::unique_ptr<ratelimit::Limiter> conn;
  std::shared_ptr<ratelimit::Limiter> fail;
  // An interceptor from an earlier attempt must not stay when this one has no limits.
  core_->icpt_.reset();
  if (opts) {
    if (opts->ConnLimited())
      conn = std::make_unique<ratelimit::Limiter>(opts->ConnRate, opts->ConnBurst);
    // Shared, because both the interceptor and the cleanup thread below use this limiter; the one
    // for connections stays with this method.
    if (opts->FailLimited())
      fail = std::make_shared<ratelimit::Limiter>(opts->FailRate, opts->FailBurst);
    core_->icpt_ =
        std::make_unique<ratelimit::UnaryInterceptor>(ratelimit::RateLimitUnary(*opts, fail, log_));
  }

  grpc::ServerBuilder builder;
  // gRPC binds no port of its own: the accept loop gets both the acceptor and the connection
  // limiter, so a connection can be refused before gRPC handles it.
  auto acceptor = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, std::move(creds));
  Core::Serving serving;
  builder.RegisterAsyncGenericService(&serving.service);
  serving.cq = builder.AddCompletionQueue();
  grpcKeepaliveOpts(builder);
  // No bandwidth probes: every call a spoke makes would draw a ping, its answer and a timer, over
  // a quarter of an idle hub's wake-ups. A large message still gets the window opened for the
  // message being read, and Raft sends its bulk in frames of up to a megabyte.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  std::shared_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    // A completion queue must be shut down and emptied before it is destroyed, even if the server
    // never started.
    serving.cq->Shutdown();
    { front::QueueDrainers drained(serving.cq.get(), 1, front::CompleteOp); }  // to its end
    close(*lfd);
    return base::Fail("api: serve: gRPC-сервер не запустился");
  }
  // The queue is drained until the server has shut down and the queue after it.
  std::optional<front::QueueDrainers> queue;
  // The draining threads start before any call is asked for, so completions find a reader.
  queue.emplace(serving.cq.get(), QueueThreads(), front::CompleteOp);
  for (int i = 0; i < kCallsAsked; ++i) core_->Await(&serving);
  // Call this only after the server's Wait. The order matters: no work may be put on a completion
  // queue after its Shutdown, so the last calls must be gone first, and the drainers then end once
  // the queue is empty.
  auto closeQueue = [&] {
    core_->WaitNoCalls();
    serving.cq->Shutdown();
    queue.reset();
  };
  bool published = false;
  {
    std::unique_lock lock(mu_);
    // Testing stopped_ and setting gs_ under one lock means no stop is lost: either the stopping
    // thread finds gs_ and shuts the server down, or this thread sees stopped_ and does it itself.
    if (!stopped_) gs_ = server;
    published = !stopped_;
  }
  if (!published) {  // stopped while starting
    server->Shutdown(std::chrono::system_clock::now());
    server->Wait();
    closeQueue();
    close(*lfd);
    return base::Ok();
  }
  core_->SetAddr(SockName(*lfd));

  // Forget idle buckets now and then, so memory follows the addresses seen lately.
  std::mutex gc_mu;
  std::condition_variable gc_cv;
  bool serving_done = false;
  std::thread gc;
  // One rate is enough to start the thread, so either limiter may be null, hence the tests in the
  // loop.
  if (opts && (opts->ConnRate > 0 || opts->FailRate > 0)) {
    gc = std::thread([&] {
      std::unique_lock lock(gc_mu);
      // wait_for returns false on a timeout, which runs a sweep, and true once serving_done is
      // set, so the thread ends at once instead of sleeping out its five minutes.
      while (!gc_cv.wait_for(lock, kGCEvery, [&] { return serving_done; })) {
        if (conn) conn->GC(kGCIdle);
        if (fail) fail->GC(kGCIdle);
      }
    });
  }

  base::Status st = core_->AcceptLoop(*lfd, acceptor.get(), conn.get());
  // When accepting fails, nobody else has asked the server to stop, so it is done here with five
  // seconds for running calls. After an Ok the shutdown is left to GracefulStop or Stop, and Wait
  // returns when it is through.
  if (!st) server->Shutdown(std::chrono::system_clock::now() + 5s);
  server->Wait();
  closeQueue();
  // The thread uses locals of this method by reference, so it must be joined before they go;
  // destroying a joinable std::thread would also end the process. The flag is set under gc_mu so
  // the wake-up cannot fall between the thread's test and its sleep.
  if (gc.joinable()) {
    {
      std::lock_guard lock(gc_mu);
      serving_done = true;
    }
    gc_cv.notify_all();
    gc.join();
  }
  close(*lfd);
  return st;
}

void MultiServer::GracefulStop() {
  std::shared_ptr<grpc::Server> gs;
  {
    std::unique_lock lock(mu_);
    // Set even when nothing is being served yet, so a later ServeOn returns at once.
    stopped_ = true;
    gs = gs_;
  }
  if (!gs) return;
  core_->StopAccepting();
  // Has no deadline and waits for running calls however long they take. mu_ is already released
  // here, because those calls may need it in resolve.
  gs->Shutdown();
}

void MultiServer::Stop() {
  std::shared_ptr<grpc::Server> gs;
  {
    std::unique_lock lock(mu_);
    stopped_ = true;
    gs = gs_;
  }
  if (!gs) return;
  core_->StopAccepting();
  // Unlike GracefulStop, running calls are cancelled rather than waited for.
  core_->CancelAll();
  gs->Shutdown(std::chrono::system_clock::now());
}

// Runs GracefulStop on a helper thread and, if it has not finished within bound, calls Stop from
// this one. Stop cancels the calls the helper is waiting for, which lets it finish.
void MultiServer::Shutdown(std::chrono::milliseconds bound) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread graceful([&] {
    GracefulStop();
    std::lock_guard lock(m);
    done = true;
    cv.notify_all();
  });
  {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, bound, [&] { return done; })) {
      // Released so the helper can set done while Stop runs.
      lock.unlock();
      Stop();
    }
  }
  // The helper refers to m, cv and done on this stack, so it is joined on both paths; the method
  // can therefore take longer than bound.
  graceful.join();
}

// Set the logger before serving: ServeOn passes log_ to the interceptor as it starts, and mu_ does
// not guard the field.
void MultiServer::SetLogger(ratelimit::LineLogger log) { log_ = std::move(log); }

std::string MultiServer::WaitAddr(std::chrono::milliseconds wait) const {
  return core_->WaitAddr(wait);
}

}  // namespace tarnvelle::api
