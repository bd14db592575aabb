// A small generic-netlink client for the WireGuard-style family that a kernel module registers
// under its own name ("amneziawg", "korvalink"). It resolves the family number, frames requests,
// sends them and reads acknowledgements and multi-message dump replies. The device commands and
// the meaning of their attributes live in device.h; this layer knows only the framing.
//
// Every request carries a sequence number of its own and only replies with that number are read
// for it, so a reply that arrives after its request timed out is never taken for the next one.
//
// A Client is used by one task at a time; concurrency comes from separate clients, each with its
// own socket. Framing and attribute walking use libmnl.
#pragma once

#include <linux/netlink.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnvelle::dataplane::netlink {

// Netlink flags used in requests: a request that wants an acknowledgement, and a dump.
inline constexpr uint16_t kFlagsAck = NLM_F_REQUEST | NLM_F_ACK;                              // 5
inline constexpr uint16_t kFlagsDump = NLM_F_REQUEST | NLM_F_ACK | NLM_F_ROOT | NLM_F_MATCH;  // 773
// Generic-netlink version of the module's commands.
inline constexpr uint8_t kGenlVersion = 3;
// Receive time-out of a client's socket.
inline constexpr int kRecvTimeoutSec = 5;
// Size of one receive: a whole datagram of a dump reply.
inline constexpr size_t kRecvBufferSize = 65536;

// The datagrams under a client: the kernel's generic-netlink socket, or a module model in tests.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::Status Send(std::span<const uint8_t> msg) = 0;
  // Receives one datagram into `buf` and returns its length.
  virtual base::Result<size_t> Recv(std::span<uint8_t> buf) = 0;
};

// Opens, binds and sets the receive time-out of a generic-netlink socket.
base::Result<std::unique_ptr<Conn>> OpenKernelConn();

// How a client reaches the kernel; tests substitute a model of a module.
using ConnFactory = std::function<base::Result<std::unique_ptr<Conn>>()>;
ConnFactory KernelConns();

// Attributes split by type; a type met again has its payload appended to the earlier one.
using AttrMap = std::map<uint16_t, std::string>;

// Splits a run of attributes. A length below 4 or beyond the bytes left fails with "attr: bad len";
// fewer than 4 trailing bytes are ignored.
base::Result<AttrMap> ParseAttrs(std::span<const uint8_t> b);
base::Result<AttrMap> ParseAttrs(std::string_view b);
// The payloads of the entries of a nested list, in order; a bad entry ends the list.
std::vector<std::string> ParseAttrsList(std::string_view b);

// Builds one request: the netlink and generic-netlink headers followed by attributes. Requests are
// bounded by `capacity`; the Put calls report whether the attribute still fitted.
class Request {
 public:
  Request(uint8_t cmd, uint8_t version, size_t capacity = kMaxRequest);

  bool Put(uint16_t type, std::span<const uint8_t> payload);
  bool Put(uint16_t type, std::string_view payload);
  bool PutU8(uint16_t type, uint8_t v);
  bool PutU16(uint16_t type, uint16_t v);
  bool PutU32(uint16_t type, uint32_t v);
  bool PutFlag(uint16_t type);
  // Opens a nested attribute (the nested bit is added); nullptr when it does not fit.
  struct nlattr* NestStart(uint16_t type);
  void NestEnd(struct nlattr* nest);
  // Drops an open nest and everything put into it.
  void NestCancel(struct nlattr* nest);
  size_t size() const;

  struct nlmsghdr* header();
  std::span<const uint8_t> bytes() const;

  // A request never exceeds this, which also keeps every nested attribute within its 16-bit
  // length field.
  static constexpr size_t kMaxRequest = 32768;

 private:
  std::vector<uint8_t> buf_;
};

// One message of a reply, valid until the next read.
struct Message {
  uint16_t type = 0;
  uint16_t flags = 0;
  std::span<const uint8_t> bytes;  // the whole message, headers included
  // The attributes after the netlink and generic-netlink headers.
  std::span<const uint8_t> attrs() const;
};

class Client {
 public:
  // Opens a kernel socket and resolves the family.
  static base::Result<Client> OpenWith(std::string_view family);
  // The same over any byte transport.
  static base::Result<Client> OpenOn(std::unique_ptr<Conn> conn, std::string_view family);

  Client(Client&&) = default;
  Client& operator=(Client&&) = default;

  uint16_t Family() const { return family_; }

  // A request answered by one acknowledgement: an error acknowledgement fails it with "netlink:
  // <errno text>"; a plain acknowledgement or any other reply ends it successfully.
  base::Status Exec(Request& req);
  // A dump request: `on_message` gets every reply message until the end of the dump. An end that
  // carries an error fails it with that error; a dump the kernel marks as interrupted (the object
  // changed while it was read) fails with "netlink: dump interrupted".
  base::Status Dump(Request& req, const std::function<base::Status(const Message&)>& on_message);

 private:
  explicit Client(std::unique_ptr<Conn> conn) : conn_(std::move(conn)) {}
  base::Status Send(Request& req, uint16_t type, uint16_t flags);
  // The next message of the current request. Plain acknowledgements come back as a message of
  // type NLMSG_ERROR with `ack` set; error acknowledgements become errors.
  base::Result<Message> Next(bool* ack);
  base::Status ResolveFamily(std::string_view name);

  std::unique_ptr<Conn> conn_;
  uint16_t family_ = 0;
  uint32_t seq_ = 0;
  std::vector<uint8_t> rx_;  // the last datagram, reused across receives
  size_t rx_len_ = 0;
  size_t rx_off_ = 0;
};

// The error of a netlink error acknowledgement, "netlink: <errno text>"; `code` is the negative
// error number the kernel sent.
base::Error NetlinkError(int code);

// Debug printing of requests, with key material masked; see TARNVELLE_NL_DEBUG.
std::string MaskedHex(std::span<const uint8_t> msg);

}  // namespace tarnvelle::dataplane::netlink
