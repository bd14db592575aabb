#include "dataplane/modsel/modsel.h"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/text.h"
#include "dataplane/keys.h"
#include "dataplane/netlink/device.h"
#include "dataplane/obfs.h"
#include "logx/logx.h"

namespace tarnvelle::dataplane::modsel {
namespace {

constexpr char kIncompatible[] =
    "TARNVELLE_DATAPLANE={}, но kernel-модуль {} {} несовместим с tarnvelle (формат обфускации "
    "устарел) — обновите модуль: release/apt/install-awg-module.sh (см. README § «Kernel-модуль "
    "amneziawg»)";
constexpr char kAbsent[] =
    "TARNVELLE_DATAPLANE={}, но kernel-модуль {} не установлен/не загружен — установите модуль: "
    "release/apt/install-awg-module.sh (см. README § «Kernel-модуль amneziawg») или "
    "переключитесь на userspace/auto";
constexpr char kAutoChose[] = "dataplane: auto → %s";
constexpr char kAutoUserspace[] = "dataplane: auto → userspace (kernel-модули: %s)";

// A UDP port nobody holds right now. The probe must not take the first hub's port (51830), which
// a running hub has bound, or the module would look incompatible.
uint16_t freeUDPPort() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in sa{.sin_family = AF_INET};
  socklen_t len = sizeof sa;
  uint16_t port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len) == 0) {
    port = ntohs(sa.sin_port);
  }
  ::close(fd);
  return port;
}

const char* resultWord(Result r) {
  switch (r) {
    case Result::kOK:
      return "ok";
    case Result::kIncompatible:
      return "несовместим";
    default:
      return "не загружен";
  }
}

}  // namespace

std::string Msg(Result r, std::string_view version, std::string_view module) {
  if (r == Result::kOK) return {};
  if (r == Result::kIncompatible) return fmt::format(kIncompatible, module, module, version);
  return fmt::format(kAbsent, module, module);
}

Prober::Prober(ProbeEnv env) : env_(std::move(env)) {
  if (env_.runner == nullptr) env_.runner = &base::HostRunner();
}

std::string Prober::ModuleVersion(std::string_view module) const {
  std::ifstream in(fmt::format("{}/{}/version", env_.sys_module_dir, module));
  if (!in) return {};
  std::stringstream ss;
  ss << in.rdbuf();
  return std::string(base::TrimSpace(ss.str()));
}

bool Prober::HasKernelFamily(std::string_view family) const {
  auto conn = env_.conns();
  if (!conn) return false;
  return netlink::Client::OpenOn(std::move(*conn), family).has_value();
}

Compat Prober::Check(std::string_view module) {
  std::lock_guard lock(mu_);
  if (auto it = cache_.find(module); it != cache_.end()) return it->second;
  Compat c = probe(std::string(module));
  cache_.emplace(std::string(module), c);
  return c;
}

Compat Prober::probe(const std::string& module) {
  Compat c{.Res = Result::kAbsent, .Ver = ModuleVersion(module)};
  if (!HasKernelFamily(module)) return c;
  const std::string dev = module == "korvalink" ? "qzprobe-kvl" : "qzprobe-aw";
  auto ip = [&](std::vector<std::string> args) {
    base::Command cmd;
    cmd.argv = {"ip"};
    cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
    auto r = env_.runner->Run(cmd);
    return r && r->ok();
  };
  if (!ip({"link", "add", "dev", dev, "type", module})) return c;
  struct Cleanup {
    std::function<void()> f;
    ~Cleanup() { f(); }
  } cleanup{[&] { ip({"link", "del", "dev", dev}); }};

  auto own = GenerateWGKeypair();
  auto other = GenerateWGKeypair();
  auto obfs = GenerateObfuscation();
  if (!own || !other || !obfs) return c;
  auto conn = env_.conns();
  if (!conn) return c;
  auto client = netlink::Client::OpenOn(std::move(*conn), module);
  if (!client) return c;

  netlink::DeviceConfig first{
      .Ifname = dev,
      .PrivateKey = own->PrivBase64(),
      .ListenPort = freeUDPPort(),
      .ReplacePeers = true,
      .Obfuscation = {{"jc", obfs->Jc},
                      {"jmin", obfs->Jmin},
                      {"jmax", obfs->Jmax},
                      {"s1", obfs->S1},
                      {"s2", obfs->S2},
                      {"s3", obfs->S3},
                      {"s4", obfs->S4},
                      {"h1", obfs->H1},
                      {"h2", obfs->H2},
                      {"h3", obfs->H3},
                      {"h4", obfs->H4}},
      .HeaderProtectionKey = base::Base64Encode(obfs->HeaderProtectionKey.value_or("")),
      .Peers = {{.PublicKey = other->PubBase64(),
                 .Endpoint = "127.0.0.1:51831",
                 .Keepalive = 25,
                 .ReplaceAllowedIPs = true,
                 .AllowedIPs = {"10.99.0.2/32"}}}};
  if (!netlink::Set(*client, first)) {
    c.Res = Result::kIncompatible;
    return c;
  }
  c.Res = Result::kOK;
  netlink::DeviceConfig probe{
      .Ifname = dev,
      .Peers = {{.PublicKey = other->PubBase64(), .UpdateOnly = true, .SendProbe = true}}};
  if (!netlink::Set(*client, probe)) return c;
  for (int i = 0; i < 10; ++i) {
    auto st = netlink::Get(*client, dev);
    if (!st) break;
    for (const auto& p : st->Peers) {
      if (p.BFDSeq != 0) {
        c.BFD = true;
        return c;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return c;
}

std::string Prober::Resolve(std::string_view kind) {
  if (kind == "kernel") return "amneziawg";
  if (kind != "auto") return std::string(kind);
  std::vector<std::string> why;
  for (const auto& m : Modules) {
    Compat c = Check(m);
    if (c.Res == Result::kOK) {
      logx::Infof(kAutoChose, m);
      return m;
    }
    why.push_back(m + " — " + resultWord(c.Res));
  }
  std::string list;
  for (const auto& w : why) list += (list.empty() ? "" : ", ") + w;
  logx::Infof(kAutoUserspace, list);
  return "userspace";
}

base::Status Prober::Require(std::string_view kind) {
  Compat c = Check(kind);
  std::string msg = Msg(c.Res, c.Ver, kind);
  if (msg.empty()) return base::Ok();
  return base::Fail(msg);
}

Prober& Host() {
  static Prober p{ProbeEnv{}};
  return p;
}
Compat Check(std::string_view module) { return Host().Check(module); }
std::string Resolve(std::string_view kind) { return Host().Resolve(kind); }
base::Status Require(std::string_view kind) { return Host().Require(kind); }

}  // namespace tarnvelle::dataplane::modsel
