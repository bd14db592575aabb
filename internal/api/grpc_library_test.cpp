// The slack the gRPC library's threads start with, read back from the kernel, and the mode of its
// locks.
#include "api/grpc_library.h"

#include <absl/synchronization/mutex.h>
#include <grpc/grpc.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace tarnvelle::api {
namespace {

namespace fs = std::filesystem;

std::string ReadLine(const fs::path& p) {
  std::ifstream in(p);
  std::string line;
  std::getline(in, line);
  return line;
}

TEST(GrpcLibrary, TheLibrarysTimerThreadsStartWithTheCoarseSlackAndTheCallerKeepsItsOwn) {
  if (grpc_is_initialized()) GTEST_SKIP() << "gRPC already runs in this process";
  ASSERT_EQ(::prctl(PR_SET_TIMERSLACK, 70000UL, 0, 0, 0), 0);

  GrpcLibrary lib;
  EXPECT_EQ(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 70000);

  const std::string want = std::to_string(
      std::chrono::duration_cast<std::chrono::nanoseconds>(GrpcLibrary::kGrpcTimerSlack).count());
  // The timer threads name themselves once they run, which on a loaded host takes a moment.
  std::vector<std::string> timers;
  for (int i = 0; i < 100 && timers.empty(); ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
      if (ReadLine(task.path() / "comm").starts_with("grpc_global_tim"))
        timers.push_back(task.path().filename());
    }
  }
  EXPECT_FALSE(timers.empty()) << "no gRPC timer thread found";
  for (const auto& tid : timers) {
    EXPECT_EQ(ReadLine(fs::path("/proc") / tid / "timerslack_ns"), want) << "thread " << tid;
  }

  // A second holder finds the library running and leaves the caller alone as well.
  GrpcLibrary again;
  EXPECT_EQ(::prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0), 70000);
}

// Two locks taken in both orders at different times are no deadlock; with absl's lock-order
// checking on (as the distribution builds it) the second order aborts the process.
TEST(GrpcLibrary, LocksTakenInBothOrdersDoNotAbort) {
  GrpcLibrary lib;
  absl::Mutex a, b;
  {
    absl::MutexLock la(&a);
    absl::MutexLock lb(&b);
  }
  {
    absl::MutexLock lb(&b);
    absl::MutexLock la(&a);
  }
  SUCCEED();
}

}  // namespace
}  // namespace tarnvelle::api
