#include "agent/diagdump/diagdump.h"
#include "base/base64.h"
#include "uapi/uapi.h"

namespace tarnvelle::agent::diagdump {
namespace {

// A key as the other sources show it: 64 hex digits (the control protocol's own form) become
// standard Base64; any other text is kept as it was sent.
std::string keyText(std::string_view k) {
  if (k.size() != 64) return std::string(k);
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
    if (hi < 0 || lo < 0) return std::string(k);
    raw.push_back(static_cast<char>(hi << 4 | lo));
  }
  return base::Base64Encode(raw);
}

}  // namespace

Json UapiDump(std::string_view iface, std::string_view dir) {
  auto st = uapi::Client(std::string(iface), std::string(dir)).Get();
  if (!st) return nullptr;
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
  return Json{{"public_key", keyText(st->PublicKey)},
              {"listen_port", st->ListenPort},
              {"fwmark", st->Fwmark},
              {"protocol", st->Protocol},
              {"peers", std::move(peers)}};
}

}  // namespace tarnvelle::agent::diagdump
