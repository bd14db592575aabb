// Endpoint candidates: the addresses ("host:port" or a bare host) at which a node may be reached
// directly by other spokes. Nodes report them, hubs store them as a JSON array of strings and
// hand them on, and the direct-path logic tries them in the order `SortCands` gives.
//
// Every function is pure and may be called from any thread; none fails: bad input gives an empty
// list, an unchanged text or port 0.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnvelle::endpoint {

// Decodes a JSON array of strings; empty for an empty text, JSON null or anything else that is
// not such an array (never a partial list).
std::vector<std::string> ParseCands(std::string_view s);

// Splits at the last ":"; without one (or when it is the first character) the whole text and 0.
// The port is the decimal after it (sign allowed), 0 when that is not a number; it is not range
// checked. Brackets stay with the host.
std::pair<std::string, int64_t> SplitHostPort(std::string_view addr);

// Splits "host:port" and "[host]:port" the strict way (brackets removed, a bare IPv6 address
// or a text without a port does not split). The port is the text after the colon, unchecked.
bool SplitHostPortStrict(std::string_view s, std::string* host, std::string* port);

// "host:port" when the host has no ":" and the port is above 0; otherwise the host unchanged.
std::string WithPort(std::string_view host, int64_t port);

// Whether `text` is an endpoint as WireGuard takes it: "host:port" or "[IPv6]:port", the host an
// IP literal or a DNS name, the port a plain decimal of 1 to 65535. These texts end up in
// configuration files and tool arguments, so nothing else passes: no blank, no control character.
bool ValidHostPort(std::string_view text);

// Whether a node may report `text` as a candidate: a `ValidHostPort`, or a bare host (an IPv4
// literal or a DNS name) to which the hub adds the node's port.
bool ValidCand(std::string_view text);

// Tells whether an IP address (given as the candidate's host text) lies in the caller's subnet.
using SubnetTest = std::function<bool(std::string_view ip)>;

// Keeps the candidates whose host is an IP literal other than loopback and orders them: private
// addresses inside the subnet first, other private addresses next, everything else last, each
// group in input order. A list of fewer than two candidates comes back unchecked. `in_subnet`
// may be empty.
std::vector<std::string> SortCands(const std::vector<std::string>& cands,
                                   const SubnetTest& in_subnet);

}  // namespace tarnvelle::endpoint
