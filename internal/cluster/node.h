// What the hub service needs of a profile's Raft member and of its stream layer.
//
// A profile without Raft has neither; the hub service then counts as its own leader and applies
// batches directly. Implementations must be safe to call from many tasks at once.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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

// The server IDs whose messages an incoming connection may carry: the members its caller's
// identity names. Given a lookup they follow the membership: the names are looked up again once
// its generation has moved, so a member removed while its stream stays open is heard no more,
// at the price of one atomic read per block of records.
class StreamSenders {
 public:
  // The names as the store has them now; nothing when the store could not be read.
  using Lookup = std::function<std::optional<std::vector<std::string>>()>;

  StreamSenders() = default;
  // Names that never change.
  explicit StreamSenders(std::vector<std::string> names) : names_(std::move(names)) {}
  // `generation` moves after every change that may change what `lookup` finds.
  StreamSenders(std::shared_ptr<const std::atomic<uint64_t>> generation, Lookup lookup)
      : generation_(std::move(generation)), lookup_(std::move(lookup)) {
    LookUp();
  }

  // The names as of now; empty once the caller names no member. Not for two threads at once.
  const std::vector<std::string>& Names() {
    if (generation_ && generation_->load() != seen_) LookUp();
    return names_;
  }

 private:
  void LookUp() {
    // Read before the lookup: a change during it is looked up again next time. A store that
    // cannot be read now removes no one: the names stay and are looked up at the next block.
    const uint64_t now = generation_->load();
    if (auto names = lookup_()) {
      names_ = std::move(*names);
      seen_ = now;
    }
  }

  std::shared_ptr<const std::atomic<uint64_t>> generation_;
  Lookup lookup_;
  uint64_t seen_ = 0;
  std::vector<std::string> names_;
};

// The Raft stream layer of a profile.
class StreamLayer {
 public:
  virtual ~StreamLayer() = default;
  // Takes one incoming connection and returns when the layer is done with it.
  virtual base::Status ServeConn(StreamConn& conn, StreamSenders senders) = 0;
};

}  // namespace tarnvelle::cluster
