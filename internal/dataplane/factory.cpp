#include <string>

#include "base/text.h"
#include "dataplane/datapath.h"
#include "dataplane/userspace/backend.h"

namespace tarnvelle::dataplane {

base::Result<std::shared_ptr<Datapath>> New(std::string_view kind, std::string_view iface) {
  if (kind == kKindUserspace) return userspace::NewUserspace(iface);
  if (kind == kKindKernel || kind == kKindAmneziaWG || kind == kKindKorvalink) {
    // The kind is valid, but its back end is not part of this build yet.
    return base::Failf("dataplane: бэкенд {} недоступен в этой сборке", base::Quote(kind));
  }
  return base::Failf("dataplane: неизвестный бэкенд {}", base::Quote(kind));
}

}  // namespace tarnvelle::dataplane
