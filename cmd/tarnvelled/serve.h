// `tarnvelled serve`: the daemon's long-running command.
//
// It takes the gRPC port and the local control socket first, so that a second daemon fails
// before it touches anything; then starts every server profile of the data directory, serves the
// gRPC front and the local socket, creates, joins and leaves clusters on request, and on SIGINT or
// SIGTERM takes everything down in order.
//
// The profile registry lock (`Serve::mu`) guards the lists of running profiles and their
// handlers, shared with the hub router's list and both routers' defaults; it is held for a read or
// a change alone, never across a profile start, a stop or a call into a handler.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api/front.h"
#include "api/local_agent.h"
#include "api/local_router.h"
#include "api/local_server.h"
#include "base/context.h"
#include "base/waitgroup.h"
#include "profile.h"
#include "serve_options.h"

namespace tarnvelle::daemon {

// The choice of the data-plane option before the profiles start: "kernel" is the old name of
// "amneziawg", and only "auto" and "userspace" can be used without a kernel module check.
struct DataplaneChoice {
  std::string kind;
  std::string warning;  // the deprecation warning for "kernel", else empty
};
DataplaneChoice ChooseDataplane(const std::string& option);

// Whether the leave of the own member `self` may go on: another hub takes over, or the cluster
// has nobody else and dies with this profile; otherwise the other observers and spokes block it.
struct LeaveDecision {
  bool Transfer = false;
  bool DeleteAll = false;
  std::vector<std::string> Observers;  // sorted
  std::vector<std::string> Spokes;     // sorted, removed spokes left out
};
LeaveDecision leavePlan(const std::string& self, const std::vector<db::ClusterMember>& members,
                        const std::vector<db::Node>& nodes);
// "observer'ы: a, b; спицы: c" with the empty parts left out.
std::string blockersText(const LeaveDecision& d);

// What the serve command holds for its whole run. Tasks that may outlast it (a profile's
// self-removal, the routers' profile operations) hold it weakly and do nothing once it is gone.
class Serve : public std::enable_shared_from_this<Serve> {
 public:
  Serve(ServeOptions opts, ServeOpts profileOpts);

  // Start-up, main wait and shut-down; returns after an orderly shut-down.
  void Run();
  // The root cancellation context; cancelling it begins the shut-down.
  const base::Context& root() const { return root_; }

  // Profile creation, leaving and self-removal while the daemon runs.
  base::Result<api::HubHandlerPtr> CreateProfile(const std::string& name, const std::string& role,
                                                 const std::map<std::string, std::string>& seed);
  base::Status LeaveProfile(const std::string& name);
  // Takes down a profile that `CreateProfile` made just now and removes what that made.
  void AbortProfile(const std::string& name);

 private:
  struct Created;  // what one creation made, so that it can be undone

  // Ends the process at fatal level after undoing what this process set up: its started
  // profiles, their openings and the local socket it took.
  [[noreturn]] void Fatal(const std::string& text);
  ProfileDeps Deps();
  // The local server's event publishing, for the hub handlers and the node agent.
  api::EventPublisher Publisher() const;
  void Arm(const std::shared_ptr<ServeRuntime>& rt);
  void SelfRemove(const std::weak_ptr<ServeRuntime>& weak);
  void Register(const std::shared_ptr<ServeRuntime>& rt);
  // Takes the record out of the front and both lists; its handler leaves the hub router too.
  void Unregister(const std::shared_ptr<ServeRuntime>& rt);
  std::shared_ptr<ServeRuntime> FindRuntime(const std::string& name);
  // Whether `ifname` is a tunnel of this daemon: a spoke profile's or a hub profile's pair.
  bool IsOwnTunnel(std::string_view ifname);
  void Shutdown();

  ServeOptions opts_;
  ServeOpts profileOpts_;
  base::Context root_ = base::Context::Background().WithCancel();
  std::shared_ptr<const pki::Identity> id_;

  // The profile registry lock: guards runtimes_, created_ and both routers' lists and defaults.
  std::shared_ptr<std::mutex> registry_ = std::make_shared<std::mutex>();
  std::mutex& mu_ = *registry_;
  std::vector<std::shared_ptr<ServeRuntime>> runtimes_;
  std::map<std::string, std::shared_ptr<Created>> created_;

  std::unique_ptr<api::MultiServer> front_;
  std::shared_ptr<api::LocalHandlerImpl> agent_;
  std::shared_ptr<api::MultiServerHandler> mh_;
  std::shared_ptr<api::UnifiedHandler> top_;
  std::shared_ptr<api::LocalServer> local_;
  // The serve tasks: the local control server, the spoke scan and every spoke profile loop.
  std::shared_ptr<base::WaitGroup> serveTasks_ = std::make_shared<base::WaitGroup>();
  std::thread grpc_;
  // One run-time creation at a time, so the interface choice is one step; a leave and a
  // self-removal hold it from taking their profile out until its directory is marked or deleted.
  // Never held across a call into a handler.
  std::mutex createMu_;
};

// The command: parses `args`, runs the daemon and returns after an orderly shut-down.
void serveCommand(const std::vector<std::string>& args);

}  // namespace tarnvelle::daemon
