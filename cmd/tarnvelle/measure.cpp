// ping and speedtest: the daemon measures, the tool shows its answer.
#include <fmt/format.h>

#include <limits>

#include "json_out.h"
#include "views.h"

namespace tarnvelle::cli {
namespace {

constexpr char kBadDirection[] = "speedtest: --direction должен быть tx|rx|both";
constexpr char kPong[] = "pong {} ({})";
constexpr char kVia[] = " · via {} ({})";
constexpr char kPingTail[] = " · iface {} · {} пакета, потеря {}%\n";
constexpr char kPingRtt[] = "rtt min/avg/max = {:.2f}/{:.2f}/{:.2f} ms\n";
constexpr char kSpeedHead[] = "speedtest {} ({})";
constexpr char kSpeedTail[] = " · iface {} · {}\n";
constexpr char kSpeedDir[] = "{}: {:.2f} Mbit/s · wire {:.2f} Mbit/s · {} pkt/s · loss {:.1f}%\n";
constexpr char kSpeedRtt[] = "rtt before/after = {:.2f}/{:.2f} ms\n";
constexpr char kSpeedSize[] = "size {} B · {:.1f} с\n";

// "pong <target> (<addr>) · via <hub> (relay)": the head both views share.
std::string Head(const char* format, const Json& a) {
  std::string line =
      fmt::format(fmt::runtime(format), Safe(Str(a, "target")), Safe(Str(a, "addr")));
  std::string path = Str(a, "path");
  if (path == "hub") path = "relay";
  if (const std::string via = Str(a, "via"); !via.empty() && !path.empty()) {
    line += fmt::format(kVia, Safe(via), Safe(path));
  }
  return line;
}

// Mbit/s to bit/s; a rate beyond the integer range is sent as its limit, which the daemon caps.
int64_t BitsPerSecond(int64_t mbps) {
  int64_t bps = 0;
  if (__builtin_mul_overflow(mbps, 1'000'000, &bps)) {
    return mbps < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return bps;
}

Json ClusterParam(const Run& run, Json params) {
  if (const std::string c = GetStr(run, "cluster"); !c.empty()) params["__cluster"] = c;
  return params;
}

base::Status Ping(Run& run) {
  auto a = CallLocal(run, "ping",
                     ClusterParam(run, Json{{"name", GetArg(run, "name")},
                                            {"count", GetInt(run, "count")},
                                            {"wait", GetInt(run, "wait")}}));
  if (!a) return base::Fail(a.error());
  if (GetBool(run, "json")) return PrintJSON(run.out, *a);
  RenderPing(run.out, *a);
  return base::Ok();
}

base::Status Speedtest(Run& run) {
  const std::string direction = GetStr(run, "direction");
  if (direction != "tx" && direction != "rx" && direction != "both") {
    return base::Fail(kBadDirection);
  }
  auto a = CallLocal(run, "speedtest",
                     ClusterParam(run, Json{{"name", GetArg(run, "name")},
                                            {"duration", GetInt(run, "duration")},
                                            {"size", GetInt(run, "size")},
                                            {"direction", direction},
                                            {"rate", BitsPerSecond(GetInt(run, "rate"))}}));
  if (!a) return base::Fail(a.error());
  if (GetBool(run, "json")) return PrintJSON(run.out, *a);
  RenderSpeedtest(run.out, *a);
  return base::Ok();
}

}  // namespace

void RenderPing(std::ostream& out, const Json& a) {
  if (const std::string err = Str(a, "error"); !err.empty()) {
    out << Safe(err) << '\n';
    return;
  }
  out << Head(kPong, a)
      << fmt::format(kPingTail, Safe(Str(a, "iface")), Int(a, "sent"), Int(a, "loss_pct"));
  if (Int(a, "received") > 0) {
    out << fmt::format(kPingRtt, Float(a, "rtt_min"), Float(a, "rtt_avg"), Float(a, "rtt_max"));
  }
}

void RenderSpeedtest(std::ostream& out, const Json& a) {
  if (const std::string err = Str(a, "error"); !err.empty()) {
    out << Safe(err) << '\n';
    return;
  }
  out << Head(kSpeedHead, a)
      << fmt::format(kSpeedTail, Safe(Str(a, "iface")), Safe(Str(a, "kind")));
  for (const char* dir : {"tx", "rx"}) {
    const Json* d = Field(a, dir);
    if (!d || !d->is_object()) continue;
    out << fmt::format(kSpeedDir, dir, Float(*d, "mbps"), Float(*d, "wire_mbps"),
                       Int(*d, "pkt_per_sec"), Float(*d, "loss_pct"));
  }
  const double before = Float(a, "rtt_before_ms"), after = Float(a, "rtt_after_ms");
  if (before > 0 || after > 0) out << fmt::format(kSpeedRtt, before, after);
  out << fmt::format(kSpeedSize, Int(a, "size"), Float(a, "duration_s"));
}

void AddPing(Tree& t, CLI::App* root) {
  CLI::App* ping = t.Command(root, "ping", "RTT до узла сети и путь трафика (iface + hub/direct)",
                             "<name>", Ping);
  t.Positional(ping, "name", true);
  t.Int(ping, "count", 4, "число запросов (default 4)");
  t.Int(ping, "wait", 1, "таймаут на ответ, сек (default 1)");
}

void AddSpeedtest(Tree& t, CLI::App* root) {
  CLI::App* st = t.Command(root, "speedtest",
                           "пропускная способность до узла через туннель (Mbit/s, loss, path)",
                           "<name>", Speedtest);
  t.Positional(st, "name", true);
  t.Int(st, "duration", 5, "длительность фазы, сек (default 5, max 15)");
  t.Int(st, "size", 1300, "размер payload, байт (default 1300, max 1400)");
  t.Text(st, "direction", "both", "направление: tx|rx|both");
  t.Int(st, "rate", 0, "лимит, Мбит/с (0 = без лимита, max 1000)");
}

}  // namespace tarnvelle::cli
