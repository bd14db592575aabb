// show nodes <name>: one node's ListNodes row joined with its NetworkStatus row.
#include <fmt/format.h>

#include <map>

#include "base/text.h"
#include "json_out.h"
#include "localcli/frames.h"
#include "views.h"

namespace tarnvelle::cli {
namespace {

// The placeholder takes the output of base::Quote, which brings its own quote marks, so the text
// has none: nobody gives узел "nobody" не найден.
constexpr char kNodeNotFound[] = "узел {} не найден";

// One row with the requested name in one cluster. A name may exist in several clusters, and each
// hit keeps its own data. rows holds the cluster's whole ListNodes list, because the chain hops
// are judged against the other nodes of that same cluster.
struct Match {
  std::string cluster;
  Json info;
  // Stays an empty object when the cluster does not answer NetworkStatus or does not list the node
  // there.
  Json stat;
  Json rows;
};

std::string OrOff(const std::string& s) { return s.empty() ? "off" : s; }

// A stored JSON text; null when it does not parse as an object. A text nested too deep to build
// and free without exhausting the stack counts as one that does not parse.
Json ParseStored(const std::string& text) {
  if (text.empty() || !localcli::CheckDepth(text)) return Json();
  // The last argument turns parse exceptions off: bad text gives a discarded value, which fails
  // is_object() below and so reaches the callers as null, like an array or a bare number does.
  Json v = Json::parse(text, nullptr, false);
  if (!v.is_object()) return Json();
  return v;
}

}  // namespace

// Entries without an address are dropped, and a value that is no array or leaves no entry gives
// "-". Address h with port 5 and transport udp gives "h:5 via udp"; with port 0 and no transport
// it is just "h".
std::string FormatEndpoints(const Json& endpoints) {
  std::vector<std::string> parts;
  if (endpoints.is_array()) {
    for (const auto& e : endpoints) {
      const std::string addr = Str(e, "address");
      if (addr.empty()) continue;
      std::string part = addr;
      if (const int64_t port = Int(e, "port"); port > 0) {
        // A colon inside the address means IPv6, where brackets are needed to tell the port from
        // the last group. An IPv6 address without a port is printed bare.
        part = addr.find(':') != std::string::npos ? fmt::format("[{}]:{}", addr, port)
                                                   : fmt::format("{}:{}", addr, port);
      }
      if (const std::string tr = Str(e, "transport"); !tr.empty()) part += " via " + tr;
      parts.push_back(std::move(part));
    }
  }
  return parts.empty() ? "-" : Join(parts, ", ");
}

std::string ChainPathStr(const std::string& chain_path) {
  const auto path = Texts(ParseStored(chain_path), "path");
  return path.empty() ? "-" : Join(path, "→");
}

// Gives each hop of the stored path a status, in path order and with repeated hops kept. An empty
// array means there is no readable path; DetailJSON, ChainLenStr and ChainHopsStr rely on that to
// leave the chain out or print "-".
Json ChainHops(const std::string& chain_path, const Json& rows) {
  Json hops = Json::array();
  const auto path = Texts(ParseStored(chain_path), "path");
  if (path.empty()) return hops;
  // The map points into rows instead of copying, so rows must not change while it is in use. If a
  // name occurs twice, the later row wins.
  std::map<std::string, const Json*> by_name;
  if (rows.is_array()) {
    for (const auto& row : rows) {
      if (const std::string name = Str(row, "name"); !name.empty()) by_name[name] = &row;
    }
  }
  for (const auto& hop : path) {
    // The first matching test decides: a node that is both disabled and offline reads "disabled",
    // and a hop with no row in this cluster reads "unknown".
    std::string status = "ok";
    auto it = by_name.find(hop);
    if (it == by_name.end()) {
      status = "unknown";
    } else if (!Bool(*it->second, "enabled")) {
      status = "disabled";
    } else if (Bool(*it->second, "offline")) {
      status = "offline";
    }
    hops.push_back(Json{{"name", hop}, {"status", status}});
  }
  return hops;
}

// Passes no rows, since only the number of hops matters here: the statuses all come out "unknown"
// and are thrown away.
std::string ChainLenStr(const std::string& chain_path) {
  const Json hops = ChainHops(chain_path, Json::array());
  return hops.empty() ? "-" : std::to_string(hops.size());
}

std::string ChainHopsStr(const std::string& chain_path, const Json& rows) {
  std::vector<std::string> parts;
  for (const auto& hop : ChainHops(chain_path, rows)) {
    parts.push_back(Str(hop, "name") + " " + Str(hop, "status"));
  }
  return parts.empty() ? "-" : Join(parts, ", ");
}

// Tells a text that is no object, shown as "-", from an object with empty parts, where the colons
// remain: {} gives "::" and {"exit":["e"]} gives "::e".
std::string ExitChainStr(const std::string& exit_chain) {
  const Json chain = ParseStored(exit_chain);
  if (chain.is_null()) return "-";
  return Join(Texts(chain, "entry"), ",") + ":" + Join(Texts(chain, "middle"), ",") + ":" +
         Join(Texts(chain, "exit"), ",");
}

// The machine-readable counterpart of RenderNodeDetailBlock. The keys in the first literal are
// present for every node, while the chain, exit and profile keys below are added only when they
// have a value.
Json DetailJSON(const Json& info, const Json& stat, const Json& rows) {
  // The ListNodes value wins and the one from NetworkStatus fills in when it is empty. The text
  // block shows the two on separate lines instead.
  std::string preferred = Str(info, "exit_preferred");
  if (preferred.empty()) preferred = Str(stat, "exit_preferred");
  Json d = {
      {"name", Str(info, "name")},
      {"role", Str(info, "role")},
      {"iface", Str(info, "iface")},
      {"wg_addr", Str(info, "wg_addr")},
      {"endpoint", Str(info, "endpoint")},
      {"endpoint_observed", Str(stat, "endpoint_observed")},
      {"enabled", Bool(info, "enabled")},
      {"exit", Bool(info, "exit")},
      {"leader", Bool(info, "leader")},
      {"local", Bool(info, "local")},
      {"last_seen", Int(info, "last_seen")},
      {"latest_handshake", Int(stat, "latest_handshake")},
      {"rx", Uint(stat, "rx")},
      {"tx", Uint(stat, "tx")},
      {"exit_active", Str(stat, "exit_active")},
      {"exit_rtt", Float(stat, "exit_rtt")},
      {"exit_preferred", preferred},
      {"version", Str(info, "version")},
  };
  const std::string path = Str(info, "chain_path");
  if (Json hops = ChainHops(path, rows); !hops.empty()) {
    // The size has to be read before the next statement moves hops away. Both chain keys appear
    // together or not at all.
    d["chain_length"] = static_cast<int64_t>(hops.size());
    d["chain_hops"] = std::move(hops);
  }
  for (const char* key : {"exit_use", "exit_policy"}) {
    if (const std::string v = Str(info, key); !v.empty()) d[key] = v;
  }
  // These flags are stored as text with three states: "true" becomes true, other non-empty text
  // becomes false, and an empty value leaves the key out so that unset stays visible. FlagCell
  // makes the same split for tables.
  for (const char* key : {"profile_enabled", "profile_dns", "profile_lan", "hard"}) {
    if (const std::string v = Str(info, key); !v.empty()) d[key] = v == "true";
  }
  return d;
}

// Collects all pairs before printing, because the label column can be sized only once the optional
// ext lines are in the list.
void RenderNodeDetailBlock(std::ostream& out, const Json& info, const Json& stat, const Json& rows,
                           bool ext) {
  std::string exit_via = OrOff(Str(stat, "exit_active"));
  if (!Str(stat, "exit_active").empty()) {
    // A zero or negative RTT adds nothing after the exit name. WholeText drops the fraction, so
    // 12.9 shows as 12 and 0.5 as 0.
    if (const double rtt = Float(stat, "exit_rtt"); rtt > 0) {
      exit_via = fmt::format("{} ({} мс)", exit_via, WholeText(rtt));
    }
  }
  const std::string path = Str(info, "chain_path");
  std::vector<std::pair<std::string, std::string>> lines = {
      {"имя", Str(info, "name")},
      {"роль", Str(info, "role")},
      {"интерфейс", Str(info, "iface")},
      {"адрес", Str(info, "wg_addr")},
      {"endpoint", Str(info, "endpoint")},
      {"endpoint (obs)", Str(stat, "endpoint_observed")},
      {"endpoints", FormatEndpoints(Field(info, "endpoints") ? *Field(info, "endpoints") : Json())},
      {"enabled", Tick(Bool(info, "enabled"))},
      {"exit node", Tick(Bool(info, "exit"))},
      {"leader", Tick(Bool(info, "leader"))},
      {"local", Tick(Bool(info, "local"))},
      {"heartbeat", Bool(info, "offline") ? "offline" : LastSeenStr(Int(info, "last_seen"))},
      {"handshake", HandshakeStr(Int(stat, "latest_handshake"))},
      {"rx", std::to_string(Uint(stat, "rx"))},
      {"tx", std::to_string(Uint(stat, "tx"))},
      {"exit via", exit_via},
      {"exit preferred", OrOff(Str(stat, "exit_preferred"))},
      {"chain", ChainPathStr(path)},
      {"chain reason", OrDash(Str(info, "chain_reason"))},
      {"chain length", ChainLenStr(path)},
      {"chain hops", ChainHopsStr(path, rows)},
      {"exit chain", ExitChainStr(Str(info, "exit_chain"))},
      {"version", Str(info, "version")},
      {"сервис", ServiceText(info)},
  };
  if (ext) {
    lines.insert(lines.end(),
                 {
                     {"exit use", OrDash(Str(info, "exit_use"))},
                     {"exit preferred (кластерный)", OrDash(Str(info, "exit_preferred"))},
                     {"exit policy", OrDash(Str(info, "exit_policy"))},
                     {"profile enabled", FlagCell(info, "profile_enabled")},
                     {"profile dns", FlagCell(info, "profile_dns")},
                     {"profile lan", FlagCell(info, "profile_lan")},
                     {"hard", FlagCell(info, "hard")},
                 });
  }
  // Width is counted in characters, not bytes, since Cyrillic letters take two bytes in UTF-8:
  // "имя" is 3 characters but 6 bytes. The longest label without ext has 14 characters, so values
  // start at column 16.
  size_t width = 0;
  for (const auto& [label, value] : lines) width = std::max(width, CharCount(label));
  for (const auto& [label, value] : lines) {
    out << label << std::string(width - CharCount(label), ' ') << "  " << Safe(value) << '\n';
  }
}

// Every cluster is asked before anything is printed. A failed ListNodes in one of them ends the
// command with that error, unlike AskClusters, which reports the cluster and goes on when there
// are several.
base::Status RenderNodeDetail(Run& run, localcli::Local& cl, const std::string& name) {
  auto clusters = ResolveClusters(run, cl);
  if (!clusters) return base::Fail(clusters.error());
  std::vector<Match> matches;
  for (const auto& cluster : clusters->names) {
    const Json args = {{"__cluster", cluster}};
    auto nodes = cl.ForwardAdmin(run.ctx, "ListNodes", args);
    if (!nodes) return base::Fail(nodes.error());
    const Json result = AdminResult(*nodes);
    const Json rows = List(result, "nodes");
    Json stat = Json::object();
    // A refused NetworkStatus is tolerated: the node is still shown from its ListNodes row, with
    // the status fields at their defaults.
    if (auto status = cl.ForwardAdmin(run.ctx, "NetworkStatus", args)) {
      const Json stats = AdminResult(*status);
      for (const auto& s : List(stats, "nodes")) {
        if (Str(s, "name") == name) stat = AsObject(s);
      }
    }
    for (const auto& row : rows) {
      if (Str(row, "name") == name) matches.push_back({cluster, AsObject(row), stat, rows});
    }
  }
  if (matches.empty()) return base::Failf(kNodeNotFound, base::Quote(name));
  if (GetBool(run, "json")) {
    // The JSON shape follows the number of clusters asked, not the number of matches, so a node
    // found in one of several clusters is still wrapped in "clusters". front() is valid because an
    // empty list has returned above.
    if (!clusters->several) {
      const auto& m = matches.front();
      return PrintJSON(run.out, DetailJSON(m.info, m.stat, m.rows));
    }
    Json list = Json::array();
    for (const auto& m : matches) {
      list.push_back(Json{{"cluster", m.cluster}, {"result", DetailJSON(m.info, m.stat, m.rows)}});
    }
    return PrintJSON(run.out, Json{{"clusters", list}});
  }
  const bool ext = GetBool(run, "ext");
  for (size_t i = 0; i < matches.size(); ++i) {
    const auto& m = matches[i];
    if (i > 0) run.out << '\n';
    if (clusters->several) run.out << "кластер " << Safe(m.cluster) << ":\n";
    RenderNodeDetailBlock(run.out, m.info, m.stat, m.rows, ext);
  }
  return base::Ok();
}

}  // namespace tarnvelle::cli
