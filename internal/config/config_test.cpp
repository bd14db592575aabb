#include "config/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "config/testing.h"

namespace tarnvelle::config {
namespace {

namespace fs = std::filesystem;

// Gives each test its own stand-in for "/" and its own home directory, and a clean environment
// for the variables the lookup reads.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override { ::unsetenv("TARNVELLE_T_KEY"); }
  void Write(const std::string& rel, const std::string& text) { tree_.Write(rel, text); }
  std::string Path(const std::string& rel) { return tree_ / rel; }

  testing::TestRoot tree_;
};

TEST_F(ConfigTest, FileFormat) {
  Write("f.conf",
        "A=1\n   # indented comment\n=x\nB\nC = two words = three \nA=2\nQ=\"quoted\"\n"
        "H=a#b\nE=\n\xC2\xA0U\xE2\x80\x83=\xE3\x80\x80v\xC2\x85\n");
  Set m = LoadFile(Path("f.conf"));
  Set want{{"A", "2"}, {"C", "two words = three"}, {"Q", "\"quoted\""}, {"H", "a#b"}, {"E", ""},
           {"U", "v"}};
  EXPECT_EQ(m, want);
}

// Bytes that only look like white space when decoded carelessly (overlong forms of a blank,
// bytes that start no UTF-8 sequence) are ordinary characters and stay in the value.
TEST_F(ConfigTest, InvalidUtf8IsNotTrimmed) {
  const std::string tails[] = {"\xC0\xA0",         "\xE0\x80\xA0", "\xF0\x80\x80\xA0",
                               "\xF8\x80\x80\xA0", "\xE0\x82\xA0", "\xC2"};
  for (const auto& tail : tails) {
    Set m = ParseText("A=v" + tail + "\n" + tail + "B=1\n");
    EXPECT_EQ(m.at("A"), "v" + tail);
    EXPECT_EQ(m.at(tail + "B"), "1");
  }
}

TEST_F(ConfigTest, WindowsLineEndsReadTheSame) {
  Write("unix.conf", "A=1\nB = x y\n# c\n");
  Write("dos.conf", "A=1\r\nB = x y\r\n# c\r\n");
  EXPECT_EQ(LoadFile(Path("unix.conf")), LoadFile(Path("dos.conf")));
  EXPECT_EQ(LoadFile(Path("dos.conf")).at("B"), "x y");
}

TEST_F(ConfigTest, UnreadableFilesAreEmpty) {
  EXPECT_TRUE(LoadFile(Path("missing.conf")).empty());
  EXPECT_TRUE(LoadFile(Path("home")).empty());  // a directory
}

TEST_F(ConfigTest, ServerFilesMergeInOrder) {
  Write("root/etc/tarnvelle.conf", "TARNVELLE_T_KEY=first\nTARNVELLE_T_ONLY1=a\nTARNVELLE_T_E=x\n");
  Write("root/etc/default/tarnvelle.conf",
        "TARNVELLE_T_KEY=second\nTARNVELLE_T_ONLY2=b\nTARNVELLE_T_E=\n");
  Set m = ServerLoad();
  EXPECT_EQ(m.at("TARNVELLE_T_KEY"), "second");
  EXPECT_EQ(m.at("TARNVELLE_T_ONLY1"), "a");
  EXPECT_EQ(m.at("TARNVELLE_T_ONLY2"), "b");
  EXPECT_EQ(m.at("TARNVELLE_T_E"), "");  // a later empty value still replaces
  EXPECT_EQ(Lookup("TARNVELLE_T_ONLY2", "d"), "b");
}

// Each row: what the environment, the server files and the client files hold for one key, and
// the value the lookup must give. nullptr means the source does not mention the key.
TEST_F(ConfigTest, LookupPrecedence) {
  struct Case {
    const char* why;
    const char* env;
    const char* server;
    const char* client;
    const char* want;
  } cases[] = {
      {"environment wins over every file", "x", "s", "c", "x"},
      {"empty environment is ignored", "", "s", "c", "s"},
      {"server before client", nullptr, "s", "c", "s"},
      {"empty server line falls through to client", nullptr, "", "c", "c"},
      {"empty everywhere gives the default", "", "", "", "def"},
      {"nothing anywhere gives the default", nullptr, nullptr, nullptr, "def"},
      {"client alone", nullptr, nullptr, "c", "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (c.env)
      ::setenv("TARNVELLE_T_KEY", c.env, 1);
    else
      ::unsetenv("TARNVELLE_T_KEY");
    Write("root/etc/tarnvelle.conf", c.server ? std::string("TARNVELLE_T_KEY=") + c.server : "");
    Write("home/.tarnvelle.conf", c.client ? std::string("TARNVELLE_T_KEY=") + c.client : "");
    EXPECT_EQ(Lookup("TARNVELLE_T_KEY", "def"), c.want);
    Set server = ServerLoad();
    std::string via_get = c.env && *c.env ? c.env : c.server && *c.server ? c.server : "def";
    EXPECT_EQ(Get(server, "TARNVELLE_T_KEY", "def"), via_get);
  }
}

TEST_F(ConfigTest, LookupRereadsChangedFiles) {
  Write("root/etc/tarnvelle.conf", "TARNVELLE_T_KEY=1\n");
  EXPECT_EQ(Lookup("TARNVELLE_T_KEY", ""), "1");
  Write("root/etc/tarnvelle.conf", "TARNVELLE_T_KEY=2\n");
  EXPECT_EQ(Lookup("TARNVELLE_T_KEY", ""), "2");
}

TEST_F(ConfigTest, ClientFiles) {
  Write("home/.tarnvelle.conf", "TARNVELLE_T_KEY=home\nTARNVELLE_T_A=1\n");
  Write("home/.config/tarnvelle/tarnvelle.conf", "TARNVELLE_T_KEY=xdg\n");
  EXPECT_EQ(ClientPaths(),
            (std::vector<std::string>{Path("home/.tarnvelle.conf"),
                                      Path("home/.config/tarnvelle/tarnvelle.conf")}));
  EXPECT_EQ(ClientLoad(), (Set{{"TARNVELLE_T_KEY", "xdg"}, {"TARNVELLE_T_A", "1"}}));

  // An explicit file replaces both home files; they are not read at all.
  Write("explicit.conf", "TARNVELLE_T_KEY=explicit\n");
  ::setenv("TARNVELLE_CONFIG", Path("explicit.conf").c_str(), 1);
  EXPECT_EQ(ClientPaths(), std::vector<std::string>{Path("explicit.conf")});
  EXPECT_EQ(ClientLoad(), (Set{{"TARNVELLE_T_KEY", "explicit"}}));

  // An empty TARNVELLE_CONFIG counts as unset.
  ::setenv("TARNVELLE_CONFIG", "", 1);
  EXPECT_EQ(ClientPaths().size(), 2u);

  ::unsetenv("TARNVELLE_CONFIG");
  ::unsetenv("HOME");
  EXPECT_TRUE(ClientPaths().empty());
  EXPECT_TRUE(ClientLoad().empty());
  ::setenv("HOME", "", 1);
  EXPECT_TRUE(ClientPaths().empty());
}

TEST_F(ConfigTest, PlatformChoice) {
  EXPECT_EQ(Platform(), "linux");
  EXPECT_EQ(ServerPaths(), (std::vector<std::string>{Path("root/etc/tarnvelle.conf"),
                                                     Path("root/etc/default/tarnvelle.conf")}));
  EXPECT_EQ(DefaultConfigPath(), "/etc/tarnvelle.conf");
  EXPECT_EQ(DefaultDataDir(), "/var/lib/tarnvelled");

  fs::create_directories(tree_.path() / "root/etc/openwrt_release");  // any kind of file counts
  EXPECT_EQ(Platform(), "openwrt");

  ::setenv("OSTYPE", "Darwin", 1);  // the test is case-sensitive
  EXPECT_FALSE(IsDarwin());
  EXPECT_EQ(Platform(), "openwrt");

  ::setenv("OSTYPE", "darwin", 1);
  EXPECT_TRUE(IsDarwin());
  EXPECT_EQ(Platform(), "macos");
  EXPECT_EQ(ServerPaths(), std::vector<std::string>{Path("root/usr/local/etc/tarnvelle.conf")});
  EXPECT_EQ(DefaultConfigPath(), "/usr/local/etc/tarnvelle.conf");
  EXPECT_EQ(DefaultDataDir(), "/usr/local/var/tarnvelled");

  // On macOS the Linux files are not read.
  Write("root/etc/tarnvelle.conf", "TARNVELLE_T_KEY=linux\n");
  Write("root/usr/local/etc/tarnvelle.conf", "TARNVELLE_T_KEY=mac\n");
  EXPECT_EQ(Lookup("TARNVELLE_T_KEY", ""), "mac");
}

TEST(ParseIntTest, WholeDecimalsOnly) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-3", -3},
      {"+3", 3},
      {"007", 7},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"+-3", std::nullopt},
      {"3.0", std::nullopt},
      {" 3", std::nullopt},
      {"3 ", std::nullopt},
      {"0x10", std::nullopt},
      {"9223372036854775807", INT64_MAX},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.in), c.want) << '"' << c.in << '"';
}

}  // namespace
}  // namespace tarnvelle::config
