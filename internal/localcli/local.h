// The tool's client of the daemon's local control socket.
//
// A `Local` is one connection; each command opens its own. Requests go one at a time and are
// numbered 1, 2, 3, ... on the connection. A call waits at most the write limit (15 s) for its
// request to go out and then the read limit (30 s) for the reply; nothing is retried. Failures
// carry the texts the user sees. A `Local` belongs to one task: `Call` is not safe for concurrent
// use.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "localcli/conn.h"
#include "localcli/frames.h"

namespace tarnvelle::localcli {

struct LocalOptions {
  std::chrono::milliseconds write_timeout{15'000};
  std::chrono::milliseconds read_timeout{30'000};
};

class Local {
 public:
  explicit Local(std::unique_ptr<Conn> conn, LocalOptions opts = {});

  // Closes the connection when one is open; a second Close is harmless.
  base::Status Close();

  // One request and its reply. Returns the reply's "result" (null when it had none); a reply with
  // a non-empty "error" fails with exactly that text. `ctx` does not bound the call: the write
  // and read limits do.
  base::Result<Json> Call(const base::Context& ctx, std::string_view method, const Json& params);

  // The local method "forward_admin" for one administrative operation: the args go unchanged,
  // "home" is $HOME, and "__cluster" is the args' own text "__cluster" or else
  // $TARNVELLE_CLUSTER, left out when both are empty. The answer carries the result under
  // "result".
  base::Result<Json> ForwardAdmin(const base::Context& ctx, std::string_view method,
                                  const Json& args);

  // The id of the last request sent; 0 before the first.
  int64_t id() const { return id_; }

 private:
  std::unique_ptr<Conn> conn_;
  LocalOptions opts_;
  int64_t id_ = 0;
};

// Connects to the daemon's socket at `path`. Failure: "local: dial <path>: <cause>".
base::Result<std::unique_ptr<Local>> LocalConnect(const std::string& path, LocalOptions opts = {});

}  // namespace tarnvelle::localcli
