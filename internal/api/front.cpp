#include "api/front.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <grpc/grpc_security_constants.h>
#include <grpcpp/generic/async_generic_service.h>
#include <grpcpp/server_builder.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <functional>
#include <set>
#include <thread>
#include <unordered_map>
#include <utility>

#include "api/invite.h"
#include "api/rpcstatus.h"
#include "api/tls.h"
#include "base/text.h"
#include "logx/logx.h"
#include "pki/identity.h"

namespace tarnvelle::api {

namespace {

using namespace std::chrono_literals;

// Texts of the system.
constexpr std::string_view kNoProfile = "cluster: профиль {} не найден";
constexpr std::string_view kNoClientCert = "spki: нет клиентского сертификата";
constexpr std::string_view kPinUnknown = "spki: пин не найден ни в одном кластере";
constexpr std::string_view kNotMember = "spki: поток Raft только для членов кластера";
constexpr std::string_view kEnrollNoInvite = "enroll: токен не найден ни в одном кластере";
constexpr std::string_view kJoinNoInvite = "cluster join: токен не найден ни в одном кластере";
constexpr std::string_view kDefaultCluster = "default";
constexpr std::string_view kClusterMetadata = "tarnvelle-cluster";

// How long an unused call thread waits for work before it ends, and how many may exist at once;
// beyond that, calls wait for a free thread.
constexpr auto kWorkerIdle = 30s;
constexpr int kMaxWorkers = 512;
// Calls asked for ahead at once.
constexpr int kCallsAsked = 8;

// Threads that take what the completion queue hands back: a stream's frames go to its profile on
// them, so there are as many as gRPC's own callback server would have. Idle, they cost nothing.
int QueueThreads() {
  return static_cast<int>(std::clamp(std::thread::hardware_concurrency() / 2, 2u, 16u));
}
// Caller certificates whose pin is kept.
constexpr std::size_t kMaxCallers = 4096;
// Limiter cleanup: how often, and after how long without activity a bucket is forgotten.
constexpr auto kGCEvery = 300s;
constexpr auto kGCIdle = 600s;

std::string Errno(int err) {
  std::string s = std::strerror(err);
  if (!s.empty()) s[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(s[0])));
  return s;
}

std::string BytesOf(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer BufferOf(const std::string& bytes) {
  grpc::Slice s(bytes);
  return grpc::ByteBuffer(&s, 1);
}

// The reply's segments as slices that reference them, uncopied: each slice holds its segment
// until gRPC has sent it.
grpc::ByteBuffer BufferOf(const WireReply& reply) {
  std::vector<grpc::Slice> slices;
  slices.reserve(reply.segments.size());
  for (const auto& seg : reply.segments) {
    if (seg->empty()) continue;
    auto* held = new std::shared_ptr<const std::string>(seg);
    slices.emplace_back(
        const_cast<char*>(seg->data()), seg->size(),
        [](void* p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, held);
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

// The remote IP of an accepted socket as text; an IPv4 peer of a dual-stack socket is written as
// plain IPv4, as gRPC writes it in the call's peer.
std::string IPText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  } else if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    }
  }
  return buf;
}

std::string SockName(int fd) {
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

// A listening TCP socket at "host:port"; an empty host listens on every address, IPv6 and IPv4.
base::Result<int> ListenTCP(const std::string& addr) {
  auto fail = [&](std::string_view op, int err) {
    return base::Failf("listen tcp {}: {}: {}", addr, op, Errno(err));
  };
  auto hp = ratelimit::SplitHostPort(addr);
  if (!hp) return base::Failf("listen tcp {}: address {}: missing port in address", addr, addr);
  const std::string host(hp->first), port(hp->second.empty() ? "0" : hp->second);

  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) return base::Failf("listen tcp {}: lookup: {}", addr, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, freeaddrinfo);

  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0 && host.empty() && res->ai_family == AF_INET6) {
    // No IPv6 on this host: every IPv4 address instead.
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = reinterpret_cast<sockaddr_in6*>(res->ai_addr)->sin6_port;
    fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return fail("socket", errno);
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
      const int err = errno;
      close(fd);
      return fail("bind", err);
    }
  } else {
    if (fd < 0) return fail("socket", errno);
    const int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (res->ai_family == AF_INET6 && host.empty()) {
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

// Threads for the calls: the gRPC callbacks must never block, while profile operations read the
// store and may call other hubs. A call gets an idle thread or a new one, up to kMaxWorkers.
class Workers {
 public:
  ~Workers() {
    std::unique_lock lock(mu_);
    closing_ = true;
    cv_.notify_all();
    gone_.wait(lock, [&] { return threads_ == 0; });
  }

  void Submit(std::function<void()> task) {
    std::lock_guard lock(mu_);
    tasks_.push_back(std::move(task));
    if (static_cast<int>(tasks_.size()) <= idle_) {
      cv_.notify_one();
    } else if (threads_ < kMaxWorkers) {
      ++threads_;
      std::thread([this] { Loop(); }).detach();
    }
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (tasks_.empty()) {
        if (closing_) break;
        ++idle_;
        const bool woke =
            cv_.wait_for(lock, kWorkerIdle, [&] { return !tasks_.empty() || closing_; });
        --idle_;
        if (!woke) break;
        continue;
      }
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
    }
    if (--threads_ == 0) gone_.notify_all();
  }

  std::mutex mu_;  // guards everything below
  std::condition_variable cv_, gone_;
  std::deque<std::function<void()>> tasks_;
  int threads_ = 0;
  int idle_ = 0;
  bool closing_ = false;
};

// The unimplemented answer as an operation's error.
base::Error NotImplemented(std::string_view name) { return FromGrpcStatus(Unimplemented(name)); }

// How a method picks its profile.
enum class Route { kResolve, kPeerInvite, kClusterInvite, kNotRouted, kStream };

// Runs one decoded unary call: the routing and the profile's operation, inside the interceptor.
using UnaryRun =
    std::function<grpc::Status(MultiServer&, const CallInfo&, const std::string& in,
                               grpc::ByteBuffer* out, const ratelimit::UnaryInterceptor*)>;

struct Method {
  std::string path;
  std::string name;
  Route route;
  UnaryRun run;  // empty for the stream
};

base::Result<std::shared_ptr<Profile>> RouteUnary(MultiServer& front, const CallInfo& call,
                                                  Route route, std::string_view name,
                                                  std::string_view token) {
  switch (route) {
    case Route::kResolve:
      return front.resolve(call);
    case Route::kPeerInvite:
      if (auto p = front.resolveByInvite("peer", token)) return p;
      return base::Fail(std::string(kEnrollNoInvite));
    case Route::kClusterInvite:
      if (auto p = front.resolveByInvite("cluster", token)) return p;
      return base::Fail(std::string(kJoinNoInvite));
    default:
      return base::Fail(NotImplemented(name));
  }
}

// The bytes of an answer: a message serialized, or a reply already in its wire form.
grpc::ByteBuffer WireForm(const google::protobuf::Message& m) {
  return BufferOf(m.SerializeAsString());
}
grpc::ByteBuffer WireForm(const WireReply& reply) { return BufferOf(reply); }

// A unary method; one that the front does not route has no operation and gets the
// unimplemented answer.
template <class Req, class Resp>
Method Unary(std::string_view service, std::string_view name, Route route,
             base::Result<Resp> (Profile::*op)(const CallInfo&, const Req&)) {
  Method m{fmt::format("/tarnvelle.v1.{}/{}", service, name), std::string(name), route, nullptr};
  m.run = [route, op, name = m.name](MultiServer& front, const CallInfo& call,
                                     const std::string& in, grpc::ByteBuffer* out,
                                     const ratelimit::UnaryInterceptor* icpt) -> grpc::Status {
    Req req;
    if (!req.ParseFromString(in)) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request");
    }
    auto next = [&]() -> base::Status {
      std::string_view token;
      if constexpr (requires { req.token(); }) token = req.token();
      auto profile = RouteUnary(front, call, route, name, token);
      if (!profile) return base::Fail(profile.error());
      base::Result<Resp> resp = ((**profile).*op)(call, req);
      if (!resp) return base::Fail(resp.error());
      *out = WireForm(*resp);
      return base::Ok();
    };
    base::Status st = icpt ? (*icpt)(ratelimit::UnaryCall{call.method, call.peer}, next) : next();
    return st ? grpc::Status::OK : ToGrpcStatus(st.error());
  };
  return m;
}

// Every method of the three services, in schema order.
const std::unordered_map<std::string, Method>& Methods() {
  static const auto* table = [] {
    using P = Profile;
    constexpr Route R = Route::kResolve;
    std::vector<Method> all = {
        Unary("Node", "Enroll", Route::kPeerInvite, &P::Enroll),
        Unary("Node", "FetchConfig", R, &P::FetchConfigReply),
        Unary("Node", "Ping", R, &P::Ping),
        Unary("Node", "ReportStatus", R, &P::ReportStatus),
        Unary("Node", "PullStatus", R, &P::PullStatus),
        Unary("Node", "RotateIdentity", R, &P::RotateIdentity),
        Unary("Node", "ForwardAdmin", R, &P::ForwardAdmin),
        Unary("Node", "SetSelfSettings", R, &P::SetSelfSettings),
        Unary("Admin", "ListNodes", R, &P::ListNodes),
        Unary("Admin", "AddJoinKey", R, &P::AddJoinKey),
        Unary("Admin", "PeerInvite", R, &P::PeerInvite),
        Unary("Admin", "ClusterInvite", R, &P::ClusterInvite),
        Unary("Admin", "ClusterJoin", Route::kClusterInvite, &P::AdminClusterJoin),
        Unary("Admin", "ClusterRequests", R, &P::ClusterRequests),
        Unary("Admin", "ClusterAccept", R, &P::ClusterAccept),
        Unary("Admin", "ClusterDeny", R, &P::ClusterDeny),
        Unary("Admin", "ClusterStatus", R, &P::ClusterStatus),
        Unary("Admin", "RemoveNode", R, &P::RemoveNode),
        Unary("Admin", "RenameNode", R, &P::RenameNode),
        Unary("Admin", "ClusterRemove", R, &P::ClusterRemove),
        Unary("Admin", "ClusterTransferLeader", R, &P::ClusterTransferLeader),
        Unary("Admin", "PeerBlock", R, &P::PeerBlock),
        Unary("Admin", "PeerUnblock", R, &P::PeerUnblock),
        Unary("Admin", "Dns", R, &P::Dns),
        Unary("Admin", "ConfigExport", R, &P::ConfigExport),
        Unary("Admin", "NetworkStatus", R, &P::NetworkStatus),
        Unary("Admin", "AuthIssue", R, &P::AuthIssue),
        Unary("Admin", "AuthRevoke", R, &P::AuthRevoke),
        Unary("Admin", "AuthList", R, &P::AuthList),
        Unary("Admin", "AuthValidate", R, &P::AuthValidate),
        Unary("Admin", "ObfuscationRotate", R, &P::ObfuscationRotate),
        Unary("Admin", "ObfuscationStatus", R, &P::ObfuscationStatus),
        Unary("Admin", "NodeSetExitNode", R, &P::NodeSetExitNode),
        Unary<v1::PeerSetChainRequest, v1::PeerOperationResponse>("Admin", "PeerSetChain",
                                                                  Route::kNotRouted, nullptr),
        Unary("Admin", "ClusterConfigGet", R, &P::ClusterConfigGet),
        Unary("Admin", "ClusterConfigSet", R, &P::ClusterConfigSet),
        Unary("Admin", "SetNodeSettings", R, &P::SetNodeSettings),
        Unary<v1::NodeEndpointsRequest, v1::PeerOperationResponse>("Admin", "NodeSetEndpoints",
                                                                   Route::kNotRouted, nullptr),
        Method{"/tarnvelle.v1.RaftTransport/Stream", "Stream", Route::kStream, nullptr},
    };
    auto* m = new std::unordered_map<std::string, Method>();
    for (auto& e : all) m->emplace(e.path, std::move(e));
    return m;
  }();
  return *table;
}

// The gRPC answer to a path that names none of the methods.
grpc::Status UnknownMethod(const std::string& path) {
  const std::string_view p = std::string_view(path).substr(path.empty() ? 0 : 1);
  const std::size_t slash = p.find('/');
  if (slash == std::string_view::npos) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        fmt::format("malformed method name: {}", base::Quote(path)));
  }
  const std::string_view svc = p.substr(0, slash), name = p.substr(slash + 1);
  if (svc == "tarnvelle.v1.Node" || svc == "tarnvelle.v1.Admin" ||
      svc == "tarnvelle.v1.RaftTransport") {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        fmt::format("unknown method {} for service {}", name, svc));
  }
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, fmt::format("unknown service {}", svc));
}

}  // namespace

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
TV_UNIMPLEMENTED(EnrollResponse, Enroll, EnrollRequest, "Enroll")
TV_UNIMPLEMENTED(FetchResponse, FetchConfig, FetchRequest, "FetchConfig")
base::Result<WireReply> Profile::FetchConfigReply(const CallInfo& call,
                                                  const v1::FetchRequest& req) {
  auto resp = FetchConfig(call, req);
  if (!resp) return base::Fail(resp.error());
  return WireReply{{std::make_shared<const std::string>(resp->SerializeAsString())}};
}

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

// --- The call machinery ----------------------------------------------------------------------

// The calls are served over gRPC's asynchronous API: a few threads wait on one completion queue
// and hand the work to the call threads. (The callback API keeps a pool of threads that wake
// twice a second each, idle or not.)
class MultiServer::Core {
 public:
  explicit Core(MultiServer* front) : front_(front) {
    wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~Core() {
    if (wake_fd_ >= 0) close(wake_fd_);
  }

  // One serving's service and completion queue; calls are asked for on them.
  struct Serving {
    grpc::AsyncGenericService service;
    std::unique_ptr<grpc::ServerCompletionQueue> cq;
  };
  // Asks gRPC for the next call on `s`.
  void Await(Serving* s);
  // Counts the calls that exist, asked for or in progress: the queue may shut down only once
  // none is left, as a call still running starts operations on it.
  void CallMade() { live_.fetch_add(1); }
  void CallGone() {
    std::lock_guard lock(live_mu_);
    if (live_.fetch_sub(1) == 1) live_cv_.notify_all();
  }
  void WaitNoCalls() {
    std::unique_lock lock(live_mu_);
    live_cv_.wait(lock, [&] { return live_.load() == 0; });
  }

  // A call in progress, so that an immediate stop can cancel it.
  class Live {
   public:
    virtual ~Live() = default;
    virtual void Cancel() = 0;
  };
  void Track(Live* c) {
    std::lock_guard lock(calls_mu_);
    calls_.insert(c);
  }
  void Untrack(Live* c) {
    std::lock_guard lock(calls_mu_);
    calls_.erase(c);
  }
  void CancelAll() {
    // gRPC may finish a cancelled call on this very thread, inside `Cancel`, and untrack it
    // there; hence the recursive lock and the walk over a copy.
    std::lock_guard lock(calls_mu_);
    const std::vector<Live*> now(calls_.begin(), calls_.end());
    for (Live* c : now) {
      if (calls_.contains(c)) c->Cancel();
    }
  }

  // The accepting loop: admits each new connection through the connection limiter (null: no
  // limit) and hands it to gRPC, until `StopAccepting` or a listener failure.
  base::Status AcceptLoop(int lfd, grpc::experimental::ExternalConnectionAcceptor* acceptor,
                          ratelimit::Limiter* conn);
  // Ends the accepting loop and waits until it has ended; no connection reaches gRPC afterwards.
  void StopAccepting();

  void SetAddr(std::string addr) {
    std::lock_guard lock(serve_mu_);
    addr_ = std::move(addr);
    serve_cv_.notify_all();
  }
  std::string WaitAddr(std::chrono::milliseconds wait) {
    std::unique_lock lock(serve_mu_);
    serve_cv_.wait_for(lock, wait, [&] { return !addr_.empty(); });
    return addr_;
  }

  // The pin and raw key of a caller's certificate, given as PEM. Parsing a certificate costs far
  // more than a whole call otherwise, and callers keep their certificate for many calls, so the
  // answers are kept (a bounded number of them). Nullopt when the PEM holds no certificate.
  struct Caller {
    std::string pin, raw_pub;
  };
  std::optional<Caller> CallerOf(std::string_view pem) {
    {
      std::lock_guard lock(callers_mu_);
      auto it = callers_.find(pem);
      if (it != callers_.end()) return it->second;
    }
    auto cert = pki::ParseCertPEM(pem);
    if (!cert) return std::nullopt;
    Caller c{pki::SPKIFingerprintFromCert(*cert), {}};
    if (auto raw = pki::SPKIKeyBytes(pki::SPKIOf(cert->get()))) c.raw_pub = std::move(*raw);
    std::lock_guard lock(callers_mu_);
    if (callers_.size() >= kMaxCallers) callers_.clear();
    callers_.emplace(std::string(pem), c);
    return c;
  }

  MultiServer* const front_;
  Workers workers_;
  // The unary interceptor of the current serving; null without one. Set before the gRPC server
  // starts and not changed while it serves.
  std::unique_ptr<ratelimit::UnaryInterceptor> icpt_;

 private:
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::mutex callers_mu_;  // guards callers_
  std::unordered_map<std::string, Caller, TextHash, std::equal_to<>> callers_;

  std::recursive_mutex calls_mu_;  // guards calls_
  std::set<Live*> calls_;

  std::atomic<int> live_{0};
  std::mutex live_mu_;  // with live_cv_, for the wait until no call is left
  std::condition_variable live_cv_;

  int wake_fd_ = -1;
  std::mutex serve_mu_;  // guards the fields below
  std::condition_variable serve_cv_;
  bool stop_accept_ = false;
  bool accepting_ = false;
  std::string addr_;
};

namespace {

// Fills what a call tells about its caller; runs on a call thread.
void DescribeCaller(MultiServer::Core* core, grpc::GenericServerContext* ctx, CallInfo* info) {
  info->method = ctx->method();
  info->peer = PeerAddress(ctx->peer());
  for (const auto& [k, v] : ctx->client_metadata()) {
    if (k.size() == kClusterMetadata.size() &&
        base::ToLower(std::string_view(k.data(), k.size())) == kClusterMetadata) {
      info->cluster.assign(v.data(), v.size());
      break;
    }
  }
  auto auth = ctx->auth_context();
  if (!auth) return;
  auto pems = auth->FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
  if (pems.empty()) return;
  if (auto who = core->CallerOf(std::string_view(pems.front().data(), pems.front().size()))) {
    info->has_cert = true;
    info->pin = who->pin;
    info->raw_pub = who->raw_pub;
  }
}

// A context for the call that ends at its deadline; the call's cancellation and an immediate
// stop cancel it.
base::Context CallContext(const grpc::GenericServerContext& ctx) {
  const auto deadline = ctx.deadline();
  if (deadline == std::chrono::system_clock::time_point::max()) {
    return base::Context::Background().WithCancel();
  }
  const auto left = deadline - std::chrono::system_clock::now();
  return base::Context::Background().WithTimeout(
      std::chrono::duration_cast<base::Context::Clock::duration>(left));
}

// What the completion queue hands back: one operation of a call.
class Op {
 public:
  virtual void Completed(bool ok) = 0;

 protected:
  ~Op() = default;
};

// One call, from the moment it is asked for to its end. A unary call reads its request, runs on
// a call thread and writes its answer with the status; the RaftTransport stream is served on a
// call thread through blocking reads and writes. The call is deleted once its end is known and
// no operation of it is outstanding.
class Call final : public MultiServer::Core::Live, public FrameStream {
 public:
  Call(MultiServer::Core* core, MultiServer::Core::Serving* serving)
      : core_(core), serving_(serving) {
    core_->CallMade();
    ctx_.AsyncNotifyWhenDone(&done_);
  }

  void Ask() {
    serving_->service.RequestCall(&ctx_, &rw_, serving_->cq.get(), serving_->cq.get(), &arrived_);
  }

  void Cancel() override {
    info_.ctx.Cancel();
    ctx_.TryCancel();
  }

  // The stream's side for the profile.
  bool Read(v1::Frame* frame) override {
    grpc::ByteBuffer got;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return !reading_; });
      if (!read_ok_) return false;
      got = std::move(in_);
      in_.Clear();
      reading_ = true;
    }
    StartRead();
    return frame->ParseFromString(BytesOf(got));
  }

  bool Write(const v1::Frame& frame) override {
    std::unique_lock lock(mu_);
    if (!write_ok_) return false;
    out_ = BufferOf(frame.SerializeAsString());
    writing_ = true;
    Hold();
    rw_.Write(out_, &written_);
    cv_.wait(lock, [&] { return !writing_; });
    return write_ok_;
  }

  // Saves the receiving side a thread hand-off per frame: frames go to the sink from the
  // completion queue's thread, and the next read starts once the sink has taken one.
  bool Push(std::function<void(v1::Frame*)> sink) override {
    bool ok;
    {
      std::lock_guard lock(mu_);
      sink_ = std::move(sink);
      if (reading_) return true;  // the read ahead is in flight: its completion delivers it
      ok = read_ok_;
    }
    StreamRead(ok);
    return true;
  }

 private:
  // An operation's tag: calls back into the call.
  struct Tag final : Op {
    Call* call;
    void (Call::*then)(bool);
    Tag(Call* c, void (Call::*t)(bool)) : call(c), then(t) {}
    void Completed(bool ok) override { (call->*then)(ok); }
  };

  ~Call() override { core_->CallGone(); }

  void Hold() { refs_.fetch_add(1, std::memory_order_relaxed); }
  void Release() {
    if (refs_.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    core_->Untrack(this);
    delete this;
  }

  void Arrived(bool ok) {
    if (!ok) {  // the server is shutting down: this call never came
      delete this;
      return;
    }
    core_->Await(serving_);
    refs_.store(2);  // the call's own course, and the notice of its end
    info_.ctx = CallContext(ctx_);
    core_->Track(this);
    const auto& table = Methods();
    auto it = table.find(ctx_.method());
    if (it == table.end()) {
      Finish(UnknownMethod(ctx_.method()));
      return;
    }
    method_ = &it->second;
    if (method_->route == Route::kStream) {
      stream_ = true;
      reading_ = true;
      StartRead();  // read ahead, so the first frame waits for the profile
      core_->workers_.Submit([this] { RunStream(); });
      return;
    }
    StartRead();
  }

  void Ended(bool) {
    if (ctx_.IsCancelled()) info_.ctx.Cancel();
    Release();
  }

  void Finished(bool) { Release(); }

  // The call's end. Held meanwhile: the end can complete on the queue before the starting
  // operation has returned to a call thread.
  void Finish(const grpc::Status& st) {
    Hold();
    rw_.Finish(st, &finished_);
    Release();
  }

  void StartRead() {
    Hold();
    rw_.Read(&in_, &read_);
  }

  void ReadDone(bool ok) {
    if (stream_) {
      StreamRead(ok);
    } else if (!ok) {
      Finish(grpc::Status(grpc::StatusCode::INTERNAL, "grpc: no request message"));
    } else {
      core_->workers_.Submit([this] { RunUnary(); });
    }
    Release();
  }

  void WriteDone(bool ok) {
    {
      std::lock_guard lock(mu_);
      writing_ = false;
      if (!ok) write_ok_ = false;
      cv_.notify_all();
    }
    Release();
  }

  void RunUnary() {
    DescribeCaller(core_, &ctx_, &info_);
    grpc::ByteBuffer out;
    const grpc::Status st =
        method_->run(*core_->front_, info_, BytesOf(in_), &out, core_->icpt_.get());
    if (!st.ok()) {
      Finish(st);
      return;
    }
    out_.Swap(&out);
    Hold();
    rw_.WriteAndFinish(out_, grpc::WriteOptions(), grpc::Status::OK, &finished_);
    Release();
  }

  void RunStream() {
    DescribeCaller(core_, &ctx_, &info_);
    base::Status st = ServeStream();
    Finish(st ? grpc::Status::OK : ToGrpcStatus(st.error()));
  }

  base::Status ServeStream() {
    auto profile = core_->front_->resolve(info_);
    if (!profile) return base::Fail(profile.error());
    // Only a member of the chosen cluster may carry its Raft traffic; the profile never sees
    // anyone else's stream.
    if (!info_.has_cert) return base::Fail(std::string(kNoClientCert));
    if (!(*profile)->IsMember(info_.pin)) return base::Fail(std::string(kNotMember));
    return (*profile)->Stream(info_, *this);
  }

  // A frame read (or the end of the reads) on the stream.
  void StreamRead(bool ok) {
    std::unique_lock lock(mu_);
    if (!sink_) {
      reading_ = false;
      read_ok_ = ok;
      cv_.notify_all();
      return;
    }
    grpc::ByteBuffer got = std::move(in_);
    in_.Clear();
    lock.unlock();
    v1::Frame frame;
    if (ok && frame.ParseFromString(BytesOf(got))) {
      sink_(&frame);
      StartRead();
      return;
    }
    // The end, or a frame that does not parse (the pulling side ends the stream there too).
    sink_(nullptr);
    lock.lock();
    reading_ = false;
    read_ok_ = false;
    auto done = std::exchange(sink_, nullptr);  // lets go of what the sink holds, unlocked
    lock.unlock();
  }

  MultiServer::Core* const core_;
  MultiServer::Core::Serving* const serving_;
  grpc::GenericServerContext ctx_;
  grpc::GenericServerAsyncReaderWriter rw_{&ctx_};
  Tag arrived_{this, &Call::Arrived}, done_{this, &Call::Ended}, read_{this, &Call::ReadDone},
      written_{this, &Call::WriteDone}, finished_{this, &Call::Finished};
  std::atomic<int> refs_{0};
  const Method* method_ = nullptr;
  bool stream_ = false;
  CallInfo info_;

  std::mutex mu_;  // guards the fields below and the use of in_ / out_ between threads
  std::condition_variable cv_;
  grpc::ByteBuffer in_, out_;
  bool reading_ = false, read_ok_ = true;
  bool writing_ = false, write_ok_ = true;
  std::function<void(v1::Frame*)> sink_;  // set once; reads then push
};

// Takes what the completion queue hands back until it is shut down and drained.
void DrainQueue(grpc::ServerCompletionQueue* cq) {
  void* tag;
  bool ok;
  while (cq->Next(&tag, &ok)) static_cast<Op*>(tag)->Completed(ok);
}

}  // namespace

void MultiServer::Core::Await(Serving* s) { (new Call(this, s))->Ask(); }

base::Status MultiServer::Core::AcceptLoop(int lfd,
                                           grpc::experimental::ExternalConnectionAcceptor* acceptor,
                                           ratelimit::Limiter* conn) {
  {
    std::lock_guard lock(serve_mu_);
    if (stop_accept_) return base::Ok();
    accepting_ = true;
  }
  auto done = [&](base::Status st) {
    std::lock_guard lock(serve_mu_);
    accepting_ = false;
    serve_cv_.notify_all();
    return st;
  };
  int backoff_ms = 0;
  pollfd fds[2] = {{lfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  for (;;) {
    // While backing off, only a stop can wake the loop.
    const int n = backoff_ms > 0 ? poll(&fds[1], 1, backoff_ms) : poll(fds, 2, -1);
    if (n < 0 && errno != EINTR) return done(base::Failf("accept: poll: {}", Errno(errno)));
    bool stop = false;
    {
      std::lock_guard lock(serve_mu_);
      stop = stop_accept_;
    }
    if (stop) return done(base::Ok());
    backoff_ms = 0;
    for (;;) {
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      const int fd =
          accept4(lfd, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        const int err = errno;
        if (err == EAGAIN || err == EWOULDBLOCK) break;
        if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
        if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
          // Out of descriptors or memory for now: wait a little and try again.
          backoff_ms = 50;
          break;
        }
        return done(base::Failf("accept tcp {}: {}", SockName(lfd), Errno(err)));
      }
      if (conn && !conn->Allow(IPText(ss))) {
        close(fd);  // before any TLS byte, silently
        continue;
      }
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      grpc::experimental::ExternalConnectionAcceptor::NewConnectionParameters p;
      p.listener_fd = lfd;
      p.fd = fd;
      acceptor->HandleNewConnection(&p);
    }
  }
}

void MultiServer::Core::StopAccepting() {
  std::unique_lock lock(serve_mu_);
  stop_accept_ = true;
  const uint64_t one = 1;
  if (wake_fd_ >= 0) [[maybe_unused]]
    auto n = write(wake_fd_, &one, sizeof one);
  serve_cv_.wait(lock, [&] { return !accepting_; });
}

// --- MultiServer ------------------------------------------------------------------------------

MultiServer::MultiServer() : core_(std::make_unique<Core>(this)) {
  // A plain line logger: each line one information record of the daemon's log.
  log_ = [](std::string_view line) { logx::StdLogger().Print(line); };
}

MultiServer::~MultiServer() {
  if (listen_fd_ >= 0) close(listen_fd_);
}

base::Status MultiServer::Listen(const std::string& addr) {
  auto fd = ListenTCP(addr);
  if (!fd) return base::Fail(fd.error().Wrap("api: listen"));
  std::unique_lock lock(mu_);
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = *fd;
  listen_addr_ = addr;
  return base::Ok();
}

void MultiServer::AddProfile(std::shared_ptr<Profile> profile) {
  std::unique_lock lock(mu_);
  auto name = profile->ClusterName();
  std::string key = name && !name->empty() ? *name : std::string(kDefaultCluster);
  if (!profiles_.contains(key)) order_.push_back(key);
  profiles_[key] = std::move(profile);
}

void MultiServer::RemoveProfile(std::string_view name) {
  std::unique_lock lock(mu_);
  auto it = profiles_.find(name);
  if (it == profiles_.end()) return;
  profiles_.erase(it);
  std::erase(order_, name);
}

std::vector<std::string> MultiServer::Names() const {
  std::shared_lock lock(mu_);
  return order_;
}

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
    if (p->PinKnown(call.pin)) return p;
  }
  return base::Fail(std::string(kPinUnknown));
}

std::shared_ptr<Profile> MultiServer::resolveByInvite(std::string_view kind,
                                                      std::string_view secret) const {
  const std::string hash = TokenHash(kind, secret);
  std::shared_lock lock(mu_);
  for (const auto& name : order_) {
    const auto& p = profiles_.at(name);
    auto inv = p->FindInvite(hash);
    if (!inv || inv->revoked || inv->used) continue;
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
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
    if (listen_fd_ >= 0 && listen_addr_ == addr) lfd = std::exchange(listen_fd_, -1);
  }
  if (*lfd < 0) lfd = ListenTCP(addr);
  if (!lfd) return base::Fail(lfd.error().Wrap("api: listen"));

  std::unique_ptr<ratelimit::Limiter> conn;
  std::shared_ptr<ratelimit::Limiter> fail;
  core_->icpt_.reset();
  if (opts) {
    if (opts->ConnLimited())
      conn = std::make_unique<ratelimit::Limiter>(opts->ConnRate, opts->ConnBurst);
    if (opts->FailLimited())
      fail = std::make_shared<ratelimit::Limiter>(opts->FailRate, opts->FailBurst);
    core_->icpt_ =
        std::make_unique<ratelimit::UnaryInterceptor>(ratelimit::RateLimitUnary(*opts, fail, log_));
  }

  grpc::ServerBuilder builder;
  auto acceptor = builder.experimental().AddExternalConnectionAcceptor(
      grpc::ServerBuilder::experimental_type::ExternalConnectionType::FROM_FD, std::move(creds));
  Core::Serving serving;
  builder.RegisterAsyncGenericService(&serving.service);
  serving.cq = builder.AddCompletionQueue();
  grpcKeepaliveOpts(builder);
  std::shared_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server) {
    serving.cq->Shutdown();
    DrainQueue(serving.cq.get());
    close(*lfd);
    return base::Fail("api: serve: gRPC-сервер не запустился");
  }
  // The queue is drained until the server has shut down and the queue after it.
  std::vector<std::thread> queue;
  for (int i = 0, n = QueueThreads(); i < n; ++i) queue.emplace_back(DrainQueue, serving.cq.get());
  for (int i = 0; i < kCallsAsked; ++i) core_->Await(&serving);
  auto closeQueue = [&] {
    core_->WaitNoCalls();
    serving.cq->Shutdown();
    for (auto& t : queue) t.join();
  };
  bool published = false;
  {
    std::unique_lock lock(mu_);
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
  if (opts && (opts->ConnRate > 0 || opts->FailRate > 0)) {
    gc = std::thread([&] {
      std::unique_lock lock(gc_mu);
      while (!gc_cv.wait_for(lock, kGCEvery, [&] { return serving_done; })) {
        if (conn) conn->GC(kGCIdle);
        if (fail) fail->GC(kGCIdle);
      }
    });
  }

  base::Status st = core_->AcceptLoop(*lfd, acceptor.get(), conn.get());
  if (!st) server->Shutdown(std::chrono::system_clock::now() + 5s);
  server->Wait();
  closeQueue();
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
    stopped_ = true;
    gs = gs_;
  }
  if (!gs) return;
  core_->StopAccepting();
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
  core_->CancelAll();
  gs->Shutdown(std::chrono::system_clock::now());
}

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
      lock.unlock();
      Stop();
    }
  }
  graceful.join();
}

void MultiServer::SetLogger(ratelimit::LineLogger log) { log_ = std::move(log); }

std::string MultiServer::WaitAddr(std::chrono::milliseconds wait) const {
  return core_->WaitAddr(wait);
}

}  // namespace tarnvelle::api
