// The node agent's local handler: its registry, default cluster and clients, its methods, and
// the forwarding of administrative operations to stand-in hubs over real TLS on 127.0.0.1.
#include "api/local_agent.h"

#include <grpcpp/server.h>
#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "api/local_server.h"
#include "api/patfile.h"
#include "api/rpcstatus.h"
#include "api/tls.h"
#include "diag/collect.h"
#include "localcli/local.h"
#include "logx/logx.h"
#include "pki/files.h"

namespace tarnvelle::api {
namespace {

namespace fs = std::filesystem;
using Json = LocalJson;

// A hub that answers ForwardAdmin: the first `failures` calls fail with `code`, later ones answer
// `result`; every request is kept.
class HubNode : public v1::Node::Service {
 public:
  grpc::Status ForwardAdmin(grpc::ServerContext*, const v1::AdminForwardRequest* req,
                            v1::AdminForwardResponse* resp) override {
    std::lock_guard lock(mu);
    seen.push_back(*req);
    if (static_cast<int>(seen.size()) <= failures) return grpc::Status(code, "hub says no");
    resp->set_result_json(result);
    return grpc::Status::OK;
  }

  std::mutex mu;  // guards every field
  int failures = 0;
  grpc::StatusCode code = grpc::StatusCode::UNAVAILABLE;
  std::string result = R"({"nodes":[]})";
  std::vector<v1::AdminForwardRequest> seen;

  size_t Calls() {
    std::lock_guard lock(mu);
    return seen.size();
  }
};

// A hub's token check: only `valid` is a token of this hub, named `name`.
class HubAdmin : public v1::Admin::Service {
 public:
  grpc::Status AuthValidate(grpc::ServerContext*, const v1::AuthValidateRequest* req,
                            v1::AuthValidateResponse* resp) override {
    resp->set_valid(req->token() == valid);
    if (resp->valid()) resp->set_name(name);
    return grpc::Status::OK;
  }

  std::string valid;  // set before the first call
  std::string name = "ops";
};

class Hub {
 public:
  Hub() : id_(*pki::Generate("hub")) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", ServerCredentials(id_), &port_);
    b.RegisterService(&node);
    b.RegisterService(&admin);
    server_ = b.BuildAndStart();
  }
  ~Hub() { server_->Shutdown(std::chrono::system_clock::now()); }
  ClientPtr Dial(const pki::Identity& me) const {
    return ClientPtr(*DialPinned("127.0.0.1:" + std::to_string(port_),
                                 pki::PinHex(pki::SPKIFingerprintFromCert(id_.Cert)), me));
  }

  HubNode node;
  HubAdmin admin;

 private:
  pki::Identity id_;
  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
};

class LocalAgent : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { InitTLS(); }
  void SetUp() override {
    char tmpl[] = "/tmp/tv-local-agent-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    me_ = *pki::Generate("node");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<LocalHandlerImpl> Handler(std::vector<std::string> names = {}, bool file = true) {
    std::vector<ClusterRef> refs;
    for (auto& n : names) refs.push_back({n, "spoke"});
    return LocalHandlerImpl::NewLocalHandlerDefault(std::move(refs), nullptr,
                                                    file ? DefaultFile() : "");
  }
  std::string DefaultFile() const { return (dir_ / "default.cluster").string(); }
  base::Result<Json> Call(LocalHandlerImpl& h, const std::string& method, Json params = {}) {
    if (params.is_null()) params = Json::object();
    // Root: the request's "home" names the token file's home directory.
    return h.Handle(base::Context::Background(), LocalCaller{0}, method, params);
  }
  std::string Err(const base::Result<Json>& r) { return r ? "(no error)" : r.error().text(); }

  fs::path dir_;
  pki::Identity me_;
};

TEST_F(LocalAgent, ClusterOfARequest) {
  auto none = Handler({}, false);
  auto two = Handler({"a", "b"}, false);
  auto one = Handler({"a"}, false);
  const struct {
    LocalHandlerImpl* h;
    Json params;
    std::string want;  // the cluster, or the error
    const char* why;
  } cases[] = {
      {two.get(), {{"__cluster", "zzz"}}, "zzz", "the request's own, registered or not"},
      {two.get(), {{"args", {{"__cluster", "b"}}}}, "b", "inside args when not given on top"},
      {two.get(), {{"__cluster", ""}, {"args", {{"__cluster", "b"}}}}, "b", "empty counts absent"},
      {two.get(),
       {{"__cluster", 5}},
       "нужен --cluster <name> (подключено 2 кластеров: [a b])",
       "a number counts absent; two clusters and no default"},
      {one.get(), Json::object(), "a", "the only cluster"},
      {none.get(), Json::object(), "нужен --cluster <name> (подключено 0 кластеров: [])",
       "nothing registered"},
  };
  for (const auto& c : cases) {
    auto got = c.h->resolveCluster(c.params);
    EXPECT_EQ(got ? *got : got.error().text(), c.want) << c.why;
  }
}

TEST_F(LocalAgent, DefaultComesFromTheFileElseTheOnlyCluster) {
  {
    std::ofstream(DefaultFile()) << "elsewhere\n";
    auto h = Handler({"a", "b"});
    // Nothing is trimmed, and the default need not be registered.
    EXPECT_EQ(h->DefName(), "elsewhere\n");
    EXPECT_EQ(*h->resolveCluster(Json::object()), "elsewhere\n");
    fs::remove(DefaultFile());
  }
  auto h = Handler({"a", "b"});
  EXPECT_EQ(h->DefName(), "");
  h->RemoveCluster("a");
  EXPECT_EQ(h->DefName(), "b");  // the remaining one
  h->RemoveCluster("nope");
  EXPECT_EQ(h->Clusters().size(), 1u);
  h->AddCluster({"b", "hub"});  // already registered: nothing changes
  ASSERT_EQ(h->Clusters().size(), 1u);
  EXPECT_EQ(h->Clusters()[0].Role, "spoke");
  h->AddCluster({"c", "spoke"});
  // One registered cluster wins over the default even when the default names another.
  EXPECT_EQ(h->DefName(), "");
  h->RemoveCluster("c");

  auto refused = Call(*h, "set_default_cluster", {{"name", "c"}});
  EXPECT_EQ(Err(refused), "set_default_cluster: кластер \"c\" не подключён");
  EXPECT_FALSE(fs::exists(DefaultFile()));
  h->AddCluster({"c", "spoke"});
  ASSERT_TRUE(Call(*h, "set_default_cluster", {{"name", "c"}}));
  EXPECT_EQ(pki::ReadFile(DefaultFile()).value_or(""), "c");
  struct stat st;
  ASSERT_EQ(::stat(DefaultFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A restart reads it back.
  EXPECT_EQ(Handler({"b", "c"})->DefName(), "c");
}

TEST_F(LocalAgent, NamedClusterUsesOnlyItsOwnClient) {
  auto h = Handler({"a", "b"});
  EXPECT_EQ(h->ClientFor(""), nullptr);
  auto x = ClientPtr(*DialPinned("127.0.0.1:1", std::string(64, '0'), me_));
  h->SetClientFor("a", x);
  EXPECT_EQ(h->ClientFor("a"), x);
  EXPECT_EQ(h->ClientFor(""), x);  // the latest recorded is the default
  // b has none of its own: a's client must never carry b's token and settings.
  EXPECT_EQ(h->ClientFor("b"), nullptr);
  auto y = ClientPtr(*DialPinned("127.0.0.1:1", std::string(64, '1'), me_));
  h->SetClient(y);
  EXPECT_EQ(h->ClientFor(""), y);
  EXPECT_EQ(h->ClientFor("a"), x);
}

TEST_F(LocalAgent, JoinChecksTheInviteBeforeTheHook) {
  auto h = Handler({"lab"});
  std::vector<std::string> joined;
  LocalHandlerImpl::Hooks hooks;
  hooks.JoinPeer = [&](const base::Context&, const Token& t) -> base::Result<std::string> {
    joined.push_back(t.Cluster);
    return std::string("node-1");
  };
  h->SetHooks(hooks);
  const struct {
    std::string token;
    std::string error;
  } bad[] = {
      {"", "peer_join: нужен token"},
      {ComposeToken("cluster", "h:1", "x", "s"),
       "peer_join: токен не peer-инвайт (kind=\"cluster\")"},
      {ComposeToken("peer", "h:1", "../x", "s"),
       "peer_join: имя кластера \"../x\" из инвайта недопустимо"},
      {ComposeToken("peer", "h:1", "a/b", "s"),
       "peer_join: имя кластера \"a/b\" из инвайта недопустимо"},
      {ComposeToken("peer", "h:1", "..", "s"),
       "peer_join: имя кластера \"..\" из инвайта недопустимо"},
      {ComposeToken("peer", "h:1", "lab", "s"), "peer_join: кластер \"lab\" уже подключён"},
  };
  for (const auto& c : bad) EXPECT_EQ(Err(Call(*h, "peer_join", {{"token", c.token}})), c.error);
  EXPECT_TRUE(joined.empty());

  auto ok = Call(*h, "peer_join", {{"token", ComposeToken("peer", "h:1", "default", "s")}});
  ASSERT_TRUE(ok) << Err(ok);
  EXPECT_EQ(*ok, (Json{{"node_id", "node-1"}, {"cluster", "default"}}));
  EXPECT_TRUE(h->HasCluster("default"));
  EXPECT_EQ(joined, std::vector<std::string>{"default"});
}

TEST_F(LocalAgent, MethodsWithoutHooksAndTheirChecks) {
  auto h = Handler({"a"});
  const struct {
    std::string method;
    Json params;
    std::string error;
  } cases[] = {
      {"cluster_leave", {{"name", "../x"}}, "cluster_leave: имя кластера \"../x\" недопустимо"},
      {"cluster_leave", {{"name", "a"}}, "cluster_leave: демон не поддерживает"},
      {"identity_rotate", Json::object(),
       "identity_rotate: демон не поддерживает ротацию identity"},
      {"set_exit_toggle", {{"on", true}}, "set_exit_toggle: демон не поддерживает"},
      {"ping", {{"count", 3.9}}, "ping: демон не поддерживает"},
      {"set_profile_settings", {{"dns", 1}}, "set_profile_settings: демон не поддерживает"},
      {"show_diag", Json::object(),
       "show_diag: нужен kind (config|hubs|counters|supervision|exit|diag|dumps|probe)"},
      {"show_diag", {{"kind", "probe"}}, "show_diag: демон не поддерживает show probe"},
      {"auth_set", Json::object(), "auth_set: нужен pat"},
      {"auth_set", {{"pat", "p"}}, "auth_set: нет соединения с лидером"},
      {"forward_admin",
       {{"method", "ListNodes"}, {"__cluster", "b"}},
       "forward_admin: кластер \"b\" не подключён (доступны: a)"},
      {"forward_admin",
       {{"method", "ListNodes"}},
       "forward_admin: кластер \"a\": нет соединения с лидером"},
      {"Status", Json::object(), "local: неизвестный метод \"Status\""},
      {"set_settings", {{"log_level", "verbose"}}, "set_settings: неизвестный уровень \"verbose\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Err(Call(*h, c.method, c.params)), c.error) << c.method;

  auto status = Call(*h, "status");
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["clusters"][0]["enabled"], true);
  EXPECT_EQ((*status)["clusters"][0]["connected"], false);
  auto hubs = Call(*h, "show_diag", {{"kind", "hubs"}});
  ASSERT_TRUE(hubs);
  EXPECT_EQ(*hubs, (Json{{"cluster", "a"}, {"master", ""}, {"hubs", Json::array()}}));
  h->SetKnownHubs("a", {{"h1", "hub", "h:1", "h:2", true}}, "h1");
  EXPECT_EQ((*Call(*h, "status"))["clusters"][0]["master"], "h1");
  auto level = Call(*Handler({}, false), "set_settings", {{"log_level", "info"}});
  EXPECT_EQ(*level, (Json{{"log_level", "info"}}));
}

// A daemon started with a level name it does not know runs at info and reports that name; a diag
// trace through its real handler must still leave it at info, not at trace.
TEST_F(LocalAgent, TraceWindowPutsAnUnknownStartLevelBackToInfo) {
  ::setenv("TARNVELLE_LOG_LEVEL", "verbose", 1);
  logx::ResetForTesting();
  auto h = Handler({"a"}, false);
  LocalHandlerImpl::Hooks hooks;
  hooks.ClusterGet = [](const std::string&) -> base::Result<Json> { return Json::object(); };
  h->SetHooks(hooks);
  auto daemon = [&](const base::Context&, const std::string& m, const Json& p) {
    return Call(*h, m, p);
  };
  auto [t, restore] =
      diag::StartTrace(base::Context::Background(), daemon, std::chrono::seconds(30));
  EXPECT_FALSE(t->Skipped) << t->Reason;
  EXPECT_EQ(logx::Current()->level(), logx::Level::kTrace);
  restore();
  EXPECT_EQ(logx::Current()->level(), logx::Level::kInfo);
  EXPECT_EQ(t->Error, "");
  EXPECT_EQ(t->Orig + " → " + t->After, "verbose → info");
  ::unsetenv("TARNVELLE_LOG_LEVEL");
  logx::ResetForTesting();
}

TEST_F(LocalAgent, RotationNeedsItsClusterOnceOneIsRegistered) {
  std::vector<std::string> seen;
  LocalHandlerImpl::Hooks hooks;
  hooks.RotateID = [&](const base::Context&, const std::string& c) -> base::Result<std::string> {
    seen.push_back(c);
    return std::string("ротация выполнена");
  };
  auto none = Handler({}, false);
  none->SetHooks(hooks);
  EXPECT_TRUE(Call(*none, "identity_rotate"));  // the node's own identity
  // A cluster the node is not in rotates nothing, the node's own identity least of all.
  EXPECT_EQ(Err(Call(*none, "identity_rotate", {{"__cluster", "typo"}})),
            "identity_rotate: кластер \"typo\" не подключён");
  auto two = Handler({"a", "b"}, false);
  two->SetHooks(hooks);
  EXPECT_EQ(Err(Call(*two, "identity_rotate")),
            "нужен --cluster <name> (подключено 2 кластеров: [a b])");
  EXPECT_FALSE(Call(*two, "identity_rotate", {{"__cluster", "c"}}));
  auto r = Call(*two, "identity_rotate", {{"__cluster", "b"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Json{{"ok", true}, {"msg", "ротация выполнена"}}));
  EXPECT_EQ(seen, (std::vector<std::string>{"", "b"}));
}

TEST_F(LocalAgent, LeaveTellsWhenTheHubKeptTheNode) {
  auto h = Handler({"a"});
  LocalHandlerImpl::Hooks hooks;
  hooks.LeaveSpoke = [](const std::string&) -> base::Result<LeaveOutcome> {
    return LeaveOutcome{false, "хаб недоступен"};
  };
  h->SetHooks(hooks);
  auto r = Call(*h, "cluster_leave", {{"name", "a"}});
  ASSERT_TRUE(r);
  EXPECT_EQ(
      *r,
      (Json{
          {"ok", true}, {"cluster", "a"}, {"hub_removed", false}, {"warning", "хаб недоступен"}}));
}

TEST_F(LocalAgent, ForwardRetriesOnlyReadOnlyOperationsThatMissedTheHub) {
  Hub hub;
  auto h = Handler({"a"});
  h->SetClientFor("a", hub.Dial(me_));
  hub.node.failures = 2;
  auto list = Call(*h, "forward_admin", {{"method", "ListNodes"}, {"args", Json::array({1})}});
  ASSERT_TRUE(list) << Err(list);
  EXPECT_EQ(*list, (Json{{"result", {{"nodes", Json::array()}}}}));
  ASSERT_EQ(hub.node.Calls(), 3u);
  EXPECT_EQ(hub.node.seen[0].args_json(), "{}");  // a list is sent as an empty object
  EXPECT_EQ(hub.node.seen[0].pat(), "");          // no stored token

  hub.node.seen.clear();
  hub.node.failures = 1;
  auto block = Call(*h, "forward_admin", {{"method", "PeerBlock"}, {"args", {{"name", "x"}}}});
  EXPECT_EQ(Err(block), "forward_admin: кластер \"a\": hub says no");
  EXPECT_EQ(hub.node.Calls(), 1u);

  hub.node.seen.clear();
  hub.node.code = grpc::StatusCode::PERMISSION_DENIED;
  EXPECT_FALSE(Call(*h, "forward_admin", {{"method", "ListNodes"}}));
  EXPECT_EQ(hub.node.Calls(), 1u);

  hub.node.failures = 0;
  hub.node.result = "";
  EXPECT_EQ(*Call(*h, "forward_admin", {{"method", "Dns"}}), (Json{{"result", nullptr}}));
  hub.node.result = "[1]";
  EXPECT_TRUE(Err(Call(*h, "forward_admin", {{"method", "Dns"}}))
                  .starts_with("forward_admin: результат: "));
}

TEST_F(LocalAgent, AHubAnswerNestedTooDeeplyIsRefusedAndTheSocketStillAnswers) {
  Hub hub;
  auto h = Handler({"a"});
  h->SetClientFor("a", hub.Dial(me_));
  const size_t deep = 100000;
  hub.node.result = R"({"nodes":)" + std::string(deep, '[') + std::string(deep, ']') + "}";

  const std::string path = (dir_ / "d.sock").string();
  LocalServer server(path, h);
  SocketGroupOps ops;
  ops.name = "tv-test-none";
  ops.lookup = [](const std::string&) { return std::nullopt; };
  ops.euid = [] { return uid_t(1000); };
  server.SetGroupOpsForTesting(ops);
  ASSERT_TRUE(server.Listen());
  base::Context serving = base::Context::Background().WithCancel();
  std::thread serve([&] { (void)server.Serve(serving); });
  struct Stop {
    base::Context& ctx;
    std::thread& t;
    ~Stop() {
      ctx.Cancel();
      t.join();
    }
  } stop{serving, serve};

  auto local = localcli::LocalConnect(path);
  ASSERT_TRUE(local) << local.error().text();
  const auto ctx = base::Context::Background();
  const Json params = {{"method", "ListNodes"}, {"home", dir_.string()}};
  auto deepReply = (*local)->Call(ctx, "forward_admin", params);
  EXPECT_EQ(Err(deepReply), "forward_admin: результат: json: вложенность глубже 64 уровней");
  EXPECT_EQ(hub.node.Calls(), 1u);

  hub.node.result = R"({"nodes":[]})";
  auto next = (*local)->Call(ctx, "forward_admin", params);
  ASSERT_TRUE(next) << Err(next);
  EXPECT_EQ(*next, (Json{{"result", {{"nodes", Json::array()}}}}));
}

TEST_F(LocalAgent, ForwardGoesToTheNamedClustersHubWithItsToken) {
  Hub hub_a, hub_b;
  auto h = Handler({"a", "b"});
  h->SetClientFor("a", hub_a.Dial(me_));
  h->SetClientFor("b", hub_b.Dial(me_));
  const std::string home = (dir_ / "home").string();
  fs::create_directories(home);
  ASSERT_TRUE(WritePATFile("a", "pat-a", home));
  ASSERT_TRUE(WritePATFile("b", "pat-b", home));

  ASSERT_TRUE(
      Call(*h, "forward_admin", {{"method", "PeerBlock"}, {"__cluster", "b"}, {"home", home}}));
  ASSERT_TRUE(Call(*h, "forward_admin",
                   {{"method", "PeerBlock"}, {"args", {{"__cluster", "a"}}}, {"home", home}}));
  ASSERT_EQ(hub_a.node.Calls(), 1u);
  ASSERT_EQ(hub_b.node.Calls(), 1u);
  EXPECT_EQ(hub_b.node.seen[0].pat(), "pat-b");
  EXPECT_EQ(hub_a.node.seen[0].pat(), "pat-a");
  EXPECT_EQ(hub_a.node.seen[0].args_json(), R"({"__cluster":"a"})");

  // A cluster named only inside "args" with no client of its own gets none: not b's.
  auto c = Call(*h, "forward_admin", {{"method", "PeerBlock"}, {"args", {{"__cluster", "c"}}}});
  EXPECT_EQ(Err(c), "forward_admin: кластер \"c\": нет соединения с лидером");
  EXPECT_EQ(hub_b.node.Calls(), 1u);
}

TEST_F(LocalAgent, ATokenSetWithoutAClusterIsTheOneForwardingWithoutAClusterCarries) {
  const struct {
    std::vector<std::string> clusters;
    std::string chosen;  // the default set beforehand; empty: none
    std::string stored;  // the cluster whose hub checks the token and whose key holds it
    std::string error;   // when no cluster resolves
    const char* why;
  } cases[] = {
      {{"a"}, "", "a", "", "the only cluster"},
      {{"a", "b"}, "a", "a", "", "the default of two"},
      {{"a", "b"},
       "",
       "",
       "нужен --cluster <name> (подключено 2 кластеров: [a b])",
       "two and no default: stored nowhere"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    std::map<std::string, Hub> hubs;
    auto h = Handler(c.clusters, false);
    // b's client is recorded last and so is the default client: a token of a must not be
    // checked with b's hub.
    for (const auto& name : c.clusters) {
      hubs[name].admin.valid = "pat-" + name;
      h->SetClientFor(name, hubs[name].Dial(me_));
    }
    if (!c.chosen.empty()) ASSERT_TRUE(Call(*h, "set_default_cluster", {{"name", c.chosen}}));
    const std::string home = (dir_ / "home").string();
    fs::remove_all(home);
    fs::create_directories(home);

    auto set = Call(*h, "auth_set", {{"pat", "pat-a"}, {"__cluster", ""}, {"home", home}});
    if (!c.error.empty()) {
      EXPECT_EQ(Err(set), c.error);
      EXPECT_EQ(ReadPAT(home, ""), "");
      continue;
    }
    ASSERT_TRUE(set) << Err(set);
    EXPECT_EQ(*set, (Json{{"ok", true}, {"name", "ops"}}));
    EXPECT_EQ(ReadPAT(home, c.stored), "pat-a");
    ASSERT_TRUE(Call(*h, "forward_admin", {{"method", "PeerBlock"}, {"home", home}}));
    ASSERT_EQ(hubs[c.stored].node.Calls(), 1u);
    EXPECT_EQ(hubs[c.stored].node.seen[0].pat(), "pat-a");
  }
}

}  // namespace
}  // namespace tarnvelle::api
