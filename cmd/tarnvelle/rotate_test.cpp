// identity and obfuscation commands against the daemon stand-in.
#include <gtest/gtest.h>

#include "fake_daemon_test.h"

namespace tarnvelle::cli {
namespace {

TEST(RotateCommands, IdentityAndObfuscationRotate) {
  FakeDaemon d;
  d.Answer("identity_rotate", R"({"ok":true,"msg":"ротация выполнена"})");
  d.Answer("forward_admin/ObfuscationRotate", R"({"ok":true,"epoch":7,"staged":0,"required":3})");
  auto r = RunToolAt(d, {"--cluster", "lab", "identity", "rotate"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "identity: ротация выполнена\n");
  EXPECT_FALSE(d.Requests().back().params.contains("__cluster"));
  EXPECT_EQ(RunToolAt(d, {"--json", "identity", "rotate"}).out,
            "{\"msg\":\"ротация выполнена\",\"ok\":true}\n");
  d.Answer("identity_rotate", R"({"ok":true})");
  EXPECT_EQ(RunToolAt(d, {"identity", "rotate"}).out, "identity: \n");

  const std::string lines =
      "ротация обфускации: prepare отправлен (epoch=7, required=3)\n"
      "состояние — tarnvelle obfuscation status\n";
  EXPECT_EQ(RunToolAt(d, {"obfuscation", "rotate", "awg0"}).out, lines);
  EXPECT_EQ(d.Requests().back().params["args"], nlohmann::json::parse(R"({"iface":"awg0"})"));
  EXPECT_EQ(RunToolAt(d, {"obfuscation", "rotate"}).out, lines);
  EXPECT_EQ(d.Requests().back().params["args"], nlohmann::json::object());

  d.Refuse("identity_rotate",
           "identity_rotate: ротация identity — команда спицы, не поддерживается на хабе");
  r = RunToolAt(d, {"identity", "rotate"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err,
            "identity_rotate: ротация identity — команда спицы, не поддерживается на хабе\n");
}

TEST(RotateCommands, ObfuscationStatusLines) {
  FakeDaemon d;
  d.Answer("forward_admin/ObfuscationStatus", R"({"state":"idle","epoch":7})");
  EXPECT_EQ(RunToolAt(d, {"obfuscation", "status"}).out,
            "обфускация: idle | epoch=7 → 0 | stage 0/0, пропущено 0 (откат через 0с)\n");
  d.Answer("forward_admin/ObfuscationStatus", R"({"state":"preparing","epoch":7,"epoch_pending":8,
      "required":3,"staged":1,"skipped":1,"deadline_in":-1,"pending_nodes":[
        {"name":"s1","staged":true,"skipped":true,"reason":"offline","last_seen":0},
        {"name":"abcdefghijklmnopqrstuvwxy","staged":true,"reason":""},
        {"name":"узелсеверо","reason":"waiting stage"}, 3]})");
  EXPECT_EQ(RunToolAt(d, {"obfuscation", "status"}).out,
            "обфускация: preparing | epoch=7 → 8 | stage 1/3, пропущено 1\n"
            "  [skip] s1                   offline (последний heartbeat: -)\n"
            "  [  ok] abcdefghijklmnopqrstuvwxy  (последний heartbeat: -)\n"
            "  [    ] узелсеверо           waiting stage (последний heartbeat: -)\n"
            "  [    ]                       (последний heartbeat: -)\n");
}

}  // namespace
}  // namespace tarnvelle::cli
