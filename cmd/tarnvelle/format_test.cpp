// Tables, value formatters, the key/value tree, JSON output and the exit-state printers.
#include <gtest/gtest.h>

#include <ctime>
#include <sstream>

#include "exitstate.h"
#include "json_out.h"
#include "kv.h"
#include "localcli/frames.h"
#include "table.h"

namespace tarnvelle::cli {
namespace {

std::string Table(const Row& head, const std::vector<Row>& rows,
                  const std::vector<size_t>& center = {}) {
  std::ostringstream out;
  RenderTableIndent(out, "", head, rows, center);
  return out.str();
}

TEST(TableTest, GoldenTexts) {
  struct Case {
    const char* why;
    Row head;
    std::vector<Row> rows;
    std::vector<size_t> center;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"no rows: the header alone", {"ИМЯ", "РОЛЬ"}, {}, {}, "ИМЯ  РОЛЬ\n"},
      {"Cyrillic counts one per letter; the last column is padded too",
       {"ИМЯ"},
       {{"a"}, {"hub-01"}},
       {},
       "ИМЯ   \na     \nhub-01\n"},
      {"wide cells widen their column and count code points",
       {"A", "B"},
       {{"узел-ё", "x"}},
       {},
       "A       B\nузел-ё  x\n"},
      {"a short row leaves its missing cells out; cells past the header are not counted",
       {"A", "B"},
       {{"x"}, {"x", "y", "extra"}},
       {},
       "A  B\nx\nx  y  extra\n"},
      {"a centred column puts the odd space to the right",
       {"NAME", "STATE"},
       {{"a", "ab"}},
       {1},
       "NAME  STATE\na      ab  \n"},
      {"control characters from the daemon are escaped and counted escaped",
       {"NAME", "X"},
       {{"e\x1b[2Jvil", "1"}},
       {},
       "NAME         X\ne\\x1b[2Jvil  1\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Table(c.head, c.rows, c.center), c.want) << c.why;
  }
}

TEST(TableTest, ClusterTablesShareWidthsAndColonColumn) {
  std::vector<ClusterTable> tables = {
      {"a", {"N", "EP"}, {{"x", "10.0.0.1:51820"}}, {}, "", ""},
      {"b", {"NAME-LONG", "EP"}, {{"y", "192.168.100.20:51820"}}, {}, "", ""},
      {"c", {"N"}, {}, {}, "", "(нет узлов)"},
  };
  std::ostringstream out;
  RenderClusterTables(out, tables, 1);
  EXPECT_EQ(out.str(),
            "кластер a:\n"
            "N          EP                  \n"
            "x                10.0.0.1:51820\n"
            "\n"
            "кластер b:\n"
            "NAME-LONG  EP                  \n"
            "y          192.168.100.20:51820\n"
            "\n"
            "кластер c:\n"
            "(нет узлов)\n");
}

TEST(TableTest, AlignColonCountsBytes) {
  std::vector<Row> rows = {{"10.0.0.1:51820"}, {"192.168.100.20:51820"}, {"-"}, {}};
  AlignColon(rows, 0);
  EXPECT_EQ(rows[0][0], "      10.0.0.1:51820");
  EXPECT_EQ(rows[1][0], "192.168.100.20:51820");
  EXPECT_EQ(rows[2][0], "-");
  std::vector<Row> cyr = {{"ё:1"}, {"ab:2"}};  // "ё" is two bytes, so both colons sit at byte 2
  AlignColon(cyr, 0);
  EXPECT_EQ(cyr[0][0], "ё:1");
  EXPECT_EQ(cyr[1][0], "ab:2");
}

TEST(FormatTest, Values) {
  const int64_t now = std::time(nullptr);
  EXPECT_EQ(LastSeenStr(0), "-");
  EXPECT_EQ(LastSeenStr(now + 30), "now");
  EXPECT_EQ(LastSeenStr(now - 61), "1m");
  EXPECT_EQ(LastSeenStr(now - 3 * 86400), "72h");
  EXPECT_EQ(HandshakeStr(0), "-");
  EXPECT_EQ(HandshakeStr(now).size(), 8u);
  EXPECT_EQ(BpsStr(0), "0 bit/s");
  EXPECT_EQ(BpsStr(999.6), "1000 bit/s");
  EXPECT_EQ(BpsStr(1500), "1.5 kbit/s");
  EXPECT_EQ(BpsStr(999999.99), "1000.0 kbit/s");
  EXPECT_EQ(BpsStr(2.5e9), "2.50 Gbit/s");
  EXPECT_EQ(ConnStateStr(Json{{"enabled", true}}), "on / down");
  EXPECT_EQ(ConnStateStr(Json::object()), "off / down");
  EXPECT_EQ(RttStr(9.94), "9.9ms");
  EXPECT_EQ(RttStr(10.0), "10ms");
  EXPECT_EQ(RttStr(0), "-");
  EXPECT_EQ(AgoStr(0), "никогда");
  EXPECT_EQ(AgoStr(now - 59), "59с");
  EXPECT_EQ(AgoStr(now - 3660), "1ч 1м");
  EXPECT_EQ(AgoStr(now + 100), "0с");
}

TEST(FormatTest, DefaultTextAndCells) {
  struct Case {
    Json v;
    std::string text, cell;
  };
  const std::vector<Case> cases = {
      {1766140000.0, "1.76614e+09", "1766140000"},
      {123456.0, "123456", "123456"},
      {1e6, "1e+06", "1000000"},
      {0.0001, "0.0001", "0.0"},
      {5e-05, "5e-05", "0.0"},
      {2.5, "2.5", "2.5"},
      {0.05, "0.05", "0.1"},
      {-3.0, "-3", "-3"},
      {9.5e18, "9.5e+18", "9500000000000000000"},
      {-1e19, "-1e+19", "-10000000000000000000"},
      {9223372036854775808.0, "9.223372036854776e+18", "9223372036854775808"},
      {-0.0, "-0", "0"},
      {true, "true", "yes"},
      {nullptr, "<nil>", "-"},
      {Json::array({"a", 1.5}), "[a 1.5]", "[a 1.5]"},
      {Json{{"b", 1.0}, {"a", "x"}}, "map[a:x b:1]", "map[a:x b:1]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DefaultText(c.v), c.text) << c.v.dump();
    EXPECT_EQ(KvCell(&c.v), c.cell) << c.v.dump();
  }
  EXPECT_EQ(KvCell(nullptr), "-");
  EXPECT_EQ(TimerValue(Json{{"value", 2.9}, {"unit", "s"}}), "2s");
  EXPECT_EQ(TimerValue(Json{{"value", 250.0}, {"unit", "ms"}}), "250ms");
  EXPECT_EQ(TimerValue(Json{{"value", 3.0}}), "3");
}

TEST(KvTest, MapAlignsColonsNestsAndTabulates) {
  Json m = Json::parse(R"({"applied_owner":"x","cluster":"a","node":"n","empty":{},
    "none":null,"ts":1766140000,"list":["p","q"],"mixed":["p",{"k":1}],
    "hubs":[{"name":"a","up":true},{"name":"b","rtt":1.5}],"sub":{"z":1,"y":"v"}})");
  localcli::NumbersToDouble(m);  // as answers arrive from the daemon
  std::ostringstream out;
  RenderKVMap(
      out, m,
      {"applied_owner", "cluster", "node", "empty", "none", "ts", "list", "mixed", "sub", "hubs"},
      "");
  EXPECT_EQ(out.str(),
            "applied_owner: x\n"
            "      cluster: a\n"
            "         node: n\n"
            "        empty: (пусто)\n"
            "         none: \n"
            "           ts: 1.76614e+09\n"
            "         list: p, q\n"
            "        mixed: p, map[k:1]\n"
            "sub:\n"
            "  y: v\n"
            "  z: 1\n"
            "hubs:\n"
            "  NAME  RTT  UP \n"
            "  a     -    yes\n"
            "  b     1.5  -  \n");
}

TEST(KvTest, DiagGroupsRestAndPlain) {
  const Json answer = Json::parse(R"({"b":1,"a":2,"z":3})");
  const std::vector<DiagGroup> groups = {{"g1", {"b", "a"}}, {"g2", {"missing"}}, {"g3", {"b"}}};
  std::ostringstream out, plain;
  RenderDiag(out, false, answer, groups);
  RenderDiag(plain, true, answer, groups);
  EXPECT_EQ(out.str(), "-- g1 --\na: 2\nb: 1\n-- g3 --\nb: 1\n-- прочее --\nz: 3\n");
  EXPECT_EQ(plain.str(), "a: 2\nb: 1\nb: 1\nz: 3\n");
}

TEST(JsonTest, SortedKeysEscapesAndNumbers) {
  struct Case {
    Json v;
    std::string want;
  };
  const std::vector<Case> cases = {
      {Json{{"b", 1.0}, {"a", "x<y"}}, R"({"a":"x\u003cy","b":1})"},
      {nullptr, "null"},
      {Json::array({1e21, 1e-7, 0.0, 1766140000.0, 2.5, int64_t{-3}}),
       "[1e+21,1e-7,0,1766140000,2.5,-3]"},
      {"a&b>\n\x1b\x7f\xc2\x9b\xe2\x80\xa8\xff",
       R"("a\u0026b\u003e\n\u001b\u007f\u009b\u2028\ufffd")"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    ASSERT_TRUE(PrintJSON(out, c.v));
    EXPECT_EQ(out.str(), c.want + "\n");
  }
  std::ostringstream out;
  auto st = PrintJSON(out, Json(std::nan("")));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "json: unsupported value: NaN");
  EXPECT_EQ(out.str(), "");
}

TEST(ExitStateTest, Printers) {
  const int64_t now = std::time(nullptr);
  struct Case {
    const char* why;
    Json state;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"off, nothing else known", Json::object(), "exit: off\nexit-preferred: auto\n"},
      {"tunneled with an owner and a probe without data",
       Json{{"on", true}, {"tunneled", true}, {"active", "a/hub1"}, {"internet_addr", "1.1.1.1"}},
       "exit: on, трафик через туннель\nexit-preferred: auto\nвладелец пула: a/hub1\n"
       "internet: нет данных (проба 1.1.1.1)\n"},
      {"bypassing the tunnel, probe failing and never succeeded",
       Json{{"on", true},
            {"reason", "нет маршрута"},
            {"preferred", "a/hub2"},
            {"internet_addr", "1.1.1.1"},
            {"internet_at", static_cast<double>(now - 120)}},
       "exit: on, но трафик МИМО туннеля: нет маршрута\nexit-preferred: a/hub2\n"
       "internet: НЕТ (1.1.1.1, проверка 2м назад, успеха не было ни разу)\n"},
  };
  for (const auto& c : cases) {
    std::ostringstream out;
    PrintExitState(out, c.state);
    EXPECT_EQ(out.str(), c.want) << c.why;
  }
  std::ostringstream applied;
  PrintSetApplied(applied, Json{{"exit_use", "on"}, {"profile_dns", false}, {"hard", true}});
  EXPECT_EQ(applied.str(),
            "exit: on\ndns: false\nhard: true (локальный set узла будет отклоняться)\n");
}

}  // namespace
}  // namespace tarnvelle::cli
