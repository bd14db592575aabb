// Exit-chain declarations and the leader's reconciliation pass that picks each spoke's path.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "api/admin.h"
#include "base/text.h"
#include "chain/chain.h"
#include "config/cluster_keys.h"
#include "db/node_settings.h"
#include "endpoint/endpoint.h"
#include "logx/logx.h"

namespace tarnvelle::api {
namespace {

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A decimal integer above 0, else none.
std::optional<int64_t> PositiveInt(std::string_view s) {
  if (!AllDigits(s) || s.size() > 18) return std::nullopt;
  int64_t v = std::stoll(std::string(s));
  if (v <= 0) return std::nullopt;
  return v;
}

std::string ClusterSetting(const db::DB& store, std::string_view key) {
  auto v = store.MetaGet(config::ClusterConfigMetaKey(key));
  return v ? *v : std::string();
}

std::string Join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) out += (i ? std::string(sep) : "") + v[i];
  return out;
}

std::string LivenessText(const std::map<std::string, bool, std::less<>>& m) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : m) {
    out += (first ? "" : " ") + k + ":" + (v ? "true" : "false");
    first = false;
  }
  return out + "]";
}

chain::PathRecord chainPathOf(const std::string& text) {
  if (text.empty()) return {};
  auto p = chain::DecodePath(text);
  return p ? *p : chain::PathRecord{};
}

bool exitUseOff(const db::Node& n) {
  if (n.NodeSettings.empty()) return false;
  auto st = db::ParseNodeSettings(n.NodeSettings);
  if (!st) return false;
  db::Applied a = st->AppliedValues();
  return a.ExitUse == "off";
}

}  // namespace

int chainMaxHops(const db::DB& store) {
  std::string v = ClusterSetting(store, "TARNVELLE_CHAIN_MAX_HOPS");
  if (v.empty()) v = "4";
  if (!AllDigits(v)) return 4;
  // Any number of digits is a number: one too long for an int is above the ceiling.
  v.erase(0, std::min(v.find_first_not_of('0'), v.size() - 1));
  if (v.size() > 9) return chain::kMaxPathHard;
  int n = std::stoi(v);
  if (n > chain::kMaxPathHard) return chain::kMaxPathHard;
  if (n == 0) return 4;
  return n;
}

std::pair<int64_t, int64_t> chainProbeParams(const db::DB& store) {
  int64_t interval =
      PositiveInt(ClusterSetting(store, "TARNVELLE_EXIT_PROBE_INTERVAL_S")).value_or(15);
  int64_t count = PositiveInt(ClusterSetting(store, "TARNVELLE_CHAIN_PROBE_K")).value_or(3);
  return {interval, count};
}

int64_t chainCooldownS(const db::DB& store) {
  if (auto v = PositiveInt(ClusterSetting(store, "TARNVELLE_CHAIN_COOLDOWN_S"))) return *v;
  if (auto d = PositiveInt(config::ClusterDefault("TARNVELLE_CHAIN_COOLDOWN_S"))) return *d;
  return 15;
}

bool hubProbeAlive(const std::string& ep) {
  if (ep.empty()) return false;
  auto [host, port] = endpoint::SplitHostPort(ep);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (port <= 0 || port > 65535) return false;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port_text = std::to_string(port);
  if (getaddrinfo(host.c_str(), port_text.c_str(), &hints, &res) != 0 || res == nullptr) {
    return false;
  }
  bool alive = false;
  int fd = socket(res->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int rc = connect(fd, res->ai_addr, res->ai_addrlen);
    if (rc == 0) {
      alive = true;
    } else if (errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      if (poll(&p, 1, 500) == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        alive = getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
    }
    close(fd);
  }
  freeaddrinfo(res);
  return alive;
}

bool hopAlive(int64_t seen, int64_t now, int64_t threshold, const std::string& ep) {
  if (ep.empty()) return seen != 0 && now - seen <= threshold;
  if (seen != 0 && now - seen <= 3) return now - seen <= threshold;
  return hubProbeAlive(ep);
}

std::string agesStr(const std::map<std::string, int64_t>& seen, int64_t now) {
  std::vector<std::string> parts;
  for (const auto& [key, t] : seen) {
    std::string name = key.starts_with("node:") ? key.substr(5) : key;
    parts.push_back(fmt::format("{}={}s", name, now - t));
  }
  std::sort(parts.begin(), parts.end());
  return "[" + Join(parts, " ") + "]";
}

bool Admin::probeDead(const std::string& spoke, bool ok, int64_t at, int64_t now, int64_t interval,
                      int64_t count) {
  std::lock_guard<std::mutex> lock(probeMu_);
  if (at <= 0 || now - at > 3 * interval || ok) {
    probeFails_[spoke] = 0;
    return false;
  }
  return ++probeFails_[spoke] >= count;
}

base::Status Admin::AdminPeerSetChain(const std::string& name, const std::string& text) {
  std::lock_guard row(h_.nodeRowMu());
  auto n = h_.store().GetNode(name);
  if (!n) return base::Fail(n.error().Wrap("node " + base::Quote(name)));
  if (n->Role != "spoke") {
    return base::Failf("chain: {} — не спица (role={})", base::Quote(name), n->Role);
  }
  cluster::Ops op;
  op.Op = "node_upsert";
  if (text.empty()) {
    n->ExitChain.clear();
    n->ChainPath.clear();
    op.Node = *n;
    return h_.mutate({op});
  }
  auto decl = chain::ParseDeclaration(text);
  if (!decl) return base::Fail(decl.error());
  auto all = h_.store().ListNodes();
  if (!all) return base::Fail(all.error().Wrap("chain"));
  chain::NodeInfos infos;
  for (const auto& x : *all) infos[x.Name] = {x.Role, x.Enabled, x.ExitNode};
  if (auto st = decl->Validate(infos, n->PrimaryHub, chainMaxHops(h_.store()), name); !st) {
    return base::Fail(st.error());
  }
  n->ExitChain = chain::EncodeDeclaration(*decl);
  n->ChainPath.clear();
  op.Node = *n;
  return h_.mutate({op});
}

base::Result<v1::PeerOperationResponse> Admin::PeerSetChain(const CallInfo& call,
                                                            const v1::PeerSetChainRequest& req) {
  if (auto st = h_.authorize(call); !st) return base::Fail(st.error());
  v1::PeerOperationResponse out;
  if (auto st = AdminPeerSetChain(req.name(), req.exit_chain()); !st) {
    out.set_message(st.error().text());
    return out;
  }
  out.set_ok(true);
  return out;
}

std::map<std::string, bool, std::less<>> Admin::chainLiveness(
    const chain::NodeInfos& facts, const std::map<std::string, int64_t>& seen,
    const std::map<std::string, std::string>& endpoints,
    const std::map<std::string, v1::ChainApplied>& reports, const std::string& spoke,
    const chain::Declaration& d, int64_t now, int64_t threshold) {
  std::map<std::string, bool, std::less<>> alive;
  for (const auto* list : {&d.Entry, &d.Middle, &d.Exit}) {
    for (const auto& name : *list) {
      auto it = facts.find(name);
      bool eligible =
          it != facts.end() && it->second.Enabled &&
          (it->second.Role == "hub" || (it->second.Role == "spoke" && it->second.ExitNode));
      if (!eligible) {
        alive[name] = false;
        continue;
      }
      auto s = seen.find("node:" + name);
      auto e = endpoints.find(name);
      alive[name] = hopAlive(s == seen.end() ? 0 : s->second, now, threshold,
                             e == endpoints.end() ? "" : e->second);
    }
  }
  std::string suffix = "/" + spoke;
  for (const auto& [key, r] : reports) {
    if (!key.ends_with(suffix) || r.reason() != "short-circuit" || r.next().empty()) continue;
    if (alive.contains(r.next())) alive[r.next()] = true;
  }
  return alive;
}

base::Result<bool> Admin::ChainReconcileTick() {
  // A leader elected with entries it has not applied yet reads records those entries replace,
  // and its batch, applied after them, would bring the old ones back: the pass waits, before it
  // reads, for what every write of the leader waits for.
  if (auto raft = h_.raft(); raft && (!raft->IsLeader() || !raft->CaughtUpAsLeader())) return true;
  db::DB& store = h_.store();
  // Most clusters have no chain, and telling so must stay cheap: the records held in memory
  // answer it, not the table.
  auto held = store.ReadMirror();
  if (!held) return base::Fail(held.error().Wrap("chain reconcile"));
  const auto& all = (*held)->nodes;
  // Only a spoke with a chain, or with the path of one it had, has anything to reconcile.
  if (std::none_of(all.begin(), all.end(), [](const auto& n) {
        return n->Role == "spoke" && (!n->ExitChain.empty() || !n->ChainPath.empty());
      })) {
    return false;
  }
  int64_t now = UnixSeconds();
  int64_t threshold = nodeOfflineAfterS();
  auto rows = store.ListStatus();
  if (!rows) {
    logx::Warnf("chain reconcile: статусы недоступны (%v) — тик пропущен", rows.error().text());
    return true;
  }
  std::map<std::string, int64_t> seen;
  std::map<std::string, std::pair<bool, int64_t>> probes;
  for (const auto& s : *rows) {
    if (!s.Peer.starts_with("node:")) continue;
    if (auto t = base::ParseRFC3339(s.TS)) {
      seen[s.Peer] =
          std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
    }
    probes[s.Peer.substr(5)] = {s.ExitProbeOk, s.ExitProbeAt};
  }
  auto reports = h_.chainAppSnapshot();

  chain::NodeInfos facts;
  std::map<std::string, bool> capable;
  std::map<std::string, std::string> endpoints;
  // A hop is probed only where its own service answers. A spoke serves no control port, and a
  // record without a public address names this hub's (or loopback), where this daemon would
  // answer for any hop: such a hop goes by its last report. This hub's own record is probed
  // still, since the answer there is its own.
  const std::string self = h_.selfName();
  for (const auto& rec : all) {
    const db::Node& n = *rec;
    facts[n.Name] = {n.Role, n.Enabled, n.ExitNode};
    capable[n.Name] = n.ChainsCapable;
    const bool answers = n.Role != "spoke" && (!n.PublicIP.empty() || n.Name == self);
    endpoints[n.Name] = answers ? h_.nodeControlEp(n) : "";
  }
  bool filter = ClusterSetting(store, "TARNVELLE_CHAINS_SUPPORT") != "0";
  std::string fallback =
      ClusterSetting(store, "TARNVELLE_CHAIN_FALLBACK") == "deny" ? "deny" : "direct";
  auto [interval, count] = chainProbeParams(store);
  int64_t cooldown = chainCooldownS(store);

  // Replicates the spoke's fresh record with only its chain path changed, and tells whether it
  // did: a declaration changed by another operation meanwhile leaves the spoke to the next pass.
  auto writePath = [&](const db::Node& worked, const std::string& path_text) -> base::Result<bool> {
    std::lock_guard row(h_.nodeRowMu());
    auto fresh = store.GetNode(worked.Name);
    if (!fresh) return base::Fail(fresh.error());
    if (fresh->ExitChain != worked.ExitChain) return false;
    fresh->ChainPath = path_text;
    cluster::Ops op;
    op.Op = "node_upsert";
    op.Node = *fresh;
    if (auto st = h_.mutate({op}); !st) return base::Fail(st.error());
    return true;
  };

  for (const auto& rec : all) {
    const db::Node& n = *rec;
    if (n.Role != "spoke") continue;
    bool chained = !n.ExitChain.empty() && !exitUseOff(n) && n.Enabled;
    if (!chained) {
      if (!n.ChainPath.empty()) {
        if (auto wrote = writePath(n, ""); !wrote) {
          logx::Warnf("chain reconcile: raft apply %s clear chain_path: %v", n.Name,
                      wrote.error().text());
        } else if (*wrote) {
          logx::Infof("chain reconcile: %s декларация снята — chain_path очищен", n.Name);
        }
      }
      continue;
    }
    auto decoded = chain::DecodeDeclaration(n.ExitChain);
    if (!decoded) continue;
    chain::Declaration d = *decoded;
    if (!n.PrimaryHub.empty() && d.Entry.size() >= 2) {
      auto it = std::find(d.Entry.begin(), d.Entry.end(), n.PrimaryHub);
      if (it != d.Entry.end() && it != d.Entry.begin()) std::rotate(d.Entry.begin(), it, it + 1);
    }
    auto live = chainLiveness(facts, seen, endpoints, reports, n.Name, d, now, threshold);
    std::vector<std::string> order = h_.ExitOrderFor(n.Name, d.Exit);
    auto physical = live;
    if (filter) {
      for (auto& [name, ok] : live) ok = ok && capable[name];
    }
    chain::PathRecord cur = chainPathOf(n.ChainPath);
    bool excluded = false;
    auto allAlive = [&](const chain::PathRecord& p) {
      return std::all_of(p.Path.begin(), p.Path.end(), [&](const std::string& hop) {
        auto it = live.find(hop);
        return it != live.end() && it->second;
      });
    };
    if (!cur.Path.empty() && !cur.Reason.empty() && !cur.Reason.starts_with("fallback") &&
        allAlive(cur) && now - cur.TS >= interval * count) {
      auto [ok, at] = probes[n.Name];
      if (probeDead(n.Name, ok, at, now, interval, count)) {
        live[cur.Path.back()] = false;
        excluded = true;
        logx::Warnf("chain reconcile: %s внешняя проба мертва → exit %s исключён", n.Name,
                    cur.Path.back());
      }
    }
    chain::PathRecord want;
    std::vector<std::string> path;
    if (chain::CanonicalPath(d, live, order, &path)) {
      want.Reason = "canonical";
      std::string suffix = "/" + n.Name;
      for (const auto& [key, r] : reports) {
        if (!key.ends_with(suffix) || r.reason() != "short-circuit" || r.next().empty()) {
          continue;
        }
        want.Reason = "short-circuit";
        bool declared_exit = std::find(d.Exit.begin(), d.Exit.end(), r.next()) != d.Exit.end();
        auto lv = live.find(r.next());
        if (!r.next().empty() && declared_exit && lv != live.end() && lv->second) {
          path.back() = r.next();
        }
        break;
      }
      want.Path = path;
    } else {
      logx::Warnf(
          "chain reconcile: %s путь пуст — liveness=%v lastSeen(age)=%s exitOrder=%v decl=%v",
          n.Name, LivenessText(live), agesStr(seen, now), chain::ListText(order), d.String());
      want.Reason = "fallback:" + fallback;
      std::vector<std::string> unused;
      if (filter && !excluded && chain::CanonicalPath(d, physical, order, &unused)) {
        want.Reason = "fallback:unsupported";
      }
    }
    if (want.Path == cur.Path && want.Reason == cur.Reason) continue;
    want.TS = now;
    bool stored_dead = !allAlive(cur);
    bool cooled = (cur.Path.empty() && cur.Reason.empty()) || want.Fallback() || cur.TS == 0 ||
                  now - cur.TS >= cooldown;
    if (!stored_dead && !cooled) continue;
    if (auto wrote = writePath(n, chain::EncodePath(want)); !wrote) {
      logx::Warnf("chain reconcile: raft apply %s chain_path: %v", n.Name, wrote.error().text());
    } else if (*wrote) {
      logx::Infof("chain reconcile: %s chain_path=%s reason=%s", n.Name, Join(want.Path, "→"),
                  want.Reason);
    }
  }
  return true;
}

}  // namespace tarnvelle::api
