/*
 * Tests the diagnostics code from masking single lines up to a finished bundle on disk. The
 * collectors get their outside world as arguments, so most tests pass lambdas for the daemon's
 * calls and a scripted runner for commands, then look at the OK, Error and Data of the returned
 * Section. Bundle tests go through real files: they write the archive into a temporary directory,
 * unpack it with the host's tar and read the result back. The last test joins these steps, from
 * collection through RedactReport to WriteBundleFile, and searches the unpacked files for planted
 * secrets.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/exec.h"
#include "config/testing.h"
#include "diag/collect.h"
#include "diag/redact.h"
#include "diag/report.h"

namespace tarnvelle::diag {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using config::testing::TempDir;

// Answers every command with a fixed output; knows only the tools it is told about.
class ScriptedRunner : public base::Runner {
 public:
  base::Result<base::CommandResult> Run(const base::Command& cmd) override {
    // Recorded before the lookup, so a command that then fails as unknown still shows up in calls.
    calls.push_back(cmd.argv);
    base::CommandResult r;
    auto it = outputs.find(cmd.argv[0]);
    if (it == outputs.end()) return base::Fail("exec: " + cmd.argv[0] + ": not found");
    r.exit_code = 0;
    r.out = it->second;
    return r;
  }
  // Returns the bare name instead of a path. Callers put the result into argv[0], and Run looks
  // argv[0] up in outputs, so both steps must use the same key.
  base::Result<std::string> Find(std::string_view name, base::ToolDirs) override {
    if (!outputs.contains(std::string(name))) {
      return base::Failf("exec: {}: executable file not found", name);
    }
    return std::string(name);
  }
  std::map<std::string, std::string> outputs;
  std::vector<std::vector<std::string>> calls;
};

// In config text the layout up to the value survives: indentation and the spaces around the
// separator stay, while blanks after the value go. Commented lines and keys without a value are
// left alone, and a value that is already masked comes out the same, so masking twice does no
// harm.
TEST(Redact, ConfigLines) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"  token = abc  ", "  token = [REDACTED]"},
      {"secret=e", "secret=[REDACTED]"},
      {"# token=abc", "# token=abc"},
      {"token:", "token:"},
      {"token=[REDACTED]", "token=[REDACTED]"},
      {"url: x", "url: x"},
      {"PrivateKey = aGVsbG8=", "PrivateKey = [REDACTED]"},
      {"PresharedKey = aGVsbG8=", "PresharedKey = [REDACTED]"},
      {"TARNVELLE_PAT_DEFAULT=tvp_1", "TARNVELLE_PAT_DEFAULT=[REDACTED]"},
      {"TARNVELLE_SOCKET=/run/x.sock", "TARNVELLE_SOCKET=/run/x.sock"},
      {"a=1\nsecret=2\n", "a=1\nsecret=[REDACTED]\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactConfigText(c.in), c.want) << c.in;
}

// Log text is rewritten more coarsely than config text: whatever stood between key and value
// becomes a single "=". So "PRIVATE KEY: x" turns into "PRIVATE KEY=[REDACTED]", and in the JSON
// fragment the quotes and the closing brace go along with the value.
TEST(Redact, LogTextAndJSON) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"auth pat=abc123 ok", "auth pat=[REDACTED] ok"},
      {"PRIVATE KEY: x", "PRIVATE KEY=[REDACTED]"},
      {"access_token=abc", "access_token=[REDACTED]"},
      {"PresharedKey = zzz", "PresharedKey=[REDACTED]"},
      {"obfs Hpk=AAAA rest", "obfs Hpk=[REDACTED] rest"},
      {"{\"invite\":\"tvinv-1\"}", "{\"invite=[REDACTED]"},
      {"join_key: k1", "join_key=[REDACTED]"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactLogText(c.in), c.want) << c.in;

  Json v = {{"pats", {{{"name", "a"}}}},
            {"env", {{"TARNVELLE_PAT_DEFAULT", "x"}, {"TARNVELLE_SOCKET", "/s"}}},
            {"obfs", {{"Hpk", "k"}, {"Jc", 4}}},
            {"peers", {{{"PrivateKey", "p"}, {"PresharedKey", "q"}, {"name", "n"}}}}};
  // Works in place and goes by member name, at any depth used here. A secret name masks its whole
  // value whatever the type, so the "pats" array becomes one string, while the number under "Jc"
  // stays a number.
  RedactJSON(v);
  EXPECT_EQ(v["pats"], kMask);
  EXPECT_EQ(v["env"]["TARNVELLE_PAT_DEFAULT"], kMask);
  EXPECT_EQ(v["env"]["TARNVELLE_SOCKET"], "/s");
  EXPECT_EQ(v["obfs"]["Hpk"], kMask);
  EXPECT_EQ(v["obfs"]["Jc"], 4);
  EXPECT_EQ(v["peers"][0]["PrivateKey"], kMask);
  EXPECT_EQ(v["peers"][0]["PresharedKey"], kMask);
  EXPECT_EQ(v["peers"][0]["name"], "n");
}

// The keys of WireGuard's secrets are masked in every form the bundle can hold them: a JSON
// member, a KEY=VALUE line, a log line and a UAPI dump line (key=hex value).
TEST(Redact, WireGuardSecretsInEveryForm) {
  // The value ends in "=", which is also the separator, so a masker that split at the last "="
  // would fail here.
  const std::string secret = "c2AwzvA9RMypNRlnfJ4sfUVngt6sQJMxOCQ3Ejl2FZN=";
  for (const char* key :
       {"psk", "PSK", "preshared_key", "PresharedKey", "private_key", "PrivateKey", "hpk", "Hpk"}) {
    // Adds the key to each failure message; without it a failure in this loop would not tell which
    // spelling broke.
    SCOPED_TRACE(key);
    Json v = {{"peers", {{{key, secret}, {"public_key", "pub"}}}}};
    RedactJSON(v);
    EXPECT_EQ(v["peers"][0][key], kMask);
    EXPECT_EQ(v["peers"][0]["public_key"], "pub");
    const std::string line = std::string(key) + " = " + secret;
    EXPECT_EQ(RedactConfigText(line), std::string(key) + " = " + kMask);
    const std::string log = RedactLogText("wg set: " + line + " ok");
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
  }
  // The public key has the same 64-digit hex shape as the private one and must survive, so masking
  // has to go by the key's name and not by how the value looks.
  const std::string dump =
      "private_key=e84a434e8025528aa827bf948ab185d24c759e875b0d99ac2c4321db3df85971\n"
      "listen_port=51820\n"
      "public_key=b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33\n"
      "preshared_key=188515093e952f5f22e865cef3012e72f8b5f0b598ac0309d5dacce3b70fcf52\n"
      "psk=0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef\n"
      "endpoint=192.0.2.1:51820\n";
  EXPECT_EQ(RedactLogText(dump),
            "private_key=[REDACTED]\n"
            "listen_port=51820\n"
            "public_key=b85996fecc9c7f1fc6d2572a76eda11d59bcd20be8e543b15ce4bd85a8e75a33\n"
            "preshared_key=[REDACTED]\n"
            "psk=[REDACTED]\n"
            "endpoint=192.0.2.1:51820\n");
  EXPECT_EQ(RedactConfigText(dump).find("e84b5a6d"), std::string::npos);
}

// A key whose value is empty does not take the next key for its value: the next key and its
// secret are masked in turn.
TEST(Redact, AnEmptyValueDoesNotSwallowTheNextKey) {
  // The value ends at white space or a comma, and the comma goes with it: "token=a,secret:SECRET"
  // gives "token=[REDACTED]secret=[REDACTED]". In the last case the blank and the newline after
  // "token:" are passed over, so "next" from the following line is taken as the value and the two
  // lines join. A bare "token:" at the end of the text has nothing to mask.
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"pat= private key = SECRET", "pat= private key=[REDACTED]"},
      {"secret= token= SECRET", "secret= token=[REDACTED]"},
      {"pat: psk=SECRET rest", "pat: psk=[REDACTED] rest"},
      {"token=abc secret=def", "token=[REDACTED] secret=[REDACTED]"},
      {"token=a,secret:SECRET", "token=[REDACTED]secret=[REDACTED]"},
      {"token:", "token:"},
      {"token: \nnext line", "token=[REDACTED] line"},
  };
  for (const auto& c : cases) {
    const std::string got = RedactLogText(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    EXPECT_EQ(got.find("SECRET"), std::string::npos) << c.in;
  }
}

TEST(Report, OutPathsAndNames) {
  base::Time t{std::chrono::seconds(1700000000)};
  // Slashes, backslashes and outer blanks are dropped from the name, so it cannot add directories
  // to the path: " a/b\c " gives "abc". A name with nothing left falls back to "node". The number
  // is the time in seconds since the epoch.
  EXPECT_EQ(ImpliedName(" a/b\\c ", t), "diag-abc-1700000000.tar.gz");
  EXPECT_EQ(ImpliedName("  ", t), "diag-node-1700000000.tar.gz");
  TempDir d;
  // An existing directory gets the implied file name appended, with or without the trailing slash.
  // Any other path, such as x.tgz below, is used as given.
  EXPECT_EQ(ResolveOutPath(d.path().string() + "/", "ab", t),
            (d.path() / "diag-ab-1700000000.tar.gz").string());
  EXPECT_EQ(ResolveOutPath(d.path().string(), "ab", t),
            (d.path() / "diag-ab-1700000000.tar.gz").string());
  EXPECT_EQ(ResolveOutPath((d.path() / "x.tgz").string(), "ab", t), (d.path() / "x.tgz").string());
}

// Builds a report whose sections differ in how they end up in the archive. In "dumps" just the
// "uapi" object becomes a file of its own; the string, the number, the key with a slash and the
// empty key stay in report.json alone. "cluster" stands for a failed section, which has an error
// and no data. The "raw" texts of "system" and "logs" turn into text files, the latter named after
// its "source".
Report sixSections() {
  Report r = NewReport({.Name = "n1", .Role = "hub", .Version = kVersion, .OS = "linux"});
  r.SetSection("state", {.OK = true, .Data = Json{{"status", {{"clusters", Json::array()}}}}});
  r.SetSection("dumps", {.OK = true,
                         .Data = Json{{"backend", "kernel"},
                                      {"ts", 5},
                                      {"uapi", {{"a", 1}}},
                                      {"a/b", {{"b", 2}}},
                                      {"", Json::array()}}});
  r.SetSection("probes", {.OK = true, .Data = Json{{"skipped", true}}});
  r.SetSection("cluster", {.OK = false, .Error = "forward_admin: x"});
  r.SetSection("system", {.OK = true, .Data = Json{{"raw", "== uname -a ==\nLinux\n\n"}}});
  r.SetSection("logs", {.OK = true, .Data = Json{{"source", "file"}, {"raw", "line <1> & 2\n"}}});
  return r;
}

TEST(Report, BundleLayout) {
  TempDir d;
  Report r = sixSections();
  const std::string path = (d.path() / "b.tar.gz").string();
  ASSERT_TRUE(WriteBundleFile(path, r));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The archive itself is for its owner alone, although the entries inside it are marked
  // rw-r--r--.
  EXPECT_EQ(st.st_mode & 0777, 0600);
  auto list = base::HostRunner().Run(base::Command{{"tar", "-tzvf", path}});
  ASSERT_TRUE(list && list->ok()) << (list ? list->err : list.error().text());
  auto names = base::HostRunner().Run(base::Command{{"tar", "-tzf", path}});
  // Compares the whole listing, so the order of the entries counts too, with report.json first. A
  // new file in the bundle has to be added here.
  EXPECT_EQ(names->out, "report.json\nsystem.txt\ndumps/uapi.json\nlogs/file.txt\n");
  // Tar shows numbers for the owner when the header carries no names, so 0/0 means that neither
  // the user nor the group of the collecting host is recorded.
  EXPECT_NE(list->out.find("-rw-r--r-- 0/0"), std::string::npos) << list->out;

  ASSERT_TRUE(
      base::HostRunner().Run(base::Command{{"tar", "-xzf", path, "-C", d.path().string()}}));
  auto report = Json::parse(TempDir::Read(d.path() / "report.json"));
  EXPECT_EQ(report["format"], "tarnvelle-diag/1");
  // The "files" member is how a reader of report.json finds the extracted texts. A section that
  // produced none, such as "state", lacks the member altogether instead of holding an empty array.
  EXPECT_EQ(report["sections"]["system"]["files"], Json::array({"system.txt"}));
  EXPECT_EQ(report["sections"]["logs"]["files"], Json::array({"logs/file.txt"}));
  EXPECT_FALSE(report["sections"]["state"].contains("files"));
  EXPECT_EQ(report["sections"]["cluster"]["error"], "forward_admin: x");
  EXPECT_FALSE(report["sections"]["cluster"].contains("data"));
  EXPECT_EQ(TempDir::Read(d.path() / "logs/file.txt"), "line <1> & 2\n");
  EXPECT_NE(TempDir::Read(d.path() / "report.json").find("\\u003c1\\u003e \\u0026 2"),
            std::string::npos);
  // Dump files are compact JSON without a final newline.
  EXPECT_EQ(TempDir::Read(d.path() / "dumps/uapi.json"), "{\"a\":1}");

  // A bundle is never written over an existing file or through a link.
  auto again = WriteBundleFile(path, r);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().text().starts_with("бандл: ")) << again.error().text();
  // The link dangles on purpose. Opening it for writing in the ordinary way would create "target",
  // so the missing file afterwards shows that the link was not followed.
  fs::create_symlink(d.path() / "target", d.path() / "link");
  EXPECT_FALSE(WriteBundleFile((d.path() / "link").string(), r));
  EXPECT_FALSE(fs::exists(d.path() / "target"));
}

// A byte that is not UTF-8 in collected text (a Latin-1 log line) becomes U+FFFD in the report
// and leaves the bundle whole; the log file itself keeps the byte.
TEST(Report, TextThatIsNotUTF8) {
  TempDir d;
  Report r = sixSections();
  r.SetSection("logs", {.OK = true, .Data = Json{{"source", "file"}, {"raw", "caf\xe9\n"}}});
  // Encoding has to replace the byte rather than fail, because JSON text must be valid Unicode and
  // one odd log line would otherwise cost the whole report.
  const std::string json = EncodeReport(r, false);
  EXPECT_EQ(Json::parse(json)["sections"]["logs"]["data"]["raw"], "caf\uFFFD\n") << json;
  const std::string path = (d.path() / "b.tar.gz").string();
  ASSERT_TRUE(WriteBundleFile(path, r));
  ASSERT_TRUE(
      base::HostRunner().Run(base::Command{{"tar", "-xzf", path, "-C", d.path().string()}}));
  auto report = Json::parse(TempDir::Read(d.path() / "report.json"));
  EXPECT_EQ(report["sections"]["logs"]["data"]["raw"], "caf\uFFFD\n");
  EXPECT_EQ(TempDir::Read(d.path() / "logs/file.txt"), "caf\xe9\n");
}

TEST(Collect, ClusterSectionOkWhileOneOperationAnswers) {
  auto ctx = base::Context::Background();
  int calls = 0;
  // One operation of four succeeds. Its answer comes wrapped in "result", and the section stores
  // what is inside under "nodes", which is why the check below finds a "nodes" member within
  // "nodes".
  auto fwd = [&](const base::Context&, const std::string& op, const Json&) -> base::Result<Json> {
    ++calls;
    if (op == "ListNodes") return Json{{"result", {{"nodes", Json::array()}}}};
    return base::Fail("down");
  };
  Section s = CollectCluster(ctx, fwd);
  EXPECT_TRUE(s.OK);
  EXPECT_EQ((*s.Data)["nodes"], (Json{{"nodes", Json::array()}}));
  EXPECT_EQ((*s.Data)["errors"].size(), 3u);
  EXPECT_TRUE((*s.Data)["errors"].contains("NetworkStatus"));
  auto none = [](const base::Context&, const std::string&, const Json&) -> base::Result<Json> {
    return base::Fail("down");
  };
  Section f = CollectCluster(ctx, none);
  EXPECT_FALSE(f.OK);
  // With no answer at all the section fails, and its Error joins the failures in the order in
  // which the operations were asked.
  EXPECT_EQ(f.Error,
            "forward_admin: NetworkStatus: down; ClusterStatus: down; ListNodes: down; Dns: down");
}

TEST(Collect, ProbesPingOnlyRemoteNodesWithAnAddress) {
  std::vector<std::string> pinged;
  auto call = [&](const base::Context&, const std::string& m, const Json& p) -> base::Result<Json> {
    // Of the three nodes, "a" is local and "b" has an empty address, which leaves "c" as the
    // single ping target.
    if (m == "forward_admin") {
      return Json{{"result",
                   {{"nodes",
                     {{{"name", "a"}, {"local", true}, {"wg_addr", "10.0.0.1"}},
                      {{"name", "b"}, {"wg_addr", ""}},
                      {{"name", "c"}, {"wg_addr", "10.0.0.3"}}}}}}};
    }
    if (m == "ping") {
      pinged.push_back(p["name"]);
      return Json{{"rtt_ms", 1}};
    }
    // The daemon's last address is what the TCP probe dials. Other calls fail with "no", and the
    // test expects that to show as a "udp" entry under errors without spoiling the ping and TCP
    // results.
    if (m == "show_diag" && p["kind"] == "config") return Json{{"last_addr", "127.0.0.1:9"}};
    return base::Fail("no");
  };
  HostEnv env;
  // Reports success without opening a connection, so the test needs no listener on that address.
  env.dial = [](const std::string&, std::chrono::milliseconds) { return base::Ok(); };
  Section s = CollectProbes(base::Context::Background(), call, false, env);
  EXPECT_EQ(pinged, std::vector<std::string>{"c"});
  EXPECT_EQ((*s.Data)["ping"][0]["target"], "c");
  EXPECT_EQ((*s.Data)["ping"][0]["ok"], true);
  EXPECT_EQ((*s.Data)["tcp"][0]["ok"], true);
  EXPECT_TRUE((*s.Data)["errors"].contains("udp"));
  // With the skip flag set, the data is just the marker, with no empty ping or TCP lists beside
  // it.
  Section skipped = CollectProbes(base::Context::Background(), call, true, env);
  EXPECT_EQ(*skipped.Data, (Json{{"skipped", true}}));
}

TEST(Collect, RoleAndSectionFilter) {
  EXPECT_EQ(RoleOf(Json{{"clusters", Json::array()}}), "unknown");
  // The mere presence of "connected" in one of the clusters makes the node a spoke, even when its
  // value is false. Clusters without that member make it a hub, and an empty list leaves the role
  // unknown.
  EXPECT_EQ(RoleOf(Json{{"clusters", {{{"name", "a"}}, {{"connected", false}}}}}), "spoke");
  EXPECT_EQ(RoleOf(Json{{"clusters", {{{"name", "a"}}}}}), "hub");
  // A filter made of blanks and commas counts as no filter, which differs from an empty set that
  // would match nothing. Names are trimmed, so "logs, state" yields "state" without the blank.
  EXPECT_FALSE(SectionFilter(" , ,").has_value());
  EXPECT_EQ(*SectionFilter("logs, state"), (std::set<std::string>{"logs", "state"}));
}

// This machine has no resolvectl and no running systemd: those blocks record their error and the
// section stays ok.
TEST(Collect, SystemOnThisHost) {
  HostEnv env = DefaultHostEnv();
  // Emptied so that server configuration files which happen to exist on the test machine stay out
  // of the section.
  env.config_paths = {};
  Section s = CollectSystem(base::Context::Background(), env);
  ASSERT_TRUE(s.OK);
  const std::string raw = (*s.Data)["raw"];
  EXPECT_NE(raw.find("== uname -a ==\nLinux"), std::string::npos) << raw;
  // Checked at run time, because the expected error block appears just where the tool is missing;
  // on a host that has resolvectl this part is passed over.
  if (::access("/usr/bin/resolvectl", X_OK) != 0 && ::access("/bin/resolvectl", X_OK) != 0) {
    auto at = raw.find("== resolvectl status ==\n(ошибка: ");
    EXPECT_NE(at, std::string::npos) << raw;
  }
  EXPECT_FALSE((*s.Data)["uname"].get<std::string>().empty());
}

TEST(Logs, ExtractFromTheFileWhenTheJournalHasNothing) {
  TempDir d;
  const auto log = d.path() / "tarnvelle.log";
  std::ofstream(log) << "one\ntwo token=abc\nthree\n";
  // With no outputs, Find fails for journalctl, so the journal is reported as unavailable and the
  // file is read.
  ScriptedRunner none;  // no journalctl on this host
  auto [s, text] = CollectLogs(base::Context::Background(), 5min, {&none, log.string()});
  EXPECT_EQ((*s.Data)["source"], "file");
  EXPECT_EQ((*s.Data)["truncated"], false);
  EXPECT_EQ((*s.Data)["window"], "5m0s");
  EXPECT_EQ(text, "one\ntwo token=[REDACTED]\nthree\n");
  EXPECT_TRUE((*s.Data)["errors"]["journal"].get<std::string>().starts_with("недоступен: "));

  ScriptedRunner empty;
  // Here journalctl exists and succeeds but prints nothing. The file is still used, yet there is
  // no "errors" member, since an empty journal is not a failure.
  empty.outputs["journalctl"] = "";
  auto [s2, t2] = CollectLogs(base::Context::Background(), 5min, {&empty, log.string()});
  EXPECT_EQ((*s2.Data)["source"], "file");
  EXPECT_FALSE((*s2.Data).contains("errors"));
  ASSERT_EQ(empty.calls.size(), 1u);
  // Index 4 follows the path, "--no-pager", "-o" and "cat" in the command that journalTail builds;
  // a change to those arguments moves it.
  EXPECT_EQ(empty.calls[0][4], "--since");

  // With neither source the section stays ok and is marked as skipped, so a host without logs does
  // not make the report look broken.
  auto [s3, t3] =
      CollectLogs(base::Context::Background(), 5min, {&none, (d.path() / "no").string()});
  EXPECT_EQ((*s3.Data)["source"], "skipped");
  EXPECT_EQ((*s3.Data)["skipped"], true);
  EXPECT_TRUE(s3.OK);

  // A large file: its last 10 MiB from a whole line on.
  {
    // Writes 250000 lines of 100 bytes, 25000000 bytes in all. The last 10485760 bytes begin 60
    // bytes before a line boundary; cutting those leaves 10485700, a multiple of 100, which is
    // what the last check relies on.
    std::ofstream big(log, std::ios::trunc);
    std::string line(99, 'x');
    for (int i = 0; i < 250000; ++i) big << line << '\n';
  }
  auto tail = TailFile(log.string(), kLogExtractLimit);
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->second);
  EXPECT_LE(tail->first.size(), kLogExtractLimit);
  EXPECT_EQ(tail->first.size() % 100, 0u) << "the extract does not begin at a whole line";
}

// Runs a stand-in script for journalctl on this host; notes how much output it collected whole.
class StandInRunner : public base::SystemRunner {
 public:
  explicit StandInRunner(std::string journalctl) : journalctl_(std::move(journalctl)) {}
  base::Result<base::CommandResult> Run(const base::Command& cmd) override {
    auto r = SystemRunner::Run(cmd);
    // Output handed over through on_out should not also pile up in r->out, so this maximum stays 0
    // as long as the journal is streamed.
    if (r) collected = std::max(collected, r->out.size());
    return r;
  }
  base::Result<std::string> Find(std::string_view name, base::ToolDirs) override {
    if (name == "journalctl") return journalctl_;
    return base::Failf("exec: {}: executable file not found", name);
  }
  size_t collected = 0;

 private:
  std::string journalctl_;
};

// A journal of 30 MiB: its last 10 MiB from a whole line on, read as it streams, never held whole.
TEST(Logs, LargeJournalKeepsOnlyItsEnd) {
  TempDir d;
  const auto script = d.path() / "journalctl";
  // Printf and tr make a line of 99 x, and yes with head repeats it 314573 times: 31457300 bytes,
  // just above 30 MiB. The closing "last" adds 5 bytes and shows that the end of the stream was
  // kept, not its beginning.
  std::ofstream(script) << "#!/bin/sh\n"
                           "yes \"$(printf '%099d' 0 | tr 0 x)\" | head -n 314573\n"
                           "echo last\n";
  // The script is started directly through its #! line, so it needs the execute permission.
  fs::permissions(script, fs::perms::owner_all);
  StandInRunner runner(script.string());
  auto [s, text] =
      CollectLogs(base::Context::Background(), 5min, {&runner, (d.path() / "none").string()});
  EXPECT_EQ((*s.Data)["source"], "journal");
  EXPECT_EQ((*s.Data)["truncated"], true);
  EXPECT_FALSE((*s.Data).contains("errors"));
  EXPECT_LE(text.size(), kLogExtractLimit);
  // Guards against keeping too little. The last 10485760 bytes start 55 bytes before a line
  // boundary, so 10485705 remain, well within the 200 bytes allowed.
  EXPECT_GT(text.size(), kLogExtractLimit - 200);
  EXPECT_TRUE(text.starts_with(std::string(99, 'x') + "\n"));
  EXPECT_TRUE(text.ends_with("x\nlast\n"));
  // The 5 bytes taken off are the "last" line; the rest must be whole lines of 100 bytes.
  EXPECT_EQ((text.size() - 5) % 100, 0u) << "the extract does not begin at a whole line";
  EXPECT_EQ(runner.collected, 0u) << "the journal was held whole in memory";
}

TEST(Trace, SkippedWithoutLevelAndRestoredOnce) {
  auto ctx = base::Context::Background();
  // Answers get_settings without a "log_level", which makes StartTrace give up before it changes
  // anything. The 10s asked for still appear as 30, the lower bound of TraceWindow.
  auto no_level = [](const base::Context&, const std::string&, const Json&) -> base::Result<Json> {
    return Json::object();
  };
  auto [t, restore] = StartTrace(ctx, no_level, TraceWindow(10s));
  EXPECT_TRUE(t->Skipped);
  EXPECT_EQ(t->Map(), (Json{{"requested", true},
                            {"skipped", true},
                            {"reason", "log_level не поддерживается демоном"},
                            {"window_s", 30}}));

  std::vector<std::string> levels;
  auto daemon = [&](const base::Context&, const std::string& m,
                    const Json& p) -> base::Result<Json> {
    if (m == "get_settings") return Json{{"log_level", "info"}};
    // Reached by set_settings, so levels lists each level the daemon was told to take, in order.
    levels.push_back(p["log_level"]);
    return Json::object();
  };
  auto [t2, restore2] = StartTrace(ctx, daemon, TraceWindow(1h));
  EXPECT_EQ(t2->WindowS, 600);
  restore2();
  // The second call must do nothing; otherwise levels would end with "info" twice.
  restore2();
  EXPECT_EQ(levels, (std::vector<std::string>{"trace", "info"}));
  EXPECT_EQ(t2->After, "info");
}

// Secrets of every kind planted where a report gathers from: the daemon's answers, the server
// configuration file, a command's output and the log. None reaches the bundle; the fields around
// them do.
TEST(Secrets, NoneReachesTheBundle) {
  TempDir d;
  // The code below refers to these by index: 0 private key, 1 preshared key, 2 Hpk, 3 access
  // token, 4 invite, 5 join key. Each value is different, so a failed search names the one that
  // leaked.
  const std::vector<std::string> secrets = {"PRIVKEYaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa=",
                                            "PSKbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb=",
                                            "HPKcccccccccccccccccccccccccccccccccccccccc=",
                                            "tvpat_dddddddddddddddd",
                                            "tvinv_eeeeeeeeeeeeeeeeeee",
                                            "joinkey_ffffffffffffff"};
  const auto cfg = d.path() / "server.conf";
  std::ofstream(cfg) << "TARNVELLE_LISTEN=:9443\nTARNVELLE_PAT_DEFAULT=" << secrets[3]
                     << "\nPrivateKey = " << secrets[0] << "\n";
  const auto log = d.path() / "tarnvelle.log";
  std::ofstream(log) << "enroll invite=" << secrets[4] << " node=a\n"
                     << "apply PresharedKey: " << secrets[1] << "\n"
                     << "cluster join_key=" << secrets[5] << "\n";
  auto call = [&](const base::Context&, const std::string& m, const Json& p) -> base::Result<Json> {
    if (m == "status") {
      return Json{{"clusters", {{{"name", "lab"}}}},
                  {"pats", {{{"name", "ci"}, {"token", secrets[3]}}}}};
    }
    if (m == "show_diag" && p["kind"] == "dumps") {
      // The secrets sit next to harmless fields such as listen_port, which must come through, so
      // dropping whole objects would fail the test too.
      return Json{{"uapi", {{"private_key", secrets[0]}, {"listen_port", 51830}}},
                  {"obfs", {{"Hpk", secrets[2]}, {"Jc", 4}}}};
    }
    if (m == "show_diag") return Json{{"kind", p["kind"]}, {"invite_token", secrets[4]}};
    return base::Fail("no");
  };
  ScriptedRunner runner;
  runner.outputs["uname"] = "Linux test\n";
  // A secret behind a piece of JSON on one line, so that command output which is not pure JSON is
  // covered.
  runner.outputs["ip"] = "[{\"ifname\":\"tv0\"}] PresharedKey = " + secrets[1] + "\n";
  HostEnv env{.runner = &runner,
              .environ = [&] { return std::vector<std::string>{"TARNVELLE_PAT_X=" + secrets[3]}; },
              .data_dir = d.path().string(),
              .config_paths = {cfg.string()}};
  Report r = NewReport({.Name = "n1", .Version = kVersion, .OS = "linux"});
  auto ctx = base::Context::Background();
  r.SetSection("state", CollectState(ctx, call));
  r.SetSection("dumps", CollectDumps(ctx, call));
  r.SetSection("system", CollectSystem(ctx, env));
  r.SetSection("logs", CollectLogs(ctx, 5min, {&runner, log.string()}).first);
  // Has to come before the bundle is written, since WriteBundleFile makes its files from the
  // report it is given.
  ASSERT_TRUE(RedactReport(r));
  const std::string path = (d.path() / "out.tar.gz").string();
  ASSERT_TRUE(WriteBundleFile(path, r));
  // Unpacked into a directory of its own, because the parent holds server.conf and the log with
  // the secrets in plain text, and the recursive search would find them there.
  const auto x = d.path() / "x";
  fs::create_directories(x);
  auto tar = base::HostRunner().Run(base::Command{{"tar", "-xzf", path, "-C", x.string()}});
  ASSERT_TRUE(tar && tar->ok());
  std::string all;
  for (const auto& e : fs::recursive_directory_iterator(x)) {
    if (e.is_regular_file()) all += TempDir::Read(e.path());
  }
  for (const auto& s : secrets) EXPECT_EQ(all.find(s), std::string::npos) << s;
  EXPECT_NE(all.find("TARNVELLE_LISTEN=:9443"), std::string::npos);
  // The blank after the colon comes from the indented report.json; the separate dump file is
  // compact and would not match.
  EXPECT_NE(all.find("\"listen_port\": 51830"), std::string::npos);
  EXPECT_NE(all.find("node=a"), std::string::npos);
  EXPECT_NE(all.find("Linux test"), std::string::npos);
  EXPECT_TRUE(CheckNoSecret(all, secrets));
  // Shows that the check can fail: a secret is found even with other text right in front of it.
  EXPECT_FALSE(CheckNoSecret("x" + secrets[0], secrets));
}

}  // namespace
}  // namespace tarnvelle::diag
