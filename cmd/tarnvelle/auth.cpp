// auth set, issue, revoke and list.
#include "auth.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <limits>

#include "base/text.h"
#include "json_out.h"
#include "views.h"

namespace tarnvelle::cli {
namespace {

constexpr char kBadTTL[] =
    "auth issue: ttl: неверная длительность {} (2d, 5w, 1y, 30m, 1h30m или секунды)";
constexpr char kSaved[] = "PAT сохранён\n";
constexpr char kIssued[] = "PAT для {}:\n  {}\n";
constexpr char kRevoked[] = "PAT отозван: {}\n";
constexpr char kNoPATs[] = "(нет PAT)";
constexpr char kNever[] = "бессрочно";
constexpr char kExpired[] = " (истёк)";
constexpr char kNoStdinPAT[] = "auth set: PAT не прочитан со стандартного ввода";
// The token argument that asks for the token on standard input, out of the process list.
constexpr char kFromStdin[] = "-";

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

int64_t UnitSeconds(char u) {
  switch (u) {
    case 's':
      return 1;
    case 'm':
      return 60;
    case 'h':
      return 3600;
    case 'd':
      return 86400;
    case 'w':
      return 604800;
    case 'y':
      return 31536000;
    default:
      return 0;
  }
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The decimal number s[from, to); nullopt above 2^63 − 1.
std::optional<int64_t> Decimal(const std::string& s, size_t from, size_t to) {
  int64_t n = 0;
  for (size_t i = from; i < to; ++i) {
    const int d = s[i] - '0';
    if (n > (kMax - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

std::optional<int64_t> TTLSeconds(const std::string& s) {
  if (s.empty()) return std::nullopt;
  if (std::ranges::all_of(s, IsDigit)) return Decimal(s, 0, s.size());
  int64_t total = 0;
  for (size_t i = 0; i < s.size();) {
    size_t j = i;
    while (j < s.size() && IsDigit(s[j])) ++j;
    if (j == i || j == s.size()) return std::nullopt;
    const int64_t unit = UnitSeconds(s[j]);
    const auto n = Decimal(s, i, j);
    if (unit == 0 || !n || *n > kMax / unit || total > kMax - *n * unit) return std::nullopt;
    total += *n * unit;
    i = j + 1;
  }
  return total;
}

base::Result<std::string> ReadStdinPAT() {
  std::string line;
  if (!std::getline(std::cin, line)) return base::Fail(kNoStdinPAT);
  std::string pat(base::TrimSpace(line));
  if (pat.empty()) return base::Fail(kNoStdinPAT);
  return pat;
}

base::Status AuthSet(Run& run) {
  std::string pat = GetArg(run, "pat");
  if (pat == kFromStdin) {
    auto read = ReadStdinPAT();
    if (!read) return base::Fail(read.error());
    pat = std::move(*read);
  }
  return WithLocal(run, [&](localcli::Local& cl) -> base::Status {
    const char* home = std::getenv("HOME");
    auto reply = cl.Call(
        run.ctx, "auth_set",
        Json{{"pat", pat}, {"__cluster", GetStr(run, "cluster")}, {"home", home ? home : ""}});
    if (!reply) return base::Fail(reply.error());
    run.out << kSaved;
    return base::Ok();
  });
}

base::Status AuthIssue(Run& run) {
  return WithLocal(run, [&](localcli::Local& cl) -> base::Status {
    const std::string name = GetArg(run, "name");
    Json args = {{"name", name}};
    if (const std::string ttl = GetStr(run, "ttl"); !ttl.empty()) {
      auto secs = ParseTTL(ttl);
      if (!secs) return base::Fail(secs.error());
      args["ttl"] = *secs;
    }
    auto reply = FwdAdmin(run, cl, "AuthIssue", std::move(args));
    if (!reply) return base::Fail(reply.error());
    const Json result = AdminResult(*reply);
    if (GetBool(run, "json")) return PrintJSON(run.out, result);
    run.out << fmt::format(kIssued, Safe(name), Safe(Str(result, "token")));
    return base::Ok();
  });
}

base::Status AuthRevoke(Run& run) {
  return WithLocal(run, [&](localcli::Local& cl) -> base::Status {
    const std::string name = GetArg(run, "name");
    auto reply = FwdAdmin(run, cl, "AuthRevoke", Json{{"name", name}});
    if (!reply) return base::Fail(reply.error());
    run.out << fmt::format(kRevoked, Safe(name));
    return base::Ok();
  });
}

base::Status AuthList(Run& run) {
  return WithLocal(run, [&](localcli::Local& cl) -> base::Status {
    auto clusters = ResolveClusters(run, cl);
    if (!clusters) return base::Fail(clusters.error());
    auto got = AskClusters(run, cl, *clusters, "AuthList",
                           [](const std::string& name, const base::Error& e) {
                             return fmt::format("кластер {}: {}\n", name, Safe(e.text()));
                           });
    if (!got) return base::Fail(got.error());
    if (got->empty()) return base::Ok();
    if (GetBool(run, "json")) {
      if (!clusters->several) return PrintJSON(run.out, got->front().result);
      return PrintJSON(run.out, Wrapped(*got, "result"));
    }
    if (!clusters->several) {
      const AuthTable t = BuildAuthTable(got->front().result);
      if (t.rows.empty()) {
        run.out << kNoPATs << '\n';
      } else {
        RenderTableIndent(run.out, "", t.head, t.rows);
      }
      return base::Ok();
    }
    std::vector<ClusterTable> tables;
    for (const auto& c : *got) {
      AuthTable t = BuildAuthTable(c.result);
      const bool none = t.rows.empty();
      tables.push_back({.label = c.name,
                        .head = std::move(t.head),
                        .rows = std::move(t.rows),
                        .empty_msg = none ? kNoPATs : ""});
    }
    RenderClusterTables(run.out, std::move(tables), -1);
    return base::Ok();
  });
}

}  // namespace

base::Result<int64_t> ParseTTL(const std::string& s) {
  if (auto secs = TTLSeconds(s)) return *secs;
  return base::Failf(kBadTTL, base::Quote(s));
}

AuthTable BuildAuthTable(const Json& result) {
  AuthTable t{.head = {"NAME", "CREATED", "EXPIRES"}};
  for (const auto& p : List(result, "pats")) {
    const int64_t ttl = Int(p, "ttl");
    std::string expires = kNever;
    if (ttl > 0) {
      expires = base::FormatUnixRFC3339(ttl);
      if (Bool(p, "expired")) expires += kExpired;
    }
    t.rows.push_back({Str(p, "name"), Str(p, "created_at"), expires});
  }
  return t;
}

void AddAuth(Tree& t, CLI::App* root) {
  CLI::App* auth = t.Group(root, "auth", "PAT (Personal Access Token)");
  CLI::App* set = t.Command(auth, "set",
                            "клиент: проверить (AuthValidate) + записать в ~/.config/tarnvelle/pat",
                            "<pat>", AuthSet);
  t.Positional(set, "pat", true);
  t.Text(set, "cluster", "", "имя кластера (без флага — default)");
  CLI::App* issue = t.Command(auth, "issue", "сервер (hub): выписать PAT", "<name>", AuthIssue);
  t.Positional(issue, "name", true);
  t.Text(issue, "ttl", "", "срок жизни: 2d/5w/1y/30m (или секунды; 0 = бессрочный)");
  CLI::App* revoke = t.Command(auth, "revoke", "сервер (hub): отозвать PAT", "<name>", AuthRevoke);
  t.Positional(revoke, "name", true);
  t.Command(auth, "list", "сервер (hub): список выданных PAT — все кластеры без --cluster", "",
            AuthList);
}

}  // namespace tarnvelle::cli
