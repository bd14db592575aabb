// Files that hold identities and pins.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tarnvelle::pki {

// Replaces `path` with `data`, mode 0600: the bytes go to a temporary file in the same directory,
// are flushed to disk and renamed over `path`, so readers see the old or the new content, never a
// part. The temporary file is removed when any step fails.
base::Status WriteFileAtomic(const std::string& path, std::string_view data);

// Flushes the directory that holds `path` to disk: a rename in it survives a crash only then.
void SyncParentDir(const std::string& path);

// The whole content of `path`; a missing file is an error of kind not-found.
base::Result<std::string> ReadFile(const std::string& path);

}  // namespace tarnvelle::pki
