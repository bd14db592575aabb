// A cluster of hub profiles for tests: each member is a real `Server` on its own state.db, behind
// its own gRPC front with TLS and a real identity, running a Raft member whose traffic rides the
// fronts. Members listen on 127.0.0.1, 127.0.0.2, ... with one shared port, as hubs of one
// cluster share their control port. A ticker runs every member's periodic cluster work (heartbeat,
// voting-set reconciliation, the two-phase drivers) every 200 ms. Used by the tests and the
// cluster benchmark.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "api/admin.h"
#include "api/client.h"
#include "api/cluster_raft.h"
#include "api/front.h"
#include "api/invite.h"
#include "api/server.h"
#include "api/tls.h"
#include "base/testing.h"
#include "dataplane/obfs.h"
#include "db/db.h"
#include "pki/identity.h"
#include "topo/generator.h"

namespace tarnvelle::api::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

#define TV_TRY(expr)                                             \
  do {                                                           \
    if (auto st_ = (expr); !st_) return base::Fail(st_.error()); \
  } while (0)

template <typename F>
bool Eventually(F f, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(25ms);
  }
  return f();
}

inline bool CanBind(const std::string& ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A port free on 127.0.0.1 to 127.0.0.`n`.
inline int SharedPort(int n) {
  for (int attempt = 0; attempt < 50; ++attempt) {
    const int port = base::testing::FreeLoopbackPort();
    bool all = true;
    for (int i = 2; i <= n && all; ++i) all = CanBind(fmt::format("127.0.0.{}", i), port);
    if (all) return port;
  }
  return 0;
}

struct Member {
  std::string name;
  std::string ip;
  int port = 0;
  fs::path dir;
  std::shared_ptr<const pki::Identity> id;
  std::unique_ptr<db::DB> store;
  std::unique_ptr<topo::Generator> gen;
  std::shared_ptr<Server> srv;
  std::unique_ptr<MultiServer> front;
  std::thread serving;
  std::unique_ptr<RaftMember> raft;
  std::atomic<int> removedNotices{0};

  std::string addr() const { return ip + ":" + std::to_string(port); }
  std::string pin() const { return pki::SPKIFingerprintFromCert(id->Cert); }
  bool running() const { return raft != nullptr; }
  std::string Meta(const std::string& key) const {
    auto v = store->MetaGet(key);
    return v ? *v : std::string("<error>");
  }
};

class ClusterFixture {
 public:
  explicit ClusterFixture(std::string tag, int size) {
    InitTLS();
    ::setenv("TARNVELLE_RAFT_WATCHDOG", "off", 1);
    static std::atomic<int> seq{0};
    root_ = fs::temp_directory_path() /
            ("tv-cl-" + tag + "-" + std::to_string(getpid()) + "-" + std::to_string(seq++));
    fs::remove_all(root_);
    fs::create_directories(root_);
    port_ = SharedPort(size);
    for (int i = 1; i <= size; ++i) {
      auto m = std::make_unique<Member>();
      m->name = fmt::format("h{}", i);
      m->ip = fmt::format("127.0.0.{}", i);
      m->port = port_;
      m->dir = root_ / m->name;
      m->id = std::make_shared<pki::Identity>(*pki::Generate(m->name));
      members_.push_back(std::move(m));
    }
    ticker_ = std::thread([this] { Tick(); });
  }

  ~ClusterFixture() {
    stop_ = true;
    ticker_.join();
    for (auto& m : members_) Kill(*m);
    fs::remove_all(root_);
  }

  Member& operator[](int i) { return *members_[i]; }
  int port() const { return port_; }

  // Opens the member's store and service, writes its own hub records (as a profile start does),
  // serves its front and starts its Raft member.
  base::Status Start(Member& m, Server::ClusterTimings timings = {1s, 3s}) {
    std::lock_guard lk(mu_);
    fs::create_directories(m.dir);
    auto store = db::DB::Open((m.dir / "state.db").string());
    if (!store) return base::Fail(store.error());
    m.store = std::move(*store);
    m.gen = std::make_unique<topo::Generator>(m.store.get());
    m.srv = std::make_shared<Server>(m.store.get(), m.gen.get());
    m.srv->SetNode(m.id, m.dir.string(), m.name);
    m.srv->SetControlPort(m.port);
    m.srv->SetClusterTimings(timings);
    m.srv->SetClusterRemovedNotify([&m] { ++m.removedNotices; });
    if (auto v = m.store->MetaGet("cluster.name"); !v || v->empty()) {
      TV_TRY(m.store->MetaSet("cluster.name", "c1"));
    }
    if (!m.store->GetNode(m.name)) {
      db::Node n;
      n.Name = m.name;
      n.Role = "hub";
      n.PublicIP = m.ip;
      const std::string pin = m.pin();
      n.IdentityPub.assign(pin.begin(), pin.end());
      n.IdentityVersion = 1;
      n.Enabled = true;
      n.Iface = "tarnvelle0";
      TV_TRY(m.store->PutNode(n));
      db::Interface obfs;
      obfs.Node = m.name;
      obfs.Iface = "tarnvelle0";
      obfs.Mode = "obfuscated";
      obfs.ListenPort = 51831;
      obfs.Obfuscation = dataplane::ObfuscationToJSON(*dataplane::GenerateObfuscation());
      TV_TRY(m.store->UpsertInterface(obfs));
    }
    TV_TRY(Serve(m));
    RaftMemberOptions o;
    o.ID = m.name;
    o.DataDir = m.dir.string();
    o.Cluster = "c1";
    o.RaftAddr = m.addr();
    o.HeartbeatTimeout = 100ms;
    o.ElectionTimeout = 800ms;
    auto raft = RaftMember::Start(*m.srv, m.id, o);
    if (!raft) return base::Fail(raft.error());
    m.raft = std::move(*raft);
    return base::Ok();
  }

  // Starts the first member while no other runs. The shared port was only seen free when the
  // fixture was made; should another process have taken it since, every member moves to another.
  base::Status StartFirst() {
    base::Status st = Start(*members_[0]);
    for (int attempt = 1; !st && attempt < 3; ++attempt) {
      Kill(*members_[0]);
      port_ = SharedPort(static_cast<int>(members_.size()));
      for (auto& m : members_) m->port = port_;
      st = Start(*members_[0]);
    }
    return st;
  }

  // Ends everything the member's process held, as a crash would, keeping its files.
  void Kill(Member& m) {
    std::lock_guard lk(mu_);
    if (m.raft) (void)m.raft->Stop();
    if (m.front) m.front->Shutdown(1s);
    if (m.serving.joinable()) m.serving.join();
    m.raft.reset();
    m.front.reset();
    m.srv.reset();
    m.gen.reset();
    m.store.reset();
  }

  // Stops only the member's front for `d`: every stream to and from it breaks, then it serves
  // again on a new front.
  base::Status CutOff(Member& m, std::chrono::milliseconds d) {
    m.front->Shutdown(1s);
    m.serving.join();
    std::this_thread::sleep_for(d);
    return Serve(m);
  }

  // A new front serving the member's profile.
  base::Status Serve(Member& m) {
    m.front = std::make_unique<MultiServer>();
    m.front->AddProfile(m.srv);
    MultiServer* front = m.front.get();
    const std::string addr = m.addr();
    auto creds = ServerCredentials(*m.id);
    m.serving =
        std::thread([front, addr, creds] { (void)front->ServeRateLimited(addr, creds, {}); });
    if (m.front->WaitAddr(10s) != addr) return base::Failf("front on {} did not start", addr);
    return base::Ok();
  }

  Member* Leader() {
    std::lock_guard lk(mu_);
    for (auto& m : members_) {
      if (m->raft && m->raft->node().IsLeader()) return m.get();
    }
    return nullptr;
  }

  Member* WaitLeader(std::chrono::milliseconds limit = 20s) {
    Member* l = nullptr;
    Eventually([&] { return (l = Leader()) != nullptr; }, limit);
    return l;
  }

  // A cluster invite issued on `at` for `name` and `role`: its secret part.
  std::string Invite(Member& at, const std::string& name, const std::string& role) {
    v1::ClusterInviteRequest req;
    req.set_name(name);
    req.set_role(role);
    auto inv = at.srv->admin().AdminClusterInvite(req);
    if (!inv) return "";
    auto tok = ParseToken(inv->token());
    return tok ? tok->Secret : "";
  }

  // The join call of `joiner` at `at`'s front, as the joining profile sends it.
  base::Result<v1::ClusterJoinResponse> JoinCall(Member& joiner, Member& at,
                                                 const std::string& secret,
                                                 const std::string& role = "") {
    auto client = DialPinned(at.addr(), pki::PinHex(at.pin()), *joiner.id);
    if (!client) return base::Fail(client.error());
    v1::ClusterJoinRequest req;
    req.set_token(secret);
    req.set_name(joiner.name);
    req.set_role(role);
    req.set_endpoint(joiner.addr());
    req.set_iface("tarnvelle0");
    req.set_awg_port(51831);
    req.set_plain_port(51830);
    return (*client)->Call(base::Context::Background().WithTimeout(20s),
                           &v1::Admin::Stub::ClusterJoin, req);
  }

  // Joins `joiner` (already started) through `at` and seeds its store with the cluster's
  // members, as the joining profile's hook does.
  base::Status Join(Member& joiner, Member& at, const std::string& role = "hub") {
    const std::string secret = Invite(at, joiner.name, role);
    auto resp = JoinCall(joiner, at, secret);
    if (!resp) return base::Fail(resp.error());
    for (const auto& m : resp->members()) {
      db::ClusterMember cm;
      cm.Name = m.name();
      cm.Roles = m.role();
      cm.IdentityPub.assign(m.identity_pub().begin(), m.identity_pub().end());
      cm.Endpoint = m.endpoint();
      TV_TRY(joiner.store->PutClusterMember(cm));
      db::Node n;
      if (auto have = joiner.store->GetNode(m.name())) n = *have;
      n.Name = m.name();
      n.Role = m.role();
      n.IdentityPub = cm.IdentityPub;
      n.Enabled = true;
      n.PublicIP = m.endpoint().substr(0, m.endpoint().rfind(':'));
      TV_TRY(joiner.store->PutNode(n));
    }
    return base::Ok();
  }

  // The roles of the leader's configuration: name → voter.
  std::map<std::string, bool> Voters(Member& leader) {
    std::map<std::string, bool> out;
    if (auto conf = leader.raft->node().Configuration()) {
      for (const auto& s : *conf) out[s.ID] = s.Voter;
    }
    return out;
  }

  // Pausing returns once no pass of the ticker is under way; none starts until it resumes.
  void Pause(bool p) {
    paused_ = p;
    std::lock_guard lk(mu_);
  }
  // Runs the members' periodic work or not (a benchmark measures the writes alone).
  void SetTicking(bool on) { paused_ = !on; }

 private:
  void Tick() {
    while (!stop_) {
      std::this_thread::sleep_for(200ms);
      std::lock_guard lk(mu_);
      if (paused_) continue;
      for (auto& m : members_) {
        if (!m->raft) continue;
        (void)m->srv->Heartbeat(base::Context::Background());
        (void)m->srv->ReconcileVotingSet();
        (void)m->srv->ClusterConfigTick();
        (void)m->srv->ObfuscationTick();
      }
    }
  }

  fs::path root_;
  int port_ = 0;
  std::vector<std::unique_ptr<Member>> members_;
  std::recursive_mutex mu_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> paused_{false};
  std::thread ticker_;
};

}  // namespace tarnvelle::api::testing
