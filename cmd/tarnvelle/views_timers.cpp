// show timers and show reach: one local method each, no Admin operation.
#include <fmt/format.h>

#include <algorithm>

#include "json_out.h"
#include "views.h"

namespace tarnvelle::cli {

base::Status ShowTimers(Run& run) {
  return WithLocal(run, [&](localcli::Local& cl) -> base::Status {
    auto answer = cl.Call(run.ctx, "timers_info", Json::object());
    if (!answer) return base::Fail(answer.error());
    if (GetBool(run, "json")) return PrintJSON(run.out, *answer);
    const Json& items = List(*answer, "items");
    if (items.empty()) {
      run.out << "(нет данных)\n";
      return base::Ok();
    }
    std::vector<Row> rows;
    for (const auto& item : items) {
      rows.push_back(
          {Str(item, "group"), Str(item, "name"), TimerValue(item), Str(item, "source")});
    }
    std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) {
      return a[0] != b[0] ? a[0] < b[0] : a[1] < b[1];
    });
    RenderTableIndent(run.out, "", {"ГРУППА", "ПАРАМЕТР", "ЗНАЧЕНИЕ", "ИСТОЧНИК"}, rows);
    const Json& checks = List(*answer, "checks");
    if (checks.empty()) return base::Ok();
    run.out << "\nинварианты:\n";
    for (const auto& c : checks) {
      run.out << fmt::format("  {} {} — {}\n", Bool(c, "ok") ? "✓" : "✗", Safe(Str(c, "name")),
                             Safe(Str(c, "detail")));
    }
    return base::Ok();
  });
}

base::Status ShowReach(Run& run) {
  return WithLocal(run, [&](localcli::Local& cl) -> base::Status {
    auto answer = cl.Call(run.ctx, "reach_info", Json{{"__cluster", GetStr(run, "cluster")}});
    if (!answer) return base::Fail(answer.error().Wrap("reach"));
    const Json* hubs = Field(*answer, "hubs");
    const Json list = hubs && hubs->is_array() ? *hubs : Json();
    if (GetBool(run, "json")) return PrintJSON(run.out, Json{{"hubs", list}});
    if (list.empty()) {
      run.out << "(нет известных хабов)\n";
      return base::Ok();
    }
    std::vector<Row> rows;
    for (const auto& h : list) {
      std::string state;
      if (Bool(h, "blocked")) {
        state = "BLOCKED";
      } else if (Bool(h, "active")) {
        state = "active";
      }
      rows.push_back({Str(h, "name"), Str(h, "role"), Bool(h, "tcp") ? "ok" : "-",
                      Bool(h, "udp") ? "ok" : "-", RttStr(Float(h, "tunnel_rtt_ms")), state});
    }
    RenderTableIndent(run.out, "", {"NAME", "ROLE", "TCP", "UDP", "RTT", "STATE"}, rows);
    return base::Ok();
  });
}

}  // namespace tarnvelle::cli
