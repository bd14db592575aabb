// Profile directories on a real temporary data directory.
#include "server/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "base/text.h"
#include "config/testing.h"
#include "server/subnets.h"

namespace tarnvelle::server {
namespace {

namespace fs = std::filesystem;

class DataDir : public ::testing::Test {
 protected:
  std::string data() const { return dir_.string(); }
  fs::path cluster(const std::string& name) const { return dir_ / "clusters" / name; }
  void Touch(const fs::path& p) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "";
  }

  config::testing::TempDir tmp_;
  const fs::path dir_ = tmp_.path();
};

TEST(NameRule, AcceptsOnlyOnePathElementOfSafeBytes) {
  struct Case {
    std::string name;
    bool valid;
    bool profile;
  } cases[] = {
      {"alpha", true, true},
      {"A-b_c.9", true, true},
      {std::string(kMaxNameLen, 'x'), true, true},
      {std::string(kMaxNameLen + 1, 'x'), false, false},
      {"default", true, false},
      {"", false, false},
      {".", false, false},
      {"..", false, false},
      {"a/b", false, false},
      {"a=b", false, false},
      {"a\nb", false, false},
      {"a b", false, false},
      {std::string("a\0b", 3), false, false},
      {"a\x7f", false, false},
      {"\xd0\xb0", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ValidName(c.name), c.valid) << base::Quote(c.name);
    EXPECT_EQ(ValidProfileName(c.name), c.profile) << base::Quote(c.name);
  }
}

TEST_F(DataDir, ServerDirNeedsARegularStoreAndNoFullSpokeSet) {
  const struct {
    const char* why;
    std::vector<const char*> files;
    bool server;
  } cases[] = {
      {"a store alone", {"state.db"}, true},
      {"a store with two of the spoke files", {"state.db", "server.addr", "node.name"}, true},
      {"a store with all three spoke files is a spoke",
       {"state.db", "server.addr", "node.name", "iface"},
       false},
      {"spoke files without a store", {"server.addr", "node.name", "iface"}, false},
      {"nothing", {}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    const fs::path dir = cluster("c" + std::to_string(n++));
    fs::create_directories(dir);
    for (const char* f : c.files) Touch(dir / f);
    EXPECT_EQ(IsServerDir(dir.string()), c.server) << c.why;
  }
  fs::create_directories(cluster("dirdb") / "state.db");
  EXPECT_FALSE(IsServerDir(cluster("dirdb").string())) << "a store that is a directory";
}

TEST_F(DataDir, DiscoverKeepsServerProfilesInNameOrder) {
  EXPECT_TRUE(Discover(data())->empty());  // no "clusters" at all
  for (auto name : {"gamma", "alpha", "beta"}) Touch(cluster(name) / "state.db");
  // A spoke directory, even with a store; a store that is a directory; a left profile; a plain
  // file and a link inside "clusters".
  for (auto f : {"state.db", "server.addr", "node.name", "iface"}) Touch(cluster("spoke") / f);
  fs::create_directories(cluster("dirdb") / "state.db");
  Touch(cluster("gone") / "state.db");
  ASSERT_TRUE(MarkLeft(cluster("gone").string()));
  Touch(dir_ / "clusters" / "file");
  fs::create_directory_symlink(cluster("alpha"), cluster("link"));

  auto got = Discover(data());
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> names;
  for (const auto& p : *got) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "gamma"}));
  EXPECT_EQ((*got)[0].Dir, cluster("alpha").string());
  EXPECT_EQ((*got)[0].DataDir(), data());
  EXPECT_EQ((*got)[0].StateDB(), (cluster("alpha") / "state.db").string());
  EXPECT_EQ((*got)[0].String(), "alpha(" + cluster("alpha").string() + ")");
}

TEST_F(DataDir, CreateMakesReusesOrRefuses) {
  auto made = Create(data(), "alpha");
  ASSERT_TRUE(made) << made.error().text();
  struct stat st;
  ASSERT_EQ(::stat(made->Dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
  // The empty directory just made is no server profile yet.
  auto again = Create(data(), "alpha");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "server: профиль \"alpha\" уже существует");

  // A left server profile is reused with its state; "left" goes away.
  Touch(cluster("beta") / "state.db");
  std::ofstream(cluster("beta") / "state.db") << "old";
  ASSERT_TRUE(MarkLeft(cluster("beta").string()));
  ASSERT_EQ(::stat((cluster("beta") / "left").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto reused = Create(data(), "beta");
  ASSERT_TRUE(reused) << reused.error().text();
  EXPECT_FALSE(IsLeft(reused->Dir));
  EXPECT_EQ(fs::file_size(cluster("beta") / "state.db"), 3u);

  for (auto f : {"state.db", "server.addr", "node.name", "iface"}) Touch(cluster("spoke") / f);
  EXPECT_FALSE(Create(data(), "spoke"));
  fs::create_directory_symlink(cluster("beta"), cluster("link"));
  EXPECT_FALSE(Create(data(), "link"));
}

TEST_F(DataDir, CreateRefusesNamesBeforeTouchingTheDisk) {
  for (std::string name : {"default", "..", ".", "a/b", "", "x\ny"}) {
    auto r = Create(data(), name);
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().text(),
              "server: имя кластера " + base::Quote(name) + " недопустимо для профиля");
  }
  EXPECT_FALSE(fs::exists(dir_ / "clusters"));
}

TEST(ServerSubnets, ConflictsSkipTheNamedClusterAndUnparsableText) {
  const std::string a = "subnets-a-" + std::to_string(getpid());
  const std::string b = "subnets-b-" + std::to_string(getpid());
  AddServerSubnet(a, "10.77.0.0/24");
  EXPECT_TRUE(SubnetConflicts("10.77.0.128/25", ""));
  EXPECT_FALSE(SubnetConflicts("10.77.0.128/25", a));
  EXPECT_FALSE(SubnetConflicts("10.78.0.0/24", ""));
  EXPECT_FALSE(SubnetConflicts("not-a-cidr", ""));
  SetSpokeSubnetSource([&] {
    return std::vector<std::pair<std::string, std::string>>{{b, "10.78.0.0/16"}};
  });
  EXPECT_TRUE(SubnetConflicts("10.78.5.0/24", a));
  SetSpokeSubnetSource(nullptr);
  RemoveServerSubnet(a);
  EXPECT_FALSE(SubnetConflicts("10.77.0.0/24", ""));
}

}  // namespace
}  // namespace tarnvelle::server
