/*
 * Exercises both split DNS back ends while leaving the host's own resolver settings alone. The
 * dnsmasq one gets a throwaway directory and a restart callback that counts its calls, so it is
 * judged by the files written, the restarts made and the status returned. The resolvectl one and
 * the default restart get a recording runner and are judged by the command lines they issue. One
 * test runs the real dnsmasq, just to check the syntax of the drop-in files.
 */
#include "dns/splitdns.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "dataplane/host_testing.h"

namespace tarnvelle::dns {
namespace {

namespace fs = std::filesystem;
using dataplane::testing::RecordingRunner;

class SplitDnsmasq : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at once apart; the removal below clears what an
    // earlier process with the same id may have left.
    dir_ = fs::temp_directory_path() / ("tv-splitdns-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    // Named but not created, so the tests can see that Apply makes the directory itself and that a
    // refused call leaves none behind.
    conf_ = (dir_ / "conf.d").string();
    // The callback reads restart_result_ when it is called, so a test can change the outcome after
    // dns_ was built.
    dns_ = NewDnsmasq(conf_, [this] {
      ++restarts_;
      return restart_result_;
    });
  }
  void TearDown() override { fs::remove_all(dir_); }
  // A missing file reads as an empty string, so absence has to be checked with fs::exists.
  std::string Read(const std::string& name) {
    std::ifstream in(fs::path(conf_) / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  fs::path dir_;
  std::string conf_;
  int restarts_ = 0;
  base::Status restart_result_ = base::Ok();
  std::unique_ptr<SplitDNS> dns_;
};

TEST_F(SplitDnsmasq, WritesOnceRestartsOnceAndRewritesOnChange) {
  ASSERT_TRUE(dns_->Apply("tv0", "cluster.example", "10.99.0.1"));
  ASSERT_TRUE(dns_->Apply("tv0", "cluster.example", "10.99.0.1"));
  // The second call found the same content in place and skipped the restart.
  EXPECT_EQ(restarts_, 1);
  EXPECT_EQ(Read("tarnvelle-cluster.example.conf"), "server=/cluster.example/10.99.0.1\n");
  ASSERT_TRUE(dns_->Apply("tv0", "cluster.example", "10.99.0.2"));
  EXPECT_EQ(restarts_, 2);
  EXPECT_EQ(Read("tarnvelle-cluster.example.conf"), "server=/cluster.example/10.99.0.2\n");
  EXPECT_FALSE(fs::exists(fs::path(conf_) / "tarnvelle-cluster.example.conf.tmp"));

  ASSERT_TRUE(dns_->Remove("tv0", "cluster.example"));
  EXPECT_EQ(restarts_, 3);
  EXPECT_FALSE(fs::exists(fs::path(conf_) / "tarnvelle-cluster.example.conf"));
  // Removing a zone that has no file succeeds and leaves dnsmasq running undisturbed.
  ASSERT_TRUE(dns_->Remove("tv0", "cluster.example"));
  EXPECT_EQ(restarts_, 3);

  // An empty zone or server is not an error: the call succeeds and restarts nothing.
  EXPECT_TRUE(dns_->Apply("tv0", "", "10.99.0.1"));
  EXPECT_TRUE(dns_->Apply("tv0", "cluster.example", ""));
  EXPECT_EQ(restarts_, 3);
  restart_result_ = base::Fail("split-dns: рестарт dnsmasq не удался (systemctl и /etc/init.d)");
  EXPECT_FALSE(dns_->Apply("tv0", "other.example", "10.99.0.1"));
  // The file is written, but dnsmasq never read it: the same call tries the restart again
  // instead of succeeding on the unchanged file, and stops once one went through.
  EXPECT_FALSE(dns_->Apply("tv0", "other.example", "10.99.0.1"));
  // Three restarts from before plus the two failed attempts, which count because the callback
  // increments first and returns its result after.
  EXPECT_EQ(restarts_, 5);
  restart_result_ = base::Ok();
  EXPECT_TRUE(dns_->Apply("tv0", "other.example", "10.99.0.1"));
  EXPECT_TRUE(dns_->Apply("tv0", "other.example", "10.99.0.1"));
  EXPECT_EQ(restarts_, 6);
}

// A line feed or a path in the zone or the server would add a directive of its own or write
// elsewhere: such values write nothing and restart nothing.
TEST_F(SplitDnsmasq, HostileZoneOrServerWritesNothing) {
  // The rows cover a line feed in either value, path separators in the zone, a port suffix or a
  // host name where an IP literal is required, and a label that starts with a hyphen.
  struct Case {
    const char *zone, *server;
  } cases[] = {
      {"cluster.example\ndhcp-script=/tmp/x", "10.99.0.1"},
      {"cluster.example", "10.99.0.1\nconf-file=/tmp/x"},
      {"../../etc/evil", "10.99.0.1"},
      {"a/b", "10.99.0.1"},
      {"cluster.example", "10.99.0.1#53"},
      {"cluster.example", "ns.example"},
      {"-x.example", "10.99.0.1"},
  };
  for (const auto& c : cases) EXPECT_FALSE(dns_->Apply("tv0", c.zone, c.server)) << c.zone;
  EXPECT_EQ(restarts_, 0);
  // Not even the directory exists, so the values are refused before anything is created.
  EXPECT_FALSE(fs::exists(conf_));
}

// Links are planted under both the temporary and the final name, so writing through either one
// would change the victim file.
TEST_F(SplitDnsmasq, NoLinkIsFollowed) {
  fs::create_directories(conf_);
  const fs::path victim = dir_ / "victim";
  std::ofstream(victim) << "keep\n";
  fs::create_symlink(victim, fs::path(conf_) / "tarnvelle-cluster.example.conf.tmp");
  fs::create_symlink(victim, fs::path(conf_) / "tarnvelle-cluster.example.conf");
  ASSERT_TRUE(dns_->Apply("tv0", "cluster.example", "10.99.0.1"));
  std::ifstream in(victim);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "keep\n");
  // Needed besides the content check below, because Read would follow a link and find the right
  // text behind it.
  EXPECT_FALSE(fs::is_symlink(fs::path(conf_) / "tarnvelle-cluster.example.conf"));
  EXPECT_EQ(Read("tarnvelle-cluster.example.conf"), "server=/cluster.example/10.99.0.1\n");
}

TEST_F(SplitDnsmasq, DropInPassesDnsmasqTest) {
  if (!base::FindTool("dnsmasq", base::kSbinDirs))
    GTEST_SKIP() << "dnsmasq is not installed (dnsmasq-base, in scripts/install-deps)";
  ASSERT_TRUE(dns_->Apply("tv0", "cluster.example", "10.99.0.1"));
  ASSERT_TRUE(dns_->Apply("tv0", "v6.example", "fd00::53"));
  for (const char* file : {"tarnvelle-cluster.example.conf", "tarnvelle-v6.example.conf"}) {
    auto r = base::SystemRunner().Run(
        {.argv = {"dnsmasq", "--test", "--conf-file=" + (fs::path(conf_) / file).string()},
         .dirs = base::kSbinDirs});
    // The result itself says whether the program could be run; r->ok() says whether dnsmasq
    // accepted the file.
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_TRUE(r->ok()) << file << ": " << r->err;
  }
  // The check itself refuses a broken line, so the pass above means something.
  std::ofstream(fs::path(conf_) / "broken.conf") << "server=/x/10.99.0.1\nno-such-option\n";
  // The temporary stream above closes at the end of its statement, so the whole file is on disk
  // before dnsmasq reads it.
  auto r = base::SystemRunner().Run(
      {.argv = {"dnsmasq", "--test", "--conf-file=" + (fs::path(conf_) / "broken.conf").string()},
       .dirs = base::kSbinDirs});
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->ok());
}

TEST_F(SplitDnsmasq, EnvironmentDirectoryWinsWhenNoneIsGiven) {
  const std::string env_dir = (dir_ / "from-env").string();
  ::setenv("TARNVELLE_DNSMASQ_CONF_DIR", env_dir.c_str(), 1);
  // The variable is unset again before Apply, so this passes only if the directory is settled at
  // construction.
  auto dns = NewDnsmasq("", [] { return base::Ok(); });
  ::unsetenv("TARNVELLE_DNSMASQ_CONF_DIR");
  ASSERT_TRUE(dns->Apply("", "cluster.example", "10.99.0.1"));
  EXPECT_TRUE(fs::exists(fs::path(env_dir) / "tarnvelle-cluster.example.conf"));
}

TEST(SplitDNSConfDir, FoundInTheDnsmasqConfiguration) {
  const fs::path file = fs::temp_directory_path() / ("tv-dnsmasq-" + std::to_string(getpid()));
  // In turn: quotes and the ",*.conf" filter are stripped, a commented line is ignored, leading
  // dashes and a trailing comment are accepted, and an empty value gives way to the next conf-dir.
  struct Case {
    const char *text, *dir;
  } cases[] = {
      {"conf-dir=\"/etc/dm.d\",*.conf\n", "/etc/dm.d"},
      {"# conf-dir=/nope\nport=53\n", ""},
      {"--conf-dir='/a/b' # note\n", "/a/b"},
      {"conf-dir=\nconf-dir=/second\n", "/second"},
  };
  for (const auto& c : cases) {
    std::ofstream(file) << c.text;
    EXPECT_EQ(DetectDnsmasqConfDir(file.string()), c.dir) << c.text;
  }
  fs::remove(file);
  EXPECT_EQ(DetectDnsmasqConfDir(file.string()), "");
}

TEST(SplitDNSResolvectl, LinkSettingsThroughTheRunner) {
  RecordingRunner run;
  auto dns = NewResolvectl(run);
  ASSERT_TRUE(dns->Apply("tv0", "cluster.example", "10.99.0.1"));
  // The "~" makes the zone a routing domain: systemd-resolved sends its names to this link but
  // does not use it as a search suffix.
  EXPECT_EQ(run.Lines(), (std::vector<std::string>{"resolvectl dns tv0 10.99.0.1",
                                                   "resolvectl domain tv0 ~cluster.example"}));
  // An empty interface succeeds without a command, while a malformed one or a bad zone fails; the
  // count stays at two either way.
  EXPECT_TRUE(dns->Apply("", "cluster.example", "10.99.0.1"));
  EXPECT_FALSE(dns->Apply("tv 0", "cluster.example", "10.99.0.1"));
  EXPECT_FALSE(dns->Apply("tv0", "x\ny", "10.99.0.1"));
  EXPECT_EQ(run.calls.size(), 2u);
  ASSERT_TRUE(dns->Remove("tv0", "cluster.example"));
  EXPECT_EQ(run.Lines().back(), "resolvectl revert tv0");

  run.missing = {"resolvectl"};
  auto st = dns->Apply("tv0", "cluster.example", "10.99.0.1");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("split-dns: resolvectl не найден: "))
      << st.error().text();
  // Without the tool Apply fails but Remove succeeds, so teardown is not blocked on such a host.
  EXPECT_TRUE(dns->Remove("tv0", "cluster.example"));
  // Two commands from the first Apply and one revert; the calls made while the tool was missing
  // add none.
  EXPECT_EQ(run.calls.size(), 3u);
}

TEST(SplitDNSRestart, FallsBackToTheInitScript) {
  RecordingRunner run;
  run.Reply("systemctl restart dnsmasq", "", 1);
  EXPECT_TRUE(DefaultDnsmasqRestart(run)());
  EXPECT_EQ(run.Lines(),
            (std::vector<std::string>{"systemctl restart dnsmasq", "/etc/init.d/dnsmasq restart"}));
  // The failing systemctl reply set above still holds, so now both ways fail and the error names
  // both.
  run.Reply("/etc/init.d/dnsmasq restart", "", 1);
  EXPECT_EQ(DefaultDnsmasqRestart(run)().error().text(),
            "split-dns: рестарт dnsmasq не удался (systemctl и /etc/init.d)");
}

}  // namespace
}  // namespace tarnvelle::dns
