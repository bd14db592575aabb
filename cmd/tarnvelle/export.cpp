// `config export`: the hub's standalone client configurations, and their output as text, QR
// codes, files and zip archives. Every file written here holds a private key.
#include "export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <minizip/zip.h>
#include <png.h>
#include <qrencode.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <filesystem>
#include <limits>
#include <set>

#include "app.h"
#include "base/text.h"
#include "json_out.h"

namespace tarnvelle::cli {
namespace {

constexpr char kNoConfigs[] = "сервер не вернул ни одного конфига";
constexpr char kManyQR[] =
    "несколько конфигов: --qr работает только для одного; используйте --out <dir> или --zip";
constexpr char kManyNoOut[] = "несколько конфигов: укажите --out <dir> или --zip";
constexpr char kRotated[] =
    "предупреждение: узел {} — WG-ключ перевыпущен, прежний конфиг больше не работает";
constexpr char kUnsafeName[] =
    "имя файла {} от сервера отклонено: допустимо только простое имя без \"/\", \"..\" и "
    "управляющих символов";
constexpr char kConfWritten[] = "конфиг: {}\n";
constexpr char kZipWritten[] = "zip: {} ({} конфигов)\n";

// Terminal QR: two modules of quiet zone; the PNG: four, at 8 pixels a module.
constexpr int kQrQuiet = 2;
constexpr int kPngQuiet = 4;
constexpr int kPngScale = 8;

namespace fs = std::filesystem;

std::string Cause(int err) { return std::strerror(err); }

// Names from the hub become paths under the output directory and zip entry names, so only a
// plain name that stays where it is put is taken.
base::Status CheckPlainName(const std::string& name) {
  // ".." is refused anywhere in the name, so "a..b.conf" fails as well as "../b.conf".
  bool bad = name.empty() || name == "." || name.find('/') != std::string::npos ||
             name.find("..") != std::string::npos;
  // The unsigned type matters: UTF-8 bytes from 0x80 up would be negative in a signed char and
  // count as control characters, refusing a Cyrillic name.
  for (unsigned char ch : name) bad = bad || ch < 0x20 || ch == 0x7f;
  if (bad) return base::Failf(kUnsafeName, base::Quote(name));
  return base::Ok();
}

// Creates `dir` and its missing parents with mode 0700.
base::Status MakeDirs(const fs::path& dir) {
  // The parent of a bare file name such as "lab.conf" is empty: the current directory, with
  // nothing to create.
  if (dir.empty()) return base::Ok();
  fs::path p;
  for (const auto& part : dir) {
    p /= part;
    // EEXIST is normal for the leading parts of the path. Directories that already exist keep
    // their own mode; 0700 goes to the new ones.
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST) return base::Fail(Cause(errno));
  }
  // EEXIST above also covers a plain file of that name, so the final path is checked to be a
  // directory. stat follows links, so a link to a directory passes.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return base::Fail(Cause(errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail(Cause(ENOTDIR));
  return base::Ok();
}

// Writes all of `data` to `fd`; the error number of a failed write, else 0.
int WriteAll(int fd, const std::string& data) {
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    // An interrupted write is tried again, and a short one continues from the bytes already
    // accepted.
    if (n < 0 && errno != EINTR) return errno;
    if (n > 0) done += static_cast<size_t>(n);
  }
  return 0;
}

// Writes `data` to `path` with mode 0600: into a new file beside it, then renamed over it, so an
// earlier file of that name never lends its wider permissions to the keys. A symbolic link to a
// file stays and its file is replaced. Something that is no file (a device such as /dev/stdout, a
// pipe) is written into as it is: renamed over, it would be lost, and a system device replaced
// by a file holding the key.
base::Status WritePrivate(const fs::path& path, const std::string& data) {
  fs::path target = path;
  struct stat st {};
  // When stat fails, for a new path or a link whose target is gone, the code goes on to create a
  // file; for such a link the rename replaces the link itself.
  if (::stat(path.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) {
      // O_NOCTTY keeps a terminal opened here from becoming the controlling one. Nothing is
      // created or renamed in this branch.
      const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC);
      if (fd < 0) return base::Fail(Cause(errno));
      int err = WriteAll(fd, data);
      if (::close(fd) != 0 && err == 0) err = errno;
      if (err != 0) return base::Fail(Cause(err));
      return base::Ok();
    }
    std::error_code ec;
    // Renaming over the link would replace the link, so the target becomes the real file, and the
    // temporary file is made in that file's directory.
    if (fs::is_symlink(path, ec)) target = fs::canonical(path, ec);
    if (ec) return base::Fail(ec.message());
  }
  // The temporary file must share the target's directory, because rename cannot cross file
  // systems.
  const fs::path parent = target.has_parent_path() ? target.parent_path() : fs::path(".");
  // For "lab.conf" the template is "./.lab.conf.XXXXXX". mkstemp overwrites the X's in place, so
  // afterwards this string is the name to rename or unlink.
  std::string tmpl = (parent / ("." + target.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkstemp(tmpl.data());  // mkstemp creates with mode 0600
  if (fd < 0) return base::Fail(Cause(errno));
  // err holds the first failure. The descriptor is closed in either case, but the rename runs only
  // if every earlier step succeeded, so a failed write leaves the earlier file as it was.
  int err = WriteAll(fd, data);
  // The contents must reach the disk before the name points at them, or a crash could leave an
  // empty or partial file under the final name.
  if (err == 0 && ::fsync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && ::rename(tmpl.c_str(), target.c_str()) != 0) err = errno;
  if (err != 0) {
    ::unlink(tmpl.c_str());
    return base::Fail(Cause(err));
  }
  return base::Ok();
}

// WritePrivate reports the bare cause; this puts the path in front. ExportWrite calls WritePrivate
// directly for archives because it adds a prefix of its own.
base::Status WritePrivateAt(const fs::path& path, const std::string& data) {
  if (auto st = WritePrivate(path, data); !st) {
    return base::Failf("{}: {}", path.string(), st.error().text());
  }
  return base::Ok();
}

// Looks at the extension of the last path component, ignoring case: "out/Lab.ZIP" is an archive,
// while "v1.zip/lab" and "v1.zip/" are not, since their last dot comes before a slash.
bool IsZipPath(const std::string& out) {
  const size_t dot = out.rfind('.');
  const size_t slash = out.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return false;
  return base::ToLower(out.substr(dot)) == ".zip";
}

// minizip's file functions over a string in memory.
struct MemFile {
  std::string data;
  // May lie past the end of data after a seek; MemRead then yields nothing and MemWrite fills the
  // gap.
  size_t pos = 0;
};

// opaque is the MemFile that ZipBuild put in the function table; it is returned as the stream, so
// the path and mode play no part.
voidpf MemOpen(voidpf opaque, const char*, int) { return opaque; }
uLong MemRead(voidpf, voidpf stream, void* buf, uLong size) {
  auto* f = static_cast<MemFile*>(stream);
  const size_t n = std::min<size_t>(size, f->data.size() - std::min(f->pos, f->data.size()));
  std::memcpy(buf, f->data.data() + f->pos, n);
  f->pos += n;
  return n;
}
uLong MemWrite(voidpf, voidpf stream, const void* buf, uLong size) {
  auto* f = static_cast<MemFile*>(stream);
  // Grows only when the write passes the end. minizip seeks back to fill in an entry's checksum
  // and sizes, and such a write must overwrite bytes without cutting off what follows. resize
  // fills any gap with zeros.
  if (f->data.size() < f->pos + size) f->data.resize(f->pos + size);
  std::memcpy(f->data.data() + f->pos, buf, size);
  f->pos += size;
  return size;
}
long MemTell(voidpf, voidpf stream) {
  return static_cast<long>(static_cast<MemFile*>(stream)->pos);
}
long MemSeek(voidpf, voidpf stream, uLong offset, int origin) {
  auto* f = static_cast<MemFile*>(stream);
  // Zero serves ZLIB_FILEFUNC_SEEK_SET, where the offset counts from the start.
  size_t base = 0;
  if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = f->pos;
  if (origin == ZLIB_FILEFUNC_SEEK_END) base = f->data.size();
  f->pos = base + offset;
  return 0;
}
// There is nothing to release: the MemFile is a local of ZipBuild, which still takes the data out
// after the archive is closed.
int MemClose(voidpf, voidpf) { return 0; }
int MemError(voidpf, voidpf) { return 0; }

// Adds one deflated entry to the open archive. The negative window size asks for raw deflate
// without a zlib header, the form that zip entries hold.
base::Status WriteZipFile(zipFile zf, const std::string& name, const std::string& data) {
  // No file info: the entry's date and time fields stay zero, and no extra fields are written.
  int rc = zipOpenNewFileInZip3(zf, name.c_str(), nullptr, nullptr, 0, nullptr, 0, nullptr,
                                Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                Z_DEFAULT_STRATEGY, nullptr, 0);
  if (rc == ZIP_OK) rc = zipWriteInFileInZip(zf, data.data(), static_cast<unsigned>(data.size()));
  // The entry is closed even after a failed write, and the earlier error takes precedence over the
  // one from closing.
  const int closed = zipCloseFileInZip(zf);
  if (rc == ZIP_OK) rc = closed;
  if (rc != ZIP_OK) return base::Failf("zip {}: minizip error {}", name, rc);
  return base::Ok();
}

// Writes a configuration and its QR image for each entry and prints the pair once both exist. It
// stops at the first error; pairs written before it stay on disk.
base::Status ExportWriteDir(std::ostream& out, const std::vector<ExportConfig>& configs,
                            const fs::path& dir) {
  if (auto st = MakeDirs(dir); !st) {
    return base::Failf("{}: {}", dir.string(), st.error().text());
  }
  for (const auto& c : configs) {
    const std::string conf = ConfName(c), png_name = PngName(c);
    // Both names are checked before either file of the pair is written.
    if (auto st = CheckPlainName(conf); !st) return st;
    if (auto st = CheckPlainName(png_name); !st) return st;
    if (auto st = WritePrivateAt(dir / conf, c.config); !st) return st;
    auto png = QrPNG(c.config);
    if (!png) return base::Fail(png.error());
    if (auto st = WritePrivateAt(dir / png_name, *png); !st) return st;
    out << fmt::format("{}, {}\n", (dir / conf).string(), (dir / png_name).string());
  }
  return base::Ok();
}

// Asks the hub through the local daemon for the configurations, then passes the parsed list to
// ExportWrite, which picks the output form.
base::Status ExportAction(Run& run) {
  auto cl = LocalFor(run);
  if (!cl) return base::Fail(cl.error());
  Json args = {{"name", GetArg(run, "name")},
               {"mode", GetStr(run, "mode")},
               {"route", GetStr(run, "route")}};
  // Optional arguments are sent only when given, so the hub sees a missing key and not an empty
  // value.
  if (auto v = GetStr(run, "pubkey"); !v.empty()) args["pubkey"] = v;
  if (auto v = GetStr(run, "exit"); !v.empty()) args["exit"] = v;
  if (auto v = GetStrings(run, "allowed-ips"); !v.empty()) args["allowed_ips"] = v;
  auto reply = FwdAdmin(run, **cl, "ConfigExport", std::move(args));
  (void)(*cl)->Close();
  if (!reply) return base::Fail(reply.error().text());
  const Json result = AdminResult(*reply);
  const auto configs = ParseExportConfigs(result);
  // Warnings go to the error stream because standard output may be carrying JSON or zip bytes.
  // They come before the output, so they appear even if writing then fails.
  for (const auto& w : ExportWarnings(configs)) run.err << w << '\n';
  // With --json the reply is printed and nothing is exported, so --out, --zip and --qr have no
  // effect.
  if (GetBool(run, "json")) return PrintJSON(run.out, result);
  return ExportWrite(
      run.out, configs,
      {.out = GetStr(run, "out"), .zip = GetBool(run, "zip"), .qr = GetBool(run, "qr")});
}

}  // namespace

std::vector<ExportConfig> ParseExportConfigs(const Json& result) {
  std::vector<ExportConfig> configs;
  for (const auto& item : List(result, "configs")) {
    if (!item.is_object()) continue;
    configs.push_back({.name = Str(item, "name"),
                       .filename = Str(item, "filename"),
                       .config = Str(item, "config"),
                       .peer = Str(item, "peer"),
                       .endpoint = Str(item, "endpoint"),
                       .route = Str(item, "route"),
                       .allowed_ips = Texts(item, "allowed_ips"),
                       .rotated = Bool(item, "rotated")});
  }
  // A reply without usable list entries may carry one configuration as plain text under "config".
  // Its entry has no name or file name, so ConfName gives ".conf" and PngName "config.png".
  if (configs.empty()) {
    if (std::string text = Str(result, "config"); !text.empty()) {
      configs.push_back({.config = std::move(text)});
    }
  }
  return configs;
}

std::vector<std::string> ExportWarnings(const std::vector<ExportConfig>& configs) {
  std::vector<std::string> warnings;
  std::set<std::string> warned;
  for (const auto& c : configs) {
    // One warning per name, however many configurations it has. The rotated test comes first so
    // that an entry without a new key does not use up the name's warning.
    if (c.rotated && warned.insert(c.name).second) {
      warnings.push_back(fmt::format(kRotated, c.name));
    }
  }
  return warnings;
}

std::string ConfName(const ExportConfig& c) {
  return c.filename.empty() ? c.name + ".conf" : c.filename;
}

// Swaps a ".conf" ending for ".png" and otherwise appends: "lab.conf" gives "lab.png", "lab.txt"
// gives "lab.txt.png".
std::string PngName(const ExportConfig& c) {
  std::string stem = ConfName(c);
  if (stem.size() >= 5 && stem.ends_with(".conf")) stem.resize(stem.size() - 5);
  return stem.empty() ? "config.png" : stem + ".png";
}

base::Result<QrCode> QrEncode(const std::string& text) {
  // Cleared so that an error left by some earlier call is not reported as the cause here; if the
  // library sets none, EINVAL stands in.
  errno = 0;
  // With its length: a C string would end the code at the first NUL byte without a word.
  if (text.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return base::Failf("qr: {}", Cause(EINVAL));
  }
  // Version 0 lets the library choose the smallest symbol that holds the text. A text too long for
  // any symbol comes back as null.
  QRcode* raw =
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M);
  if (raw == nullptr) return base::Failf("qr: {}", Cause(errno != 0 ? errno : EINVAL));
  QrCode code{.size = raw->width};
  code.dark.resize(static_cast<size_t>(raw->width) * raw->width);
  // Only the lowest bit of each byte is the module's colour; the others describe its role in the
  // symbol. The bits are copied out, so the result does not depend on raw after it is freed.
  for (size_t i = 0; i < code.dark.size(); ++i) code.dark[i] = (raw->data[i] & 1) != 0;
  QRcode_free(raw);
  return code;
}

// Each module is two characters wide because terminal cells are about twice as tall as wide. A
// 21-module code takes 25 lines of 50 columns, quiet zone included.
std::string QrText(const QrCode& code) {
  std::string s;
  for (int y = -kQrQuiet; y < code.size + kQrQuiet; ++y) {
    for (int x = -kQrQuiet; x < code.size + kQrQuiet; ++x) {
      // The range tests come before At, so coordinates in the quiet zone never reach it.
      const bool dark = x >= 0 && y >= 0 && x < code.size && y < code.size && code.At(x, y);
      s += dark ? "\u2588\u2588" : "  ";
    }
    s += '\n';
  }
  return s;
}

namespace {

void PngAppend(png_structp png, png_bytep data, png_size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), n);
}

// libpng reports failures by longjmp; nothing with a destructor lives between setjmp and here.
bool PngWrite(std::string& out, int side, std::vector<png_bytep>& rows) {
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  if (png == nullptr) return false;
  png_infop info = png_create_info_struct(png);
  // An error in the libpng calls below jumps back here with a nonzero value, and the structures
  // are freed. out may then hold part of an image, which QrPNG discards.
  if (info == nullptr || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &out, PngAppend, nullptr);
  // One-bit greyscale must match the way QrPNG packs its rows.
  png_set_IHDR(png, info, side, side, 1, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_set_rows(png, info, rows.data());
  png_write_png(png, info, PNG_TRANSFORM_IDENTITY, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

}  // namespace

base::Result<std::string> QrPNG(const std::string& text) {
  auto code = QrEncode(text);
  if (!code) return base::Fail(code.error());
  // A 21-module code becomes 29 modules with its quiet zone, so 232 pixels a side and 29 bytes a
  // row.
  const int modules = code->size + 2 * kPngQuiet;
  const int side = modules * kPngScale;
  const size_t stride = (static_cast<size_t>(side) + 7) / 8;
  // One bit a pixel, 1 for white.
  std::vector<std::vector<png_byte>> pixels(side, std::vector<png_byte>(stride, 0xff));
  for (int y = 0; y < side; ++y) {
    // Pixels 0 to 31 map to modules -4 to -1, the quiet zone, and pixel 32 starts module 0.
    const int my = y / kPngScale - kPngQuiet;
    for (int x = 0; x < side; ++x) {
      const int mx = x / kPngScale - kPngQuiet;
      if (mx >= 0 && my >= 0 && mx < code->size && my < code->size && code->At(mx, my)) {
        // The leftmost pixel is the highest bit of its byte. For x = 35 this clears 0x10 in byte
        // 4, turning that pixel black.
        pixels[y][x / 8] &= static_cast<png_byte>(~(0x80 >> (x % 8)));
      }
    }
  }
  // These pointers refer into pixels, which must stay alive and unresized until PngWrite returns.
  std::vector<png_bytep> rows;
  for (auto& r : pixels) rows.push_back(r.data());
  std::string out;
  if (!PngWrite(out, side, rows)) return base::Fail("qr: png encoding failed");
  return out;
}

// Builds the whole archive in memory, so an error leaves no partial file. mem must outlive zf,
// whose callbacks write into it.
base::Result<std::string> ZipBuild(const std::vector<ExportConfig>& configs) {
  MemFile mem;
  zlib_filefunc_def io{MemOpen, MemRead, MemWrite, MemTell, MemSeek, MemClose, MemError, &mem};
  zipFile zf = zipOpen2("", APPEND_STATUS_CREATE, nullptr, &io);
  if (zf == nullptr) return base::Fail("zip: cannot start the archive");
  base::Status st = base::Ok();
  for (const auto& c : configs) {
    const std::string conf = ConfName(c), png_name = PngName(c);
    // Errors leave the loop by break, not return, so that zipClose below still runs and frees the
    // archive handle.
    if (st = CheckPlainName(conf); !st) break;
    if (st = CheckPlainName(png_name); !st) break;
    if (st = WriteZipFile(zf, conf, c.config); !st) break;
    auto png = QrPNG(c.config);
    if (!png) {
      st = base::Fail(png.error());
      break;
    }
    if (st = WriteZipFile(zf, png_name, *png); !st) break;
  }
  // Closing writes the central directory, so mem.data is a complete archive only after this call.
  // An error from the loop is reported ahead of one from closing.
  const int closed = zipClose(zf, nullptr);
  if (!st) return base::Fail(st.error());
  if (closed != ZIP_OK) return base::Failf("zip: minizip error {}", closed);
  return std::move(mem.data);
}

base::Status ExportWrite(std::ostream& out, const std::vector<ExportConfig>& configs,
                         const ExportOpts& opts) {
  if (configs.empty()) return base::Fail(kNoConfigs);
  // The archive case comes first because it suits one configuration or many; --qr plays no part in
  // it.
  if (opts.zip || (!opts.out.empty() && IsZipPath(opts.out))) {
    auto zip = ZipBuild(configs);
    if (!zip) return base::Fail(zip.error());
    if (opts.out.empty()) {
      out.write(zip->data(), static_cast<std::streamsize>(zip->size()));
      // Flushed before the stream is tested, so that a failure to write buffered bytes is noticed
      // here. No summary line is printed, since it would end up inside the archive data.
      out.flush();
      if (!out) return base::Fail("zip: запись в stdout не удалась");
      return base::Ok();
    }
    if (auto st = WritePrivate(opts.out, *zip); !st) {
      return base::Failf("zip {}: {}", opts.out, st.error().text());
    }
    out << fmt::format(kZipWritten, opts.out, configs.size());
    return base::Ok();
  }
  if (configs.size() == 1) {
    const ExportConfig& c = configs.front();
    if (opts.out.empty()) {
      // Encoded before anything is printed, so a configuration that does not fit a QR code fails
      // without partial output.
      auto code = QrEncode(c.config);
      if (!code) return base::Fail(code.error());
      if (!opts.qr) {
        // Trailing newlines are dropped from the printed text only; the QR code carries the
        // configuration unchanged.
        std::string text = c.config;
        while (text.ends_with('\n')) text.pop_back();
        out << text << "\n\n";
      }
      out << QrText(*code);
      return base::Ok();
    }
    // For a single configuration --out names the file itself, and no PNG is written beside it. The
    // path comes from the user, so CheckPlainName does not apply.
    const fs::path path(opts.out);
    if (auto st = MakeDirs(path.parent_path()); !st) {
      return base::Failf("{}: {}", opts.out, st.error().text());
    }
    if (auto st = WritePrivateAt(path, c.config); !st) return st;
    out << fmt::format(kConfWritten, opts.out);
    return base::Ok();
  }
  // With several configurations the same option names a directory.
  if (!opts.out.empty()) return ExportWriteDir(out, configs, opts.out);
  return base::Fail(opts.qr ? kManyQR : kManyNoOut);
}

// mode and route have defaults and are sent with each request; ExportAction leaves out pubkey,
// exit and allowed-ips when they are empty.
void AddConfig(Tree& t, CLI::App* root) {
  CLI::App* config = t.Group(root, "config", "конфигурация клиентов");
  CLI::App* exp = t.Command(config, "export", "standalone wg/awg-конфиг для внешнего клиента",
                            "<name>", ExportAction);
  t.Positional(exp, "name", true);
  t.Text(exp, "mode", "plain", "plain|obfuscated");
  t.Text(exp, "pubkey", "", "внешний WG-ключ (иначе генерируется)");
  t.Text(exp, "route", "vpn", "vpn|split|exit|full-tunnel (маршрутизация трафика клиента)");
  t.Text(exp, "exit", "", "exit-нода для route=exit|full-tunnel (или all — конфиг на каждую)");
  t.TextList(exp, "allowed-ips", "подсети для route=split");
  t.Text(exp, "out", "", "файл/каталог (для --exit all — каталог)");
  t.Switch(exp, "zip", "zip с конфигом и QR-PNG (в stdout или в --out file.zip)");
  t.Switch(exp, "qr", "только QR-код в stdout");
}

}  // namespace tarnvelle::cli
