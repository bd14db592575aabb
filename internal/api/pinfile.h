// The pin file: the pin of the hub a trust-on-first-use client accepted, so that later dials accept
// only that hub. Its whole content is the pin, 64 lowercase hex characters without a newline;
// nothing is trimmed when it is read back, so a file that holds anything else matches no server.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnvelle::api {

// The file's content; empty text when the file does not exist. Any other read error is returned.
base::Result<std::string> readPin(const std::string& path);
// Writes the lowercase hex of the 32-byte `pin`, mode 0600, replacing the file atomically.
base::Status writePin(const std::string& path, std::string_view pin);

}  // namespace tarnvelle::api
