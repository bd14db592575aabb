// Node settings over a real state store: a node's own changes, the administrator's and their hard
// locks.
#include <gtest/gtest.h>

#include "api/admin_fixture_test.h"
#include "db/node_settings.h"

namespace tarnvelle::api {
namespace {

using namespace admin_testing;

TEST_F(AdminTest, SettingsWithHardLocks) {
  Put(store(), NodeRec("s2", "spoke", ""));
  CallInfo spoke = CallerOf(spoke_id_);
  CallInfo hub = CallerOf(hub_id_);
  v1::SetSelfSettingsRequest self;
  self.set_node_id("s2");  // ignored for a spoke
  self.set_profile_dns(false);
  ASSERT_TRUE(admin().SetSelfSettings(spoke, self));
  EXPECT_FALSE(
      db::ParseNodeSettings(store().GetNode("s1")->NodeSettings)->AppliedValues().ProfileDns);
  EXPECT_TRUE(
      db::ParseNodeSettings(store().GetNode("s2")->NodeSettings)->AppliedValues().ProfileDns);
  ASSERT_TRUE(admin().SetSelfSettings(hub, self)) << "a hub acts on the named node";
  EXPECT_FALSE(
      db::ParseNodeSettings(store().GetNode("s2")->NodeSettings)->AppliedValues().ProfileDns);

  struct {
    std::optional<std::string> exit_use, exit_preferred;
    std::string want;
  } values[] = {
      {"ON", {}, "set: exit_use: ожидалось on|off (пусто = сброс)"},
      {"yes", {}, "set: exit_use: ожидалось on|off (пусто = сброс)"},
      {"", {}, "ok"},
      {{}, "c1/x", "ok"},
      {{}, "c1/x/y", "ok"},
      {{}, "c1/", "set: exit_preferred: ожидалось <cluster>/<name> или пусто (сброс)"},
      {{}, "/x", "set: exit_preferred: ожидалось <cluster>/<name> или пусто (сброс)"},
      {{}, "x", "set: exit_preferred: ожидалось <cluster>/<name> или пусто (сброс)"},
  };
  for (const auto& v : values) {
    v1::SetSelfSettingsRequest r;
    if (v.exit_use) r.set_exit_use(*v.exit_use);
    if (v.exit_preferred) r.set_exit_preferred(*v.exit_preferred);
    EXPECT_EQ(ErrText(admin().SetSelfSettings(spoke, r)), v.want)
        << v.exit_use.value_or("-") << " " << v.exit_preferred.value_or("-");
  }
  EXPECT_EQ(splitPoolKey("c1/x/y").second, "x/y");

  // The administrator locks exit_use; the node's own change fails whole.
  v1::SetNodeSettingsRequest adm;
  adm.set_node("s1");
  adm.set_exit_use("off");
  adm.set_hard(true);
  auto locked = admin().AdminSetNodeSettingsLocal(adm);
  ASSERT_TRUE(locked);
  EXPECT_TRUE(locked->hard());
  EXPECT_EQ(locked->exit_use(), "off");
  v1::SetSelfSettingsRequest mine;
  mine.set_exit_use("on");
  mine.set_profile_lan(false);
  EXPECT_EQ(ErrText(admin().SetSelfSettings(spoke, mine)),
            "exit_use: параметр задан админом (hard) — локальный set отклонён; снять может "
            "только админ");
  EXPECT_TRUE(
      db::ParseNodeSettings(store().GetNode("s1")->NodeSettings)->AppliedValues().ProfileLan);

  v1::SetNodeSettingsRequest clear;
  clear.set_node("s1");
  clear.set_clear_hard(true);
  auto cleared = admin().AdminSetNodeSettingsLocal(clear);
  ASSERT_TRUE(cleared);
  EXPECT_FALSE(cleared->hard());
  EXPECT_EQ(cleared->exit_use(), "off") << "clearing keeps the values";
  EXPECT_TRUE(admin().SetSelfSettings(spoke, mine));

  // The administrator RPC checks its caller; the local worker needs a node and a quorum.
  EXPECT_EQ(ErrText(admin().SetNodeSettings(spoke, adm)),
            R"(spki: узел "s1" (role=spoke) не админ (нужен hub или PAT))");
  EXPECT_EQ(ErrText(admin().AdminSetNodeSettingsLocal(v1::SetNodeSettingsRequest())),
            "set: нужен node");
  host().SetRaft(std::make_shared<FakeRaft>(&store(), "h1", false, ""));
  EXPECT_EQ(ErrText(admin().AdminSetNodeSettingsLocal(adm)),
            "set: нет лидера кластера (кворум потерян)");
  EXPECT_EQ(ErrText(admin().SetSelfSettings(spoke, mine)),
            "set: нет лидера кластера (кворум потерян)");
}

// A server acts on the node it names only while its record is enabled and in the cluster; its own
// settings stay its own to change.
TEST_F(AdminTest, OnlyAnEnabledCurrentServerSetsAnotherNodesSettings) {
  auto profileDns = [&](const std::string& name) {
    return db::ParseNodeSettings(store().GetNode(name)->NodeSettings)->AppliedValues().ProfileDns;
  };
  for (const std::string state : {"removed", "disabled", "enabled"}) {
    SCOPED_TRACE(state);
    const bool accepted = state == "enabled";
    Put(store(), NodeRec("s2", "spoke", "10.77.0.6/16"));
    db::Node h1 = *store().GetNode("h1");
    h1.Enabled = state != "disabled";
    h1.Removed = state == "removed";
    h1.NodeSettings = "";
    Put(store(), h1);

    v1::SetSelfSettingsRequest req;
    req.set_node_id("s2");
    req.set_profile_dns(false);
    auto got = admin().SetSelfSettings(CallerOf(hub_id_), req);
    EXPECT_EQ(ErrText(got), accepted ? "ok"
                                     : R"(set: узел "h1" отключён или удалён и не меняет )"
                                       R"(настройки за "s2")");
    EXPECT_EQ(profileDns("s2"), !accepted);

    req.set_node_id("h1");
    EXPECT_EQ(ErrText(admin().SetSelfSettings(CallerOf(hub_id_), req)), "ok");
    EXPECT_FALSE(profileDns("h1"));
  }
}

}  // namespace
}  // namespace tarnvelle::api
