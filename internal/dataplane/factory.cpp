#include <string>

#include "base/text.h"
#include "dataplane/datapath.h"
#include "dataplane/netlink/kernel.h"
#include "dataplane/userspace/backend.h"

namespace tarnvelle::dataplane {

base::Result<std::shared_ptr<Datapath>> New(std::string_view kind, std::string_view iface) {
  if (kind == kKindUserspace) return userspace::NewUserspace(iface);
  if (kind == kKindKernel || kind == kKindAmneziaWG) {
    return std::make_shared<netlink::KernelDP>(std::string(iface), std::string(kKindAmneziaWG),
                                               false);
  }
  if (kind == kKindKorvalink) {
    return std::make_shared<netlink::KernelDP>(std::string(iface), std::string(kKindKorvalink),
                                               true);
  }
  return base::Failf("dataplane: неизвестный бэкенд {}", base::Quote(kind));
}

}  // namespace tarnvelle::dataplane
