// What the hub service needs of a profile's Raft member and of its stream layer.
//
// A profile without Raft has neither; the hub service then counts as its own leader and applies
// batches directly. Implementations must be safe to call from many tasks at once.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "cluster/ops.h"

namespace tarnvelle::cluster {

// The profile's Raft member.
class Node {
 public:
  virtual ~Node() = default;

  // True while this member is the Raft leader.
  virtual bool IsLeader() const = 0;
  // This member's server ID: the hub's node name.
  virtual std::string ID() const = 0;
  // The server ID of the current leader, empty when none is known.
  virtual std::string LeaderName() const = 0;
  // The current leader's Raft address, empty when none is known.
  virtual std::string LeaderAddr() const = 0;
  // True once the store holds every entry this member knows to be committed. A leader elected
  // with entries it has not applied yet is not: its store still holds what they replace.
  virtual bool CaughtUp() const { return true; }
  // False while this member leads and its store still lacks entries of its log from before its
  // own term. What is read there then is what those entries replace, and a whole record written
  // back from that read would be applied after them and bring the old one back. Entries of its
  // own term come from what it read itself, so writes in flight do not make it false.
  virtual bool CaughtUpAsLeader() const { return !IsLeader() || CaughtUp(); }
  // Appends `ops` as one log entry, waiting at most `accept_timeout` for the library to take it,
  // then until it is committed and applied here. Returns the library's failure ("raft apply:
  // ...", also on a follower) or the error of the batch's failing operation.
  virtual base::Status ApplyOps(const std::vector<Ops>& ops,
                                std::chrono::milliseconds accept_timeout) = 0;
};

// One byte connection carried by a RaftTransport stream, as the stream layer sees it.
class StreamConn {
 public:
  virtual ~StreamConn() = default;
  // The next bytes from the peer; false when the peer closed its side or the call ended.
  virtual bool Read(std::string* data) = 0;
  // Sends bytes to the peer; false when the call is over.
  virtual bool Write(std::string_view data) = 0;
  // Ends the call from this side: blocked and later reads and writes return false. Called from
  // any thread, while `ServeConn` runs.
  virtual void Cancel() {}
  // Hands every later block to `sink` on the thread that received it, in place of `Read`, and
  // `sink(nullptr)` once at the end; `sink` must not block. False when this connection cannot.
  virtual bool Push(std::function<void(std::string*)> /*sink*/) { return false; }
};

// The Raft stream layer of a profile.
class StreamLayer {
 public:
  virtual ~StreamLayer() = default;
  // Takes one incoming connection and returns when the layer is done with it. `senders` are the
  // server IDs whose messages the connection may carry: the members its caller's identity names.
  virtual base::Status ServeConn(StreamConn& conn, std::vector<std::string> senders) = 0;
};

}  // namespace tarnvelle::cluster
