/*
 * Turns SIGINT and SIGTERM into a cancellation through a pipe: the handler writes 1, the helper
 * thread reads it and cancels. Pipe and helper are set up before the handlers and taken down after
 * them.
 */
#include "base/stop_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tarnvelle::base {
namespace {

int g_pipe[2] = {-1, -1};

extern "C" void OnStopSignal(int) {
  // write may change errno, which the interrupted code may be about to read.
  const int saved = errno;
  const char b = 1;
  (void)!::write(g_pipe[1], &b, 1);
  errno = saved;
}

}  // namespace

StopSignals::StopSignals(Context ctx) {
  if (::pipe2(g_pipe, O_CLOEXEC) != 0) {
    failed_ = errno;
    return;
  }
  helper_ = std::thread([ctx] {
    char b = 0;
    ssize_t n;
    while ((n = ::read(g_pipe[0], &b, 1)) < 0 && errno == EINTR) {
    }
    if (n == 1 && b == 1) ctx.Cancel();  // 0: the watch ends
  });
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &sa, &prevInt_);
  ::sigaction(SIGTERM, &sa, &prevTerm_);
}

StopSignals::~StopSignals() {
  if (!helper_.joinable()) return;
  ::sigaction(SIGINT, &prevInt_, nullptr);
  ::sigaction(SIGTERM, &prevTerm_, nullptr);
  // A helper that has already cancelled is past its read, and this byte stays unread.
  const char end = 0;
  (void)!::write(g_pipe[1], &end, 1);
  helper_.join();
  ::close(g_pipe[0]);
  ::close(g_pipe[1]);
  g_pipe[0] = g_pipe[1] = -1;
}

}  // namespace tarnvelle::base
