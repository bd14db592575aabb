#include "dataplane/nat/nat.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "dataplane/host_testing.h"

namespace tarnvelle::nat {
namespace {

using dataplane::testing::RecordingRunner;
using Lines = std::vector<std::string>;

constexpr const char* kDefaultRoute = R"([{"dst":"default","gateway":"198.18.0.2","dev":"ens3"}])";

int CountPrefix(const Lines& lines, std::string_view prefix) {
  return static_cast<int>(std::count_if(lines.begin(), lines.end(),
                                        [&](const auto& l) { return l.starts_with(prefix); }));
}

struct Host {
  explicit Host(bool iptables, std::string forward = "0") {
    run.Reply("ip -j -4 route show default", kDefaultRoute);
    run.Reply("sysctl -n net.ipv4.ip_forward", forward + "\n");
    run.Reply("iptables -C", "", 1);  // no rule present yet
    run.Reply("iptables -D", "", 1);
    mgr = std::make_unique<Manager>(run, NewBackend(run, iptables));
  }
  RecordingRunner run;
  std::unique_ptr<Manager> mgr;
};

TEST(NatManager, WithoutToolsExitsCannotStart) {
  RecordingRunner run;
  run.missing = {"iptables", "nft"};
  auto mgr = Manager::Detect(run);
  auto st = mgr->Enable("tarnvelle0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit-node: NAT недоступен (нет iptables/nft)");
  EXPECT_EQ(mgr->EnableRelay("tarnvelle0").error().text(),
            "relay: NAT недоступен (нет iptables/nft)");
  EXPECT_TRUE(mgr->Disable("tarnvelle0"));
  EXPECT_FALSE(mgr->Enabled("tarnvelle0"));
  EXPECT_TRUE(run.calls.empty());

  RecordingRunner both;
  EXPECT_EQ(Manager::Detect(both)->BackendName(), "iptables");
  both.missing = {"iptables"};
  EXPECT_EQ(Manager::Detect(both)->BackendName(), "nft");

  // The masquerade is nft's in the iptables back end too: without nft an exit would forward
  // unmasqueraded and be counted on. A relay needs no masquerade.
  RecordingRunner no_nft;
  no_nft.missing = {"nft"};
  no_nft.Reply("ip -j -4 route show default", kDefaultRoute);
  auto ipt = Manager::Detect(no_nft);
  ASSERT_EQ(ipt->BackendName(), "iptables");
  no_nft.calls.clear();
  st = ipt->Enable("tarnvelle0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit-node: маскарадинг недоступен (нет nft)");
  EXPECT_FALSE(ipt->Enabled("tarnvelle0"));
  EXPECT_EQ(CountPrefix(no_nft.Lines(), "iptables -A"), 0);
  EXPECT_TRUE(ipt->EnableRelay("tarnvelle0"));
}

TEST(NatManager, EnableCountsOnceAndRestoresForwarding) {
  struct Case {
    std::string before;
    int restores;
  } cases[] = {{"0", 1}, {"1", 0}};
  for (const auto& c : cases) {
    Host h(true, c.before);
    ASSERT_TRUE(h.mgr->Enable("tarnvelle0"));
    ASSERT_TRUE(h.mgr->Enable("tarnvelle0"));
    const Lines lines = h.run.Lines();
    EXPECT_EQ(CountPrefix(lines, "sysctl -w net.ipv4.ip_forward=1"), 1);
    EXPECT_EQ(CountPrefix(lines, "nft add rule ip nat POSTROUTING"), 1);
    // The uplink's accept is for connections only, and new ones into the tunnel are dropped.
    EXPECT_EQ(CountPrefix(lines,
                          "iptables -A FORWARD -i ens3 -m conntrack --ctstate "
                          "ESTABLISHED,RELATED -m comment --comment tarnvelle -j ACCEPT"),
              1);
    EXPECT_EQ(CountPrefix(lines,
                          "iptables -A FORWARD -i ens3 -o tarnvelle0 -m conntrack --ctstate "
                          "NEW -m comment --comment tarnvelle -j DROP"),
              1);
    EXPECT_EQ(CountPrefix(lines, "iptables -A FORWARD -i ens3 -j ACCEPT"), 0);
    ASSERT_TRUE(h.mgr->Disable("tarnvelle0"));
    EXPECT_EQ(CountPrefix(h.run.Lines(), "sysctl -w net.ipv4.ip_forward=0"), c.restores)
        << "before " << c.before;
  }
}

TEST(NatManager, ExitAndRelayKeepTheTunnelAcceptUntilBothEnd) {
  Host h(true);
  ASSERT_TRUE(h.mgr->Enable("tarnvelle0"));
  ASSERT_TRUE(h.mgr->EnableRelay("tarnvelle0"));
  const std::string tunnel_del =
      "iptables -D FORWARD -i tarnvelle0 -m comment --comment tarnvelle -j ACCEPT";
  ASSERT_TRUE(h.mgr->Disable("tarnvelle0"));
  EXPECT_EQ(CountPrefix(h.run.Lines(), tunnel_del), 0);
  EXPECT_EQ(CountPrefix(h.run.Lines(), "iptables -D FORWARD -i ens3 -m conntrack"), 1);
  ASSERT_TRUE(h.mgr->DisableRelay("tarnvelle0"));
  EXPECT_EQ(CountPrefix(h.run.Lines(), tunnel_del), 1);
  EXPECT_EQ(CountPrefix(h.run.Lines(), "sysctl -w net.ipv4.ip_forward=0"), 1);
}

// A tunnel that was exit and relay at once loses its accept and its drop once both have ended,
// in either order, also while another exit stays on (a hub's every interface is both).
TEST(NatManager, AnExitAndRelayLosesItsRulesWhileAnotherExitStays) {
  struct Case {
    const char* why;
    bool exit_first;
  } cases[] = {{"exit off first", true}, {"relay off first", false}};
  for (const auto& c : cases) {
    Host h(true);
    for (const char* iface : {"a0", "b0"}) {
      ASSERT_TRUE(h.mgr->Enable(iface));
      ASSERT_TRUE(h.mgr->EnableRelay(iface));
    }
    h.run.calls.clear();
    if (c.exit_first) {
      ASSERT_TRUE(h.mgr->Disable("a0"));
      ASSERT_TRUE(h.mgr->DisableRelay("a0"));
    } else {
      ASSERT_TRUE(h.mgr->DisableRelay("a0"));
      ASSERT_TRUE(h.mgr->Disable("a0"));
    }
    const Lines lines = h.run.Lines();
    EXPECT_EQ(CountPrefix(lines, "iptables -D FORWARD -i a0 -m comment"), 1) << c.why;
    EXPECT_EQ(CountPrefix(lines, "iptables -D FORWARD -i ens3 -o a0"), 1) << c.why;
    EXPECT_EQ(CountPrefix(lines, "iptables -D FORWARD -i b0"), 0) << c.why;
    EXPECT_EQ(CountPrefix(lines, "iptables -D FORWARD -i ens3 -o b0"), 0) << c.why;
    EXPECT_EQ(CountPrefix(lines, "iptables -D FORWARD -i ens3 -m conntrack"), 0)
        << c.why << ": b0 is still an exit";
  }
}

// When the default route moves to another device, the uplink's rules move with it: an exit's
// masquerade, answer accept and drop, and the drop that is all a relay-only hub has.
TEST(NatManager, UplinkIsFoundAgainWhenTheRouteChanges) {
  struct Case {
    const char* why;
    bool exit;
  } cases[] = {{"exit", true}, {"relay only", false}};
  for (const auto& c : cases) {
    Host h(true);
    ASSERT_TRUE(c.exit ? h.mgr->Enable("tarnvelle0") : h.mgr->EnableRelay("tarnvelle0"));
    h.run.calls.clear();
    ASSERT_TRUE(h.mgr->RefreshUplink());
    EXPECT_EQ(CountPrefix(h.run.Lines(), "iptables -A"), 0) << c.why << ": nothing moved";
    h.run.Reply("ip -j -4 route show default", R"([{"dst":"default","dev":"ens4"}])");
    ASSERT_TRUE(h.mgr->RefreshUplink());
    const Lines lines = h.run.Lines();
    EXPECT_EQ(CountPrefix(lines, "iptables -D FORWARD -i ens3 -o tarnvelle0"), 1) << c.why;
    EXPECT_EQ(CountPrefix(lines, "iptables -A FORWARD -i ens4 -o tarnvelle0"), 1) << c.why;
    const int exit = c.exit ? 1 : 0;
    EXPECT_EQ(CountPrefix(lines, "iptables -A FORWARD -i ens4 -m conntrack"), exit) << c.why;
    EXPECT_EQ(CountPrefix(lines, "nft add rule ip nat POSTROUTING oifname \"ens4\" masquerade"),
              exit)
        << c.why;
  }
}

// An exit switched on after the default route moved takes every exit's drop of new connections
// from outside to the new uplink, not only its own.
TEST(NatManager, NewUplinkKeepsEveryExitsDrop) {
  Host h(true);
  ASSERT_TRUE(h.mgr->Enable("tarnvelle0"));
  h.run.Reply("ip -j -4 route show default", R"([{"dst":"default","dev":"ens4"}])");
  h.run.calls.clear();
  ASSERT_TRUE(h.mgr->Enable("tarnvelle2"));
  const Lines lines = h.run.Lines();
  EXPECT_EQ(
      CountPrefix(lines, "iptables -A FORWARD -i ens4 -o tarnvelle0 -m conntrack --ctstate NEW"),
      1);
  EXPECT_EQ(
      CountPrefix(lines, "iptables -A FORWARD -i ens4 -o tarnvelle2 -m conntrack --ctstate NEW"),
      1);
  EXPECT_EQ(CountPrefix(lines, "iptables -D FORWARD -i ens3 -o tarnvelle0"), 1);
}

// A relay forwards between tunnels, but a new connection from the uplink into it is dropped as
// into an exit; the drop goes with the relay.
TEST(NatManager, RelayDropsNewConnectionsFromTheUplink) {
  Host h(true);
  ASSERT_TRUE(h.mgr->EnableRelay("tarnvelle0"));
  Lines lines = h.run.Lines();
  EXPECT_EQ(CountPrefix(lines, "iptables -A FORWARD -i tarnvelle0 -m comment"), 1);
  EXPECT_EQ(
      CountPrefix(lines, "iptables -A FORWARD -i ens3 -o tarnvelle0 -m conntrack --ctstate NEW"),
      1);
  EXPECT_EQ(CountPrefix(lines, "nft add rule ip nat"), 0) << "a relay masquerades nothing";
  h.run.Reply("iptables -D", "");  // the rules are there now
  h.run.calls.clear();
  ASSERT_TRUE(h.mgr->DisableRelay("tarnvelle0"));
  lines = h.run.Lines();
  EXPECT_GE(CountPrefix(lines, "iptables -D FORWARD -i tarnvelle0 -m comment"), 1);
  EXPECT_GE(CountPrefix(lines, "iptables -D FORWARD -i ens3 -o tarnvelle0"), 1);
}

TEST(NatManager, NoUplinkOrABadNameIsAnError) {
  Host h(false);
  h.run.Reply("ip -j -4 route show default", R"([{"dst":"default","dev":"tarnvelle1"}])");
  auto st = h.mgr->Enable("tarnvelle0");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "exit-node: нет маршрута по умолчанию: внешний интерфейс не найден");
  EXPECT_FALSE(h.mgr->Enabled("tarnvelle0"));
  EXPECT_EQ(CountPrefix(h.run.Lines(), "nft add rule"), 0);

  Host bad(false);
  for (const char* name : {"eth0 accept", "x\"y", "-i", ""}) {
    EXPECT_FALSE(bad.mgr->Enable(name)) << name;
    EXPECT_FALSE(bad.mgr->EnableRelay(name)) << name;
  }
  EXPECT_TRUE(bad.run.calls.empty());
}

TEST(NatManager, AltPortRedirectNeedsTwoDifferentPorts) {
  Host h(false);
  for (auto [alt, listen] : {std::pair{0, 51820}, {443, 0}, {51820, 51820}, {-1, 5}})
    EXPECT_TRUE(h.mgr->EnableAltPortRedirect(alt, listen));
  EXPECT_FALSE(h.mgr->EnableAltPortRedirect(70000, 51820));
  EXPECT_TRUE(h.run.calls.empty());
  ASSERT_TRUE(h.mgr->EnableAltPortRedirect(443, 51820));
  EXPECT_EQ(h.run.Lines().back(),
            "nft add rule ip qz_altport PREROUTING udp dport 443 redirect to :51820 comment "
            "\"tarnvelle\"");
}

}  // namespace
}  // namespace tarnvelle::nat
