#include "ustest.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

#include "base/base64.h"
#include "base/text.h"
#include "config/config.h"
#include "dataplane/keys.h"
#include "dataplane/userspace/wg/codec.h"
#include "dataplane/userspace/wg/noise.h"
#include "dataplane/userspace/wg/transport.h"
#include "logx/logx.h"

namespace tarnvelle::daemon {
namespace {

using namespace std::chrono_literals;

constexpr char kUsage[] = "использование: tarnvelled ustest <host:port> <hubPubB64> <obfs-json>";
constexpr char kBadPriv[] = "USTEST_PRIV: ожидался base64 32-байтовый ключ";
constexpr char kHubKeyBase64[] = "ustest: ключ хаба: некорректный base64";
constexpr char kHubKeyLen[] = "ustest: ключ хаба: ожидалось 32 байта, получено %d";
constexpr char kClientPub[] = "ustest: cliPub=%s";
constexpr char kSelfCheckFail[] = "ustest: self-check FAIL: e=%v typ=%d len=%d";
constexpr char kSelfCheckOK[] = "ustest: self-check OK (init recognized)";
constexpr char kJunkWrite[] = "junk write: n=%d/%d e=%v";
constexpr char kInitWrite[] = "init write: n=%d/%d e=%v";
constexpr char kSentInit[] = "ustest: sent init (%d bytes + junk %d)";
constexpr char kRead[] = "read: %v";
constexpr char kDrop[] = "ustest: drop %d: %v";
constexpr char kDone[] = "ustest: HANDSHAKE OK + data sent (%d bytes)";
constexpr char kNoError[] = "<nil>";
constexpr char kPayload[] = "ping-from-userspace";
constexpr auto kReadWait = 12s;

// A UDP socket connected to host:port; closed with the object.
class UdpConn {
 public:
  ~UdpConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Status Dial(const std::string& address) {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos)
      return base::Fail("dial udp " + address + ": missing port in address");
    std::string host = address.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* res = nullptr;
    if (int rc = ::getaddrinfo(host.c_str(), address.c_str() + colon + 1, &hints, &res); rc != 0)
      return base::Fail("dial udp " + address + ": " + ::gai_strerror(rc));
    int err = 0;
    for (addrinfo* a = res; a && fd_ < 0; a = a->ai_next) {
      int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
      if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
        fd_ = fd;
      } else {
        err = errno;
        if (fd >= 0) ::close(fd);
      }
    }
    ::freeaddrinfo(res);
    if (fd_ < 0) return base::Fail("dial udp " + address + ": " + base::ErrnoText(err));
    return base::Ok();
  }
  // Bytes written, and the error text or "<nil>".
  std::pair<ssize_t, std::string> Write(std::span<const uint8_t> d) {
    ssize_t n = ::send(fd_, d.data(), d.size(), 0);
    if (n < 0) return {0, "write: " + base::ErrnoText(errno)};
    return {n, kNoError};
  }
  base::Result<size_t> Read(std::span<uint8_t> buf, std::chrono::steady_clock::time_point until) {
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms) return base::Fail("i/o timeout", base::ErrorKind::kDeadline);
      pollfd p{fd_, POLLIN, 0};
      int rc = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
      if (rc < 0 && errno == EINTR) continue;
      if (rc < 0) return base::Fail(base::ErrnoText(errno));
      if (rc == 0) continue;
      ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(base::ErrnoText(errno));
      return static_cast<size_t>(n);
    }
  }

 private:
  int fd_ = -1;
};

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

}  // namespace

base::Status RunUstest(const std::vector<std::string>& args) {
  if (args.size() < 3) return base::Fail(kUsage);
  auto hub_raw = base::Base64Decode(args[1]);
  if (!hub_raw) return base::Fail(kHubKeyBase64);
  auto obfs = wg::ObfuscationFromJSON(args[2]);
  if (!obfs) return std::unexpected(obfs.error());

  wg::Key priv{};
  if (std::string env = config::Env("USTEST_PRIV"); !env.empty()) {
    auto raw = base::Base64Decode(env);
    if (!raw || raw->size() != priv.size()) return base::Fail(kBadPriv);
    std::memcpy(priv.data(), raw->data(), priv.size());
    wg::Wipe({reinterpret_cast<uint8_t*>(raw->data()), raw->size()});
  } else if (auto st = wg::secureRandom(priv); !st) {
    return st;
  }
  priv[0] &= 0xF8;
  priv[31] = (priv[31] & 0x7F) | 0x40;
  const bool debug = !config::Env("USTEST_DEBUG").empty();

  auto pair = dataplane::WGKeypairFromPriv(std::span<const uint8_t>(priv));
  wg::Wipe(priv);
  if (!pair) return std::unexpected(pair.error());
  if (debug) logx::Infof(kClientPub, pair->PubBase64());

  const bool on = obfs->Jc != 0;
  wg::NoiseHandshake hs;
  hs.StaticPrivate = pair->Priv;
  hs.StaticPublic = pair->Pub;
  wg::Wipe(pair->Priv);
  hs.InitType = on ? obfs->H1 : wg::MessageHandshakeInitiation;
  hs.RespType = on ? obfs->H2 : wg::MessageHandshakeResponse;
  const uint32_t data_type = on ? obfs->H4 : wg::MessageData;
  if (hub_raw->size() != hs.RemoteStatic.size())
    return base::Fail(logx::Format(kHubKeyLen, hub_raw->size()));
  std::memcpy(hs.RemoteStatic.data(), hub_raw->data(), hs.RemoteStatic.size());
  hs.ResponderStatic = hs.RemoteStatic;
  if (auto ss = wg::DH(hs.StaticPrivate, hs.RemoteStatic)) hs.precomputedSS = *ss;

  auto init = hs.CreateInitiation();
  if (!init) return std::unexpected(init.error());
  auto buf = init->Marshal();
  if (auto st = wg::SetInitMacs(buf, hs.RemoteStatic); !st) return st;

  UdpConn conn;
  if (auto st = conn.Dial(args[0]); !st) return st;

  auto check = obfs->ObfuscatePacket(buf, wg::MessageHandshakeInitiation);
  base::Result<wg::ObfuscationParams::Packet> seen =
      check ? obfs->DeobfuscatePacket(*check)
            : base::Result<wg::ObfuscationParams::Packet>(std::unexpected(check.error()));
  if (!seen || seen->Type != hs.InitType || seen->Message.size() != wg::InitiationSize) {
    return base::Fail(logx::Format(kSelfCheckFail,
                                   seen ? std::string(kNoError) : seen.error().text(),
                                   seen ? seen->Type : 0u, seen ? seen->Message.size() : 0u));
  }
  logx::Infof(kSelfCheckOK);

  if (config::Env("USTEST_NOJUNK").empty()) {
    auto junk = obfs->EmitJunk();
    if (junk) {
      for (const auto& j : *junk) {
        auto [n, e] = conn.Write(j);
        if (debug) logx::Debugf(kJunkWrite, n, j.size(), e);
      }
    }
  }
  auto dgram = obfs->ObfuscatePacket(buf, wg::MessageHandshakeInitiation);
  if (!dgram) return std::unexpected(dgram.error());
  if (!config::Env("USTEST_HEX").empty()) {
    std::string hex;
    for (uint8_t b : *dgram) hex += fmt::format("{:02x}", b);
    std::printf("USTEST_DGRAM=%s\n", hex.c_str());
    std::fflush(stdout);
  }
  auto [n, e] = conn.Write(*dgram);
  if (n != static_cast<ssize_t>(dgram->size()))
    return base::Fail(logx::Format(kInitWrite, n, dgram->size(), e));
  const unsigned junk_count = obfs->Jc != 0 && obfs->Jmax != 0 ? obfs->Jc : 0;
  logx::Infof(kSentInit, dgram->size(), junk_count);

  const auto until = std::chrono::steady_clock::now() + kReadWait;
  std::vector<uint8_t> rbuf(2048);
  std::vector<uint8_t> response;
  while (response.empty()) {
    auto got = conn.Read(rbuf, until);
    if (!got) return base::Fail(logx::Format(kRead, got.error()));
    auto pkt = obfs->DeobfuscatePacket(std::span<const uint8_t>(rbuf.data(), *got));
    if (!pkt) {
      logx::Debugf(kDrop, *got, pkt.error());
      continue;
    }
    if (pkt->Type == hs.RespType) response = std::move(pkt->Message);
  }
  auto resp = wg::ParseResponse(response);
  if (!resp) return std::unexpected(resp.error());
  if (auto st = hs.ConsumeResponse(*resp); !st) return st;

  auto keys = wg::DeriveTransportKeys(hs.chainingKey, true, hs.SenderIndex, hs.remoteIndex);
  if (!keys) return std::unexpected(keys.error());
  (*keys)->DataType = data_type;
  auto msg = (*keys)->EncodeData(AsBytes(kPayload));
  if (!msg) return std::unexpected(msg.error());
  auto data = obfs->ObfuscatePacket(*msg, wg::MessageData);
  if (!data) return std::unexpected(data.error());
  auto [dn, de] = conn.Write(*data);
  if (dn != static_cast<ssize_t>(data->size())) return base::Fail(de);
  logx::Infof(kDone, data->size());
  return base::Ok();
}

void cmdUstest(const std::vector<std::string>& args) {
  if (auto st = RunUstest(args); !st) logx::Fatalf("%s", st.error().text());
}

}  // namespace tarnvelle::daemon
