// A model of a WireGuard-style kernel module for tests: it answers the family lookup and the
// get-device and set-device commands over the same bytes the kernel would, keeps devices and peers
// as the module would (replace-peers, update-only, replace-allowed-networks, remove), records every
// set request, and can refuse what an older module refuses.
#pragma once

#include <arpa/inet.h>
#include <linux/genetlink.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/exec.h"
#include "dataplane/keys.h"
#include "dataplane/netlink/device.h"
#include "dataplane/netlink/genl.h"

namespace tarnvelle::dataplane::netlink::testing {

// One peer as the model keeps it. set() finds it by `pub`, so that string must be the same Base64
// text a decoded request gives, and putPeer() turns the fields back into attributes for a dump.
struct FakePeer {
  std::string pub;  // Base64
  std::string psk;  // raw, empty = none
  std::string endpoint;
  uint16_t keepalive = 0;
  std::vector<std::string> allowed;  // canonical "addr/bits"
  bool trust = false;
  // Goes up by one for each probe request that set() applies while `bfd` is on; a test can compare
  // it before and after to see that a probe arrived.
  uint64_t bfd_seq = 0;
  // What the module reports of its probes: the last round-trip time, the Unix nanoseconds of the
  // last answer (0 = never) and its loss counter.
  uint64_t bfd_rtt_ns = 0;
  uint64_t bfd_last_ok_ns = 0;
  uint32_t bfd_loss = 0;
};

// State of one interface. Peers stay in the order they were added, which is also the order a dump
// lists them in. set() derives `pub` from a new private key, but a test may fill in `pub` alone,
// and then get() leaves the private key out.
struct FakeDevice {
  std::string priv;  // Base64
  std::string pub;   // Base64
  uint16_t port = 0;
  // Merged key by key: a set request that names only "jc" leaves a stored "h1" as it was.
  std::map<std::string, uint32_t> obfs;
  std::string hpk;
  std::vector<FakePeer> peers;
};

// Tests fill `devices` and the switches directly, then hand Conns() to the code under test. Each
// connection keeps a plain pointer to this object, so the module must outlive the factory and
// every connection made from it.
class FakeModule {
 public:
  explicit FakeModule(std::string family) : family_name(std::move(family)) {}

  std::string family_name;
  uint16_t family_id = 33;
  // When false, the family lookup answers ENOENT. Only the lookup checks it: a client that already
  // knows `family_id` is still served.
  bool registered = true;
  bool refuse_trust_src = false;
  bool refuse_obfuscation = false;
  bool refuse_probe = false;
  // Turns on the probe attributes in dumps and the counting of probes. When it is off, a probe
  // request is still acknowledged unless `refuse_probe` is set, but it changes nothing.
  bool bfd = false;
  // The next this many set requests are refused whatever they carry, as a busy module would.
  int refuse_sets = 0;
  // Peers per reply message of a dump; 0 = all in one. A peer's networks past `split_allowed`
  // continue in the next message.
  size_t peers_per_message = 0;
  // With 0 nothing is split. A peer is cut once at most: with 2, a peer of five networks gives two
  // in its first message and the other three in the next.
  size_t split_allowed = 0;
  // Marks every reply message of a dump as read while the device changed.
  bool dump_interrupted = false;
  std::map<std::string, FakeDevice> devices;
  // Filled before the refusals are checked, so a refused request counts here too; one that
  // DecodeSet() rejects does not.
  std::vector<DeviceConfig> sets;  // every set request received, decoded
  int opened = 0;

  ConnFactory Conns() {
    return [this]() -> base::Result<std::unique_ptr<Conn>> {
      ++opened;
      return std::unique_ptr<Conn>(new FakeConn(this));
    };
  }

  // The set requests whose device is `ifname`.
  size_t SetsFor(const std::string& ifname) const {
    size_t n = 0;
    for (const auto& s : sets) n += s.Ifname == ifname;
    return n;
  }

 private:
  // Does the module's work inside Send() and queues the replies; Recv() then hands them out one
  // datagram at a time. The queue belongs to the connection, so two clients never see each other's
  // replies.
  class FakeConn : public Conn {
   public:
    explicit FakeConn(FakeModule* m) : m_(m) {}
    base::Status Send(std::span<const uint8_t> msg) override {
      std::lock_guard lock(m_->mu_);
      m_->handle(msg, out_);
      return base::Ok();
    }
    base::Result<size_t> Recv(std::span<uint8_t> buf) override {
      // An empty queue fails at once where a real socket would wait for its receive timeout, so a
      // client that reads past its last reply shows up without a delay.
      if (out_.empty()) return base::Fail("netlink recv: resource temporarily unavailable");
      auto d = std::move(out_.front());
      out_.pop_front();
      // A reply longer than the buffer is cut and its rest is lost, as with a datagram socket.
      size_t n = std::min(d.size(), buf.size());
      std::memcpy(buf.data(), d.data(), n);
      return n;
    }

   private:
    FakeModule* m_;
    std::deque<std::vector<uint8_t>> out_;
  };

  using Out = std::deque<std::vector<uint8_t>>;

  // Builds the kernel's NLMSG_ERROR reply: a header, a 32-bit code and the header of the request,
  // 36 bytes in all. `err` is a positive errno and goes out negated, ENOENT as -2; 0 makes it a
  // plain acknowledgement. The sequence number is copied because Client::Next() skips replies that
  // carry another one.
  static std::vector<uint8_t> ack(const nlmsghdr* req, int err) {
    std::vector<uint8_t> b(sizeof(nlmsghdr) + 4 + sizeof(nlmsghdr));
    auto* h = reinterpret_cast<nlmsghdr*>(b.data());
    h->nlmsg_len = static_cast<uint32_t>(b.size());
    h->nlmsg_type = NLMSG_ERROR;
    h->nlmsg_seq = req->nlmsg_seq;
    int32_t code = -err;
    std::memcpy(b.data() + sizeof(nlmsghdr), &code, 4);
    std::memcpy(b.data() + sizeof(nlmsghdr) + 4, req, sizeof(nlmsghdr));
    return b;
  }

  // Overwrites the header values the Request constructor chose and copies the bytes out, so the
  // reply no longer depends on `r`. The message length is already right, since each Put keeps it
  // up to date.
  static std::vector<uint8_t> finish(Request& r, uint16_t type, uint32_t seq, uint16_t flags) {
    auto* h = r.header();
    h->nlmsg_type = type;
    h->nlmsg_seq = seq;
    h->nlmsg_flags = flags;
    auto b = r.bytes();
    return {b.begin(), b.end()};
  }

  // Runs with `mu_` held by FakeConn::Send(). Both headers are read at fixed offsets, so the
  // message must be at least 20 bytes long.
  void handle(std::span<const uint8_t> msg, Out& out) {
    const auto* req = reinterpret_cast<const nlmsghdr*>(msg.data());
    const auto* g = reinterpret_cast<const genlmsghdr*>(msg.data() + sizeof(nlmsghdr));
    auto attrs = msg.subspan(sizeof(nlmsghdr) + sizeof(genlmsghdr));
    if (req->nlmsg_type == GENL_ID_CTRL) {
      auto a = ParseAttrs(attrs);
      std::string name = a ? (*a)[CTRL_ATTR_FAMILY_NAME] : "";
      if (!name.empty() && name.back() == '\0') name.pop_back();
      if (!registered || name != family_name) {
        out.push_back(ack(req, ENOENT));
        return;
      }
      Request r(CTRL_CMD_NEWFAMILY, 1);
      r.PutU16(CTRL_ATTR_FAMILY_ID, family_id);
      out.push_back(finish(r, GENL_ID_CTRL, req->nlmsg_seq, 0));
      // The acknowledgement has to follow the reply: Client::ResolveFamily() stops at the first
      // acknowledgement after it has an id, and would otherwise read on into an empty queue.
      out.push_back(ack(req, 0));
      return;
    }
    if (req->nlmsg_type != family_id) {
      out.push_back(ack(req, EINVAL));
      return;
    }
    if (g->cmd == kCmdGetDevice) return get(req, attrs, out);
    if (g->cmd == kCmdSetDevice) return set(req, attrs, out);
    out.push_back(ack(req, EOPNOTSUPP));
  }

  // Answers a dump with one or more messages and a closing NLMSG_DONE. An unknown name gets only
  // an ENODEV error, with no end message after it.
  void get(const nlmsghdr* req, std::span<const uint8_t> attrs, Out& out) {
    auto a = ParseAttrs(attrs);
    std::string name = a ? (*a)[A_IFNAME] : "";
    if (!name.empty() && name.back() == '\0') name.pop_back();
    auto it = devices.find(name);
    if (it == devices.end()) {
      out.push_back(ack(req, ENODEV));
      return;
    }
    const FakeDevice& d = it->second;
    // Starts a dump message with the device's own fields. They are repeated in each message, so a
    // reader meets them again in every continuation.
    auto head = [&] {
      Request r(kCmdGetDevice, kGenlVersion);
      r.PutU32(A_IFINDEX, 7);
      std::string z = name + '\0';
      r.Put(A_IFNAME, z);
      if (!d.priv.empty()) r.Put(A_PRIVATE_KEY, *base::Base64Decode(d.priv));
      if (!d.pub.empty()) r.Put(A_PUBLIC_KEY, *base::Base64Decode(d.pub));
      r.PutU16(A_LISTEN_PORT, d.port);
      r.PutU32(A_FWMARK, 0);
      return r;
    };
    std::vector<Request> msgs;
    msgs.push_back(head());
    size_t in_msg = 0;
    for (const auto& p : d.peers) {
      if (peers_per_message != 0 && in_msg == peers_per_message) {
        msgs.push_back(head());
        in_msg = 0;
      }
      // The networks before `cut` go out with the full peer. With split_allowed = 2 and three
      // networks, the first message gets indexes 0 and 1 and the continuation gets index 2.
      size_t cut =
          split_allowed != 0 ? std::min(split_allowed, p.allowed.size()) : p.allowed.size();
      putPeer(msgs.back(), p, 0, cut, true);
      ++in_msg;
      if (cut < p.allowed.size()) {
        msgs.push_back(head());
        putPeer(msgs.back(), p, cut, p.allowed.size(), false);
        // The continuation already fills one place in the new message, so it counts towards
        // `peers_per_message`.
        in_msg = 1;
      }
    }
    const uint16_t flags = NLM_F_MULTI | (dump_interrupted ? NLM_F_DUMP_INTR : 0);
    for (auto& m : msgs) out.push_back(finish(m, family_id, req->nlmsg_seq, flags));
    // The empty request's four-byte generic header is all zeros and sits where Client::Dump()
    // looks for the end's error code, so it reads as 0, a dump without error.
    Request done(0, 0);
    out.push_back(finish(done, NLMSG_DONE, req->nlmsg_seq, flags));
  }

  // Writes networks `from` up to but not including `to`. Each call opens a peers attribute of its
  // own, so a message with several peers repeats that type, and ParseAttrs() joins the payloads
  // again. Without `full` only the key and the networks are written, the form of a continued peer.
  void putPeer(Request& r, const FakePeer& p, size_t from, size_t to, bool full) {
    auto* peers = r.NestStart(NLA_F_NESTED | A_PEERS);
    auto* e = r.NestStart(NLA_F_NESTED | 0);
    r.Put(PA_PUBLIC_KEY, *base::Base64Decode(p.pub));
    if (full) {
      // A peer without a preshared key is reported as 32 zero bytes, not as a missing attribute.
      r.Put(PA_PRESHARED_KEY, p.psk.empty() ? std::string(32, '\0') : p.psk);
      if (!p.endpoint.empty()) r.Put(PA_ENDPOINT, *EncodeEndpoint(p.endpoint));
      r.PutU16(PA_KEEPALIVE, p.keepalive);
      // Seconds in the first eight bytes, the rest zero. Each peer reports the same handshake
      // time, and the same byte counts below, so tests can expect fixed values.
      uint8_t ts[16] = {};
      int64_t secs = 1700000000;
      std::memcpy(ts, &secs, 8);
      r.Put(PA_LAST_HANDSHAKE, std::span<const uint8_t>(ts, 16));
      uint64_t rx = 100, tx = 200;
      r.Put(PA_RX_BYTES, std::span(reinterpret_cast<const uint8_t*>(&rx), 8));
      r.Put(PA_TX_BYTES, std::span(reinterpret_cast<const uint8_t*>(&tx), 8));
      if (bfd) {
        uint64_t seq = p.bfd_seq;
        r.Put(PA_BFD_SEQ, std::span(reinterpret_cast<const uint8_t*>(&seq), 8));
        uint64_t rtt = p.bfd_rtt_ns, ok = p.bfd_last_ok_ns;
        uint32_t loss = p.bfd_loss;
        r.Put(PA_BFD_LAST_RTT_NS, std::span(reinterpret_cast<const uint8_t*>(&rtt), 8));
        r.Put(PA_BFD_LAST_OK_TS, std::span(reinterpret_cast<const uint8_t*>(&ok), 8));
        r.Put(PA_BFD_LOSS, std::span(reinterpret_cast<const uint8_t*>(&loss), 4));
      }
    }
    auto* list = r.NestStart(NLA_F_NESTED | PA_ALLOWEDIPS);
    for (size_t i = from; i < to; ++i) {
      auto* ip = r.NestStart(NLA_F_NESTED | 0);
      const auto& net = p.allowed[i];
      auto slash = net.find('/');
      std::string addr = net.substr(0, slash);
      uint8_t raw[16];
      bool v4 = inet_pton(AF_INET, addr.c_str(), raw) == 1;
      if (!v4) inet_pton(AF_INET6, addr.c_str(), raw);
      r.PutU16(AA_FAMILY, v4 ? AF_INET : AF_INET6);
      r.Put(AA_IPADDR, std::span<const uint8_t>(raw, v4 ? 4 : 16));
      r.PutU8(AA_CIDR, static_cast<uint8_t>(std::stoi(net.substr(slash + 1))));
      r.NestEnd(ip);
    }
    r.NestEnd(list);
    r.NestEnd(e);
    r.NestEnd(peers);
  }

  // Applies one set request. Every refusal returns before the device is touched, so a refused
  // request leaves the stored state as it was.
  void set(const nlmsghdr* req, std::span<const uint8_t> attrs, Out& out) {
    auto cfg = DecodeSet(attrs);
    if (!cfg) {
      out.push_back(ack(req, EINVAL));
      return;
    }
    sets.push_back(*cfg);
    if (refuse_sets > 0) {
      --refuse_sets;
      out.push_back(ack(req, EBUSY));
      return;
    }
    auto it = devices.find(cfg->Ifname);
    if (it == devices.end()) {
      out.push_back(ack(req, ENODEV));
      return;
    }
    for (const auto& p : cfg->Peers) {
      if ((p.SendTrustSrc && refuse_trust_src) || (p.SendProbe && refuse_probe)) {
        out.push_back(ack(req, EOPNOTSUPP));
        return;
      }
    }
    if (refuse_obfuscation && (!cfg->Obfuscation.empty() || !cfg->HeaderProtectionKey.empty())) {
      out.push_back(ack(req, EINVAL));
      return;
    }
    FakeDevice& d = it->second;
    if (!cfg->PrivateKey.empty()) {
      d.priv = cfg->PrivateKey;
      d.pub = WGKeypairFromPriv(*base::Base64Decode(cfg->PrivateKey))->PubBase64();
    }
    if (cfg->ListenPort) d.port = *cfg->ListenPort;
    for (const auto& [k, v] : cfg->Obfuscation) d.obfs[k] = v;
    if (!cfg->HeaderProtectionKey.empty()) d.hpk = cfg->HeaderProtectionKey;
    // Must come before the peers are applied, or it would drop the ones this request adds.
    if (cfg->ReplacePeers) d.peers.clear();
    for (const auto& p : cfg->Peers) {
      auto pit = std::find_if(d.peers.begin(), d.peers.end(),
                              [&](const FakePeer& f) { return f.pub == p.PublicKey; });
      // Removing a peer that is not there is no error.
      if (p.Remove) {
        if (pit != d.peers.end()) d.peers.erase(pit);
        continue;
      }
      if (pit == d.peers.end()) {
        if (p.UpdateOnly) continue;
        d.peers.push_back(FakePeer{.pub = p.PublicKey});
        // push_back() may move the vector's storage, so the iterator is taken afresh before the
        // fields below are written through it.
        pit = d.peers.end() - 1;
      }
      if (!p.PresharedKey.empty()) {
        std::string raw = *base::Base64Decode(p.PresharedKey);
        // A key of nothing but zero bytes clears the preshared key: it is stored as empty, which
        // putPeer() writes as zeros again.
        pit->psk = raw.find_first_not_of('\0') == std::string::npos ? std::string() : raw;
      }
      if (!p.Endpoint.empty()) pit->endpoint = p.Endpoint;
      // Absent keeps the old interval, while a present 0 is stored and so switches it off.
      if (p.Keepalive) pit->keepalive = *p.Keepalive;
      // Clearing first lets one request swap the whole list. A continued peer comes without the
      // flag, and its networks are added to those already stored.
      if (p.ReplaceAllowedIPs) pit->allowed.clear();
      for (const auto& n : p.AllowedIPs) pit->allowed.push_back(CanonicalNetwork(n));
      if (p.SendTrustSrc) pit->trust = p.TrustSrc;
      if (p.SendProbe && bfd) ++pit->bfd_seq;
    }
    out.push_back(ack(req, 0));
  }

 private:
  // Held for the whole of one request, so connections used from different threads change the
  // devices one at a time. The public fields are not locked when a test reads them.
  std::mutex mu_;
};

// Records the commands it is given and answers them with `exit_code`, or with what `answer`
// gives when it is set.
class RecordingRunner : public base::Runner {
 public:
  // The call is recorded first, then `on_run` sees it, and only then is the result chosen, so a
  // hook can change `exit_code` or `answer` for the very command it is given.
  base::Result<base::CommandResult> Run(const base::Command& cmd) override {
    calls.push_back(cmd.argv);
    if (on_run) on_run(cmd.argv);
    if (answer) return answer(cmd.argv);
    base::CommandResult r;
    r.exit_code = exit_code;
    return r;
  }
  std::vector<std::vector<std::string>> calls;
  int exit_code = 0;
  std::function<void(const std::vector<std::string>&)> on_run;
  std::function<base::CommandResult(const std::vector<std::string>&)> answer;
};

}  // namespace tarnvelle::dataplane::netlink::testing
