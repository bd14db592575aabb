// Raft traffic over RaftTransport streams.
//
// A member has no Raft socket of its own: every connection between two members is one
// bidirectional `Stream` call on the gRPC port, and the bytes of the Raft messages travel in the
// calls' frames. `RaftConn` turns such a call into a byte connection with deadlines, the
// `RaftStreamLayer` collects the dialled and accepted connections, and `RaftNetTransport` carries
// the node's messages over them as length-prefixed records.
//
// The gRPC side stays outside this package: the profile supplies a dial function (`RaftDialFunc`)
// that opens pinned client connections, and hands every admitted incoming call to `ServeConn`.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "cluster/node.h"

namespace tarnvelle::cluster {

// Largest data carried by one frame.
inline constexpr size_t kMaxFrameData = 1 << 20;

// The client side of one `Stream` call.
class RaftClientStream {
 public:
  virtual ~RaftClientStream() = default;
  // Sends one frame (conn_id 0) carrying `data`; false when the call is over.
  virtual bool Send(std::string_view data) = 0;
  // The data of the next frame (empty for a frame without data); false at the end of the call.
  virtual bool Recv(std::string* data) = 0;
  // Half-closes the sending side.
  virtual void CloseSend() = 0;
};

// A pinned client connection to one peer's gRPC port.
class RaftClientConn {
 public:
  virtual ~RaftClientConn() = default;
  // Opens the `Stream` call; a non-empty `cluster` travels as the metadata "tarnvelle-cluster".
  // The call has no deadline of its own and lives until the connection is closed.
  virtual base::Result<std::unique_ptr<RaftClientStream>> OpenStream(
      const std::string& cluster) = 0;
  // Ends every call on the connection and the connection itself; blocked sends and receives
  // return false. May be called more than once and from any thread.
  virtual void Close() = 0;
};

// Opens a client connection to the peer at a Raft address.
using RaftDialFunc =
    std::function<base::Result<std::shared_ptr<RaftClientConn>>(const std::string& addr)>;

// The library's numeric ID of the server named `name`: a stable hash, the same on every member.
uint64_t RaftServerID(std::string_view name);

// The idle read limit: TARNVELLE_RAFT_READ_TIMEOUT_S, 30 s when unset or unreadable, none (0)
// for 0 or less.
std::chrono::nanoseconds RaftReadIdleLimit();

// One byte connection over a stream call. Created through `Make`; shared by its reader task,
// its writer task and its owner. `Write` sends on the caller's thread; the writer task sends
// the pings and ends a send that overstays its deadline.
class RaftConn : public std::enable_shared_from_this<RaftConn> {
 public:
  using Clock = std::chrono::system_clock;
  using TimePoint = Clock::time_point;

  struct Funcs {
    std::function<bool(std::string_view)> send;  // one frame; false when the stream is over
    std::function<bool(std::string*)> recv;      // next frame's data; false at the end
    std::function<void()> close;                 // ends this side (may run more than once)
    // Optional: has the stream hand its data to the sink itself; true when it will, and `recv`
    // then goes unused.
    std::function<bool(std::function<void(std::string*)>)> push;
  };

  static std::shared_ptr<RaftConn> Make(Funcs f, std::vector<std::string> senders = {});
  ~RaftConn();

  // The server IDs the caller's identity named when an accepted connection opened; none for a
  // dialled one. Their messages are carried while the configuration keeps them.
  const std::vector<std::string>& Senders() const { return senders_; }

  // Reads at most `n` bytes into `buf`. A closed stream gives the error "EOF".
  base::Result<size_t> Read(char* buf, size_t n);
  // Reads exactly `n` bytes.
  base::Status ReadFull(char* buf, size_t n);
  // Sends `data` in frames of at most 1 MiB; on failure the count says how much was sent.
  base::Result<size_t> Write(std::string_view data, size_t* sent = nullptr);
  base::Status Close();

  // A zero time point switches a deadline off.
  void SetDeadline(TimePoint t);
  void SetReadDeadline(TimePoint t);
  void SetWriteDeadline(TimePoint t);

  // Sends a frame without data when no frame is in flight, without waiting: the peer learns
  // that the connection is alive.
  void TryPing();

  // From now on the reader task hands every block of data to `fn` itself, in order, instead of
  // keeping it for `Read`; data not yet read goes to `fn` first. Saves a thread hand-off per
  // block for a reader that only collects records.
  void OnData(std::function<void(std::string)> fn);

  // Waits at most `d` for the reader task to end or the connection to be closed; true when
  // either happened.
  bool WaitClosedFor(std::chrono::nanoseconds d);
  // Waits for the end of the stream, then stops the writer; on return neither task touches the
  // stream any more.
  void WaitQuiet();

  // Unix nanoseconds of the last frame received, or of the connection's creation.
  int64_t LastRecv() const { return last_recv_.load(); }
  // True once a frame (also one without data) has been received.
  bool Heard() const { return heard_.load(); }

 private:
  RaftConn(Funcs f, std::vector<std::string> senders);
  void Start();
  void ReaderLoop();
  void Deliver(std::string* data);  // one pushed block, or the end (nullptr)
  void WriterLoop();
  base::Status SendWithDeadline(std::string_view chunk);
  base::Error DeadlineError(int64_t limit_ns) const;

  Funcs f_;
  const std::vector<std::string> senders_;
  std::atomic<int64_t> last_recv_;
  std::atomic<bool> heard_{false};
  std::atomic<int64_t> write_deadline_{0};  // Unix ns; 0 = none

  std::mutex mu_;  // Read state, deadlines, the hand-over and the writer slot
  std::condition_variable cv_;
  int64_t read_deadline_ = 0;
  std::string leftover_;
  std::optional<std::string> block_;  // data handed from the reader task, not yet taken
  std::optional<std::string> end_;    // why the stream ended ("EOF" for a clean end)
  bool closed_ = false;
  bool reader_done_ = false;
  bool writer_done_ = false;
  std::function<void(std::string)> on_data_;
  // One frame in flight: a ping waiting for the writer task or being sent by it, or a `Write`.
  std::optional<std::string> ping_;
  bool pinging_ = false;
  bool writing_ = false;
  int64_t write_until_ = 0;  // Unix ns by which the `Write` in flight must be done
  bool write_expired_ = false;
  bool watch_idle_ = false;  // the writer task sleeps until something happens
  int send_waiters_ = 0;     // `Write` calls waiting for their turn
  std::mutex read_mu_;       // one Read at a time
};

// The stream layer: dialled connections per address and the queue of accepted ones.
class RaftStreamLayer : public StreamLayer {
 public:
  RaftStreamLayer(std::string local_addr, RaftDialFunc dial);

  void SetCluster(std::string name);
  std::string Cluster() const;
  const std::string& Addr() const { return local_addr_; }

  // The next accepted connection; fails with "raft: stream layer closed" once closed.
  base::Result<std::shared_ptr<RaftConn>> Accept();
  // Opens a stream to `addr` within `timeout` (3 s when 0 or less).
  base::Result<std::shared_ptr<RaftConn>> Dial(const std::string& addr,
                                               std::chrono::milliseconds timeout);
  base::Status Close();

  // Queues an incoming call as an accepted connection that may carry the messages of
  // `senders`; a full queue (16) closes it at once.
  std::shared_ptr<RaftConn> HandleIncoming(StreamConn& conn, std::vector<std::string> senders = {});
  // Serves one incoming call until its stream ends.
  base::Status ServeConn(StreamConn& conn, std::vector<std::string> senders) override;

  // Closes the dialled connections that have received nothing for `idle`; returns how many.
  int CloseStaleOutbound(std::chrono::nanoseconds idle);

 private:
  // The incoming call behind an accepted connection, while it is served.
  struct IncomingCall {
    std::mutex mu;
    StreamConn* conn = nullptr;
  };
  std::shared_ptr<RaftConn> Incoming(StreamConn& conn, std::shared_ptr<IncomingCall> call,
                                     std::vector<std::string> senders);
  void Remove(const std::string& addr, const RaftConn* c);

  const std::string local_addr_;
  const RaftDialFunc dial_;
  mutable std::mutex mu_;
  std::condition_variable accept_cv_;
  std::string cluster_;
  bool closed_ = false;
  std::deque<std::shared_ptr<RaftConn>> accept_q_;
  std::map<std::string, std::vector<std::shared_ptr<RaftConn>>> conns_;
};

// Receives the records that arrived together on a peer's connection, in order, with the server
// IDs whose messages that connection may carry.
using RaftRecordHandler =
    std::function<void(const std::vector<std::string>& senders, std::vector<std::string> records)>;

// Carries records to peers over dialled connections (one per peer, one record in flight) and
// reads the records arriving on accepted connections.
class RaftNetTransport {
 public:
  // Largest record accepted from a peer.
  static constexpr uint64_t kMaxRecord = 1ull << 30;

  explicit RaftNetTransport(std::shared_ptr<RaftStreamLayer> layer);
  ~RaftNetTransport();

  RaftStreamLayer& Layer() { return *layer_; }
  std::shared_ptr<RaftStreamLayer> LayerPtr() { return layer_; }

  // Starts the accept loop; the records read are passed to `h`, on the connection's task.
  void Start(RaftRecordHandler h);
  // Queues `record` for `addr`; false when the peer's queue is over its limit.
  bool Send(const std::string& addr, std::string record);
  // Closes the pooled outbound connections so that the next records dial anew.
  void RecreateStreams();
  // Ends the task and the connection of every peer whose address is not in `addrs`: a member
  // that left, or that moved to another address, costs nothing afterwards. A later record for
  // such an address starts its peer anew.
  void KeepPeers(const std::set<std::string>& addrs);
  // Takes the IDs of the servers of the latest configuration. An accepted connection no longer
  // carries the messages of a server that an earlier configuration held and this one does not,
  // and ends once it carries nobody's. An empty configuration is not known yet and changes nothing.
  void KeepServers(const std::set<uint64_t>& ids);
  // Stops every task; queued records are dropped.
  void Close();

 private:
  struct Peer;
  struct RecordCutter;
  struct Departures;
  void PeerLoop(std::shared_ptr<Peer> p);
  void AcceptLoop();
  void ReadLoop(std::shared_ptr<RaftConn> c);
  // Joins the tasks of the ended peers that have finished. REQUIRES: `mu_` held.
  void ReapPeersLocked();

  std::shared_ptr<RaftStreamLayer> layer_;
  RaftRecordHandler handler_;
  const std::shared_ptr<Departures> departures_;
  std::mutex mu_;
  bool closed_ = false;
  std::map<std::string, std::shared_ptr<Peer>> peers_;
  // Peers ended by `KeepPeers` whose tasks may still be finishing a dial or a write.
  std::vector<std::shared_ptr<Peer>> ended_;
  std::vector<std::shared_ptr<RaftConn>> inbound_;
  std::thread accept_;
  // Readers of accepted connections; finished ones are joined at the next accept.
  struct Reader {
    std::thread th;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::vector<Reader> readers_;
};

// Frames a record: 8-byte little-endian length, then the bytes.
std::string FrameRecord(std::string_view payload);
// Reads one framed record.
base::Result<std::string> ReadRecord(RaftConn& c, uint64_t max);

}  // namespace tarnvelle::cluster
