// The show views against a stand-in daemon answering recorded replies.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "app.h"
#include "base/exec.h"
#include "fake_daemon_test.h"
#include "fixtures_test.h"

namespace tarnvelle::cli {
namespace {

namespace fx = fixtures;

// The starting rc of -1 cannot be mistaken for success if a run never sets it.
struct Ran {
  int rc = -1;
  std::string out, err;
};

// Runs the whole tool in process against a fake daemon that each test gets anew. SetUp registers
// the common replies; a test then overrides single ones with Answer or Refuse, and a later
// registration replaces an earlier one for the same key.
class ViewsTest : public ::testing::Test {
 protected:
  // Clears the environment variable first, so that a cluster chosen in the developer's shell
  // cannot change which calls the tool makes.
  void SetUp() override {
    ::unsetenv("TARNVELLE_CLUSTER");
    d_.Answer("list_clusters", fx::kListClusters);
    d_.Answer("status", fx::kStatus);
    // Keys name the method and operation, with the cluster after the @ sign. A key with a cluster
    // wins over the bare one, and the bare one answers for clusters that have no key of their own.
    d_.Answer("forward_admin/ListNodes@a", fx::kListNodesA);
    d_.Answer("forward_admin/ListNodes@b", fx::kListNodesB);
    d_.Answer("forward_admin/NetworkStatus@a", fx::kNetworkStatusA);
    d_.Answer("forward_admin/NetworkStatus", fx::kNetworkStatusA);  // the daemon's default: a
    // An empty list, so nodes of cluster b have no probe, handshake or exit data to join, and
    // their INTERNET cell is "-".
    d_.Answer("forward_admin/NetworkStatus@b", R"({"nodes":[]})");
    // Registered without a cluster, so both a and b get this same reply.
    d_.Answer("forward_admin/ClusterStatus", fx::kClusterStatus);
  }

  // Puts the fake daemon's socket in front of the given arguments and captures both streams, so a
  // test can check output, error text and exit code separately.
  Ran Tool(std::vector<std::string> args) {
    args.insert(args.begin(), {"--socket", d_.path()});
    std::ostringstream out, err;
    Ran r;
    r.rc = RunTool(args, out, err);
    r.out = out.str();
    r.err = err.str();
    return r;
  }

  FakeDaemon d_;
};

// Pins the exact layout: ENDPOINT is right-aligned, ENABLED and EXIT are centred, and the last
// column is padded too, which is why the expected lines end in spaces.
TEST_F(ViewsTest, NodesSingleCluster) {
  Ran r = Tool({"--cluster", "a", "show", "nodes"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out,
            "   NAME     ROLE   IFACE  ADDRESS    ENDPOINT            ENABLED  EXIT  INTERNET  "
            "HEARTBEAT\n"
            ">  hub1  *  hub    tv0    10.99.0.1  198.51.100.1:51820     v      v    ok        -"
            "        \n"
            "   s1    x  spoke  tv0    10.99.0.2      10.0.0.5:51820     v           -         "
            "offline  \n");
  // No list_clusters with --cluster; the INTERNET column comes from NetworkStatus.
  EXPECT_EQ(d_.Keys(), (std::vector<std::string>{"forward_admin/ListNodes@a",
                                                 "forward_admin/NetworkStatus@a"}));
}

// With the hub filtered out, no row is local. The first column is then empty in head and cells and
// shrinks to zero width, so lines begin with two separator spaces instead of three.
TEST_F(ViewsTest, NodesExtVersionAndRoleFilter) {
  Ran r = Tool({"--cluster", "a", "show", "nodes", "--ext", "--version", "--spoke"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(
      r.out,
      "  NAME     ROLE   IFACE  ADDRESS    ENDPOINT        ENABLED  EXIT  INTERNET  "
      "HEARTBEAT  EXIT-USE  EXIT-PREF  EXIT-POL  PRIMARY  DNS  LAN  HARD  VERSION  SVC    "
      "\n"
      "  s1    x  spoke  tv0    10.99.0.2  10.0.0.5:51820     v           -         "
      "offline    on        -          -         hub1      v    -    -    1.0.0    a/macos\n");
  // Cluster b has only a hub. The same empty result is a message in text form but stays an empty
  // "nodes" array in JSON.
  Ran none = Tool({"--cluster", "b", "show", "nodes", "--spoke"});
  EXPECT_EQ(none.out, "(нет спиц)\n");
  Ran json = Tool({"--json", "--cluster", "b", "show", "nodes", "--spoke"});
  EXPECT_EQ(json.out, "{\"nodes\":[]}\n");
}

// Widths are computed over all tables: the 18-character endpoint in cluster a is padded to 20, the
// length of the one in cluster b.
TEST_F(ViewsTest, NodesAllClustersShareWidthsAndReportFailures) {
  Ran r = Tool({"show", "nodes", "--hub"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out,
            "кластер a:\n"
            "   NAME     ROLE  IFACE  ADDRESS    ENDPOINT              ENABLED  EXIT  INTERNET  "
            "HEARTBEAT\n"
            ">  hub1  *  hub   tv0    10.99.0.1    198.51.100.1:51820     v      v    ok        -"
            "        \n"
            "\n"
            "кластер b:\n"
            "   NAME     ROLE  IFACE  ADDRESS    ENDPOINT              ENABLED  EXIT  INTERNET  "
            "HEARTBEAT\n"
            ">  hub2  *  hub   tv1    10.98.0.1  192.168.100.20:51820     v           -         -"
            "        \n");
  // One refused cluster out of two does not fail the command: its message is the first line, and
  // the JSON that follows keeps the "clusters" wrapper although only one cluster is left in it.
  d_.Refuse("forward_admin/ListNodes@b", "local: кластер \"b\" не подключён");
  Ran failed = Tool({"--json", "show", "nodes", "--hub"});
  ASSERT_EQ(failed.rc, 0);
  EXPECT_EQ(failed.out.substr(0, failed.out.find('\n') + 1),
            "cluster b: local: кластер \"b\" не подключён\n");
  EXPECT_NE(failed.out.find("{\"clusters\":[{\"cluster\":\"a\",\"result\":{\"nodes\":[{"),
            std::string::npos);
  // With the refused cluster as the only one asked, the same failure becomes the exit code and
  // goes to stderr, and stdout stays empty.
  Ran single = Tool({"--cluster", "b", "show", "nodes"});
  EXPECT_EQ(single.rc, 1);
  EXPECT_EQ(single.err, "local: кластер \"b\" не подключён\n");
  EXPECT_EQ(single.out, "");
}

// No cluster is selected, so both are searched. The node exists only in a, yet the cluster heading
// is printed because several were asked. The --ext labels widen the label column to 27 characters.
TEST_F(ViewsTest, NodeDetail) {
  Ran r = Tool({"show", "nodes", "s1", "--ext"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out,
            "кластер a:\n"
            "имя                          s1\n"
            "роль                         spoke\n"
            "интерфейс                    tv0\n"
            "адрес                        10.99.0.2\n"
            "endpoint                     10.0.0.5:51820\n"
            "endpoint (obs)               203.0.113.7:40000\n"
            "endpoints                    [fd00::1]:51830 via udp, 10.0.0.5\n"
            "enabled                      v\n"
            "exit node                    \n"
            "leader                       \n"
            "local                        \n"
            "heartbeat                    offline\n"
            "handshake                    -\n"
            "rx                           1234\n"
            "tx                           5678\n"
            "exit via                     hub1 (12 мс)\n"
            "exit preferred               a/hub1\n"
            "chain                        hub1→ghost\n"
            "chain reason                 -\n"
            "chain length                 2\n"
            "chain hops                   hub1 ok, ghost unknown\n"
            "exit chain                   ::\n"
            "version                      1.0.0\n"
            "сервис                       a/macos\n"
            "exit use                     on\n"
            "exit preferred (кластерный)  -\n"
            "exit policy                  -\n"
            "profile enabled              -\n"
            "profile dns                  v\n"
            "profile lan                  -\n"
            "hard                         -\n");
  // Selecting one cluster removes the wrapper. The preferred exit here comes from NetworkStatus,
  // since the ListNodes row has none, and profile_dns has turned from text into a boolean.
  Ran json = Tool({"--json", "--cluster", "a", "show", "nodes", "s1"});
  ASSERT_EQ(json.rc, 0) << json.err;
  const Json d = Json::parse(json.out);
  EXPECT_EQ(d["exit_preferred"], "a/hub1");
  EXPECT_EQ(d["chain_length"], 2);
  EXPECT_EQ(d["profile_dns"], true);
  EXPECT_EQ(d["rx"], 1234);
  EXPECT_FALSE(d.contains("clusters"));
  // A node found nowhere is an error, even though both clusters answered.
  Ran missing = Tool({"show", "nodes", "nobody"});
  EXPECT_EQ(missing.rc, 1);
  EXPECT_EQ(missing.err, "узел \"nobody\" не найден\n");
}

// Stored chain texts and RTTs out of every usual shape: the block still prints, a text nested too
// deep to take apart shows as one that does not parse, and a huge RTT keeps all its digits.
TEST_F(ViewsTest, NodeDetailOddStoredValues) {
  // Two deep inputs with different roles: the first is unbalanced and would fail to parse anyway,
  // while deep_valid is well-formed JSON that only the depth check can turn away.
  const std::string deep(100000, '[');
  const std::string deep_valid = R"({"path":["hub1"],"x":)" + deep + std::string(100000, ']') + "}";
  // The first three fields go into the fake replies; the last four are the values expected on the
  // matching lines of the block.
  struct Case {
    std::string chain_path, exit_chain;
    double exit_rtt;
    std::string chain, length, exit_chain_line, exit_via;
  };
  // The RTTs cover truncation (12.9 to 12, 0.5 to 0), zero, which drops the parentheses, and two
  // values above the signed 64-bit limit of about 9.22e18. Of these 9.5e18 still fits an unsigned
  // 64-bit integer, so each end of that range is tried.
  const std::vector<Case> cases = {
      {deep, deep, 12.9, "-", "-", "-", "hub1 (12 мс)"},
      {deep_valid, R"({"entry":["a"],"x":)" + deep + std::string(100000, ']') + "}", 0.5, "-", "-",
       "-", "hub1 (0 мс)"},
      {R"({"path":["hub1"]})", R"({"exit":["e"]})", 0, "hub1", "1", "::e", "hub1"},
      {"", "", 1e19, "-", "-", "-", "hub1 (10000000000000000000 мс)"},
      {"", "", 9.5e18, "-", "-", "-", "hub1 (9500000000000000000 мс)"},
  };
  for (const auto& c : cases) {
    Json nodes = Json::parse(fx::kListNodesA);
    // Index 1 is node s1 in both recorded replies, the node that the runs below ask for.
    nodes["nodes"][1]["chain_path"] = c.chain_path;
    nodes["nodes"][1]["exit_chain"] = c.exit_chain;
    Json stats = Json::parse(fx::kNetworkStatusA);
    stats["nodes"][1]["exit_rtt"] = c.exit_rtt;
    d_.Answer("forward_admin/ListNodes@a", nodes.dump());
    d_.Answer("forward_admin/NetworkStatus@a", stats.dump());
    // Names the case in failure messages; the text is cut to 24 bytes because some chains are over
    // 100000 bytes long.
    const std::string what = c.chain_path.substr(0, 24) + " " + std::to_string(c.exit_rtt);
    Ran r = Tool({"--cluster", "a", "show", "nodes", "s1"});
    ASSERT_EQ(r.rc, 0) << what << r.err;
    for (const auto& [label, value] : {std::pair{"exit via", c.exit_via},
                                       {"chain", c.chain},
                                       {"chain length", c.length},
                                       {"exit chain", c.exit_chain_line}}) {
      // The width of 16 is the 14-character longest label without --ext plus two spaces. The
      // newlines at both ends make the match cover a whole line, so "chain" cannot match "chain
      // length".
      const std::string line = fmt::format("\n{:16}{}\n", label, value);  // labels are ASCII
      EXPECT_NE(r.out.find(line), std::string::npos) << what << "\n" << line << r.out;
    }
    Ran json = Tool({"--json", "--cluster", "a", "show", "nodes", "s1"});
    ASSERT_EQ(json.rc, 0) << what << json.err;
    // JSON must leave the key out in exactly the cases where the text shows "-".
    EXPECT_EQ(Json::parse(json.out).contains("chain_length"), c.length != "-") << what;
  }
}

// Covers the single view without an indent and the view of several clusters, where one refuses.
TEST_F(ViewsTest, ClusterStatus) {
  Ran r = Tool({"--cluster", "a", "show", "cluster"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_EQ(r.out,
            "кластер:     a\n"
            "лидер:       hub1\n"
            "кворум:      true (voters=1)\n"
            "подключение: on / up\n"
            "\n"
            "NAME  ROLE      VOTING  LEADER\n"
            "hub1  hub       voter   *     \n"
            "obs   observer  no            \n");
  d_.Refuse("forward_admin/ClusterStatus@b", "нет лидера");
  Ran multi = Tool({"show", "cluster"});
  ASSERT_EQ(multi.rc, 0) << multi.err;
  // The failure text of b precedes the block of a, because it is written while the clusters are
  // still being asked and the blocks come afterwards.
  EXPECT_EQ(multi.out.substr(0, multi.out.find("  кластер:")), "кластер: b\n  нет лидера\n");
  EXPECT_NE(multi.out.find("  подключение: on / up\n\n  NAME"), std::string::npos);
}

TEST_F(ViewsTest, PeersInfoAndDns) {
  Ran peers = Tool({"--cluster", "a", "show", "peers"});
  ASSERT_EQ(peers.rc, 0) << peers.err;
  EXPECT_EQ(peers.out,
            "NAME  ADDRESS    RTT    EXIT  HEARTBEAT\n"
            "s1    10.99.0.2  9.9ms  hub1  offline  \n");
  // Cluster b has a local hub but no spokes under it, so the peers view prints its message instead
  // of a bare header.
  Ran none = Tool({"--cluster", "b", "show", "peers"});
  EXPECT_EQ(none.out, "(нет спиц)\n");

  Ran info = Tool({"show", "info"});
  ASSERT_EQ(info.rc, 0) << info.err;
  EXPECT_EQ(info.out,
            "кластер:     \n"
            "подключение: on / up\n"
            "ИМЯ   РОЛЬ   WG-ADDR    HANDSHAKE  RX    TX  \n"
            "hub1  hub    10.99.0.1  -          0     0   \n"
            "s1    spoke  10.99.0.2  -          1234  5678\n");
  // A cluster that the daemon's status does not list: no connection state, the call still
  // goes to that cluster.
  Ran other = Tool({"--json", "--cluster", "x", "show", "info"});
  ASSERT_EQ(other.rc, 0) << other.err;
  EXPECT_FALSE(Json::parse(other.out).contains("connection"));
  // The order of calls is checked from the end: the network query goes out first, and the
  // connection state is looked up through "status" only after it has succeeded.
  EXPECT_EQ(d_.Keys().back(), "status");
  EXPECT_EQ(d_.Keys()[d_.Keys().size() - 2], "forward_admin/NetworkStatus@x");
  // A refusal of the main query has to leave stdout empty, with no half-printed header.
  d_.Refuse("forward_admin/NetworkStatus@x", "local: кластер \"x\" не подключён");
  Ran refused = Tool({"--cluster", "x", "show", "info"});
  EXPECT_EQ(refused.rc, 1);
  EXPECT_EQ(refused.err, "local: кластер \"x\" не подключён\n");
  EXPECT_EQ(refused.out, "");

  // The zone itself ends in a newline. The text view prints it as it is and adds its own, hence
  // two; JSON escapes it and also reorders the keys, putting internal_domain before zone.
  d_.Answer("forward_admin/Dns", R"({"zone":"a.tarnvelle\n","internal_domain":"tarnvelle"})");
  Ran dns = Tool({"show", "dns"});
  EXPECT_EQ(dns.out, "a.tarnvelle\n\n");
  Ran dns_json = Tool({"--json", "show", "dns"});
  EXPECT_EQ(dns_json.out, "{\"internal_domain\":\"tarnvelle\",\"zone\":\"a.tarnvelle\\n\"}\n");
}

TEST_F(ViewsTest, TimersAndReach) {
  d_.Answer("timers_info", fx::kTimersInfo);
  Ran timers = Tool({"show", "timers"});
  ASSERT_EQ(timers.rc, 0) << timers.err;
  EXPECT_EQ(timers.out,
            "ГРУППА  ПАРАМЕТР   ЗНАЧЕНИЕ  ИСТОЧНИК                 \n"
            "bfd     interval   500ms     default                  \n"
            "bfd     loss       3         default                  \n"
            "p2p     retry      60s       env:TARNVELLE_P2P_RETRY_S\n"
            "raft    heartbeat  1000ms    default                  \n"
            "\n"
            "инварианты:\n"
            "  ✓ bfd<p2p — 1.5s < 60s\n"
            "  ✗ raft — heartbeat too slow\n");
  // Without items the view prints only the "no data" text, even though this reply still holds a
  // check.
  d_.Answer("timers_info", R"({"items":[],"checks":[{"name":"x","ok":true,"detail":""}]})");
  EXPECT_EQ(Tool({"show", "timers"}).out, "(нет данных)\n");

  d_.Answer("reach_info", fx::kReachInfo);
  Ran reach = Tool({"show", "reach"});
  ASSERT_EQ(reach.rc, 0) << reach.err;
  EXPECT_EQ(reach.out,
            "NAME  ROLE  TCP  UDP  RTT    STATE  \n"
            "hub1  hub   ok   ok   4.2ms  BLOCKED\n"
            "hub2  hub   -    ok   -             \n");
  // Only the variant for cluster b is refused, so the bare reply above stays in force for other
  // runs. The view puts its own "reach: " before the daemon's text.
  d_.Refuse("reach_info@b", "local: неизвестный метод \"reach_info\"");
  Ran refused = Tool({"--cluster", "b", "show", "reach"});
  EXPECT_EQ(refused.rc, 1);
  EXPECT_EQ(refused.err, "reach: local: неизвестный метод \"reach_info\"\n");
}

TEST_F(ViewsTest, LocalNodeViews) {
  // Although b is selected, both clusters are listed, since this view does not narrow by cluster.
  // The Cyrillic node name checks that padding counts characters and not bytes.
  Ran brief = Tool({"--cluster", "b", "show", "brief"});
  ASSERT_EQ(brief.rc, 0) << brief.err;
  EXPECT_EQ(brief.out,
            "кластер a (default):\n"
            "  ИМЯ   РОЛЬ      CONTROL            DATAPLANE           MASTER\n"
            "  hub1  hub       198.51.100.1:7443  198.51.100.1:51820  *     \n"
            "  обс   observer  198.51.100.2:7443                            \n"
            "\n"
            "кластер b:\n"
            "  (нет известных hub'ов/observer'ов)\n");

  d_.Answer("show_diag/hubs", R"({"cluster":"a","master":"hub1","hubs":[]})");
  EXPECT_EQ(Tool({"show", "hubs"}).out, "(нет известных hub'ов/observer'ов)\n");

  // The first peer's key is cut to 12 characters, while "short" is printed whole because substr
  // stops at the end of the string. Zero rates show the dash.
  d_.Answer("show_diag/counters", fx::kDiagCounters);
  Ran counters = Tool({"show", "counters"});
  ASSERT_EQ(counters.rc, 0) << counters.err;
  EXPECT_EQ(counters.out,
            "PUB           ENDPOINT            ALLOWED                    HANDSHAKE  RX  TX  "
            "RX/s        TX/s         CAP         UTIL\n"
            "AAAAbbbbCCCC  198.51.100.1:51820  10.99.0.0/24,10.98.0.0/24  -          0   0   "
            "—           —            —           —   \n"
            "short                                                        -          10  20  "
            "1.5 kbit/s  2.50 Gbit/s  1000 bit/s  0%  \n");

  // The first peer has no name and falls back to its key; the second is a hub without BFD data,
  // source or RTT, so those cells are "-".
  d_.Answer("show_diag/supervision", fx::kDiagSupervision);
  Ran sup = Tool({"show", "supervision"});
  ASSERT_EQ(sup.rc, 0) << sup.err;
  EXPECT_EQ(sup.out,
            "NAME/PUB      PATH    BFD  SOURCE  RTT    IDX  CANDIDATES                      "
            "PROBE-FAILS\n"
            "PEERpeerPEER  direct  yes  bfd     1.5ms  1    10.0.0.7:51831,[fd00::7]:51831  2"
            "          \n"
            "hub1          hub     -    -       -      0                                    0"
            "          \n");

  // Without a table layout of its own, the nested part is printed as sorted keys, right-aligned to
  // the longest one, here internet_ok_at.
  d_.Answer("show_diag/exit", fx::kDiagExit);
  Ran exit = Tool({"show", "exit"});
  ASSERT_EQ(exit.rc, 0) << exit.err;
  EXPECT_EQ(exit.out,
            "exit: off\n"
            "exit-preferred: auto\n"
            "-- exit --\n"
            "        active: \n"
            "       applied: \n"
            "    candidates: \n"
            "          hint: \n"
            " internet_addr: \n"
            "   internet_at: 0\n"
            "   internet_ok: false\n"
            "internet_ok_at: 0\n"
            "            on: false\n"
            "     preferred: \n"
            "        reason: \n"
            "            ts: 1.76614e+09\n"
            "      tunneled: false\n");

  // The config view splits its keys into groups, and each group is aligned to its own longest key:
  // 9 characters in the first, 11 in the second.
  d_.Answer("show_diag/config@b", fx::kDiagConfigHub);
  Ran config = Tool({"--cluster", "b", "show", "config"});
  ASSERT_EQ(config.rc, 0) << config.err;
  EXPECT_EQ(config.out,
            "-- узел --\n"
            " data_dir: /var/lib/tarnvelled\n"
            "dataplane: amneziawg\n"
            "   domain: tarnvelle\n"
            "   hub_ip: 198.51.100.1\n"
            " hub_name: hub1\n"
            "     role: hub\n"
            "  wg_addr: 10.99.0.1\n"
            "   wg_pub: PUB=\n"
            "wg_subnet: 10.99.0.0/24\n"
            "-- серверы --\n"
            "   awg_port: 51821\n"
            "     listen: :7443\n"
            " plain_port: 51820\n"
            "raft_listen: \n"
            "     socket: /var/run/tarnvelled.sock\n");
  d_.Refuse("show_diag/exit@b", "show_diag: show exit не поддерживается на хабе");
  Ran refused = Tool({"--cluster", "b", "show", "exit"});
  EXPECT_EQ(refused.rc, 1);
  EXPECT_EQ(refused.err, "show_diag: show exit не поддерживается на хабе\n");
}

TEST_F(ViewsTest, TopologyAndCandidates) {
  Ran topo = Tool({"show", "topology"});
  ASSERT_EQ(topo.rc, 0) << topo.err;
  EXPECT_EQ(topo.out,
            "ИМЯ   РОЛЬ   WG-ADDR    ENDPOINT-OBS       CANDIDATES                      \n"
            "hub1  hub    10.99.0.1                                                     \n"
            "s1    spoke  10.99.0.2  203.0.113.7:40000  10.0.0.5:51831,203.0.113.7:51831\n");
  // With --plain the group headings must vanish, so not even one "--" may appear in the output.
  Ran plain = Tool({"show", "candidates", "s1", "--plain"});
  ASSERT_EQ(plain.rc, 0) << plain.err;
  EXPECT_EQ(plain.out.find("--"), std::string::npos);
  EXPECT_NE(plain.out.find("endpoint_candidates: 10.0.0.5:51831, 203.0.113.7:51831\n"),
            std::string::npos);
  Ran grouped = Tool({"show", "candidates", "s1"});
  EXPECT_EQ(grouped.out.substr(0, grouped.out.find('\n')), "-- узел --");
  EXPECT_NE(grouped.out.find("-- прочее --\n    enabled: true\n       exit: false\n"),
            std::string::npos);
  // An unknown node is reported as plain text on stderr even with --json, and stdout stays empty
  // so that a script never reads a partial document.
  Ran json = Tool({"--json", "show", "candidates", "nobody"});
  EXPECT_EQ(json.rc, 1);
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err, "show candidates: узел \"nobody\" не найден в кластере\n");
}

// The name carries a terminal escape, a bell, a line feed and the one-character control U+009B;
// all of them must appear as visible escapes.
TEST_F(ViewsTest, HostileNamesAreEscaped) {
  d_.Answer("forward_admin/ListNodes@a",
            R"({"nodes":[{"name":"evil\u001b]0;pwned\u0007\n\u009b2J","role":"spoke"}]})");
  Ran r = Tool({"--cluster", "a", "show", "nodes"});
  ASSERT_EQ(r.rc, 0) << r.err;
  EXPECT_NE(r.out.find("evil\\x1b]0;pwned\\x07\\n\\u009b2J"), std::string::npos);
  for (char c : r.out) EXPECT_FALSE(c == '\x1b' || c == '\x07') << r.out;
  // A third newline would mean that the one inside the name had split the row.
  EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2);  // header and one row

  // Error texts from the daemon go through the same escaping, while ordinary quote marks are left
  // alone.
  d_.Refuse("forward_admin/ListNodes@a", "узел \"x\":\n\x1b[31mbad");
  Ran failed = Tool({"--cluster", "a", "show", "nodes"});
  EXPECT_EQ(failed.err, "узел \"x\":\\n\\x1b[31mbad\n");
}

// Every --json view prints one line that Python's json module reads, with sorted keys.
TEST_F(ViewsTest, JsonOutputsParseWithSortedKeys) {
  d_.Answer("forward_admin/Dns", R"({"zone":"a.tarnvelle","internal_domain":"tarnvelle"})");
  d_.Answer("timers_info", fx::kTimersInfo);
  d_.Answer("reach_info", fx::kReachInfo);
  // One recorded reply serves all these kinds, because the test looks only at line count, syntax
  // and key order, not at the content of each view.
  for (const char* kind : {"hubs", "counters", "supervision", "exit", "config", "diag"}) {
    d_.Answer(std::string("show_diag/") + kind, fx::kDiagCounters);
  }
  const std::vector<std::vector<std::string>> views = {
      {"show", "dns"},         {"show", "info"},        {"show", "cluster"},
      {"show", "nodes"},       {"show", "nodes", "s1"}, {"show", "peers"},
      {"show", "brief"},       {"show", "config"},      {"show", "hubs"},
      {"show", "timers"},      {"show", "reach"},       {"show", "counters"},
      {"show", "supervision"}, {"show", "topology"},    {"show", "candidates", "s1"},
      {"show", "exit"},        {"show", "diag"},        {"--cluster", "a", "show", "nodes"},
  };
  std::string lines;
  // Taken by value, since --json is inserted at the front of each list while views itself is
  // const.
  for (auto args : views) {
    args.insert(args.begin(), "--json");
    Ran r = Tool(args);
    ASSERT_EQ(r.rc, 0) << args.back() << ": " << r.err;
    // Exactly one newline per view is what lets the outputs be joined and read back line by line
    // as separate documents.
    ASSERT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << args.back() << ": " << r.out;
    lines += r.out;
  }
  // The hook receives the pairs of every object, nested ones too, in the order they were written.
  // Keys are compared as UTF-8 bytes, and a wrong order raises an assertion that makes the script
  // exit with a nonzero code.
  const char* check = R"(
import json, sys
def sorted_pairs(pairs):
    keys = [k.encode() for k, _ in pairs]
    assert keys == sorted(keys), keys
    return dict(pairs)
for n, line in enumerate(sys.stdin):
    json.loads(line, object_pairs_hook=sorted_pairs)
    print(n)
)";
  base::SystemRunner runner;
  // The joined output is the script's standard input. The test needs Python at this path and
  // allows it 30 seconds.
  auto res = runner.Run({{"/usr/bin/python3", "-c", check}, std::chrono::seconds(30), lines});
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->exit_code, 0) << res->err;
  // The script prints one number per line it has parsed, so an equal count proves that no view was
  // skipped.
  EXPECT_EQ(std::count(res->out.begin(), res->out.end(), '\n'), static_cast<long>(views.size()));
}

}  // namespace
}  // namespace tarnvelle::cli
