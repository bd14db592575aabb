// The commands whose actions this build does not carry yet: their place in the tree, their
// options and arguments, and an action that says so. A command that gets its action moves to a
// file of its own with the same registration function.
#include <fmt/format.h>

#include "app.h"

namespace tarnvelle::cli {
namespace {

constexpr char kNotAvailable[] = "{}: команда недоступна в этой сборке tarnvelle";

base::Status NotAvailable(Run& run) { return base::Failf(kNotAvailable, Tree::Path(run.cmd)); }

CLI::App* Pending(Tree& t, CLI::App* parent, const std::string& name, const std::string& usage,
                  const std::string& args_usage = "") {
  return t.Command(parent, name, usage, args_usage, NotAvailable);
}

}  // namespace

void AddPing(Tree& t, CLI::App* root) {
  CLI::App* ping =
      Pending(t, root, "ping", "RTT до узла сети и путь трафика (iface + hub/direct)", "<name>");
  t.Positional(ping, "name", true);
  t.Int(ping, "count", 4, "число запросов (default 4)");
  t.Int(ping, "wait", 1, "таймаут на ответ, сек (default 1)");
}

void AddSpeedtest(Tree& t, CLI::App* root) {
  CLI::App* st =
      Pending(t, root, "speedtest",
              "пропускная способность до узла через туннель (Mbit/s, loss, path)", "<name>");
  t.Positional(st, "name", true);
  t.Int(st, "duration", 5, "длительность фазы, сек (default 5, max 15)");
  t.Int(st, "size", 1300, "размер payload, байт (default 1300, max 1400)");
  t.Text(st, "direction", "both", "направление: tx|rx|both");
  t.Int(st, "rate", 0, "лимит, Мбит/с (0 = без лимита, max 1000)");
}

}  // namespace tarnvelle::cli
