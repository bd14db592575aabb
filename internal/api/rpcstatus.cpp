#include "api/rpcstatus.h"

#include <fmt/format.h>

namespace tarnvelle::api {

grpc::Status ToGrpcStatus(const base::Error& err) {
  switch (err.kind()) {
    case base::ErrorKind::kGrpc:
      return grpc::Status(static_cast<grpc::StatusCode>(err.code()), err.text());
    case base::ErrorKind::kDeadline:
      return grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, err.text());
    case base::ErrorKind::kCancelled:
      return grpc::Status(grpc::StatusCode::CANCELLED, err.text());
    default:
      return grpc::Status(grpc::StatusCode::UNKNOWN, err.text());
  }
}

base::Error FromGrpcStatus(const grpc::Status& st) {
  base::ErrorKind kind = base::ErrorKind::kGrpc;
  if (st.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED) kind = base::ErrorKind::kDeadline;
  if (st.error_code() == grpc::StatusCode::CANCELLED) kind = base::ErrorKind::kCancelled;
  return base::Error(st.error_message(), kind, static_cast<int>(st.error_code()));
}

grpc::Status Unimplemented(std::string_view method) {
  return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                      fmt::format("method {} not implemented", method));
}

bool IsUnreachable(const base::Error& err) {
  if (err.kind() == base::ErrorKind::kDeadline) return true;
  return err.kind() == base::ErrorKind::kGrpc &&
         (err.code() == static_cast<int>(grpc::StatusCode::UNAVAILABLE) ||
          err.code() == static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED));
}

}  // namespace tarnvelle::api
