// The configuration's JSON form, over which the ETag is computed: every byte of it counts, so
// the writer is our own and fixes key order, null against [] and the escaping of texts.
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>
#include <charconv>
#include <memory>

#include "base/base64.h"
#include "base/text.h"
#include "topo/generator.h"

namespace tarnvelle::topo {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void Unicode(std::string& out, uint32_t c) {
  out += "\\u";
  for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(c >> shift) & 0xF];
}

// Bytes that stand for themselves inside a JSON string here: printable ASCII but the quote, the
// backslash and the three HTML characters.
constexpr bool PlainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}
constexpr auto kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = PlainByte(static_cast<unsigned char>(c));
  return t;
}();
bool Plain(unsigned char c) { return kPlain[c]; }

void AppendJSONString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Runs of plain bytes, nearly every text, go over in one piece.
    size_t run = i;
    while (run < s.size() && Plain(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i == s.size()) break;
    const auto [rune, n] = base::DecodeRune(s, i);
    const uint32_t c = rune;
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029:
        Unicode(out, c);
        break;
      default:
        if (c < 0x20) {
          Unicode(out, c);
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

class Writer {
 public:
  std::string out;
  // When set, the text goes into this digest piece by piece instead of staying in `out`.
  EVP_MD_CTX* digest = nullptr;

  // Hands the text written so far to the digest once it is large enough to be worth a call.
  void Spill(size_t at_least = 32 * 1024) {
    if (digest == nullptr || out.size() < at_least) return;
    EVP_DigestUpdate(digest, out.data(), out.size());
    out.clear();
  }

  void Str(std::string_view s) { AppendJSONString(out, s); }
  void Int(int64_t v) {
    char buf[24];
    out.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  }
  void Bool(bool v) { out += v ? "true" : "false"; }
  void Key(std::string_view k, bool first = false) {
    if (!first) out += ',';
    out += '"';
    out += k;
    out += "\":";
  }
  template <typename T, typename F>
  void Array(const List<T>& l, F each) {
    if (l.IsNull()) {
      out += "null";
      return;
    }
    out += '[';
    bool first = true;
    for (const auto& e : l) {
      if (!first) out += ',';
      first = false;
      each(e);
      Spill();
    }
    out += ']';
  }
  void Peers(const PeerList& l) {
    if (l.IsNull()) {
      out += "null";
      return;
    }
    out += '[';
    bool first = true;
    l.ForEach([&](const Peer& p, const std::string* json) {
      if (!first) out += ',';
      first = false;
      if (json != nullptr) {
        out += *json;
      } else {
        PeerObj(p);
      }
      Spill();
    });
    out += ']';
  }
  void Texts(const List<std::string>& l) {
    Array(l, [this](const std::string& s) { Str(s); });
  }
  void Base64OrNull(std::string_view bytes) {
    if (bytes.empty()) {
      out += "null";
      return;
    }
    Str(base::Base64Encode(bytes));
  }

  void PeerObj(const Peer& p) {
    out += '{';
    Key("Name", true), Str(p.Name);
    Key("Pubkey"), Str(p.Pubkey);
    Key("PSK"), Base64OrNull(p.PSK);
    Key("AllowedIPs"), Texts(p.AllowedIPs);
    Key("Endpoint"), Str(p.Endpoint);
    Key("Keepalive"), Int(p.Keepalive);
    Key("EndpointCandidates"), Texts(p.EndpointCandidates);
    Key("Direct"), Bool(p.Direct);
    Key("TrustSrc"), Bool(p.TrustSrc);
    out += '}';
  }
  void LegObj(const ChainLeg& l) {
    out += '{';
    Key("Iface", true), Str(l.Iface);
    Key("ListenPort"), Int(l.ListenPort);
    Key("Peer"), Str(l.Peer);
    Key("Pubkey"), Str(l.Pubkey);
    Key("Endpoint"), Str(l.Endpoint);
    Key("Keepalive"), Int(l.Keepalive);
    Key("NextCandidates"), Texts(l.NextCandidates);
    Key("Chain"), Str(l.Chain);
    out += '}';
  }
  void RuleObj(const ChainRule& r) {
    out += '{';
    Key("Prio", true), Int(r.Prio);
    Key("Source"), Str(r.Source);
    Key("Table"), Int(r.Table);
    Key("Iface"), Str(r.Iface);
    out += '}';
  }
};

}  // namespace

std::string JSONString(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendJSONString(out, s);
  return out;
}

namespace {

// The JSON form with `etag` in place of the configuration's own; into `digest` when one is given.
std::string FormWithETag(const DesiredConfig& c, std::string_view etag,
                         EVP_MD_CTX* digest = nullptr) {
  Writer w;
  w.digest = digest;
  // About 300 bytes a peer; one allocation for nearly every configuration.
  w.out.reserve(digest != nullptr
                    ? 64 * 1024
                    : 1024 + c.Peers.size() * 320 + c.DNSZone->size() + c.HostRoutes->size() * 24);
  w.out += '{';
  w.Key("Iface", true), w.Str(c.Iface);
  w.Key("Mode"), w.Str(c.Mode);
  w.Key("ListenPort"), w.Int(c.ListenPort);
  w.Key("Address"), w.Str(c.Address);
  w.Key("Peers"), w.Peers(c.Peers);
  w.Key("DNSZone"), w.Str(*c.DNSZone);
  w.Key("Obfuscation"), w.Str(c.Obfuscation);
  w.Key("ExitNode"), w.Bool(c.ExitNode);
  w.Key("HostRoutes"), w.Texts(c.HostRoutes);
  w.Key("FilteredNetworks"), w.Texts(c.FilteredNetworks);
  w.Key("ChainLegs"), w.Array(c.ChainLegs, [&](const ChainLeg& l) { w.LegObj(l); });
  w.Key("ChainRules"), w.Array(c.ChainRules, [&](const ChainRule& r) { w.RuleObj(r); });
  w.Key("ETag"), w.Str(etag);
  w.out += '}';
  w.Spill(0);
  return std::move(w.out);
}

}  // namespace

std::string ConfigJSON(const DesiredConfig& c) { return FormWithETag(c, c.ETag); }

std::string PeerJSON(const Peer& p) {
  Writer w;
  w.PeerObj(p);
  return std::move(w.out);
}

std::string ComputeETag(const DesiredConfig& c) {
  // The form is hashed as it is written, so the text of a large configuration is never held whole.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  unsigned char d[SHA256_DIGEST_LENGTH];
  if (ctx == nullptr || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) {
    // Without a digest context the whole text is hashed at once.
    const std::string body = FormWithETag(c, "");
    SHA256(reinterpret_cast<const unsigned char*>(body.data()), body.size(), d);
  } else {
    (void)FormWithETag(c, "", ctx.get());
    EVP_DigestFinal_ex(ctx.get(), d, nullptr);
  }
  std::string hex;
  for (unsigned char b : d) {
    hex += kHex[b >> 4];
    hex += kHex[b & 0xF];
  }
  return hex;
}

}  // namespace tarnvelle::topo
