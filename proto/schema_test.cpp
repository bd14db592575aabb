// The wire schema as peers see it: counts and order in the descriptor, the method table, and that
// every message survives encoding with presence and map entries intact.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/util/message_differencer.h>
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tarnvelle/v1/enum_text.h"
#include "tarnvelle/v1/tarnvelle.grpc.pb.h"
#include "tarnvelle/v1/tarnvelle.pb.h"

namespace tarnvelle::v1 {
namespace {

namespace pb = google::protobuf;
using pb::FieldDescriptor;

const pb::FileDescriptor* File() { return PingRequest::descriptor()->file(); }

std::unique_ptr<pb::Message> New(const pb::Descriptor* d) {
  return std::unique_ptr<pb::Message>(
      pb::MessageFactory::generated_factory()->GetPrototype(d)->New());
}

bool IsOptional(const FieldDescriptor* f) { return f->has_optional_keyword(); }

// Sets one singular (non-repeated) value: a non-zero value derived from `seed`, or the zero value.
void SetScalar(pb::Message* m, const FieldDescriptor* f, int seed, bool zero) {
  const pb::Reflection* r = m->GetReflection();
  // Text fields must hold UTF-8; byte fields take any byte.
  std::string text = zero ? "" : "v" + std::to_string(seed) + " ё";
  if (!zero && f->type() == FieldDescriptor::TYPE_BYTES) text += std::string("\0\xff", 2);
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      r->SetString(m, f, text);
      break;
    case FieldDescriptor::CPPTYPE_BOOL:
      r->SetBool(m, f, !zero);
      break;
    case FieldDescriptor::CPPTYPE_INT32:
      r->SetInt32(m, f, zero ? 0 : -seed - 1);
      break;
    case FieldDescriptor::CPPTYPE_UINT32:
      r->SetUInt32(m, f, zero ? 0 : 4000000000u - seed);
      break;
    case FieldDescriptor::CPPTYPE_INT64:
      r->SetInt64(m, f, zero ? 0 : -(int64_t{1} << 40) - seed);
      break;
    case FieldDescriptor::CPPTYPE_UINT64:
      r->SetUInt64(m, f, zero ? 0 : (uint64_t{1} << 63) + seed);
      break;
    case FieldDescriptor::CPPTYPE_DOUBLE:
      r->SetDouble(m, f, zero ? 0.0 : 1.5 + seed);
      break;
    case FieldDescriptor::CPPTYPE_ENUM:
      r->SetEnumValue(m, f, zero ? 0 : 1);
      break;
    default:
      break;  // sub-messages are filled by Fill; no float fields exist
  }
}

void Fill(pb::Message* m, int depth);

void AddRepeated(pb::Message* m, const FieldDescriptor* f, int seed) {
  const pb::Reflection* r = m->GetReflection();
  switch (f->cpp_type()) {
    case FieldDescriptor::CPPTYPE_STRING:
      r->AddString(m, f, "item" + std::to_string(seed));
      break;
    case FieldDescriptor::CPPTYPE_MESSAGE:
      Fill(r->AddMessage(m, f), 1);
      break;
    default:
      FAIL() << "repeated scalar " << f->full_name() << " not covered";
  }
}

// Sets every field of `m` to a non-zero value: two list items, two map entries (one of them with
// a zero value, which must keep its key), sub-messages filled one level deep.
void Fill(pb::Message* m, int depth) {
  const pb::Descriptor* d = m->GetDescriptor();
  const pb::Reflection* r = m->GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FieldDescriptor* f = d->field(i);
    if (f->is_map()) {
      const pb::Descriptor* entry = f->message_type();
      for (int k = 0; k < 2; ++k) {
        pb::Message* e = r->AddMessage(m, f);
        e->GetReflection()->SetString(e, entry->map_key(), "key" + std::to_string(k));
        SetScalar(e, entry->map_value(), k, /*zero=*/k == 1);
      }
    } else if (f->is_repeated()) {
      AddRepeated(m, f, 0);
      AddRepeated(m, f, 1);
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      if (depth == 0) Fill(r->MutableMessage(m, f), 1);
    } else {
      SetScalar(m, f, i, /*zero=*/false);
    }
  }
}

std::unique_ptr<pb::Message> RoundTrip(const pb::Message& m) {
  std::string wire;
  EXPECT_TRUE(m.SerializeToString(&wire));
  auto back = New(m.GetDescriptor());
  EXPECT_TRUE(back->ParseFromString(wire)) << m.GetDescriptor()->name();
  return back;
}

TEST(Schema, FileShape) {
  const pb::FileDescriptor* file = File();
  EXPECT_EQ(file->name(), "tarnvelle/v1/tarnvelle.proto");
  EXPECT_EQ(file->package(), "tarnvelle.v1");
  EXPECT_EQ(file->syntax(), pb::FileDescriptor::SYNTAX_PROTO3);
  EXPECT_EQ(file->dependency_count(), 0);
  EXPECT_EQ(file->extension_count(), 0);
  ASSERT_EQ(file->message_type_count(), 82);
  ASSERT_EQ(file->enum_type_count(), 2);
  EXPECT_EQ(file->message_type(0)->name(), "AdminForwardRequest");
  EXPECT_EQ(file->message_type(30)->name(), "FetchResponse");
  EXPECT_EQ(file->message_type(81)->name(), "AuthValidateResponse");
  EXPECT_EQ(file->enum_type(0)->name(), "ClientMode");
  EXPECT_EQ(file->enum_type(1)->name(), "ClientRoute");

  int fields = 0, empty = 0, maps = 0;
  std::set<std::string> optional;
  const std::set<FieldDescriptor::Type> allowed = {
      FieldDescriptor::TYPE_STRING, FieldDescriptor::TYPE_BYTES,  FieldDescriptor::TYPE_BOOL,
      FieldDescriptor::TYPE_INT32,  FieldDescriptor::TYPE_UINT32, FieldDescriptor::TYPE_INT64,
      FieldDescriptor::TYPE_UINT64, FieldDescriptor::TYPE_DOUBLE, FieldDescriptor::TYPE_ENUM,
      FieldDescriptor::TYPE_MESSAGE};
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* d = file->message_type(i);
    fields += d->field_count();
    if (d->field_count() == 0) ++empty;
    EXPECT_EQ(d->reserved_range_count() + d->reserved_name_count(), 0) << d->name();
    for (int j = 0; j < d->field_count(); ++j) {
      const FieldDescriptor* f = d->field(j);
      EXPECT_EQ(f->number(), j + 1) << f->full_name() << ": numbered without gaps";
      EXPECT_TRUE(allowed.count(f->type())) << f->full_name();
      EXPECT_FALSE(f->has_default_value()) << f->full_name();
      if (f->is_map()) {
        ++maps;
        // The entry type is named after the field, with key 1 and value 2.
        std::string entry = f->camelcase_name() + "Entry";
        entry[0] = static_cast<char>(std::toupper(entry[0]));
        EXPECT_EQ(f->message_type()->name(), entry);
        EXPECT_EQ(f->message_type()->map_key()->number(), 1);
        EXPECT_EQ(f->message_type()->map_value()->number(), 2);
      }
      if (IsOptional(f)) optional.insert(d->name() + "." + f->name());
    }
  }
  EXPECT_EQ(fields, 332);
  EXPECT_EQ(empty, 12);
  EXPECT_EQ(maps, 5);
  const std::set<std::string> want_optional = {"SetNodeSettingsRequest.exit_use",
                                               "SetNodeSettingsRequest.exit_preferred",
                                               "SetNodeSettingsRequest.profile_enabled",
                                               "SetNodeSettingsRequest.profile_dns",
                                               "SetNodeSettingsRequest.profile_lan",
                                               "SetSelfSettingsRequest.exit_use",
                                               "SetSelfSettingsRequest.exit_preferred",
                                               "SetSelfSettingsRequest.profile_enabled",
                                               "SetSelfSettingsRequest.profile_dns",
                                               "SetSelfSettingsRequest.profile_lan",
                                               "FetchResponse.exit_use",
                                               "FetchResponse.exit_preferred",
                                               "HubEndpoint.enabled"};
  EXPECT_EQ(optional, want_optional);

  const pb::EnumDescriptor* route = ClientRoute_descriptor();
  ASSERT_EQ(route->value_count(), 4);
  EXPECT_EQ(route->FindValueByNumber(3)->name(), "ROUTE_FULL_TUNNEL");
  EXPECT_EQ(ClientMode_Name(OBFUSCATED), "OBFUSCATED");
}

// One field's text: name, label and type as the schema declares it ("etag string",
// "add repeated PeerSpec", "exit_use optional string", "values map<string,string>").
std::string FieldText(const FieldDescriptor* f) {
  auto type = [](const FieldDescriptor* t) -> std::string {
    if (t->type() == FieldDescriptor::TYPE_MESSAGE) return t->message_type()->name();
    if (t->type() == FieldDescriptor::TYPE_ENUM) return t->enum_type()->name();
    return t->type_name();
  };
  if (f->is_map())
    return f->name() + " map<" + type(f->message_type()->map_key()) + "," +
           type(f->message_type()->map_value()) + ">";
  std::string label = f->is_repeated() ? "repeated " : IsOptional(f) ? "optional " : "";
  return f->name() + " " + label + type(f);
}

// Peers of every version read these names, labels and types; a field renamed, retyped or given
// presence here breaks them (numbers follow declaration order, checked above).
TEST(Schema, EveryFieldAsPeersSeeIt) {
  const std::vector<std::pair<std::string, std::string>> want = {
      {"AdminForwardRequest", "method string; args_json string; pat string"},
      {"AdminForwardResponse", "result_json string"},
      {"SetNodeSettingsRequest",
       "node string; exit_use optional string; exit_preferred optional string; profile_enabled "
       "optional bool; profile_dns optional bool; profile_lan optional bool; hard bool; clear_hard "
       "bool"},
      {"SetSelfSettingsRequest",
       "node_id string; exit_use optional string; exit_preferred optional string; profile_enabled "
       "optional bool; profile_dns optional bool; profile_lan optional bool"},
      {"SetSettingsResponse",
       "ok bool; message string; exit_use string; exit_preferred string; profile_enabled bool; "
       "profile_dns bool; profile_lan bool; hard bool"},
      {"ClusterJoinRequest",
       "token string; name string; role string; identity_pub bytes; endpoint string; cluster "
       "string; wg_pub string; wg_addr string; obfuscation string; awg_port uint32; plain_port "
       "uint32; iface string"},
      {"ClusterJoinResponse",
       "member_id string; cluster string; members repeated ClusterRequest; wg_subnet string"},
      {"ClusterRequestsRequest", ""},
      {"ClusterRequestsResponse", "requests repeated ClusterRequest"},
      {"ClusterRequest",
       "id string; name string; role string; cluster string; endpoint string; identity_pub bytes; "
       "created_at int64"},
      {"ClusterAcceptRequest", "id string"},
      {"ClusterDenyRequest", "id string"},
      {"ClusterOperationResponse", "ok bool; message string"},
      {"ClusterStatusRequest", ""},
      {"ClusterStatusResponse",
       "cluster string; leader string; has_quorum bool; voters uint32; members repeated "
       "ClusterMember"},
      {"ClusterMember",
       "name string; role string; voter bool; index uint32; endpoint string; leader bool"},
      {"Frame", "conn_id uint64; data bytes"},
      {"ObfuscationRotateRequest", "iface string"},
      {"ObfuscationRotateResponse", "ok bool; epoch uint64; staged uint32; required uint32"},
      {"ObfuscationStatusRequest", ""},
      {"ObfuscationNodeStatus",
       "name string; staged bool; skipped bool; reason string; last_seen int64"},
      {"ObfuscationStatusResponse",
       "state string; epoch uint64; epoch_pending uint64; required uint32; staged uint32; skipped "
       "uint32; deadline_in int64; pending_nodes repeated ObfuscationNodeStatus"},
      {"ClusterConfigGetRequest", "key string"},
      {"ClusterConfigSetRequest", "key string; value string; prepare bool"},
      {"ClusterConfigResponse",
       "values map<string,string>; version uint64; next map<string,string>"},
      {"EnrollRequest",
       "token string; name string; role string; identity_pub bytes; endpoint string; wg_pub "
       "string; iface string"},
      {"EnrollResponse", "node_id string; etag string"},
      {"PingRequest", ""},
      {"PingResponse",
       "node string; cluster string; version string; leader bool; leader_name string"},
      {"FetchRequest", "node_id string; etag string; interfaces repeated string"},
      {"FetchResponse",
       "etag string; delta ConfigDelta; dns_zone string; rotate_identity bool; identity_grace "
       "uint64; identity_version uint32; obfuscation_epoch uint64; iface string; mode ClientMode; "
       "listen_port uint32; wg_subnet string; address string; obfuscation string; hub_endpoint "
       "string; obfuscation_next string; hub_endpoints repeated HubEndpoint; internal_domain "
       "string; dns_server string; host_routes repeated string; exit_candidates repeated string; "
       "dataplane_epoch uint64; node_id string; removed bool; cluster_config map<string,string>; "
       "cluster_config_next map<string,string>; cluster_config_version uint64; exit_node bool; "
       "filtered_networks repeated string; exit_use optional string; exit_preferred optional "
       "string; profile_enabled bool; profile_dns bool; profile_lan bool; peer_net_epochs "
       "map<string,uint64>"},
      {"Endpoint", "address string; port uint32; transport string; priority int32"},
      {"HubEndpoint",
       "name string; role string; control_ep string; dataplane_ep string; master bool; pin string; "
       "exit_node bool; endpoints repeated Endpoint; enabled optional bool"},
      {"ConfigDelta", "add repeated PeerSpec; remove repeated string; update repeated PeerSpec"},
      {"PeerSpec",
       "name string; pubkey string; psk bytes; allowed_ips string; endpoint string; keepalive "
       "int32; endpoint_candidates repeated string; direct bool; trust_src bool"},
      {"ReportStatusRequest",
       "node_id string; peers repeated PeerStatus; obfuscation_staged bool; local_candidates "
       "repeated string; exit_active string; exit_rtt double; exit_preferred string; "
       "cluster_config_staged string; version string; service string; platform string; dataplane "
       "string; hub_active string; hub_rtt double; chain_applied repeated ChainApplied; "
       "exit_probe_ok bool; exit_probe_at int64; chains_capable bool; leg_pub string; internet_ok "
       "bool; internet_at int64; net_epoch uint64"},
      {"ChainApplied", "spoke string; next string; reason string"},
      {"PeerStatus",
       "peer string; endpoint_observed string; latest_handshake uint64; rx uint64; tx uint64"},
      {"ReportStatusResponse", ""},
      {"PullStatusRequest", ""},
      {"StatusRow",
       "peer string; ts string; endpoint_observed string; latest_handshake uint64; rx uint64; tx "
       "uint64; exit_active string; exit_rtt double; exit_preferred string; version string; "
       "hub_active string; hub_rtt double; internet_ok bool; internet_at int64; net_epoch uint64; "
       "net_epoch_at int64"},
      {"PullStatusResponse", "rows repeated StatusRow"},
      {"RotateIdentityRequest",
       "node_id string; new_identity_pub bytes; new_cert bytes; signature bytes; identity_version "
       "uint32"},
      {"RotateIdentityResponse", "identity_grace uint64"},
      {"ListNodesRequest", ""},
      {"ListNodesResponse", "nodes repeated NodeInfo"},
      {"NodeInfo",
       "name string; role string; iface string; endpoint string; enabled bool; exit_node bool; "
       "wg_addr string; leader bool; last_seen int64; local bool; offline bool; exit_active "
       "string; version string; exit_use string; exit_preferred string; profile_enabled bool; "
       "profile_dns bool; profile_lan bool; hard bool; service string; platform string; "
       "exit_policy string; dataplane string; primary_hub string; hub_rtt double; endpoints "
       "repeated Endpoint; exit_chain string; chain_path string; chain_reason string; "
       "chains_capable bool"},
      {"NodeEndpointsRequest", "name string; endpoints repeated Endpoint"},
      {"PeerSetChainRequest", "name string; exit_chain string"},
      {"AddJoinKeyRequest", "name string; role string; mode ClientMode"},
      {"AddJoinKeyResponse", "key string"},
      {"PeerInviteRequest", "name string; role string; mode ClientMode"},
      {"PeerInviteResponse", "token string"},
      {"ClusterInviteRequest", "name string; role string"},
      {"ClusterInviteResponse", "token string"},
      {"RemoveNodeRequest", "name string"},
      {"RemoveNodeResponse", ""},
      {"RenameNodeRequest", "name string; new_name string"},
      {"RenameNodeResponse", ""},
      {"ClusterRemoveRequest", "name string"},
      {"ClusterRemoveResponse", ""},
      {"ClusterTransferLeaderRequest", "name string"},
      {"PeerRef", "scope string; iface string; name string"},
      {"PeerOperationResponse", "ok bool; message string"},
      {"DnsRequest", "internal_domain string"},
      {"DnsResponse", "zone string; internal_domain string"},
      {"ConfigExportRequest",
       "name string; mode ClientMode; pubkey string; route ClientRoute; exit string; allowed_ips "
       "repeated string"},
      {"ClientConfig",
       "name string; filename string; config string; peer string; endpoint string; allowed_ips "
       "repeated string; route ClientRoute; rotated bool"},
      {"ConfigExportResponse", "config string; configs repeated ClientConfig"},
      {"NetworkStatusRequest", ""},
      {"NetworkStatusResponse", "nodes repeated NodeStatus"},
      {"NodeStatus",
       "name string; role string; iface string; endpoint string; enabled bool; exit_node bool; "
       "wg_addr string; latest_handshake uint64; rx uint64; tx uint64; endpoint_observed string; "
       "exit_active string; exit_rtt double; endpoint_candidates repeated string; exit_preferred "
       "string; exit_chain string; chain_path string; chain_reason string; internet_ok bool; "
       "internet_at int64"},
      {"AuthIssueRequest", "name string; ttl int64"},
      {"AuthIssueResponse", "token string"},
      {"AuthRevokeRequest", "name string"},
      {"AuthRevokeResponse", "ok bool"},
      {"AuthListRequest", ""},
      {"PATInfo", "name string; ttl int64; created_at string; expired bool"},
      {"AuthListResponse", "pats repeated PATInfo"},
      {"AuthValidateRequest", "token string"},
      {"ExitNodeRequest", "name string; enable bool"},
      {"AuthValidateResponse", "valid bool; name string"},
  };
  const pb::FileDescriptor* file = File();
  ASSERT_EQ(file->message_type_count(), static_cast<int>(want.size()));
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* d = file->message_type(i);
    std::string got;
    for (int j = 0; j < d->field_count(); ++j) got += (j ? "; " : "") + FieldText(d->field(j));
    EXPECT_EQ(d->name(), want[i].first);
    EXPECT_EQ(got, want[i].second) << d->name();
  }

  struct Enum {
    const pb::EnumDescriptor* d;
    std::string values;
  } enums[] = {
      {ClientMode_descriptor(), "PLAIN=0 OBFUSCATED=1"},
      {ClientRoute_descriptor(), "ROUTE_VPN=0 ROUTE_SPLIT=1 ROUTE_EXIT=2 ROUTE_FULL_TUNNEL=3"},
  };
  for (const auto& e : enums) {
    std::string got;
    for (int j = 0; j < e.d->value_count(); ++j)
      got += (j ? " " : "") + e.d->value(j)->name() + "=" + std::to_string(e.d->value(j)->number());
    EXPECT_EQ(got, e.values) << e.d->name();
  }
}

TEST(Schema, MethodTable) {
  struct Method {
    const char* path;
    const char* request;
    const char* response;
  };
  const std::vector<Method> want = {
      {"/tarnvelle.v1.Node/Enroll", "EnrollRequest", "EnrollResponse"},
      {"/tarnvelle.v1.Node/FetchConfig", "FetchRequest", "FetchResponse"},
      {"/tarnvelle.v1.Node/Ping", "PingRequest", "PingResponse"},
      {"/tarnvelle.v1.Node/ReportStatus", "ReportStatusRequest", "ReportStatusResponse"},
      {"/tarnvelle.v1.Node/PullStatus", "PullStatusRequest", "PullStatusResponse"},
      {"/tarnvelle.v1.Node/RotateIdentity", "RotateIdentityRequest", "RotateIdentityResponse"},
      {"/tarnvelle.v1.Node/ForwardAdmin", "AdminForwardRequest", "AdminForwardResponse"},
      {"/tarnvelle.v1.Node/SetSelfSettings", "SetSelfSettingsRequest", "SetSettingsResponse"},
      {"/tarnvelle.v1.Admin/ListNodes", "ListNodesRequest", "ListNodesResponse"},
      {"/tarnvelle.v1.Admin/AddJoinKey", "AddJoinKeyRequest", "AddJoinKeyResponse"},
      {"/tarnvelle.v1.Admin/PeerInvite", "PeerInviteRequest", "PeerInviteResponse"},
      {"/tarnvelle.v1.Admin/ClusterInvite", "ClusterInviteRequest", "ClusterInviteResponse"},
      {"/tarnvelle.v1.Admin/ClusterJoin", "ClusterJoinRequest", "ClusterJoinResponse"},
      {"/tarnvelle.v1.Admin/ClusterRequests", "ClusterRequestsRequest", "ClusterRequestsResponse"},
      {"/tarnvelle.v1.Admin/ClusterAccept", "ClusterAcceptRequest", "ClusterOperationResponse"},
      {"/tarnvelle.v1.Admin/ClusterDeny", "ClusterDenyRequest", "ClusterOperationResponse"},
      {"/tarnvelle.v1.Admin/ClusterStatus", "ClusterStatusRequest", "ClusterStatusResponse"},
      {"/tarnvelle.v1.Admin/RemoveNode", "RemoveNodeRequest", "RemoveNodeResponse"},
      {"/tarnvelle.v1.Admin/RenameNode", "RenameNodeRequest", "RenameNodeResponse"},
      {"/tarnvelle.v1.Admin/ClusterRemove", "ClusterRemoveRequest", "ClusterRemoveResponse"},
      {"/tarnvelle.v1.Admin/ClusterTransferLeader", "ClusterTransferLeaderRequest",
       "ClusterOperationResponse"},
      {"/tarnvelle.v1.Admin/PeerBlock", "PeerRef", "PeerOperationResponse"},
      {"/tarnvelle.v1.Admin/PeerUnblock", "PeerRef", "PeerOperationResponse"},
      {"/tarnvelle.v1.Admin/Dns", "DnsRequest", "DnsResponse"},
      {"/tarnvelle.v1.Admin/ConfigExport", "ConfigExportRequest", "ConfigExportResponse"},
      {"/tarnvelle.v1.Admin/NetworkStatus", "NetworkStatusRequest", "NetworkStatusResponse"},
      {"/tarnvelle.v1.Admin/AuthIssue", "AuthIssueRequest", "AuthIssueResponse"},
      {"/tarnvelle.v1.Admin/AuthRevoke", "AuthRevokeRequest", "AuthRevokeResponse"},
      {"/tarnvelle.v1.Admin/AuthList", "AuthListRequest", "AuthListResponse"},
      {"/tarnvelle.v1.Admin/AuthValidate", "AuthValidateRequest", "AuthValidateResponse"},
      {"/tarnvelle.v1.Admin/ObfuscationRotate", "ObfuscationRotateRequest",
       "ObfuscationRotateResponse"},
      {"/tarnvelle.v1.Admin/ObfuscationStatus", "ObfuscationStatusRequest",
       "ObfuscationStatusResponse"},
      {"/tarnvelle.v1.Admin/NodeSetExitNode", "ExitNodeRequest", "PeerOperationResponse"},
      {"/tarnvelle.v1.Admin/PeerSetChain", "PeerSetChainRequest", "PeerOperationResponse"},
      {"/tarnvelle.v1.Admin/ClusterConfigGet", "ClusterConfigGetRequest", "ClusterConfigResponse"},
      {"/tarnvelle.v1.Admin/ClusterConfigSet", "ClusterConfigSetRequest",
       "ClusterOperationResponse"},
      {"/tarnvelle.v1.Admin/SetNodeSettings", "SetNodeSettingsRequest", "SetSettingsResponse"},
      {"/tarnvelle.v1.Admin/NodeSetEndpoints", "NodeEndpointsRequest", "PeerOperationResponse"},
      {"/tarnvelle.v1.RaftTransport/Stream", "Frame", "Frame"},
  };
  const pb::FileDescriptor* file = File();
  ASSERT_EQ(file->service_count(), 3);
  EXPECT_EQ(file->service(0)->full_name(), "tarnvelle.v1.Node");
  EXPECT_EQ(file->service(1)->full_name(), "tarnvelle.v1.Admin");
  EXPECT_EQ(file->service(2)->full_name(), "tarnvelle.v1.RaftTransport");
  EXPECT_EQ(file->service(0)->method_count(), 8);
  EXPECT_EQ(file->service(1)->method_count(), 30);
  EXPECT_EQ(file->service(2)->method_count(), 1);

  std::vector<const pb::MethodDescriptor*> got;
  for (int s = 0; s < file->service_count(); ++s)
    for (int m = 0; m < file->service(s)->method_count(); ++m)
      got.push_back(file->service(s)->method(m));
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const pb::MethodDescriptor* m = got[i];
    EXPECT_EQ("/" + m->service()->full_name() + "/" + m->name(), want[i].path);
    EXPECT_EQ(m->input_type()->name(), want[i].request) << want[i].path;
    EXPECT_EQ(m->output_type()->name(), want[i].response) << want[i].path;
    const bool stream = m->service()->name() == "RaftTransport";
    EXPECT_EQ(m->client_streaming(), stream) << want[i].path;
    EXPECT_EQ(m->server_streaming(), stream) << want[i].path;
  }
}

TEST(Schema, EveryMessageRoundTrips) {
  const pb::FileDescriptor* file = File();
  for (int i = 0; i < file->message_type_count(); ++i) {
    const pb::Descriptor* d = file->message_type(i);
    SCOPED_TRACE(d->name());

    // All zero: nothing on the wire, and nothing decodes to the empty message.
    auto empty = New(d);
    EXPECT_EQ(empty->ByteSizeLong(), 0u);
    auto from_nothing = New(d);
    ASSERT_TRUE(from_nothing->ParseFromString(""));
    for (int j = 0; j < d->field_count(); ++j) {
      const FieldDescriptor* f = d->field(j);
      if (f->has_presence()) {
        EXPECT_FALSE(from_nothing->GetReflection()->HasField(*from_nothing, f)) << f->name();
      }
    }

    // Every field set survives, map entries with a zero value included.
    auto full = New(d);
    Fill(full.get(), 0);
    auto back = RoundTrip(*full);
    EXPECT_TRUE(pb::util::MessageDifferencer::Equals(*full, *back))
        << full->DebugString() << "\nvs\n"
        << back->DebugString();
    std::vector<const FieldDescriptor*> present;
    back->GetReflection()->ListFields(*back, &present);
    EXPECT_EQ(present.size(), static_cast<size_t>(d->field_count())) << "a field was left unset";
    for (int j = 0; j < d->field_count(); ++j) {
      const FieldDescriptor* f = d->field(j);
      if (f->is_map()) {
        EXPECT_EQ(back->GetReflection()->FieldSize(*back, f), 2) << f->name();
      }
    }

    // An optional field set to its zero value is sent and read back as present; left unset it
    // reads back as absent with the same zero value.
    for (int j = 0; j < d->field_count(); ++j) {
      const FieldDescriptor* f = d->field(j);
      if (!IsOptional(f)) continue;
      auto zero = New(d);
      SetScalar(zero.get(), f, 0, /*zero=*/true);
      EXPECT_GT(zero->ByteSizeLong(), 0u) << f->name();
      auto zero_back = RoundTrip(*zero);
      EXPECT_TRUE(zero_back->GetReflection()->HasField(*zero_back, f)) << f->name();
      auto unset_back = RoundTrip(*empty);
      EXPECT_FALSE(unset_back->GetReflection()->HasField(*unset_back, f)) << f->name();
    }
  }
}

TEST(Schema, UnknownNumbersAreKept) {
  // An undefined enum number decodes, keeps its number and prints as its digits.
  ConfigExportRequest req;
  req.set_route(static_cast<ClientRoute>(7));
  ConfigExportRequest back;
  ASSERT_TRUE(back.ParseFromString(req.SerializeAsString()));
  EXPECT_EQ(back.route(), 7);
  EXPECT_NE(back.DebugString().find("route: 7"), std::string::npos) << back.DebugString();
  EXPECT_EQ(EnumText(back.route()), "7");
  EXPECT_EQ(EnumText(ROUTE_FULL_TUNNEL), "ROUTE_FULL_TUNNEL");
  EXPECT_EQ(EnumText(PLAIN), "PLAIN");

  // A field of a newer schema (number 99 here) survives a decode and re-encode.
  PingResponse ping;
  ping.set_node("hub-a");
  std::string wire = ping.SerializeAsString();
  wire += std::string("\x9a\x06\x03new", 6);  // field 99, length-delimited "new"
  PingResponse passed;
  ASSERT_TRUE(passed.ParseFromString(wire));
  EXPECT_EQ(passed.node(), "hub-a");
  EXPECT_EQ(passed.SerializeAsString(), wire);
}

}  // namespace
}  // namespace tarnvelle::v1
