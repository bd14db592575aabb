// The service command below a test root, with systemctl and launchctl recorded instead of run.
#include "service.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "config/config.h"
#include "config/testing.h"
#include "maint_testing.h"

namespace tarnvelle::daemon {
namespace {

namespace fs = std::filesystem;
using testing::Argv;

int Mode(const fs::path& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

class ServiceTest : public testing::MaintTest {
 protected:
  void SetUp() override {
    // The program the unit starts.
    root_.Write("root/usr/local/bin/tarnvelled", "#!/bin/true\n");
    fs::permissions(root_.path() / "root/usr/local/bin/tarnvelled", fs::perms(0755));
    // The service managers' own directories, which every host has.
    fs::create_directories(Root() / "etc/systemd/system");
    fs::create_directories(Root() / "Library/LaunchDaemons");
  }
  ::testing::AssertionResult Service(const Argv& args) { return Check(RunService(args, runner_)); }
};

TEST_F(ServiceTest, InstallWritesUnitConfigAndDataDirThenEnables) {
  ASSERT_TRUE(Service({"install", "--network", "10.1.0.0/16"}));

  const fs::path unit = Root() / "etc/systemd/system/tarnvelle.service";
  EXPECT_EQ(config::testing::TempDir::Read(unit), svcUnitText("/var/lib/tarnvelled"));
  EXPECT_EQ(Mode(unit), 0644);
  EXPECT_EQ(Mode(Root() / "etc/tarnvelle.conf"), 0600);
  EXPECT_EQ(Mode(Root() / "var/lib/tarnvelled"), 0750);
  EXPECT_EQ(runner_.Calls("systemctl"),
            (std::vector<Argv>{{"daemon-reload"}, {"enable", "--now", "tarnvelle.service"}}));
  EXPECT_TRUE(log_.Has("service: конфиг /etc/tarnvelle.conf записан"));
  EXPECT_TRUE(log_.Has("service: юнит /etc/systemd/system/tarnvelle.service записан"));
  EXPECT_TRUE(log_.Has("service: профиль node установлен (tarnvelle)"));

  // The written configuration is what the daemon reads at its next start.
  config::Set cfg = config::ServerLoad();
  EXPECT_EQ(cfg["TARNVELLE_WG_SUBNET"], "10.1.0.0/16");
  EXPECT_EQ(cfg["TARNVELLE_LISTEN"], ":9443");
  EXPECT_EQ(cfg["TARNVELLE_RAFT_LISTEN"], ":9443");
  EXPECT_EQ(cfg["TARNVELLE_DATAPLANE"], "kernel");
  EXPECT_EQ(cfg["TARNVELLE_UFW"], "auto");
  EXPECT_EQ(cfg["TARNVELLE_DATA_DIR"], "/var/lib/tarnvelled");
  EXPECT_EQ(cfg["TARNVELLE_LOG_FILE"], "0");
  EXPECT_EQ(cfg["TARNVELLE_HUB_PORT_BASE"], "51830");
  EXPECT_EQ(cfg.count("TARNVELLE_HUB_IP"), 1u);
  EXPECT_EQ(cfg.size(), 12u);
}

TEST_F(ServiceTest, SystemdAcceptsTheUnit) {
  const char* analyze = "/usr/bin/systemd-analyze";
  if (::access(analyze, X_OK) != 0) GTEST_SKIP() << analyze << " is not installed";
  fs::path system_units = fs::exists("/usr/lib/systemd/system/basic.target")
                              ? fs::path("/usr/lib/systemd/system")
                              : fs::path("/lib/systemd/system");
  if (!fs::exists(system_units / "multi-user.target"))
    GTEST_SKIP() << "no systemd unit files on this host";
  fs::create_directories(Root() / "usr/lib/systemd/system");
  fs::copy(system_units, Root() / "usr/lib/systemd/system",
           fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  ASSERT_TRUE(Service({"install"}));

  auto r = base::SystemRunner().Run(
      base::Command{{analyze, "verify", "--root=" + Root().string(), "tarnvelle.service"}});
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
  EXPECT_EQ(r->err, "") << "systemd warns about the unit";
}

TEST_F(ServiceTest, SecondInstallRefusedUntilRemoved) {
  root_.Write("root/etc/tarnvelle.conf", "TARNVELLE_WG_SUBNET=10.5.0.0/24\n");
  fs::create_directories(Root() / "var/lib/tarnvelled");
  fs::permissions(Root() / "var/lib/tarnvelled", fs::perms(0755));
  ASSERT_TRUE(Service({"install", "--network", "10.1.0.0/16"}));
  EXPECT_EQ(Mode(Root() / "var/lib/tarnvelled"), 0755)
      << "an existing data directory keeps its mode";
  // An existing configuration file is the administrator's: it stays as it was.
  EXPECT_EQ(config::testing::TempDir::Read(Root() / "etc/tarnvelle.conf"),
            "TARNVELLE_WG_SUBNET=10.5.0.0/24\n");
  EXPECT_TRUE(log_.Has("service: конфиг /etc/tarnvelle.conf уже есть — не перезаписываю"));

  ASSERT_FALSE(Service({"install"}));
  EXPECT_EQ(last_error_,
            "service: юнит tarnvelle.service уже установлен — удалите его (tarnvelled service "
            "remove)");

  runner_.argvs.clear();
  ASSERT_TRUE(Service({"remove"}));
  EXPECT_EQ(runner_.Calls("systemctl"),
            (std::vector<Argv>{{"disable", "--now", "tarnvelle.service"}, {"daemon-reload"}}));
  EXPECT_FALSE(fs::exists(Root() / "etc/systemd/system/tarnvelle.service"));
  EXPECT_TRUE(fs::exists(Root() / "etc/tarnvelle.conf")) << "remove without --config keeps it";
  EXPECT_TRUE(fs::exists(Root() / "var/lib/tarnvelled")) << "the data directory is never touched";
  ASSERT_TRUE(Service({"install", "--no-config"}));

  ASSERT_TRUE(Service({"remove", "--config"}));
  EXPECT_FALSE(fs::exists(Root() / "etc/tarnvelle.conf"));
  EXPECT_TRUE(log_.Has("service: конфиг /etc/tarnvelle.conf удалён"));
}

TEST_F(ServiceTest, EnableAndDisableDriveSystemctl) {
  struct Case {
    const char* sub;
    Argv systemctl;
    const char* log;
  } cases[] = {
      {"enable", {"enable", "--now", "tarnvelle.service"}, "service: tarnvelle включён"},
      {"disable", {"disable", "--now", "tarnvelle.service"}, "service: tarnvelle выключен"},
  };
  for (const auto& c : cases) {
    runner_.argvs.clear();
    ASSERT_TRUE(Service({c.sub})) << c.sub;
    EXPECT_EQ(runner_.Calls("systemctl"), std::vector<Argv>{c.systemctl}) << c.sub;
    EXPECT_TRUE(log_.Has(c.log)) << c.sub;
    // --now waits for the daemon's stop, which may take the unit's whole TimeoutStopSec.
    Argv call = c.systemctl;
    call.insert(call.begin(), "systemctl");
    EXPECT_GT(runner_.LimitOf(call), std::chrono::seconds(30)) << c.sub;
  }
  // A refused call is the command's failure, with the tool's exit status.
  runner_.answer = [](const Argv&) { return testing::Exit(1); };
  ASSERT_FALSE(Service({"enable"}));
  EXPECT_EQ(last_error_, "systemctl enable --now tarnvelle.service: exit status 1");
}

TEST_F(ServiceTest, MissingProgramFailsInstallAfterTheConfig) {
  fs::remove(Root() / "usr/local/bin/tarnvelled");
  ASSERT_FALSE(Service({"install"}));
  EXPECT_NE(last_error_.find("service: бинарь /usr/local/bin/tarnvelled не найден — install "
                             "должен идти из установленного пути ("),
            std::string::npos)
      << last_error_;
  EXPECT_FALSE(fs::exists(Root() / "etc/systemd/system/tarnvelle.service"));
  EXPECT_TRUE(fs::exists(Root() / "etc/tarnvelle.conf"));
  EXPECT_TRUE(runner_.argvs.empty());
}

TEST_F(ServiceTest, MacOSGetsALaunchdPropertyList) {
  ::setenv("OSTYPE", "darwin", 1);
  ::setenv("TARNVELLE_DATA_DIR", "/opt/tv data", 1);
  ASSERT_TRUE(Service({"install"}));
  EXPECT_EQ(runner_.Calls("launchctl"),
            (std::vector<Argv>{{"bootout", "system/tarnvelle"},
                               {"bootstrap", "system", "/Library/LaunchDaemons/tarnvelle.plist"}}));

  const fs::path plist = Root() / "Library/LaunchDaemons/tarnvelle.plist";
  ASSERT_TRUE(fs::exists(plist));
  if (::access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "/usr/bin/python3 is missing";
  auto r = base::SystemRunner().Run(base::Command{
      {"/usr/bin/python3", "-c",
       "import plistlib,sys,json; print(json.dumps(plistlib.load(open(sys.argv[1],'rb')), "
       "sort_keys=True))",
       plist.string()}});
  ASSERT_TRUE(r && r->ok()) << (r ? r->err : r.error().text());
  const std::string log = "/opt/tv data/tarnvelle.log";
  const std::string want =
      R"({"EnvironmentVariables": {"OSTYPE": "darwin", "TARNVELLE_CONFIG": )"
      R"("/usr/local/etc/tarnvelle.conf"}, "KeepAlive": true, "Label": "tarnvelle", )"
      R"("ProgramArguments": [")" +
      svcBinPath() + R"(", "serve"], "RunAtLoad": true, "StandardErrorPath": ")" + log +
      R"(", "StandardOutPath": ")" + log + R"(", "WorkingDirectory": "/opt/tv data"})" + "\n";
  EXPECT_EQ(r->out, want);

  config::Set cfg = config::LoadFile((Root() / "usr/local/etc/tarnvelle.conf").string());
  EXPECT_EQ(cfg["TARNVELLE_DATAPLANE"], "userspace");
  EXPECT_EQ(cfg["TARNVELLE_LOG_FILE"], "1");
  EXPECT_EQ(cfg.count("TARNVELLE_UFW"), 0u);
  // The built-in default, whatever the environment says.
  EXPECT_EQ(cfg["TARNVELLE_DATA_DIR"], "/usr/local/var/tarnvelled");
}

// Command lines that end before anything is touched, run through the real program.
TEST(ServiceCommandLine, UsageAndConflictsEndTheProcess) {
  struct Case {
    Argv args;
    int status;
    const char* text;  // in standard output (the fatal line) or standard error (option errors)
  } cases[] = {
      {{"service"}, 1, "использование: tarnvelled service install|enable|disable|remove"},
      {{"service", "start"}, 1, R"(неизвестная подкоманда \"start\")"},
      // Options come after the sub-command: the first argument is always the word.
      {{"service", "--no-config", "install"}, 1, R"(неизвестная подкоманда \"--no-config\")"},
      {{"service", "enable", "--network", "10.1.0.0/16", "--no-config"},
       1,
       "--network задаёт подсеть в умолчальном конфиге — с --no-config он не пишется"},
      // A value that would add lines to the configuration file.
      {{"service", "install", "--network=10.0.0.0/8\nTARNVELLE_DATA_DIR=/"},
       1,
       "service: --network: cluster config: TARNVELLE_WG_SUBNET: невалидная подсеть"},
      {{"service", "install", "--bogus"}, 2, "flag provided but not defined: -bogus"},
      {{"service", "install", "-h"}, 0, "Usage of service install:"},
  };
  for (const auto& c : cases) {
    base::Command cmd{{"/usr/bin/env", "OSTYPE=linux", "TARNVELLE_LOG_FILE=0", TARNVELLED_BIN}};
    cmd.argv.insert(cmd.argv.end(), c.args.begin(), c.args.end());
    auto r = base::SystemRunner().Run(cmd);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->exit_code, c.status) << c.args.back() << ": " << r->out << r->err;
    EXPECT_NE((r->out + r->err).find(c.text), std::string::npos)
        << c.args.back() << ": " << r->out << r->err;
  }
}

}  // namespace
}  // namespace tarnvelle::daemon
