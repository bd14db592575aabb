// config export: the tool binary against the daemon stand-in, its files read back with real
// checkers (zbarimg for the QR codes, unzip for the archive, wg-quick for the configuration).
#include "export.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/exec.h"
#include "fake_daemon_test.h"

namespace tarnvelle::cli {
namespace {

namespace fs = std::filesystem;

struct TempDir {
  TempDir() {
    path = fs::temp_directory_path() /
           ("tv-export-" + std::to_string(::getpid()) + "-" + std::to_string(n++));
    fs::create_directories(path);
  }
  ~TempDir() { fs::remove_all(path); }
  fs::path path;
  static inline int n = 0;
};

base::CommandResult run(std::vector<std::string> argv) {
  base::Command cmd{.argv = std::move(argv)};
  auto r = base::HostRunner().Run(cmd);
  return r ? *r : base::CommandResult{};
}

base::CommandResult tool(const FakeDaemon& d, std::vector<std::string> args) {
  return RunToolAt(d, args);
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// What zbarimg reads from an image: the code's text without zbarimg's closing line feed.
std::string zbar(const fs::path& image) {
  auto r = run({"zbarimg", "--raw", "-q", image.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  if (r.out.ends_with('\n')) r.out.pop_back();
  return r.out;
}

// The terminal QR drawn as a greyscale image, 4 pixels a module: every two characters of a line
// are one module, "██" dark and two spaces light.
fs::path render_blocks(const std::string& text, const fs::path& pgm) {
  std::vector<std::vector<bool>> rows;
  std::istringstream in(text);
  const std::string block = "\u2588\u2588";
  for (std::string line; std::getline(in, line);) {
    std::vector<bool> row;
    for (size_t i = 0; i < line.size();) {
      const bool dark = line.compare(i, block.size(), block) == 0;
      EXPECT_TRUE(dark || line.compare(i, 2, "  ") == 0) << line;
      row.push_back(dark);
      i += dark ? block.size() : 2;
    }
    rows.push_back(row);
  }
  const int scale = 4, w = static_cast<int>(rows.at(0).size()) * scale;
  std::ofstream out(pgm, std::ios::binary);
  out << "P5\n" << w << " " << rows.size() * scale << "\n255\n";
  for (const auto& row : rows) {
    for (int k = 0; k < scale; ++k) {
      for (bool dark : row) out << std::string(scale, dark ? '\0' : '\xff');
    }
  }
  return pgm;
}

size_t count_of(const std::string& s, const std::string& part) {
  size_t n = 0;
  for (size_t p = s.find(part); p != std::string::npos; p = s.find(part, p + 1)) ++n;
  return n;
}

const std::string kConf =
    "[Interface]\n"
    "Address = 10.77.0.9/24\n"
    "# PrivateKey: сервер не выдаёт его при --pubkey. Впишите сюда\n"
    "PrivateKey = yAnz5TF+lXXJte14tji3zlMNq+hd2rYUIgJBgB3fBmk=\n"
    "ListenPort = 0\n"
    "DNS = 10.77.0.1\n"
    "\n"
    "[Peer]\n"
    "# phone -> hub1 (plain, route=vpn)\n"
    "PublicKey = xTIBA5rboUvnH4htodjb6e697QjLERt1NAB4mZqp8Dg=\n"
    "Endpoint = [2001:db8::1]:51820\n"
    "AllowedIPs = 10.77.0.0/24\n"
    "PersistentKeepalive = 25\n";

std::string one_reply(const std::string& filename = "phone.conf") {
  localcli::Json item = {{"name", "phone"},
                         {"filename", filename},
                         {"config", kConf},
                         {"peer", "hub1"},
                         {"route", "vpn"},
                         {"rotated", false},
                         {"endpoint", "[2001:db8::1]:51820"},
                         {"allowed_ips", {"10.77.0.0/24"}}};
  return localcli::Json{{"config", kConf}, {"configs", {item}}}.dump();
}

std::string two_reply(const std::string& second = "phone-exit2.conf") {
  auto item = [](const std::string& file, const std::string& conf) {
    return localcli::Json{
        {"name", "phone"}, {"filename", file}, {"config", conf}, {"rotated", true}};
  };
  return localcli::Json{
      {"configs", {item("phone-exit1.conf", kConf), item(second, "[Interface]\n")}}}
      .dump();
}

TEST(ConfigExport, NamesAndWarnings) {
  const struct {
    const char *name, *filename, *conf, *png;
  } cases[] = {{"a", "c.conf", "c.conf", "c.png"},
               {"", "", ".conf", "config.png"},
               {"a", "a.CONF", "a.CONF", "a.CONF.png"},
               {"tab", "", "tab.conf", "tab.png"}};
  for (const auto& c : cases) {
    ExportConfig e{.name = c.name, .filename = c.filename};
    EXPECT_EQ(ConfName(e), c.conf);
    EXPECT_EQ(PngName(e), c.png);
  }
  const auto configs = ParseExportConfigs(localcli::Json::parse(two_reply()));
  ASSERT_EQ(configs.size(), 2u);
  EXPECT_EQ(ExportWarnings(configs),
            std::vector<std::string>{"предупреждение: узел phone — WG-ключ перевыпущен, прежний "
                                     "конфиг больше не работает"});
  // An answer with only the first text still gives one configuration.
  EXPECT_EQ(ParseExportConfigs(localcli::Json{{"config", "x"}, {"configs", {1}}})[0].config, "x");
}

TEST(ConfigExport, TerminalTextAndQrDecodeToTheConfiguration) {
  TempDir d;
  FakeDaemon daemon;
  daemon.Answer("forward_admin/ConfigExport", one_reply());
  auto r = tool(daemon, {"config", "export", "phone", "--allowed-ips", "10.1.0.0/16",
                         "--allowed-ips", "10.2.0.0/16", "--route", "split"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  ASSERT_TRUE(r.out.starts_with(kConf + "\n")) << r.out;
  EXPECT_EQ(zbar(render_blocks(r.out.substr(kConf.size() + 1), d.path / "t.pgm")), kConf);
  const localcli::Json p = daemon.Requests().back().params["args"];
  EXPECT_EQ(p["name"], "phone");
  EXPECT_EQ(p["mode"], "plain");
  EXPECT_EQ(p["route"], "split");
  EXPECT_EQ(p["allowed_ips"], localcli::Json({"10.1.0.0/16", "10.2.0.0/16"}));
  EXPECT_FALSE(p.contains("pubkey") || p.contains("exit"));

  // A version-1 code: 21 modules and two of quiet zone on each side.
  daemon.Answer("forward_admin/ConfigExport", R"({"config":"hi"})");
  auto q = tool(daemon, {"config", "export", "x", "--qr"});
  ASSERT_EQ(q.exit_code, 0) << q.err;
  EXPECT_EQ(count_of(q.out, "\n"), 25u);
  EXPECT_EQ(CharCount(q.out.substr(0, q.out.find('\n'))), 50u);
  EXPECT_EQ(zbar(render_blocks(q.out, d.path / "q.pgm")), "hi");
}

// The configuration reaches the code whole, with its length: a NUL byte once ended the code
// there without a word, and the scanned configuration lacked everything after it.
TEST(ConfigExport, QrCodeCarriesTheWholeTextPastANulByte) {
  TempDir d;
  const std::string text =
      std::string("[Interface]\nPrivateKey = x\0", 27) + "\n[Peer]\nEndpoint = y\n";
  auto whole = QrEncode(text);
  ASSERT_TRUE(whole) << whole.error().text();
  auto cut = QrEncode(text.substr(0, text.find('\0')));
  ASSERT_TRUE(cut);
  EXPECT_NE(whole->dark, cut->dark);
  EXPECT_EQ(zbar(render_blocks(QrText(*whole), d.path / "nul.pgm")), text);
}

TEST(ConfigExport, PlainFileIsPrivateAndAcceptedByWgQuick) {
  TempDir d;
  FakeDaemon daemon;
  daemon.Answer("forward_admin/ConfigExport", one_reply());
  const fs::path conf = d.path / "conf" / "tvx0.conf";
  fs::create_directories(conf.parent_path());
  std::ofstream(conf) << "old";
  fs::permissions(conf, fs::perms(0644));
  auto r = tool(daemon, {"config", "export", "phone", "--out", conf.string(), "--qr"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "конфиг: " + conf.string() + "\n");
  EXPECT_EQ(slurp(conf), kConf);
  EXPECT_EQ(mode_of(conf), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(conf.parent_path()), {}), 1);  // no PNG

  auto s = run({"wg-quick", "strip", conf.string()});
  ASSERT_EQ(s.exit_code, 0) << s.err;
  EXPECT_NE(s.out.find("PrivateKey = yAnz5TF"), std::string::npos) << s.out;
  EXPECT_NE(s.out.find("Endpoint = [2001:db8::1]:51820"), std::string::npos);
  EXPECT_EQ(s.out.find("Address"), std::string::npos);

  // A path whose last dot lies before its last slash is no zip path; parents are made 0700.
  const fs::path nested = d.path / "dir.zip" / "x";
  ASSERT_EQ(tool(daemon, {"config", "export", "phone", "--out", nested.string()}).exit_code, 0);
  EXPECT_EQ(slurp(nested), kConf);
  EXPECT_EQ(mode_of(nested.parent_path()), 0700u);
}

// An --out that exists as a link or as something other than a file is written through, never
// replaced: the link stays and its file gets the text with mode 0600, a pipe gets the text.
TEST(ConfigExport, OutThroughALinkOrIntoAPipeKeepsIt) {
  TempDir d;
  FakeDaemon daemon;
  daemon.Answer("forward_admin/ConfigExport", one_reply());
  const fs::path file = d.path / "real" / "phone.conf";
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "old";
  fs::permissions(file, fs::perms(0644));
  const fs::path link = d.path / "link.conf";
  fs::create_symlink(file, link);
  auto r = tool(daemon, {"config", "export", "phone", "--out", link.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(fs::read_symlink(link), file);
  EXPECT_EQ(slurp(file), kConf);
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), {}), 1);

  // The reading end is open before the tool runs, so its open for writing does not wait; what
  // it wrote waits in the pipe until read here.
  const fs::path pipe = d.path / "pipe";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  const int rd = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(rd, 0);
  r = tool(daemon, {"config", "export", "phone", "--out", pipe.string()});
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(rd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(rd);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "конфиг: " + pipe.string() + "\n");
  EXPECT_EQ(got, kConf);
  EXPECT_TRUE(fs::is_fifo(pipe));
  EXPECT_EQ(std::distance(fs::directory_iterator(d.path), {}), 3) << "no file left beside it";
}

TEST(ConfigExport, DirectoryOfConfigurationsAndImages) {
  TempDir d;
  FakeDaemon daemon;
  daemon.Answer("forward_admin/ConfigExport", two_reply());
  const fs::path dir = d.path / "out";
  auto r = tool(daemon, {"config", "export", "phone", "--exit", "all", "--out", dir.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(count_of(r.err, "предупреждение: узел phone"), 1u);
  EXPECT_EQ(r.out, (dir / "phone-exit1.conf").string() + ", " + (dir / "phone-exit1.png").string() +
                       "\n" + (dir / "phone-exit2.conf").string() + ", " +
                       (dir / "phone-exit2.png").string() + "\n");
  EXPECT_EQ(mode_of(dir), 0700u);
  for (const char* f : {"phone-exit1.conf", "phone-exit1.png", "phone-exit2.png"}) {
    EXPECT_EQ(mode_of(dir / f), 0600u) << f;
  }
  EXPECT_EQ(zbar(dir / "phone-exit1.png"), kConf);
  // A short text is a version-1 code: (21 + 2·4) modules of 8 pixels, one bit grey.
  const std::string png = slurp(dir / "phone-exit2.png");
  ASSERT_GT(png.size(), 26u);
  EXPECT_EQ(png.substr(16, 10), std::string("\0\0\0\xe8\0\0\0\xe8\x01\x00", 10));
  EXPECT_EQ(zbar(dir / "phone-exit2.png"), "[Interface]\n");
}

TEST(ConfigExport, HubFileNamesThatLeaveTheDirectoryAreRefused) {
  const char* hostile[] = {"../evil.conf", "sub/evil.conf", "/tmp/evil.conf",
                           "..",           "ev\x1bil.conf", "."};
  for (const char* name : hostile) {
    TempDir d;
    FakeDaemon daemon;
    daemon.Answer("forward_admin/ConfigExport", two_reply(name));
    const fs::path dir = d.path / "out";
    auto r = tool(daemon, {"config", "export", "phone", "--out", dir.string()});
    EXPECT_EQ(r.exit_code, 1) << name;
    EXPECT_NE(r.err.find("от сервера отклонено"), std::string::npos) << r.err;
    auto z = tool(daemon, {"config", "export", "phone", "--out", (d.path / "a.zip").string()});
    EXPECT_EQ(z.exit_code, 1) << name;
    // Only the first, plain entry's files are in the output directory; nothing anywhere else.
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(d.path), {}), 3) << name;
    EXPECT_FALSE(fs::exists(d.path / "evil.conf"));
  }
}

// The zip's entries as its central directory lists them, each checked for a zero date and time,
// Deflate and no extra field, in the central and in the local header.
std::vector<std::string> zip_entries(const std::string& zip) {
  auto u16 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<uint8_t>(zip.at(at))) |
           static_cast<unsigned>(static_cast<uint8_t>(zip.at(at + 1))) << 8;
  };
  auto u32 = [&](size_t at) { return u16(at) | u16(at + 2) << 16; };
  std::vector<std::string> names;
  for (size_t at = zip.find("PK\x01\x02"); at != std::string::npos;
       at = zip.find("PK\x01\x02", at + 4)) {
    const std::string name = zip.substr(at + 46, u16(at + 28));
    EXPECT_EQ(u16(at + 10), 8u) << name;
    EXPECT_EQ(u16(at + 12), 0u) << name;  // time
    EXPECT_EQ(u16(at + 14), 0u) << name;  // date
    EXPECT_EQ(u16(at + 30), 0u) << name;  // extra field
    const size_t local = u32(at + 42);
    EXPECT_EQ(zip.substr(local, 4), "PK\x03\x04");
    EXPECT_EQ(u32(local + 10), 0u) << name;  // time and date
    EXPECT_EQ(u16(local + 28), 0u) << name;
    names.push_back(name);
  }
  return names;
}

TEST(ConfigExport, ZipHoldsUndatedEntriesAndPassesUnzip) {
  TempDir d;
  FakeDaemon daemon;
  daemon.Answer("forward_admin/ConfigExport", two_reply());
  const fs::path zip = d.path / "all.ZIP";
  auto r = tool(daemon, {"config", "export", "phone", "--out", zip.string()});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "zip: " + zip.string() + " (2 конфигов)\n");
  EXPECT_EQ(mode_of(zip), 0600u);
  EXPECT_EQ(zip_entries(slurp(zip)),
            (std::vector<std::string>{"phone-exit1.conf", "phone-exit1.png", "phone-exit2.conf",
                                      "phone-exit2.png"}));
  auto t = run({"unzip", "-t", zip.string()});
  EXPECT_EQ(t.exit_code, 0) << t.out;
  auto x = run({"unzip", "-p", zip.string(), "phone-exit1.conf"});
  EXPECT_EQ(x.out, kConf);

  // --zip alone writes the archive to standard output.
  daemon.Answer("forward_admin/ConfigExport", one_reply());
  auto s = tool(daemon, {"config", "export", "phone", "--zip"});
  ASSERT_EQ(s.exit_code, 0) << s.err;
  EXPECT_EQ(zip_entries(s.out), (std::vector<std::string>{"phone.conf", "phone.png"}));
}

TEST(ConfigExport, Failures) {
  const struct {
    const char* reply;  // nullptr: the daemon refuses
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {nullptr, {}, "config export: пустое имя клиента\n"},
      {R"({"configs":[]})", {}, "сервер не вернул ни одного конфига\n"},
      {R"({"configs":[{"config":"a"},{"config":"b"}]})",
       {},
       "несколько конфигов: укажите --out <dir> или --zip\n"},
      {R"({"configs":[{"config":"a"},{"config":"b"}]})",
       {"--qr"},
       "несколько конфигов: --qr работает только для одного; используйте --out <dir> или --zip\n"},
  };
  for (const auto& c : cases) {
    FakeDaemon daemon;
    if (c.reply) {
      daemon.Answer("forward_admin/ConfigExport", c.reply);
    } else {
      daemon.Refuse("forward_admin/ConfigExport", "config export: пустое имя клиента");
    }
    std::vector<std::string> args = {"config", "export", "x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = tool(daemon, args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  // With --json the result is printed as it came and nothing is checked or written.
  FakeDaemon daemon;
  daemon.Answer("forward_admin/ConfigExport", R"({"configs":[]})");
  auto j = tool(daemon, {"--json", "config", "export", "x", "--out", "/nonexistent/x"});
  EXPECT_EQ(j.exit_code, 0) << j.err;
  EXPECT_EQ(j.out, "{\"configs\":[]}\n");
}

}  // namespace
}  // namespace tarnvelle::cli
