#include <fmt/format.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "dataplane/hostcmd.h"
#include "dataplane/hosttag.h"
#include "dataplane/nat/nat.h"
#include "ipnet/hostvalue.h"

namespace tarnvelle::nat {
namespace {

using dataplane::JsonText;
using dataplane::kIptablesTool;
using dataplane::kNftTool;
using dataplane::kSysctlTool;
using dataplane::RunTool;
using Json = nlohmann::json;

// What a tagged nft rule does, enough to tell the daemon's few rule forms apart.
struct RuleShape {
  std::string iif, oif, ct, verdict;
  bool operator==(const RuleShape&) const = default;
};

RuleShape ShapeOf(const Json& rule) {
  RuleShape s;
  if (!rule.contains("expr") || !rule["expr"].is_array()) return s;
  for (const auto& e : rule["expr"]) {
    if (!e.is_object()) continue;
    for (const char* verdict : {"accept", "drop", "masquerade", "redirect"})
      if (e.contains(verdict)) s.verdict = verdict;
    if (!e.contains("match") || !e["match"].is_object()) continue;
    const Json& m = e["match"];
    const Json left = m.value("left", Json());
    const Json right = m.value("right", Json());
    if (left.is_object() && left.contains("meta")) {
      const std::string key = JsonText(left["meta"], "key");
      if (key == "iifname" && right.is_string()) s.iif = right;
      if (key == "oifname" && right.is_string()) s.oif = right;
    } else if (left.is_object() && left.contains("ct") && JsonText(left["ct"], "key") == "state") {
      std::vector<std::string> states;
      if (right.is_string()) states.push_back(right);
      if (right.is_array())
        for (const auto& st : right)
          if (st.is_string()) states.push_back(st);
      std::sort(states.begin(), states.end());
      s.ct = fmt::format("{}", fmt::join(states, ","));
    }
  }
  return s;
}

// One rule of the daemon: where it lives, its nft form and its shape in a listing.
struct Rule {
  std::string table, chain, text;
  RuleShape shape;
};

std::string Quoted(const std::string& name) { return "\"" + name + "\""; }

Rule Masquerade(const std::string& phys) {
  return {"nat",
          "POSTROUTING",
          fmt::format("oifname {} masquerade", Quoted(phys)),
          {"", phys, "", "masquerade"}};
}
Rule UplinkAccept(const std::string& phys) {
  return {"filter",
          "FORWARD",
          fmt::format("iifname {} ct state established,related accept", Quoted(phys)),
          {phys, "", "established,related", "accept"}};
}
Rule TunnelAccept(const std::string& iface) {
  return {"filter",
          "FORWARD",
          fmt::format("iifname {} accept", Quoted(iface)),
          {iface, "", "", "accept"}};
}
Rule NewFromUplinkDrop(const std::string& phys, const std::string& iface) {
  return {"filter",
          "FORWARD",
          fmt::format("iifname {} oifname {} ct state new drop", Quoted(phys), Quoted(iface)),
          {phys, iface, "new", "drop"}};
}

// The same rules in iptables' words for the FORWARD chain.
std::vector<std::string> IptablesSpec(const Rule& r) {
  std::vector<std::string> spec{"FORWARD", "-i", r.shape.iif};
  if (!r.shape.oif.empty()) spec.insert(spec.end(), {"-o", r.shape.oif});
  if (r.shape.ct == "established,related")
    spec.insert(spec.end(), {"-m", "conntrack", "--ctstate", "ESTABLISHED,RELATED"});
  if (r.shape.ct == "new") spec.insert(spec.end(), {"-m", "conntrack", "--ctstate", "NEW"});
  spec.insert(spec.end(), {"-m", "comment", "--comment", std::string(dataplane::kHostRuleTag), "-j",
                           r.shape.verdict == "drop" ? "DROP" : "ACCEPT"});
  return spec;
}

// The rules of one uplink and the tunnels behind it. Every tunnel, exit or relay, has its accept
// and the drop of new connections from the uplink into it; only exits have the masquerade and
// the uplink's accept of answers. Tables and chains that no other program had are removed again
// with the last tunnel, so a host without exits and relays is left as it was found.
class RuleBackend : public Backend {
 public:
  RuleBackend(base::Runner& runner, bool iptables) : run_(runner), iptables_(iptables) {}

  std::string Name() const override { return iptables_ ? "iptables" : "nft"; }

  base::Status Enable(const std::string& iface) override {
    std::lock_guard lock(mu_);
    // Without it an exit would forward its clients' traffic unmasqueraded, and no answer would
    // come back.
    if (!run_.Find(kNftTool.name, kNftTool.dirs))
      return base::Fail("маскарадинг недоступен (нет nft)");
    auto phys = Uplink();
    if (!phys) return base::Fail(phys.error());
    Forwarding();
    exits_.insert(iface);
    AddForward(TunnelAccept(iface));
    // A new uplink takes the drops of every tunnel along, this one's included.
    if (!MoveUplink(*phys)) AddForward(NewFromUplinkDrop(phys_, iface));
    AddUplinkRules();
    return base::Ok();
  }

  base::Status Relay(const std::string& iface) override {
    std::lock_guard lock(mu_);
    Forwarding();
    relays_.insert(iface);
    AddForward(TunnelAccept(iface));
    // Forwarding between tunnels must not open the spokes to new connections from outside.
    bool moved = false;
    if (phys_.empty())
      if (auto phys = Uplink()) moved = MoveUplink(*phys);
    if (!moved && !phys_.empty()) AddForward(NewFromUplinkDrop(phys_, iface));
    return base::Ok();
  }

  base::Status DisableIface(const std::string& iface) override {
    std::lock_guard lock(mu_);
    exits_.erase(iface);
    if (!relays_.contains(iface)) DropTunnel(iface);
    Sweep();
    return base::Ok();
  }

  base::Status DisableRelay(const std::string& iface) override {
    std::lock_guard lock(mu_);
    relays_.erase(iface);
    if (!exits_.contains(iface)) DropTunnel(iface);
    Sweep();
    return base::Ok();
  }

  base::Status Disable() override {
    std::lock_guard lock(mu_);
    for (const auto& iface : exits_)
      if (!relays_.contains(iface)) DropTunnel(iface);
    exits_.clear();
    if (!phys_.empty()) {
      DelNft(Masquerade(phys_));
      DelForward(UplinkAccept(phys_));
    }
    Sweep();
    return base::Ok();
  }

  base::Status RefreshUplink() override {
    std::lock_guard lock(mu_);
    if (exits_.empty() && relays_.empty()) return base::Ok();
    auto phys = Uplink();
    if (!phys) return base::Fail(phys.error());
    if (*phys == phys_) return base::Ok();
    MoveUplink(*phys);
    AddUplinkRules();
    return base::Ok();
  }

 private:
  base::Result<std::string> Uplink() {
    const std::string phys = dataplane::DefaultPhysIface(run_);
    if (phys.empty() || !ipnet::ValidIfaceName(phys))
      return base::Fail("нет маршрута по умолчанию: внешний интерфейс не найден");
    return phys;
  }

  void Forwarding() { RunTool(run_, kSysctlTool, {"-w", "net.ipv4.ip_forward=1"}); }

  std::set<std::string> Tunnels() const {
    std::set<std::string> all = exits_;
    all.insert(relays_.begin(), relays_.end());
    return all;
  }

  // When the default route left by another device, the rules of the old uplink go and every
  // tunnel's drop is written for the new one. Whether it moved.
  bool MoveUplink(const std::string& phys) {
    if (phys_ == phys) return false;
    if (!phys_.empty()) {
      DelNft(Masquerade(phys_));
      DelForward(UplinkAccept(phys_));
      for (const auto& iface : Tunnels()) DelForward(NewFromUplinkDrop(phys_, iface));
    }
    phys_ = phys;
    for (const auto& iface : Tunnels()) AddForward(NewFromUplinkDrop(phys_, iface));
    return true;
  }

  // The masquerade and the accept of answers, while there are exits.
  void AddUplinkRules() {
    if (exits_.empty()) return;
    EnsureChain("nat", "POSTROUTING", "type nat hook postrouting priority srcnat;");
    AddNft(Masquerade(phys_));
    AddForward(UplinkAccept(phys_));
  }

  void DropTunnel(const std::string& iface) {
    DelForward(TunnelAccept(iface));
    if (!phys_.empty()) DelForward(NewFromUplinkDrop(phys_, iface));
  }

  void Nft(std::string expression) { RunTool(run_, kNftTool, {std::move(expression)}); }

  bool Listed(std::vector<std::string> args) {
    args.insert(args.begin(), "-j");
    return !dataplane::ToolJson(run_, kNftTool, std::move(args)).is_null();
  }

  // Remembers a chain (and its table) that is not there yet, before it is made.
  void NoteChain(const std::string& table, const std::string& chain) {
    if (made_chains_.contains({table, chain}) || Listed({"list", "chain", "ip", table, chain})) {
      return;
    }
    if (!Listed({"list", "table", "ip", table})) made_tables_.insert(table);
    made_chains_.insert({table, chain});
  }

  // The hook names no policy: a new base chain accepts, and a chain the host had keeps its own
  // (nft would overwrite the host's policy with one given here).
  void EnsureChain(const std::string& table, const std::string& chain, const std::string& hook) {
    NoteChain(table, chain);
    Nft("add table ip " + table);
    Nft(fmt::format("add chain ip {} {} {{ {} }}", table, chain, hook));
  }

  // With the last tunnel gone, the chains and tables this back end made go too when nothing
  // else was put into them meanwhile. One that still holds rules (the exit's own, until the last
  // exit's uplink rules go) stays noted as made, for the sweep after them.
  void Sweep() {
    if (!exits_.empty() || !relays_.empty()) return;
    std::erase_if(made_chains_, [&](const auto& made) {
      const auto& [table, chain] = made;
      const Json listing =
          dataplane::ToolJson(run_, kNftTool, {"-j", "list", "chain", "ip", table, chain});
      if (listing.is_null()) return true;  // gone already
      if (!dataplane::NftRules(listing).empty()) return false;
      return RunTool(run_, kNftTool, {fmt::format("delete chain ip {} {}", table, chain)}).ok();
    });
    std::erase_if(made_tables_, [&](const std::string& table) {
      const Json listing =
          dataplane::ToolJson(run_, kNftTool, {"-j", "list", "table", "ip", table});
      if (listing.is_null()) return true;
      bool empty = listing.contains("nftables") && listing["nftables"].is_array();
      if (empty)
        for (const auto& item : listing["nftables"]) empty = empty && !item.contains("chain");
      return empty && RunTool(run_, kNftTool, {"delete table ip " + table}).ok();
    });
  }

  std::vector<std::string> TaggedHandles(const Rule& r) {
    const Json listing =
        dataplane::ToolJson(run_, kNftTool, {"-j", "-a", "list", "chain", "ip", r.table, r.chain});
    return dataplane::TaggedNftHandles(listing,
                                       [&](const Json& rule) { return ShapeOf(rule) == r.shape; });
  }

  void AddNft(const Rule& r) {
    if (!TaggedHandles(r).empty()) return;
    Nft(fmt::format("add rule ip {} {} {} comment {}", r.table, r.chain, r.text,
                    Quoted(std::string(dataplane::kHostRuleTag))));
  }

  void DelNft(const Rule& r) {
    for (const auto& h : TaggedHandles(r))
      RunTool(run_, kNftTool, {"delete", "rule", "ip", r.table, r.chain, "handle", h});
  }

  void AddForward(const Rule& r) {
    if (!iptables_) {
      EnsureChain("filter", "FORWARD", "type filter hook forward priority filter;");
      return AddNft(r);
    }
    // iptables over nft makes the chain (and its table) on its first rule: noted as made here
    // so that it goes again with the last tunnel.
    NoteChain("filter", "FORWARD");
    auto check = IptablesSpec(r);
    check.insert(check.begin(), "-C");
    if (RunTool(run_, kIptablesTool, check).ok()) return;
    check[0] = "-A";
    RunTool(run_, kIptablesTool, check);
  }

  void DelForward(const Rule& r) {
    if (!iptables_) return DelNft(r);
    auto del = IptablesSpec(r);
    del.insert(del.begin(), "-D");
    // One -D removes one copy; repeats of an earlier process go too.
    for (int i = 0; i < 16 && RunTool(run_, kIptablesTool, del).ok(); ++i) {
    }
  }

  base::Runner& run_;
  const bool iptables_;
  std::mutex mu_;                 // held for the whole of every operation; guards the fields below
  std::string phys_;              // the uplink the current rules were written for
  std::set<std::string> exits_;   // interfaces with exit NAT
  std::set<std::string> relays_;  // interfaces that forward between tunnels
  std::set<std::pair<std::string, std::string>> made_chains_;  // (table, chain) made here
  std::set<std::string> made_tables_;
};

}  // namespace

std::unique_ptr<Backend> NewBackend(base::Runner& runner, bool iptables) {
  return std::make_unique<RuleBackend>(runner, iptables);
}

}  // namespace tarnvelle::nat
