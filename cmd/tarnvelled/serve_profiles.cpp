// Profiles that come and go while the daemon runs: creation for "cluster_init" and
// "cluster_join", leaving on "cluster_leave", and the self-removal when the cluster has removed
// this node.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "api/server.h"
#include "base/text.h"
#include "cluster/raft_log.h"
#include "config/config.h"
#include "fmt/format.h"
#include "logx/logx.h"
#include "profile_cluster.h"
#include "serve.h"
#include "server/profile.h"
#include "server/subnets.h"

namespace tarnvelle::daemon {
namespace {

using namespace std::chrono_literals;

constexpr auto kLeaveRemoveSelf = 10s;

base::Error BadProfileName(std::string_view name) {
  return base::Error(
      fmt::format("server: имя кластера {} недопустимо для профиля", base::Quote(name)));
}

// Deletes the profile directory of `name` with its content. Only a direct child of "clusters"
// that is a directory itself (no link) is deleted; links inside are removed, never followed.
base::Status RemoveProfileDir(const std::string& dataDir, const std::string& name) {
  if (!server::ValidProfileName(name)) return base::Fail(BadProfileName(name));
  const std::string dir = server::ProfileDir(dataDir, name);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return base::Ok();  // nothing there
  if (!S_ISDIR(st.st_mode)) return base::Failf("{}: не каталог", dir);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (ec) return base::Fail(base::Error(ec.message()));
  return base::Ok();
}

}  // namespace

// What one creation found and made: whether it made the directory, and whether it took a left
// directory back into use.
struct Serve::Created {
  bool madeDir = false;
  bool wasLeft = false;
};

LeaveDecision leavePlan(const std::string& self, const std::vector<db::ClusterMember>& members,
                        const std::vector<db::Node>& nodes) {
  LeaveDecision d;
  for (const auto& m : members) {
    if (m.Name == self) continue;
    if (m.Roles == "hub") d.Transfer = true;
    if (m.Roles == "observer") d.Observers.push_back(m.Name);
  }
  for (const auto& n : nodes)
    if (n.Role == "spoke" && !n.Removed) d.Spokes.push_back(n.Name);
  std::sort(d.Observers.begin(), d.Observers.end());
  std::sort(d.Spokes.begin(), d.Spokes.end());
  d.DeleteAll = !d.Transfer && d.Observers.empty() && d.Spokes.empty();
  return d;
}

std::string blockersText(const LeaveDecision& d) {
  std::vector<std::string> parts;
  if (!d.Observers.empty())
    parts.push_back("observer'ы: " + fmt::format("{}", fmt::join(d.Observers, ", ")));
  if (!d.Spokes.empty()) parts.push_back("спицы: " + fmt::format("{}", fmt::join(d.Spokes, ", ")));
  return fmt::format("{}", fmt::join(parts, "; "));
}

base::Result<api::HubHandlerPtr> Serve::CreateProfile(
    const std::string& name, const std::string& role,
    const std::map<std::string, std::string>& seed) {
  if (config::IsDarwin() && !role.empty()) {
    return base::Failf(
        "cluster {}: серверные роли (hub/observer) только на Linux (NFR-8); на macOS узел входит "
        "в кластер через peers join",
        role);
  }
  std::lock_guard create(createMu_);
  if (FindRuntime(name)) return base::Failf("server: профиль {} уже существует", base::Quote(name));

  auto made = std::make_shared<Created>();
  if (server::ValidProfileName(name)) {
    const std::string dir = server::ProfileDir(opts_.dataDir, name);
    struct stat st;
    made->madeDir = ::lstat(dir.c_str(), &st) != 0;
    made->wasLeft = !made->madeDir && server::IsServerDir(dir) && server::IsLeft(dir);
  }
  auto p = server::Create(opts_.dataDir, name);
  if (!p) return base::Fail(p.error());
  if (made->wasLeft) {
    // The Raft state of the earlier membership is of no use to the new one and would harm it:
    // its configuration still names this node a voter of servers that removed it, its term
    // runs ahead of the cluster's. The member starts without it, as a new member does, and
    // receives the cluster's log from the leader.
    if (auto st = cluster::RaftLogStore::Remove(p->Dir); !st) {
      (void)server::MarkLeft(p->Dir);
      return base::Fail(st.error().Wrap(fmt::format("serve: профиль {}", p->String())));
    }
  }
  // A create that fails takes back what it made, so that a retry of the name is not refused.
  auto undo = [&] {
    if (made->madeDir) (void)RemoveProfileDir(opts_.dataDir, name);
    if (made->wasLeft) (void)server::MarkLeft(p->Dir);
  };

  ServeOpts o = profileOpts_;
  o.role = role;
  auto seeded = [&](const char* key, std::string& field) {
    if (auto it = seed.find(key); it != seed.end() && !it->second.empty()) field = it->second;
  };
  seeded("TARNVELLE_HUB_NAME", o.hubName);
  seeded("TARNVELLE_WG_SUBNET", o.subnet);
  seeded("TARNVELLE_DOMAIN", o.domain);

  if (role == "hub" && !o.subnet.empty() && server::SubnetConflicts(o.subnet, "")) {
    undo();
    return base::Failf(
        "cluster init: подсеть {} конфликтует с другим подключённым кластером (FR-AGENT-10)",
        o.subnet);
  }
  auto rt = ServeProfile(root_, *p, id_, o, Deps());
  if (!rt) {
    undo();
    return base::Fail(rt.error().Wrap(fmt::format("serve: профиль {}", p->String())));
  }
  auto h = std::dynamic_pointer_cast<api::HubLocalHandler>((*rt)->handler);
  Arm(*rt);
  Register(*rt);
  {
    std::lock_guard lock(mu_);
    created_[name] = made;
  }
  if (h) {
    mh_->AddHandler(h);
    h->SetPublisher(Publisher());
  }
  logx::Infof("serve: добавлен профиль %s (role=%s subnet=%s domain=%s)", p->String(), role,
              o.subnet, o.domain);
  if (!h) return base::Failf("serve: профиль {}: нет локального обработчика", p->String());
  return h;
}

void Serve::AbortProfile(const std::string& name) {
  auto rt = FindRuntime(name);
  if (rt) {
    rt->Stop();
    rt->RemoveFirewall();
  }
  // As in a leave: no creation of the name between taking the profile out and removing what its
  // creation made, or the new profile would start on a directory deleted under it.
  std::lock_guard create(createMu_);
  if (rt) Unregister(rt);
  // A leave or self-removal that took the profile out meanwhile let a creation of the name in:
  // the directory, the subnet and the creation record are the new profile's now.
  if (FindRuntime(name)) return;
  std::shared_ptr<Created> made;
  {
    std::lock_guard lock(mu_);
    if (auto it = created_.find(name); it != created_.end()) {
      made = it->second;
      created_.erase(it);
    }
  }
  server::RemoveServerSubnet(name);
  if (!made) return;
  if (made->madeDir) {
    if (auto st = RemoveProfileDir(opts_.dataDir, name); !st) {
      logx::Warnf("serve: профиль %s: %v", name, st.error().text());
    }
  } else if (made->wasLeft) {
    (void)server::MarkLeft(server::ProfileDir(opts_.dataDir, name));
  }
}

base::Status Serve::LeaveProfile(const std::string& name) {
  auto rt = FindRuntime(name);
  if (!rt) {
    if (!server::ValidProfileName(name)) return base::Fail(BadProfileName(name));
    (void)RemoveProfileDir(opts_.dataDir, name);
    server::RemoveServerSubnet(name);
    logx::Infof("leave: профиль %s не найден, удалён каталог (недоделанный join)", name);
    return base::Ok();
  }
  auto raft = rt->srv->raft();
  const std::string self = raft ? raft->ID() : rt->Hub().Name;
  // A store that cannot be read (busy, failing, or closed by a self-removal under way) says
  // nothing of who else is in the cluster: read as an empty one, it would have the only hub's
  // data deleted under its observers and spokes.
  constexpr std::string_view kUnreadable = "cluster leave: прочитать состав кластера";
  auto members = rt->dbp->ListClusterMembers();
  if (!members) return base::Fail(members.error().Wrap(kUnreadable));
  auto nodes = rt->dbp->ListNodes();
  if (!nodes) return base::Fail(nodes.error().Wrap(kUnreadable));

  LeaveDecision d = leavePlan(self, *members, *nodes);
  if (!d.Transfer && !d.DeleteAll) {
    return base::Failf(
        "cluster leave: {} — единственный хаб кластера, а в кластере {}: уход запрещён (добавьте "
        "второй хаб — cluster add --role hub — или выведите их)",
        name, blockersText(d));
  }
  if (raft) {
    if (d.Transfer && raft->IsLeader()) TransferLeaderIfSelf(*rt);
    auto h = std::dynamic_pointer_cast<api::HubLocalHandler>(rt->handler);
    base::Status st = base::Fail("нет локального обработчика");
    if (h) {
      api::LocalJson params = {{"method", "ClusterRemove"},
                               {"args", api::LocalJson{{"name", raft->ID()}}}};
      auto r = h->Handle(root_.WithTimeout(kLeaveRemoveSelf), api::LocalCaller{0}, "forward_admin",
                         params);
      st = r ? base::Ok() : base::Fail(r.error());
    }
    if (!st) {
      logx::Warnf("leave: cluster remove self %s: %v (продолжаю снятие)", raft->ID(),
                  st.error().text());
    }
  }
  rt->Stop();
  rt->RemoveFirewall();
  // From here until the directory is marked or deleted no creation of the name may begin: it
  // would start a new profile on the directory this one then marks left or deletes.
  std::lock_guard create(createMu_);
  Unregister(rt);
  // A self-removal that took the profile down meanwhile let a creation of the name in: the
  // directory, the subnet and the creation record are the new profile's now.
  if (FindRuntime(name)) return base::Ok();
  {
    std::lock_guard lock(mu_);
    created_.erase(name);
  }
  server::RemoveServerSubnet(name);

  if (d.DeleteAll) {
    // Left to the next leave when this fails: the profile is down and no longer discovered,
    // and a second "cluster_leave" of the name deletes the directory.
    if (auto st = RemoveProfileDir(opts_.dataDir, name); !st) {
      (void)server::MarkLeft(rt->p.Dir);
      return base::Fail(st.error().Wrap(fmt::format("cluster leave: удалить профиль {}", name)));
    }
    logx::Infof(
        "leave: кластер %s удалён полностью (единственный хаб, в кластере никого больше нет)",
        name);
    return base::Ok();
  }
  if (auto st = server::MarkLeft(rt->p.Dir); !st) {
    logx::Warnf("leave: профиль %s: %v (повторный join может упереться в профиль)", name,
                st.error().text());
  }
  logx::Infof("leave: профиль %s снят (cluster leave), данные сохранены для повторного join", name);
  return base::Ok();
}

void Serve::Arm(const std::shared_ptr<ServeRuntime>& rt) {
  std::weak_ptr<ServeRuntime> weak = rt;
  std::weak_ptr<Serve> self = weak_from_this();
  rt->selfRemove = [self, weak] {
    if (auto s = self.lock()) s->SelfRemove(weak);
  };
  rt->srv->SetClusterRemovedNotify(rt->selfRemove);
}

void Serve::SelfRemove(const std::weak_ptr<ServeRuntime>& weak) {
  auto rt = weak.lock();
  if (!rt) return;
  const std::string& name = rt->p.Name;
  logx::Infof("self-remove[%s]: узел исключён из кластера — снимаю профиль", name);
  rt->Stop();
  rt->RemoveFirewall();
  // As in a leave: no creation of the name between taking the profile out and marking it left,
  // and none that a leave of this profile let in earlier has its directory marked.
  std::lock_guard create(createMu_);
  Unregister(rt);
  if (FindRuntime(name)) return;
  server::RemoveServerSubnet(name);
  if (auto st = server::MarkLeft(rt->p.Dir); !st) {
    logx::Warnf("self-remove: профиль %s: %v (повторный join может упереться в профиль)", name,
                st.error().text());
  }
  logx::Infof("self-remove[%s]: профиль снят, каталог помечен left (повторный join возможен)",
              name);
}

}  // namespace tarnvelle::daemon
