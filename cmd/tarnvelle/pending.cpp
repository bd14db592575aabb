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

void AddDown(Tree& t, CLI::App* root) {
  CLI::App* down =
      Pending(t, root, "down",
              "опустить туннели peer (все кластеры или конкретный; --node — удалённый узел)",
              "[<cluster>]");
  t.Positional(down, "cluster", false);
  t.Text(down, "node", "", "целевой узел (админ, hub/PAT); без флага — локальный");
}

void AddUp(Tree& t, CLI::App* root) {
  CLI::App* up = Pending(
      t, root, "up", "поднять туннели peer (все кластеры или конкретный; --node — удалённый узел)",
      "[<cluster>]");
  t.Positional(up, "cluster", false);
  t.Text(up, "node", "", "целевой узел (админ, hub/PAT); без флага — локальный");
}

void AddSet(Tree& t, CLI::App* root) {
  CLI::App* set = Pending(t, root, "set",
                          "изменить параметры узла (единый set, 2026-10-05): exit, "
                          "exit-preferred, exit-node, dns/lan");
  t.Text(set, "node", "", "целевой узел (без флага — локальный; --exit-node требует явный узел)");
  t.Text(set, "exit", "", "client-toggle exit: on|off (пусто = сброс)");
  t.Text(set, "exit-preferred", "", "preferred exit: <cluster>/<name>|off (пусто = сброс)");
  t.Text(set, "exit-node", "", "exit-роль узла (админ, требует --node): on|off");
  t.Switch(set, "dns", "split-DNS on/off");
  t.Switch(set, "lan", "локальные сети мимо туннеля on/off");
  t.Switch(set, "hard", "жёсткое значение (только админ): локальный set узла будет отклоняться");
}

void AddIdentity(Tree& t, CLI::App* root) {
  CLI::App* identity = t.Group(root, "identity", "идентичность узла (ротация, FR-ID-04/05)");
  Pending(t, identity, "rotate",
          "ротация identity: новый ключ, подпись старым (proof-of-possession), grace 24ч");
}

void AddObfuscation(Tree& t, CLI::App* root) {
  CLI::App* obf = t.Group(root, "obfuscation", "ротация параметров обфускации (FR-DP-09)");
  CLI::App* rotate =
      Pending(t, obf, "rotate", "двухэтапная ротация S/H/HPK (prepare→stage→commit)", "[<iface>]");
  t.Positional(rotate, "iface", false);
  Pending(t, obf, "status", "статус текущей ротации обфускации (stage, deadline, узлы)",
          "[--json]");
}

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
