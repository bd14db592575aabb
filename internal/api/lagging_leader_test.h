// A Raft member stand-in for a leader elected with entries of its log it has not applied yet:
// each of them is applied before the leader's own next batch, as the library would.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "cluster/fsm.h"
#include "cluster/node.h"
#include "cluster/ops.h"
#include "db/db.h"

namespace tarnvelle::api::testing {

class LaggingLeader : public cluster::Node {
 public:
  LaggingLeader(db::DB* store, std::vector<cluster::Ops> unapplied)
      : store_(store), unapplied_(std::move(unapplied)) {}
  bool IsLeader() const override { return true; }
  bool CaughtUp() const override { return unapplied_.empty(); }
  std::string ID() const override { return "h1"; }
  std::string LeaderName() const override { return "h1"; }
  std::string LeaderAddr() const override { return ""; }
  base::Status ApplyOps(const std::vector<cluster::Ops>& ops, std::chrono::milliseconds) override {
    CatchUp();
    return cluster::FSMImpl().ApplyOpsDirect(*store_, ops);
  }
  void CatchUp() {
    EXPECT_TRUE(cluster::FSMImpl().ApplyOpsDirect(*store_, std::exchange(unapplied_, {})));
  }

 private:
  db::DB* store_;
  std::vector<cluster::Ops> unapplied_;
};

}  // namespace tarnvelle::api::testing
