#include "api/grpc_library.h"

#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>

#include <algorithm>
#include <cstdlib>

#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace tarnvelle::api {

GrpcLibrary::GrpcLibrary() {
  // The library's locks are absl mutexes, and the distribution builds absl with its lock-order
  // checking on: every lock taken then walks and updates a process-wide graph, and a suspected
  // cycle aborts the process. That is a debugging aid, not something a daemon should pay for or
  // die of.
  absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
  // The library polls every client connection from a timer of its own every 5 s, in case no
  // thread polls: the daemon's gRPC front always has one waiting on its queue, and the library's
  // poller serves every connection of the process from there. The extra timer cost an idle spoke
  // two or three thread wake-ups every 5 s. An operator's own setting is kept.
  ::setenv("GRPC_CLIENT_CHANNEL_BACKUP_POLL_INTERVAL_MS", "0", 0);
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
