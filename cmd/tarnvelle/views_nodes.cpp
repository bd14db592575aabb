// show cluster, show nodes (the list) and show peers: one Admin operation per cluster, one block
// or table per cluster when the daemon holds several.
#include <fmt/format.h>

#include "json_out.h"
#include "views.h"

namespace tarnvelle::cli {
namespace {

constexpr char kNoNodes[] = "(нет узлов)";
constexpr char kNoHubs[] = "(нет хабов)";
constexpr char kNoSpokes[] = "(нет спиц)";

// Only the error text is escaped here, because AskClusters has already passed the name through
// Safe.
std::string NodesFailLine(const std::string& name, const base::Error& e) {
  return fmt::format("cluster {}: {}\n", name, Safe(e.text()));
}

// The offline flag overrides last_seen, so a node marked offline never shows an age.
std::string Heartbeat(const Json& row) {
  return Bool(row, "offline") ? "offline" : LastSeenStr(Int(row, "last_seen"));
}

// ListNodes carries no internet probe; NetworkStatus does, so the table takes the two values
// from there by node name when the cluster answers it.
void AddInternet(Run& run, localcli::Local& cl, const std::string& cluster, Json& result) {
  // These checks must precede the indexing: on a mutable object, operator[] would insert a missing
  // "nodes" key, and on an array or a string it would throw.
  if (!result.is_object() || !result.contains("nodes") || !result["nodes"].is_array()) return;
  auto reply = cl.ForwardAdmin(run.ctx, "NetworkStatus", Json{{"__cluster", cluster}});
  // Failure is silent on purpose of the column alone: rows keep no probe time, and InternetStr
  // prints "-" for them.
  if (!reply) return;
  const Json stat = AdminResult(*reply);
  for (auto& row : result["nodes"]) {
    // A row that already has its own probe time is left untouched, so values from ListNodes take
    // precedence.
    if (!row.is_object() || row.contains("internet_at")) continue;
    for (const auto& s : List(stat, "nodes")) {
      if (Str(s, "name") == Str(row, "name")) {
        // Each field is copied only if present, which leaves an absent one absent in the row too.
        if (const Json* at = Field(s, "internet_at")) row["internet_at"] = *at;
        if (const Json* ok = Field(s, "internet_ok")) row["internet_ok"] = *ok;
      }
    }
  }
}

}  // namespace

// Sends one operation to each cluster and collects the replies in the order of clusters.names.
// With a single cluster a failure becomes the returned error; with several it is printed to
// run.out and that cluster is skipped. The result can therefore be successful but empty, and
// callers must test for that before using front().
base::Result<std::vector<PerCluster>> AskClusters(
    Run& run, localcli::Local& cl, const Clusters& clusters, const std::string& op,
    const std::function<std::string(const std::string&, const base::Error&)>& fail_line,
    bool with_conn) {
  std::vector<PerCluster> got;
  for (const auto& name : clusters.names) {
    auto reply = cl.ForwardAdmin(run.ctx, op, Json{{"__cluster", name}});
    if (!reply) {
      if (!clusters.several) return base::Fail(reply.error());
      // The name is escaped here, while the error text arrives raw: a fail_line function has to
      // pass it through Safe itself.
      run.out << fail_line(Safe(name), reply.error());
      continue;
    }
    got.push_back({name, AdminResult(*reply), std::nullopt});
    // Asked only after the cluster has replied, so a refused one causes no further query. Without
    // with_conn the state stays nullopt, which the status block takes as "print no connection
    // line".
    if (with_conn) got.back().conn = ClusterConnState(run, cl, name);
  }
  return got;
}

// Produces {"clusters":[{"cluster":"a",key:...}]}. The key names the payload: "result" holds a
// whole reply, while ShowPeers uses "nodes" because its results have been reduced to a bare list.
Json Wrapped(const std::vector<PerCluster>& got, const char* key) {
  Json list = Json::array();
  for (const auto& c : got) list.push_back(Json{{"cluster", c.name}, {key, c.result}});
  return Json{{"clusters", list}};
}

// Prints labelled lines, a blank line, then the member table, all with the same indent, so one
// function serves both the single-cluster view and the list of several clusters.
void RenderClusterStatusBlock(std::ostream& out, const Json& result, const std::string& indent,
                              const std::optional<Json>& conn) {
  out << Labelled(indent, "кластер:", Str(result, "cluster"));
  out << Labelled(indent, "лидер:", Str(result, "leader"));
  out << Labelled(indent, "кворум:",
                  fmt::format("{} (voters={})", Bool(result, "has_quorum") ? "true" : "false",
                              Uint(result, "voters")));
  if (conn) out << Labelled(indent, "подключение:", ConnStateStr(*conn));
  out << '\n';
  std::vector<Row> rows;
  for (const auto& m : List(result, "members")) {
    rows.push_back({Str(m, "name"), Str(m, "role"), Bool(m, "voter") ? "voter" : "no",
                    Bool(m, "leader") ? "*" : ""});
  }
  RenderTableIndent(out, indent, {"NAME", "ROLE", "VOTING", "LEADER"}, rows);
}

base::Status ShowCluster(Run& run) {
  return WithLocal(run, [&](localcli::Local& cl) -> base::Status {
    auto clusters = ResolveClusters(run, cl);
    if (!clusters) return base::Fail(clusters.error());
    // The failure text takes two lines, shaped like a short status block, and is printed while
    // clusters are being asked, so it comes before all the blocks of those that answered.
    auto got = AskClusters(
        run, cl, *clusters, "ClusterStatus",
        [](const std::string& name, const base::Error& e) {
          return fmt::format("кластер: {}\n  {}\n", name, Safe(e.text()));
        },
        true);
    if (!got) return base::Fail(got.error());
    // Reached when each of several clusters failed: their messages are already printed and nothing
    // is left to show, so the command still succeeds.
    if (got->empty()) return base::Ok();
    if (GetBool(run, "json")) {
      for (auto& c : *got) {
        if (!c.conn) continue;
        // Adding a key to an array, string or number would throw, so a reply that is no object is
        // replaced by an empty one that can carry "connection".
        if (!c.result.is_object()) c.result = Json::object();
        c.result["connection"] = *c.conn;
      }
      if (!clusters->several) return PrintJSON(run.out, got->front().result);
      return PrintJSON(run.out, Wrapped(*got, "result"));
    }
    if (!clusters->several) {
      RenderClusterStatusBlock(run.out, got->front().result, "", got->front().conn);
      return base::Ok();
    }
    for (size_t i = 0; i < got->size(); ++i) {
      if (i > 0) run.out << '\n';
      RenderClusterStatusBlock(run.out, (*got)[i].result, "  ", (*got)[i].conn);
    }
    return base::Ok();
  });
}

// Separates "not probed" from "probe failed": without a positive probe time the cell is "-", and
// only then does internet_ok choose between "ok" and "НЕТ".
std::string InternetStr(const Json& row) {
  if (Int(row, "internet_at") <= 0) return "-";
  return Bool(row, "internet_ok") ? "ok" : "НЕТ";
}

// Reads a flag stored as text: empty gives "-", "true" gives a tick, and other text gives a blank
// cell, so unset and off look different.
std::string FlagCell(const Json& row, const std::string& key) {
  const std::string v = Str(row, key);
  if (v.empty()) return "-";
  return Tick(v == "true");
}

// Joins service, platform and, for service "s" alone, a dataplane suffix. Service "ga" on macos
// gives "a/macos"; "s" on linux with dataplane kernel gives "s/linux/wg". An unlisted dataplane
// adds nothing, and if just one of the two parts is known the slash still stays.
std::string ServiceText(const Json& row) {
  std::string service = Str(row, "service");
  const std::string platform = Str(row, "platform");
  if (service.empty() && platform.empty()) return "-";
  if (service == "ga") service = "a";
  if (service == "ra") service = "r";
  std::string text = service + "/" + platform;
  if (service == "s") {
    const std::string dp = Str(row, "dataplane");
    if (dp == "kernel" || dp == "amneziawg") text += "/wg";
    if (dp == "korvalink") text += "/qz";
    if (dp == "userspace") text += "/us";
  }
  return text;
}

// With neither flag the rows come back unfiltered. With both, hubs, observers and spokes are kept,
// and a row with some other role is dropped. Observers count as hubs.
Json FilterNodesByRole(const Json& rows, bool hub, bool spoke) {
  if (!hub && !spoke) return rows;
  Json kept = Json::array();
  for (const auto& row : rows) {
    const std::string role = Str(row, "role");
    if ((hub && (role == "hub" || role == "observer")) || (spoke && role == "spoke")) {
      kept.push_back(row);
    }
  }
  return kept;
}

std::string EmptyNodesMsg(bool hub, bool spoke) {
  // Equal flags mean none or both were given, and then the neutral text fits better than naming
  // one role.
  if (hub == spoke) return kNoNodes;
  return hub ? kNoHubs : kNoSpokes;
}

// Head, row cells and the centred indexes must be changed together, since they are linked by
// position only. The optional groups go in the same order in head and row: ext first, then
// version.
NodesTable BuildNodesTable(bool ext, bool version, const Json& result) {
  NodesTable t;
  t.head = {"",         "NAME",    "",     "ROLE",     "IFACE",    "ADDRESS",
            "ENDPOINT", "ENABLED", "EXIT", "INTERNET", "HEARTBEAT"};
  // Indexes into the head: 7 is ENABLED and 8 is EXIT. The base has 11 columns, so the ext group
  // starts at 11 and its DNS, LAN and HARD fall on 15, 16 and 17. Inserting a column earlier
  // shifts all of these, and the 6 that ShowNodes passes for ENDPOINT.
  t.center = {7, 8};
  if (ext) {
    t.head.insert(t.head.end(),
                  {"EXIT-USE", "EXIT-PREF", "EXIT-POL", "PRIMARY", "DNS", "LAN", "HARD"});
    t.center.insert(t.center.end(), {15, 16, 17});
  }
  if (version) t.head.insert(t.head.end(), {"VERSION", "SVC"});
  for (const auto& item : List(result, "nodes")) {
    const Json& n = AsObject(item);
    std::string mark;
    // Leadership takes the single mark cell first; "x" is given only to a spoke that has an active
    // exit.
    if (Bool(n, "leader")) {
      mark = "*";
    } else if (Str(n, "role") == "spoke" && !Str(n, "exit_active").empty()) {
      mark = "x";
    }
    Row row = {Bool(n, "local") ? ">" : "",
               Str(n, "name"),
               mark,
               Str(n, "role"),
               Str(n, "iface"),
               Str(n, "wg_addr"),
               Str(n, "endpoint"),
               Tick(Bool(n, "enabled")),
               Tick(Bool(n, "exit")),
               InternetStr(n),
               Heartbeat(n)};
    if (ext) {
      row.insert(row.end(),
                 {OrDash(Str(n, "exit_use")), OrDash(Str(n, "exit_preferred")),
                  OrDash(Str(n, "exit_policy")), Str(n, "primary_hub"), FlagCell(n, "profile_dns"),
                  FlagCell(n, "profile_lan"), FlagCell(n, "hard")});
    }
    if (version) row.insert(row.end(), {Str(n, "version"), ServiceText(n)});
    t.rows.push_back(std::move(row));
  }
  return t;
}

base::Status ShowNodes(Run& run) {
  return WithLocal(run, [&](localcli::Local& cl) -> base::Status {
    // A name argument switches to the detail view before any list work, so the role filters do not
    // apply to it.
    if (const std::string name = GetArg(run, "name"); !name.empty()) {
      return RenderNodeDetail(run, cl, name);
    }
    auto clusters = ResolveClusters(run, cl);
    if (!clusters) return base::Fail(clusters.error());
    auto got = AskClusters(run, cl, *clusters, "ListNodes", NodesFailLine);
    if (!got) return base::Fail(got.error());
    const bool hub = GetBool(run, "hub"), spoke = GetBool(run, "spoke");
    for (auto& c : *got) {
      if (c.result.is_object() && c.result.contains("nodes") && c.result["nodes"].is_array()) {
        // Filtering happens before the output format is chosen, so --json and the tables hold the
        // same nodes.
        c.result["nodes"] = FilterNodesByRole(c.result["nodes"], hub, spoke);
      }
    }
    if (got->empty()) return base::Ok();
    if (GetBool(run, "json")) {
      if (!clusters->several) return PrintJSON(run.out, got->front().result);
      return PrintJSON(run.out, Wrapped(*got, "result"));
    }
    const bool ext = GetBool(run, "ext"), version = GetBool(run, "version");
    const std::string empty = EmptyNodesMsg(hub, spoke);
    // Placed after the JSON branch: the merged values are for the INTERNET column only, and --json
    // costs no extra NetworkStatus call per cluster.
    for (auto& c : *got) AddInternet(run, cl, c.name, c.result);
    if (!clusters->several) {
      NodesTable t = BuildNodesTable(ext, version, got->front().result);
      if (t.rows.empty()) {
        run.out << empty << '\n';
      } else {
        RenderTableIndent(run.out, "", t.head, t.rows, t.center, 6);
      }
      return base::Ok();
    }
    std::vector<ClusterTable> tables;
    for (const auto& c : *got) {
      NodesTable t = BuildNodesTable(ext, version, c.result);
      const bool none = t.rows.empty();
      tables.push_back({c.name, t.head, std::move(t.rows), t.center, "", none ? empty : ""});
    }
    RenderClusterTables(run.out, std::move(tables), 6);
    return base::Ok();
  });
}

Json FilterPeerSpokes(const Json& rows, const std::string& hub) {
  // Without a local node name there is no hub to match. Returning early matters, because an empty
  // name would otherwise match spokes whose primary_hub is empty. The result is null, not an empty
  // array, and --json shows it as such.
  if (hub.empty()) return Json();
  Json kept = Json::array();
  for (const auto& row : rows) {
    if (Str(row, "role") == "spoke" && Str(row, "primary_hub") == hub) kept.push_back(row);
  }
  return kept;
}

const Row kPeersHead = {"NAME", "ADDRESS", "RTT", "EXIT", "HEARTBEAT"};
const std::vector<size_t> kPeersCenter = {2, 3};

std::vector<Row> BuildPeersTable(const Json& rows) {
  std::vector<Row> out;
  // Accepts the null that FilterPeerSpokes returns and turns it into an empty table, so the caller
  // prints its "no spokes" text.
  if (!rows.is_array()) return out;
  for (const auto& item : rows) {
    const Json& n = AsObject(item);
    out.push_back({Str(n, "name"), Str(n, "wg_addr"), RttStr(Float(n, "hub_rtt")),
                   OrDash(Str(n, "exit_active")), Heartbeat(n)});
  }
  return out;
}

base::Status ShowPeers(Run& run) {
  return WithLocal(run, [&](localcli::Local& cl) -> base::Status {
    auto clusters = ResolveClusters(run, cl);
    if (!clusters) return base::Fail(clusters.error());
    auto got = AskClusters(run, cl, *clusters, "ListNodes", NodesFailLine);
    if (!got) return base::Fail(got.error());
    for (auto& c : *got) {
      const Json& rows = List(c.result, "nodes");
      std::string local;
      for (const auto& row : rows) {
        if (Bool(row, "local")) {
          local = Str(row, "name");
          break;
        }
      }
      // rows refers into c.result, so it must not be used after this assignment. The filtered copy
      // is complete before the old value is replaced.
      c.result = FilterPeerSpokes(rows, local);
    }
    if (got->empty()) return base::Ok();
    if (GetBool(run, "json")) {
      if (!clusters->several) return PrintJSON(run.out, Json{{"nodes", got->front().result}});
      return PrintJSON(run.out, Wrapped(*got, "nodes"));
    }
    if (!clusters->several) {
      const auto rows = BuildPeersTable(got->front().result);
      if (rows.empty()) {
        run.out << kNoSpokes << '\n';
      } else {
        RenderTableIndent(run.out, "", kPeersHead, rows, kPeersCenter);
      }
      return base::Ok();
    }
    std::vector<ClusterTable> tables;
    for (const auto& c : *got) {
      auto rows = BuildPeersTable(c.result);
      const bool none = rows.empty();
      tables.push_back(
          {c.name, kPeersHead, std::move(rows), kPeersCenter, "", none ? kNoSpokes : ""});
    }
    RenderClusterTables(run.out, std::move(tables), -1);
    return base::Ok();
  });
}

}  // namespace tarnvelle::cli
