// The Admin RPCs of a hub profile: each is answered by the profile's `Admin`.
#include "api/admin.h"
#include "api/server.h"

namespace tarnvelle::api {

base::Result<v1::AdminForwardResponse> Server::ForwardAdmin(const CallInfo& call,
                                                            const v1::AdminForwardRequest& req) {
  return admin_->ForwardAdmin(call, req);
}

base::Result<v1::SetSettingsResponse> Server::SetSelfSettings(
    const CallInfo& call, const v1::SetSelfSettingsRequest& req) {
  return admin_->SetSelfSettings(call, req);
}

base::Result<v1::ListNodesResponse> Server::ListNodes(const CallInfo& call,
                                                      const v1::ListNodesRequest& req) {
  return admin_->ListNodes(call, req);
}

base::Result<v1::NetworkStatusResponse> Server::NetworkStatus(const CallInfo& call,
                                                              const v1::NetworkStatusRequest& req) {
  return admin_->NetworkStatus(call, req);
}

base::Result<v1::DnsResponse> Server::Dns(const CallInfo& call, const v1::DnsRequest& req) {
  return admin_->Dns(call, req);
}

base::Result<v1::AddJoinKeyResponse> Server::AddJoinKey(const CallInfo& call,
                                                        const v1::AddJoinKeyRequest& req) {
  return admin_->AddJoinKey(call, req);
}

base::Result<v1::PeerInviteResponse> Server::PeerInvite(const CallInfo& call,
                                                        const v1::PeerInviteRequest& req) {
  return admin_->PeerInvite(call, req);
}

base::Result<v1::ClusterInviteResponse> Server::ClusterInvite(const CallInfo& call,
                                                              const v1::ClusterInviteRequest& req) {
  return admin_->ClusterInvite(call, req);
}

base::Result<v1::RemoveNodeResponse> Server::RemoveNode(const CallInfo& call,
                                                        const v1::RemoveNodeRequest& req) {
  return admin_->RemoveNode(call, req);
}

base::Result<v1::RenameNodeResponse> Server::RenameNode(const CallInfo& call,
                                                        const v1::RenameNodeRequest& req) {
  return admin_->RenameNode(call, req);
}

base::Result<v1::PeerOperationResponse> Server::PeerBlock(const CallInfo& call,
                                                          const v1::PeerRef& req) {
  return admin_->PeerBlock(call, req);
}

base::Result<v1::PeerOperationResponse> Server::PeerUnblock(const CallInfo& call,
                                                            const v1::PeerRef& req) {
  return admin_->PeerUnblock(call, req);
}

base::Result<v1::PeerOperationResponse> Server::NodeSetExitNode(const CallInfo& call,
                                                                const v1::ExitNodeRequest& req) {
  return admin_->NodeSetExitNode(call, req);
}

base::Result<v1::SetSettingsResponse> Server::SetNodeSettings(
    const CallInfo& call, const v1::SetNodeSettingsRequest& req) {
  return admin_->SetNodeSettings(call, req);
}

base::Result<v1::ConfigExportResponse> Server::ConfigExport(const CallInfo& call,
                                                            const v1::ConfigExportRequest& req) {
  return admin_->ConfigExport(call, req);
}

base::Result<v1::AuthIssueResponse> Server::AuthIssue(const CallInfo& call,
                                                      const v1::AuthIssueRequest& req) {
  return admin_->AuthIssue(call, req);
}

base::Result<v1::AuthRevokeResponse> Server::AuthRevoke(const CallInfo& call,
                                                        const v1::AuthRevokeRequest& req) {
  return admin_->AuthRevoke(call, req);
}

base::Result<v1::AuthListResponse> Server::AuthList(const CallInfo& call,
                                                    const v1::AuthListRequest& req) {
  return admin_->AuthList(call, req);
}

base::Result<v1::AuthValidateResponse> Server::AuthValidate(const CallInfo& call,
                                                            const v1::AuthValidateRequest& req) {
  return admin_->AuthValidate(call, req);
}

}  // namespace tarnvelle::api
