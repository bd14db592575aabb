// The node's exit choice until the hubs confirm it: the choice is sent to the hub of every spoke
// cluster, and while it is young and unconfirmed a cluster's fetched exit values are held back
// unless they already equal it in every field it names. Only a fetch that carries the choice
// confirms it: a hub's answer to the delivery ends the sending, but a fetch answered before the
// choice was stored, or by a member that has not applied it yet, would still bring the old value
// back. The same engine publishes "exit.state" when the state changes.
//
// A hub that refuses the choice for good (the administrator made the setting hard, a value it
// does not take, a node it does not know) takes that cluster out of the intent with one
// warning: its value then stands, and nothing retries or pokes for it. The loops are poked only
// while fetched values are held back, and less often the longer delivery fails.
#include <algorithm>
#include <condition_variable>
#include <thread>

#include "agent/agent.h"
#include "agent/spoke.h"
#include "api/rpcstatus.h"
#include "logx/logx.h"

namespace tarnvelle::agent {
namespace {

using namespace std::chrono_literals;

constexpr int64_t kReconcileWindowS = 60;
constexpr auto kEngineTick = 5s;
constexpr auto kDeliverTimeout = 10s;
constexpr int64_t kFirstPokeGapS = 5;

struct Intent {
  api::LocalJson want;         // "on" and/or "preferred"; null = none
  std::set<std::string> done;  // clusters that confirmed or refused for good
  std::set<std::string> sent;  // clusters whose hub took the intent: not sent again
  int64_t at = 0;              // Unix s when recorded; 0 = none
  uint64_t gen = 0;            // which recording this is
  int64_t nextPokeAt = 0;      // the loops are poked again from then on
  int64_t pokeGapS = kFirstPokeGapS;
};

std::mutex exitPersistMu;  // guards g_intent and g_sender
Intent g_intent;
IntentSender g_sender;

std::mutex exitPubMu;  // guards g_lastPub
std::string g_lastPub;

bool HasIntent(const Intent& in) { return in.want.is_object() && !in.want.empty(); }

// While young, an unconfirmed intent holds fetched values back.
bool Young(const Intent& in, int64_t now) { return now - in.at <= kReconcileWindowS; }

// The state's text for the comparison: without its time stamp, which changes every second.
std::string PubText(const exitState& st) {
  api::LocalJson m = exitStateMap(st);
  m.erase("ts");
  return m.dump();
}

// A refusal that no retry changes: the hub looked at the request and turned it down.
bool Definitive(const base::Error& e) {
  if (api::IsUnreachable(e) || e.kind() != base::ErrorKind::kGrpc) return false;
  for (const char* marker : {"(hard)", "ожидалось", "пин не найден", "не найден"}) {
    if (e.Contains(marker)) return true;
  }
  const int code = e.code();
  return code == static_cast<int>(grpc::StatusCode::INVALID_ARGUMENT) ||
         code == static_cast<int>(grpc::StatusCode::PERMISSION_DENIED) ||
         code == static_cast<int>(grpc::StatusCode::UNAUTHENTICATED);
}

base::Status SendByHandler(const std::string& cluster, const v1::SetSelfSettingsRequest& req) {
  auto handler = AgentHandlerRef();
  if (!handler) return base::Fail("no handler");
  auto cl = handler->ClientFor(cluster);
  if (!cl) return base::Fail("no client");
  auto r = cl->Call(base::Context::Background().WithTimeout(kDeliverTimeout),
                    &v1::Node::Stub::SetSelfSettings, req);
  if (!r) return base::Fail(r.error());
  return base::Ok();
}

// The engine: a tick every 5 s, and a delivery at once when an intent is recorded. Stopped and
// joined when the process's statics go, so it never outlives what it reads.
class Engine {
 public:
  Engine() : thread_([this] { Run(); }) {}
  ~Engine() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  void DeliverNow() {
    {
      std::lock_guard lock(mu_);
      deliver_ = true;
    }
    cv_.notify_all();
  }

 private:
  void Run() {
    auto next = std::chrono::steady_clock::now() + kEngineTick;
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait_until(lock, next, [&] { return stop_ || deliver_; });
      if (stop_) return;
      const bool tick = std::chrono::steady_clock::now() >= next;
      deliver_ = false;
      lock.unlock();
      if (tick) {
        next += kEngineTick;
        Tick();
      } else {
        (void)exitPersistAttempt();
      }
      lock.lock();
    }
  }

  static void Tick() {
    if (!exitPersistAttempt()) {
      bool poke = false;
      {
        std::lock_guard lock(exitPersistMu);
        const int64_t now = exitNow();
        if (HasIntent(g_intent) && Young(g_intent, now) && now >= g_intent.nextPokeAt) {
          poke = true;
          g_intent.nextPokeAt = now + g_intent.pokeGapS;
          g_intent.pokeGapS *= 2;
        }
      }
      if (poke) pokeSpokeLoops();
    }
    exitPublishIfChanged();
  }

  std::mutex mu_;  // guards stop_ and deliver_
  std::condition_variable cv_;
  bool stop_ = false;
  bool deliver_ = false;
  std::jthread thread_;  // last: joined before the fields above go
};

std::once_flag exitEngineOnce;
Engine* g_engine = nullptr;

}  // namespace

void exitEngineStart() {
  std::call_once(exitEngineOnce, [] {
    static Engine engine;
    g_engine = &engine;
  });
}

void exitPersist(std::optional<bool> on, std::optional<std::string> preferred) {
  api::LocalJson want = api::LocalJson::object();
  if (on) want["on"] = *on;
  if (preferred) want["preferred"] = *preferred;
  {
    std::lock_guard lock(exitPersistMu);
    // A new recording owes nothing to the last one: nothing of it is sent or confirmed yet.
    const int64_t now = exitNow();
    g_intent = Intent{.want = std::move(want),
                      .at = now,
                      .gen = g_intent.gen + 1,
                      .nextPokeAt = now + kFirstPokeGapS};
  }
  exitEngineStart();
  g_engine->DeliverNow();
}

std::optional<api::LocalJson> exitPersistPending(const std::string& cluster) {
  std::lock_guard lock(exitPersistMu);
  if (!HasIntent(g_intent) || g_intent.done.contains(cluster)) return std::nullopt;
  if (!Young(g_intent, exitNow())) return std::nullopt;
  return g_intent.want;
}

void exitPersistConfirm(const std::string& cluster) {
  std::lock_guard lock(exitPersistMu);
  if (HasIntent(g_intent)) g_intent.done.insert(cluster);
}

bool exitReconcileAllow(const SpokeProfile& p, const v1::FetchResponse& resp) {
  auto want = exitPersistPending(p.cluster);
  if (!want) return true;
  // Every field the intent names must match: a fetch that carries one of them shows nothing
  // about the other, and taking it would put the old value back and end the delivery.
  bool named = false;
  if (auto it = want->find("on"); it != want->end() && it->is_boolean()) {
    if (!resp.has_exit_use() || resp.exit_use() != (it->get<bool>() ? "on" : "off")) return false;
    named = true;
  }
  if (auto it = want->find("preferred"); it != want->end() && it->is_string()) {
    if (!resp.has_exit_preferred() || resp.exit_preferred() != it->get<std::string>()) {
      return false;
    }
    named = true;
  }
  if (!named) return false;
  exitPersistConfirm(p.cluster);
  return true;
}

bool exitPersistAttempt() {
  api::LocalJson want;
  std::set<std::string> done, sent;
  uint64_t gen;
  IntentSender send;
  {
    std::lock_guard lock(exitPersistMu);
    if (!HasIntent(g_intent)) return true;
    want = g_intent.want;
    done = g_intent.done;
    sent = g_intent.sent;
    gen = g_intent.gen;
    send = g_sender;
  }
  if (!send) {
    if (!AgentHandlerRef()) return false;
    send = SendByHandler;
  }
  bool incomplete = false;
  const auto clusters = SpokeClusterNames();
  for (const auto& cluster : clusters) {
    if (done.contains(cluster) || sent.contains(cluster)) continue;
    v1::SetSelfSettingsRequest req;
    if (ProfilePtr p = FindSpokeProfile(cluster)) {
      std::lock_guard lock(ProfilesMu);
      req.set_node_id(p->nodeName);
    }
    if (auto it = want.find("on"); it != want.end() && it->is_boolean()) {
      req.set_exit_use(it->get<bool>() ? "on" : "off");
    }
    if (auto it = want.find("preferred"); it != want.end() && it->is_string()) {
      req.set_exit_preferred(it->get<std::string>());
    }
    auto st = send(cluster, req);
    if (st) {
      std::lock_guard lock(exitPersistMu);
      if (g_intent.gen == gen) g_intent.sent.insert(cluster);
      continue;
    }
    const base::Error& err = st.error();
    if (err.text() == "no client" || err.text() == "no handler") {
      incomplete = true;
      continue;
    }
    if (Definitive(err)) {
      bool first = false;
      {
        std::lock_guard lock(exitPersistMu);
        if (g_intent.gen == gen) first = g_intent.done.insert(cluster).second;
      }
      if (first) {
        logx::Warnf(
            "exit: намерение для кластера %s отклонено хабом: %v — остаётся значение хаба, "
            "повторов не будет",
            cluster, err.text());
      }
      continue;
    }
    logx::Warnf("exit: персист намерения в кластере %s не подтверждён: %v", cluster, err.text());
    incomplete = true;
  }
  if (incomplete) return false;
  // Sent everywhere: the intent stays while it may still hold back a fetch, until every
  // cluster's fetch confirmed it (or its hub refused it) or its window has passed.
  std::lock_guard lock(exitPersistMu);
  const bool settled =
      !Young(g_intent, exitNow()) ||
      std::ranges::all_of(clusters, [](const std::string& c) { return g_intent.done.contains(c); });
  if (g_intent.gen == gen && settled) {
    g_intent = Intent{.gen = gen + 1};  // a pass still under way for it changes nothing
  }
  return true;
}

void exitPublishIfChanged() {
  const exitState st = exitStateNow();
  const std::string text = PubText(st);
  {
    std::lock_guard lock(exitPubMu);
    if (text == g_lastPub) return;
    g_lastPub = text;
  }
  publish("exit.state", exitStateMap(st));
}

void exitEngineMarkPublished(const exitState& st) {
  const std::string text = PubText(st);
  std::lock_guard lock(exitPubMu);
  g_lastPub = text;
}

void SetIntentSenderForTesting(IntentSender send) {
  std::lock_guard lock(exitPersistMu);
  g_sender = std::move(send);
}

void exitIntentResetForTesting() {
  {
    std::lock_guard lock(exitPersistMu);
    // The recording number keeps growing: a pass of an earlier test still under way must not
    // take the next test's recording for its own.
    g_intent = Intent{.gen = g_intent.gen + 1};
  }
  std::lock_guard lock(exitPubMu);
  g_lastPub.clear();
}

}  // namespace tarnvelle::agent
