// The show views: their actions, renderers and the helpers that several views share.
//
// Every action follows one shape: one daemon connection (closed on every way out), one or more
// requests, then either --json output of the answer alone or the view's text on `run.out`.
// Daemon errors end the command with their text unchanged.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "app.h"
#include "kv.h"
#include "table.h"

namespace tarnvelle::cli {

// Runs `body` on a fresh daemon connection and closes it afterwards.
base::Status WithLocal(Run& run, const std::function<base::Status(localcli::Local&)>& body);

// "%s%-12s %s\n": the label filled to 12 code points, then the value made safe.
std::string Labelled(const std::string& indent, const std::string& label, const std::string& value);

// One cluster that answered, in the order asked.
struct PerCluster {
  std::string name;
  Json result;
  std::optional<Json> conn;
};
// Asks `op` of every cluster; a failure ends the command in single mode and is printed as one
// line by `fail_line` and skipped in multi-cluster mode.
base::Result<std::vector<PerCluster>> AskClusters(
    Run& run, localcli::Local& cl, const Clusters& clusters, const std::string& op,
    const std::function<std::string(const std::string&, const base::Error&)>& fail_line,
    bool with_conn = false);
// {"clusters": [{"cluster": name, key: result}, ...]}.
Json Wrapped(const std::vector<PerCluster>& got, const char* key);

// ---- ping, speedtest: the text views of the daemon's answers ----
void RenderPing(std::ostream& out, const Json& answer);
void RenderSpeedtest(std::ostream& out, const Json& answer);

// ---- show dns, show info ----
base::Status ShowDns(Run& run);
base::Status ShowInfo(Run& run);
// The {"enabled","connected"} state of a cluster from the daemon's "status", or nullopt.
std::optional<Json> ClusterConnState(Run& run, localcli::Local& cl, const std::string& name);
void RenderStatus(std::ostream& out, const Json& result);

// ---- the show_diag form: the local method "show_diag" of one kind, then its renderer ----
using Renderer = std::function<base::Status(Run& run, const Json& answer)>;
Action DiagAction(const std::string& kind, Renderer render);
extern const std::vector<DiagGroup> kConfigGroups;
extern const std::vector<DiagGroup> kDiagGroups;

// ---- show cluster, show nodes, show peers ----
base::Status ShowCluster(Run& run);
base::Status ShowNodes(Run& run);
base::Status ShowPeers(Run& run);
void RenderClusterStatusBlock(std::ostream& out, const Json& result, const std::string& indent,
                              const std::optional<Json>& conn);
struct NodesTable {
  Row head;
  std::vector<Row> rows;
  std::vector<size_t> center;
};
NodesTable BuildNodesTable(bool ext, bool version, const Json& result);
std::string InternetStr(const Json& row);
std::string FlagCell(const Json& row, const std::string& key);
std::string ServiceText(const Json& row);
Json FilterNodesByRole(const Json& rows, bool hub, bool spoke);
std::string EmptyNodesMsg(bool hub, bool spoke);
// The spokes whose primary hub is `hub`; null when `hub` is empty.
Json FilterPeerSpokes(const Json& rows, const std::string& hub);
std::vector<Row> BuildPeersTable(const Json& rows);
extern const Row kPeersHead;
extern const std::vector<size_t> kPeersCenter;

// ---- show nodes <name> ----
base::Status RenderNodeDetail(Run& run, localcli::Local& cl, const std::string& name);
Json DetailJSON(const Json& info, const Json& stat, const Json& rows);
void RenderNodeDetailBlock(std::ostream& out, const Json& info, const Json& stat, const Json& rows,
                           bool ext);
std::string FormatEndpoints(const Json& endpoints);
std::string ChainPathStr(const std::string& chain_path);
std::string ChainLenStr(const std::string& chain_path);
std::string ChainHopsStr(const std::string& chain_path, const Json& rows);
std::string ExitChainStr(const std::string& exit_chain);
// The hops of a chain path, each {"name","status"}.
Json ChainHops(const std::string& chain_path, const Json& rows);

// ---- show timers, show reach ----
base::Status ShowTimers(Run& run);
base::Status ShowReach(Run& run);

// ---- show brief and the renderers of hubs, counters, supervision ----
base::Status ShowBrief(Run& run);
base::Status RenderHubs(Run& run, const Json& answer);
base::Status RenderCounters(Run& run, const Json& answer);
base::Status RenderSupervision(Run& run, const Json& answer);

// ---- show topology, show candidates and the renderers of exit, config, diag ----
base::Status ShowTopology(Run& run);
base::Status ShowCandidates(Run& run);
base::Status RenderExit(Run& run, const Json& answer);
base::Status RenderConfig(Run& run, const Json& answer);
base::Status RenderDiagKind(Run& run, const Json& answer);

}  // namespace tarnvelle::cli
