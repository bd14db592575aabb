/*
 * Speaks generic netlink: builds requests in a fixed buffer, sends them over a Conn and sorts the
 * replies. A Client is opened on a connection and first resolves the family name to the numeric id
 * that Exec() and Dump() then use as message type. Both go through Send(), which gives the request
 * a new sequence number, and Next(), which takes one message at a time from the receive buffer and
 * drops those with another number. Messages point into that shared buffer, so each must be used
 * before the next one is read.
 */
#include "dataplane/netlink/genl.h"

#include <fmt/format.h>
#include <libmnl/libmnl.h>
#include <linux/genetlink.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/text.h"

namespace tarnvelle::dataplane::netlink {
namespace {

// The netlink header of 16 bytes and the generic header of 4; attributes start right after them.
constexpr size_t kHeaderLen = sizeof(struct nlmsghdr) + sizeof(struct genlmsghdr);  // 20

// The environment is read at each call, and a variable that is set but empty counts as off.
bool debugOn() {
  const char* v = std::getenv("TARNVELLE_NL_DEBUG");
  return v != nullptr && *v != '\0';
}

// Owns the libmnl socket and closes it when destroyed.
class KernelConn : public Conn {
 public:
  explicit KernelConn(struct mnl_socket* nl) : nl_(nl) {}
  ~KernelConn() override { mnl_socket_close(nl_); }

  base::Status Send(std::span<const uint8_t> msg) override {
    if (mnl_socket_sendto(nl_, msg.data(), msg.size()) < 0) {
      return base::Fail("netlink send: " + base::ErrnoText(errno));
    }
    return base::Ok();
  }

  base::Result<size_t> Recv(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      // A signal that interrupts the wait is no failure, so the receive starts again, with a fresh
      // timeout.
      if (errno == EINTR) continue;
      int err = errno == EWOULDBLOCK ? EAGAIN : errno;
      return base::Fail("netlink recv: " + base::ErrnoText(err));
    }
  }

 private:
  struct mnl_socket* nl_;
};

}  // namespace

// Opens, binds and sets the receive timeout; on failure after the open the socket is closed here,
// since no KernelConn owns it yet.
base::Result<std::unique_ptr<Conn>> OpenKernelConn() {
  struct mnl_socket* nl = mnl_socket_open2(NETLINK_GENERIC, SOCK_CLOEXEC);
  if (nl == nullptr) return base::Fail("netlink socket: " + base::ErrnoText(errno));
  if (mnl_socket_bind(nl, 0, MNL_SOCKET_AUTOPID) < 0) {
    // Saved first because closing the socket may overwrite errno.
    int err = errno;
    mnl_socket_close(nl);
    return base::Fail("netlink bind: " + base::ErrnoText(err));
  }
  // Without a timeout, a reply that never comes would block the caller for good.
  struct timeval tv {
    .tv_sec = kRecvTimeoutSec, .tv_usec = 0
  };
  // SO_RCVTIMEO is a SOL_SOCKET option; libmnl's own setsockopt speaks SOL_NETLINK.
  if (::setsockopt(mnl_socket_get_fd(nl), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) < 0) {
    int err = errno;
    mnl_socket_close(nl);
    return base::Fail("netlink rcvtimeo: " + base::ErrnoText(err));
  }
  return std::unique_ptr<Conn>(new KernelConn(nl));
}

ConnFactory KernelConns() {
  return [] { return OpenKernelConn(); };
}

// Takes the code as the kernel sends it, negative: -19 is looked up as errno 19, ENODEV.
base::Error NetlinkError(int code) { return base::Error("netlink: " + base::ErrnoText(-code)); }

// Maps each attribute type, without its nested flag, to its payload. Payloads of a repeated type
// are joined in order, so a list of entries spread over several attributes reads as one; where
// entries share a type and must stay apart, ParseAttrsList() is the one to use.
base::Result<AttrMap> ParseAttrs(std::span<const uint8_t> b) {
  AttrMap out;
  size_t off = 0;
  // `off` never passes the end, so the unsigned subtraction cannot wrap. One to three bytes left
  // over are ignored.
  while (b.size() - off >= sizeof(struct nlattr)) {
    const auto* a = reinterpret_cast<const struct nlattr*>(b.data() + off);
    const int left = static_cast<int>(b.size() - off);
    if (!mnl_attr_ok(a, left)) return base::Fail("attr: bad len");
    const auto* p = static_cast<const char*>(mnl_attr_get_payload(a));
    out[mnl_attr_get_type(a)].append(p, mnl_attr_get_payload_len(a));
    const size_t step = MNL_ALIGN(a->nla_len);
    // The last attribute may come without its fill: with a length of 7 and 7 bytes left, the step
    // is 8 and the loop ends here with the payload already taken.
    if (step > b.size() - off) break;
    off += step;
  }
  return out;
}

base::Result<AttrMap> ParseAttrs(std::string_view b) {
  return ParseAttrs(std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

// Gives the payloads in order and ignores the types, for nested lists whose entries all carry the
// same number. A bad length ends the list and keeps what was read, where ParseAttrs() would fail.
std::vector<std::string> ParseAttrsList(std::string_view b) {
  std::vector<std::string> out;
  size_t off = 0;
  while (b.size() - off >= sizeof(struct nlattr)) {
    const auto* a = reinterpret_cast<const struct nlattr*>(b.data() + off);
    if (!mnl_attr_ok(a, static_cast<int>(b.size() - off))) break;
    const auto* p = static_cast<const char*>(mnl_attr_get_payload(a));
    out.emplace_back(p, mnl_attr_get_payload_len(a));
    const size_t step = MNL_ALIGN(a->nla_len);
    if (step > b.size() - off) break;
    off += step;
  }
  return out;
}

// `capacity` must have room for the 20 header bytes, as they are written without a check. The
// buffer keeps this size; the Put calls only move the length in the header.
Request::Request(uint8_t cmd, uint8_t version, size_t capacity) : buf_(capacity) {
  struct nlmsghdr* nlh = mnl_nlmsg_put_header(buf_.data());
  nlh->nlmsg_flags = kFlagsAck;
  auto* g = static_cast<struct genlmsghdr*>(mnl_nlmsg_put_extra_header(nlh, sizeof(genlmsghdr)));
  g->cmd = cmd;
  g->version = version;
  if (debugOn()) {
    std::printf("buildMsg cmd=%d vers=%d [16]=%d [17]=%d\n", cmd, kGenlVersion, buf_[16], buf_[17]);
  }
}

struct nlmsghdr* Request::header() {
  return reinterpret_cast<struct nlmsghdr*>(buf_.data());
}
// The length in the netlink header is the only record of how much is filled, and libmnl updates it
// with every attribute.
size_t Request::size() const { return reinterpret_cast<const nlmsghdr*>(buf_.data())->nlmsg_len; }
std::span<const uint8_t> Request::bytes() const { return {buf_.data(), size()}; }

// False means the attribute with its fill would pass the capacity; the message is then unchanged,
// so the caller can finish it and go on in another request.
bool Request::Put(uint16_t type, std::span<const uint8_t> payload) {
  return mnl_attr_put_check(header(), buf_.size(), type, payload.size(), payload.data());
}
bool Request::Put(uint16_t type, std::string_view payload) {
  return mnl_attr_put_check(header(), buf_.size(), type, payload.size(), payload.data());
}
bool Request::PutU8(uint16_t type, uint8_t v) {
  return mnl_attr_put_u8_check(header(), buf_.size(), type, v);
}
bool Request::PutU16(uint16_t type, uint16_t v) {
  return mnl_attr_put_u16_check(header(), buf_.size(), type, v);
}
bool Request::PutU32(uint16_t type, uint32_t v) {
  return mnl_attr_put_u32_check(header(), buf_.size(), type, v);
}
// An attribute without payload: being there is its whole meaning.
bool Request::PutFlag(uint16_t type) {
  return mnl_attr_put_check(header(), buf_.size(), type, 0, nullptr);
}
// Null when not even the nest's header fits. The returned pointer leads into the buffer and is
// what NestEnd() or NestCancel() needs.
struct nlattr* Request::NestStart(uint16_t type) {
  return mnl_attr_nest_start_check(header(), buf_.size(), type);
}
// Sets the nest's length to reach the current end of the message, so it must be called before
// anything that does not belong inside is added.
void Request::NestEnd(struct nlattr* nest) { mnl_attr_nest_end(header(), nest); }
// Cuts the message back to where the nest began, dropping all that was put inside.
void Request::NestCancel(struct nlattr* nest) { mnl_attr_nest_cancel(header(), nest); }

std::span<const uint8_t> Message::attrs() const {
  if (bytes.size() < kHeaderLen) return {};
  return bytes.subspan(kHeaderLen);
}

base::Result<Client> Client::OpenWith(std::string_view family) {
  auto conn = OpenKernelConn();
  if (!conn) return base::Fail(conn.error());
  return OpenOn(std::move(*conn), family);
}

base::Result<Client> Client::OpenOn(std::unique_ptr<Conn> conn, std::string_view family) {
  Client c(std::move(conn));
  // Has to come before the family lookup, which already receives into this buffer.
  c.rx_.resize(kRecvBufferSize);
  if (auto st = c.ResolveFamily(family); !st) return base::Fail(st.error());
  return c;
}

// Asks the control family for the id of `name` and reads on until both the id and the
// acknowledgement have come. An unknown family arrives as an error code, which Next() turns into a
// failure. `family_` is set only on success.
base::Status Client::ResolveFamily(std::string_view name) {
  Request req(CTRL_CMD_GETFAMILY, 1);
  std::string z(name);
  // The kernel expects the name as a string with its terminating zero.
  z.push_back('\0');
  if (!req.Put(CTRL_ATTR_FAMILY_NAME, z)) return base::Fail("netlink: family name too long");
  if (auto st = Send(req, GENL_ID_CTRL, kFlagsAck); !st) return st;
  uint16_t found = 0;
  for (;;) {
    bool ack = false;
    auto m = Next(&ack);
    if (!m) return base::Fail(m.error());
    if (ack) {
      if (found != 0) break;
      continue;
    }
    if (m->bytes.size() < kHeaderLen + 4) continue;
    auto attrs = ParseAttrs(m->attrs());
    if (!attrs) return base::Fail(attrs.error());
    auto it = attrs->find(CTRL_ATTR_FAMILY_ID);
    if (it != attrs->end() && it->second.size() >= 2) {
      std::memcpy(&found, it->second.data(), 2);
    }
  }
  family_ = found;
  return base::Ok();
}

base::Status Client::Send(Request& req, uint16_t type, uint16_t flags) {
  struct nlmsghdr* nlh = req.header();
  nlh->nlmsg_type = type;
  nlh->nlmsg_flags = flags;
  // Next() accepts only replies with this number, which is how late answers to an earlier request
  // are told apart.
  nlh->nlmsg_seq = ++seq_;
  nlh->nlmsg_pid = 0;
  // A new request forgets what is left of the previous one's replies.
  rx_len_ = rx_off_ = 0;
  if (debugOn()) {
    auto b = req.bytes();
    std::printf("nl >> [16]=%d [17]=%d %s\n", b[16], b[17], MaskedHex(b).c_str());
  }
  return conn_->Send(req.bytes());
}

// Returns the next message that answers the current request, receiving only when the buffer is
// used up, as one datagram may hold several messages. A nonzero error code becomes a failure; a
// zero code sets `*ack`, and the message is returned as well. The returned bytes point into `rx_`
// and hold until the next receive.
base::Result<Message> Client::Next(bool* ack) {
  *ack = false;
  for (;;) {
    if (rx_len_ - rx_off_ < sizeof(struct nlmsghdr)) {
      auto n = conn_->Recv(rx_);
      if (!n) return base::Fail(n.error());
      rx_len_ = *n;
      rx_off_ = 0;
      if (rx_len_ < sizeof(struct nlmsghdr)) {
        rx_len_ = 0;
        continue;
      }
    }
    const auto* nlh = reinterpret_cast<const struct nlmsghdr*>(rx_.data() + rx_off_);
    const size_t pending = rx_len_ - rx_off_;
    if (nlh->nlmsg_len < sizeof(struct nlmsghdr) || nlh->nlmsg_len > pending) {
      int bad = static_cast<int>(nlh->nlmsg_len);
      // With a wrong length the start of the next message is unknown, so the rest of the datagram
      // is dropped.
      rx_len_ = rx_off_ = 0;
      return base::Failf("netlink: bad msg len {}", bad);
    }
    Message m{.type = nlh->nlmsg_type,
              .flags = nlh->nlmsg_flags,
              .bytes = std::span<const uint8_t>(rx_.data() + rx_off_, nlh->nlmsg_len)};
    // The last message may lack its fill. With 37 bytes pending and a length of 37 the aligned
    // step would be 40; the limit keeps `rx_off_` from passing `rx_len_`, where the subtraction
    // above would wrap.
    rx_off_ += std::min<size_t>(MNL_ALIGN(nlh->nlmsg_len), pending);
    if (debugOn()) {
      std::printf("nl << type=%x flags=%x n=%d\n", m.type, m.flags,
                  static_cast<int>(m.bytes.size()));
    }
    // A reply to an earlier request (one that timed out) is not ours: skip it.
    if (nlh->nlmsg_seq != seq_) continue;
    if (m.type == NLMSG_ERROR && m.bytes.size() >= sizeof(struct nlmsghdr) + 4) {
      int32_t code = 0;
      std::memcpy(&code, m.bytes.data() + sizeof(struct nlmsghdr), 4);
      if (code != 0) return base::Fail(NetlinkError(code));
      *ack = true;
    }
    return m;
  }
}

// For requests answered by an acknowledgement alone: the first message that carries this request's
// number ends the wait.
base::Status Client::Exec(Request& req) {
  if (auto st = Send(req, family_, kFlagsAck); !st) return st;
  bool ack = false;
  auto m = Next(&ack);
  if (!m) return base::Fail(m.error());
  return base::Ok();
}

// Calls `on_message` for each part of the reply, in order. Parts may have been handed over before
// the dump fails, so the caller must drop what it gathered when the result is an error. An error
// from the callback ends the reading early; the parts left over carry an old number, and the next
// request skips them.
base::Status Client::Dump(Request& req,
                          const std::function<base::Status(const Message&)>& on_message) {
  if (auto st = Send(req, family_, kFlagsDump); !st) return st;
  // A dump that ran while its object changed may have skipped or repeated entries; it is read to
  // its end, so that the client is ready for the next request, and then refused.
  bool interrupted = false;
  for (;;) {
    bool ack = false;
    auto m = Next(&ack);
    if (!m) return base::Fail(m.error());
    if (ack) continue;
    interrupted = interrupted || (m->flags & NLM_F_DUMP_INTR) != 0;
    if (m->type == NLMSG_DONE) {
      // The end carries the dump's own error: a dump that failed on the way is no result.
      if (m->bytes.size() >= sizeof(struct nlmsghdr) + 4) {
        int32_t code = 0;
        std::memcpy(&code, m->bytes.data() + sizeof(struct nlmsghdr), 4);
        if (code < 0) return base::Fail(NetlinkError(code));
      }
      if (interrupted) return base::Fail("netlink: dump interrupted");
      return base::Ok();
    }
    // Once the mark has been seen, the remaining parts are read but no longer handed over.
    if (interrupted || m->bytes.size() < kHeaderLen + 4) continue;
    if (auto st = on_message(*m); !st) return st;
  }
}

std::string MaskedHex(std::span<const uint8_t> msg) {
  std::string hex;
  hex.reserve(msg.size() * 2);
  for (uint8_t b : msg) fmt::format_to(std::back_inserter(hex), "{:02x}", b);
  if (msg.size() < kHeaderLen) return hex;
  // Key material never reaches the output: mask the payloads of the device's private key (3) and
  // header-protection key (26) and of every peer's preshared key (2) in a set-device request.
  const auto* g = reinterpret_cast<const struct genlmsghdr*>(msg.data() + sizeof(nlmsghdr));
  if (g->cmd != 1) return hex;
  // Byte i is the two digits at 2*i, so replacing two characters with two keeps all later offsets
  // valid.
  auto mask = [&](size_t off, size_t len) {
    for (size_t i = off; i < off + len && i < msg.size(); ++i) hex.replace(i * 2, 2, "**");
  };
  // Goes through the attributes between two offsets into `msg` and passes on the type, payload
  // offset and payload length. It works with offsets instead of copies, so that `mask` can find
  // the same place in the hex text.
  auto walk = [&](size_t off, size_t end, auto&& on_attr) {
    while (end - off >= sizeof(struct nlattr)) {
      const auto* a = reinterpret_cast<const struct nlattr*>(msg.data() + off);
      if (!mnl_attr_ok(a, static_cast<int>(end - off))) return;
      on_attr(mnl_attr_get_type(a), off + MNL_ATTR_HDRLEN, mnl_attr_get_payload_len(a));
      off += MNL_ALIGN(a->nla_len);
      // Checked before the loop condition, whose unsigned subtraction would wrap if the fill
      // reached past `end`.
      if (off > end) return;
    }
  };
  walk(kHeaderLen, msg.size(), [&](uint16_t type, size_t off, size_t len) {
    if (type == 3 || type == 26) mask(off, len);
    // Type numbers have a meaning only at their own level, so 2 is masked only two levels further
    // down: inside the peer list, inside one peer's entry.
    if (type != 8) return;
    walk(off, off + len, [&](uint16_t, size_t poff, size_t plen) {
      walk(poff, poff + plen, [&](uint16_t ptype, size_t aoff, size_t alen) {
        if (ptype == 2) mask(aoff, alen);
      });
    });
  });
  return hex;
}

}  // namespace tarnvelle::dataplane::netlink
