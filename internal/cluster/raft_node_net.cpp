// The Raft member's messages to and from its peers: the sends of a turn, gathered per peer, and
// the messages that arrive, handed to the library.
#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cluster/raft_node_internal.h"

namespace tarnvelle::cluster {

using namespace raftnode;

int RaftNode::Core::IoSend(struct raft_io* io, struct raft_io_send* req,
                           const struct raft_message* m, raft_io_send_cb cb) {
  Core* c = Of(io);
  const std::string addr = m->server_address ? m->server_address : "";
  auto it = std::find_if(c->out_q.begin(), c->out_q.end(),
                         [&](const OutAppend& o) { return o.addr == addr; });
  if (m->type == RAFT_IO_APPEND_ENTRIES && !addr.empty()) {
    const auto& p = m->append_entries;
    if (it != c->out_q.end() && it->m.append_entries.term == p.term &&
        it->m.append_entries.prev_log_index + it->entries.size() == p.prev_log_index) {
      it->entries.insert(it->entries.end(), p.entries, p.entries + p.n_entries);
      it->m.append_entries.leader_commit =
          std::max(it->m.append_entries.leader_commit, p.leader_commit);
      it->reqs.emplace_back(req, cb);
      return 0;
    }
    if (it != c->out_q.end()) {
      c->SendAppend(*it);
      c->out_q.erase(it);
    }
    // The entries stay the library's until the completion, which follows the send.
    OutAppend o{addr, *m, {p.entries, p.entries + p.n_entries}, {{req, cb}}};
    c->out_q.push_back(std::move(o));
    return 0;
  }
  // Whatever waits for this peer goes first.
  if (it != c->out_q.end()) {
    c->SendAppend(*it);
    c->out_q.erase(it);
  }
  c->SendNow(addr, *m, {{req, cb}});
  return 0;
}

void RaftNode::Core::SendNow(
    const std::string& addr, const struct raft_message& m,
    const std::vector<std::pair<struct raft_io_send*, raft_io_send_cb>>& reqs) {
  std::string rec = FrameRecord(EncodeMessage(m, self_id, self_addr, self_name));
  const bool ok = !addr.empty() && tr->Send(addr, std::move(rec));
  for (const auto& [req, cb] : reqs) {
    Defer([req, cb, ok] {
      if (cb) cb(req, ok ? 0 : RAFT_NOCONNECTION);
    });
  }
}

void RaftNode::Core::SendAppend(OutAppend& o) {
  o.m.append_entries.entries = o.entries.data();
  o.m.append_entries.n_entries = static_cast<unsigned>(o.entries.size());
  SendNow(o.addr, o.m, o.reqs);
}

void RaftNode::Core::FlushSends() {
  for (auto& o : out_q) SendAppend(o);
  out_q.clear();
}

void RaftNode::Core::Deliver(WireMsg m) {
  if (!inited || closing || recv_cb == nullptr) return;
  Learn(m.from_id, m.from_name);
  struct raft_message msg {};
  msg.type = m.type;
  msg.server_id = m.from_id;
  msg.server_address = m.from_addr.c_str();
  switch (m.type) {
    case RAFT_IO_REQUEST_VOTE:
      msg.request_vote = {m.a, m.b, m.c, m.d, m.f1 != 0, m.f2 != 0};
      // The library refuses every vote while it still knows a leader, however long that
      // leader has been silent, so a candidate that times out first is refused by the other
      // followers until their own timers run out too, and their candidacies split the votes:
      // a lost leader took seconds to replace. The protocol's own rule is narrower: a vote is
      // refused only within the minimum election timeout of hearing from the leader.
      if (!msg.request_vote.disrupt_leader && LeaderSilent()) {
        msg.request_vote.disrupt_leader = true;
      }
      break;
    case RAFT_IO_REQUEST_VOTE_RESULT:
      msg.request_vote_result.term = m.a;
      msg.request_vote_result.vote_granted = m.f1 != 0;
      msg.request_vote_result.pre_vote = static_cast<raft_tribool>(m.f2 <= 2 ? m.f2 : 0);
      break;
    case RAFT_IO_APPEND_ENTRIES: {
      auto& p = msg.append_entries;
      p.term = m.a;
      p.prev_log_index = m.b;
      p.prev_log_term = m.c;
      p.leader_commit = m.d;
      p.n_entries = static_cast<unsigned>(m.entries.size());
      p.entries = nullptr;
      if (!m.entries.empty()) {
        p.entries =
            static_cast<struct raft_entry*>(raft_calloc(m.entries.size(), sizeof(raft_entry)));
        if (p.entries == nullptr) return;
        // All entries of one message live in one batch: on the paths where the library drops
        // a message it frees the first entry's batch only.
        size_t total = 0;
        for (const auto& e : m.entries) total += e.data.size();
        auto* batch = static_cast<char*>(raft_malloc(total == 0 ? 1 : total));
        if (batch == nullptr) {
          raft_free(p.entries);
          return;
        }
        size_t off = 0;
        for (size_t i = 0; i < m.entries.size(); ++i) {
          const auto& data = m.entries[i].data;
          std::memcpy(batch + off, data.data(), data.size());
          p.entries[i].term = m.entries[i].term;
          p.entries[i].type = m.entries[i].type;
          p.entries[i].buf.base = batch + off;
          p.entries[i].buf.len = data.size();
          p.entries[i].batch = batch;
          off += data.size();
        }
      }
      MarkContact(m.d);
      break;
    }
    case RAFT_IO_APPEND_ENTRIES_RESULT:
      msg.append_entries_result = {m.a, m.b, m.c};
      break;
    case RAFT_IO_INSTALL_SNAPSHOT: {
      auto& p = msg.install_snapshot;
      p.term = m.a;
      p.last_index = m.b;
      p.last_term = m.c;
      p.conf_index = m.d;
      if (ToRaftConf(m.conf, &p.conf) != 0) return;
      p.data.base = RaftCopy(m.data);
      p.data.len = m.data.size();
      MarkContact();
      break;
    }
    case RAFT_IO_TIMEOUT_NOW:
      msg.timeout_now = {m.a, m.b, m.c};
      break;
    default:
      return;
  }
  recv_cb(&io, &msg);
}

void RaftNode::Core::MarkContact(std::optional<uint64_t> commit) {
  std::lock_guard lk(st_mu);
  last_contact = SteadyMs();
  if (commit) leader_commit = std::max(leader_commit.value_or(0), *commit);
}

bool RaftNode::Core::LeaderSilent() {
  if (raft_state(&r) != RAFT_FOLLOWER) return false;
  std::lock_guard lk(st_mu);
  return last_contact < 0 || SteadyMs() - last_contact >= static_cast<int64_t>(election_ms);
}
}  // namespace tarnvelle::cluster
