// The routers of local requests and the hub profile's local handler over real hub services on
// their own state.db (no Raft; a follower's forwarding goes to a stand-in leader on 127.0.0.1).
#include "api/local_router.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "api/admin.h"
#include "api/local_agent.h"
#include "api/patfile.h"
#include "api/server.h"
#include "api/tls.h"
#include "db/db.h"
#include "pki/identity.h"
#include "topo/generator.h"

namespace tarnvelle::api {
namespace {

namespace fs = std::filesystem;
using Json = LocalJson;

// The node agent's handler of a node that is no spoke, without hooks.
std::shared_ptr<LocalHandlerImpl> NoSpokes() {
  return LocalHandlerImpl::NewLocalHandlerDefault({}, nullptr, "");
}

// A Raft member that follows `leader`, under the server ID `id`.
class Follower : public cluster::Node {
 public:
  // Two tests rely on the ID: one passes "lab" so that a server ID can collide with a spoke
  // cluster's name, the other keeps the default. The leader's name must equal the Name of a node
  // record in the store when forwarding is to work, as in the last test.
  explicit Follower(std::string leader, std::string id = "follower")
      : leader_(std::move(leader)), id_(std::move(id)) {}
  bool IsLeader() const override { return false; }
  std::string ID() const override { return id_; }
  std::string LeaderName() const override { return leader_; }
  std::string LeaderAddr() const override { return ""; }
  // Every proposed write fails here at once, so a test that needs rows in the store writes them
  // straight to the DB instead of through this node.
  base::Status ApplyOps(const std::vector<cluster::Ops>&, std::chrono::milliseconds) override {
    return base::Fail("cluster: raft apply: node is not the leader");
  }

 private:
  std::string leader_;
  std::string id_;
};

// A leader on 127.0.0.1 whose ForwardAdmin answers `result`.
class Leader : public v1::Node::Service {
 public:
  // The certificate is generated before the body runs, because ServerCredentials needs it. Port 0
  // asks the kernel for a free port, which keeps parallel test runs from colliding.
  Leader() : id(*pki::Generate("leader")) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", ServerCredentials(id), &port);
    b.RegisterService(this);
    // BuildAndStart writes the chosen port through the pointer given to AddListeningPort, so port
    // holds a usable value only once construction is done.
    server_ = b.BuildAndStart();
  }
  // A deadline of now cancels calls still running instead of waiting for them. The server has to
  // stop here, while the fields that ForwardAdmin reads still exist.
  ~Leader() override { server_->Shutdown(std::chrono::system_clock::now()); }
  grpc::Status ForwardAdmin(grpc::ServerContext*, const v1::AdminForwardRequest*,
                            v1::AdminForwardResponse* resp) override {
    // gRPC runs this on a thread of its own while the test thread reads the counter, hence the
    // atomic. The plain string result has no such protection and must not change once calls may
    // arrive.
    ++calls;
    resp->set_result_json(result);
    return grpc::Status::OK;
  }

  pki::Identity id;
  int port = 0;
  std::string result;  // set before the first call
  std::atomic<int> calls{0};

 private:
  std::unique_ptr<grpc::Server> server_;
};

// One hub profile's service on a store of its own.
struct Hub {
  // Field order matters: members are destroyed in reverse, so the server goes first, then the
  // generator, then the database to which both hold raw pointers.
  std::unique_ptr<db::DB> db;
  std::unique_ptr<topo::Generator> gen;
  std::shared_ptr<Server> srv;
};

// Fixture that gives each test a directory of its own and keeps every store opened in it alive
// until TearDown. Handlers built in a test body share ownership of their server but not of the
// database, so they must not outlive the fixture's list of hubs.
class LocalRouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process ID separates test binaries running at the same time and the counter separates
    // tests within one process, so no test finds another's state.db.
    static std::atomic<int> seq{0};
    dir_ = fs::temp_directory_path() /
           ("tv-local-router-" + std::to_string(getpid()) + "-" + std::to_string(seq++));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    // The stores are closed before their directory is deleted. The test body's handlers are
    // already gone at this point, so dropping the list releases the last references to the
    // servers.
    hubs_.clear();
    fs::remove_all(dir_);
  }

  // The name becomes the file name, so two servers made with the same name in one test would open
  // the same database. Use distinct names for profiles that should be independent.
  std::shared_ptr<Server> NewServer(const std::string& name) {
    Hub h;
    auto store = db::DB::Open((dir_ / (name + ".db")).string());
    EXPECT_TRUE(store) << store.error().text();
    h.db = std::move(*store);
    h.gen = std::make_unique<topo::Generator>(h.db.get());
    h.srv = std::make_shared<Server>(h.db.get(), h.gen.get());
    // Moving the Hub into the vector, or the vector growing later, moves only the smart pointers.
    // The database and generator stay at their addresses, so the raw pointers inside the server
    // remain valid.
    hubs_.push_back(std::move(h));
    return hubs_.back().srv;
  }
  HubHandlerPtr NewHandler(const std::string& cluster, HubLocalHandler::Hooks hooks = {}) {
    return std::make_shared<HubLocalHandler>(NewServer(cluster), cluster, "hub", std::move(hooks));
  }

  // The default caller is uid 1000, an ordinary user. Tests of behaviour reserved for the
  // superuser must pass uid 0 explicitly.
  base::Result<Json> Call(LocalHandler& h, const std::string& method, Json params = Json::object(),
                          LocalCaller caller = {1000}) {
    return h.Handle(base::Context::Background(), caller, method, params);
  }

  fs::path dir_;
  std::vector<Hub> hubs_;
  std::shared_ptr<std::mutex> registry_ = std::make_shared<std::mutex>();
};

TEST_F(LocalRouterTest, RequestsReachTheNamedOrDefaultProfile) {
  auto a = NewHandler("a"), b = NewHandler("b");
  // The order of the handlers counts: the first one is the default until another is set. The three
  // null arguments are, in order, the hook that creates a profile for cluster_init, the one that
  // leaves a cluster and the one told of an aborted init.
  auto mh =
      std::make_shared<MultiServerHandler>(registry_, std::vector{a, b}, nullptr, nullptr, nullptr);
  UnifiedHandler top(mh, NoSpokes());

  auto status = Call(top, "status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["default"], "a");
  ASSERT_EQ((*status)["clusters"].size(), 2u);
  EXPECT_EQ((*status)["clusters"][0]["name"], "a");
  EXPECT_EQ((*status)["clusters"][1]["name"], "b");
  // Only the node's default is marked, not each hub profile by its own name.
  ASSERT_TRUE(Call(top, "set_default_cluster", {{"name", "b"}}));
  auto marked = Call(top, "status");
  ASSERT_TRUE(marked);
  EXPECT_EQ((*marked)["default"], "b");
  EXPECT_EQ((*marked)["clusters"][0]["default"], false);
  EXPECT_EQ((*marked)["clusters"][1]["default"], true);
  // The default goes back to "a" so that the request naming "b" below differs from it; otherwise a
  // router that ignored the name would pass too.
  ASSERT_TRUE(Call(top, "set_default_cluster", {{"name", "a"}}));

  // status_full answers with the handler's own default: it tells which profile got the request.
  auto to_b = Call(top, "status_full", {{"__cluster", "b"}});
  ASSERT_TRUE(to_b);
  EXPECT_EQ((*to_b)["default"], "b");
  auto to_default = Call(top, "status_full", {{"__cluster", 7}});  // a number counts as absent
  ASSERT_TRUE(to_default);
  EXPECT_EQ((*to_default)["default"], "a");

  // A name that matches no profile is refused and does not fall back to the default, so a mistyped
  // cluster cannot act on the wrong one.
  auto nowhere = Call(top, "ping", {{"__cluster", "zzz"}});
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error().text(), "local: кластер \"zzz\" не подключён");

  ASSERT_TRUE(Call(top, "set_default_cluster", {{"name", "b"}}));
  auto list = Call(top, "list_clusters");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (Json{{"clusters", {"a", "b"}}, {"default", "b"}}));
  auto unknown = Call(top, "set_default_cluster", {{"name", "c"}});
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "set_default_cluster: кластер \"c\" не подключён");

  // Spoke-only methods go to the node agent, which here has no hooks.
  auto toggle = Call(top, "set_exit_toggle", {{"on", true}});
  ASSERT_FALSE(toggle);
  EXPECT_EQ(toggle.error().text(), "set_exit_toggle: демон не поддерживает");
  auto level = Call(top, "set_settings", {{"log_level", "info"}});
  ASSERT_TRUE(level);
  EXPECT_EQ(*level, (Json{{"log_level", "info"}}));
  auto leave_spoke = Call(top, "cluster_leave", {{"name", "elsewhere"}});
  ASSERT_FALSE(leave_spoke);
  EXPECT_EQ(leave_spoke.error().text(), "cluster_leave: демон не поддерживает");
}

TEST_F(LocalRouterTest, NoProfileAndNoSpokeCluster) {
  auto mh = std::make_shared<MultiServerHandler>(registry_, std::vector<HubHandlerPtr>{}, nullptr,
                                                 nullptr, nullptr);
  UnifiedHandler top(mh, NoSpokes());
  auto r = Call(top, "ping");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "local: кластер \"\" не подключён");
  // Creating a profile needs no existing cluster, so this request gets past the routing that
  // stopped ping and fails only because the create hook is null.
  auto init = Call(top, "cluster_init", {{"name", "x"}});
  ASSERT_FALSE(init);
  EXPECT_EQ(init.error().text(), "cluster init: демон не поддерживает создание профилей");
  auto fwd = Call(top, "forward_admin", {{"method", "ListNodes"}, {"__cluster", "x"}});
  ASSERT_FALSE(fwd);
  EXPECT_EQ(fwd.error().text(), "local: кластер \"x\" не подключён");
}

TEST_F(LocalRouterTest, TheDaemonsOwnReportsNeedNoCluster) {
  auto none = std::make_shared<MultiServerHandler>(registry_, std::vector<HubHandlerPtr>{}, nullptr,
                                                   nullptr, nullptr);
  auto spokes =
      LocalHandlerImpl::NewLocalHandlerDefault({{"a", "spoke"}, {"b", "spoke"}}, nullptr, "");
  UnifiedHandler bare(none, NoSpokes()), two_spokes(none, spokes);
  const struct {
    UnifiedHandler* top;
    Json params;
    const char* why;
  } cases[] = {
      {&bare, Json::object(), "no cluster at all"},
      {&bare, {{"__cluster", "zzz"}}, "a cluster named that is not there"},
      {&two_spokes, Json::object(), "two spoke clusters and no default"},
  };
  for (const auto& c : cases) {
    auto log = Call(*c.top, "log_info", c.params);
    ASSERT_TRUE(log) << c.why << ": " << log.error().text();
    EXPECT_TRUE(log->contains("mode")) << c.why;
    auto timers = Call(*c.top, "timers_info", c.params);
    ASSERT_TRUE(timers) << c.why << ": " << timers.error().text();
    EXPECT_TRUE((*timers)["items"].is_array()) << c.why;
  }
}

TEST_F(LocalRouterTest, TheNodesExitChoiceWithoutAClusterGoesToTheNodeAgent) {
  // The hooks log their method names here in call order. Comparing the log with the list of
  // methods checks at once that each request reached its own hook, exactly once and in sequence.
  std::vector<std::string> reached;
  LocalHandlerImpl::Hooks hooks;
  hooks.ExitControl = [&](const Json&) -> base::Result<Json> {
    reached.push_back("exit_control");
    return Json{{"exit_use", "on"}};
  };
  hooks.ExitToggle = [&](const std::string&, bool) {
    reached.push_back("set_exit_toggle");
    return base::Ok();
  };
  hooks.PreferredExit = [&](const std::string&) {
    reached.push_back("set_exit_preferred");
    return base::Ok();
  };
  hooks.PreferredExitGet = [&] {
    reached.push_back("get_exit_preferred");
    return std::string("lab/x");
  };
  auto agent = NoSpokes();
  agent->SetHooks(std::move(hooks));
  auto none = std::make_shared<MultiServerHandler>(registry_, std::vector<HubHandlerPtr>{}, nullptr,
                                                   nullptr, nullptr);
  auto hub = std::make_shared<MultiServerHandler>(registry_, std::vector{NewHandler("a")}, nullptr,
                                                  nullptr, nullptr);
  UnifiedHandler bare(none, agent), hub_default(hub, agent);
  const std::vector<std::string> methods = {"exit_control", "set_exit_toggle", "set_exit_preferred",
                                            "get_exit_preferred"};
  for (UnifiedHandler* top : {&bare, &hub_default}) {
    // Both routers share one agent and therefore one log. Without the reset the second round would
    // compare eight entries with the four expected.
    reached.clear();
    for (const auto& m : methods) {
      // One parameter object serves all four methods: it holds the fields of the two setters
      // together, and the calls succeed with the extra ones present.
      auto r = Call(*top, m, {{"on", true}, {"preferred", ""}});
      EXPECT_TRUE(r) << m << ": " << r.error().text();
    }
    EXPECT_EQ(reached, methods) << (top == &bare ? "no cluster" : "a hub profile as default");
  }
  // Named, the hub profile answers for itself.
  auto named = Call(hub_default, "get_exit_preferred", {{"__cluster", "a"}});
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().text(), "exit preferred: — команда спицы, не поддерживается на хабе");
}

TEST_F(LocalRouterTest, ADefaultEndsWhenTheNodeLeavesItsCluster) {
  // A hub profile left through the socket: requests without a cluster reach the one still here.
  auto leave = [](const std::string&) { return base::Ok(); };
  auto hubs = std::make_shared<MultiServerHandler>(
      registry_, std::vector{NewHandler("a"), NewHandler("b")}, nullptr, leave, nullptr);
  UnifiedHandler hub_node(hubs, NoSpokes());
  ASSERT_TRUE(Call(hub_node, "set_default_cluster", {{"name", "b"}}));
  ASSERT_TRUE(Call(hub_node, "cluster_leave", {{"name", "b"}}));
  // Leaving clears the default and does not move it to another profile: status reports an empty
  // name, while a request without a cluster still finds "a", the one profile left.
  EXPECT_EQ((*Call(hub_node, "status"))["default"], "");
  auto routed = Call(hub_node, "status_full");
  ASSERT_TRUE(routed) << routed.error().text();
  EXPECT_EQ((*routed)["default"], "a");

  // Spoke clusters, one left through the socket and one removed by its cluster: neither stays
  // the default, in memory or in the file a restart reads.
  const std::string file = (dir_ / "default.cluster").string();
  auto agent = LocalHandlerImpl::NewLocalHandlerDefault(
      {{"s1", "spoke"}, {"s2", "spoke"}, {"s3", "spoke"}}, nullptr, file);
  LocalHandlerImpl::Hooks hooks;
  // The hook captures a raw pointer because the agent owns its hooks. A captured shared_ptr would
  // form a cycle and the agent would never be freed.
  hooks.LeaveSpoke = [registry = agent.get()](const std::string& name) {
    registry->RemoveCluster(name);
    return base::Result<LeaveOutcome>(LeaveOutcome{.hub_removed = true});
  };
  agent->SetHooks(std::move(hooks));
  auto none = std::make_shared<MultiServerHandler>(registry_, std::vector<HubHandlerPtr>{}, nullptr,
                                                   nullptr, nullptr);
  UnifiedHandler spoke_node(none, agent);
  // The first round drops "s3" through the socket, leaving s1 and s2; the second drops "s2"
  // directly, leaving s1. Each name is made the default beforehand, so each round starts with a
  // default that is about to vanish.
  for (const std::string name : {"s3", "s2"}) {
    ASSERT_TRUE(Call(spoke_node, "set_default_cluster", {{"name", name}}));
    ASSERT_EQ(agent->DefName(), name);
    if (name == "s3") {
      ASSERT_TRUE(Call(spoke_node, "cluster_leave", {{"name", name}}));
    } else {
      agent->RemoveCluster(name);
    }
    // The file is deleted, not rewritten with the cluster that status falls back to. That "s1" is
    // reported as the default is therefore a computed choice and not a stored one.
    EXPECT_FALSE(fs::exists(file)) << name;
    EXPECT_NE(agent->DefName(), name);
    EXPECT_EQ((*Call(spoke_node, "status"))["default"], "s1") << name;
  }
}

TEST_F(LocalRouterTest, ClusterInitNames) {
  std::vector<std::string> created;
  auto mh = std::make_shared<MultiServerHandler>(
      registry_, std::vector<HubHandlerPtr>{},
      [&](const std::string& name, const std::string&,
          const std::map<std::string, std::string>&) -> base::Result<HubHandlerPtr> {
        // The hook always fails, with a text of its own, so no profile is ever built. Seeing that
        // text in the reply means the name passed validation and reached the hook.
        created.push_back(name);
        return base::Fail("stop here");
      },
      nullptr, nullptr);
  struct Case {
    std::string name;
    bool valid;
  };
  // The edges of the rule: 63 characters pass and 64 do not, a hyphen may end a name but not begin
  // it, and a digit may come first. Capitals, dots, slashes and the empty name are refused.
  const Case cases[] = {
      {std::string(63, 'a'), true},
      {std::string(64, 'a'), false},
      {"-a", false},
      {"a-", true},
      {"Abc", false},
      {"", false},
      {"9lives", true},
      {"a.b", false},
      {"a/b", false},
  };
  for (const auto& c : cases) {
    auto r = Call(*mh, "cluster_init", {{"name", c.name}});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text() == "stop here", c.valid) << c.name << ": " << r.error().text();
    if (!c.valid) {
      EXPECT_EQ(r.error().text(), "cluster init: имя \"" + c.name +
                                      "\" невалидно (DNS-label [a-z0-9][a-z0-9-]* ≤63)");
    }
  }
  // Three names in the table are valid: the 63 letters, "a-" and "9lives". The count shows that an
  // invalid name is stopped before the create hook, not merely reported as an error afterwards.
  EXPECT_EQ(created.size(), 3u);
}

TEST_F(LocalRouterTest, FailedBootstrapTakesTheNewProfileDownAndUndoesTheName) {
  // Holding the handler here keeps its server reachable after the router has dropped it, so the
  // test can still look into its store.
  std::shared_ptr<HubLocalHandler> made;
  std::vector<std::string> aborted;
  std::map<std::string, std::string> seen_seed;
  auto mh = std::make_shared<MultiServerHandler>(
      registry_, std::vector<HubHandlerPtr>{},
      [&](const std::string& name, const std::string& role,
          const std::map<std::string, std::string>& seed) -> base::Result<HubHandlerPtr> {
        EXPECT_EQ(role, "hub");
        seen_seed = seed;
        HubLocalHandler::Hooks hooks;
        hooks.Bootstrap = [](const std::string&, const std::map<std::string, std::string>&) {
          return base::Fail("boom");
        };
        made = NewHandler(name, hooks);
        return made;
      },
      nullptr, [&](const std::string& name) { aborted.push_back(name); });
  UnifiedHandler top(mh, NoSpokes());

  auto r = Call(top, "cluster_init",
                {{"name", "new"},
                 {"node_id", "hub-7"},
                 {"cluster_config_text", "TARNVELLE_WG_SUBNET=10.5.0.0/24\n# note\n"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "cluster init: boostrap: boom");
  EXPECT_EQ(aborted, std::vector<std::string>{"new"});
  EXPECT_TRUE(mh->Handlers().empty());
  // The name must not survive the failure: a stored name of another cluster makes a later
  // cluster_init on that store fail as already initialised.
  EXPECT_EQ(*made->server().store().MetaGet("cluster.name"), "");
  // The seed merges two sources: node_id becomes TARNVELLE_HUB_NAME, and the config text adds its
  // one assignment while the "# note" line is dropped. The caller is uid 1000, so text in the
  // request needs no superuser, unlike a path.
  EXPECT_EQ(seen_seed,
            (std::map<std::string, std::string>{{"TARNVELLE_HUB_NAME", "hub-7"},
                                                {"TARNVELLE_WG_SUBNET", "10.5.0.0/24"}}));
}

// The first cluster made on a daemon without any is its default at once, as it is after the next
// start; a later one leaves the default alone.
TEST_F(LocalRouterTest, TheFirstInitialisedClusterBecomesTheDefault) {
  // Declared before it is assigned because the create hook below uses it. The hook captures the
  // variable by reference, which avoids a handler that owns itself through its own hook.
  std::shared_ptr<MultiServerHandler> mh;
  mh = std::make_shared<MultiServerHandler>(
      registry_, std::vector<HubHandlerPtr>{},
      [&](const std::string& name, const std::string&,
          const std::map<std::string, std::string>&) -> base::Result<HubHandlerPtr> {
        HubLocalHandler::Hooks hooks;
        hooks.Bootstrap = [](const std::string&, const std::map<std::string, std::string>&) {
          return base::Ok();
        };
        auto h = NewHandler(name, hooks);
        // This hook registers the profile itself before returning it. The lists checked below
        // still show each name once, so cluster_init must cope with a handler that is already
        // present.
        mh->AddHandler(h);
        return h;
      },
      nullptr, nullptr);
  UnifiedHandler top(mh, NoSpokes());

  ASSERT_TRUE(Call(top, "cluster_init", {{"name", "first"}}));
  auto list = Call(top, "list_clusters");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (Json{{"clusters", {"first"}}, {"default", "first"}}));

  ASSERT_TRUE(Call(top, "cluster_init", {{"name", "second"}}));
  list = Call(top, "list_clusters");
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, (Json{{"clusters", {"first", "second"}}, {"default", "first"}}));
  auto status = Call(*mh, "status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["clusters"][0]["default"], true);
  EXPECT_EQ((*status)["clusters"][1]["default"], false);
}

TEST_F(LocalRouterTest, SeedFilePathIsReadOnlyForTheSuperuser) {
  const std::string path = (dir_ / "seed.conf").string();
  // The stream is a temporary, closed at the end of this statement, so the text is on disk before
  // InitSeed reads the file.
  std::ofstream(path) << "TARNVELLE_DOMAIN=corp\n";
  Json params = {{"cluster_config", path}};
  EXPECT_TRUE(InitSeed({1000}, params).empty());
  // An empty caller is what the socket server passes when it cannot read the peer's credentials.
  // It must count as not privileged, never as uid 0. In both refused cases the path is ignored
  // silently and the seed is just empty.
  EXPECT_TRUE(InitSeed({}, params).empty());
  EXPECT_EQ(InitSeed({0}, params),
            (std::map<std::string, std::string>{{"TARNVELLE_DOMAIN", "corp"}}));
  EXPECT_TRUE(InitSeed({0}, {{"cluster_config", (dir_ / "missing").string()}}).empty());
  // The text wins over a path.
  params["cluster_config_text"] = "TARNVELLE_DOMAIN=text";
  EXPECT_EQ(InitSeed({0}, params).at("TARNVELLE_DOMAIN"), "text");
}

TEST_F(LocalRouterTest, FailedLeavePutsTheHandlerBackAtTheEnd) {
  auto a = NewHandler("a"), b = NewHandler("b");
  bool refuse = true;
  auto mh = std::make_shared<MultiServerHandler>(
      registry_, std::vector{a, b}, nullptr,
      [&](const std::string&) { return refuse ? base::Fail("refused") : base::Ok(); }, nullptr);
  auto r = Call(*mh, "cluster_leave", {{"name", "a"}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "refused");
  // The handler is taken off the list before the hook runs and appended again when the hook fails,
  // so the order goes from a, b to b, a. The default is kept by name and is still "a" despite the
  // new order.
  EXPECT_EQ(mh->Handlers(), (std::vector{b, a}));
  EXPECT_EQ(mh->defName(), "a");

  refuse = false;
  auto ok = Call(*mh, "cluster_leave", {{"name", "a"}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (Json{{"ok", true}, {"cluster", "a"}}));
  EXPECT_EQ(mh->Handlers(), (std::vector{b}));
  EXPECT_EQ(mh->defName(), "");
}

// A hub profile is left by its cluster's name or by its server ID; a spoke cluster whose name
// is that server ID is the one a leave of the name means.
TEST_F(LocalRouterTest, ALeaveByAServerIDThatNamesASpokeClusterLeavesTheSpoke) {
  auto corp = NewHandler("corp");
  corp->server().SetCluster(std::make_shared<Follower>("leader", "lab"));
  const struct {
    const char* why;
    const char* name;
    bool spoke_lab;  // a spoke cluster "lab" is registered
    std::vector<std::string> hub_left, spoke_left;
  } cases[] = {
      {"the hub profile's cluster name", "corp", true, {"corp"}, {}},
      {"its server ID, no spoke cluster of that name", "lab", false, {"corp"}, {}},
      {"its server ID, also a spoke cluster's name", "lab", true, {}, {"lab"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::vector<std::string> hub_left, spoke_left;
    // A successful leave removes the profile from its router, so each case starts with a new one
    // that has "corp" back on its list.
    auto mh = std::make_shared<MultiServerHandler>(
        registry_, std::vector{corp}, nullptr,
        [&](const std::string& name) {
          hub_left.push_back(name);
          return base::Ok();
        },
        nullptr);
    std::vector<ClusterRef> spokes;
    if (c.spoke_lab) spokes.push_back({.Name = "lab", .Role = "spoke"});
    auto agent = LocalHandlerImpl::NewLocalHandlerDefault(spokes, nullptr, "");
    LocalHandlerImpl::Hooks hooks;
    hooks.LeaveSpoke = [&](const std::string& name) -> base::Result<LeaveOutcome> {
      spoke_left.push_back(name);
      return LeaveOutcome{.hub_removed = true};
    };
    agent->SetHooks(std::move(hooks));
    UnifiedHandler top(mh, agent);
    auto r = Call(top, "cluster_leave", {{"name", c.name}});
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(hub_left, c.hub_left);
    EXPECT_EQ(spoke_left, c.spoke_left);
  }
}

TEST_F(LocalRouterTest, HubHandlerMethods) {
  // Starting at -1 tells a hook that never ran from one that received 0.
  int64_t count = -1;
  HubLocalHandler::Hooks hooks;
  hooks.Ping = [&](const std::string& cluster, const std::string& name, int64_t c,
                   int64_t) -> base::Result<Json> {
    count = c;
    return Json{{"cluster", cluster}, {"name", name}};
  };
  auto h = NewHandler("a", hooks);

  // A fractional count is cut, not rounded: 3.9 arrives as 3. The string "3" in the next call is
  // not parsed as a number and arrives as 0.
  auto ping = Call(*h, "ping", {{"name", "n1"}, {"count", 3.9}});
  ASSERT_TRUE(ping);
  EXPECT_EQ(count, 3);
  EXPECT_EQ((*ping)["cluster"], "a");
  ASSERT_TRUE(Call(*h, "ping", {{"count", "3"}}));
  EXPECT_EQ(count, 0);

  struct Case {
    std::string method;
    Json params;
    std::string error;
  };
  // Each row pins the exact text a client sees. "Status" shows that method names are
  // case-sensitive, and the AuthIssue row that issuing tokens is refused when the request carries
  // a token.
  const Case cases[] = {
      {"show_diag", {{"kind", "hubs"}}, "show_diag: show hubs не поддерживается на хабе"},
      {"show_diag", {{"kind", "probe"}}, "show_diag: демон не поддерживает show probe"},
      {"speedtest", Json::object(), "speedtest: демон не поддерживает"},
      {"cluster_join", {{"token", "x"}}, "cluster_join: демон не поддерживает ввод в кластер"},
      {"set_profile_settings", Json::object(),
       "profile settings: — команда спицы, не поддерживается на хабе"},
      {"Status", Json::object(), "local: неизвестный метод \"Status\""},
      {"auth_set", Json::object(), "auth_set: нужен pat"},
      {"forward_admin",
       {{"method", "AuthIssue"}, {"pat", "x"}},
       "auth AuthIssue: только на сервере (hub), PAT не принимается"},
  };
  for (const auto& c : cases) {
    auto r = Call(*h, c.method, c.params);
    ASSERT_FALSE(r) << c.method;
    EXPECT_EQ(r.error().text(), c.error);
  }

  auto settings = Call(*h, "get_settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ((*settings)["dns"], true);
  EXPECT_EQ((*settings)["exit_use"], "");
  auto full = Call(*h, "status_full");  // an empty store still answers
  ASSERT_TRUE(full);
  EXPECT_EQ((*full)["clusters"][0]["hubs"], Json::array());
  EXPECT_EQ((*full)["clusters"][0]["master"], "");

  // A stored name of another cluster refuses the init; "default" and the same name do not.
  auto& store = h->server().store();
  ASSERT_TRUE(store.MetaSet("cluster.name", "other"));
  auto other = Call(*h, "cluster_init", {{"name", "a"}});
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().text(), "cluster init: кластер уже инициализирован (\"other\")");
  ASSERT_TRUE(store.MetaSet("cluster.name", "default"));
  auto init = Call(*h, "cluster_init", {{"name", "renamed"}});
  ASSERT_TRUE(init) << init.error().text();
  // The handler takes the new name as its own but keeps answering to the one it was built with, so
  // requests that still say "a" are not lost after the init.
  EXPECT_EQ(h->defName(), "renamed");
  EXPECT_TRUE(h->Matches("renamed"));
  EXPECT_TRUE(h->Matches("a"));
}

TEST_F(LocalRouterTest, ATokenSetWithoutAClusterIsStoredAsTheDefaultProfilesClusters) {
  auto a = NewHandler("a"), b = NewHandler("b");
  auto mh =
      std::make_shared<MultiServerHandler>(registry_, std::vector{a, b}, nullptr, nullptr, nullptr);
  UnifiedHandler top(mh, NoSpokes());
  ASSERT_TRUE(Call(top, "set_default_cluster", {{"name", "b"}}));
  v1::AuthIssueRequest req;
  req.set_name("ops");
  // The token is issued in the store of "b" alone, and "a" has a separate database. That auth_set
  // accepts it and returns its name thus shows which profile handled the request.
  auto issued = b->server().admin().AdminAuthIssue(req);
  ASSERT_TRUE(issued) << issued.error().text();
  const std::string home = (dir_ / "home").string();
  fs::create_directories(home);

  const Json params = {{"pat", issued->token()}, {"__cluster", ""}, {"home", home}};
  auto set = Call(top, "auth_set", params, LocalCaller{0});
  ASSERT_TRUE(set) << set.error().text();
  EXPECT_EQ(*set, (Json{{"ok", true}, {"name", "ops"}}));
  // The token is filed under the name of the profile that took the request, not under the empty
  // name the client sent.
  EXPECT_EQ(ReadPAT(home, "b"), issued->token());
}

TEST_F(LocalRouterTest, FollowerRefusesALeaderAnswerNestedTooDeeply) {
  InitTLS();
  Leader leader;
  auto h = NewHandler("a");
  Server& srv = h->server();
  db::Node rec;
  rec.Name = "leader";
  rec.Role = "hub";
  rec.PublicIP = "127.0.0.1";
  rec.Enabled = true;
  const std::string pin = pki::SPKIFingerprintFromCert(leader.id.Cert);
  rec.IdentityPub = db::Bytes(pin.begin(), pin.end());
  ASSERT_TRUE(srv.store().AddNode(rec));
  srv.SetControlPort(leader.port);
  srv.SetNode(std::make_shared<const pki::Identity>(*pki::Generate("follower")), dir_.string(),
              "follower");
  srv.SetCluster(std::make_shared<Follower>("leader"));

  const size_t deep = 100000;
  // The answer is about 200 KB, well below gRPC's default receive limit of 4 MB, so it arrives
  // whole and the refusal comes from the JSON depth limit. With 100000 nested arrays, a parser
  // recursing once per level without a limit could exhaust the stack.
  leader.result = R"({"nodes":)" + std::string(deep, '[') + std::string(deep, ']') + "}";
  auto r = Call(*h, "forward_admin", {{"method", "PeerBlock"}, {"args", {{"name", "x"}}}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "forward_admin: результат: json: вложенность глубже 64 уровней");
  // One call proves that the refused text really came from the leader, and that a bad answer does
  // not make the follower send the command again.
  EXPECT_EQ(leader.calls, 1);
}

}  // namespace
}  // namespace tarnvelle::api
