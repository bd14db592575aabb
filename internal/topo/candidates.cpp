// Exit and hub candidates: least loaded first, ties broken by a rendezvous score over the
// spoke's and the candidate's names, so that spokes spread over equal candidates while each
// spoke's order stays put.
#include <openssl/sha.h>

#include <algorithm>

#include "chain/chain.h"
#include "config/cluster_keys.h"
#include "topo/generator.h"
#include "topo/view.h"

namespace tarnvelle::topo {

namespace {

// How long a failed internet probe keeps an exit out of the ranking.
constexpr int64_t kProbeFreshS = 120;

struct Ranked {
  const std::string* name;
  uint64_t load;
  uint64_t score;
};

std::vector<std::string> RankNames(std::vector<Ranked> r) {
  std::stable_sort(r.begin(), r.end(), [](const Ranked& a, const Ranked& b) {
    return a.load != b.load ? a.load < b.load : a.score < b.score;
  });
  std::vector<std::string> out;
  out.reserve(r.size());
  for (const auto& x : r) out.push_back(*x.name);
  return out;
}

}  // namespace

uint64_t hrw(std::string_view spoke, std::string_view cand) {
  std::string text(spoke);
  text += '\0';
  text += cand;
  const std::string j = JSONString(text);
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(j.data()), j.size(), d);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = v << 8 | d[i];
  return v;
}

std::vector<std::string> View::clusterExitCands(std::string_view spoke) {
  std::vector<const db::Node*> all, fresh;
  for (const db::Node* n : exitNodes()) {
    if (n->Name == spoke) continue;
    all.push_back(n);
    const db::Status* s = ownStatus(n->Name);
    const bool failed = s != nullptr && s->InternetAt > 0 &&
                        now() - s->InternetAt <= kProbeFreshS && !s->InternetOk;
    if (failed) flipsAt(SaturatedAdd(s->InternetAt, kProbeFreshS + 1));  // it then counts no more
    if (!failed) fresh.push_back(n);
  }
  const auto& use = fresh.empty() ? all : fresh;
  std::vector<Ranked> r;
  r.reserve(use.size());
  for (const db::Node* n : use) r.push_back({&n->Name, load(n->Name), hrw(spoke, n->Name)});
  return RankNames(std::move(r));
}

const std::vector<std::string>& View::exitCandidatesFor(std::string_view spoke) {
  const std::string key(spoke);
  if (auto it = exit_cands_.find(key); it != exit_cands_.end()) return it->second;
  auto compute = [&]() -> std::vector<std::string> {
    const db::Node* rec = find(spoke);
    if (rec != nullptr) {
      const std::string& text = rec->ChainPath;
      if (!text.empty() && text != "{}") {
        if (auto p = chain::DecodePath(text)) {
          if (p->Active() || p->Reason == "fallback:deny") return {};
        }
      }
      const std::string& policy = rec->ExitPolicy;
      if (policy == "none") return {};
      if (policy == "allow") return clusterExitCands(spoke);
      if (!policy.empty() && policy != "auto") {
        const db::Node* x = find(policy);
        if (x != nullptr && x->ExitNode && x->Enabled && x->Name != spoke) return {x->Name};
        return {};
      }
    }
    const std::string& def = meta(config::ClusterConfigMetaKey("TARNVELLE_EXIT_DEFAULT"));
    if (def.empty() || def == "deny") return {};
    return clusterExitCands(spoke);
  };
  return exit_cands_.emplace(key, compute()).first->second;
}

std::vector<std::string> View::hubCandidatesFor(std::string_view spoke) {
  std::vector<Ranked> r;
  for (const auto& n : nodes()) {
    if (n.Role == "hub" && n.Enabled) r.push_back({&n.Name, load(n.Name), hrw(spoke, n.Name)});
  }
  return RankNames(std::move(r));
}

std::vector<std::string> View::exitOrderFor(std::string_view spoke,
                                            const std::vector<std::string>& exits) {
  const auto ranking = clusterExitCands(spoke);
  auto rank = [&](const std::string& n) {
    return static_cast<size_t>(std::find(ranking.begin(), ranking.end(), n) - ranking.begin());
  };
  std::vector<std::string> out = exits;
  std::stable_sort(out.begin(), out.end(),
                   [&](const std::string& a, const std::string& b) { return rank(a) < rank(b); });
  return out;
}

}  // namespace tarnvelle::topo
