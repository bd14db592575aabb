#include "api/grpc_library.h"

#include <grpc/grpc.h>

#include <algorithm>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace tarnvelle::api {

GrpcLibrary::GrpcLibrary() {
#if defined(__linux__)
  // A thread inherits the slack of the thread that starts it; grpc_init starts the library's
  // threads when it is the first reference, and they start their later helpers themselves.
  const long own = ::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  const auto slack = std::chrono::duration_cast<std::chrono::nanoseconds>(kGrpcTimerSlack);
  const bool set =
      ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(slack.count()), 0, 0, 0) == 0;
  grpc_init();
  // 0 puts back the thread's default, should its own slack not have been readable.
  if (set) ::prctl(PR_SET_TIMERSLACK, static_cast<unsigned long>(std::max(own, 0L)), 0, 0, 0);
#else
  grpc_init();
#endif
}

GrpcLibrary::~GrpcLibrary() { grpc_shutdown(); }

}  // namespace tarnvelle::api
