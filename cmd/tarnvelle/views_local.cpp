// show brief and the renderers of the kinds hubs, counters and supervision: the local daemon's
// own view of the node.
#include <fmt/format.h>

#include "json_out.h"
#include "views.h"

namespace tarnvelle::cli {
namespace {

constexpr char kNoHubsKnown[] = "(нет известных hub'ов/observer'ов)";
constexpr char kNoClusters[] = "(нет подключённых кластеров)";
constexpr char kNoPeers[] = "(нет пиров)";
constexpr char kNoSupervision[] = "(супервизия неактивна)";
// Used for a rate or share that is not positive; other blank values in these tables use a plain
// hyphen.
constexpr char kNone[] = "—";

// A Base64 key cut to its first 12 bytes.
std::string ShortKey(const std::string& pub) { return pub.substr(0, 12); }

std::string RateOrNone(double bps) { return bps > 0 ? BpsStr(bps) : kNone; }

// The list under `key` when there is a non-empty one.
const Json* NonEmptyList(const Json& answer, const std::string& key) {
  // Must stay a reference: the returned pointer leads to the list itself and not to a copy, so
  // callers may use it only while the answer lives.
  const Json& list = List(answer, key);
  return list.empty() ? nullptr : &list;
}

}  // namespace

// Makes a single "status" call and never resolves clusters, so the view covers all clusters the
// daemon reports even when one is selected on the command line. With json the answer is printed
// unchanged.
base::Status ShowBrief(Run& run) {
  return WithLocal(run, [&](localcli::Local& cl) -> base::Status {
    auto answer = cl.Call(run.ctx, "status", Json::object());
    if (!answer) return base::Fail(answer.error());
    if (GetBool(run, "json")) return PrintJSON(run.out, *answer);
    const Json& entries = List(*answer, "clusters");
    if (entries.empty()) {
      run.out << kNoClusters << '\n';
      return base::Ok();
    }
    std::vector<ClusterTable> tables;
    for (const auto& e : entries) {
      ClusterTable t;
      t.label = Str(e, "name") + (Bool(e, "default") ? " (default)" : "");
      t.indent = "  ";
      for (const auto& h : List(e, "hubs")) {
        t.rows.push_back({Str(h, "name"), Str(h, "role"), Str(h, "control_ep"),
                          Str(h, "dataplane_ep"), Bool(h, "master") ? "*" : ""});
      }
      // The message carries its own two spaces to line up with indented tables. A head is set only
      // when there are rows to stand under it.
      if (t.rows.empty()) {
        t.empty_msg = std::string("  ") + kNoHubsKnown;
      } else {
        t.head = {"ИМЯ", "РОЛЬ", "CONTROL", "DATAPLANE", "MASTER"};
      }
      tables.push_back(std::move(t));
    }
    // The node list passes 6 here to right-align its ENDPOINT column; -1 asks for no such column.
    RenderClusterTables(run.out, std::move(tables), -1);
    return base::Ok();
  });
}

// Prints the hubs of one answer, without the MASTER column of the brief view. A missing or empty
// list prints a message and still counts as success.
base::Status RenderHubs(Run& run, const Json& answer) {
  const Json* hubs = NonEmptyList(answer, "hubs");
  if (!hubs) {
    run.out << kNoHubsKnown << '\n';
    return base::Ok();
  }
  std::vector<Row> rows;
  for (const auto& h : *hubs) {
    rows.push_back({Str(h, "name"), Str(h, "role"), Str(h, "control_ep"), Str(h, "dataplane_ep")});
  }
  RenderTableIndent(run.out, "", {"ИМЯ", "РОЛЬ", "CONTROL", "DATAPLANE"}, rows);
  return base::Ok();
}

base::Status RenderCounters(Run& run, const Json& answer) {
  const Json* peers = NonEmptyList(answer, "peers");
  if (!peers) {
    run.out << kNoPeers << '\n';
    return base::Ok();
  }
  std::vector<Row> rows;
  for (const auto& p : *peers) {
    // Only a positive share is printed as a percentage, so "0%" stands for a small nonzero value,
    // while zero and a missing value both show the dash.
    const double util = Float(p, "util_pct");
    rows.push_back({ShortKey(Str(p, "pub")), Str(p, "endpoint"), Join(Texts(p, "allowed_ips"), ","),
                    HandshakeStr(Int(p, "last_handshake")), std::to_string(Uint(p, "rx")),
                    std::to_string(Uint(p, "tx")), RateOrNone(Float(p, "rx_bps")),
                    RateOrNone(Float(p, "tx_bps")), RateOrNone(Float(p, "capacity_bps")),
                    util > 0 ? Fixed(util, 0) + "%" : kNone});
  }
  RenderTableIndent(
      run.out, "",
      {"PUB", "ENDPOINT", "ALLOWED", "HANDSHAKE", "RX", "TX", "RX/s", "TX/s", "CAP", "UTIL"}, rows);
  return base::Ok();
}

// Builds one row per supervised peer. Peers without a name are identified by their shortened key,
// which is why the first column is headed NAME/PUB.
base::Status RenderSupervision(Run& run, const Json& answer) {
  const Json* peers = NonEmptyList(answer, "peers");
  if (!peers) {
    run.out << kNoSupervision << '\n';
    return base::Ok();
  }
  std::vector<Row> rows;
  for (const auto& p : *peers) {
    std::string name = Str(p, "name");
    if (name.empty()) name = ShortKey(Str(p, "pub"));
    // "hub" is tested first and so wins over "direct" when both flags are set; a peer with neither
    // flag is shown as "relay".
    std::string path = "relay";
    if (Bool(p, "hub")) {
      path = "hub";
    } else if (Bool(p, "direct")) {
      path = "direct";
    }
    // Three states are kept apart here: "yes", "no", and "-" when the field is absent or not a
    // boolean. Reading it through Bool would merge the last two.
    std::string bfd = "-";
    if (const Json* active = Field(p, "bfd_active"); active && active->is_boolean()) {
      bfd = active->get<bool>() ? "yes" : "no";
    }
    const std::string source = Str(p, "source");
    // The value is in nanoseconds and the cell in milliseconds with one decimal: 1500000 / 1e6
    // prints as "1.5ms". Zero or less prints "-".
    const int64_t rtt_ns = Int(p, "bfd_rtt_ns");
    rows.push_back({name, path, bfd, source.empty() ? "-" : source,
                    rtt_ns > 0 ? Fixed(static_cast<double>(rtt_ns) / 1e6, 1) + "ms" : "-",
                    std::to_string(Int(p, "idx")), Join(Texts(p, "candidates"), ","),
                    std::to_string(Int(p, "probe_fails"))});
  }
  RenderTableIndent(
      run.out, "", {"NAME/PUB", "PATH", "BFD", "SOURCE", "RTT", "IDX", "CANDIDATES", "PROBE-FAILS"},
      rows);
  return base::Ok();
}

}  // namespace tarnvelle::cli
