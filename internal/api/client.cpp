#include "api/client.h"

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <grpcpp/support/client_interceptor.h>

#include <chrono>
#include <mutex>
#include <shared_mutex>

#include "api/pinfile.h"
#include "api/tls.h"
#include "base/text.h"
#include "endpoint/endpoint.h"

namespace tarnvelle::api {
namespace gx = grpc::experimental;

namespace {

// User-visible texts of the pin check.
constexpr char kNoServerCert[] = "tls: нет серверного сертификата";
constexpr char kNoExpectedPin[] = "tls: нет ожидаемого пина сервера";
constexpr char kPinMismatch[] = "tls: SPKI сервера не совпадает с пином (возможен MITM)";
constexpr char kClusterKey[] = "tarnvelle-cluster";
// How the framework reports a handshake that the pin check refused, whether or not it passes the
// check's reason on.
constexpr char kVerifierRefused[] = "Custom verification check failed";

// `ErrSPKIMismatch` followed by ": " and `detail`, as every pin mismatch reads.
base::Error MismatchError(std::string_view detail) {
  return base::Error(fmt::format("{}: {}", kErrSPKIMismatch, detail));
}

}  // namespace

struct Client::PinState {
  std::mutex mu;         // guards every field below
  std::string expected;  // lowercase hex; learned by the first handshake of a trust-on-first-use
  std::string pin_file;  // empty for a pinned dial
  std::string failure;   // the last check's failure text; empty after a success
  std::optional<PinMismatch> mismatch;

  // The pin check of one handshake with the server certificate `pem` (empty: none sent).
  base::Status Check(std::string_view pem) {
    std::lock_guard lock(mu);
    auto st = CheckLocked(pem);
    failure = st ? std::string() : st.error().text();
    return st;
  }

 private:
  base::Status CheckLocked(std::string_view pem) {
    mismatch.reset();
    if (pem.empty()) return base::Fail(kNoServerCert);
    auto cert = pki::ParseCertPEM(pem);
    if (!cert) return base::Fail(cert.error());
    const std::string pin = pki::SPKIFingerprintFromCert(*cert);
    const std::string hex = pki::PinHex(pin);
    if (!expected.empty()) {
      if (hex == expected) return base::Ok();
      mismatch = PinMismatch{pin_file, expected, hex};
      return base::Fail(MismatchError(kPinMismatch));
    }
    if (pin_file.empty()) return base::Fail(kNoExpectedPin);
    if (auto st = writePin(pin_file, pin); !st) return st;
    expected = hex;
    return base::Ok();
  }
};

struct Client::ClusterName {
  mutable std::shared_mutex mu;  // guards name
  std::string name;

  std::string Get() const {
    std::shared_lock lock(mu);
    return name;
  }
};

namespace {

// Accepts the server by its pin alone; gRPC owns the verifier, the state is shared with the
// client so that it can explain a refused handshake.
class PinVerifier : public gx::ExternalCertificateVerifier {
 public:
  explicit PinVerifier(std::shared_ptr<Client::PinState> state) : state_(std::move(state)) {}

  bool Verify(gx::TlsCustomVerificationCheckRequest* req, std::function<void(grpc::Status)>,
              grpc::Status* sync) override {
    const grpc::string_ref pem = req->peer_cert();
    auto st = state_->Check(std::string_view(pem.data(), pem.size()));
    *sync =
        st ? grpc::Status::OK : grpc::Status(grpc::StatusCode::UNAUTHENTICATED, st.error().text());
    return true;  // answered synchronously
  }
  void Cancel(gx::TlsCustomVerificationCheckRequest*) override {}

 private:
  std::shared_ptr<Client::PinState> state_;
};

// Stamps every call of one client with its cluster name, replacing the call's own metadata.
class ClusterInterceptor : public gx::Interceptor {
 public:
  explicit ClusterInterceptor(std::shared_ptr<Client::ClusterName> c) : cluster_(std::move(c)) {}
  void Intercept(gx::InterceptorBatchMethods* m) override {
    if (m->QueryInterceptionHookPoint(gx::InterceptionHookPoints::PRE_SEND_INITIAL_METADATA)) {
      std::string name = cluster_->Get();
      if (!name.empty()) {
        auto* md = m->GetSendInitialMetadata();
        md->clear();
        md->emplace(kClusterKey, std::move(name));
      }
    }
    m->Proceed();
  }

 private:
  std::shared_ptr<Client::ClusterName> cluster_;
};

class ClusterInterceptorFactory : public gx::ClientInterceptorFactoryInterface {
 public:
  explicit ClusterInterceptorFactory(std::shared_ptr<Client::ClusterName> c)
      : cluster_(std::move(c)) {}
  gx::Interceptor* CreateClientInterceptor(gx::ClientRpcInfo*) override {
    return new ClusterInterceptor(cluster_);
  }

 private:
  std::shared_ptr<Client::ClusterName> cluster_;
};

std::shared_ptr<grpc::ChannelCredentials> ClientCredentials(
    const pki::Identity& id, std::shared_ptr<Client::PinState> pins) {
  InitTLS();
  auto provider = std::make_shared<gx::StaticDataCertificateProvider>(
      std::vector<gx::IdentityKeyCertPair>{{id.KeyPEM(), id.CertPEM()}});
  gx::TlsChannelCredentialsOptions opts;
  opts.set_certificate_provider(std::move(provider));
  opts.watch_identity_key_cert_pairs();
  // No chain and no host name: the pin check below is the whole server verification.
  opts.set_verify_server_certs(false);
  opts.set_check_call_host(false);
  opts.set_certificate_verifier(
      gx::ExternalCertificateVerifier::Create<PinVerifier>(std::move(pins)));
  return gx::TlsCredentials(opts);
}

base::Result<std::unique_ptr<Client>> dialCommon(const std::string& addr,
                                                 std::shared_ptr<Client::PinState> pins,
                                                 const pki::Identity& id) {
  // Hub addresses come from invites and from what hubs tell: only a host and a port is dialled,
  // never another of the library's targets (a local socket, say), and by name or literal alone.
  if (!endpoint::ValidHostPort(addr)) {
    return base::Failf("dial {}: адрес не host:port", base::Quote(addr));
  }
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_KEEPALIVE_TIME_MS, 10'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 3'000);
  args.SetInt(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  args.SetInt(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
  // A client receives replies, each one message: mostly small (a spoke's configuration is a few
  // KB), and a large one still gets the window the library opens for a message being read, at
  // the price of a few round trips. Bandwidth probes would cost an idle spoke two pings a call
  // and a timer, on both ends. The servers go without them for the same reason.
  args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
  // A connection of its own: the pin check and what it learned belong to this client.
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // The server name the handshake asks for is the one every identity's certificate holds, not
  // the address dialled: the server then finds its certificate by that name and has nothing to
  // complain about. The pin check remains the whole verification.
  args.SetSslTargetNameOverride(pki::kIdentityName);
  auto cluster = std::make_shared<Client::ClusterName>();
  std::vector<std::unique_ptr<gx::ClientInterceptorFactoryInterface>> interceptors;
  interceptors.push_back(std::make_unique<ClusterInterceptorFactory>(cluster));
  auto conn = gx::CreateCustomChannelWithInterceptors("dns:///" + addr, ClientCredentials(id, pins),
                                                      args, std::move(interceptors));
  if (!conn) return base::Failf("dial {}: channel not created", addr);
  return std::make_unique<Client>(addr, std::move(conn), std::move(pins), std::move(cluster));
}

}  // namespace

const base::Error& ErrSPKIMismatch() {
  static const base::Error err{std::string(kErrSPKIMismatch)};
  return err;
}

bool IsSPKIMismatch(const base::Error& err) { return err.Contains(kErrSPKIMismatch); }

base::Error PinMismatch::Describe() const {
  if (pin_file.empty())
    return MismatchError(fmt::format("сервер предъявил пин {}, ожидался {}", seen, expected));
  return MismatchError(fmt::format(
      "файл пина {} хранит {}, сервер предъявил {}: смена identity хаба принимается только "
      "через подписанную ротацию или после удаления файла пина оператором",
      base::Quote(pin_file), expected, seen));
}

Client::Client(std::string addr, std::shared_ptr<grpc::Channel> conn,
               std::shared_ptr<PinState> pins, std::shared_ptr<ClusterName> cluster)
    : Node(v1::Node::NewStub(conn)),
      Admin(v1::Admin::NewStub(conn)),
      addr_(std::move(addr)),
      conn_(std::move(conn)),
      pins_(std::move(pins)),
      cluster_(std::move(cluster)) {}

Client::~Client() { Close(); }

void Client::SetCluster(const std::string& name) {
  std::unique_lock lock(cluster_->mu);
  cluster_->name = name;
}

base::Status Client::Close() {
  Node.reset();
  Admin.reset();
  conn_.reset();
  return base::Ok();
}

void Client::RetryNow() {
  if (conn_) grpc::experimental::ChannelResetConnectionBackoff(conn_.get());
}

std::unique_ptr<v1::RaftTransport::Stub> Client::NewRaftTransportClient() const {
  return v1::RaftTransport::NewStub(conn_);
}

base::Result<std::unique_ptr<Client>> Client::Redial(const pki::Identity& id) const {
  std::string pin;
  {
    std::lock_guard lock(pins_->mu);
    pin = pins_->expected;
  }
  if (pin.empty()) return base::Fail(kNoExpectedPin);
  auto cl = DialPinned(addr_, pin, id);
  if (cl) (*cl)->SetCluster(cluster_->Get());
  return cl;
}

base::Error Client::CallError(const grpc::Status& st) const {
  if (st.error_code() == grpc::StatusCode::UNAVAILABLE) {
    // Only a status that the pin check's refusal caused gets the check's text: once the server
    // has gone, the last attempt failed for another reason, which the status names.
    const std::string& msg = st.error_message();
    std::lock_guard lock(pins_->mu);
    if (!pins_->failure.empty() && (msg.find(pins_->failure) != std::string::npos ||
                                    msg.find(kVerifierRefused) != std::string::npos))
      return base::Error(pins_->failure, base::ErrorKind::kGrpc, static_cast<int>(st.error_code()));
  }
  return FromGrpcStatus(st);
}

std::optional<PinMismatch> Client::LastPinMismatch() const {
  std::lock_guard lock(pins_->mu);
  return pins_->mismatch;
}

std::unique_ptr<grpc::ClientContext> Client::NewCallContext(const base::Context& ctx) {
  auto call = std::make_unique<grpc::ClientContext>();
  if (auto left = ctx.Remaining())
    call->set_deadline(std::chrono::system_clock::now() +
                       std::chrono::duration_cast<std::chrono::system_clock::duration>(*left));
  return call;
}

struct Client::CancelOnDone::Target {
  std::mutex mu;  // held while the call is cancelled, so that the destructor waits for it
  grpc::ClientContext* call;
};

// The callback hangs on a context of the call's own, ended with it: one left on the caller's,
// which may live for the whole run, would stay there after the call, one per call ever made.
Client::CancelOnDone::CancelOnDone(const base::Context& ctx, grpc::ClientContext* call)
    : target_(std::make_shared<Target>()), scope_(ctx.WithCancel()) {
  target_->call = call;
  // A deadline is the call's own already and keeps its status; only a cancellation cuts it short.
  scope_.OnCancel([t = target_, ctx] {
    if (!ctx.Err().IsCancelled()) return;
    std::lock_guard lock(t->mu);
    if (t->call) t->call->TryCancel();
  });
}

Client::CancelOnDone::~CancelOnDone() {
  {
    std::lock_guard lock(target_->mu);
    target_->call = nullptr;
  }
  scope_.Cancel();
}

base::Result<std::unique_ptr<Client>> Dial(const std::string& addr, const std::string& pinFile,
                                           const pki::Identity& id) {
  auto pin = readPin(pinFile);
  if (!pin) return base::Fail(pin.error());
  auto pins = std::make_shared<Client::PinState>();
  pins->expected = std::move(*pin);
  pins->pin_file = pinFile;
  return dialCommon(addr, std::move(pins), id);
}

base::Result<std::unique_ptr<Client>> DialPinned(const std::string& addr, const std::string& pinHex,
                                                 const pki::Identity& id) {
  auto pins = std::make_shared<Client::PinState>();
  pins->expected = pinHex;
  return dialCommon(addr, std::move(pins), id);
}

}  // namespace tarnvelle::api
