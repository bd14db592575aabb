// Reading daemon answers and turning their values into text.
//
// Answers arrive as generic JSON values whose numbers are doubles. Every field is read with a
// type test: a value that is missing or of another type reads as the empty text, false or 0.
// Everything here is a pure function, safe from any thread.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace tarnvelle::cli {

using Json = nlohmann::json;

// The value under `key` of an object; nullptr when `obj` is no object or lacks the key.
const Json* Field(const Json& obj, std::string_view key);

std::string Str(const Json& obj, std::string_view key);
bool Bool(const Json& obj, std::string_view key);
// A double truncated toward zero, or an integer taken as it is.
int64_t Int(const Json& obj, std::string_view key);
// A double converted (negative gives 0), or an unsigned integer taken as it is.
uint64_t Uint(const Json& obj, std::string_view key);
double Float(const Json& obj, std::string_view key);
// The list under `key`, or an empty list.
const Json& List(const Json& obj, std::string_view key);
// The text items of the list under `key`, in order; other items skipped.
std::vector<std::string> Texts(const Json& obj, std::string_view key);
// `s`, or "-" when it is empty.
std::string OrDash(const std::string& s);
// The parts joined by `sep`.
std::string Join(const std::vector<std::string>& parts, std::string_view sep);
// "v" for a switch that is on, else empty: the tick of table cells.
inline std::string Tick(bool on) { return on ? "v" : ""; }

// `v` when it is an object, else an empty object.
const Json& AsObject(const Json& v);

// The number of code points in `s`; a byte that is not valid UTF-8 counts as one.
size_t CharCount(std::string_view s);

// `s` with every control character (C0, DEL, C1) and every byte that is not valid UTF-8
// written as a backslash escape, so that text from the cluster cannot steer the terminal.
std::string Safe(std::string_view s);
// As Safe, but line feeds and tabs stay: for texts that are meant to span lines.
std::string SafeLines(std::string_view s);

// The default text form of a value: texts bare, switches true/false, numbers in their shortest
// form (exponent form outside 1e-4..1e6), null "<nil>", lists "[a b]", objects "map[k:v]".
std::string DefaultText(const Json& v);
// A double as DefaultText writes it.
std::string FloatText(double v);

// Fixed-point text of `v` with `prec` decimals, rounded from the exact value, exact ties to even.
std::string Fixed(double v, int prec);
// The integer part of a finite `v` (truncated toward zero) in decimal, every digit and no "-0",
// for any magnitude a double holds.
std::string WholeText(double v);

}  // namespace tarnvelle::cli
