// auth: token lifetimes, the token table, and the commands against the daemon stand-in.
#include "auth.h"

#include <gtest/gtest.h>

#include "fake_daemon_test.h"

namespace tarnvelle::cli {
namespace {

TEST(AuthTTL, AcceptedAndRefusedTexts) {
  const struct {
    const char* text;
    int64_t secs;
  } good[] = {{"2d", 172800},   {"5w", 3024000}, {"1y", 31536000},
              {"30m", 1800},    {"1h30m", 5400}, {"30m1h", 5400},
              {"1d1d", 172800}, {"90", 90},      {"007", 7},
              {"0", 0},         {"0d", 0},       {"9223372036854775807", INT64_MAX}};
  for (const auto& c : good) {
    auto r = ParseTTL(c.text);
    ASSERT_TRUE(r) << c.text;
    EXPECT_EQ(*r, c.secs) << c.text;
  }
  const char* bad[] = {"",
                       "1h30",
                       "h",
                       "1H",
                       "1.5h",
                       "-5",
                       "+5",
                       "5 d",
                       "1d 2h",
                       "9223372036854775808",
                       "106751991167301d",  // days · 86400 beyond 2^63 − 1
                       "9223372036854775807s1s"};
  for (const char* b : bad) {
    auto r = ParseTTL(b);
    ASSERT_FALSE(r) << b;
    EXPECT_EQ(r.error().text(), "auth issue: ttl: неверная длительность " + base::Quote(b) +
                                    " (2d, 5w, 1y, 30m, 1h30m или секунды)");
  }
  EXPECT_TRUE(ParseTTL("106751991167300d"));
}

TEST(AuthTable, ExpiryColumn) {
  auto t = BuildAuthTable(Json::parse(
      R"({"pats":[{"name":"ci","created_at":"2025-06-01T10:00:00Z","ttl":1767225600,
         "expired":true},{"name":"ops","ttl":0},7,{"name":"far","ttl":11234567890}]})"));
  EXPECT_EQ(t.head, (Row{"NAME", "CREATED", "EXPIRES"}));
  ASSERT_EQ(t.rows.size(), 4u);
  EXPECT_EQ(t.rows[0], (Row{"ci", "2025-06-01T10:00:00Z", "2026-01-01T00:00:00Z (истёк)"}));
  EXPECT_EQ(t.rows[1], (Row{"ops", "", "бессрочно"}));
  EXPECT_EQ(t.rows[2], (Row{"", "", "бессрочно"}));
  // An expiry after 2262 (a TTL of centuries) is its own date, not a wrapped one.
  EXPECT_EQ(t.rows[3], (Row{"far", "", "2326-01-04T17:18:10Z"}));
}

TEST(AuthCommands, IssueRevokeAndSet) {
  FakeDaemon d;
  d.Answer("forward_admin/AuthIssue", R"({"token":"tvpat_abc"})");
  d.Answer("forward_admin/AuthRevoke", R"({"ok":true})");
  d.Answer("auth_set", R"({"ok":true,"name":"ci"})");

  auto r = RunToolAt(d, {"--cluster", "lab", "auth", "issue", "ci", "--ttl", "2d"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "PAT для ci:\n  tvpat_abc\n");
  auto req = d.Requests().back();
  EXPECT_EQ(req.params["args"], Json::parse(R"({"name":"ci","ttl":172800,"__cluster":"lab"})"));

  ASSERT_EQ(RunToolAt(d, {"auth", "issue", "ci"}).exit_code, 0);
  EXPECT_FALSE(d.Requests().back().params["args"].contains("ttl"));

  // A bad lifetime is refused before anything is sent.
  const size_t before = d.Requests().size();
  auto bad = RunToolAt(d, {"auth", "issue", "ci", "--ttl", "1h30"});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_EQ(bad.err,
            "auth issue: ttl: неверная длительность \"1h30\" (2d, 5w, 1y, 30m, 1h30m или "
            "секунды)\n");
  EXPECT_EQ(d.Requests().size(), before);

  auto j = RunToolAt(d, {"--json", "auth", "revoke", "ci"});
  EXPECT_EQ(j.out, "PAT отозван: ci\n");

  auto s = RunToolAt(d, {"auth", "set", "tvpat_xyz", "--cluster", "b"});
  ASSERT_EQ(s.exit_code, 0) << s.err;
  EXPECT_EQ(s.out, "PAT сохранён\n");
  auto set = d.Requests().back();
  EXPECT_EQ(set.method, "auth_set");
  EXPECT_EQ(set.params["pat"], "tvpat_xyz");
  EXPECT_EQ(set.params["__cluster"], "b");
  EXPECT_EQ(set.params["home"], std::getenv("HOME") ? std::getenv("HOME") : "");

  // "-" takes the token from standard input, so it never shows in the process list.
  ASSERT_EQ(RunToolAt(d, {"auth", "set", "-"}, "tvpat_stdin\n").exit_code, 0);
  EXPECT_EQ(d.Requests().back().params["pat"], "tvpat_stdin");
  EXPECT_EQ(d.Requests().back().params["__cluster"], "");
  auto empty = RunToolAt(d, {"auth", "set", "-"}, "");
  EXPECT_EQ(empty.exit_code, 1);
  EXPECT_EQ(empty.err, "auth set: PAT не прочитан со стандартного ввода\n");

  d.Refuse("auth_set", "auth_set: PAT недействителен");
  auto refused = RunToolAt(d, {"auth", "set", "tvpat_wrong"});
  EXPECT_EQ(refused.exit_code, 1);
  EXPECT_EQ(refused.err, "auth_set: PAT недействителен\n");
}

TEST(AuthCommands, ListOneAndSeveralClusters) {
  FakeDaemon d;
  d.Answer("list_clusters", R"({"clusters":["lab","prod"]})");
  d.Answer("forward_admin/AuthList@lab",
           R"({"pats":[{"name":"ci-runner","created_at":"2026-01-02T03:04:05Z","ttl":0}]})");
  d.Answer("forward_admin/AuthList@prod", R"({"pats":[]})");

  auto one = RunToolAt(d, {"--cluster", "prod", "auth", "list"});
  ASSERT_EQ(one.exit_code, 0) << one.err;
  EXPECT_EQ(one.out, "(нет PAT)\n");

  auto both = RunToolAt(d, {"auth", "list"});
  ASSERT_EQ(both.exit_code, 0) << both.err;
  EXPECT_NE(both.out.find("кластер lab:"), std::string::npos) << both.out;
  EXPECT_NE(both.out.find("ci-runner  2026-01-02T03:04:05Z  бессрочно"), std::string::npos)
      << both.out;
  EXPECT_NE(both.out.find("кластер prod:"), std::string::npos);
  EXPECT_NE(both.out.find("(нет PAT)"), std::string::npos);

  auto j = RunToolAt(d, {"--json", "auth", "list"});
  auto v = Json::parse(j.out);
  EXPECT_EQ(v["clusters"][1], Json::parse(R"({"cluster":"prod","result":{"pats":[]}})"));

  // A failing cluster is one line among the others, and the command still succeeds.
  d.Refuse("forward_admin/AuthList@prod", "нет связи с хабом");
  auto part = RunToolAt(d, {"auth", "list"});
  EXPECT_EQ(part.exit_code, 0);
  EXPECT_NE(part.out.find("кластер prod: нет связи с хабом\n"), std::string::npos) << part.out;
}

}  // namespace
}  // namespace tarnvelle::cli
