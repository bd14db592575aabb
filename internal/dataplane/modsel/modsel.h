// Which kernel module, if any, can carry the tunnels. A module counts as usable only after a
// throw-away interface of its type took the system's obfuscation attributes; the answer is kept
// for the life of the process, so every caller (start-up, profiles, module-check) sees the same.
//
// The configured data-plane kind ("auto", "kernel", a module name, "userspace") is resolved here
// into a kind that the data-plane factory accepts.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/exec.h"
#include "dataplane/netlink/genl.h"

namespace tarnvelle::dataplane::modsel {

enum class Result { kAbsent = 0, kIncompatible = 1, kOK = 2 };

// The outcome of one probe.
struct Compat {
  Result Res = Result::kAbsent;
  std::string Ver;   // the module's version as the kernel publishes it; empty when unreadable
  bool BFD = false;  // the module runs in-tunnel probes and reports their counters

  bool operator==(const Compat&) const = default;
};

// The modules automatic selection tries, in order.
inline const std::vector<std::string> Modules = {"korvalink", "amneziawg"};

// The operator message for a result; empty for kOK.
std::string Msg(Result r, std::string_view version, std::string_view module);

// What a probe reaches: the module's family, the `ip` command and the module directory of sysfs.
struct ProbeEnv {
  netlink::ConnFactory conns = netlink::KernelConns();
  base::Runner* runner = nullptr;  // the host's when null
  std::string sys_module_dir = "/sys/module";
};

// Probes modules and keeps their answers. Check holds its lock for the whole probe, so concurrent
// checks of a module wait for the first and then read its answer.
class Prober {
 public:
  explicit Prober(ProbeEnv env);

  Compat Check(std::string_view module);
  // "auto": the first usable module of `Modules`, else "userspace" (logged either way); "kernel":
  // "amneziawg"; anything else unchanged, without a check.
  std::string Resolve(std::string_view kind);
  // An error whose text is the operator message when `kind` names no usable module.
  base::Status Require(std::string_view kind);
  // The trimmed content of <sys_module_dir>/<module>/version; empty when unreadable.
  std::string ModuleVersion(std::string_view module) const;
  // Whether a client for the family opens.
  bool HasKernelFamily(std::string_view family) const;

 private:
  Compat probe(const std::string& module);

  ProbeEnv env_;
  std::mutex mu_;  // guards cache_, held through a probe
  std::map<std::string, Compat, std::less<>> cache_;
};

// The process-wide prober on this host, and its operations.
Prober& Host();
Compat Check(std::string_view module);
std::string Resolve(std::string_view kind);
base::Status Require(std::string_view kind);

}  // namespace tarnvelle::dataplane::modsel
