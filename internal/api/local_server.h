// The daemon's local control server on a Unix stream socket, and its event broker.
//
// Requests arrive as one JSON object per line and each is answered by one reply line (see
// localcli/frames.h). Every connection has a task of its own; every request runs on a worker of
// its own and is answered with a timeout error when it outlasts the request limit (the handler
// is not interrupted; its late result is dropped). A connection that sends "subscribe" receives
// the daemon's events and a heartbeat instead, until it goes away.
//
// `PublishEvent` is safe from any task at any time, also before `Serve` and after it returned.
// The handler is called from many connections at once and must be safe for that.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/exec.h"
#include "localcli/frames.h"

namespace tarnvelle::api {

using LocalJson = localcli::Json;

// Who is connected: the peer's user id from the socket's credentials, absent when they could
// not be read.
struct LocalCaller {
  std::optional<uid_t> uid;
};

// Answers local methods. `params` is an object whose numbers are doubles; the result is an
// object (or null). A failure's text becomes the reply's "error".
class LocalHandler {
 public:
  virtual ~LocalHandler() = default;
  virtual base::Result<LocalJson> Handle(const base::Context& ctx, const LocalCaller& caller,
                                         const std::string& method, const LocalJson& params) = 0;
};

// The queue of one event subscriber: encoded event lines, at most kCapacity of them.
class EventQueue {
 public:
  static constexpr size_t kCapacity = 64;

  // Takes the line unless the queue is full or closed; never waits.
  bool Offer(const std::string& line);
  // Waits until a line arrives, the queue is closed and empty, `Wake` is called or `until`
  // passes. Returns the line when one came.
  std::optional<std::string> Next(std::chrono::steady_clock::time_point until, bool* closed);
  // Makes a waiting `Next` return (the stream has something else to look at).
  void Wake();

 private:
  friend class EventBroker;
  void Close();

  std::mutex mu_;  // guards lines_, closed_, woken_
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool closed_ = false;
  bool woken_ = false;
};

// Hands every published event to every subscriber queue. A subscriber whose queue is full is
// dropped: its queue is removed and closed. Queues are closed only here, under the lock and while
// still in the set, so a queue is closed at most once and never offered to after.
class EventBroker {
 public:
  std::shared_ptr<EventQueue> Subscribe();
  void Unsubscribe(const std::shared_ptr<EventQueue>& q);
  // Encodes the event once and offers the same line to every queue; an event that cannot be
  // encoded is dropped.
  void Publish(std::string_view event, const LocalJson& data);
  size_t Subscribers();

 private:
  std::mutex mu_;  // guards subs_
  std::set<std::shared_ptr<EventQueue>> subs_;
};

// How the socket gets its group "tarnvelle"; tests put stand-ins here so that no system group is
// looked up or created.
struct SocketGroupOps {
  std::string name = "tarnvelle";
  // The group's id, or nullopt when the group database has no such group.
  std::function<std::optional<gid_t>(const std::string&)> lookup;
  std::function<uid_t()> euid;
  // Runs groupadd or addgroup; nullptr means the host's runner.
  base::Runner* runner = nullptr;
};

// What the server's connection and worker tasks share.
struct LocalServerShared;
// The socket taken by `Listen`, until `Serve` accepts on it.
struct LocalListening;

class LocalServer {
 public:
  // `req_timeout` and `hb_interval` of zero or less mean 25 s and 30 s.
  LocalServer(std::string path, std::shared_ptr<LocalHandler> handler,
              std::chrono::milliseconds req_timeout = {},
              std::chrono::milliseconds hb_interval = {});
  ~LocalServer();

  // Takes the socket: refuses a path another process answers on, replaces a stale socket file,
  // listens and sets the socket's group and mode. `Serve` does this itself when it was not done.
  // A daemon calls it first, so a second daemon fails before it sets anything else up.
  base::Status Listen();
  // Closes a socket taken by `Listen` that `Serve` has not taken over, removing its file.
  void CloseListener();

  // Serves the socket until `ctx` ends; no error on an orderly end. Open connections outlive it:
  // event streams end with `ctx`, request connections at their next deadline.
  base::Status Serve(const base::Context& ctx);

  void PublishEvent(std::string_view event, const LocalJson& data);

  void SetGroupOpsForTesting(SocketGroupOps ops);

  const std::string& path() const { return path_; }

 private:
  base::Status EnsureSocketGroup();

  std::string path_;
  std::shared_ptr<LocalServerShared> shared_;
  SocketGroupOps group_;
  std::shared_ptr<LocalListening> listening_;
};

}  // namespace tarnvelle::api
