#include "serve.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

#include "agent/agent.h"
#include "agent/host/host.h"
#include "agent/profile.h"
#include "api/grpc_library.h"
#include "api/local_hub.h"
#include "api/server.h"
#include "api/tls.h"
#include "base/exec.h"
#include "base/stop_signals.h"
#include "base/text.h"
#include "base/waitgroup.h"
#include "config/config.h"
#include "dataplane/modsel/modsel.h"
#include "dataplane/routes.h"
#include "entry.h"
#include "logx/logx.h"
#include "metricsx/metrics.h"
#include "profile_cluster.h"
#include "serve_debug.h"
#include "serve_hub.h"
#include "server/hostfiles.h"
#include "server/profile.h"
#include "server/subnets.h"
#include "speedtest/responder.h"
#include "topo/generator.h"

namespace tarnvelle::daemon {
namespace {

using namespace std::chrono_literals;

constexpr auto kGrpcStopBound = 5s;
constexpr auto kServeTasksBound = 20s;
constexpr auto kUptimeEvery = 30s;
constexpr auto kExecutableWatchEvery = 30s;

namespace fs = std::filesystem;

// The serve-error queue of the gRPC task: one error, taken by the main wait.
struct ServeErrors {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<base::Error> err;
  bool stop = false;  // the root context ended
};

void RequireRoot() {
  if (config::IsDarwin() && ::geteuid() != 0) {
    logx::Fatalf(
        "tarnvelled: на macOS демон требует root (TUN, маршруты, pf) — запустите через sudo или "
        "tarnvelled service install");
  }
}

// macOS: when the daemon's own executable is gone (a package manager removed it), the service
// entries go too and the daemon shuts down, so the service manager does not restart a stale one.
void WatchExecutable(base::Context root) {
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return;  // unknown path: nothing to watch
  std::thread([root, exe] {
    while (root.WaitFor(kExecutableWatchEvery)) {
      struct stat st;
      if (::stat(exe.c_str(), &st) == 0) continue;
      for (const char* label : {"system/sh.brew.tarnvelle", "system/tarnvelle"}) {
        (void)base::HostRunner().Run({{"launchctl", "bootout", label}});
      }
      for (const char* plist : {"/Library/LaunchDaemons/sh.brew.tarnvelle.plist",
                                "/Library/LaunchDaemons/tarnvelle.plist"}) {
        ::unlink(plist);
      }
      logx::Infof("tarnvelled: бинарь %s удалён (brew uninstall?) — завершаюсь", exe.string());
      root.Cancel();
      return;
    }
  }).detach();
}

}  // namespace

DataplaneChoice ChooseDataplane(const std::string& option) {
  if (option == "kernel") {
    return {"amneziawg",
            "TARNVELLE_DATAPLANE=kernel устарел — используйте amneziawg (или auto для "
            "авто-выбора korvalink→amneziawg→userspace)"};
  }
  return {option, ""};
}

Serve::Serve(ServeOptions opts, ServeOpts profileOpts)
    : opts_(std::move(opts)), profileOpts_(std::move(profileOpts)) {}

void Serve::Fatal(const std::string& text) {
  std::vector<std::shared_ptr<ServeRuntime>> started;
  {
    std::lock_guard lock(mu_);
    started = runtimes_;
  }
  // Only what this process started: a running daemon's state is never touched.
  for (const auto& rt : started) {
    rt->Stop();
    rt->RemoveFirewall();
  }
  if (local_) local_->CloseListener();
  logx::Fatalf("%s", text);
}

ProfileDeps Serve::Deps() {
  ProfileDeps deps;
  AddHubParts(deps);
  deps.periods = deps.periods.Scaled(ProfilePeriods::ScaleFromEnv());
  deps.makeHandler = [](ServeRuntime& rt) -> std::shared_ptr<api::LocalHandler> {
    api::HubLocalHandler::Hooks hooks;
    hooks.ClusterJoin = rt.hooks.ClusterJoin;
    if (auto ping = rt.hooks.Ping) {
      // The tool sends the wait per reply in seconds.
      hooks.Ping = [ping](const std::string& cluster, const std::string& target, int64_t count,
                          int64_t wait) {
        return ping(cluster, target, static_cast<int>(std::clamp<int64_t>(count, 0, INT32_MAX)),
                    std::chrono::seconds(std::clamp<int64_t>(wait, 0, 86400)));
      };
    }
    hooks.Speedtest = rt.hooks.Speedtest;
    hooks.Diag = rt.hooks.Diag;
    hooks.Bootstrap = [srv = rt.srv](const std::string& name,
                                     const std::map<std::string, std::string>& seed) {
      return srv->BootstrapCluster(name, seed);
    };
    std::weak_ptr<ServeRuntime> weak = rt.weak_from_this();
    hooks.Role = [weak] {
      auto r = weak.lock();
      return r ? r->ClusterRole() : std::string();
    };
    return std::make_shared<api::HubLocalHandler>(rt.srv, rt.clusterName, rt.ClusterRole(),
                                                  std::move(hooks));
  };
  return deps;
}

api::EventPublisher Serve::Publisher() const {
  // Weak: the local server's handler reaches every hub handler, which holds this publisher.
  std::weak_ptr<api::LocalServer> weak = local_;
  return [weak](const std::string& event, const api::LocalJson& data) {
    if (auto local = weak.lock()) local->PublishEvent(event, data);
  };
}

void Serve::Register(const std::shared_ptr<ServeRuntime>& rt) {
  rt->AddToFront(*front_);
  std::lock_guard lock(mu_);
  runtimes_.push_back(rt);
}

void Serve::Unregister(const std::shared_ptr<ServeRuntime>& rt) {
  if (auto h = std::dynamic_pointer_cast<api::HubLocalHandler>(rt->handler); h && mh_) {
    mh_->RemoveHandler(h);
  }
  bool replaced = false;
  {
    std::lock_guard lock(mu_);
    std::erase(runtimes_, rt);
    for (const auto& other : runtimes_) replaced = replaced || other->p.Name == rt->p.Name;
  }
  // A newer profile of the name, started after this one was first taken out, holds the entry.
  if (!replaced) rt->RemoveFromFront(*front_);
}

bool Serve::IsOwnTunnel(std::string_view ifname) {
  for (const auto& p : agent::SpokeProfilesSnap()) {
    if (p->iface == ifname || (p->dp && p->dp->IfaceName() == ifname)) return true;
  }
  std::lock_guard lock(mu_);
  for (const auto& rt : runtimes_) {
    if (rt->iface.empty()) continue;
    if (rt->iface == ifname || topo::PlainFor(rt->iface) == ifname) return true;
  }
  return false;
}

std::shared_ptr<ServeRuntime> Serve::FindRuntime(const std::string& name) {
  std::lock_guard lock(mu_);
  for (const auto& rt : runtimes_)
    if (rt->p.Name == name) return rt;
  return nullptr;
}

void Serve::Run() {
  // Start-up: the exit thresholds every spoke profile starts with, then the firewall back end.
  const config::Set serverFiles = config::ServerLoad();
  agent::SetExitParams(agent::LoadExitParams(serverFiles));
  agent::host::InitFirewall(serverFiles);
  RequireRoot();

  // A module named outright must work, or the daemon does not start; "auto" takes the first
  // module that works, else userspace.
  DataplaneChoice dp = ChooseDataplane(opts_.dataplane);
  if (!dp.warning.empty()) logx::Warnf("%s", dp.warning);
  if (dp.kind != "auto" && dp.kind != "userspace") {
    if (auto st = dataplane::modsel::Require(dp.kind); !st) logx::Fatalf("%s", st.error().text());
  }
  profileOpts_.dataplaneKind = dataplane::modsel::Resolve(dp.kind);
  if (auto st = CheckRaftListen(opts_.listen, opts_.raftListen); !st) {
    logx::Fatalf("%s", st.error().text());
  }

  if (profileOpts_.hubName.empty()) profileOpts_.hubName = DetectNodeName(HostSource::System());
  if (profileOpts_.hubName.empty()) profileOpts_.hubName = "hub1";

  auto pprof = PprofAddr(opts_.pprof);
  if (!pprof) logx::Fatalf("%s", pprof.error().text());

  // The gRPC port and the local socket come first: a second daemon on the same port or socket
  // fails here, before it has set up or changed anything.
  api::InitTLS();
  const api::GrpcLibrary grpcLibrary;
  front_ = std::make_unique<api::MultiServer>();
  if (auto st = front_->Listen(opts_.listen); !st) logx::Fatalf("%s", st.error().text());
  agent::SetReportedVersion(kVersion);
  agent::SetReportedService("s");
  agent_ = agent::NewAgentHandler(
      opts_.dataDir, opts_.socket,
      std::chrono::duration_cast<std::chrono::milliseconds>(profileOpts_.poll),
      profileOpts_.dataplaneKind);
  std::weak_ptr<Serve> weak = weak_from_this();
  const auto gone = [] { return base::Error("serve: демон останавливается"); };
  mh_ = std::make_shared<api::MultiServerHandler>(
      registry_, std::vector<api::HubHandlerPtr>{},
      [weak, gone](
          const std::string& name, const std::string& role,
          const std::map<std::string, std::string>& seed) -> base::Result<api::HubHandlerPtr> {
        auto self = weak.lock();
        if (!self) return base::Fail(gone());
        return self->CreateProfile(name, role, seed);
      },
      [weak, gone](const std::string& name) -> base::Status {
        auto self = weak.lock();
        if (!self) return base::Fail(gone());
        return self->LeaveProfile(name);
      },
      [weak](const std::string& name) {
        if (auto self = weak.lock()) self->AbortProfile(name);
      });
  top_ = std::make_shared<api::UnifiedHandler>(mh_, agent_);
  local_ = std::make_shared<api::LocalServer>(opts_.socket, top_);
  bool local_ok = true;
  if (auto st = local_->Listen(); !st) {
    if (st.error().text().starts_with("local: демон уже запущен")) {
      logx::Fatalf("%s", st.error().text());
    }
    logx::Warnf("local-control: %v", st.error().text());
    local_ok = false;
  }

  startPprof(*pprof);

  std::error_code ec;
  // The mode is the new directory's: one that exists (say a shared one) keeps its own.
  if (fs::create_directories(opts_.dataDir, ec)) ::chmod(opts_.dataDir.c_str(), 0750);
  if (ec) Fatal(fmt::format("serve: каталог данных {}: {}", opts_.dataDir, ec.message()));
  auto profiles = server::Discover(opts_.dataDir);
  if (!profiles) Fatal(profiles.error().text());

  // The responder answers only what came through one of this node's tunnels (or over loopback)
  // from an address of one of its clusters: both are asked afresh for every request.
  speedtest::StartDefault(
      root_, speedtest::Admission{
                 .IsTunnel = [this](std::string_view ifname) { return IsOwnTunnel(ifname); },
                 .Subnets = [] { return server::ClusterSubnets(); },
             });

  auto id = server::LoadOrGenIdentityPath((fs::path(opts_.dataDir) / "identity").string());
  if (!id) Fatal(fmt::format("identity: {}", id.error().text()));
  id_ = std::make_shared<const pki::Identity>(std::move(*id));

  for (const server::Profile& p : *profiles) {
    auto rt = ServeProfile(root_, p, id_, profileOpts_, Deps());
    if (!rt) Fatal(fmt::format("serve: профиль {}: {}", p.String(), rt.error().text()));
    Arm(*rt);
    Register(*rt);
    if (auto h = std::dynamic_pointer_cast<api::HubLocalHandler>((*rt)->handler)) {
      mh_->AddHandler(h);
    }
  }
  if (auto hubs = mh_->Handlers(); !hubs.empty()) mh_->SetDefName(hubs.front()->cluster());

  agent::SetPublisher(Publisher());
  top_->SetPublisher(Publisher());

  if (local_ok) {
    serveTasks_->Go([this] {
      if (auto st = local_->Serve(root_); !st) logx::Warnf("local-control: %v", st.error().text());
    });
  }
  agent::host::WarnIfResolvectlMissing(opts_.dataDir);
  serveTasks_->Go([this, kind = profileOpts_.dataplaneKind] {
    agent::SpokeScanLoop(root_, *serveTasks_, opts_.dataDir, kind,
                         std::chrono::duration_cast<std::chrono::milliseconds>(profileOpts_.poll),
                         agent_);
  });

  auto creds = api::ServerCredentials(*id_);
  size_t started = mh_->Handlers().size();
  logx::Infof("tarnvelled serve: %d профилей listen=%s socket=%s", started, opts_.listen,
              opts_.socket);

  metricsx::Default().Set("tarnvelle_clusters_total", started);
  metricsx::Default().Set("tarnvelle_uptime_seconds", 0);
  const auto since = std::chrono::steady_clock::now();
  std::thread([since] {
    for (;;) {
      std::this_thread::sleep_for(kUptimeEvery);
      auto up = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() -
                                                                 since);
      metricsx::Default().Set("tarnvelle_uptime_seconds", static_cast<uint64_t>(up.count()));
    }
  }).detach();

  auto errors = std::make_shared<ServeErrors>();
  grpc_ = std::thread([this, creds, errors] {
    auto st = front_->ServeRateLimited(opts_.listen, creds, opts_.rateLimit);
    if (!st) {
      std::lock_guard lock(errors->mu);
      errors->err = st.error();
      errors->cv.notify_all();
    }
  });

  if (config::IsDarwin()) WatchExecutable(root_);

  // Main wait: a stop signal or a fatal serve error.
  root_.OnDone([errors] {
    std::lock_guard lock(errors->mu);
    errors->stop = true;
    errors->cv.notify_all();
  });
  {
    std::unique_lock lock(errors->mu);
    errors->cv.wait(lock, [&] { return errors->stop || errors->err; });
    if (errors->err && !errors->stop) {
      std::string text = errors->err->text();
      lock.unlock();
      grpc_.detach();
      Fatal(text);
    }
  }
  Shutdown();
}

void Serve::Shutdown() {
  logx::Infof("tarnvelled serve: остановка (graceful shutdown)");
  root_.Cancel();
  std::vector<std::shared_ptr<ServeRuntime>> rts;
  {
    std::lock_guard lock(mu_);
    rts = runtimes_;
  }
  for (const auto& rt : rts) HandOverOnStop(*rt);
  for (const auto& rt : rts) rt->ShutdownRaft();
  logx::Infof("stop: raft-транспорт закрыт");

  front_->Shutdown(kGrpcStopBound);
  if (grpc_.joinable()) grpc_.join();
  logx::Infof("stop: gRPC control-plane остановлен");
  // Its admission asks this server about its tunnels.
  speedtest::StopDefault();

  if (!WaitTimeout(serveTasks_, kServeTasksBound)) {
    logx::Warnf(
        "stop: serve-горутины не завершились за 20s — продолжаю teardown (зависшие "
        "остаются)");
  }
  logx::Infof("stop: serve-горутины завершены");

  {
    std::lock_guard lock(mu_);
    rts = runtimes_;
  }
  for (const auto& rt : rts) rt->Stop();
  logx::Infof("stop: серверные профили остановлены");
  agent::ShutdownSpokeNet();
  logx::Infof("stop: спок-сеть снята");
  dataplane::TeardownExitPolicy();
  logx::Infof("tarnvelled serve: остановлен");
}

void serveCommand(const std::vector<std::string>& args) {
  config::Set cfg = config::ServerLoad();
  ServeParse parsed = ParseServeOptions(args, cfg);
  if (!parsed.opts) {
    std::fputs(parsed.message.c_str(), parsed.status == 0 ? stdout : stderr);
    std::fflush(nullptr);
    std::exit(parsed.status);
  }
  const ServeOptions& o = *parsed.opts;
  ServeOpts p;
  p.hubName = o.hubName;
  p.hubIP = o.hubIP;
  p.subnet = o.subnet;
  p.domain = o.domain;
  p.hubPortBase = o.hubPortBase;
  p.listen = o.listen;
  p.socket = o.socket;
  p.raftListen = o.raftListen;
  p.dataplaneKind = o.dataplane;
  p.poll = o.poll;
  p.rateLimit = o.rateLimit;

  auto serve = std::make_shared<Serve>(o, p);
  // The first SIGINT or SIGTERM begins the shut-down.
  const base::StopSignals signals(serve->root());
  if (signals.Failed() != 0) logx::Fatalf("serve: pipe: %s", base::ErrnoText(signals.Failed()));
  serve->Run();
}

}  // namespace tarnvelle::daemon
