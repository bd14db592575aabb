/*
 * Reads the state of one userspace WireGuard interface over its Unix socket and turns the text
 * reply into a Status. Client::Get tries a datagram socket first and turns to GetStream only when
 * connecting fails with EPROTOTYPE, so the socket's type picks the dialect, not the reply's text.
 * Both ways end in one parser, whose flag tells where the errno line stands and whose key the
 * first public_key is.
 */
#include "uapi/uapi.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <limits>

#include "base/text.h"

namespace tarnvelle::uapi {
namespace {

// A decimal number of the field's type: 0 when it does not parse, the range's end when it is
// beyond it.
template <typename T>
T number(std::string_view s) {
  if (s.empty()) return 0;
  bool neg = s[0] == '-';
  if constexpr (std::is_unsigned_v<T>) {
    if (neg) return 0;
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) return std::numeric_limits<T>::max();
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
    // With T = uint16_t, 65535 stays as it is and 70000 becomes 65535.
    return v > std::numeric_limits<T>::max() ? std::numeric_limits<T>::max() : static_cast<T>(v);
  } else {
    int64_t v = 0;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) {
      return neg ? std::numeric_limits<T>::min() : std::numeric_limits<T>::max();
    }
    if (ec != std::errc() || p != s.data() + s.size()) return 0;
    // Signed callers use int64_t, so this cast loses nothing; a narrower signed type would need
    // the clamp of the unsigned branch.
    return static_cast<T>(v);
  }
}

// Owns one descriptor and closes it at scope exit, after a returned error has taken its text from
// errno. A copy would close the same descriptor twice.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::string Request() {
  std::string r = "get=1\n";
  for (const char* k : {"public_key", "listen_port", "fwmark", "protocol_version"}) {
    r += k;
    r += '\n';
  }
  for (const char* k :
       {"public_key", "endpoint", "allowed_ip", "protocol_version", "last_handshake_time_sec",
        "last_handshake_time_nsec", "tx_bytes", "rx_bytes", "persistent_keepalive_interval"}) {
    r += k;
    r += '\n';
  }
  r += '\n';
  return r;
}

namespace {

// peer carries the state of the pass: null while lines belong to the interface, else the peer
// being filled.
base::Result<Status> parse(std::string_view text, bool stream) {
  size_t pos = 0;
  auto next = [&](std::string_view& line) {
    if (pos >= text.size()) return false;
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    line = text.substr(pos, nl - pos);
    pos = nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return true;
  };
  std::string_view line;
  if (!next(line)) return base::Fail("uapi: пустой ответ");
  // The datagram dialect leads with its errno and names the interface's own key first; the
  // stream dialect ends with its errno and names no own key, so every key it sends is a peer's.
  // Each socket speaks one dialect: a datagram reply with its errno last is not one.
  bool seen_own_key = false;
  std::string_view errno_line = line;
  if (stream) {
    // Trailing line ends go first, or the closing empty line would be taken for the errno line.
    // "listen_port=1\nerrno=5\n\n" gives errno=5 as the last line and leaves listen_port=1 as the
    // text to parse.
    std::string_view body = text;
    while (body.ends_with('\n') || body.ends_with('\r')) body.remove_suffix(1);
    const size_t nl = body.rfind('\n');
    errno_line = nl == std::string_view::npos ? body : body.substr(nl + 1);
    text = body.substr(0, nl == std::string_view::npos ? 0 : nl);
    // The first line was already consumed above; next reads text by reference, so the rewind
    // restarts it on the shortened text.
    pos = 0;
    seen_own_key = true;
  }
  if (!errno_line.starts_with("errno=")) return base::Fail("uapi: нет errno");
  if (int64_t code = number<int64_t>(errno_line.substr(6)); code != 0) {
    return base::Failf("uapi errno={}", code);
  }
  Status st;
  PeerStatus* peer = nullptr;
  while (next(line)) {
    if (line.empty()) {
      // From here to the next public_key, lines count as the interface's, so a stray endpoint is
      // dropped instead of changing the previous peer.
      peer = nullptr;
      continue;
    }
    // Only the first "=" splits, so a value may hold more of them. A line without one is a key
    // with an empty value.
    auto eq = line.find('=');
    std::string_view key = line.substr(0, eq);
    std::string_view val = eq == std::string_view::npos ? "" : line.substr(eq + 1);
    if (key == "public_key") {
      if (!seen_own_key) {
        st.PublicKey = val;
        seen_own_key = true;
        continue;
      }
      st.Peers.push_back(PeerStatus{.PublicKey = std::string(val)});
      // Taken anew after each push_back, since growth may move the peers and leave an older
      // pointer dangling.
      peer = &st.Peers.back();
      continue;
    }
    if (peer != nullptr) {
      if (key == "endpoint") peer->Endpoint = val;
      if (key == "preshared_key") peer->PresharedKey = val;
      if (key == "allowed_ip") peer->AllowedIPs.emplace_back(val);
      if (key == "protocol_version") peer->Protocol = number<int64_t>(val);
      if (key == "last_handshake_time_sec") peer->LastHandshake = number<int64_t>(val);
      if (key == "tx_bytes") peer->TxBytes = number<uint64_t>(val);
      if (key == "rx_bytes") peer->RxBytes = number<uint64_t>(val);
      if (key == "persistent_keepalive_interval") peer->Keepalive = number<uint16_t>(val);
      // Keeps a peer's protocol_version from overwriting the interface's below.
      continue;
    }
    if (key == "listen_port") st.ListenPort = number<uint16_t>(val);
    if (key == "fwmark") st.Fwmark = number<uint32_t>(val);
    if (key == "private_key") st.PrivateKey = val;
    if (key == "protocol_version") st.Protocol = number<int64_t>(val);
  }
  return st;
}

}  // namespace

base::Result<Status> ParseDump(std::string_view text) { return parse(text, false); }

base::Result<Status> ParseStreamDump(std::string_view text) { return parse(text, true); }

namespace {

// The stream dialect: "get=1" on a stream socket, the reply up to its closing empty line.
base::Result<Status> GetStream(const std::string& path, const sockaddr_un& peer) {
  Fd s{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return base::Failf("uapi dial {}: {}", path, base::ErrnoText(errno));
  timeval tv{.tv_sec = kTimeout.count(), .tv_usec = 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  if (::connect(s.fd, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    return base::Failf("uapi dial {}: {}", path, base::ErrnoText(errno));
  }
  static constexpr std::string_view kReq = "get=1\n\n";
  // MSG_NOSIGNAL turns a server that has already closed into an EPIPE error; without it SIGPIPE
  // could end the process.
  if (::send(s.fd, kReq.data(), kReq.size(), MSG_NOSIGNAL) < 0) {
    return base::Failf("uapi write: {}", base::ErrnoText(errno));
  }
  std::string reply;
  char buf[4096];
  // The reply ends with "errno=N" and an empty line; a server that closes instead ends it too.
  while (!reply.starts_with("\n") && reply.find("\n\n") == std::string::npos) {
    // Checked before each receive, so the reply can pass the limit by at most one buffer of 4096
    // bytes.
    if (reply.size() > MaxDatagram) return base::Fail("uapi read: ответ слишком велик");
    const ssize_t n = ::recv(s.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno == EWOULDBLOCK ? EAGAIN : errno;
      return base::Failf("uapi read: {}", base::ErrnoText(err));
    }
    if (n == 0) break;
    reply.append(buf, static_cast<size_t>(n));
  }
  return ParseStreamDump(reply);
}

}  // namespace

base::Result<Status> Client::Get() const {
  const std::string path = SockPath();
  Fd s{::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  if (s.fd < 0) return base::Failf("uapi dial {}: {}", path, base::ErrnoText(errno));
  // A datagram socket needs an address of its own for the reply to come back to: let the kernel
  // give it a unique abstract one.
  sockaddr_un self{.sun_family = AF_UNIX};
  // Passing only the family's length asks for that automatic address; the full length would bind
  // the zero-filled name itself, which two clients could not hold at once.
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&self), sizeof(sa_family_t)) != 0) {
    return base::Failf("uapi dial {}: {}", path, base::ErrnoText(errno));
  }
  timeval tv{.tv_sec = kTimeout.count(), .tv_usec = 0};
  ::setsockopt(s.fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_un peer{.sun_family = AF_UNIX};
  // The path needs room for its closing zero byte, which the copy below includes; a longer one
  // fails here instead of overrunning sun_path.
  if (path.size() >= sizeof peer.sun_path) {
    return base::Failf("uapi dial {}: {}", path, base::ErrnoText(ENAMETOOLONG));
  }
  std::memcpy(peer.sun_path, path.c_str(), path.size() + 1);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) {
    // A stream socket (as wireguard-go serves) refuses a datagram connection.
    if (errno == EPROTOTYPE) return GetStream(path, peer);
    return base::Failf("uapi dial {}: {}", path, base::ErrnoText(errno));
  }
  const std::string req = Request();
  if (::send(s.fd, req.data(), req.size(), 0) < 0) {
    return base::Failf("uapi write: {}", base::ErrnoText(errno));
  }
  // A datagram comes in one receive, and what does not fit the buffer is lost, so the buffer has
  // the full limit's size from the start.
  std::string buf(MaxDatagram, '\0');
  ssize_t n;
  do {
    n = ::recv(s.fd, buf.data(), buf.size(), 0);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // An expired SO_RCVTIMEO shows up as EAGAIN or EWOULDBLOCK; folding them gives the caller one
    // text.
    int err = errno == EWOULDBLOCK ? EAGAIN : errno;
    return base::Failf("uapi read: {}", base::ErrnoText(err));
  }
  buf.resize(static_cast<size_t>(n));
  return ParseDump(buf);
}

}  // namespace tarnvelle::uapi
