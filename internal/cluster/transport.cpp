// Records over the byte connections: their framing, and the transport that carries the node's
// messages to its peers and reads those that arrive.
#include "cluster/transport.h"

#include <fmt/ranges.h>

#include <cstring>

#include "base/text.h"
#include "cluster/transport_internal.h"
#include "logx/logx.h"

namespace tarnvelle::cluster {

using namespace transport;

namespace {

using namespace std::chrono_literals;

// Records waiting for one peer; beyond this the peer is too slow and new records are dropped
// (Raft sends them again).
constexpr size_t kPeerQueueBytes = 64u << 20;
// Records sent together in one write, at most.
constexpr size_t kSendBatchBytes = 4u << 20;
// A dialled stream that has heard nothing back for this long after a write ended is replaced.
constexpr auto kSilentPeer = 3s;
// The accepting side's sign of life to the dialling side, at most this often.
constexpr std::chrono::nanoseconds kPingEvery = 500ms;
// The pause before dialling a peer again after a failed dial or a stream that failed before
// anything came back; it doubles with each such failure in a row, up to the ceiling. The ceiling
// stays under the election timeout: a member that comes back must hear its leader again before
// it stands for election and unseats it.
constexpr std::chrono::nanoseconds kRedialFirst = 100ms;
constexpr std::chrono::nanoseconds kRedialMax = 400ms;

}  // namespace

// ---- records ----

std::string FrameRecord(std::string_view payload) {
  std::string out(8 + payload.size(), '\0');
  uint64_t n = payload.size();
  for (int i = 0; i < 8; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  std::memcpy(out.data() + 8, payload.data(), payload.size());
  return out;
}

base::Result<std::string> ReadRecord(RaftConn& c, uint64_t max) {
  unsigned char hdr[8];
  if (auto st = c.ReadFull(reinterpret_cast<char*>(hdr), 8); !st) return base::Fail(st.error());
  uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n |= static_cast<uint64_t>(hdr[i]) << (8 * i);
  if (n > max) return base::Failf("raft: record of {} bytes is over the limit of {}", n, max);
  // The header is only a claim: the buffer grows with the bytes that really arrive, so a peer
  // cannot make this member reserve a gigabyte with eight bytes.
  constexpr uint64_t kPiece = 1 << 16;
  std::string out;
  while (out.size() < n) {
    const size_t at = out.size();
    const size_t take = static_cast<size_t>(std::min(n - at, kPiece));
    out.resize(at + take);
    if (auto st = c.ReadFull(out.data() + at, take); !st) return base::Fail(st.error());
  }
  return out;
}

uint64_t RaftServerID(std::string_view name) {
  const uint64_t h = base::Fnv1a64(name);
  return h == 0 ? 1 : h;  // 0 is no server's
}

// ---- network transport ----

// The servers that left the configuration, as every accepted connection reads them. Only a
// server once seen in a configuration can leave: a member whose stream opens before this
// member's configuration names it is still being added, and the leader's configuration, which
// it answers, may be ahead of this one.
struct RaftNetTransport::Departures {
  std::atomic<uint64_t> generation{0};  // moves with every change of `left`
  std::mutex mu;
  std::set<uint64_t> seen;
  std::set<uint64_t> left;

  // Those of `names` that have not left.
  std::vector<std::string> Staying(const std::vector<std::string>& names) {
    std::vector<std::string> out;
    std::lock_guard lk(mu);
    for (const auto& n : names) {
      if (!left.contains(RaftServerID(n))) out.push_back(n);
    }
    return out;
  }
};

struct RaftNetTransport::Peer {
  std::string addr;
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::string> q;
  size_t bytes = 0;
  bool closed = false;
  std::shared_ptr<RaftConn> conn;
  std::thread th;  // runs `PeerLoop`
  std::atomic<bool> done{false};

  // Ends the task: what waits is dropped, a dial or a write under way fails or is closed.
  // REQUIRES: `mu` not held.
  void End() {
    std::lock_guard lk(mu);
    closed = true;
    q.clear();
    bytes = 0;
    if (conn) conn->Close();
    cv.notify_all();
  }
};

RaftNetTransport::RaftNetTransport(std::shared_ptr<RaftStreamLayer> layer)
    : layer_(std::move(layer)), departures_(std::make_shared<Departures>()) {}

RaftNetTransport::~RaftNetTransport() { Close(); }

void RaftNetTransport::Start(RaftRecordHandler h) {
  std::lock_guard lk(mu_);
  handler_ = std::move(h);
  accept_ = std::thread([this] { AcceptLoop(); });
}

void RaftNetTransport::AcceptLoop() {
  for (;;) {
    auto c = layer_->Accept();
    if (!c) return;
    std::lock_guard lk(mu_);
    if (closed_) {
      (*c)->Close();
      return;
    }
    std::erase_if(inbound_, [](const auto& p) { return p.use_count() == 1; });
    std::erase_if(readers_, [](Reader& r) {
      if (!r.done->load()) return false;
      r.th.join();
      return true;
    });
    inbound_.push_back(*c);
    auto done = std::make_shared<std::atomic<bool>>(false);
    readers_.push_back({std::thread([this, conn = *c, done] {
                          ReadLoop(conn);
                          done->store(true);
                        }),
                        done});
  }
}

// Cuts the records out of an accepted connection's data, on the connection's reader task.
struct RaftNetTransport::RecordCutter {
  std::mutex mu;  // held while a block is cut; `live` ends the hand-over for good
  bool live = true;
  RaftRecordHandler handler;
  std::vector<std::string> names;    // whom the caller's identity named when the stream opened
  std::vector<std::string> senders;  // those of them the configuration has not dropped
  std::shared_ptr<Departures> departures;
  uint64_t generation = 0;  // of the departures `senders` were taken from; none left at 0
  std::weak_ptr<RaftConn> conn;
  std::string buf;
  int64_t last_ping = 0;
  std::optional<std::string> error;

  // Takes the senders anew when the configuration has dropped someone; false, with the stream's
  // error set, once it carries nobody's messages. REQUIRES: `mu` held.
  bool Follow() {
    // Read before the lookup: a change during it is looked up at the next call.
    if (const uint64_t g = departures->generation.load(); g != generation) {
      generation = g;
      senders = departures->Staying(names);
    }
    if (!senders.empty() || names.empty()) return true;
    error = "raft: the stream's callers left the configuration";
    return false;
  }

  void Feed(std::string data) {
    std::lock_guard lk(mu);
    if (!live || error) return;
    if (buf.empty()) {
      buf = std::move(data);
    } else {
      buf += data;
    }
    // Tell the dialling side that its data arrive, also in the middle of a long record, so its
    // silence check sees a live stream; a ping now and then is enough for that.
    if (const int64_t now = NowNs(); now - last_ping >= kPingEvery.count()) {
      last_ping = now;
      if (auto c = conn.lock()) c->TryPing();
    }
    size_t at = 0;
    std::vector<std::string> recs;
    while (buf.size() - at >= 8) {
      uint64_t n = 0;
      for (int i = 0; i < 8; ++i)
        n |= static_cast<uint64_t>(static_cast<uint8_t>(buf[at + i])) << (8 * i);
      if (n > kMaxRecord) {
        // The buffer only ever holds bytes that arrived, so the claim alone reserves nothing.
        error = fmt::format("raft: record of {} bytes is over the limit of {}", n, kMaxRecord);
        break;
      }
      if (buf.size() - at - 8 < n) break;
      recs.push_back(buf.substr(at + 8, n));
      at += 8 + n;
    }
    buf.erase(0, at);
    if (!recs.empty() && Follow()) handler(senders, std::move(recs));
    if (error) {
      if (auto c = conn.lock()) c->Close();
    }
  }
};

void RaftNetTransport::ReadLoop(std::shared_ptr<RaftConn> c) {
  auto cut = std::make_shared<RecordCutter>();
  cut->handler = handler_;
  cut->names = c->Senders();
  cut->senders = cut->names;
  cut->departures = departures_;
  cut->conn = c;
  c->OnData([cut](std::string data) { cut->Feed(std::move(data)); });
  // The reader task does the work; this one watches that the peer still sends.
  const auto idle = RaftReadIdleLimit();
  std::string why = "EOF";
  for (;;) {
    {
      // A stream whose callers all left ends also when it sends nothing more.
      std::lock_guard lk(cut->mu);
      if (cut->error || !cut->Follow()) {
        why = *cut->error;
        break;
      }
    }
    if (idle > 0ns && NowNs() - c->LastRecv() > idle.count()) {
      why = fmt::format("raft: нет данных за {} — соединение считается мёртвым",
                        base::FormatDuration(idle));
      break;
    }
    if (c->WaitClosedFor(kReadRecheck)) break;
  }
  {
    std::lock_guard lk(cut->mu);
    cut->live = false;
    if (cut->error) why = *cut->error;
  }
  {
    std::lock_guard lk(mu_);
    if (!closed_) logx::Debugf("raft: inbound stream ended: %v", why);
  }
  c->Close();
}

bool RaftNetTransport::Send(const std::string& addr, std::string record) {
  std::shared_ptr<Peer> p;
  {
    std::lock_guard lk(mu_);
    if (closed_) return false;
    if (!ended_.empty()) ReapPeersLocked();
    auto& slot = peers_[addr];
    if (!slot) {
      slot = std::make_shared<Peer>();
      slot->addr = addr;
      slot->th = std::thread([this, peer = slot] {
        PeerLoop(peer);
        peer->done = true;
      });
    }
    p = slot;
  }
  std::lock_guard lk(p->mu);
  // A peer ended since it was looked up sends nothing more.
  if (p->closed) return false;
  if (p->bytes + record.size() > kPeerQueueBytes && !p->q.empty()) return false;
  p->bytes += record.size();
  p->q.push_back(std::move(record));
  p->cv.notify_one();
  return true;
}

void RaftNetTransport::PeerLoop(std::shared_ptr<Peer> p) {
  // The first write on the current stream after which nothing came back: when it began and
  // when it ended (0: none waits). The receiver pings at most every kPingEvery, so a frame
  // heard up to that long before the write began may already be its answer.
  int64_t unanswered_from = 0;
  int64_t unanswered_end = 0;
  // A peer that refuses us (a pin that does not match, a front that turns a non-member away)
  // would otherwise cost a new connection per record; a stream that was answered proves the
  // peer reachable and starts the pauses again.
  std::chrono::nanoseconds pause{0};  // the last pause of the failures in a row, 0: none
  int64_t redial_at = 0;
  auto back_off = [&] {
    pause = pause.count() == 0 ? kRedialFirst : std::min(2 * pause, kRedialMax);
    redial_at = NowNs() + pause.count();
  };
  auto drop_stream = [&](const std::shared_ptr<RaftConn>& c) {
    c->Close();
    {
      std::lock_guard lk(p->mu);
      if (p->conn == c) p->conn.reset();
    }
    if (!c->Heard()) {
      back_off();
    } else {
      pause = std::chrono::nanoseconds(0);
      redial_at = 0;
    }
  };
  for (;;) {
    std::string rec;
    std::shared_ptr<RaftConn> conn;
    {
      std::unique_lock lk(p->mu);
      p->cv.wait(lk, [&] { return p->closed || !p->q.empty(); });
      if (p->closed) break;
      // Every record that waits goes out in one write: records carry their own length, and a
      // burst of appends then costs one round on the stream instead of one each.
      rec = std::move(p->q.front());
      p->q.pop_front();
      while (!p->q.empty() && rec.size() + p->q.front().size() <= kSendBatchBytes) {
        rec += p->q.front();
        p->q.pop_front();
      }
      p->bytes = 0;
      for (const auto& r : p->q) p->bytes += r.size();
      conn = p->conn;
    }
    if (conn && conn->WaitClosedFor(std::chrono::nanoseconds(0))) {
      // The peer ended the stream (it stopped or restarted) while it stood idle: a record
      // written there would be lost, and Raft waits a whole timeout before it sends a vote again.
      drop_stream(conn);
      conn.reset();
    }
    if (conn && unanswered_end > 0 && conn->LastRecv() >= unanswered_from - kPingEvery.count()) {
      unanswered_end = 0;
    }
    if (conn && unanswered_end > 0 &&
        NowNs() - unanswered_end > std::chrono::nanoseconds(kSilentPeer).count()) {
      // The receiving side answers arriving data with an empty frame; a stream that has stayed
      // silent that long after a write leads nowhere (the peer went away without ending it).
      // An idle stream is not silent: it was not asked anything.
      logx::Debugf("raft: stream to %s is silent — dialling anew", p->addr);
      drop_stream(conn);
      conn.reset();
    }
    if (!conn && NowNs() < redial_at) {
      // Not connected while the pause lasts: what waits is dropped, Raft resends.
      std::lock_guard lk(p->mu);
      p->q.clear();
      p->bytes = 0;
      continue;
    }
    if (!conn) {
      auto c = layer_->Dial(p->addr, std::chrono::milliseconds(0));
      if (!c) {
        logx::Debugf("raft: dial %s: %v", p->addr, c.error());
        back_off();
        // The peer is unreachable: drop what waits for it, Raft resends.
        std::lock_guard lk(p->mu);
        p->q.clear();
        p->bytes = 0;
        continue;
      }
      conn = *c;
      std::lock_guard lk(p->mu);
      if (p->closed) {
        conn->Close();
        break;
      }
      p->conn = conn;
      unanswered_end = 0;
    }
    const int64_t began = NowNs();
    if (auto w = conn->Write(rec); !w) {
      logx::Debugf("raft: send to %s: %v", p->addr, w.error());
      drop_stream(conn);
      continue;
    }
    if (unanswered_end == 0 && conn->LastRecv() < began - kPingEvery.count()) {
      unanswered_from = began;
      unanswered_end = NowNs();
    }
  }
  std::shared_ptr<RaftConn> last;
  {
    std::lock_guard lk(p->mu);
    last = std::move(p->conn);
  }
  if (last) last->Close();
}

void RaftNetTransport::RecreateStreams() {
  std::vector<std::shared_ptr<RaftConn>> old;
  {
    std::lock_guard lk(mu_);
    for (auto& [_, p] : peers_) {
      std::lock_guard pl(p->mu);
      if (p->conn) old.push_back(std::move(p->conn));
      p->conn.reset();
    }
  }
  for (auto& c : old) c->Close();
}

void RaftNetTransport::KeepPeers(const std::set<std::string>& addrs) {
  std::lock_guard lk(mu_);
  if (closed_) return;
  for (auto it = peers_.begin(); it != peers_.end();) {
    if (addrs.contains(it->first)) {
      ++it;
      continue;
    }
    logx::Debugf("raft: %s is no member's address any more — its stream ends", it->first);
    it->second->End();
    ended_.push_back(std::move(it->second));
    it = peers_.erase(it);
  }
  ReapPeersLocked();
}

void RaftNetTransport::KeepServers(const std::set<uint64_t>& ids) {
  if (ids.empty()) return;
  {
    std::lock_guard lk(departures_->mu);
    departures_->seen.insert(ids.begin(), ids.end());
    std::set<uint64_t> left;
    for (uint64_t id : departures_->seen) {
      if (!ids.contains(id)) left.insert(id);
    }
    if (left == departures_->left) return;
    departures_->left = std::move(left);
    ++departures_->generation;
  }
  // A stream that no longer carries anybody's messages ends now rather than at its next block.
  std::vector<std::shared_ptr<RaftConn>> gone;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    for (const auto& c : inbound_) {
      if (!c->Senders().empty() && departures_->Staying(c->Senders()).empty()) gone.push_back(c);
    }
  }
  for (const auto& c : gone) {
    logx::Debugf("raft: the stream of [%s] ends — they left the configuration",
                 fmt::format("{}", fmt::join(c->Senders(), " ")));
    c->Close();
  }
}

void RaftNetTransport::ReapPeersLocked() {
  // A task that is still in a dial or a write is joined at a later call, never waited for: the
  // callers send for the Raft loop.
  std::erase_if(ended_, [](const std::shared_ptr<Peer>& p) {
    if (!p->done) return false;
    p->th.join();
    return true;
  });
}

void RaftNetTransport::Close() {
  std::vector<std::shared_ptr<Peer>> peers;
  std::vector<std::shared_ptr<RaftConn>> inbound;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    for (auto& [_, p] : peers_) peers.push_back(std::move(p));
    peers_.clear();
    for (auto& p : ended_) peers.push_back(std::move(p));
    ended_.clear();
    inbound = std::move(inbound_);
  }
  for (auto& p : peers) p->End();
  // Wakes the accept loop; the layer itself is closed again by its owner.
  layer_->Close();
  for (auto& c : inbound) c->Close();
  std::vector<Reader> readers;
  std::thread accept;
  {
    std::lock_guard lk(mu_);
    accept = std::move(accept_);
  }
  // The accept loop ends first, so the readers' list no longer changes.
  if (accept.joinable()) accept.join();
  for (auto& p : peers) p->th.join();
  {
    std::lock_guard lk(mu_);
    readers = std::move(readers_);
  }
  for (auto& r : readers) r.th.join();
}

}  // namespace tarnvelle::cluster
