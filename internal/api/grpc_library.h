// The gRPC library's own threads, started on purpose by the daemon.
#pragma once

#include <chrono>

namespace tarnvelle::api {

// Holds the gRPC library open for its lifetime. The first holder in the process starts the
// library's threads (its timer threads among them) with a timer slack of `kGrpcTimerSlack`: the
// library keeps about thirty timer queues, each woken on its own once a second when idle, and
// the slack lets the kernel run the ones that fall due close together in one wake-up. None of
// the library's timers needs more precision (call deadlines, keepalive and reconnect back-off are
// seconds). The caller's own slack is left as it was, so threads it starts later keep theirs.
// The daemon makes one at start, before any channel or server, so that it is the first.
class GrpcLibrary {
 public:
  static constexpr std::chrono::milliseconds kGrpcTimerSlack{100};

  GrpcLibrary();
  ~GrpcLibrary();
  GrpcLibrary(const GrpcLibrary&) = delete;
  GrpcLibrary& operator=(const GrpcLibrary&) = delete;
};

}  // namespace tarnvelle::api
