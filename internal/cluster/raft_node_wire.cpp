// The Raft messages as they travel between members, and the configurations in the library's form
// and in the member's own.
#include <string>
#include <vector>

#include "cluster/raft_log.h"
#include "cluster/raft_node_internal.h"
#include "cluster/raft_wire.h"

namespace tarnvelle::cluster::raftnode {

namespace {

// Leads each record and is compared before the other fields are interpreted, so a change to the
// order or width of any field in EncodeMessage needs the same change in DecodeMessage and a new
// number here.
constexpr uint8_t kWireVersion = 1;

}  // namespace

// Copies the library's array into values that own their strings. A null address becomes "", since
// a std::string must not be built from a null pointer.
std::vector<RaftStoredServer> FromRaftConf(const struct raft_configuration& c) {
  std::vector<RaftStoredServer> out;
  for (unsigned i = 0; i < c.n; ++i) {
    out.push_back(
        {c.servers[i].id, c.servers[i].address ? c.servers[i].address : "", c.servers[i].role});
  }
  return out;
}

// Initialises `c` without releasing what it held, so pass one that owns nothing. On 0 the caller
// owns the result and must close it. On an error, such as a duplicate ID, the servers added so far
// are already freed here and the library's code is returned.
int ToRaftConf(const std::vector<RaftStoredServer>& servers, struct raft_configuration* c) {
  raft_configuration_init(c);
  for (const auto& s : servers) {
    int rv = raft_configuration_add(c, s.id, s.address.c_str(), s.role);
    if (rv != 0) {
      raft_configuration_close(c);
      return rv;
    }
  }
  return 0;
}

std::string EncodeMessage(const struct raft_message& m, uint64_t self, const std::string& addr,
                          const std::string& name) {
  WireWriter w;
  w.U8(kWireVersion);
  w.U16(m.type);
  w.U64(self);
  w.Bytes(addr);
  w.Bytes(name);
  switch (m.type) {
    case RAFT_IO_REQUEST_VOTE: {
      const auto& p = m.request_vote;
      w.U64(p.term);
      w.U64(p.candidate_id);
      w.U64(p.last_log_index);
      w.U64(p.last_log_term);
      w.U8(p.disrupt_leader);
      w.U8(p.pre_vote);
      break;
    }
    case RAFT_IO_REQUEST_VOTE_RESULT: {
      const auto& p = m.request_vote_result;
      w.U64(p.term);
      w.U8(p.vote_granted);
      // Sent as its number rather than reduced to true or false; it arrives in `f2`.
      w.U8(static_cast<uint8_t>(p.pre_vote));
      break;
    }
    case RAFT_IO_APPEND_ENTRIES: {
      const auto& p = m.append_entries;
      w.U64(p.term);
      w.U64(p.prev_log_index);
      w.U64(p.prev_log_term);
      w.U64(p.leader_commit);
      // The count goes ahead of the entries because DecodeMessage loops on it.
      w.U32(p.n_entries);
      for (unsigned i = 0; i < p.n_entries; ++i) {
        w.U64(p.entries[i].term);
        w.U16(p.entries[i].type);
        w.Bytes(std::string_view(static_cast<const char*>(p.entries[i].buf.base),
                                 p.entries[i].buf.len));
      }
      break;
    }
    case RAFT_IO_APPEND_ENTRIES_RESULT: {
      const auto& p = m.append_entries_result;
      w.U64(p.term);
      w.U64(p.rejected);
      w.U64(p.last_log_index);
      break;
    }
    case RAFT_IO_INSTALL_SNAPSHOT: {
      const auto& p = m.install_snapshot;
      w.U64(p.term);
      w.U64(p.last_index);
      w.U64(p.last_term);
      w.U64(p.conf_index);
      w.Bytes(EncodeServers(FromRaftConf(p.conf)));
      w.Bytes(std::string_view(static_cast<const char*>(p.data.base), p.data.len));
      break;
    }
    case RAFT_IO_TIMEOUT_NOW: {
      const auto& p = m.timeout_now;
      w.U64(p.term);
      w.U64(p.last_log_index);
      w.U64(p.last_log_term);
      break;
    }
    // Any other type leaves with the sender's header alone, and DecodeMessage refuses it as
    // unknown.
    default:
      break;
  }
  return w.Take();
}

// Reads in exactly the order EncodeMessage writes. `a` to `d` take a message's 64-bit numbers in
// turn, with the term in `a`: for a vote request `b` is the candidate, `c` and `d` its last log
// index and term.
base::Result<WireMsg> DecodeMessage(std::string_view rec) {
  WireReader r(rec);
  WireMsg m;
  if (r.U8() != kWireVersion) return base::Fail("raft: unknown record version");
  m.type = r.U16();
  m.from_id = r.U64();
  m.from_addr = std::string(r.Bytes());
  m.from_name = std::string(r.Bytes());
  switch (m.type) {
    case RAFT_IO_REQUEST_VOTE:
      m.a = r.U64();
      m.b = r.U64();
      m.c = r.U64();
      m.d = r.U64();
      m.f1 = r.U8();
      m.f2 = r.U8();
      break;
    case RAFT_IO_REQUEST_VOTE_RESULT:
      m.a = r.U64();
      m.f1 = r.U8();
      m.f2 = r.U8();
      break;
    case RAFT_IO_APPEND_ENTRIES: {
      m.a = r.U64();
      m.b = r.U64();
      m.c = r.U64();
      m.d = r.U64();
      uint32_t n = r.U32();
      // The count comes from the sender, so the loop also ends once a read fails. With n = 3 and
      // data for one entry, the second pass fails, still pushes its entry, and the third never
      // runs; the check after the switch then rejects the whole message.
      for (uint32_t i = 0; i < n && r.Ok(); ++i) {
        RaftStoredEntry e;
        e.term = r.U64();
        e.type = r.U16();
        e.data = std::string(r.Bytes());
        m.entries.push_back(std::move(e));
      }
      break;
    }
    // Both carry three numbers: `b` and `c` are the rejected and last log index in a result, the
    // last log index and term in a timeout-now.
    case RAFT_IO_APPEND_ENTRIES_RESULT:
    case RAFT_IO_TIMEOUT_NOW:
      m.a = r.U64();
      m.b = r.U64();
      m.c = r.U64();
      break;
    case RAFT_IO_INSTALL_SNAPSHOT: {
      m.a = r.U64();
      m.b = r.U64();
      m.c = r.U64();
      m.d = r.U64();
      auto conf = DecodeServers(r.Bytes());
      if (!conf) return base::Fail(conf.error());
      m.conf = std::move(*conf);
      m.data = std::string(r.Bytes());
      break;
    }
    default:
      return base::Failf("raft: unknown message type {}", m.type);
  }
  // Reads are not checked one by one, so this must precede any use of `m`. Leftover bytes count as
  // damage too.
  if (!r.Ok() || !r.AtEnd()) return base::Fail("raft: damaged message");
  if (m.from_id == 0) return base::Fail("raft: message without sender");
  // The sender's address goes to the library as a C string, as the configuration's do.
  if (!ValidServerAddress(m.from_addr)) {
    return base::Fail("raft: message with a control character in the sender's address");
  }
  return m;
}

}  // namespace tarnvelle::cluster::raftnode
