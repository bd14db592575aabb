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

void AddCluster(Tree& t, CLI::App* root) {
  CLI::App* cluster =
      t.Group(root, "cluster", "серверные ноды (hub/observer): инициализация и членство");
  CLI::App* init =
      Pending(t, cluster, "init",
              "инициализировать кластер (raft bootstrap); имя кластера обязательно", "<name>");
  t.Positional(init, "name", true);
  t.Text(init, "cluster-config", "",
         "файл seed кластерных параметров (KEY=VALUE); пусто = дефолты");
  t.Text(init, "node-id", "", "имя узла в кластере (пусто = hostname)");
  CLI::App* add =
      Pending(t, cluster, "add", "только на хабе: cluster-invite-токен (FR-CLUSTER-02)", "<name>");
  t.Positional(add, "name", true);
  t.Text(add, "role", "hub", "hub|observer");
  CLI::App* join = Pending(t, cluster, "join",
                           "ввод ноды в кластер (через локальный демон, FR-CLUSTER-04)", "<TOKEN>");
  t.Positional(join, "token", true);
  t.Text(join, "role", "hub", "hub|observer");
  CLI::App* remove = Pending(t, cluster, "remove",
                             "удалить серверный узел (member + node + raft-voter)", "<name>");
  t.Positional(remove, "name", true);
  CLI::App* leave = Pending(
      t, cluster, "leave",
      "вывести ЭТОТ узел из кластера (hub/observer/агент; работает и при недоделанном join)",
      "<name>");
  t.Positional(leave, "name", true);
  CLI::App* leader = Pending(t, cluster, "leader",
                             "назначить активным хабом (передать raft-лидерство) — только hub; "
                             "non-voting цель вводится в voting-set",
                             "<name>");
  t.Positional(leader, "name", true);
  CLI::App* def = Pending(t, cluster, "default", "пометить кластер как default", "<name>");
  t.Positional(def, "name", true);
  Pending(t, cluster, "ls", "список подключённых кластеров (multi-cluster, FR-AGENT-09)");
  CLI::App* requests = t.Group(cluster, "requests", "pending-заявки кластера (M4)");
  Pending(t, requests, "list", "список заявок");
  CLI::App* accept = Pending(t, requests, "accept", "принять заявку (пиннит SPKI в raft)", "<id>");
  t.Positional(accept, "id", true);
  CLI::App* deny = Pending(t, requests, "deny", "отклонить заявку", "<id>");
  t.Positional(deny, "id", true);
  CLI::App* config =
      t.Group(cluster, "config", "кластерные настройки (cluster-level в raft, FR-CONF-04/05)");
  CLI::App* get = Pending(t, config, "get",
                          "показать кластерные настройки (все или один ключ) + version", "[key]");
  t.Positional(get, "key", false);
  CLI::App* set = Pending(t, config, "set",
                          "изменить кластерный параметр онлайн (двухфазный commit, FR-CONF-05); "
                          "без аргументов — справка по всем параметрам",
                          "<key> [<value>] [--prepare] [--commit]");
  t.Positional(set, "key", false);
  t.Positional(set, "value", false);
  t.Switch(set, "prepare", "только prepare (раздача + stage/ack; commit позже)");
  t.Switch(set, "commit", "commit ранее подготовленного значения (без value)");
}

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

void AddPeers(Tree& t, CLI::App* root) {
  CLI::App* peers = t.Group(root, "peers", "leaf-ноды (агенты): добавление, join, блокировки");
  CLI::App* add = Pending(t, peers, "add", "выписать peer-invite-токен на хабе", "<name>");
  t.Positional(add, "name", true);
  t.Text(add, "mode", "obfuscated", "plain|obfuscated");
  CLI::App* join = Pending(
      t, peers, "join", "применить invite-токен на присоединяемой ноде (auto-enroll)", "<TOKEN>");
  t.Positional(join, "token", true);
  CLI::App* remove = Pending(t, peers, "remove", "удалить узел-спицу (и его пиры)", "<name>");
  t.Positional(remove, "name", true);
  CLI::App* rename = Pending(t, peers, "rename", "переименовать пира (FR-PEER-03)", "<old> <new>");
  t.Positional(rename, "old", true);
  t.Positional(rename, "new", true);
  CLI::App* block = Pending(t, peers, "block", "заблокировать пира", "<name>");
  t.Positional(block, "name", true);
  CLI::App* unblock = Pending(t, peers, "unblock", "разблокировать пира", "<name>");
  t.Positional(unblock, "name", true);
  CLI::App* routes =
      Pending(t, peers, "routes", "сети мимо туннеля / exit-политика пира", "<name>");
  t.Positional(routes, "name", true);
  t.Text(routes, "filtered-networks", "",
         "сети мимо туннеля (CIDR через запятую); пусто = сброс (FR-TOPO-08)");
  t.Text(routes, "exit", "",
         "per-spoke exit-политика: <name>|auto|none|allow (FR-TOPO-13); allow — полный пул "
         "кандидатов вопреки кластерному deny");
  t.Text(routes, "exit-chain", "",
         "relay-chain спицы: \"e1,e2:m1:x1,x2\" (FR-CHAIN-01); пусто = сброс");
  CLI::App* endpoints =
      Pending(t, peers, "endpoints",
              "адреса узла (R4.1): без адресов — очистить, остаётся legacy public_ip",
              "<name> [host[:port] ...]");
  t.Positional(endpoints, "name", true);
  t.Positional(endpoints, "endpoint", false, true);
  t.Text(endpoints, "transport", "", "transport-id (пусто = amneziawg-v1)");
  t.Int(endpoints, "priority", 0, "приоритет (меньше = раньше)");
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
