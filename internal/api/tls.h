// TLS settings shared by every gRPC server and client of the daemon.
//
// Peers are recognised by the pin of their identity certificate, never by a chain or a name: the
// server presents the node identity, asks every caller for a certificate without checking it
// against any authority, and the services read the caller's pin from the call. TLS 1.3 is the
// lowest version accepted, on both sides.
#pragma once

#include <grpcpp/security/auth_context.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>

#include <memory>
#include <string>

#include "pki/identity.h"

namespace tarnvelle::api {

// Makes TLS 1.3 the lowest protocol version of every TLS context of the process. gRPC offers no
// setting for it, so the OpenSSL configuration is loaded with that rule before gRPC makes any
// context. Safe to call any number of times and from several threads; the first call does the
// work. The daemon calls it at start; credentials and dialling call it too.
void InitTLS();

// Server credentials: `id` as the only certificate; client certificates requested, not required
// and not verified.
std::shared_ptr<grpc::ServerCredentials> ServerCredentials(const pki::Identity& id);

// The 32-byte pin of the caller's certificate; empty when the caller sent none (or it does not
// parse).
std::string CallerPin(const grpc::AuthContext& auth);

// The pin of the first certificate in `pem`, as 64 lowercase hex characters; empty when `pem`
// holds no certificate.
std::string PinHexFromPEM(std::string_view pem);

// The server's keepalive: a ping after 30 s without activity, the connection closed when it is
// not acknowledged within 10 s, no idle or age limit; a client may ping once every 5 s, also
// without calls, and one that pings more often is disconnected. Every gRPC server of the daemon
// is built with it.
void grpcKeepaliveOpts(grpc::ServerBuilder& builder);

}  // namespace tarnvelle::api
