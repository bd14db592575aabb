// The method table: every method of the three services, how it picks its profile and how its
// request and answer go over the wire.
#include <fmt/format.h>

#include "api/front_internal.h"
#include "api/invite.h"
#include "api/rpcstatus.h"
#include "base/text.h"

namespace tarnvelle::api::front {

namespace {

// The failure limit counts only errors marked "spki:" or "auth:". Neither of these two texts has
// such a mark, so an unknown token does not use up the caller's failure budget.
constexpr std::string_view kEnrollNoInvite = "enroll: токен не найден ни в одном кластере";
constexpr std::string_view kJoinNoInvite = "cluster join: токен не найден ни в одном кластере";

}  // namespace

std::string BytesOf(const grpc::ByteBuffer& buf) {
  std::vector<grpc::Slice> slices;
  std::string out;
  if (!buf.Dump(&slices).ok()) return out;
  // A message may arrive split over several slices; they are joined in order because the parser is
  // given one contiguous string.
  for (const auto& s : slices) out.append(reinterpret_cast<const char*>(s.begin()), s.size());
  return out;
}

grpc::ByteBuffer BufferOf(const std::string& bytes) {
  // This slice copies the bytes, so the buffer may outlive the argument; WireForm relies on that
  // when it passes a temporary.
  grpc::Slice s(bytes);
  return grpc::ByteBuffer(&s, 1);
}

// The reply's segments as slices that reference them, uncopied: each slice holds its segment
// until gRPC has sent it.
grpc::ByteBuffer BufferOf(const WireReply& reply) {
  std::vector<grpc::Slice> slices;
  slices.reserve(reply.segments.size());
  for (const auto& seg : reply.segments) {
    // Empty segments add nothing to the wire form and need no holder. Segment pointers themselves
    // must not be null.
    if (seg->empty()) continue;
    // The slice's release callback gets a single raw pointer, so a shared_ptr copy is put on the
    // heap for it. The callback deletes that copy when the last reference to the slice goes, which
    // can be long after the reply itself is destroyed.
    auto* held = new std::shared_ptr<const std::string>(seg);
    slices.emplace_back(
        const_cast<char*>(seg->data()), seg->size(),
        [](void* p) { delete static_cast<std::shared_ptr<const std::string>*>(p); }, held);
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

namespace {

// Only the invite routes look at the token. For the others it may be empty or belong to the
// operation itself.
base::Result<std::shared_ptr<Profile>> RouteUnary(MultiServer& front, const CallInfo& call,
                                                  Route route, std::string_view name,
                                                  std::string_view token) {
  switch (route) {
    case Route::kResolve:
      return front.resolve(call);
    case Route::kPeerInvite:
      // A null profile covers unknown, used, revoked and expired invites alike, so the caller gets
      // one text for all of them. The kind matters too: a cluster invite's secret is not found as
      // "peer".
      if (auto p = front.resolveByInvite("peer", token)) return p;
      return base::Fail(std::string(kEnrollNoInvite));
    case Route::kClusterInvite:
      if (auto p = front.resolveByInvite("cluster", token)) return p;
      return base::Fail(std::string(kJoinNoInvite));
    // kNotRouted ends here, before any operation is touched.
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
  // Gives the full path a client sends: "Node" and "Ping" become "/tarnvelle.v1.Node/Ping".
  Method m{fmt::format("/tarnvelle.v1.{}/{}", service, name), std::string(name), route, nullptr};
  m.run = [route, op, name = m.name](MultiServer& front, const CallInfo& call,
                                     const std::string& in, grpc::ByteBuffer* out,
                                     const ratelimit::UnaryInterceptor* icpt) -> grpc::Status {
    Req req;
    // Parsing comes before the interceptor, so a malformed request is answered without reaching
    // the limiter or a profile.
    if (!req.ParseFromString(in)) {
      return grpc::Status(grpc::StatusCode::INTERNAL, "grpc: error unmarshalling request");
    }
    // Routing happens inside this step so that the interceptor also sees the front's own refusals,
    // such as an unknown pin, and can count them. It captures locals by reference and must not be
    // kept beyond this call.
    auto next = [&]() -> base::Status {
      std::string_view token;
      // Decided at compile time: a request type without a token field leaves the view empty.
      if constexpr (requires { req.token(); }) token = req.token();
      auto profile = RouteUnary(front, call, route, name, token);
      if (!profile) return base::Fail(profile.error());
      // The shared_ptr in `profile` keeps the profile alive while the operation runs, even if it
      // is removed from the front meanwhile. `op` is null for unrouted methods, but RouteUnary has
      // already failed for those.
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

}  // namespace

// Every method of the three services, in schema order.
const std::unordered_map<std::string, Method>& Methods() {
  // Built once, on first use, and deliberately not freed, so threads still running at process exit
  // can go on reading it.
  static const auto* table = [] {
    using P = Profile;
    constexpr Route R = Route::kResolve;
    // The kNotRouted rows name their request and response types because a null operation gives the
    // compiler nothing to deduce them from.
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
    // The pair's key is copied from e.path before its value is moved from e. If two rows had the
    // same path, the first would stay.
    for (auto& e : all) m->emplace(e.path, std::move(e));
    return m;
  }();
  return *table;
}

grpc::Status UnknownMethod(const std::string& path) {
  // An empty path is kept as it is, since substr(1) on it would throw.
  const std::string_view p = std::string_view(path).substr(path.empty() ? 0 : 1);
  const std::size_t slash = p.find('/');
  // "/Ping" leaves "Ping" with no slash and ends here; the answer quotes the path whole.
  if (slash == std::string_view::npos) {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        fmt::format("malformed method name: {}", base::Quote(path)));
  }
  const std::string_view svc = p.substr(0, slash), name = p.substr(slash + 1);
  // These names must match the services in the table. "/tarnvelle.v1.Node/Foo" gives "unknown
  // method Foo for service tarnvelle.v1.Node", while a service not listed here is itself reported
  // as unknown.
  if (svc == "tarnvelle.v1.Node" || svc == "tarnvelle.v1.Admin" ||
      svc == "tarnvelle.v1.RaftTransport") {
    return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                        fmt::format("unknown method {} for service {}", name, svc));
  }
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED, fmt::format("unknown service {}", svc));
}

}  // namespace tarnvelle::api::front
