#include "api/pinfile.h"

#include "pki/files.h"
#include "pki/identity.h"

namespace tarnvelle::api {

base::Result<std::string> readPin(const std::string& path) {
  auto text = pki::ReadFile(path);
  if (!text) {
    if (text.error().IsNotFound()) return std::string();
    return base::Fail(text.error());
  }
  return std::move(*text);
}

base::Status writePin(const std::string& path, std::string_view pin) {
  return pki::WriteFileAtomic(path, pki::PinHex(pin));
}

}  // namespace tarnvelle::api
