// Turning errors into gRPC statuses and back.
//
// An operation's error reaches the caller with code 2 (Unknown) and the error's own text, unless
// it carries a gRPC status (kind kGrpc), whose code it keeps, or is a context's deadline or
// cancellation, which take the framework's codes. Callers tell failures apart by the text
// prefixes ("spki:", "auth:", "enroll:" ...), so the text travels unchanged.
#pragma once

#include <grpcpp/support/status.h>

#include <string_view>

#include "base/error.h"

namespace tarnvelle::api {

// A hub's refusal of a caller whose certificate pin belongs to none of its nodes or members.
inline constexpr std::string_view kErrPinNotFound = "spki: пин не найден в БД";

// The status a call ends with when its operation fails with `err`.
grpc::Status ToGrpcStatus(const base::Error& err);
// The status of `st` on the calling side: the status message as text, the code kept (kDeadline and
// kCancelled for the framework's deadline and cancellation codes, kGrpc for the rest).
base::Error FromGrpcStatus(const grpc::Status& st);
// True when a call failed because the other side could not be reached or did not answer in time
// (code 14, a deadline): the failure is the transport's, not the operation's.
bool IsUnreachable(const base::Error& err);
// The answer of an operation a server does not offer: code 12, "method <name> not implemented".
grpc::Status Unimplemented(std::string_view method);

}  // namespace tarnvelle::api
