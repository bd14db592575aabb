// The --json output: one line of compact JSON per command.
//
// Keys in byte order; "<", ">", "&", U+2028 and U+2029 written as \u escapes, and so are DEL and
// the C1 control characters, which terminals may obey; invalid UTF-8 becomes U+FFFD; numbers in
// their shortest form, exponent form below 1e-6 and from 1e21.
#pragma once

#include <ostream>
#include <string>

#include "base/error.h"
#include "values.h"

namespace tarnvelle::cli {

// The JSON text of `v`. Fails with "json: unsupported value: NaN" (or +Inf, -Inf).
base::Result<std::string> EncodeJSON(const Json& v);
// Writes EncodeJSON(v) and a line feed; nothing when encoding fails.
base::Status PrintJSON(std::ostream& out, const Json& v);

}  // namespace tarnvelle::cli
