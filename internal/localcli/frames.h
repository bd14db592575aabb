// The frames of the local control socket, shared by the daemon's server and the tool's client.
//
// Every frame is one compact JSON object followed by one LF:
//   request  {"id":N,"method":"...","params":{...}}
//   reply    {"id":N,"result":{...}|null,"error":"..."}   (keys always in this order)
//   event    {"data":{...}|null,"event":"..."}
// Values are nlohmann JSON values. On reading, every number becomes a double, as the methods'
// readers expect; object keys are written in byte order. Text that is not valid UTF-8 is written
// with U+FFFD in place of the bad bytes. All functions are safe from any number of threads.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "localcli/conn.h"

namespace tarnvelle::localcli {

using Json = nlohmann::json;

struct LocalRequest {
  int64_t id = 0;                // 0 when absent
  std::string method;            // empty when absent
  Json params = Json::object();  // an object; absent or null gives the empty object
};

struct LocalResponse {
  int64_t id = 0;
  Json result;        // null on failure
  std::string error;  // empty on success
};

// Compact JSON of `v`. Fails with "json: unsupported value: NaN" (or "+Inf", "-Inf") for a
// number that JSON cannot carry.
base::Result<std::string> Marshal(const Json& v);

// The encoded frames, LF included. They fail only as Marshal does.
base::Result<std::string> EncodeRequest(int64_t id, std::string_view method, const Json& params);
base::Result<std::string> EncodeResponse(const LocalResponse& r);
base::Result<std::string> EncodeEvent(std::string_view name, const Json& data);

// Decodes one request line (LF removed). The line null is an empty request; any line that is not
// a JSON object with an integer "id", a text "method" and an object "params" (each may be absent
// or null) fails with the decoder's cause. Unknown keys are ignored. Arrays and objects nested
// deeper than 64 levels are refused before decoding.
base::Result<LocalRequest> ParseRequest(std::string_view line);
// Decodes one reply line the same way: integer "id", object "result", text "error".
base::Result<LocalResponse> ParseResponse(std::string_view line);

// Refuses JSON text whose arrays and objects nest deeper than 64 levels (brackets inside strings
// do not count), with "json: вложенность глубже 64 уровней". A JSON text carried inside a value
// passes this before it is decoded in turn.
base::Status CheckDepth(std::string_view text);

// Turns every integer number inside `v` into a double.
void NumbersToDouble(Json& v);

// One line from `conn`, read 64 bytes at a time into the carry-over buffer `buf`.
struct Line {
  std::string text;  // without its LF
  bool eof = false;  // end of stream: `text` is the unterminated rest, possibly empty
};
// Returns the bytes before the first LF in `buf`, reading more while there is none; the rest stays
// in `buf`. At end of stream returns the whole buffer with `eof` set and empties it. Any other
// read failure, the read deadline included, is "local: read: <cause>". With `max_line` above 0,
// a line longer than that many bytes fails with "local: строка длиннее <max_line> байт" as soon
// as the buffer holds more.
base::Result<Line> ReadLine(Conn& conn, std::string& buf, size_t max_line = 0);

}  // namespace tarnvelle::localcli
