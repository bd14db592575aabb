#include "logx/format.h"

#include <charconv>
#include <cmath>

namespace tarnvelle::logx {
namespace {

struct Spec {
  bool minus = false, plus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
  char verb = 0;
};

const char* TypeName(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::kInt:
      return "int";
    case Arg::Kind::kUint:
      return "uint";
    case Arg::Kind::kFloat:
      return "float64";
    case Arg::Kind::kBool:
      return "bool";
    case Arg::Kind::kString:
      return "string";
    case Arg::Kind::kError:
      return "error";
    case Arg::Kind::kBytes:
      return "[]uint8";
    case Arg::Kind::kOther:
      return "value";
  }
  return "value";
}

// The shortest text that reads back as `f`, in the exponent form only for very large or very
// small magnitudes ("1e+06", "1.5", "0.0001").
std::string ShortestFloat(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  int exp = std::atoi(s.c_str() + s.find('e') + 1);
  if (exp < -4 || exp >= 6) return s;
  auto fix = std::to_chars(buf, buf + sizeof buf, f, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

std::string Hex(std::string_view bytes, bool upper) {
  static constexpr char kLower[] = "0123456789abcdef", kUpper[] = "0123456789ABCDEF";
  const char* digits = upper ? kUpper : kLower;
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string Rune(uint64_t r) {
  std::string out;
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
  return out;
}

// A whole number in base 8, 10 or 16 with its sign; precision is a minimum digit count.
std::string Integer(bool neg, uint64_t mag, const Spec& sp) {
  std::string digits;
  switch (sp.verb) {
    case 'x':
      digits = fmt::format("{:x}", mag);
      break;
    case 'X':
      digits = fmt::format("{:X}", mag);
      break;
    case 'o':
      digits = fmt::format("{:o}", mag);
      break;
    case 'b':
      digits = fmt::format("{:b}", mag);
      break;
    default:
      digits = fmt::format("{}", mag);
      break;
  }
  if (sp.prec >= 0 && static_cast<int>(digits.size()) < sp.prec) {
    digits.insert(0, sp.prec - digits.size(), '0');
  }
  std::string prefix = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  if (sp.sharp) {
    if (sp.verb == 'x') prefix += "0x";
    if (sp.verb == 'X') prefix += "0X";
    if (sp.verb == 'o' && digits[0] != '0') prefix += "0";
  }
  if (sp.zero && !sp.minus && sp.prec < 0 && sp.width > 0) {
    int pad = sp.width - static_cast<int>(prefix.size() + digits.size());
    if (pad > 0) digits.insert(0, pad, '0');
  }
  return prefix + digits;
}

std::string Float(double f, const Spec& sp) {
  std::string s;
  switch (sp.verb) {
    case 'v':
      s = ShortestFloat(f);
      break;
    case 'g':
    case 'G':
      s = sp.prec < 0 ? ShortestFloat(f) : fmt::format("{:.{}g}", f, sp.prec);
      if (sp.verb == 'G') s = base::ToUpper(s);
      break;
    case 'e':
      s = fmt::format("{:.{}e}", f, sp.prec < 0 ? 6 : sp.prec);
      break;
    case 'E':
      s = fmt::format("{:.{}E}", f, sp.prec < 0 ? 6 : sp.prec);
      break;
    default:  // f, F
      s = fmt::format("{:.{}f}", f, sp.prec < 0 ? 6 : sp.prec);
      break;
  }
  if (!s.empty() && s[0] != '-' && s[0] != '+' && (sp.plus || sp.space)) {
    s.insert(0, sp.plus ? "+" : " ");
  }
  if (sp.zero && !sp.minus && sp.width > 0 && std::isfinite(f)) {
    size_t at = (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) ? 1 : 0;
    int pad = sp.width - static_cast<int>(s.size());
    if (pad > 0) s.insert(at, pad, '0');
  }
  return s;
}

std::string Bad(const Spec& sp, const Arg& a, const std::string& value) {
  return fmt::format("%!{}({}={})", sp.verb, TypeName(a), value);
}

std::string Default(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::kInt:
      return fmt::format("{}", a.i);
    case Arg::Kind::kUint:
      return fmt::format("{}", a.u);
    case Arg::Kind::kFloat:
      return ShortestFloat(a.f);
    case Arg::Kind::kBool:
      return a.b ? "true" : "false";
    case Arg::Kind::kBytes: {
      std::string out = "[";
      for (size_t i = 0; i < a.s.size(); ++i) {
        if (i) out += ' ';
        out += fmt::format("{}", static_cast<unsigned char>(a.s[i]));
      }
      return out + "]";
    }
    default:
      return a.s;
  }
}

// The argument under one verb, before padding to the width.
std::string Render(const Spec& sp, const Arg& a) {
  char v = sp.verb;
  switch (a.kind) {
    case Arg::Kind::kInt:
    case Arg::Kind::kUint: {
      bool neg = a.kind == Arg::Kind::kInt && a.i < 0;
      uint64_t mag = a.kind == Arg::Kind::kUint ? a.u
                     : neg                      ? 0 - static_cast<uint64_t>(a.i)
                                                : static_cast<uint64_t>(a.i);
      if (v == 'v' || v == 'd' || v == 'x' || v == 'X' || v == 'o' || v == 'b') {
        Spec s = sp;
        if (v == 'v') s.verb = 'd';
        return Integer(neg, mag, s);
      }
      if (v == 'c') return Rune(neg ? 0xFFFD : mag);
      if (v == 'q') return "'" + Rune(neg ? 0xFFFD : mag) + "'";
      return Bad(sp, a, Default(a));
    }
    case Arg::Kind::kFloat:
      if (v == 'v' || v == 'f' || v == 'F' || v == 'e' || v == 'E' || v == 'g' || v == 'G') {
        return Float(a.f, sp);
      }
      return Bad(sp, a, Default(a));
    case Arg::Kind::kBool:
      if (v == 'v' || v == 't') return Default(a);
      return Bad(sp, a, Default(a));
    case Arg::Kind::kBytes:
      if (v == 'x' || v == 'X') return Hex(a.s, v == 'X');
      if (v == 's') return a.s;
      if (v == 'q') return base::Quote(a.s);
      if (v == 'v') return Default(a);
      return Bad(sp, a, Default(a));
    default: {
      std::string text = a.s;
      if (v == 'v' || v == 's' || v == 'w' || v == 'q' || v == 'x' || v == 'X') {
        if (sp.prec >= 0 && static_cast<size_t>(sp.prec) < text.size()) text.resize(sp.prec);
        if (v == 'q') return base::Quote(text);
        if (v == 'x' || v == 'X') return Hex(text, v == 'X');
        return text;
      }
      return Bad(sp, a, text);
    }
  }
}

void Pad(std::string& out, const std::string& s, const Spec& sp) {
  // Width counts characters, not bytes, so Cyrillic text lines up like Latin.
  int len = 0;
  for (unsigned char c : s) len += (c & 0xC0) != 0x80;
  int pad = sp.width > len ? sp.width - len : 0;
  if (!sp.minus) out.append(pad, ' ');
  out += s;
  if (sp.minus) out.append(pad, ' ');
}

}  // namespace

std::string Sprintf(std::string_view format, std::span<const Arg> args) {
  std::string out;
  size_t next = 0;
  size_t i = 0;
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec sp;
    for (; i < format.size(); ++i) {
      char c = format[i];
      if (c == '-')
        sp.minus = true;
      else if (c == '+')
        sp.plus = true;
      else if (c == '#')
        sp.sharp = true;
      else if (c == ' ')
        sp.space = true;
      else if (c == '0')
        sp.zero = true;
      else
        break;
    }
    auto number = [&](int& dst) {
      if (i < format.size() && format[i] == '*') {
        ++i;
        if (next < args.size() && args[next].kind == Arg::Kind::kInt) dst = args[next].i;
        ++next;
        return;
      }
      size_t start = i;
      int n = 0;
      while (i < format.size() && format[i] >= '0' && format[i] <= '9' && n < 100000) {
        n = n * 10 + (format[i++] - '0');
      }
      if (i > start) dst = n;
    };
    number(sp.width);
    if (sp.width < 0 && sp.width != -1) {
      sp.minus = true;
      sp.width = -sp.width;
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      sp.prec = 0;
      number(sp.prec);
    }
    if (i >= format.size()) {
      out += "%!(NOVERB)";
      break;
    }
    sp.verb = format[i++];
    if (sp.verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", sp.verb);
      continue;
    }
    Pad(out, Render(sp, args[next++]), sp);
  }
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += fmt::format("{}={}", TypeName(args[k]), Default(args[k]));
    }
    out += ")";
  }
  return out;
}

std::string Sprint(std::span<const Arg> args) {
  std::string out;
  for (size_t k = 0; k < args.size(); ++k) {
    bool text = args[k].kind == Arg::Kind::kString;
    if (k > 0 && !text && args[k - 1].kind != Arg::Kind::kString) out += ' ';
    out += Default(args[k]);
  }
  return out;
}

}  // namespace tarnvelle::logx
