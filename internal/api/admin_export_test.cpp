// Configurations for outside WireGuard clients over a real state store, and the plain text as
// Debian's wireguard-tools read it.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "api/admin_fixture_test.h"
#include "base/base64.h"
#include "base/exec.h"
#include "base/testing.h"
#include "db/endpoints.h"

namespace tarnvelle::api {
namespace {

using namespace admin_testing;
using namespace std::chrono_literals;

class ExportTest : public AdminTest {
 protected:
  // The defaults ask for a plain client with no exit, no networks and no key of its own; the
  // server then makes the key pair. Entries of nets go into the request as they are, so blank or
  // padded ones reach the service.
  base::Result<v1::ConfigExportResponse> Export(const std::string& name, v1::ClientRoute route,
                                                v1::ClientMode mode = v1::PLAIN,
                                                const std::string& exit = "",
                                                std::vector<std::string> nets = {},
                                                const std::string& pubkey = "") {
    v1::ConfigExportRequest r;
    r.set_name(name);
    r.set_route(route);
    r.set_mode(mode);
    r.set_exit(exit);
    r.set_pubkey(pubkey);
    for (auto& n : nets) r.add_allowed_ips(n);
    return admin().AdminConfigExport(r);
  }
  // The empty tunnel address takes nothing from the 10.77.0.x pool, so client addresses stay
  // predictable whether or not exits are added.
  void AddExitHub(const std::string& name, const std::string& ip) {
    db::Node x = NodeRec(name, "hub", "");
    x.PublicIP = ip;
    x.ExitNode = true;
    Put(store(), x);
  }
  // The exit spoke "xs", whose interface is plain.
  db::Node AddPlainExitSpoke(const std::string& public_ip) {
    // Address .9 lies just below the range nextSpokeAddr hands out, which begins at .10.
    db::Node xs = NodeRec("xs", "spoke", "10.77.0.9/16");
    xs.ExitNode = true;
    xs.PublicIP = public_ip;
    Put(store(), xs);
    db::Interface plain_if;
    plain_if.Node = "xs";
    plain_if.Iface = "tarnvelle1";
    plain_if.Mode = "plain";
    EXPECT_TRUE(store().UpsertInterface(plain_if));
    // Returned so that a test can change the record and store it again under the same name.
    return xs;
  }
};

TEST_F(ExportTest, VpnSplitAndFullTunnelRoutes) {
  EXPECT_EQ(ErrText(Export("", v1::ROUTE_VPN)), "config export: пустое имя клиента");
  for (const char* taken : {"h1", "s1"}) {
    // rfind with position 0 is a starts-with check; the end of the message is left open.
    EXPECT_EQ(ErrText(Export(taken, v1::ROUTE_VPN)).rfind("config export: имя \"", 0), 0u) << taken;
  }
  // Each name breaks the label rule in its own way: a line break with config lines, a capital, a
  // leading hyphen, an underscore, a space, and 64 characters where 63 is the limit.
  for (const std::string& bad :
       std::vector<std::string>{"laptop\n[Interface]\nPreUp = id", "Laptop", "-laptop", "lap_top",
                                "lap top", std::string(64, 'a')}) {
    EXPECT_EQ(ErrText(Export(bad, v1::ROUTE_VPN)), "config export: невалидное имя " +
                                                       base::Quote(bad) +
                                                       " (DNS-label [a-z0-9][a-z0-9-]* ≤63)");
  }
  // SetUp writes straight to the store and not through mutate, so batches holds only what the
  // operations themselves wrote.
  EXPECT_TRUE(host().batches.empty()) << "refused exports write nothing";

  auto vpn = Export("laptop", v1::ROUTE_VPN);
  ASSERT_TRUE(vpn) << vpn.error().text();
  ASSERT_EQ(vpn->configs_size(), 1);
  const auto& c = vpn->configs(0);
  EXPECT_EQ(c.filename(), "laptop.conf");
  // The response's own config field repeats the text of the first entry.
  EXPECT_EQ(vpn->config(), c.config());
  const std::string& text = c.config();
  EXPECT_NE(text.find("Address = 10.77.0.10/16\nPrivateKey = "), std::string::npos) << text;
  // The DNS server is h1's tunnel address with its /16 cut off.
  EXPECT_NE(
      text.find("ListenPort = 0\nDNS = 10.77.0.1\n\n[Peer]\n# laptop -> h1 (plain, route=vpn)\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("PublicKey = " + store().GetNode("h1")->WGPub + "\n"), std::string::npos);
  EXPECT_NE(text.find("AllowedIPs = 10.77.0.0/16\nPersistentKeepalive = 25\n"), std::string::npos);
  EXPECT_EQ(text.find("Jc = "), std::string::npos);
  EXPECT_FALSE(c.rotated());

  auto rec = store().GetNode("laptop");
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->Role, "spoke");
  EXPECT_EQ(rec->Iface, "tarnvelle1");
  // pinMatchesNode refuses an empty IdentityPub, so an exported client can never pass as a node by
  // certificate.
  EXPECT_TRUE(rec->IdentityPub.empty());

  auto again = Export("laptop", v1::ROUTE_FULL_TUNNEL);
  EXPECT_EQ(ErrText(again),
            "config export: exit запрещён политикой кластера (TARNVELLE_EXIT_DEFAULT=\"\") — "
            "включите: cluster config set TARNVELLE_EXIT_DEFAULT allow");
  // A successful export without a public key replaces the client's key. If a refused one wrote
  // anything first, the client's working file could stop matching the hub, so the batch count must
  // stand still.
  size_t batches = host().batches.size();
  EXPECT_EQ(ErrText(Export("laptop", v1::ROUTE_SPLIT)),
            "config export: --route split требует --allowed-ips");
  EXPECT_EQ(ErrText(Export("laptop", v1::ROUTE_SPLIT, v1::PLAIN, "", {"10.1.0.0/33"})),
            "config export: некорректная подсеть \"10.1.0.0/33\" в --allowed-ips");
  EXPECT_EQ(host().batches.size(), batches) << "a refused network list keeps the client's key";
  auto split =
      Export("laptop", v1::ROUTE_SPLIT, v1::PLAIN, "", {" 10.1.0.0/16", "10.1.5.0/24", ""});
  ASSERT_TRUE(split) << split.error().text();
  EXPECT_EQ(std::vector<std::string>(split->configs(0).allowed_ips().begin(),
                                     split->configs(0).allowed_ips().end()),
            (std::vector<std::string>{"10.1.0.0/16", "10.77.0.0/16"}));
  EXPECT_TRUE(split->configs(0).rotated()) << "a second export without a key replaces it";
  EXPECT_EQ(store().GetNode("laptop")->WGAddr, rec->WGAddr) << "re-export keeps the address";

  // Two clients keep one peer row each on the hub, removable with the client.
  ASSERT_TRUE(Export("phone", v1::ROUTE_VPN));
  auto peers = store().ListAllPeers();
  ASSERT_EQ(peers->size(), 2u);
  std::set<std::string> names;
  for (const auto& p : *peers) names.insert(p.Name + "=" + p.AllowedIPs);
  // The hub's rows hold /32 routes, one address per client, although the client's own Address line
  // says /16. Three exports of laptop, one of them refused, leave a single row, and phone gets .11
  // because .10 is taken.
  EXPECT_EQ(names, (std::set<std::string>{"laptop=10.77.0.10/32", "phone=10.77.0.11/32"}));
  v1::RemoveNodeRequest rm;
  rm.set_name("phone");
  ASSERT_TRUE(admin().AdminRemoveNode(rm));
  EXPECT_EQ(store().ListAllPeers()->size(), 1u);

  // This setting lifts the policy refusal seen above for the same client and route.
  ASSERT_TRUE(store().MetaSet("cluster_config.TARNVELLE_EXIT_DEFAULT", "allow"));
  AddExitHub("x1", "198.51.100.9");
  auto full = Export("laptop", v1::ROUTE_FULL_TUNNEL, v1::PLAIN, "x1");
  ASSERT_TRUE(full) << full.error().text();
  EXPECT_EQ(full->configs(0).allowed_ips(0), "0.0.0.0/0");
  // Unlike the vpn text, a full tunnel through x1 names no DNS server.
  EXPECT_EQ(full->configs(0).config().find("DNS = "), std::string::npos);
}

TEST_F(ExportTest, ExitRoutesAndKeys) {
  // Exits are allowed from the start, so the refusals below come from choosing the exit and not
  // from the policy.
  ASSERT_TRUE(store().MetaSet("cluster_config.TARNVELLE_EXIT_DEFAULT", "allow"));
  // h1 is a hub but does not carry the ExitNode flag, so it does not count.
  EXPECT_EQ(ErrText(Export("c", v1::ROUTE_EXIT, v1::PLAIN, "all")),
            "config export: в кластере нет активных exit-нод (nodes set <имя> --exit-node on)");
  // Added in reverse order, so the expected "x1, x2" and the order of the files show sorting by
  // name and not order of insertion.
  AddExitHub("x2", "198.51.100.8");
  AddExitHub("x1", "198.51.100.9");
  EXPECT_EQ(ErrText(Export("c", v1::ROUTE_EXIT, v1::PLAIN, "")),
            "config export: --route exit|full-tunnel требует --exit <имя>: активные exit-ноды — "
            "x1, x2 (--exit all — конфиг на каждую, один узел-клиент)");
  // s1 exists and is enabled; without the ExitNode flag that is not enough.
  EXPECT_TRUE(ErrText(Export("c", v1::ROUTE_EXIT, v1::PLAIN, "s1"))
                  .starts_with("config export: узел \"s1\" не является активной exit-нодой"));

  auto r = Export("c", v1::ROUTE_EXIT, v1::PLAIN, "all");
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->configs_size(), 2);
  EXPECT_EQ(r->configs(0).filename(), "c-x1.conf");
  EXPECT_EQ(r->configs(1).filename(), "c-x2.conf");
  for (const auto& c : r->configs()) {
    std::string own = endpointHost(c.endpoint()) + "/32";
    std::vector<std::string> allowed(c.allowed_ips().begin(), c.allowed_ips().end());
    EXPECT_NE(std::find(allowed.begin(), allowed.end(), "10.77.0.0/16"), allowed.end());
    for (const auto& a : allowed) {
      // Private, link-local and carrier-shared ranges must stay outside the tunnel, or the client
      // would lose its local network.
      for (const char* local :
           {"192.168.0.0/16", "172.16.0.0/12", "169.254.0.0/16", "100.64.0.0/10"}) {
        EXPECT_FALSE(subnetOverlap(a, local)) << a;
      }
      EXPECT_FALSE(subnetOverlap(a, own)) << a << " covers the exit's own address";
      EXPECT_FALSE(subnetOverlap(a, "10.1.0.0/16")) << a;
    }
    // The checks above would also pass on a list with nothing but the cluster subnet, so a public
    // address has to be covered as well.
    EXPECT_TRUE(std::any_of(allowed.begin(), allowed.end(),
                            [](const std::string& a) { return subnetOverlap(a, "8.8.8.8/32"); }));
    EXPECT_EQ(c.config().find("DNS = "), std::string::npos);
  }

  // A spoke exit whose interface is plain cannot serve an obfuscated client.
  AddPlainExitSpoke("198.51.100.10");
  EXPECT_EQ(ErrText(Export("c", v1::ROUTE_EXIT, v1::OBFUSCATED, "xs")),
            "config export: exit-нода xs в режиме plain, клиент — obfuscated: P2P между "
            "интерфейсами разных режимов не работает (смените режим одного из них)");

  // A given public key: no private key in the text; a short key is refused.
  auto kp = dataplane::GenerateWGKeypair();
  // Only the public half is sent, so the server has no private key to write.
  auto given = Export("k", v1::ROUTE_VPN, v1::PLAIN, "", {}, kp->PubBase64());
  ASSERT_TRUE(given) << given.error().text();
  // The sought text runs on into ListenPort, which proves that only comment lines stand where the
  // PrivateKey line would be.
  EXPECT_NE(given->config().find("# PrivateKey: сервер не выдаёт его при --pubkey. Впишите сюда\n"
                                 "# приватный ключ клиента (32 байта, base64), соответствующий "
                                 "публичному:\n#   PrivateKey = <ваш приватный ключ>\nListenPort"),
            std::string::npos);
  EXPECT_EQ(store().GetNode("k")->WGPub, kp->PubBase64());
  EXPECT_TRUE(Export("k", v1::ROUTE_VPN, v1::PLAIN, "", {}, kp->PubBase64()))
      << "the client's own record keeps its key";
  // WireGuard knows a peer by its key alone: another holder of the key would lose its tunnel.
  const size_t batches = host().batches.size();
  // A spoke, a hub and an exported client: the key's owner is refused whatever its role.
  for (const char* holder : {"s1", "h1", "k"}) {
    EXPECT_EQ(
        ErrText(Export("phone", v1::ROUTE_VPN, v1::PLAIN, "", {}, store().GetNode(holder)->WGPub)),
        "config export: wg_pub уже принадлежит узлу " + base::Quote(holder));
  }
  EXPECT_FALSE(store().GetNode("phone"));
  EXPECT_EQ(host().batches.size(), batches);
  // 31 bytes still encode to well-formed base64, so the refusal comes from the decoded length.
  std::string short_key = base::Base64Encode(std::string(31, 'a'));
  EXPECT_EQ(ErrText(Export("k2", v1::ROUTE_VPN, v1::PLAIN, "", {}, short_key)),
            "config export: неверный pubkey (нужен 32-байтовый base64)");
}

// A client exported again under the other mode is carried by the hub interface of the new mode
// only: its interface row of the old mode, which would sort first and decide, is gone, and its
// address and data-plane endpoints stay.
TEST_F(ExportTest, ReExportUnderAnotherModeMovesTheClientToThatInterface) {
  // Both directions are tried; mode is the text form of second, as the interface row stores it.
  struct {
    v1::ClientMode first, second;
    const char* mode;
  } cases[] = {{v1::OBFUSCATED, v1::PLAIN, "plain"}, {v1::PLAIN, v1::OBFUSCATED, "obfuscated"}};
  for (const auto& c : cases) {
    const std::string name = std::string("to-") + c.mode;
    ASSERT_TRUE(Export(name, v1::ROUTE_VPN, c.first));
    auto rec = store().GetNode(name);
    // An endpoint is put in by hand because a fresh client may have none, and a loss would then go
    // unnoticed: empty would equal empty.
    rec->Endpoints = *db::EncodeEndpoints({db::Endpoint{"198.51.100.20", 51820, "udp", 0}});
    Put(store(), *rec);
    ASSERT_TRUE(Export(name, v1::ROUTE_VPN, c.second));

    auto rows = store().ListInterfaces(name);
    ASSERT_EQ(rows->size(), 1u) << c.mode;
    EXPECT_EQ(rows->front().Mode, c.mode);
    auto now = store().GetNode(name);
    EXPECT_EQ(now->WGAddr, rec->WGAddr) << c.mode;
    EXPECT_EQ(now->Endpoints, rec->Endpoints) << c.mode;
    EXPECT_EQ(now->CreatedAt, rec->CreatedAt) << c.mode;
    EXPECT_EQ(store().ListPeers(name)->size(), 1u) << c.mode;
    // Collects the mode of every hub interface whose peers include the client's key. Two modes in
    // the set would mean that the old interface still carries the client.
    auto hub = p_->gen->DesiredAll("h1");
    ASSERT_TRUE(hub) << hub.error().text();
    std::set<std::string> carried_on;
    for (const auto& cfg : *hub) {
      for (const auto& p : cfg.Peers) {
        if (p.Pubkey == now->WGPub) carried_on.insert(cfg.Mode);
      }
    }
    EXPECT_EQ(carried_on, std::set<std::string>{c.mode});
  }
}

// What a spoke reported about itself or a name an invite carried never becomes a line of the
// client's file: wg-quick would run an injected PreUp as root.
TEST_F(ExportTest, NoFieldBreaksTheTextIntoLinesOfItsOwn) {
  ASSERT_TRUE(store().MetaSet("cluster_config.TARNVELLE_EXIT_DEFAULT", "allow"));
  // It begins with a well-formed host and port, so a check that reads only the front would accept
  // it. The closing # would turn whatever the builder appends into a comment.
  const std::string injected = "198.51.100.10:51822\n[Interface]\nPreUp = touch /tmp/x #";
  // With no public address the endpoint can come only from the reported candidates.
  db::Node xs = AddPlainExitSpoke("");
  auto with_cands = [&](std::vector<std::string> cands) {
    // The JSON dump escapes the line breaks, so the stored record is well formed and the raw
    // characters return only when it is parsed.
    xs.EndpointCands = nlohmann::json(cands).dump();
    Put(store(), xs);
    return Export("c", v1::ROUTE_EXIT, v1::PLAIN, "xs");
  };
  const std::string no_endpoint =
      "config export: у exit-ноды xs нет публичного endpoint (public_ip и endpoint_candidates "
      "пусты) — клиент не сможет подключиться";
  // An unusable candidate is dropped as if it had not been reported, hence the message about a
  // missing endpoint.
  EXPECT_EQ(ErrText(with_cands({injected})), no_endpoint);
  // A lenient number parser would read +80 as 80; a signed port is refused here.
  EXPECT_EQ(ErrText(with_cands({"198.51.100.10:+80"})), no_endpoint);
  EXPECT_TRUE(host().batches.empty()) << "a refused export registers no client";
  // The bad candidate stands first: it is skipped and the search goes on to the next. That one has
  // no port, so the export supplies it and the check below covers only the host and colon.
  auto good = with_cands({injected, "198.51.100.10"});
  ASSERT_TRUE(good) << good.error().text();
  const std::string& ep = good->configs(0).endpoint();
  EXPECT_TRUE(ep.starts_with("198.51.100.10:")) << ep;
  EXPECT_NE(good->config().find("\nEndpoint = " + ep + "\nAllowedIPs = "), std::string::npos);

  // An exit whose name came from an invite unchecked: refused before the client is registered.
  const size_t batches = host().batches.size();
  AddExitHub("x1\nPreUp = touch /tmp/x", "198.51.100.9");
  // The message shows the line break as a backslash and n, so the error itself stays on one line.
  EXPECT_EQ(ErrText(Export("c", v1::ROUTE_EXIT, v1::PLAIN, "x1\nPreUp = touch /tmp/x")),
            "config export: peer \"x1\\nPreUp = touch /tmp/x\" содержит управляющий символ — "
            "конфиг не выдан");
  EXPECT_EQ(host().batches.size(), batches);

  // The text builder itself refuses any field with a control character.
  clientConfigSpec spec;
  spec.name = "c";
  spec.addr = "10.77.0.10";
  spec.prefix = 16;
  spec.peer = "h1";
  spec.pubkey = store().GetNode("h1")->WGPub;
  spec.endpoint = "203.0.113.5:51820";
  spec.allowed = {"10.77.0.0/16"};
  spec.mode = "plain";
  spec.route = "vpn";
  // The untouched spec must build; otherwise the refusals below could have some other cause.
  ASSERT_TRUE(buildClientConfig(spec));
  struct Case {
    const char* field;
    // The member pointer lets one loop spoil a single field at a time on a fresh copy, and field
    // is the label the error must begin with.
    std::string clientConfigSpec::*member;
  } cases[] = {{"name", &clientConfigSpec::name},     {"addr", &clientConfigSpec::addr},
               {"priv", &clientConfigSpec::priv},     {"peer", &clientConfigSpec::peer},
               {"pubkey", &clientConfigSpec::pubkey}, {"endpoint", &clientConfigSpec::endpoint},
               {"dns", &clientConfigSpec::dns},       {"route", &clientConfigSpec::route}};
  for (const auto& c : cases) {
    // DEL, 0x7f, lies above the other control characters, so a test for values below 0x20 alone
    // would let it through.
    for (const char* bad : {"\n", "\r", "\x7f"}) {
      clientConfigSpec broken = spec;
      broken.*c.member += std::string(bad) + "PreUp = id";
      EXPECT_TRUE(ErrText(buildClientConfig(broken))
                      .starts_with(std::string("config export: ") + c.field + " \""))
          << c.field;
    }
  }
  clientConfigSpec broken = spec;
  // The networks are a vector and do not fit the table of string members, so they get a check of
  // their own.
  broken.allowed.push_back("10.1.0.0/16\nPreUp = id");
  EXPECT_FALSE(buildClientConfig(broken));
}

TEST_F(ExportTest, ObfuscatedTextAndUnparsableSubnet) {
  dataplane::ObfuscationParams o;
  // The fields not set here stay at zero, and the text must still write them out.
  o.Jc = 4;
  o.Jmin = 8;
  o.Jmax = 80;
  o.S1 = 15;
  o.H1 = 5;
  db::Interface hub_if;
  hub_if.Node = "h1";
  hub_if.Iface = "tarnvelle0";
  hub_if.Mode = "obfuscated";
  hub_if.Obfuscation = dataplane::ObfuscationToJSON(o);
  // The client's text takes its values from this hub row, since both ends must agree on them.
  ASSERT_TRUE(store().UpsertInterface(hub_if));
  auto r = Export("o", v1::ROUTE_VPN, v1::OBFUSCATED);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_NE(r->config().find("Jc = 4\nJmin = 8\nJmax = 80\nS1 = 15\nS2 = 0\nS3 = 0\nS4 = 0\nH1 = "
                             "5\nH2 = 0\nH3 = 0\nH4 = 0\nHeaderProtectionKey = \n\n[Peer]\n"),
            std::string::npos)
      << r->config();
  EXPECT_EQ(store().GetNode("o")->Iface, "tarnvelle0");

  // The client already has its address and keeps it, but no prefix length can be read from this
  // subnet, so the Address line carries the bare 10.77.0.10.
  p_->gen->SetWGSubnet("not a subnet");
  auto bare = Export("o", v1::ROUTE_VPN, v1::PLAIN);
  ASSERT_TRUE(bare);
  EXPECT_NE(bare->config().find("Address = 10.77.0.10\n"), std::string::npos) << bare->config();
  // A new client gets no address: refused as enrolment is, not registered without one.
  EXPECT_EQ(ErrText(Export("fresh", v1::ROUTE_VPN, v1::PLAIN)),
            "config export: нет свободного адреса в подсети not a subnet");
  EXPECT_FALSE(store().GetNode("fresh"));
}

// The plain text as Debian's wireguard-tools read it: `wg-quick strip`, then `wg setconf` on a
// wireguard-go interface inside a namespace of this test.
TEST_F(ExportTest, PlainTextIsAcceptedByWireGuardTools) {
  // A machine without root, the tools or the tun device skips the test and does not fail it.
  if (geteuid() != 0) GTEST_SKIP() << "needs root for a network namespace";
  for (const char* tool : {"/usr/bin/wg", "/usr/bin/wg-quick", "/usr/bin/wireguard-go"}) {
    if (access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  if (access("/dev/net/tun", R_OK | W_OK) != 0) GTEST_SKIP() << "no /dev/net/tun";
  ASSERT_TRUE(store().MetaSet("cluster_config.TARNVELLE_EXIT_DEFAULT", "allow"));
  AddExitHub("x1", "198.51.100.9");
  auto run = [](std::vector<std::string> argv) {
    // A command that could not be run at all gives a default result, so callers handle one type.
    auto r = base::HostRunner().Run(base::Command{std::move(argv)});
    return r ? *r : base::CommandResult{};
  };
  // The process id keeps parallel runs apart. Linux limits interface names to 15 characters: four
  // letters and a seven-digit id make 11.
  const std::string id = std::to_string(getpid());
  const std::string ns = "tvIexp" + id;
  const std::string dev = "tvIe" + id;
  ASSERT_TRUE(run({"ip", "netns", "add", ns}).ok());
  // With -f wireguard-go stays in the foreground, and ip netns exec replaces itself with the
  // command, so this id is the process to stop at the end.
  const pid_t wg =
      base::testing::SpawnQuiet({"ip", "netns", "exec", ns, "wireguard-go", "-f", dev});
  ASSERT_GT(wg, 0) << "cannot start wireguard-go";
  const std::string sock = "/var/run/wireguard/" + dev + ".sock";
  // The control socket shows that the device is ready. The wait lasts at most 100 times 50 ms,
  // about 5 seconds.
  for (int i = 0; i < 100 && access(sock.c_str(), F_OK) != 0; ++i)
    std::this_thread::sleep_for(50ms);

  for (auto route : {v1::ROUTE_VPN, v1::ROUTE_SPLIT, v1::ROUTE_EXIT, v1::ROUTE_FULL_TUNNEL}) {
    // One set of arguments serves all four routes, so the vpn route is also given an exit and a
    // network it has no need of.
    auto r = Export("wgc", route, v1::PLAIN, "x1", {"10.1.0.0/16"});
    ASSERT_TRUE(r) << r.error().text();
    std::string file = dir_.File("tvexp.conf");
    // The temporary stream is closed at the end of this statement, so the text is on disk before
    // wg-quick reads it.
    std::ofstream(file) << r->config();
    // strip removes the keys only wg-quick knows, such as Address and DNS, which wg setconf would
    // reject.
    auto strip = run({"wg-quick", "strip", file});
    EXPECT_TRUE(strip.ok()) << RouteText(route) << ": " << strip.err;
    std::string stripped = dir_.File("stripped.conf");
    std::ofstream(stripped) << strip.out;
    // setconf replaces the whole configuration, so the networks shown next belong to this route
    // and not to the one before.
    auto set = run({"ip", "netns", "exec", ns, "wg", "setconf", dev, stripped});
    EXPECT_TRUE(set.ok()) << RouteText(route) << ": " << set.err;
    auto shown = run({"ip", "netns", "exec", ns, "wg", "show", dev, "allowed-ips"});
    EXPECT_NE(shown.out.find(r->configs(0).allowed_ips(0)), std::string::npos) << shown.out;
  }
  if (wg > 0) {
    kill(wg, SIGTERM);
    int status = 0;
    // The process is reaped before the namespace is deleted, so it no longer holds the device
    // there.
    waitpid(wg, &status, 0);
  }
  run({"ip", "netns", "del", ns});
}

}  // namespace
}  // namespace tarnvelle::api
