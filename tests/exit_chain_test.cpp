// Exit chains through real daemons: three hubs of one Raft cluster in namespaces of their own, a
// spoke (Debian's wireguard-go loaded with the configuration the tool exports) and an "internet"
// namespace behind the exit hub. The spoke's connection leaves through spoke → hub1 → hub2 →
// hub3; killing hub2 short-circuits hub1's leg to hub3 and the connection goes on; hub2's
// restart cleans what its killed run left and brings the chain back; stopping every daemon
// leaves no chain rule or table behind.
//
// The exit's answers come back to the spoke directly, from the hub that ends the chain (a
// trusted source for the spoke): the wireguard-go spoke takes them on a second interface with
// the same key, as the spoke's own session takes them from that peer.
#include <gtest/gtest.h>

#include <sstream>

#include "base/base64.h"
#include "harness/net.h"

namespace tarnvelle::harness {
namespace {

constexpr auto kPass = 15s;  // a hub agent's pass every 10 s, and some slack

// What the exported client configuration holds.
struct ClientConf {
  std::string priv, addr, hub_pub, hub_ep;
};

ClientConf ParseConf(const std::string& text) {
  ClientConf c;
  std::istringstream in(text);
  std::string line;
  auto value = [&](const std::string& l) {
    std::string v = l.substr(l.find('=') + 1);
    v.erase(0, v.find_first_not_of(' '));
    return v;
  };
  while (std::getline(in, line)) {
    if (line.starts_with("PrivateKey")) c.priv = value(line);
    if (line.starts_with("Address")) c.addr = value(line);
    if (line.starts_with("PublicKey")) c.hub_pub = value(line);
    if (line.starts_with("Endpoint")) c.hub_ep = value(line);
  }
  return c;
}

Json NodeOf(Daemon& d, const std::string& name) {
  auto listed = d.Admin("ListNodes");
  Json nodes = listed ? *listed : Json();
  if (nodes.is_object() && nodes.contains("nodes")) nodes = nodes["nodes"];
  if (!nodes.is_array()) return Json();
  for (const auto& n : nodes) {
    if (n.value("name", "") == name) return n;
  }
  return Json();
}

// The rules of the chain engine's ranges (priorities from 50, tables from 200) in a namespace.
std::vector<std::string> ChainRules(const Host& h) {
  std::vector<std::string> out;
  Json rules = Json::parse(h.Exec({kIP, "-N", "-j", "rule", "show"}).out, nullptr, false);
  if (!rules.is_array()) return out;
  for (const auto& r : rules) {
    const int prio = r.value("priority", 0);
    const std::string table = r.value("table", "");
    if (prio < 50 || prio >= 32766 || table.empty() || std::stoi(table) < 200 ||
        std::stoi(table) > 252) {
      continue;
    }
    out.push_back(std::to_string(prio) + " " + r.value("src", "") + " " + table +
                  (r.value("protocol", "") == "99" ? " ours" : ""));
  }
  return out;
}

// Bytes the host has sent into a device (a leg's TUN: what the leg carried); 0 when it is gone.
uint64_t SentInto(const Host& h, const std::string& dev) {
  auto r = h.Exec({"/usr/bin/cat", "/sys/class/net/" + dev + "/statistics/tx_bytes"});
  return r.ok() ? std::stoull(r.out) : 0;
}

// An echo server that notes where each connection comes from.
constexpr const char* kServer = R"(
import socket, sys, threading
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("0.0.0.0", 7000)); s.listen(8)
def serve(c, a):
    with open(sys.argv[1], "a") as f: f.write(a[0] + "\n")
    while True:
        d = c.recv(4096)
        if not d: return
        c.sendall(d)
while True:
    c, a = s.accept()
    threading.Thread(target=serve, args=(c, a), daemon=True).start()
)";

// One connection that echoes a line every 200 ms and counts the answers; it never reconnects.
constexpr const char* kClient = R"(
import socket, sys, time
c = socket.create_connection(("198.51.100.2", 7000), timeout=120)
n = 0
while True:
    c.sendall(b"x" * 64 + b"\n")
    got = b""
    while len(got) < 65:
        d = c.recv(4096)
        if not d: sys.exit(1)
        got += d
    n += 1
    with open(sys.argv[1], "w") as f: f.write(str(n))
    time.sleep(0.2)
)";

class ChainNet : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto why = Net::Missing(); !why.empty()) GTEST_SKIP() << why;
    for (const char* tool : {"/usr/bin/wireguard-go", "/usr/bin/wg", "/usr/bin/python3"}) {
      if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is missing (scripts/install-deps)";
    }
    cluster_ = "c" + net_.id();
  }

  // Three hubs of one Raft cluster in namespaces, hub1 leading (it made the cluster), hub3 an
  // exit behind which lies the internet namespace.
  void MakeCluster() {
    ClusterSpec spec;
    spec.name = cluster_;
    spec.namespaces = true;
    spec.env = {{"TARNVELLE_CHAIN_COOLDOWN_S", "3"}, {"TARNVELLE_EXIT_PROBE_ADDR", "198.51.100.2"}};
    hubs_ = net_.RaftCluster(spec);
    ASSERT_EQ(hubs_.size(), 3u) << net_.Error();
    for (auto* d : hubs_) {
      hosts_.push_back(&d->host());
      untouched_.push_back({ChainRules(d->host()), RoutesOf(d->host())});
    }
    inet_ = net_.Namespace("inet");
    net_.Link(hosts_[2]->ns, "198.51.100.1/24", inet_, "198.51.100.2/24");
    hosts_[2]->Exec({kIP, "route", "add", "default", "via", "198.51.100.2"});
    // The leader keeps a changed path for the cooldown too: short here, so that the chain comes
    // back within seconds.
    auto cd = hubs_[0]->Tool({"cluster", "config", "set", "TARNVELLE_CHAIN_COOLDOWN_S", "3"});
    EXPECT_TRUE(cd.ok()) << cd.err << cd.out;
  }

  static std::string RoutesOf(const Host& h) {
    // The chain tables only: the main and local tables follow the hub's own interfaces.
    Json routes =
        Json::parse(h.Exec({kIP, "-N", "-j", "route", "show", "table", "all"}).out, nullptr, false);
    std::string out;
    for (const auto& r : routes.is_array() ? routes : Json::array()) {
      int table = 254;
      if (r.contains("table") && r["table"].is_string())
        table = std::stoi(r["table"].get<std::string>());
      if (r.contains("table") && r["table"].is_number()) table = r["table"].get<int>();
      if (table >= 200 && table < 253) out += r.dump() + "\n";
    }
    return out;
  }

  // The exported client in the spoke namespace: one wireguard-go interface to hub1 carrying
  // everything, one to hub3 with the same key for the exit's answers.
  void StartSpoke() {
    spoke_ = &net_.AddHost("sp", "10.77.0.10");
    const std::string path = net_.dir() + "/sp1.conf";
    auto exp = hubs_[0]->Tool({"config", "export", "sp1", "--mode", "plain", "--out", path});
    ASSERT_TRUE(exp.ok()) << exp.err << hubs_[0]->Log();
    conf_ = ParseConf(ReadFile(path));
    ASSERT_FALSE(conf_.priv.empty() || conf_.addr.empty() || conf_.hub_ep.empty())
        << ReadFile(path);
    const std::string port = conf_.hub_ep.substr(conf_.hub_ep.rfind(':') + 1);
    const std::string hub3_pub = PubOf(*hubs_[2]);
    ASSERT_FALSE(hub3_pub.empty());
    const std::pair<std::string, std::string> peers[] = {{conf_.hub_pub, conf_.hub_ep},
                                                         {hub3_pub, "10.77.0.3:" + port}};
    for (int i = 0; i < 2; ++i) {
      const std::string wg = std::string(i == 0 ? "tvwa" : "tvwb") + net_.id();
      net_.Spawn({kIP, "netns", "exec", spoke_->ns, "/usr/bin/wireguard-go", "-f", wg});
      ASSERT_TRUE(Eventually([&] { return spoke_->Exec({kIP, "link", "show", wg}).ok(); }, 10s));
      const std::string file = net_.dir() + "/" + wg + ".conf";
      std::ofstream(file) << "[Interface]\nPrivateKey = " << conf_.priv
                          << "\n\n[Peer]\nPublicKey = " << peers[i].first
                          << "\nEndpoint = " << peers[i].second
                          << "\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 1\n";
      ASSERT_TRUE(spoke_->Exec({"/usr/bin/wg", "setconf", wg, file}).ok());
      spoke_->Exec({kIP, "link", "set", wg, "up"});
      if (i == 0) {
        ASSERT_TRUE(spoke_->Exec({kIP, "addr", "add", conf_.addr, "dev", wg}).ok()) << conf_.addr;
        ASSERT_TRUE(spoke_->Exec({kIP, "route", "add", "default", "dev", wg}).ok());
      }
    }
  }

  // A hub's WireGuard public key, from its key file.
  std::string PubOf(Daemon& d) {
    const std::string raw = ReadFile(d.ProfileDir(cluster_) + "/wg.key");
    if (raw.size() < 32) return "";
    std::string b64 = base::Base64Encode(raw.substr(0, 32));
    auto r = harness::Run({"/usr/bin/wg", "pubkey"}, 10s, b64 + "\n");
    return r.ok() ? r.out.substr(0, r.out.find('\n')) : "";
  }

  // The answers the spoke's connection has had so far.
  int Echoes() {
    const std::string n = ReadFile(net_.dir() + "/echoes");
    return n.empty() ? 0 : std::stoi(n);
  }
  bool EchoesGoOn(std::chrono::milliseconds limit) {
    const int from = Echoes();
    return Eventually([&] { return Echoes() >= from + 5; }, limit, 200ms);
  }

  std::string Logs() {
    std::string out;
    for (auto* d : hubs_) out += "\n==== " + d->name() + "\n" + d->Log();
    return out;
  }

  Net net_;
  std::string cluster_, inet_;
  std::vector<const Host*> hosts_;
  std::vector<Daemon*> hubs_;
  std::vector<std::pair<std::vector<std::string>, std::string>> untouched_;
  Host* spoke_ = nullptr;
  ClientConf conf_;
};

TEST_F(ChainNet, ChainCarriesShortCircuitsRestoresAndCleansUp) {
  MakeCluster();
  if (HasFatalFailure()) return;
  ASSERT_TRUE(hubs_[0]->Tool({"set", "--exit-node", "on", "--node", "hub3"}).ok()) << Logs();
  StartSpoke();
  if (HasFatalFailure()) return;
  auto chain = hubs_[0]->Tool({"peers", "routes", "sp1", "--exit-chain", "hub1:hub2:hub3"});
  ASSERT_TRUE(chain.ok()) << chain.err << Logs();
  const std::string spoke_src = conf_.addr.substr(0, conf_.addr.find('/'));

  // The chain stands once every hub on it has its leg or its exit: the rules on hub1 and hub2.
  ASSERT_TRUE(Eventually(
      [&] {
        return ChainRules(*hosts_[0]).size() == 1 && ChainRules(*hosts_[1]).size() == 1 &&
               hosts_[1]->Exec({kIP, "link", "show", "qzchn0"}).ok();
      },
      120s, 500ms))
      << NodeOf(*hubs_[0], "sp1").dump() << Logs();
  EXPECT_EQ(ChainRules(*hosts_[0]), (std::vector<std::string>{"50 " + spoke_src + " 200 ours"}));

  net_.Spawn(
      {kIP, "netns", "exec", inet_, "/usr/bin/python3", "-c", kServer, net_.dir() + "/peers"});
  ASSERT_TRUE(Eventually(
      [&] {
        return !Host{inet_, "", ""}.Exec({"/usr/bin/ss", "-Htln", "sport = :7000"}).out.empty();
      },
      10s));
  net_.Spawn({kIP, "netns", "exec", spoke_->ns, "/usr/bin/python3", "-c", kClient,
              net_.dir() + "/echoes"});
  ASSERT_TRUE(EchoesGoOn(30s)) << Logs();
  EXPECT_EQ(ReadFile(net_.dir() + "/peers"), "198.51.100.1\n") << "the connection leaves from hub3";
  const uint64_t through_hub2 = SentInto(*hosts_[1], "qzchn0");
  ASSERT_TRUE(EchoesGoOn(10s));
  EXPECT_GT(SentInto(*hosts_[1], "qzchn0"), through_hub2) << "the traffic crosses hub2's leg";

  // hub2 dies: hub1's leg goes to hub3, its new peer handshaken before the old one is dropped,
  // and the same connection goes on.
  hubs_[1]->Kill();
  ASSERT_TRUE(hubs_[0]->WaitLog("chain: qzchn0 short-circuit → hub3", 15s)) << Logs();
  EXPECT_TRUE(
      hubs_[0]->LogHas("chain: qzchn0 make-before-break hub2→hub3 (handshake до смены пути)"))
      << Logs();
  EXPECT_TRUE(EchoesGoOn(30s)) << Logs();

  // Its killed run left its rule; a rule of an earlier numbering, ours, is stale too, while one
  // of another program stays.
  EXPECT_EQ(ChainRules(*hosts_[1]).size(), 1u);
  ASSERT_TRUE(hosts_[1]
                  ->Exec({kIP, "rule", "add", "prio", "51", "from", spoke_src, "lookup", "201",
                          "protocol", "99"})
                  .ok());
  ASSERT_TRUE(hosts_[1]
                  ->Exec({kIP, "rule", "add", "prio", "52", "from", "10.99.0.77", "lookup", "202"})
                  .ok());
  ASSERT_TRUE(hubs_[1]->Start()) << hubs_[1]->Log();
  ASSERT_TRUE(Eventually(
      [&] {
        auto rules = ChainRules(*hosts_[1]);
        return std::find(rules.begin(), rules.end(), "51 " + spoke_src + " 201 ours") ==
               rules.end();
      },
      kPass, 500ms))
      << Logs();
  auto rules = ChainRules(*hosts_[1]);
  EXPECT_NE(std::find(rules.begin(), rules.end(), "52 10.99.0.77 202"), rules.end());

  // The chain comes back through hub2 and still carries the connection.
  ASSERT_TRUE(Eventually(
      [&] {
        const uint64_t before = SentInto(*hosts_[1], "qzchn0");
        return before > 0 && EchoesGoOn(5s) && SentInto(*hosts_[1], "qzchn0") > before;
      },
      90s, 1s))
      << Logs();
  EXPECT_TRUE(
      hubs_[0]->LogHas("chain: qzchn0 make-before-break hub3→hub2 (handshake до смены пути)"))
      << Logs();
  EXPECT_EQ(ReadFile(net_.dir() + "/peers"), "198.51.100.1\n") << "one connection throughout";

  // Stopped, the hubs leave no chain rule or table behind (the foreign rule aside).
  hosts_[1]->Exec({kIP, "rule", "del", "prio", "52", "from", "10.99.0.77", "lookup", "202"});
  for (int k = 0; k < 3; ++k) {
    ASSERT_TRUE(hubs_[k]->Stop()) << hubs_[k]->Log();
  }
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(ChainRules(*hosts_[k]), untouched_[k].first) << "hub" << k + 1;
    EXPECT_EQ(RoutesOf(*hosts_[k]), untouched_[k].second) << "hub" << k + 1;
  }
}

}  // namespace
}  // namespace tarnvelle::harness
