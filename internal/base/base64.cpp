/*
 * Turns bytes into Base64 text and back through one encoder and one decoder, which take the
 * alphabet and the padding rule as arguments. The public functions only choose that pair, so both
 * forms are equally strict. Malformed text gives nullopt, never partial output; empty input gives
 * empty output.
 */
#include "base/base64.h"

#include <array>
#include <cstdint>

namespace tarnvelle::base {
namespace {

constexpr std::string_view kStd =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string Encode(std::string_view data, std::string_view alphabet, bool pad) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Without the casts a signed char such as 0xfb would sign-extend and overwrite the bits of its
    // neighbours.
    const uint32_t v =
        (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 1 ? "==" : "=");
  }
  return out;
}

std::optional<std::string> Decode(std::string_view text, std::string_view alphabet, bool padded) {
  std::array<int, 256> value{};
  // Zero is the value of 'A', so -1 marks foreign characters; '=' is one, which refuses padding
  // left inside the text.
  value.fill(-1);
  for (size_t k = 0; k < alphabet.size(); ++k) value[uint8_t(alphabet[k])] = static_cast<int>(k);

  if (padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    size_t pads = 0;
    while (pads < 2 && pads < text.size() && text[text.size() - 1 - pads] == '=') ++pads;
    text.remove_suffix(pads);
  }
  // A lone last character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;

  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value[uint8_t(c)];
    if (v < 0) return std::nullopt;
    // Bytes already written stay above the low `bits` bits and shift out harmlessly. "QQ" gives 16
    // << 6 | 16 = 1040: 1040 >> 4 is 65, 'A', and the 4 bits left are zero.
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // The bits left over must be zero, or two texts would decode to the same bytes.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view data) { return Encode(data, kStd, true); }
std::optional<std::string> Base64Decode(std::string_view text) { return Decode(text, kStd, true); }
std::string Base64RawUrlEncode(std::string_view data) { return Encode(data, kUrl, false); }
std::optional<std::string> Base64RawUrlDecode(std::string_view text) {
  return Decode(text, kUrl, false);
}

}  // namespace tarnvelle::base
