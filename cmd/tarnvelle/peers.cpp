// The peers commands: invites and joins of spokes, their removal, names, blocking, routing and
// the addresses at which a node is reached.
#include "peers.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/text.h"
#include "endpoint/endpoint.h"
#include "json_out.h"

namespace tarnvelle::cli {
namespace {

constexpr char kInvite[] = "инвайт для {}:\n  tarnvelle peers join {}\n";
constexpr char kJoined[] = "присоединён: {}\n";
constexpr char kRemoved[] = "удалён: {}\n";
constexpr char kRenamed[] = "переименован: {} → {}\n";
constexpr char kBlocked[] = "заблокирован: {}\n";
constexpr char kUnblocked[] = "разблокирован: {}\n";
constexpr char kChainSet[] = "exit-chain {}: {}\n";
constexpr char kPolicySet[] = "exit-политика {}: {}\n";
constexpr char kFilteredSet[] = "filtered-networks {}: {}\n";
constexpr char kReset[] = "(сброс)";
constexpr char kRoutesNeed[] =
    "peers routes: нужен --exit <name|auto|none> или --filtered-networks <cidr,…>";
constexpr char kBadEndpoint[] = "endpoints: не разобрал адрес {} (нужен host или host:port)";
constexpr char kEndpointsSet[] = "endpoints {}: {}\n";
constexpr char kEndpointsCleared[] = "endpoints {}: (сброс, legacy public_ip)\n";

base::Status Invite(Run& run) {
  const std::string name = GetArg(run, "name");
  auto result = CallAdmin(run, "PeerInvite",
                          Json{{"name", name}, {"role", "spoke"}, {"mode", GetStr(run, "mode")}});
  if (!result) return base::Fail(result.error());
  if (GetBool(run, "json")) return PrintJSON(run.out, *result);
  run.out << fmt::format(kInvite, Safe(name), Safe(Str(*result, "token")));
  return base::Ok();
}

// Sent without a cluster: the token names it.
base::Status JoinAction(Run& run) {
  return PrintAnswer(run, CallLocal(run, "peer_join", Json{{"token", GetArg(run, "token")}}),
                     kJoined, "node_id");
}

base::Status Rename(Run& run) {
  const std::string from = GetArg(run, "old"), to = GetArg(run, "new");
  auto done = CallAdmin(run, "RenameNode", Json{{"name", from}, {"new_name", to}});
  if (!done) return base::Fail(done.error());
  run.out << fmt::format(kRenamed, Safe(from), Safe(to));
  return base::Ok();
}

std::string OrReset(const std::string& s) { return s.empty() ? kReset : Safe(s); }

base::Status Routes(Run& run) {
  const std::string name = GetArg(run, "name");
  return WithLocal(run, [&](localcli::Local& cl) -> base::Status {
    auto send = [&](const std::string& op, Json args, const std::string& line) -> base::Status {
      args["name"] = name;
      auto reply = FwdAdmin(run, cl, op, std::move(args));
      if (!reply) return base::Fail(reply.error());
      run.out << line;
      return base::Ok();
    };
    if (Given(run, "exit-chain")) {
      const std::string chain = GetStr(run, "exit-chain");
      return send("PeerSetChain", Json{{"exit_chain", chain}},
                  fmt::format(kChainSet, Safe(name), OrReset(chain)));
    }
    if (const std::string policy = GetStr(run, "exit"); !policy.empty()) {
      return send("PeerSetExitPolicy", Json{{"policy", policy}},
                  fmt::format(kPolicySet, Safe(name), Safe(policy)));
    }
    if (!Given(run, "filtered-networks")) return base::Fail(kRoutesNeed);
    const std::string text = GetStr(run, "filtered-networks");
    Json networks = Json::array();
    for (size_t from = 0; from <= text.size();) {
      const size_t comma = std::min(text.find(',', from), text.size());
      const auto piece = base::TrimSpace(std::string_view(text).substr(from, comma - from));
      if (!piece.empty()) networks.push_back(std::string(piece));
      from = comma + 1;
    }
    if (networks.empty()) networks = nullptr;
    return send("PeerSetFilteredNetworks", Json{{"networks", networks}},
                fmt::format(kFilteredSet, Safe(name), OrReset(text)));
  });
}

base::Status Endpoints(Run& run) {
  const std::string name = GetArg(run, "name");
  Json list = Json::array();
  for (const auto& arg : GetArgs(run, "endpoint")) {
    auto ep = ParseEndpoint(arg);
    if (!ep) return base::Failf(kBadEndpoint, base::Quote(arg));
    list.push_back(Json{{"address", ep->first},
                        {"port", ep->second},
                        {"transport", GetStr(run, "transport")},
                        {"priority", GetInt(run, "priority")}});
  }
  const size_t n = list.size();
  if (n == 0) list = nullptr;
  auto done = CallAdmin(run, "NodeSetEndpoints", Json{{"name", name}, {"endpoints", list}});
  if (!done) return base::Fail(done.error());
  if (n > 0) {
    run.out << fmt::format(kEndpointsSet, Safe(name), n);
  } else {
    run.out << fmt::format(kEndpointsCleared, Safe(name));
  }
  return base::Ok();
}

}  // namespace

std::optional<std::pair<std::string, int64_t>> ParseEndpoint(std::string_view arg) {
  const std::string_view t = base::TrimSpace(arg);
  std::pair<std::string, int64_t> hp;
  if (t.starts_with('[')) {
    // "[2001:db8::1]:51820" or "[2001:db8::1]": the daemon takes the bare address.
    const size_t close = t.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view rest = t.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) return std::nullopt;
    hp = {std::string(t.substr(1, close - 1)),
          rest.empty() ? 0 : endpoint::SplitHostPort(fmt::format("h{}", rest)).second};
  } else if (std::ranges::count(t, ':') > 1) {
    hp = {std::string(t), 0};  // an IPv6 address without port
  } else {
    hp = endpoint::SplitHostPort(t);
  }
  if (hp.first.empty()) return std::nullopt;
  return hp;
}

void AddPeers(Tree& t, CLI::App* root) {
  CLI::App* peers = t.Group(root, "peers", "leaf-ноды (агенты): добавление, join, блокировки");
  CLI::App* add = t.Command(peers, "add", "выписать peer-invite-токен на хабе", "<name>", Invite);
  t.Positional(add, "name", true);
  t.Text(add, "mode", "obfuscated", "plain|obfuscated");
  CLI::App* join =
      t.Command(peers, "join", "применить invite-токен на присоединяемой ноде (auto-enroll)",
                "<TOKEN>", JoinAction);
  t.Positional(join, "token", true);
  CLI::App* remove = t.Command(peers, "remove", "удалить узел-спицу (и его пиры)", "<name>",
                               NamedAction(true, "RemoveNode", kRemoved));
  t.Positional(remove, "name", true);
  CLI::App* rename =
      t.Command(peers, "rename", "переименовать пира (FR-PEER-03)", "<old> <new>", Rename);
  t.Positional(rename, "old", true);
  t.Positional(rename, "new", true);
  CLI::App* block = t.Command(peers, "block", "заблокировать пира", "<name>",
                              NamedAction(true, "PeerBlock", kBlocked));
  t.Positional(block, "name", true);
  CLI::App* unblock = t.Command(peers, "unblock", "разблокировать пира", "<name>",
                                NamedAction(true, "PeerUnblock", kUnblocked));
  t.Positional(unblock, "name", true);
  CLI::App* routes =
      t.Command(peers, "routes", "сети мимо туннеля / exit-политика пира", "<name>", Routes);
  t.Positional(routes, "name", true);
  t.Text(routes, "filtered-networks", "",
         "сети мимо туннеля (CIDR через запятую); пусто = сброс (FR-TOPO-08)");
  t.Text(routes, "exit", "",
         "per-spoke exit-политика: <name>|auto|none|allow (FR-TOPO-13); allow — полный пул "
         "кандидатов вопреки кластерному deny");
  t.Text(routes, "exit-chain", "",
         "relay-chain спицы: \"e1,e2:m1:x1,x2\" (FR-CHAIN-01); пусто = сброс");
  CLI::App* endpoints = t.Command(
      peers, "endpoints", "адреса узла (R4.1): без адресов — очистить, остаётся legacy public_ip",
      "<name> [host[:port] ...]", Endpoints);
  t.Positional(endpoints, "name", true);
  t.Positional(endpoints, "endpoint", false, true);
  t.Text(endpoints, "transport", "", "transport-id (пусто = amneziawg-v1)");
  t.Int(endpoints, "priority", 0, "приоритет (меньше = раньше)");
}

}  // namespace tarnvelle::cli
