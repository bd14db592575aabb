// The cluster commands: creating, joining and leaving clusters, invites, leadership, the default
// cluster, join requests, and the cluster-level settings.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "config/cluster_keys.h"
#include "json_out.h"
#include "views.h"

namespace tarnvelle::cli {
namespace {

// Builds the `cluster` command tree and carries out its commands. AddCluster, at the end, binds
// command names, arguments and options to handlers, which read them back from Run by the same
// names. A typical handler sends one request with CallLocal or CallAdmin, returns the error if it
// failed, and otherwise prints the answer as JSON or as text made from the templates below.
// InitCluster reads the seed file before it sends anything. ConfigSet differs most: without a key
// it prints help and sends nothing, and with one it may send a prepare and then a commit inside
// one WithLocal call.
constexpr char kInitDone[] = "кластер инициализирован: {}\n";
// The name comes first and the token second, so that the second line can be pasted as a whole on
// the new node.
constexpr char kInvite[] = "cluster-инвайт для {}:\n  tarnvelle cluster join {}\n";
constexpr char kJoinPending[] = "заявка кластера: {} (ждёт accept на лидере)\n";
constexpr char kRemoved[] = "серверный узел удалён: {}\n";
constexpr char kLeft[] = "узел выведен из кластера: {}\n";
constexpr char kLeftHubKept[] = "внимание: хаб не удалил узел — {}\n";
constexpr char kLeaderMoved[] = "лидерство передано: {}\n";
constexpr char kDefault[] = "default кластер: {}\n";
constexpr char kNoClustersLine[] = "(нет подключённых кластеров)";
constexpr char kNoRequests[] = "(нет заявок)";
constexpr char kRequestDone[] = "заявка {}: {}\n";
// Takes the path and then the reason. Open, stat, type and read failures share it, so the user
// sees one form of message whichever step failed.
constexpr char kSeedUnreadable[] = "cluster init: {}: {}";

constexpr char kOff[] = "выключено";
// ConfigGet picks one of these three for a single key: a value is set, no value is set but the key
// is a known cluster-level one with a default, or the key is not known. The pending line is
// separate and can follow whichever was printed.
constexpr char kGetValue[] = "{}={} (version {})\n";
constexpr char kGetDefault[] = "{}: не задан (по умолчанию: {}; version {})\n";
constexpr char kGetUnknown[] = "{}: (не задан; version {})\n";
constexpr char kGetPending[] = "  pending: {} (ждёт commit)\n";
constexpr char kGetHead[] = "cluster config (version {})\n";
constexpr char kNoParams[] = "(нет кластерных параметров)";
constexpr char kNeedValue[] =
    "cluster config set: нужен <value> (или --commit для коммита подготовленного)";
// The placeholder takes the error text of the commit. The rest tells the user that the prepare
// went through, so the value is waiting and only the commit has to be repeated.
constexpr char kCommitFailed[] = "{} (prepare прошёл; commit не удался)";
constexpr char kCommitHint[] = "после stage всех узлов: cluster config set {} --commit\n";
constexpr char kHelpHead[] =
    "Кластерные параметры (cluster-level, живут в raft; файл — только bootstrap/seed):\n"
    "  категории: dynamic — применяется к живым циклам без разрыва;\n"
    "             reconnect — пересборка туннелей (двухфазный commit).\n\n";
constexpr char kSetLongUsage[] =
    "cluster config set <KEY> <VALUE> [--prepare]   — подготовить новое значение (двухфазный "
    "commit)\n"
    "cluster config set <KEY> --commit             — применить ранее подготовленное\n"
    "cluster config set                             — полная справка по всем кластерным "
    "параметрам\n"
    "\n"
    "Документация: spec/cluster-config.md (FR-CONF-04/05, spec/srs.md).\n"
    "Cluster-level параметры живут в raft; локальный файл — только bootstrap/seed.";
constexpr char kHelpFoot[] =
    "\nДокументация: spec/cluster-config.md, spec/srs.md FR-CONF-04/05 (FR-CLUSTER-15).\n"
    "Интерфейс: cluster config set <KEY> <VALUE> [--prepare] — подготовить;\n"
    "           cluster config set <KEY> --commit — применить (reconnect — после stage всех "
    "узлов).\n";

// What each cluster-level key does, for the help page.
const std::map<std::string, std::string, std::less<>> kKeyDesc = {
    {"TARNVELLE_BFD_ENABLED",
     "BFD-сигнал живости direct (session-layer пробы; kernel korvalink, 0 = выкл)"},
    {"TARNVELLE_BFD_INTERVAL_MS", "период BFD-проб, мс (500 = 3 пропуска ≈1.5с)"},
    {"TARNVELLE_BFD_LOSS",
     "нет BFD-reply за interval×loss → BFDStale (детект ≤3с, hs не доминирует)"},
    {"TARNVELLE_CHAINS_SUPPORT",
     "relay-chain trust-src: 1 — только capable-хабы (поддержка trust-src) участвуют в цепочках, 0 "
     "— без фильтра"},
    {"TARNVELLE_CHAIN_COOLDOWN_S",
     "пауза после short-circuit/восстановления хопа (против флаппинга пути), сек"},
    {"TARNVELLE_CHAIN_FALLBACK",
     "поведение при полной смерти цепочки: direct (откат на однохоповый exit) | deny (без "
     "0.0.0.0/0)"},
    {"TARNVELLE_CHAIN_GRACE_FAST_S", "vpn-liveness следующего хопа при провале внешней пробы, сек"},
    {"TARNVELLE_CHAIN_GRACE_S", "vpn-liveness следующего хопа chain-leg (grace), сек"},
    {"TARNVELLE_CHAIN_MAX_HOPS",
     "длина relay-chain (entry+middle+exit); дефолт 4, жёсткий потолок 8 (FR-CHAIN-10)"},
    {"TARNVELLE_CHAIN_PROBE_ADDR",
     "внешний адрес для ICMP-проб через цепочку (пусто = выкл; ранний индикатор, не критерий)"},
    {"TARNVELLE_CHAIN_PROBE_INTERVAL_S", "как часто пробовать цепочку, сек"},
    {"TARNVELLE_CHAIN_PROBE_K", "проб подряд без ответа = end-to-end смерть цепочки"},
    {"TARNVELLE_CHAIN_RX_WINDOW_S",
     "окно без движения rx у leg-пира → следующий хоп мёртв (relay-chain vpn-liveness), сек"},
    {"TARNVELLE_DOMAIN",
     "внутренний домен (DNS-зона <cluster>.<domain>); смена = переконфигурация split-DNS"},
    {"TARNVELLE_EXIT_COOLDOWN_S", "пауза после переключения exit (защита флаппинга), сек"},
    {"TARNVELLE_EXIT_DEFAULT",
     "кластерный дефолт использования exit-нод: allow|deny (deny — спицы не получают "
     "exit-кандидатов)"},
    {"TARNVELLE_EXIT_FACTOR", "RTT активного exit > best×factor — порог sustained-деградации"},
    {"TARNVELLE_EXIT_FLOOR_MS", "нижняя граница деградации, мс"},
    {"TARNVELLE_EXIT_GRACE_FAST_S", "таймаут exit при провале внешней UDP-пробы, сек"},
    {"TARNVELLE_EXIT_GRACE_S", "vpn-liveness: таймаут handshake активного exit, сек"},
    {"TARNVELLE_EXIT_K", "окон подтверждения деградации подряд"},
    {"TARNVELLE_EXIT_PROBATION_S",
     "grace после смены владельца exit-пула (оптимизм к новому owner), сек"},
    {"TARNVELLE_EXIT_PROBE_ADDR",
     "внешний адрес проверки интернета: спица — через туннель до exit, хаб-выход — свой аплинк "
     "(TCP:443, ICMP fallback)"},
    {"TARNVELLE_EXIT_PROBE_INTERVAL_S", "как часто пробовать exit, сек"},
    {"TARNVELLE_EXIT_PROBE_K", "проб подряд без ответа = exit мёртв"},
    {"TARNVELLE_EXIT_WINDOW", "окно RTT-проб (N) для медианы деградации exit"},
    {"TARNVELLE_P2P_BACKOFF_MAX_S",
     "kernel: потолок экспоненциального backoff retry-пробы в fallback (пиры за symmetric NAT "
     "перестают рвать relay каждый retryS), сек (0 = выкл)"},
    {"TARNVELLE_P2P_FALLBACK_S",
     "userspace per-packet fallback на хаб для прямого пира без ключей (grace на handshake, сек; 0 "
     "= выкл)"},
    {"TARNVELLE_P2P_HS_FRESH_S", "окно свежести handshake direct-пира (> rekey ~120с, сек)"},
    {"TARNVELLE_P2P_IDLE_TTL_S",
     "TTL гашения неиспользуемого direct: нет data-трафика к пиру за окно → relay-only (p2p "
     "возобновляется при следующем пакете), сек (0 = выкл)"},
    {"TARNVELLE_P2P_PROBE_K", "провалов пробы подряд → direct считается мёртвым"},
    {"TARNVELLE_P2P_PROBE_S", "ICMP-проба direct-пути (пинг WG-адреса через /32), сек (0 = выкл)"},
    {"TARNVELLE_P2P_PULSE_S",
     "kernel: окно probing direct (время, на которое /32 рвёт relay при неудачной пробе), сек (0 = "
     "verifyS 15-20с)"},
    {"TARNVELLE_P2P_RETRY_S", "период seamless-пробы восстановления direct в fallback, сек"},
    {"TARNVELLE_P2P_RX_STALE_S",
     "userspace: окно без приёма data от пира → direct-путь мёртв (relay через хаб), сек; дефолт "
     "5с = keepalive"},
    {"TARNVELLE_P2P_RX_WINDOW_S",
     "kernel: liveness direct-пира по росту rx за окно, сек (0 = выкл)"},
    {"TARNVELLE_WG_SUBNET",
     "VPN-подсеть кластера (CIDR); смена = детерминированная миграция WG-адресов всех узлов + "
     "пересборка туннелей"},
};

// An empty default is shown as the word in kOff, so the help and the tables never print a bare
// "(default )". TARNVELLE_EXIT_K shows 3, while TARNVELLE_CHAIN_PROBE_ADDR shows kOff.
std::string DefaultShown(const std::string& key) {
  const std::string def = config::ClusterDefault(key);
  return def.empty() ? kOff : def;
}

// The whole of a regular file: a directory, a device or a read that breaks off would otherwise
// give an empty or cut seed, and the cluster would start on defaults the user did not choose.
base::Result<std::string> ReadSeed(const std::string& path) {
  // Not blocking: opening a pipe would wait for a writer before the type could be checked.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // Nothing is open yet on this path, which is why the closer is declared only after it: its
  // destructor never gets a negative descriptor.
  if (fd < 0) return base::Failf(kSeedUnreadable, path, std::strerror(errno));
  // Closes the descriptor on every return below. The returned error is built before the destructor
  // runs, so close() cannot change the errno that the message reports.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The `struct` keyword is needed, because stat is also the name of a function.
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Failf(kSeedUnreadable, path, std::strerror(errno));
  // The type is taken from the open descriptor and not from the path, so it belongs to the very
  // file that is read below, even if the path is replaced in between. /dev/null, for one, opens
  // without error and is stopped only here.
  if (!S_ISREG(st.st_mode)) return base::Failf(kSeedUnreadable, path, "не обычный файл");
  std::string text;
  char piece[4096];
  // One read may return less than was asked for, so the loop goes on until read() returns 0. A
  // 5000-byte seed typically takes three calls: 4096 bytes, 904 bytes, then 0.
  for (;;) {
    const ssize_t n = ::read(fd, piece, sizeof piece);
    // End of file is the only way to succeed. An empty regular file also ends here and gives an
    // empty string, not an error.
    if (n == 0) return text;
    if (n < 0) {
      // A signal interrupted the call before it transferred anything, so the read is repeated and
      // no byte is lost or doubled.
      if (errno == EINTR) continue;
      // The pieces gathered so far are dropped with the error, so the caller never gets a part of
      // the file.
      return base::Failf(kSeedUnreadable, path, std::strerror(errno));
    }
    // Appended by length, so zero bytes in the file are kept. n is positive here, which makes the
    // cast exact.
    text.append(piece, static_cast<size_t>(n));
  }
}

// Optional fields are put into the request only when the user gave them: `init a` sends just
// {"name":"a"}, and --node-id h1 adds "node_id":"h1". The test for the seed is on the path and not
// on its text, so an empty seed file is still sent, as an empty cluster_config_text.
base::Status InitCluster(Run& run) {
  Json params = {{"name", GetArg(run, "name")}};
  // The seed is read here, as the calling user: the daemon never opens a path a user names.
  if (const std::string path = GetStr(run, "cluster-config"); !path.empty()) {
    // This comes before CallLocal, so a seed that cannot be read ends the command with no request
    // made.
    auto text = ReadSeed(path);
    if (!text) return base::Fail(text.error());
    params["cluster_config_text"] = std::move(*text);
  }
  if (const std::string id = GetStr(run, "node-id"); !id.empty()) params["node_id"] = id;
  // The result of the call is handed on unchecked, and a refusal by the daemon comes back as the
  // status of PrintAnswer. "cluster" names the field of the answer that fills the template.
  return PrintAnswer(run, CallLocal(run, "cluster_init", params), kInitDone, "cluster");
}

// The request goes through CallAdmin as ClusterInvite. Its role is the --role option, which
// AddCluster defaults to hub, so a plain `cluster add hub2` sends "role":"hub".
base::Status AddMember(Run& run) {
  const std::string name = GetArg(run, "name");
  auto result =
      CallAdmin(run, "ClusterInvite", Json{{"name", name}, {"role", GetStr(run, "role")}});
  if (!result) return base::Fail(result.error());
  // The JSON form prints the whole answer and returns, so the text around the token never mixes
  // with it.
  if (GetBool(run, "json")) return PrintJSON(run.out, *result);
  run.out << fmt::format(kInvite, Safe(name), Safe(Str(*result, "token")));
  return base::Ok();
}

// The invite names the role; the `role` option of join is accepted and not sent.
base::Status JoinAction(Run& run) {
  // The line shows member_id from the answer and not the argument, so the token is not repeated on
  // the terminal.
  return PrintAnswer(run, CallLocal(run, "cluster_join", Json{{"token", GetArg(run, "token")}}),
                     kJoinPending, "member_id");
}

// The answer is kept in a variable because it is read again after it has been printed. The status
// of PrintAnswer has to be checked first: a failed call returns there, and `*answer` below needs
// one that succeeded.
base::Status Leave(Run& run) {
  auto answer = CallLocal(run, "cluster_leave", Json{{"name", GetArg(run, "name")}});
  if (auto st = PrintAnswer(run, answer, kLeft, "cluster"); !st) return st;
  // A spoke's leave completes locally even when its hub could not be told; the user must know
  // that the node is still listed there.
  if (const Json* removed = Field(*answer, "hub_removed");
      removed && removed->is_boolean() && !removed->get<bool>()) {
    // The warning goes to the error stream, so standard output stays as PrintAnswer left it, and
    // the command still succeeds.
    run.err << fmt::format(kLeftHubKept, Safe(Str(*answer, "warning")));
  }
  return base::Ok();
}

base::Status ListClusters(Run& run) {
  auto answer = CallLocal(run, "list_clusters", Json::object());
  if (!answer) return base::Fail(answer.error());
  if (GetBool(run, "json")) return PrintJSON(run.out, *answer);
  const Json& list = List(*answer, "clusters");
  // With no clusters a sentence is printed in place of a table that would have only its header.
  if (list.empty()) {
    run.out << kNoClustersLine << '\n';
    return base::Ok();
  }
  const std::string def = Str(*answer, "default");
  std::vector<Row> rows;
  for (const auto& c : list) {
    // An entry that is not a string gives a row with an empty name, since get<std::string>() would
    // throw on it and end the listing.
    const std::string name = c.is_string() ? c.get<std::string>() : "";
    // The star goes to the row whose name equals `default` in the answer: for clusters a and b
    // with default b, only b is marked.
    rows.push_back({name, name == def ? "*" : ""});
  }
  RenderTableIndent(run.out, "", {"КЛАСТЕР", "DEFAULT"}, rows);
  return base::Ok();
}

base::Status ListRequests(Run& run) {
  auto result = CallAdmin(run, "ClusterRequests", Json::object());
  if (!result) return base::Fail(result.error());
  if (GetBool(run, "json")) return PrintJSON(run.out, *result);
  const Json& list = List(*result, "requests");
  if (list.empty()) {
    run.out << kNoRequests << '\n';
    return base::Ok();
  }
  std::vector<Row> rows;
  for (const auto& r : list) {
    rows.push_back({Str(r, "id"), Str(r, "role"), Str(r, "endpoint"), Str(r, "cluster")});
  }
  RenderTableIndent(run.out, "", {"ID", "ROLE", "ENDPOINT", "CLUSTER"}, rows);
  return base::Ok();
}

// Makes the handlers of both accept and deny. `op` is captured by value because the lambda is
// called long after this function has returned. It serves twice: as the name of the request and to
// choose the word in the printed line, where anything but "ClusterDeny" reads as accepted.
Action RequestAction(std::string op) {
  return [op](Run& run) -> base::Status {
    const std::string id = GetArg(run, "id");
    auto done = CallAdmin(run, op, Json{{"id", id}});
    if (!done) return base::Fail(done.error());
    // Under --json the line is left out and nothing takes its place on standard output. The
    // message below is printed in both modes.
    if (!GetBool(run, "json")) {
      run.out << fmt::format(kRequestDone, Safe(id), op == "ClusterDeny" ? "отклонена" : "принята");
    }
    // The daemon's warning about the accepted member (for one it cannot reach).
    if (const std::string warn = Str(*done, "message"); !warn.empty()) {
      run.err << Safe(warn) << '\n';
    }
    return base::Ok();
  };
}

// Uses only tables built into the tool, so it works without a daemon. The rows follow
// config::clusterLevelKeys() and not kKeyDesc: a key that has no description still gets its row,
// with the last column empty.
void ParamsHelp(std::ostream& out) {
  out << kHelpHead;
  std::vector<Row> rows;
  for (const auto& [key, category] : config::clusterLevelKeys()) {
    const auto desc = kKeyDesc.find(key);
    rows.push_back({key, category, fmt::format("(default {})", DefaultShown(key)),
                    desc == kKeyDesc.end() ? "" : desc->second});
  }
  RenderTableIndent(out, "", {"KEY", "CATEGORY", "DEFAULT", "ОПИСАНИЕ"}, rows);
  out << kHelpFoot;
}

// Serves both `get KEY` and `get`. The key is sent even when it is empty, and both forms read the
// same three fields of the answer: values in force, values prepared but not committed, and the
// version.
base::Status ConfigGet(Run& run) {
  const std::string key = GetArg(run, "key");
  auto result = CallAdmin(run, "ClusterConfigGet", Json{{"key", key}});
  if (!result) return base::Fail(result.error());
  if (GetBool(run, "json")) return PrintJSON(run.out, *result);
  // value() may be called only on an object, hence the inner AsObject. A missing field falls back
  // to null, hence the outer one. `next` is read in the same way.
  const Json values = AsObject(AsObject(*result).value("values", Json()));
  const Json next = AsObject(AsObject(*result).value("next", Json()));
  const uint64_t version = Uint(*result, "version");
  if (!key.empty()) {
    // Take an answer at version 7 that holds only TARNVELLE_EXIT_DEFAULT=allow. That key is found
    // here and prints its value, TARNVELLE_EXIT_K falls to the next branch and shows its default
    // 3, and NOPE reaches the last one.
    if (values.contains(key)) {
      // `values` is const, and indexing a const Json requires the key to exist, so contains() has
      // to come first.
      run.out << fmt::format(kGetValue, Safe(key), Safe(DefaultText(values[key])), version);
    } else if (config::IsClusterLevelKey(key)) {
      run.out << fmt::format(kGetDefault, key, DefaultShown(key), version);
    } else {
      // The key matched nothing known and is still the user's raw text, so it goes through Safe.
      // In the branch above it equals a name from the built-in list and is printed as it is.
      run.out << fmt::format(kGetUnknown, Safe(key), version);
    }
    // Checked whichever line was printed above, since a key can have a prepared value while none
    // is in force yet.
    if (next.contains(key)) run.out << fmt::format(kGetPending, Safe(DefaultText(next[key])));
    return base::Ok();
  }
  run.out << fmt::format(kGetHead, version);
  std::vector<Row> rows;
  // The table walks the built-in key list and not the answer, so keys without a value are listed
  // too, with their default. A key that only the daemon knows does not show up here; `get KEY`
  // does print it.
  for (const auto& [k, category] : config::clusterLevelKeys()) {
    rows.push_back(
        {k,
         values.contains(k) ? DefaultText(values[k]) : fmt::format("(default {})", DefaultShown(k)),
         category, next.contains(k) ? DefaultText(next[k]) : ""});
  }
  if (rows.empty()) {
    run.out << kNoParams << '\n';
  } else {
    RenderTableIndent(run.out, "", {"KEY", "VALUE", "CATEGORY", "PENDING"}, rows);
  }
  return base::Ok();
}

// Prints the daemon's own message, or the whole answer under --json. ConfigSet calls it once per
// successful run, so --json gives a single document even when two requests were sent.
base::Status PrintOutcome(Run& run, const Json& result) {
  if (GetBool(run, "json")) return PrintJSON(run.out, result);
  run.out << Safe(Str(result, "message")) << '\n';
  return base::Ok();
}

// Prepares a value, commits one, or does both, depending on the options and on the category of the
// key. A plain `set` of a dynamic key sends prepare and then commit; other categories stop after
// the prepare and wait for a later --commit.
base::Status ConfigSet(Run& run) {
  const std::string key = GetArg(run, "key");
  // Tested before WithLocal, so the help page can be read when no daemon is running.
  if (key.empty()) {
    ParamsHelp(run.out);
    return base::Ok();
  }
  return WithLocal(run, [&](localcli::Local& cl) -> base::Status {
    // One step of the exchange. An error of the forwarding is returned as it is, and a reply
    // becomes the result through AdminResult, so the callers below have one error to check.
    auto set = [&](const Json& args) -> base::Result<Json> {
      auto reply = FwdAdmin(run, cl, "ClusterConfigSet", args);
      if (!reply) return base::Fail(reply.error());
      return AdminResult(*reply);
    };
    // Carries no value, because a commit applies what was prepared earlier under this key.
    const Json commit = {{"key", key}, {"prepare", false}};
    // Comes before the value is looked at, so a value typed together with --commit is ignored and
    // not sent.
    if (GetBool(run, "commit")) {
      auto done = set(commit);
      if (!done) return base::Fail(done.error());
      return PrintOutcome(run, *done);
    }
    const std::string value = GetArg(run, "value");
    // A missing value and an empty one are the same here, and both end the command before a
    // prepare is sent.
    if (value.empty()) return base::Fail(kNeedValue);
    // The prepare is sent whether or not --prepare was given. That option only makes the command
    // stop after it.
    auto prepared = set(Json{{"key", key}, {"value", value}, {"prepare", true}});
    if (!prepared) return base::Fail(prepared.error());
    if (GetBool(run, "prepare")) return PrintOutcome(run, *prepared);
    // Dynamic keys need no wait between the two steps, so the commit follows at once and only its
    // outcome is printed.
    if (config::ClusterCategoryOf(key) == config::kClusterDynamic) {
      auto done = set(commit);
      if (!done) return base::Failf(kCommitFailed, done.error().text());
      return PrintOutcome(run, *done);
    }
    // For the other categories the commit is left to the user, who has to wait until all nodes
    // have staged the value. The hint below gives the exact command.
    if (auto st = PrintOutcome(run, *prepared); !st) return st;
    // Left out under --json, where a line of text after the document would break a parser.
    if (!GetBool(run, "json")) run.out << fmt::format(kCommitHint, Safe(key));
    return base::Ok();
  });
}

}  // namespace

// The names registered here are the strings that the handlers pass to GetArg, GetStr and GetBool,
// so a name has to be changed in both places at once.
void AddCluster(Tree& t, CLI::App* root) {
  CLI::App* cluster =
      t.Group(root, "cluster", "серверные ноды (hub/observer): инициализация и членство");
  CLI::App* init = t.Command(cluster, "init",
                             "инициализировать кластер (raft bootstrap); имя кластера обязательно",
                             "<name>", InitCluster);
  t.Positional(init, "name", true);
  t.Text(init, "cluster-config", "",
         "файл seed кластерных параметров (KEY=VALUE); пусто = дефолты");
  t.Text(init, "node-id", "", "имя узла в кластере (пусто = hostname)");
  CLI::App* add = t.Command(cluster, "add",
                            "только на хабе: cluster-invite-токен (FR-CLUSTER-02) для нового "
                            "серверного узла <name>; токен вводится на том узле командой "
                            "cluster join (хаб должен работать с --raft-listen)",
                            "<name>", AddMember);
  t.Positional(add, "name", true);
  // The default means that ClusterInvite always gets a role, also when the option is not typed.
  t.Text(add, "role", "hub",
         "hub|observer: роль нового узла в кластере (hub несёт трафик и принимает спицы, "
         "observer только хранит состояние и голосует); её записывает инвайт");
  CLI::App* join =
      t.Command(cluster, "join", "ввод ноды в кластер (через локальный демон, FR-CLUSTER-04)",
                "<TOKEN>", JoinAction);
  t.Positional(join, "token", true);
  t.Text(join, "role", "hub",
         "hub|observer: не отправляется — роль задаёт инвайт (cluster add --role на хабе)");
  CLI::App* remove =
      t.Command(cluster, "remove", "удалить серверный узел (member + node + raft-voter)", "<name>",
                NamedAction(true, "ClusterRemove", kRemoved));
  t.Positional(remove, "name", true);
  CLI::App* leave = t.Command(
      cluster, "leave",
      "вывести ЭТОТ узел из кластера (hub/observer/агент; работает и при недоделанном join)",
      "<name>", Leave);
  t.Positional(leave, "name", true);
  CLI::App* leader = t.Command(cluster, "leader",
                               "назначить активным хабом (передать raft-лидерство) — только hub; "
                               "non-voting цель вводится в voting-set",
                               "<name>", NamedAction(true, "ClusterTransferLeader", kLeaderMoved));
  t.Positional(leader, "name", true);
  // With false the request goes to the local daemon under its own method name. `remove` and
  // `leader` pass true, and theirs are sent on as forward_admin.
  CLI::App* def = t.Command(cluster, "default", "пометить кластер как default", "<name>",
                            NamedAction(false, "set_default_cluster", kDefault));
  t.Positional(def, "name", true);
  t.Command(cluster, "ls", "список подключённых кластеров (multi-cluster, FR-AGENT-09)", "",
            ListClusters);
  CLI::App* requests = t.Group(cluster, "requests", "pending-заявки кластера (M4)");
  t.Command(requests, "list", "список заявок", "", ListRequests);
  CLI::App* accept = t.Command(requests, "accept", "принять заявку (пиннит SPKI в raft)", "<id>",
                               RequestAction("ClusterAccept"));
  t.Positional(accept, "id", true);
  CLI::App* deny =
      t.Command(requests, "deny", "отклонить заявку", "<id>", RequestAction("ClusterDeny"));
  t.Positional(deny, "id", true);
  CLI::App* config =
      t.Group(cluster, "config", "кластерные настройки (cluster-level в raft, FR-CONF-04/05)");
  CLI::App* get =
      t.Command(config, "get", "показать кластерные настройки (все или один ключ) + version",
                "[key]", ConfigGet);
  t.Positional(get, "key", false);
  CLI::App* set = t.Command(config, "set",
                            "изменить кластерный параметр онлайн (двухфазный commit, FR-CONF-05); "
                            "без аргументов — справка по всем параметрам",
                            "<key> [<value>] [--prepare] [--commit]", ConfigSet);
  // This text opens the --help page. `set` with no arguments prints the table of ParamsHelp
  // instead.
  t.LongUsage(set, kSetLongUsage);
  // Neither argument is required by the parser: no key means the help page, and no value is right
  // with --commit. ConfigSet itself reports a value that is really missing.
  t.Positional(set, "key", false);
  t.Positional(set, "value", false);
  t.Switch(set, "prepare", "только prepare (раздача + stage/ack; commit позже)");
  // When both switches are given, commit wins, since ConfigSet tests it first.
  t.Switch(set, "commit", "commit ранее подготовленного значения (без value)");
}

}  // namespace tarnvelle::cli
