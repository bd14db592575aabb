// The diag command: collects the node's diagnostics report section by section, masks it, and
// writes it as JSON, as a tar.gz bundle, or as a text view.
#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>

#include "app.h"
#include "base/duration.h"
#include "base/stop_signals.h"
#include "config/config.h"
#include "diag/collect.h"
#include "diag/redact.h"
#include "diag/report.h"
#include "json_out.h"
#include "kv.h"

namespace tarnvelle::cli {
namespace {

constexpr char kUsage[] =
    "unattended-диагностика ноды: сбор локального стейта/системной инфо в отчёт (tarnvelle-diag/1)";
constexpr char kTraceSkipped[] = "diag: trace пропущен: {} — окно не выдержано\n";
constexpr char kOutIgnored[] = "diag: --out {} проигнорирован: --json приоритетен\n";
constexpr char kBundleWritten[] = "diag: бандл записан: {}\n";

std::string hostName() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return buf;
}

base::Status renderReport(Run& run, const diag::Report& r) {
  run.out << fmt::format("{} · {} ({}) v{} {}\n", r.Format, Safe(r.Node.Name), Safe(r.Node.Role),
                         r.Node.Version, r.Node.OS);
  run.out << "ts: " << diag::FormatLocalTime(r.TS, false) << "\n";
  for (const auto& [name, s] : r.Sections) {
    run.out << fmt::format("\n-- {} -- {}\n", name, s.OK ? "OK" : "ERROR: " + Safe(s.Error));
    if (!s.OK || !s.Data || !s.Data->is_object()) continue;
    std::vector<std::string> keys;
    for (const auto& [k, v] : s.Data->items()) {
      if (k != "raw") keys.push_back(k);
    }
    RenderKVMap(run.out, *s.Data, keys, "  ");
  }
  return base::Ok();
}

base::Status output(Run& run, diag::Report& r) {
  if (auto st = diag::RedactReport(r); !st) return st;
  const std::string out = GetStr(run, "out");
  if (GetBool(run, "json")) {
    if (!out.empty()) run.err << fmt::format(kOutIgnored, out);
    // Written as encoded: the report keeps its own key order.
    run.out << diag::EncodeReport(r, false) << '\n';
    return base::Ok();
  }
  if (!out.empty()) {
    const std::string path = diag::ResolveOutPath(out, r.Node.Name, r.TS);
    if (auto st = diag::WriteBundleFile(path, r); !st) return st;
    run.err << fmt::format(kBundleWritten, path);
    return base::Ok();
  }
  return renderReport(run, r);
}

base::Status runDiag(Run& run) {
  // An unreachable daemon ends the command before anything is collected: each collector would
  // only note the failure in its section, and a report of the host alone would pass for the
  // node's.
  {
    auto probe = LocalFor(run);
    if (!probe) return base::Fail(probe.error());
    (void)(*probe)->Close();
  }
  const std::string cluster = GetStr(run, "cluster");
  // Each request goes over a connection of its own: the daemon closes a connection that stays
  // silent for 25 s, and the trace window keeps the command silent far longer than that before
  // the level is put back.
  diag::CallFunc call = [&](const base::Context& ctx, const std::string& method,
                            const Json& params) -> base::Result<Json> {
    Json p = params.is_object() ? params : Json::object();
    if (!cluster.empty()) p["__cluster"] = cluster;
    if (method == "forward_admin") {
      const char* home = std::getenv("HOME");
      p["home"] = home ? home : "";
    }
    auto cl = LocalFor(run);
    if (!cl) return base::Fail(cl.error());
    auto answer = (*cl)->Call(ctx, method, p);
    (void)(*cl)->Close();
    return answer;
  };
  diag::FwdFunc fwd = [&](const base::Context& ctx, const std::string& op, const Json& args) {
    return call(ctx, "forward_admin", Json{{"method", op}, {"args", args}});
  };

  diag::Report report = diag::NewReport({.Version = diag::kVersion, .OS = "linux"});
  const auto filter = diag::SectionFilter(GetStr(run, "section"));
  auto wanted = [&](const char* s) { return !filter || filter->contains(s); };
  const bool trace = GetBool(run, "trace");
  std::chrono::nanoseconds window{};
  if (wanted("logs") || trace) {
    auto w = base::ParseDuration(GetStr(run, "window"));
    if (!w) return base::Fail(w.error().Wrap("--window"));
    window = *w;
  }

  base::Context ctx = run.ctx.WithCancel();
  // SIGINT and SIGTERM cancel the collection while a trace window is open, so that the level is
  // put back before the tool ends.
  std::optional<base::StopSignals> signals;
  std::shared_ptr<diag::TraceMeta> meta;
  std::function<void()> restore = [] {};
  if (trace) {
    signals.emplace(ctx);
    std::tie(meta, restore) = diag::StartTrace(ctx, call, diag::TraceWindow(window));
    if (meta->Skipped) run.err << fmt::format(kTraceSkipped, meta->Reason);
  }
  struct Restore {
    std::function<void()>& f;
    ~Restore() { f(); }
  } restore_on_exit{restore};

  const diag::HostEnv env = diag::DefaultHostEnv();
  if (wanted("state")) {
    diag::Section s = diag::CollectState(ctx, call);
    if (s.Data && s.Data->is_object()) {
      const Json& d = *s.Data;
      if (d.contains("status") && d["status"].is_object())
        report.Node.Role = diag::RoleOf(d["status"]);
      if (d.contains("config") && d["config"].is_object())
        report.Node.Name = Str(d["config"], "node");
    }
    report.SetSection("state", std::move(s));
  }
  if (wanted("dumps")) report.SetSection("dumps", diag::CollectDumps(ctx, call));
  if (wanted("probes")) {
    report.SetSection("probes", diag::CollectProbes(ctx, call, GetBool(run, "no-probe"), env));
  }
  if (wanted("cluster")) report.SetSection("cluster", diag::CollectCluster(ctx, fwd));
  if (wanted("system")) report.SetSection("system", diag::CollectSystem(ctx, env));
  if (meta && !meta->Skipped) {
    if (auto st = diag::WaitTrace(*meta, ctx); !st) {
      return base::Fail(st.error().Wrap("trace-окно прервано"));
    }
  }
  if (wanted("logs")) {
    report.SetSection(
        "logs",
        diag::CollectLogs(ctx, window, {.log_file = env.data_dir + "/tarnvelle.log"}).first);
  }
  if (report.Node.Name.empty()) report.Node.Name = hostName();
  if (meta) {
    restore();
    auto it = report.Sections.find("logs");
    if (it != report.Sections.end() && it->second.Data && it->second.Data->is_object()) {
      (*it->second.Data)["trace"] = meta->Map();
    } else if (it == report.Sections.end()) {
      if (meta->Skipped) {
        run.err << fmt::format("diag: trace пропущен: {}\n", meta->Reason);
      } else if (meta->Error.empty()) {
        run.err << fmt::format("diag: trace: {} → {} (окно {}с)\n", meta->Orig, meta->After,
                               meta->WindowS);
      }
    }
  }
  if (ctx.Done()) return base::Fail(ctx.Err().Wrap("сбор прерван"));
  if (auto st = output(run, report); !st) return st;
  // The report is still worth having, but a daemon left at trace is the command's failure.
  if (meta && !meta->Error.empty()) return base::Fail(meta->Error);
  return base::Ok();
}

}  // namespace

void AddDiag(Tree& t, CLI::App* root) {
  CLI::App* diag = t.Command(root, "diag", kUsage, "", runDiag);
  t.Text(diag, "out", "",
         "бандл tar.gz в FILE (каталог или путь с / → diag-<node>-<unixts>.tar.gz внутри)");
  t.Text(diag, "window", "5m", "окно сбора логов/trace, напр. 5m");
  t.Switch(diag, "no-probe", "отключить активные пробы (UDP/TCP/ping)");
  t.Switch(diag, "trace",
           "поднять log-level до trace на окно сбора (30с…10мин), с гарантированным возвратом");
  t.Text(diag, "section", "",
         "только перечисленные секции через запятую (state|system|dumps|probes|cluster|logs)");
  t.Text(diag, "cluster", "", "имя кластера (без флага — default)");
}

}  // namespace tarnvelle::cli
