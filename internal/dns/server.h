// The cluster DNS zone server: answers UDP queries for the zone on one address, port 53 by
// default. One server per hub profile; its zone is replaced on every pass of the hub agent.
//
// Thread safety: `Serve` runs on a task of its own; `SetZone`, `Close` and `Addr` may be called
// from any other task at the same time.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "dns/zone.h"

namespace tarnvelle::dns {

class Server {
 public:
  // Opens the UDP socket on `address` and `port`; failure: "dns listen %s:53: %w".
  static base::Result<std::unique_ptr<Server>> New(const std::string& address, int port = 53);
  ~Server();

  // Answers queries until `Close`, which ends the loop's wait at once.
  void Serve(const base::Context& ctx);
  void SetZone(Zone zone);
  base::Status Close();
  // The host part of the socket's address; empty without a socket.
  std::string Addr();
  int Port();

 private:
  explicit Server(int fd) : fd_(fd) {}

  std::mutex mu_;  // guards zone_, run_ and fd_
  int fd_ = -1;
  std::shared_ptr<const Zone> zone_ = std::make_shared<Zone>();
  bool run_ = true;
};

}  // namespace tarnvelle::dns
