// The exit tests' fixture: spoke profiles registered in memory, the exit clock, the publisher and
// the log captured, the host's routing recorded rather than changed.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "agent/spoke.h"
#include "config/testing.h"
#include "dataplane/datapath_testing.h"
#include "dataplane/host_testing.h"
#include "dataplane/routes.h"
#include "logx/logx.h"
#include "logx/testing.h"
#include "logx/writer.h"

namespace tarnvelle::agent::fixture {

using Json = api::LocalJson;

// A data plane that answers to a tunnel's name.
struct NamedDp : dataplane::testing::StubDatapath {
  explicit NamedDp(std::string name) : name(std::move(name)) {}
  std::string IfaceName() const override { return name; }
  std::string name;
};

class ExitPool : public ::testing::Test {
 protected:
  void SetUp() override {
    SetExitClockForTesting([this] { return now_.load(); });
    poolResetForTesting();
    exitIntentResetForTesting();
    SetPublisher([this](const std::string& event, const Json&) {
      if (event == "exit.state") ++published_;
    });
    logx::Init({.Level = "info", .JSON = false, .Output = lines_});
  }
  void TearDown() override {
    {
      std::lock_guard lock(ProfilesMu);
      agentProfiles.clear();
    }
    SetIntentSenderForTesting(nullptr);
    dataplane::SetRouteOps(nullptr);
    SetPublisher(nullptr);
    SetExitClockForTesting(nullptr);
    poolResetForTesting();
    exitIntentResetForTesting();
    logx::ResetForTesting();
  }

  ProfilePtr Add(const std::string& cluster, std::vector<std::string> exits,
                 std::string use = "on") {
    auto p = std::make_shared<SpokeProfile>();
    p->cluster = cluster;
    p->dir = (dir_.path() / cluster).string();
    p->dataDir = dir_.path().string();
    p->nodeName = "n-" + cluster;
    p->exitCandidates = std::move(exits);
    p->clusterExitUse = std::move(use);
    std::lock_guard lock(ProfilesMu);
    agentProfiles[cluster] = p;
    return p;
  }
  // The host's routing recorded, not changed: an uplink eth0, an empty main table.
  void RecordRoutes() {
    runner_.Reply("ip -j -4 route show default", R"([{"dst":"default","dev":"eth0"}])");
    runner_.Reply("ip -j -4 route show table main", "[]");
    dataplane::SetRouteOps(&routes_);
  }
  // The election with the round trips given; a sample at the current second is fresh.
  std::string Elect(const std::map<std::string, double>& rtts) {
    for (const auto& [key, rtt] : rtts) poolSeedRttForTesting(key, rtt, now_);
    return poolOwner(base::Context::Background());
  }

  std::atomic<int64_t> now_{1'000'000};
  std::atomic<int> published_{0};
  std::shared_ptr<logx::testing::Lines> lines_ = std::make_shared<logx::testing::Lines>();
  config::testing::TempDir dir_;
  dataplane::testing::RecordingRunner runner_;
  dataplane::LinuxRouteOps routes_{runner_};
};

}  // namespace tarnvelle::agent::fixture
