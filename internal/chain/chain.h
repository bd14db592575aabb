// The exit-chain model: a spoke's declaration of which nodes may serve as entry, middle and exit
// of its internet path, the path the leader chose for it, and the pure decisions over both (the
// live path, the next-hop candidates of a hub on it).
//
// Nothing here reads the store, keeps state or takes a lock: callers pass every fact in. All
// functions are pure and may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarnvelle::chain {

// The facts about one node that validation and liveness need.
struct NodeInfo {
  std::string Role;  // "hub", "observer" or "spoke"
  bool Enabled = false;
  bool ExitNode = false;
};

using NodeInfos = std::map<std::string, NodeInfo, std::less<>>;

// One spoke's exit-chain declaration: three ordered lists of node names.
struct Declaration {
  std::vector<std::string> Entry;   // first hops; the spoke's own tunnel ends there
  std::vector<std::string> Middle;  // intermediate hops, all live ones used in order; may be empty
  std::vector<std::string> Exit;    // last hops, which send the traffic to the internet

  // All three lists are empty.
  bool Empty() const;
  // The text form "h1,h2:m1:x1,x2"; the empty text for an empty declaration.
  std::string String() const;

  // Checks the declaration against the cluster's nodes, the spoke's primary hub (may be empty)
  // and the maximum path length (0 or less counts as the hard ceiling of 8). A spoke named
  // (when not empty) is refused as a hop of its own chain.
  base::Status Validate(const NodeInfos& nodes, std::string_view primary_hub, int max_hops,
                        std::string_view spoke = {}) const;

  bool operator==(const Declaration&) const = default;
};

// The hard ceiling of a path's length, whatever the cluster allows.
inline constexpr int kMaxPathHard = 8;

// Parses the text form; blank text gives the empty declaration.
base::Result<Declaration> ParseDeclaration(std::string_view text);
// The names of one segment: split at ",", trimmed, empty pieces dropped.
std::vector<std::string> parseSegment(std::string_view text);

// The stored form: {"entry":[...],"middle":[...],"exit":[...]} with empty segments as null.
std::string EncodeDeclaration(const Declaration& d);
// Reads the stored form (keys matched regardless of case, null or absent lists empty). Fails
// for text that is not such an object.
base::Result<Declaration> DecodeDeclaration(std::string_view text);

// The path the leader chose for a spoke, with why and when.
struct PathRecord {
  std::vector<std::string> Path;  // entry first, exit last; empty when no usable path
  std::string Reason;  // "canonical", "short-circuit", "fallback:direct", "fallback:deny", ...
  int64_t TS = 0;      // Unix seconds

  // The reason begins with "fallback": the spoke uses the named fallback, not a chain.
  bool Fallback() const;
  // The path carries the spoke's traffic: at least one hop and no fallback.
  bool Active() const;

  bool operator==(const PathRecord&) const = default;
};

// The stored form: {"path":[...],"reason":"...","ts":N}; an empty path is written as [].
std::string EncodePath(const PathRecord& p);
// Reads the stored form (keys matched regardless of case). Fails for text that is not such an
// object.
base::Result<PathRecord> DecodePath(std::string_view text);

// The live path of a declaration: the first live entry, every live middle, and the exit taken
// first from `exit_pref` (when it names a live declared exit), else the first live declared exit.
// A name missing from `alive` counts as dead. False when no entry or no exit is alive.
bool CanonicalPath(const Declaration& d, const std::map<std::string, bool, std::less<>>& alive,
                   const std::vector<std::string>& exit_pref, std::vector<std::string>* path);

// The names a hub may hand the spoke's traffic to, in order of preference.
std::vector<std::string> NextCandidates(const Declaration& d, const std::vector<std::string>& path,
                                        std::string_view hub);

// "[a b c]": a list of names as log and error messages print it.
std::string ListText(const std::vector<std::string>& names);

}  // namespace tarnvelle::chain
