// What the hub session and the client session share: the TUN device and main socket, the own
// keys, the peers with their keypairs and the index table, the responder side of the handshake,
// the receive path of transport data (decryption, probes, the inner source check, delivery to the
// TUN) and the send path (sealing in place, the obfuscation codec, the socket).
//
// Locking: `mu_` guards `peers_`, `byIndex_`, `routes_` and every session-lock field of a `Peer`.
// It is held only for lookups and bookkeeping, never across encryption, decryption, a socket
// write or a TUN write. The packet paths only read under it and take it shared, so that the
// tasks of the two directions never wait for each other; changes take it exclusively. The codec
// record is swapped whole and read without the lock.
//
// Tasks: one packet loop waits on the TUN and every socket of the session at once, and carries
// a lone packet through on its own (read, seal, send; or receive, open, write to the TUN, and
// take the host's answer from the TUN right there); bursts go on to the pipelined stages. With a
// single task asleep on the descriptors, a packet wakes only that task: a second task asleep on
// the TUN would be woken by every answer the host gives, at the writer's expense.
//
// A long batch is sealed by the send stage and a helper together: its counters are taken in one
// step, each seals its share with a cipher context of its own, and the batch leaves whole, in
// counter order, once both are done. A received run of full-size data messages to one keypair
// is opened the same way, each task with a cipher context of its own; the replay window, the
// endpoint and the TUN then take the opened messages in the order they arrived.
//
// Buffers: packets from the TUN are laid out in batches with room for their framing and sealed
// there; other messages are sealed in the task's own scratch buffer with room for the largest
// prefix in front. No packet is allocated on its way out.
#pragma once

#include <array>
#include <atomic>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "dataplane/datapath.h"
#include "dataplane/userspace/coworker.h"
#include "dataplane/userspace/handoff.h"
#include "dataplane/userspace/peer.h"
#include "dataplane/userspace/route.h"
#include "dataplane/userspace/tun.h"
#include "dataplane/userspace/udp.h"
#include "dataplane/userspace/wg/codec.h"

namespace tarnvelle::userspace {

using Codec = wg::ObfuscationParams;
using Routes = RouteTable<std::shared_ptr<Peer>>;

// A task's scratch buffer: the message is built at kRoom, its prefix goes in front of it.
struct Scratch {
  static constexpr size_t kRoom = 65536;  // the largest prefix a 16-bit S can ask for
  static constexpr size_t kSize = kRoom + 65536;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kSize);
  uint8_t* msg() { return buf.data() + kRoom; }
  uint8_t* payload() { return msg() + wg::DataHeaderSize; }
  static constexpr size_t kMaxPayload = kSize - kRoom - wg::DataHeaderSize - 64;
  static Scratch& Local();
};

// The switches of the index-table tracing, read from the environment once a second.
struct IndexTrace {
  std::atomic<bool> on{false};
  std::atomic<int64_t> dump_every{0};
  int64_t last_dump = 0;  // mu_ of the session
  void Refresh();
};

class SessionCore {
 public:
  virtual ~SessionCore();
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  const std::string& TunName() const { return tun_->Name(); }
  uint16_t Port() const { return udp_.LocalPort(); }
  // The link up with the MTU for the current codec, the address, the subnet's route.
  void SetUp(std::string_view address, std::string_view subnet);
  std::map<std::string, dataplane::Counters> Counters();
  std::map<std::string, dataplane::BFDPeerStats> BFDStats();
  // The last completed handshake of every peer, in either role; 0 for none.
  std::map<std::string, dataplane::Handshake> Handshakes();
  // Starts the session's tasks.
  virtual void Start() = 0;
  // Ends the tasks and closes the devices; idempotent.
  virtual void Close() = 0;

 protected:
  SessionCore(std::string tag, Timers timers) : tag_(std::move(tag)), t_(timers) {}

  // Opens the TUN, takes the socket, derives the public key.
  base::Status Open(const dataplane::InterfaceSpec& spec, UdpSocket sock);
  void SetCodec(std::shared_ptr<const Codec> c) { codec_.store(std::move(c)); }
  std::shared_ptr<const Codec> GetCodec() const { return codec_.load(); }
  uint32_t InitType(const Codec* c) const;
  uint32_t RespType(const Codec* c) const;
  uint32_t DataType(const Codec* c) const;

  // Where a message goes: the peer it belongs to (may be null), the endpoint, and for the client
  // session the socket that carries it.
  struct Target {
    std::shared_ptr<Peer> peer;
    std::shared_ptr<Keypair> kp;
    Endpoint ep;
    std::shared_ptr<UdpSocket> sock;  // null: the main socket
  };
  // Wraps the message at scratch.msg() (prefix, protection) and sends it.
  base::Status SendMessage(const Target& to, size_t msg_len, uint32_t kind, const Codec* c);
  // Seals `payload` with the target's keypair and sends it.
  base::Status SealAndSend(const Target& to, Bytes payload, const Codec* c);

  // Datagrams of one size to one target: laid out by the task that reads the TUN, with room for
  // their framing in front of each payload, then sealed in place, obfuscated and sent by the
  // send stage with one UDP GSO call (a TCP super-packet from the host leaves as one system
  // call), while the reader already cuts the next one.
  struct SendBatch {
    static constexpr size_t kMaxSegments = 64;
    static constexpr size_t kMaxBytes = 65000;
    std::vector<uint8_t> buf = std::vector<uint8_t>(kMaxBytes);
    std::array<uint16_t, kMaxSegments> payload{};  // the plain length of each datagram
    Target to;
    std::shared_ptr<const Codec> codec;
    size_t prefix = 0;  // the codec's prefix in front of each message
    size_t seg = 0;     // the datagram size; only the last may be shorter
    size_t count = 0;
    size_t used = 0;
  };
  // Lays `payload` out in the reader's batch for `to`; a batch that is full or bound elsewhere
  // goes to the send stage first. Called with `tunRead_` held.
  void Stage(const Target& to, Bytes payload, const std::shared_ptr<const Codec>& codec);
  // Hands the reader's batch to the send stage; a lone datagram is sent at once when the stage
  // is idle. Called with `tunRead_` held.
  void FlushStaged();
  // The send stage: seals and obfuscates every datagram of `b` in place and sends them.
  void SealAndSendBatch(SendBatch& b);
  // Seal and obfuscate the datagrams of `b` in place, one by one or shared with the seal helper,
  // and return how many of them, from the first, are ready to send.
  size_t SealAlone(SendBatch& b);
  size_t SealShared(SendBatch& b);
  // A descriptor of the session besides the TUN, and what reads it when it is readable.
  struct Source {
    int fd = -1;
    std::function<void()> read;
  };
  // The session's sockets for the packet loop; called by the loop, without any lock held, once
  // at the start and after every SourcesChanged.
  virtual std::vector<Source> Sources() = 0;
  // Makes the packet loop take the sources again (a socket was added or dropped).
  void SourcesChanged();
  // The task that waits on the TUN and every source and reads whichever is readable; it waits
  // awake for a while after activity and around bursts due on a steady beat (LoopPace).
  void PacketLoop();
  // Reads a burst of packets from the TUN, routes and stages each; called with `tunRead_` held.
  // False when a read failed.
  bool DrainTun();
  // After a TUN write: the host's answers to the written packets, taken at once by the writing
  // task unless another task is reading the TUN.
  void TakeAnswers();
  // Where one packet from the host goes; staged with Stage. Called with `tunRead_` held.
  virtual void RouteFromTun(std::span<uint8_t> pkt) = 0;
  // A copy of `payload` sealed and sent (probe replies, echo replies, keepalives).
  base::Status SendPayload(const Target& to, Bytes payload);
  base::Status Transmit(const Target& to, Bytes datagram);
  // WireGuard's keepalives to the keyed peers of `peers`: the passive one KeepaliveTimeout after
  // the first data received since our last send, and the persistent one when nothing was sent
  // for `every` seconds (0: each peer's own keepalive setting).
  void Keepalives(const std::vector<std::shared_ptr<Peer>>& peers, int64_t now, int64_t every);
  // A time no deadline reaches.
  static constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
  // When `p` next owes one of those keepalives (at or before `now`: it does now); kNever for a
  // peer without keys or endpoint. Under mu_.
  int64_t KeepaliveAtLocked(const Peer& p, int64_t now, int64_t every) const;
  // The earliest of that for `peers`. Under mu_.
  int64_t NextKeepaliveLocked(const std::vector<std::shared_ptr<Peer>>& peers, int64_t now,
                              int64_t every) const;
  // The timer task's sleep, ms, when the next thing it knows of falls due at `due`: whole
  // seconds, at least one, a second while the index trace is on, and never so long that traffic
  // arriving meanwhile could make a keepalive or rekey late. A change of the peers from outside
  // wakes the task instead.
  int TimerSleepMs(int64_t due, int64_t now) const;

  // One received datagram: unwrapped, then a handshake message or transport data.
  void HandleDatagram(std::span<uint8_t> dgram, const Endpoint& src);
  // Several datagrams of one receive call, handled in order; the codec unwraps them together,
  // which makes their header masks in one pass. `srcs[i]` is where `dgrams[i]` came from.
  void HandleDatagrams(std::span<const std::span<uint8_t>> dgrams, std::span<const Endpoint> srcs,
                       const Codec* c);
  // What the receive path looked up for the last data message of a batch: the following ones
  // with the same index (nearly all of them under load) skip the session lock, the index table
  // and the reference counts that the tasks of both directions would otherwise pass between
  // their cores for every packet.
  struct RxPeer {
    uint32_t idx = 0;
    bool known = false;  // idx was looked up; from.kp is null when it belongs to no keypair
    Target from;
    std::shared_ptr<const std::vector<Prefix>> allowed;
    bool trust = false;  // the sender is a trusted source: no inner source check
    int64_t now = 0;     // the batch's time
  };
  // An unwrapped message of the given type.
  void HandleMessage(std::span<uint8_t> msg, uint32_t type, const Endpoint& src, const Codec* c,
                     RxPeer& last);
  void HandleInit(Bytes msg, const Endpoint& src, const Codec* c);
  void HandleData(std::span<uint8_t> msg, const Endpoint& src, RxPeer& last);
  // A part of a batch made only of data messages to one keypair (the common case under load),
  // opened by this task and the open helper together, then taken on in arrival order; false,
  // with nothing done, when the part does not qualify or another task is sharing already.
  bool HandleDataShared(std::span<const std::span<uint8_t>> msgs,
                        std::span<const Endpoint* const> srcs, RxPeer& last);
  // Looks up the peer and keypair of index `idx` into `last` unless it already holds them.
  void Resolve(uint32_t idx, const Endpoint& src, Bytes msg, RxPeer& last);
  // A message that could not be opened or was replayed: counted, traced, warned about.
  void DecodeFailed(const Target& from, Bytes msg, const base::Error& err);
  // An opened message from `last.from`: statistics, the endpoint, probes, answers, the inner
  // source check, the TUN.
  void Deliver(Bytes msg, std::span<uint8_t> plain, const Endpoint& src, RxPeer& last);
  void HandleBFD(const std::shared_ptr<Peer>& peer, const std::shared_ptr<Keypair>& kp,
                 const BFDMarker& m, const Endpoint& src);

  // The initiator's side of the handshake. Whether `p` needs one now: nothing pending, no
  // keypair to send with, or one due for renewal; marks the attempt when it does. Under mu_.
  bool HandshakeDueLocked(Peer& p, int64_t now, bool* keyed);
  // When that next holds for `p`, sending with `kp` (its SendKeypair; null: none); at or before
  // `now` when it holds now. Under mu_.
  int64_t HandshakeAtLocked(const Peer& p, const Keypair* kp, int64_t now) const;
  // Sends an initiation to `p`: to its forced endpoint, else to its current one when keyed,
  // else to the next of `cands` in turn (junk, when the codec asks for it, to the first).
  void Initiate(const std::shared_ptr<Peer>& p, const std::vector<Endpoint>& cands, bool keyed);
  // Whether a send to a peer is worth a warning: `err` (null: the send went through) fails
  // for another cause than `last`, the peer's last failure, which it then becomes. Takes mu_.
  bool NewSendFailure(std::string& last, const base::Error* err);
  // DH(own, remote) for an initiation to `p`, kept on the peer; takes mu_.
  base::Result<wg::Key> StaticSharedWith(Peer& p, const wg::Key& own_priv, const wg::Key& own_pub,
                                         const wg::Key& remote);
  // A response to one of our initiations: the answering peer's new keypair, confirmed at once.
  void OnResponse(Bytes msg, const Endpoint& src, const Codec* c);

  // Session-specific steps.
  // Answers a decrypted packet itself (true) instead of delivering it to the TUN. `to` holds the
  // sender and the endpoint its packet came from; the socket is the session's choice.
  virtual bool AnswerSelf(const Target& to, std::span<uint8_t> plain) = 0;
  // The socket towards `peer` (null: the main socket). Called under mu_.
  virtual std::shared_ptr<UdpSocket> SocketFor(const Peer& peer) = 0;

  // Bookkeeping under mu_.
  void AddKeypair(const std::shared_ptr<Peer>& p, std::unique_ptr<wg::TransportKeys> keys,
                  int64_t now, bool initiator, const char* reason);
  void Prune(const std::shared_ptr<Peer>& p, int64_t now);
  void PruneAll(int64_t now);
  void DropIndexes(const Peer& p);
  // Whether a local index is taken; asked, outside mu_, while a handshake draws a new one. Takes
  // mu_. Virtual so that a test can change the peers right in that window.
  virtual bool IndexInUse(uint32_t idx);
  // Rebuilds `routes_` from the allowed networks of `ordered`; ties go to the earlier peer.
  void RebuildRoutes(const std::vector<std::shared_ptr<Peer>>& ordered);

  // Index-table tracing (trace.cpp). TraceIndexSet, TraceData and MaybeDumpIndex's dump run
  // under mu_; MaybeDumpIndex takes it itself and also rereads the switches.
  void TraceIndexSet(uint32_t idx, const std::string& key, const char* reason);
  void TraceData(const Endpoint& src, Bytes msg, const Peer* p, size_t byindex_n);
  void TraceDecodeError(const Peer& p, Bytes msg, int64_t now);
  void MaybeDumpIndex(int64_t now);

  void Spawn(std::function<void()> fn) { threads_.emplace_back(std::move(fn)); }
  // Stops and joins every task, runs `drain` (a session's own stages), then ends the shared
  // stages in the order data flows through them; the devices stay open.
  void StopTasks(const std::function<void()>& drain = {});

  const std::string tag_;  // log prefix: "server" or "dp"
  const Timers t_;
  std::unique_ptr<Tun> tun_;
  std::unique_ptr<TunWriter> writer_;  // used by the receive task only; flushed per batch
  std::unique_ptr<Handoff<SendBatch>> sender_;
  // The send stage's helper for long batches, and a sealing lane for each of the two (used by
  // the send stage only).
  std::unique_ptr<CoWorker> sealHelper_;
  std::array<wg::SealLane, 2> sealLanes_;
  // The same for opening: the helper, a lane for each of the two, and who is sharing now (the
  // receiving tasks of a session may differ from batch to batch).
  std::unique_ptr<CoWorker> openHelper_;
  std::array<wg::OpenLane, 2> openLanes_;
  std::mutex openShare_;
  UdpSocket udp_;
  // The interface's own key pair; a hub takes a new one in place, so it is swapped whole.
  struct StaticKeys {
    wg::Key priv{}, pub{};
  };
  std::shared_ptr<const StaticKeys> Static() const { return static_.load(); }
  void SetStatic(const wg::Key& priv, const wg::Key& pub) {
    static_.store(std::make_shared<const StaticKeys>(StaticKeys{priv, pub}));
  }
  EventFd stop_;
  EventFd sourcesChanged_;
  std::atomic<uint64_t> sourcesGen_{0};
  std::atomic<bool> run_{true};
  Metrics& m_ = Metrics::Get();

  std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<Peer>> peers_;  // by Base64 key
  std::unordered_map<uint32_t, std::shared_ptr<Peer>> byIndex_;
  std::shared_ptr<const Routes> routes_ = std::make_shared<Routes>();

  // Whoever holds `tunRead_` reads the TUN, so that packets from the host keep their order.
  std::mutex tunRead_;
  std::vector<uint8_t> frame_ = std::vector<uint8_t>(kMaxFrame);       // tunRead_
  std::vector<uint8_t> segment_ = std::vector<uint8_t>(kMaxFrame);     // tunRead_
  std::unique_ptr<SendBatch> staged_ = std::make_unique<SendBatch>();  // tunRead_
  // The codec for a burst of packets read from the TUN, loaded once per burst.
  std::shared_ptr<const Codec> burstCodec_;  // tunRead_

  IndexTrace trace_;
  LogEvery decodeWarn_{std::chrono::seconds(5)};
  LogEvery routeWarn_{std::chrono::seconds(5)};
  LogEvery tunWarn_{std::chrono::seconds(5)};
  // Initiations that pass mac1 and still fail: anyone who knows our public key can send them.
  LogEvery initWarn_{std::chrono::seconds(5)};

 private:
  std::atomic<std::shared_ptr<const Codec>> codec_;
  std::atomic<std::shared_ptr<const StaticKeys>> static_{std::make_shared<const StaticKeys>()};
  std::vector<std::thread> threads_;
};

}  // namespace tarnvelle::userspace
