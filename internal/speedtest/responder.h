// The speed-test responder: one UDP socket on all IPv4 addresses (port 51999 by default) that
// serves one test at a time, from the client's hello to its report and its own stream back.
// Tests run on the responder's own task, strictly one after another; a hello that waited
// through a test longer than its client waits (`AckWait`) is dropped unanswered, and a source
// that finished a test is refused for `Cooldown`. Only datagrams that `Admission` admits are ever
// answered.
//
// Life of a value: `Listen` (or `Start`, which listens when needed), then the loop on the task of
// `Start` (or on the caller's, with `Run`), `Stop` once; the destructor stops it too. `Stop` and
// `Tracked` may be called from any task while the loop runs; one mutex guards the busy flag and
// the table of the sources' last test ends.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/error.h"
#include "speedtest/admission.h"
#include "speedtest/io.h"

namespace tarnvelle::speedtest {

// How long a source waits after its test before it may start another.
inline constexpr std::chrono::seconds Cooldown{30};

inline constexpr std::string_view kBusyReason = "busy: уже идёт замер";

class Server {
 public:
  struct Options {
    int Port = speedtest::Port;  // 0 lets the system choose (tests)
    Admission Admit;
    // The clock of the cooldown table; the steady clock when unset.
    std::function<SteadyClock::time_point()> Now;
  };

  explicit Server(Options o);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the socket; failure: "speedtest: listen udp %d: %w".
  base::Status Listen();
  // The port the socket is bound to; 0 before `Listen`.
  int BoundPort() const { return bound_port_; }
  // Listens when not yet listening and runs the loop on a task of its own until `ctx` ends or
  // `Stop`. REQUIRES: called once.
  base::Status Start(const base::Context& ctx);
  // Ends the loop (a running test ends at its next datagram or wait) and waits for it.
  void Stop();
  // The responder loop on the caller's task, until `ctx` ends or `Stop`. REQUIRES: `Listen`.
  void Run(const base::Context& ctx);

  // The number of sources the cooldown table holds; entries older than `Cooldown` are dropped
  // whenever a test is admitted or ends.
  size_t Tracked() const;

 private:
  struct Normalized {
    std::chrono::milliseconds duration;
    size_t size;
    uint64_t rate;
    uint8_t direction;
  };

  void handleHello(const base::Context& ctx, const Message& hello, const sockaddr_in& src,
                   Receiver& rx);
  // Admission under the mutex: 0 and no text when admitted, else the reject code and its text.
  std::pair<uint8_t, std::string> tryStart(const std::string& ip);
  void finish(const std::string& ip);
  void pruneLocked(SteadyClock::time_point now);
  SteadyClock::time_point now() const;
  Report recvPhase(const base::Context& ctx, const Message& hello, const Normalized& n,
                   Receiver& rx);
  uint64_t streamPhase(const base::Context& ctx, uint64_t id, const Normalized& n,
                       const sockaddr_in& dst);

  Options o_;
  Fd sock_;
  Fd wake_;  // readable once `Stop` was called
  int bound_port_ = 0;
  std::optional<base::Context> ctx_;
  std::thread task_;
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;  // guards active_ and last_end_
  bool active_ = false;
  std::map<std::string, SteadyClock::time_point> last_end_;  // source IP -> end of its last test
};

// Starts the process's responder once (later calls do nothing) on `Port`, for the daemon's whole
// life under `ctx`. A port that cannot be opened is logged ("speedtest: ответчик не запущен: %v")
// and the daemon runs on without a responder.
void StartDefault(const base::Context& ctx, Admission admit);
// Stops the process's responder and waits for it; it never starts again. Its admission
// callbacks may use what the caller is about to destroy.
void StopDefault();

}  // namespace tarnvelle::speedtest
