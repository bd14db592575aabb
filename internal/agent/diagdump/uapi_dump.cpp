#include <algorithm>

#include "agent/diagdump/diagdump.h"
#include "base/base64.h"
#include "dataplane/keys.h"
#include "uapi/uapi.h"

namespace tarnvelle::agent::diagdump {
namespace {

// The 32 bytes of a key in 64 hex digits (the control protocol's own form); "" otherwise.
std::string rawKey(std::string_view k) {
  if (k.size() != 64) return "";
  std::string raw;
  raw.reserve(32);
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < 64; i += 2) {
    const int hi = digit(k[i]), lo = digit(k[i + 1]);
    if (hi < 0 || lo < 0) return "";
    raw.push_back(static_cast<char>(hi << 4 | lo));
  }
  return raw;
}

// A key as the other sources show it: hex becomes standard Base64; any other text is kept as it
// was sent.
std::string keyText(std::string_view k) {
  const std::string raw = rawKey(k);
  return raw.empty() ? std::string(k) : base::Base64Encode(raw);
}

// The interface's public key: as sent, or, from a server that names none (the stream dialect),
// derived from its private key, which goes no further.
std::string ownKey(uapi::Status& st) {
  std::string pub = keyText(st.PublicKey);
  if (pub.empty() && !st.PrivateKey.empty()) {
    std::string raw = rawKey(st.PrivateKey);
    if (auto kp = dataplane::WGKeypairFromPriv(raw)) {
      pub = kp->PubBase64();
      kp->Priv.fill(0);
    }
    std::fill(raw.begin(), raw.end(), '\0');
  }
  std::fill(st.PrivateKey.begin(), st.PrivateKey.end(), '\0');
  st.PrivateKey.clear();
  for (auto& p : st.Peers) {
    std::fill(p.PresharedKey.begin(), p.PresharedKey.end(), '\0');
    p.PresharedKey.clear();
  }
  return pub;
}

}  // namespace

Json UapiDump(std::string_view iface, std::string_view dir) {
  auto st = uapi::Client(std::string(iface), std::string(dir)).Get();
  if (!st) return nullptr;
  const std::string own = ownKey(*st);
  // The reply's private and preshared keys, when a server sends them anyway, are never copied.
  Json peers = Json::array();
  for (const auto& p : st->Peers) {
    peers.push_back({{"public_key", keyText(p.PublicKey)},
                     {"endpoint", p.Endpoint},
                     {"allowed_ips", p.AllowedIPs},
                     {"last_handshake", p.LastHandshake > 0 ? p.LastHandshake : 0},
                     {"rx_bytes", p.RxBytes},
                     {"tx_bytes", p.TxBytes},
                     {"keepalive", p.Keepalive}});
  }
  return Json{{"public_key", own},
              {"listen_port", st->ListenPort},
              {"fwmark", st->Fwmark},
              {"protocol", st->Protocol},
              {"peers", std::move(peers)}};
}

}  // namespace tarnvelle::agent::diagdump
