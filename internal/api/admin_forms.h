// JSON forms of administrative arguments and results.
//
// Administrative operations travel by name with their arguments as one JSON object, and answer
// one JSON object. These converters read an argument object into the operation's request
// message and turn a reply message into the answer object, key by key; no message is ever
// encoded as JSON as a whole. Argument readers are lenient about types: a key of the wrong type
// reads as empty (text), false (flag) or 0 (number); they fail only when a required key is
// missing or empty. Result writers never fail. All functions are pure.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "tarnvelle/v1/tarnvelle.pb.h"

namespace tarnvelle::api {

// An argument or result object: text keys to JSON values. Objects keep their keys in ascending
// byte order, as the answer text is written.
using JSONMap = nlohmann::json;

// --- Readers of single arguments ---------------------------------------------------------------
// The value of `key` when it is a JSON string, else empty.
std::string ArgText(const JSONMap& args, std::string_view key);
// True only for the JSON boolean true.
bool ArgFlag(const JSONMap& args, std::string_view key);
// The integer part (toward zero) of a JSON number, else 0; fails for a number outside int64_t.
base::Result<int64_t> ArgInt(const JSONMap& args, std::string_view key);
// The text members of a JSON list, in order; empty when the value is no list.
std::vector<std::string> ArgTexts(const JSONMap& args, std::string_view key);
// "plain" in any letter case gives PLAIN; anything else OBFUSCATED.
v1::ClientMode ArgMode(const JSONMap& args, std::string_view key);

// --- Argument converters -------------------------------------------------------------------------
base::Result<v1::AddJoinKeyRequest> addJoinKeyFromJSON(const JSONMap& args);
base::Result<v1::PeerInviteRequest> peerInviteFromJSON(const JSONMap& args);
base::Result<v1::RemoveNodeRequest> removeNodeFromJSON(const JSONMap& args);
base::Result<v1::RenameNodeRequest> renameNodeFromJSON(const JSONMap& args);
base::Result<v1::ClusterRemoveRequest> clusterRemoveFromJSON(const JSONMap& args);
base::Result<v1::NodeEndpointsRequest> nodeEndpointsFromJSON(const JSONMap& args);
base::Result<v1::PeerRef> peerRefFromJSON(const JSONMap& args);
base::Result<v1::ConfigExportRequest> configExportFromJSON(const JSONMap& args);
base::Result<v1::ClusterJoinRequest> clusterJoinFromJSON(const JSONMap& args);
base::Result<v1::ClusterAcceptRequest> clusterAcceptDenyFromJSON(const JSONMap& args);
base::Result<v1::AuthIssueRequest> authIssueFromJSON(const JSONMap& args);
base::Result<v1::AuthRevokeRequest> authRevokeFromJSON(const JSONMap& args);
base::Result<v1::SetNodeSettingsRequest> setNodeSettingsFromJSON(const JSONMap& args);
base::Result<v1::ClusterConfigSetRequest> clusterConfigSetFromJSON(const JSONMap& args);

// --- Result converters ---------------------------------------------------------------------------
JSONMap nodesToJSON(const v1::ListNodesResponse& r);
JSONMap networkStatusToJSON(const v1::NetworkStatusResponse& r);
JSONMap configExportToJSON(const v1::ConfigExportResponse& r);
JSONMap obfsStatusToJSON(const v1::ObfuscationStatusResponse& r);
JSONMap setSettingsToJSON(const v1::SetSettingsResponse& r);

// The route's text: "split", "exit", "full-tunnel", else "vpn".
std::string RouteText(v1::ClientRoute route);

}  // namespace tarnvelle::api
