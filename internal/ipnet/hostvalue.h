// Checks for the names that reach host tools and files beside the prefixes of ipnet.h: interface
// names, DNS names and address literals. Values from the hub pass one of these before they become
// an argument of `ip`, `nft` or `ufw`, or a part of a file's name or content.
//
// Every function is pure and may be called from any thread.
#pragma once

#include <string_view>

namespace tarnvelle::ipnet {

// A Linux interface name: 1 to 15 characters of letters, digits, ".", "_" and "-", not beginning
// with "-" (it would read as an option) and not "." or "..". No blank, quote, "/" or ":" gets in.
bool ValidIfaceName(std::string_view name);

// One DNS label: 1 to 63 letters, digits and "-", not beginning or ending with "-".
bool ValidDNSLabel(std::string_view label);
// A DNS name of such labels joined by "." (one trailing "." allowed), at most 253 characters.
bool ValidDNSName(std::string_view name);

// An IPv4 address in strict dotted decimal or an IPv6 address, nothing around it.
bool ValidIPLiteral(std::string_view text);

}  // namespace tarnvelle::ipnet
