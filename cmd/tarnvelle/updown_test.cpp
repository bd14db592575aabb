// up, down and set against the daemon stand-in.
#include <gtest/gtest.h>

#include "fake_daemon_test.h"

namespace tarnvelle::cli {
namespace {

using nlohmann::json;

TEST(UpDown, ClustersNodesAndOutcomes) {
  FakeDaemon d;
  d.Answer("list_clusters", R"({"clusters":["a","b"]})");
  d.Answer("set_settings", R"({"ok":true})");
  d.Answer("forward_admin/ListNodes@a", R"({"nodes":[{"name":"y"}]})");
  d.Answer("forward_admin/ListNodes@b", R"({"nodes":[{"name":"x"}]})");
  d.Answer("forward_admin/SetNodeSettings", R"({"ok":true})");

  auto r = RunToolAt(d, {"--cluster", "a", "up", "b"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "up/down: --cluster \"a\" и аргумент \"b\" расходятся\n");
  EXPECT_TRUE(d.Requests().empty());

  r = RunToolAt(d, {"down"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "a: down → ok\nb: down → ok\n");
  EXPECT_EQ(d.Requests().back().params,
            json::parse(R"({"profile_enabled":false,"__cluster":"b"})"));

  r = RunToolAt(d, {"up", "--node", "x"});
  EXPECT_EQ(r.out, "b: up → ok\n");
  EXPECT_EQ(d.Requests().back().params["args"],
            json::parse(R"({"node":"x","profile_enabled":true,"__cluster":"b"})"));

  r = RunToolAt(d, {"up", "a", "--node", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "a: up → узел \"x\" не входит в кластер \"a\"\n");
  EXPECT_EQ(r.err, "up/down: есть ошибки\n");

  d.Refuse("forward_admin/ListNodes@b", "нет связи с хабом");
  r = RunToolAt(d, {"up", "--node", "x"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "узел \"x\" не найден ни в одном кластере\n");

  d.Refuse("set_settings@b", "set: нет соединения с лидером");
  r = RunToolAt(d, {"--json", "down"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out,
            "[{\"cluster\":\"a\",\"ok\":true},{\"cluster\":\"b\",\"error\":\"set: нет соединения с "
            "лидером\",\"ok\":false}]\n");
}

TEST(SetCommand, PathsAndRefusals) {
  FakeDaemon d;
  d.Answer("exit_control", R"({"on":true,"tunneled":true,"preferred":""})");
  d.Answer("set_settings", R"({"ok":true,"exit_use":"","profile_dns":false,"profile_lan":true})");
  d.Answer("forward_admin/NodeSetExitNode", R"({"ok":true})");
  d.Answer("forward_admin/SetNodeSettings", R"({"ok":true,"hard":true,"exit_use":"on"})");
  const char* nothing =
      "set: передайте хотя бы один параметр (--exit|--exit-preferred|--exit-node|--dns|--lan)\n";
  const struct {
    std::vector<std::string> args;
    const char* err;
  } refusals[] = {
      {{"set"}, nothing},
      {{"set", "--node", "x", "--hard"}, nothing},
      {{"set", "--exit-node", "on"},
       "set --exit-node: нужен --node <имя> (exit-роль узла задаёт админ)\n"},
      {{"set", "--exit-node", "yes", "--node", "x"}, "set --exit-node: ожидалось on|off\n"},
      {{"set", "--exit", "1"}, "set --exit: ожидалось on|off\n"}};
  for (const auto& c : refusals) {
    auto r = RunToolAt(d, c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_TRUE(d.Requests().empty());

  auto r = RunToolAt(d, {"--json", "set", "--exit-node", "on", "--node", "x"});
  EXPECT_EQ(r.out, "exit-node: x → on\n");
  EXPECT_EQ(d.Requests().back().params["args"], json::parse(R"({"name":"x","enable":true})"));

  r = RunToolAt(d, {"set", "--exit-preferred", "off"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(d.Requests().back().params, json::parse(R"({"preferred":""})"));
  EXPECT_EQ(r.out, "exit: on, трафик через туннель\nexit-preferred: auto\n");

  r = RunToolAt(d, {"set", "--exit", "on", "--dns=false"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto reqs = d.Requests();
  EXPECT_EQ(reqs[reqs.size() - 2].params, json::parse(R"({"on":true})"));
  EXPECT_EQ(reqs.back().params, json::parse(R"({"profile_dns":false})"));
  EXPECT_EQ(r.out, "exit: on, трафик через туннель\nexit-preferred: auto\ndns: false\nlan: true\n");

  r = RunToolAt(d, {"--json", "set", "--exit", "on", "--lan"});
  EXPECT_EQ(json::parse(r.out)["on"], true);
  EXPECT_EQ(json::parse(r.out)["profile_lan"], true);

  r = RunToolAt(d, {"set", "--node", "x", "--exit-preferred", "off", "--hard"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(d.Requests().back().params["args"],
            json::parse(R"({"node":"x","exit_preferred":"off","hard":true})"));
  EXPECT_EQ(r.out, "exit: on\nhard: true (локальный set узла будет отклоняться)\n");
}

}  // namespace
}  // namespace tarnvelle::cli
