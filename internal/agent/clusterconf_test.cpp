// The spoke's side of a two-phase cluster configuration change: which key each status report
// acknowledges to the leader as the pending set moves.
#include <gtest/gtest.h>

#include "agent/profile.h"
#include "agent/spoke.h"

namespace tarnvelle::agent {
namespace {

struct Answer {
  uint64_t version;
  std::map<std::string, std::string> next;  // the values being changed
  std::string acked;                        // the key the report of this sync names, or ""
};

v1::FetchResponse Fetched(const Answer& a) {
  v1::FetchResponse resp;
  resp.set_cluster_config_version(a.version);
  resp.mutable_cluster_config_next()->insert(a.next.begin(), a.next.end());
  return resp;
}

TEST(ClusterConfig, EachStageIsAcknowledged) {
  struct Case {
    const char* why;
    std::vector<Answer> answers;
  } cases[] = {
      {"a pending key is named in every report until it leaves the pending set",
       {{3, {{"TARNVELLE_BFD_LOSS", "5"}}, "TARNVELLE_BFD_LOSS"},
        {3, {{"TARNVELLE_BFD_LOSS", "5"}}, "TARNVELLE_BFD_LOSS"},
        {4, {}, ""}}},
      {"several pending keys are taken in turn, each as the one before leaves",
       {{3, {{"TARNVELLE_BFD_LOSS", "5"}, {"TARNVELLE_P2P_PROBE_S", "4"}}, "TARNVELLE_BFD_LOSS"},
        {3, {{"TARNVELLE_BFD_LOSS", "5"}, {"TARNVELLE_P2P_PROBE_S", "4"}}, "TARNVELLE_BFD_LOSS"},
        {4, {{"TARNVELLE_P2P_PROBE_S", "4"}}, "TARNVELLE_P2P_PROBE_S"},
        {4, {{"TARNVELLE_P2P_PROBE_S", "4"}}, "TARNVELLE_P2P_PROBE_S"},
        {4, {}, ""}}},
      {"a rolled-back key makes way for the next without a new version",
       {{3, {{"TARNVELLE_BFD_LOSS", "5"}, {"TARNVELLE_P2P_PROBE_S", "4"}}, "TARNVELLE_BFD_LOSS"},
        {3, {{"TARNVELLE_P2P_PROBE_S", "4"}}, "TARNVELLE_P2P_PROBE_S"}}},
      {"a new value staged under the staged key clears the leader's acknowledgements",
       {{3, {{"TARNVELLE_BFD_LOSS", "5"}}, "TARNVELLE_BFD_LOSS"},
        {3, {{"TARNVELLE_BFD_LOSS", "7"}}, "TARNVELLE_BFD_LOSS"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    SpokeProfile p;
    p.cluster = "lab";
    for (size_t i = 0; i < c.answers.size(); ++i) {
      EXPECT_EQ(applyClusterConfig(p, Fetched(c.answers[i])), c.answers[i].acked) << "answer " << i;
    }
  }
}

}  // namespace
}  // namespace tarnvelle::agent
