// Dumps of a kernel data plane against the model of a module, of a control socket served by the
// test, and the hub probe over loopback. Every dump is searched for the keys the test used.
#include "agent/diagdump/diagdump.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "agent/diagdump/secrets_test.h"
#include "base/base64.h"
#include "dataplane/netlink/fake_module.h"
#include "dataplane/netlink/kernel.h"

namespace tarnvelle::agent::diagdump {
namespace {

using dataplane::netlink::KernelDP;
using dataplane::netlink::testing::FakeModule;
using dataplane::netlink::testing::RecordingRunner;

std::string raw(uint8_t fill) { return std::string(32, static_cast<char>(fill)); }
std::string b64(uint8_t fill) { return base::Base64Encode(raw(fill)); }
using testing::ExpectNoSecret;
using testing::Hex;

class TempDir {
 public:
  TempDir() {
    char t[] = "/tmp/tvdiag-XXXXXX";
    path_ = ::mkdtemp(t);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A kernel data plane on the model of a module, configured with keys the dump must not show.
struct KernelFixture {
  explicit KernelFixture(std::string mod = "amneziawg")
      : module(mod), dp("tvk0", mod, false, module.Conns(), &runner) {
    module.devices["tvk0"] = {};
    dataplane::InterfaceSpec spec{.Name = "tvk0", .ListenPort = 51831, .PrivateKey = raw(1)};
    spec.Obfusc.Jc = 4;
    spec.Obfusc.Jmin = 8;
    spec.Obfusc.Jmax = 80;
    spec.Obfusc.H1 = 5;
    spec.Obfusc.H2 = 6;
    spec.Obfusc.H3 = 7;
    spec.Obfusc.H4 = 8;
    spec.Obfusc.HeaderProtectionKey = raw(3);
    spec.Peers = {{.PublicKey = b64(4),
                   .Preshared = raw(2),
                   .AllowedIPs = {"10.99.0.2/32", "10.98.0.0/24"},
                   .Endpoint = "192.0.2.7:51820",
                   .Keepalive = 25}};
    auto st = dp.ApplyConfig(base::Context::Background(), spec);
    EXPECT_TRUE(st) << (st ? "" : st.error().text());
  }
  Sources sources(const std::string& dir) {
    return Sources{.UapiDir = dir, .Netlink = module.Conns(), .Rates = &tracker, .Now = [] {
                     return int64_t{1'700'000'123};
                   }};
  }
  FakeModule module;
  RecordingRunner runner;
  KernelDP dp;
  metricsx::Registry metrics;
  rate::Tracker tracker{metrics};
};

TEST(DiagIfaceDumps, KernelDataPlaneShowsEverySource) {
  KernelFixture f;
  TempDir dir;
  f.tracker.Observe("tvk0", {{b64(4), {.Rx = 1000, .Tx = 2000}}});
  auto d = DiagIfaceDumps("tvk0", &f.dp, f.sources(dir.path()));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ((*d)["backend"], "kernel");
  EXPECT_EQ((*d)["ts"], 1'700'000'123);
  EXPECT_TRUE((*d)["uapi"].is_null()) << "no control socket answers for a kernel interface";

  const Json& nl = (*d)["netlink"];
  ASSERT_TRUE(nl.is_object()) << d->dump();
  EXPECT_EQ(nl["ifname"], "tvk0");
  EXPECT_EQ(nl["listen_port"], 51831);
  EXPECT_EQ(nl["fwmark"], 0);
  EXPECT_EQ(nl["public_key"], f.module.devices["tvk0"].pub);
  ASSERT_EQ(nl["peers"].size(), 1u);
  EXPECT_EQ(nl["peers"][0]["pub"], b64(4));
  EXPECT_EQ(nl["peers"][0]["endpoint"], "192.0.2.7:51820");
  EXPECT_EQ(nl["peers"][0]["allowed_ips"], Json({"10.99.0.2/32", "10.98.0.0/24"}));
  EXPECT_EQ(nl["peers"][0]["keepalive"], 25);
  EXPECT_EQ(nl["peers"][0]["rx"], 100);
  EXPECT_GT(nl["peers"][0]["last_handshake"].get<int64_t>(), 0);

  const Json& cs = (*d)["current_state"];
  EXPECT_EQ(cs["ifname"], "tvk0");
  ASSERT_EQ(cs["peers"].size(), 1u);
  EXPECT_EQ(cs["peers"][0]["pub"], b64(4));
  EXPECT_EQ(cs["peers"][0]["tx"], 200);

  ASSERT_TRUE((*d)["rates"].contains(b64(4)));
  for (const char* k :
       {"rx_bps", "tx_bps", "rx_peak_bps", "tx_peak_bps", "capacity_bps", "util_pct", "updated"}) {
    EXPECT_TRUE((*d)["rates"][b64(4)].contains(k)) << k;
  }
  ExpectNoSecret(*d, {raw(1), raw(2), raw(3)});
}

TEST(DiagIfaceDumps, PeersContinuedInALaterMessageAreOnePeer) {
  KernelFixture f;
  f.module.split_allowed = 1;
  auto nl = NetlinkDump(f.dp, f.module.Conns());
  ASSERT_TRUE(nl.is_object());
  ASSERT_EQ(nl["peers"].size(), 1u) << nl.dump();
  EXPECT_EQ(nl["peers"][0]["allowed_ips"], Json({"10.99.0.2/32", "10.98.0.0/24"}));
}

TEST(DiagIfaceDumps, AnInterfaceOfTheOtherModuleHasNoNetlinkPart) {
  KernelFixture f("korvalink");
  TempDir dir;
  auto d = DiagIfaceDumps("tvk0", &f.dp, f.sources(dir.path()));
  ASSERT_TRUE(d) << d.error().text();
  EXPECT_EQ((*d)["backend"], "kernel");
  EXPECT_TRUE((*d)["netlink"].is_null());
  EXPECT_EQ((*d)["current_state"]["peers"].size(), 1u);
  EXPECT_TRUE((*d)["rates"].empty());
}

TEST(DiagIfaceDumps, FailsWithoutADataPlaneOrItsState) {
  auto none = DiagIfaceDumps("tvk0", nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().text(), "нет data-plane");

  KernelFixture f;
  f.module.devices.erase("tvk0");  // the interface went away: the state cannot be read
  TempDir dir;
  auto gone = DiagIfaceDumps("tvk0", &f.dp, f.sources(dir.path()));
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().text().starts_with("current_state: ")) << gone.error().text();
}

// Answers one request on "<dir>/<iface>.sock" with `reply`; the request it got.
class ControlSocket {
 public:
  ControlSocket(const std::string& dir, const std::string& iface, std::string reply)
      : path_(dir + "/" + iface + ".sock"), fd_(::socket(AF_UNIX, SOCK_DGRAM, 0)) {
    sockaddr_un a{.sun_family = AF_UNIX};
    std::strcpy(a.sun_path, path_.c_str());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    thread_ = std::thread([this, reply = std::move(reply)] {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, 5000) != 1) return;
      char buf[4096];
      sockaddr_un from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) return;
      request_.assign(buf, static_cast<size_t>(n));
      ::sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    });
  }
  ~ControlSocket() {
    thread_.join();
    ::close(fd_);
  }
  const std::string& request() const { return request_; }

 private:
  std::string path_;
  int fd_;
  std::thread thread_;
  std::string request_;
};

TEST(UapiDump, MapsTheControlSocketsAnswerWithoutItsSecrets) {
  TempDir dir;
  const std::string reply =
      "errno=0\nprivate_key=" + Hex(raw(1)) + "\npublic_key=" + Hex(raw(5)) +
      "\nlisten_port=51820\nfwmark=102\nprotocol_version=1\n\npublic_key=" + Hex(raw(4)) +
      "\npreshared_key=" + Hex(raw(2)) +
      "\nendpoint=192.0.2.1:51820\nallowed_ip=10.99.0.2/32\n"
      "allowed_ip=10.98.0.0/24\nlast_handshake_time_sec=1700000000\n"
      "tx_bytes=10\nrx_bytes=20\npersistent_keepalive_interval=25\n\n"
      "public_key=" +
      b64(6) + "\n\n";
  Json d;
  {
    ControlSocket sock(dir.path(), "tvu0", reply);
    d = UapiDump("tvu0", dir.path());
  }
  ASSERT_TRUE(d.is_object());
  EXPECT_EQ(d["public_key"], b64(5)) << "a hex key is shown in Base64";
  EXPECT_EQ(d["listen_port"], 51820);
  EXPECT_EQ(d["fwmark"], 102);
  EXPECT_EQ(d["protocol"], 1);
  ASSERT_EQ(d["peers"].size(), 2u);
  const Json& p = d["peers"][0];
  EXPECT_EQ(p["public_key"], b64(4));
  EXPECT_EQ(p["endpoint"], "192.0.2.1:51820");
  EXPECT_EQ(p["allowed_ips"], Json({"10.99.0.2/32", "10.98.0.0/24"}));
  EXPECT_EQ(p["last_handshake"], 1'700'000'000);
  EXPECT_EQ(p["tx_bytes"], 10);
  EXPECT_EQ(p["rx_bytes"], 20);
  EXPECT_EQ(p["keepalive"], 25);
  EXPECT_EQ(d["peers"][1]["public_key"], b64(6));
  EXPECT_EQ(d["peers"][1]["last_handshake"], 0);
  EXPECT_TRUE(d["peers"][1]["allowed_ips"].is_array());
  ExpectNoSecret(d, {raw(1), raw(2)});

  // Nothing listening, or an error number: no section.
  EXPECT_TRUE(UapiDump("tvu1", dir.path()).is_null());
  {
    ControlSocket sock(dir.path(), "tvu2", "errno=19\n\n");
    EXPECT_TRUE(UapiDump("tvu2", dir.path()).is_null());
  }
}

TEST(ProbeHubs, ProbesHubsWithAHostAndAPort) {
  int silent = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{.sin_family = AF_INET, .sin_addr = {htonl(INADDR_LOOPBACK)}};
  ::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &len);
  const int silent_port = ntohs(a.sin_port);
  int gone = ::socket(AF_INET, SOCK_DGRAM, 0);
  a.sin_port = 0;
  ::bind(gone, reinterpret_cast<sockaddr*>(&a), sizeof a);
  len = sizeof a;
  ::getsockname(gone, reinterpret_cast<sockaddr*>(&a), &len);
  const int closed_port = ntohs(a.sin_port);
  ::close(gone);

  const std::vector<Hub> hubs = {
      {"nohost", ":51820"},
      {"noport", "192.0.2.1"},
      {"zero", "192.0.2.1:0"},
      {"toobig", "127.0.0.1:70000"},  // no port: not 70000 modulo 2^16
      {"empty", ""},
      {"closed", "127.0.0.1:" + std::to_string(closed_port)},
      {"silent", "127.0.0.1:" + std::to_string(silent_port)},
  };
  auto r = ProbeHubs(hubs, std::chrono::milliseconds(200), [] { return int64_t{42}; });
  ::close(silent);
  EXPECT_EQ(r["ts"], 42);
  ASSERT_EQ(r["hubs"].size(), 2u) << r.dump();
  const Json& closed = r["hubs"][0];
  EXPECT_EQ(closed["name"], "closed");
  EXPECT_EQ(closed["addr"], "127.0.0.1");
  EXPECT_EQ(closed["port"], closed_port);
  EXPECT_FALSE(closed["reachable"].get<bool>());
  EXPECT_NE(closed["error"].get<std::string>().find("refused"), std::string::npos);
  const Json& quiet = r["hubs"][1];
  EXPECT_EQ(quiet["name"], "silent");
  EXPECT_TRUE(quiet["reachable"].get<bool>()) << "silence counts as reachable";
  EXPECT_EQ(quiet["error"], "");
  EXPECT_GE(quiet["rtt_ms"].get<int64_t>(), 150);

  auto none = ProbeHubs({});
  EXPECT_TRUE(none["hubs"].is_array());
  EXPECT_TRUE(none["hubs"].empty());
  EXPECT_TRUE(none["ts"].is_number_integer());
}

}  // namespace
}  // namespace tarnvelle::agent::diagdump
