#include "dataplane/netlink/genl.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <linux/genetlink.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include "dataplane/netlink/device.h"

namespace tarnvelle::dataplane::netlink {
namespace {

int openFds() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (readdir(d) != nullptr) ++n;
  closedir(d);
  return n;
}

// The kernel's own family controller answers like any module's family would.
TEST(GenlKernel, ResolvesTheControllerAndRefusesAMissingFamily) {
  auto ctrl = Client::OpenWith("nlctrl");
  ASSERT_TRUE(ctrl) << ctrl.error().text();
  EXPECT_EQ(ctrl->Family(), GENL_ID_CTRL);

  const int before = openFds();
  auto missing = Client::OpenWith("tv-nofamily");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "netlink: no such file or directory");
  EXPECT_EQ(openFds(), before) << "a failed open leaves its socket open";
}

// A dump of the controller lists every registered family over several messages, ending with the
// end-of-dump message; nlctrl itself is among them.
TEST(GenlKernel, DumpsTheControllersFamilies) {
  auto ctrl = Client::OpenWith("nlctrl");
  ASSERT_TRUE(ctrl) << ctrl.error().text();
  Request r(CTRL_CMD_GETFAMILY, 1);
  std::vector<std::string> names;
  ASSERT_TRUE(ctrl->Dump(r, [&](const Message& m) -> base::Status {
    auto a = ParseAttrs(m.attrs());
    if (!a) return base::Fail(a.error());
    std::string name = (*a)[CTRL_ATTR_FAMILY_NAME];
    names.push_back(name.substr(0, name.find('\0')));
    return base::Ok();
  }));
  EXPECT_GT(names.size(), 1u);
  EXPECT_NE(std::find(names.begin(), names.end(), "nlctrl"), names.end());
  // The client stays usable for the next request after a finished dump.
  Request again(CTRL_CMD_GETFAMILY, 1);
  EXPECT_TRUE(ctrl->Dump(again, [](const Message&) { return base::Ok(); }));
}

// A byte transport that hands out prepared datagrams, answering the family lookup first.
class ScriptedConn : public Conn {
 public:
  std::deque<std::vector<uint8_t>> datagrams;
  std::vector<std::vector<uint8_t>> sent;
  uint32_t last_seq = 0;

  base::Status Send(std::span<const uint8_t> msg) override {
    sent.emplace_back(msg.begin(), msg.end());
    last_seq = reinterpret_cast<const nlmsghdr*>(msg.data())->nlmsg_seq;
    return base::Ok();
  }
  base::Result<size_t> Recv(std::span<uint8_t> buf) override {
    if (datagrams.empty()) return base::Fail("netlink recv: resource temporarily unavailable");
    auto d = std::move(datagrams.front());
    datagrams.pop_front();
    // Replies of the scripted kind carry seq 0: stamp them with the request's, unless a test
    // made them stale on purpose (seq 0xFFFF).
    for (size_t off = 0; off + sizeof(nlmsghdr) <= d.size();) {
      auto* h = reinterpret_cast<nlmsghdr*>(d.data() + off);
      if (h->nlmsg_len < sizeof(nlmsghdr)) break;
      h->nlmsg_seq = h->nlmsg_seq == 0xFFFF ? last_seq - 1 : last_seq;
      off += (h->nlmsg_len + 3) & ~3u;
    }
    std::memcpy(buf.data(), d.data(), d.size());
    return d.size();
  }
};

std::vector<uint8_t> msg(uint16_t type, uint16_t flags, std::vector<uint8_t> attrs = {},
                         uint32_t seq = 0) {
  Request r(0, 1);
  auto* h = r.header();
  h->nlmsg_type = type;
  h->nlmsg_flags = flags;
  h->nlmsg_seq = seq;
  auto b = r.bytes();
  std::vector<uint8_t> out(b.begin(), b.end());
  out.insert(out.end(), attrs.begin(), attrs.end());
  reinterpret_cast<nlmsghdr*>(out.data())->nlmsg_len = static_cast<uint32_t>(out.size());
  return out;
}

std::vector<uint8_t> ackMsg(int32_t code, uint32_t seq = 0) {
  std::vector<uint8_t> b(sizeof(nlmsghdr) + 4 + sizeof(nlmsghdr));
  auto* h = reinterpret_cast<nlmsghdr*>(b.data());
  h->nlmsg_len = static_cast<uint32_t>(b.size());
  h->nlmsg_type = NLMSG_ERROR;
  h->nlmsg_seq = seq;
  std::memcpy(b.data() + sizeof(nlmsghdr), &code, 4);
  return b;
}

std::vector<uint8_t> join(std::initializer_list<std::vector<uint8_t>> parts) {
  std::vector<uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// The family reply: attribute 1 = 0x21.
std::vector<uint8_t> familyReply() { return msg(GENL_ID_CTRL, 0, {6, 0, 1, 0, 0x21, 0, 0, 0}); }

base::Result<Client> scripted(ScriptedConn*& out) {
  auto conn = std::make_unique<ScriptedConn>();
  conn->datagrams.push_back(join({familyReply(), ackMsg(0)}));
  out = conn.get();
  return Client::OpenOn(std::move(conn), "amneziawg");
}

TEST(GenlClient, ReadsEveryMessageOfADatagramAndStopsAtTheDumpsEnd) {
  ScriptedConn* conn = nullptr;
  auto c = scripted(conn);
  ASSERT_TRUE(c) << c.error().text();
  EXPECT_EQ(c->Family(), 0x21);
  // Two messages in one datagram, the end of the dump in the next.
  conn->datagrams.push_back(
      join({msg(0x21, NLM_F_MULTI, {4, 0, 1, 0}), msg(0x21, NLM_F_MULTI, {4, 0, 2, 0})}));
  conn->datagrams.push_back(msg(NLMSG_DONE, NLM_F_MULTI));
  Request r(kCmdGetDevice, kGenlVersion);
  int seen = 0;
  ASSERT_TRUE(c->Dump(r, [&](const Message&) {
    ++seen;
    return base::Ok();
  }));
  EXPECT_EQ(seen, 2);
  EXPECT_TRUE(conn->datagrams.empty());
  // The dump went out with request, acknowledge, root and match, to the family's number.
  const auto* h = reinterpret_cast<const nlmsghdr*>(conn->sent.back().data());
  EXPECT_EQ(h->nlmsg_flags, 773);
  EXPECT_EQ(h->nlmsg_type, 0x21);
}

// The end of a dump as the kernel writes it: the netlink header and the dump's error code.
std::vector<uint8_t> doneMsg(int32_t code, uint16_t flags = NLM_F_MULTI) {
  std::vector<uint8_t> b(sizeof(nlmsghdr) + 4);
  auto* h = reinterpret_cast<nlmsghdr*>(b.data());
  h->nlmsg_len = static_cast<uint32_t>(b.size());
  h->nlmsg_type = NLMSG_DONE;
  h->nlmsg_flags = flags;
  std::memcpy(b.data() + sizeof(nlmsghdr), &code, 4);
  return b;
}

// A dump is complete only when it ended cleanly: the error the kernel put into its end, or a
// message marked as read while the device changed, fails it. The rest of the dump is read, so the
// client is ready for the next request.
TEST(GenlClient, AFailedOrInterruptedDumpIsNoResult) {
  const auto peerMsg = [](uint16_t flags) { return msg(0x21, flags, {4, 0, 1, 0}); };
  const struct {
    const char* name;
    std::vector<std::vector<uint8_t>> datagrams;
    std::string want;  // empty: the dump succeeds
  } cases[] = {
      {"clean end", {peerMsg(NLM_F_MULTI), doneMsg(0)}, ""},
      {"error in the end",
       {peerMsg(NLM_F_MULTI), doneMsg(-EMSGSIZE)},
       NetlinkError(-EMSGSIZE).text()},
      {"interrupted message",
       {peerMsg(NLM_F_MULTI | NLM_F_DUMP_INTR), peerMsg(NLM_F_MULTI), doneMsg(0)},
       "netlink: dump interrupted"},
      {"interrupted end",
       {peerMsg(NLM_F_MULTI), doneMsg(0, NLM_F_MULTI | NLM_F_DUMP_INTR)},
       "netlink: dump interrupted"},
  };
  for (const auto& c : cases) {
    ScriptedConn* conn = nullptr;
    auto cl = scripted(conn);
    ASSERT_TRUE(cl) << c.name;
    for (const auto& d : c.datagrams) conn->datagrams.push_back(d);
    Request r(kCmdGetDevice, kGenlVersion);
    auto st = cl->Dump(r, [](const Message&) { return base::Ok(); });
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().text();
    } else {
      EXPECT_FALSE(st) << c.name << ": taken as complete";
      if (!st) EXPECT_EQ(st.error().text(), c.want) << c.name;
    }
    // The next dump reads its own replies only.
    conn->datagrams.push_back(join({peerMsg(NLM_F_MULTI), peerMsg(NLM_F_MULTI)}));
    conn->datagrams.push_back(doneMsg(0));
    Request again(kCmdGetDevice, kGenlVersion);
    int seen = 0;
    ASSERT_TRUE(cl->Dump(again, [&](const Message&) {
      ++seen;
      return base::Ok();
    })) << c.name;
    EXPECT_EQ(seen, 2) << c.name;
  }
}

TEST(GenlClient, RefusesAMessageWhoseLengthIsImpossible) {
  ScriptedConn* conn = nullptr;
  auto c = scripted(conn);
  ASSERT_TRUE(c);
  auto bad = msg(0x21, 0);
  reinterpret_cast<nlmsghdr*>(bad.data())->nlmsg_len = 8;
  conn->datagrams.push_back(bad);
  Request r(kCmdSetDevice, kGenlVersion);
  auto st = c->Exec(r);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "netlink: bad msg len 8");
}

// A reply that belongs to an earlier request (one that timed out) is never taken for the answer of
// the current one.
TEST(GenlClient, SkipsRepliesOfEarlierRequests) {
  ScriptedConn* conn = nullptr;
  auto c = scripted(conn);
  ASSERT_TRUE(c);
  conn->datagrams.push_back(join({ackMsg(0, 0xFFFF), ackMsg(-EINVAL)}));
  Request r(kCmdSetDevice, kGenlVersion);
  auto st = c->Exec(r);
  ASSERT_FALSE(st) << "the stale acknowledgement was taken";
  EXPECT_EQ(st.error().text(), "netlink: invalid argument");
  // Each request carries a number of its own.
  auto first = reinterpret_cast<const nlmsghdr*>(conn->sent[0].data())->nlmsg_seq;
  auto second = reinterpret_cast<const nlmsghdr*>(conn->sent[1].data())->nlmsg_seq;
  EXPECT_NE(first, second);
}

TEST(GenlAttrs, SplitJoinAndRefuse) {
  const struct {
    const char* name;
    std::vector<uint8_t> bytes;
    bool ok;
    std::map<uint16_t, std::string> want;
  } cases[] = {
      {"two of one type are joined",
       {5, 0, 8, 0, 'a', 0, 0, 0, 6, 0, 8, 0, 'b', 'c', 0, 0},
       true,
       {{8, "abc"}}},
      {"the nested bit is not part of the type", {4, 0, 0x08, 0x80}, true, {{8, ""}}},
      {"length 3", {3, 0, 1, 0}, false, {}},
      {"length beyond the bytes left", {12, 0, 1, 0, 0, 0, 0, 0}, false, {}},
      {"fewer than 4 trailing bytes are ignored",
       {5, 0, 2, 0, 'x', 0, 0, 0, 1, 2},
       true,
       {{2, "x"}}},
  };
  for (const auto& c : cases) {
    auto got = ParseAttrs(std::span<const uint8_t>(c.bytes));
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_EQ(got.error().text(), "attr: bad len") << c.name;
      continue;
    }
    EXPECT_EQ(*got, (AttrMap(c.want.begin(), c.want.end()))) << c.name;
  }
  // A bad entry only ends a nested list.
  std::string list = {5, 0, 0, 0, 'p', 0, 0, 0, 3, 0, 0, 0};
  EXPECT_EQ(ParseAttrsList(list), std::vector<std::string>{"p"});
}

TEST(GenlDebug, KeysNeverReachTheDumpInTheClear) {
  DeviceConfig cfg{.Ifname = "tv0",
                   .PrivateKey = std::string(43, 'A') + "=",
                   .HeaderProtectionKey = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=",
                   .Peers = {{.PublicKey = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=",
                              .PresharedKey = "AwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwMDAwM="}}};
  auto reqs = EncodeSet(cfg);
  ASSERT_TRUE(reqs);
  std::string hex = MaskedHex((*reqs)[0].bytes());
  EXPECT_EQ(hex.find(std::string(64, '0')), std::string::npos) << "private key in the clear";
  EXPECT_EQ(hex.find("0101010101010101"), std::string::npos) << "header key in the clear";
  EXPECT_EQ(hex.find("0303030303030303"), std::string::npos) << "preshared key in the clear";
  EXPECT_NE(hex.find("0202020202020202"), std::string::npos) << "public keys stay readable";
  EXPECT_NE(hex.find(std::string(64, '*')), std::string::npos);
}

}  // namespace
}  // namespace tarnvelle::dataplane::netlink
