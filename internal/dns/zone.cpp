/*
 * Turns zone text into a name table and builds the reply bytes for one question. ParseZone stores
 * full lower-case names, and Respond lowers the queried name through ParseQName before the lookup,
 * so both sides must keep normalising alike. Addresses stay text until a reply is built; one that
 * IPToBytes cannot read is left out at that point.
 */
#include "dns/zone.h"

#include <array>
#include <optional>

#include "base/text.h"

namespace tarnvelle::dns {
namespace {

constexpr size_t kHeader = 12;
constexpr size_t kMaxUDP = 512;  // a plain DNS answer over UDP
constexpr uint8_t kNXDomain = 3, kRefused = 5;

// The pieces are views into the line, so they must not outlive its text. Carriage returns count as
// blanks, which lets files with CRLF line ends parse.
std::vector<std::string_view> Fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view TrimDot(std::string_view s) {
  if (s.ends_with('.')) s.remove_suffix(1);
  return s;
}

struct QName {
  std::string name;   // labels joined by ".", lower case
  size_t length = 0;  // encoded bytes from the offset through the zero byte
};

// Reads an uncompressed question name; compression pointers and overruns fail.
std::optional<QName> ParseQName(std::span<const uint8_t> msg, size_t off) {
  QName q;
  size_t i = off;
  while (i < msg.size()) {
    const uint8_t len = msg[i];
    if (len == 0) {
      // For the name "x" at offset 12 the bytes are 1, 'x', 0: the zero sits at 14 and the length
      // is 3.
      q.length = i + 1 - off;
      q.name = base::ToLower(q.name);
      return q;
    }
    // Lengths from 64 up have one of the top two bits set, as compression pointers do, and are no
    // plain label. The second test keeps the append below inside the message.
    if (len >= 64 || i + 1 + len > msg.size()) return std::nullopt;
    if (!q.name.empty()) q.name += '.';
    q.name.append(reinterpret_cast<const char*>(msg.data() + i + 1), len);
    i += 1 + len;
  }
  return std::nullopt;
}

// Four parts, each its leading decimal number modulo 256.
std::optional<std::array<uint8_t, 4>> IPToBytes(std::string_view text) {
  std::array<uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    const size_t dot = text.find('.');
    // The first three parts need a dot after them and the fourth must have none: "1.2.3" fails at
    // the third part, "1.2.3.4.5" at the fourth.
    if ((i < 3) != (dot != std::string_view::npos)) return std::nullopt;
    std::string_view part = text.substr(0, dot);
    unsigned v = 0;
    // Reducing at each digit keeps v from overflowing however long the part is: "300" goes 3, 30,
    // 44. A part without leading digits, such as "x", gives 0.
    for (size_t k = 0; k < part.size() && part[k] >= '0' && part[k] <= '9'; ++k)
      v = (v * 10 + static_cast<unsigned>(part[k] - '0')) % 256;
    out[i] = static_cast<uint8_t>(v);
    text = i < 3 ? text.substr(dot + 1) : std::string_view();
  }
  return out;
}

// Writes in network byte order; the caller guarantees that at + 1 is inside the buffer.
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) {
  b[at] = static_cast<uint8_t>(v >> 8);
  b[at + 1] = static_cast<uint8_t>(v);
}

}  // namespace

Zone ParseZone(std::string_view text) {
  Zone z;
  size_t start = 0;
  // With "<=" a text ending in a line feed yields one last empty line, which is skipped; a last
  // line without one sets start past the end and stops the loop.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    const auto f = Fields(text.substr(start, nl - start));
    start = nl + 1;
    if (f.empty()) continue;
    // Applies to the lines after it, so $ORIGIN has to precede the records it completes.
    if (f[0] == "$ORIGIN" && f.size() >= 2) {
      z.Origin = base::ToLower(TrimDot(f[1]));
    } else if (f.size() >= 4 && f[1] == "IN" && f[2] == "A") {
      std::string name = base::ToLower(TrimDot(f[0]));
      if (name == "@") {
        name = z.Origin;
      } else if (!name.empty() && !z.Origin.empty()) {
        name += "." + z.Origin;
      }
      // A repeated name collects its addresses in file order. The address is not checked here.
      z.Records[name].emplace_back(f[3]);
    }
  }
  return z;
}

std::vector<uint8_t> Respond(const Zone& zone, std::span<const uint8_t> q) {
  // A query that cannot be read gets no answer at all: no header to match, no question, a name
  // that does not parse (compression included), a question cut short.
  if (q.size() < kHeader || (q[2] & 0x80) != 0) return {};
  const uint16_t qdcount = static_cast<uint16_t>(q[4] << 8 | q[5]);
  if (qdcount == 0) return {};
  const auto qname = ParseQName(q, kHeader);
  if (!qname || q.size() < kHeader + qname->length + 4 || kHeader + qname->length + 4 > kMaxUDP)
    return {};
  // The 4 covers QTYPE and QCLASS: for the name "x" the question ends at 12 + 3 + 4 = 19.
  const size_t question_end = kHeader + qname->length + 4;
  const uint16_t qtype = static_cast<uint16_t>(q[question_end - 4] << 8 | q[question_end - 3]);
  const uint16_t qclass = static_cast<uint16_t>(q[question_end - 2] << 8 | q[question_end - 1]);

  uint8_t rcode = kRefused;
  const std::vector<std::string>* answers = nullptr;
  const std::string& name = qname->name;
  // The added dot makes the suffix match on a label boundary, so "xcluster.example" is outside
  // "cluster.example".
  if (qclass == 1 && !zone.Origin.empty() &&
      (name == zone.Origin || name.ends_with("." + zone.Origin))) {
    // A type other than A keeps this code and gets an empty answer, without a look at whether the
    // name exists.
    rcode = 0;
    if (qtype == 1) {
      const auto it = zone.Records.find(name);
      if (it == zone.Records.end() || it->second.empty())
        rcode = kNXDomain;
      else
        answers = &it->second;
    }
  }

  // Keeps the query's ID and its question byte for byte, including letter case, and drops whatever
  // followed the first question.
  std::vector<uint8_t> b(q.begin(), q.begin() + static_cast<long>(question_end));
  b[2] = 0x84;  // QR, AA
  b[3] = 0x80 | rcode;
  Put16(b, 4, 1);
  Put16(b, 6, 0);
  Put16(b, 8, 0);
  Put16(b, 10, 0);
  uint16_t count = 0;
  if (answers) {
    for (const auto& addr : *answers) {
      const auto ip = IPToBytes(addr);
      if (!ip) continue;
      // A record takes 12 + 4 bytes. After a 32-byte header and question, 30 records fill exactly
      // 512, and a 31st sets TC.
      if (b.size() + 16 > kMaxUDP) {
        b[2] |= 0x02;  // TC: the client asks again over TCP if it wants the rest
        break;
      }
      // A pointer to offset 12, where the question name starts, then type A, class IN, a TTL of
      // 0x012C = 300 seconds and a data length of 4.
      const uint8_t rr[12] = {0xC0, 0x0C, 0, 1, 0, 1, 0, 0, 0x01, 0x2C, 0, 4};
      b.insert(b.end(), rr, rr + sizeof rr);
      b.insert(b.end(), ip->begin(), ip->end());
      ++count;
    }
  }
  // Written last because skipped and cut records must not be counted.
  Put16(b, 6, count);
  return b;
}

}  // namespace tarnvelle::dns
