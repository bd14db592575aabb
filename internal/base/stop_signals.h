// SIGINT and SIGTERM as a cancellation: while a `StopSignals` lives, the first of them cancels its
// context. The handler only writes one byte into a pipe, the only thing it may do; a helper
// thread reads it and cancels. At its end the handlers it replaced come back.
// One at a time in a process.
#pragma once

#include <csignal>
#include <thread>

#include "base/context.h"

namespace tarnvelle::base {

class StopSignals {
 public:
  explicit StopSignals(Context ctx);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The errno of a pipe that could not be made (nothing is then installed); 0 when watching.
  int Failed() const { return failed_; }

 private:
  int failed_ = 0;
  std::thread helper_;
  struct sigaction prevInt_ {};
  struct sigaction prevTerm_ {};
};

}  // namespace tarnvelle::base
