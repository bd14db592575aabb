#include "api/tls.h"

#include <grpc/grpc_security_constants.h>
#include <grpc/support/log.h>
#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_credentials_options.h>
#include <openssl/conf.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <mutex>

#include "logx/logx.h"

namespace tarnvelle::api {
namespace gx = grpc::experimental;

namespace {

// Replaces the system's default TLS rules for the whole process. MinProtocol would be overridden
// by gRPC's own settings; the protocol list is not. The cipher rule repeats Debian's default,
// which this section replaces.
constexpr char kOpenSSLConf[] =
    "openssl_conf = tv_init\n"
    "[tv_init]\n"
    "ssl_conf = tv_ssl\n"
    "[tv_ssl]\n"
    "system_default = tv_default\n"
    "[tv_default]\n"
    "Protocol = -ALL, TLSv1.3\n"
    "CipherString = DEFAULT@SECLEVEL=2\n";

void LoadTLSConf() {
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  CONF* conf = NCONF_new(nullptr);
  BIO* bio = BIO_new_mem_buf(kOpenSSLConf, -1);
  long bad_line = 0;
  if (conf != nullptr && bio != nullptr && NCONF_load_bio(conf, bio, &bad_line) == 1)
    CONF_modules_load(conf, nullptr, 0);
  ERR_clear_error();
  BIO_free(bio);
  NCONF_free(conf);
}

// gRPC's own log lines go into the daemon's log, marked as gRPC's: its errors are about single
// connections and calls, which the calls' own errors report, so they are warnings here.
void GrpcLog(gpr_log_func_args* args) {
  const char* msg = args->message != nullptr ? args->message : "";
  switch (args->severity) {
    case GPR_LOG_SEVERITY_DEBUG:
      logx::Debugf("grpc: %s", msg);
      break;
    case GPR_LOG_SEVERITY_INFO:
      logx::Infof("grpc: %s", msg);
      break;
    default:
      logx::Warnf("grpc: %s (%s:%d)", msg, args->file != nullptr ? args->file : "?", args->line);
      break;
  }
}

}  // namespace

void InitTLS() {
  static std::once_flag once;
  std::call_once(once, [] {
    LoadTLSConf();
    gpr_set_log_function(GrpcLog);
  });
}

std::shared_ptr<grpc::ServerCredentials> ServerCredentials(const pki::Identity& id) {
  InitTLS();
  auto provider = std::make_shared<gx::StaticDataCertificateProvider>(
      std::vector<gx::IdentityKeyCertPair>{{id.KeyPEM(), id.CertPEM()}});
  gx::TlsServerCredentialsOptions opts(provider);
  opts.watch_identity_key_cert_pairs();
  opts.set_cert_request_type(GRPC_SSL_REQUEST_CLIENT_CERTIFICATE_BUT_DONT_VERIFY);
  return gx::TlsServerCredentials(opts);
}

std::string CallerPin(const grpc::AuthContext& auth) {
  auto pems = auth.FindPropertyValues(GRPC_X509_PEM_CERT_PROPERTY_NAME);
  if (pems.empty()) return {};
  auto cert = pki::ParseCertPEM(std::string_view(pems.front().data(), pems.front().size()));
  if (!cert) return {};
  return pki::SPKIFingerprintFromCert(*cert);
}

std::string PinHexFromPEM(std::string_view pem) {
  auto cert = pki::ParseCertPEM(pem);
  if (!cert) return {};
  return pki::PinHex(pki::SPKIFingerprintFromCert(*cert));
}

void grpcKeepaliveOpts(grpc::ServerBuilder& builder) {
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIME_MS, 30'000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_TIMEOUT_MS, 10'000);
  builder.AddChannelArgument(GRPC_ARG_KEEPALIVE_PERMIT_WITHOUT_CALLS, 1);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MIN_RECV_PING_INTERVAL_WITHOUT_DATA_MS, 5'000);
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PING_STRIKES, 2);
  // Pings of our own continue while no call is active.
  builder.AddChannelArgument(GRPC_ARG_HTTP2_MAX_PINGS_WITHOUT_DATA, 0);
}

}  // namespace tarnvelle::api
