// The agent tests' fixture: a data directory of its own, route commands recorded rather than run,
// and the host hooks and events the profiles use noted in order.
#pragma once

#include <grpcpp/server_builder.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "agent/agent.h"
#include "agent/join.h"
#include "agent/profile.h"
#include "agent/profile_dir.h"
#include "agent/spoke.h"
#include "api/invite.h"
#include "api/node_fixture_test.h"
#include "api/tls.h"
#include "base/testing.h"
#include "config/testing.h"
#include "dataplane/datapath_testing.h"
#include "dataplane/host_testing.h"
#include "pki/files.h"
#include "server/hostfiles.h"
#include "server/profile.h"
#include "server/subnets.h"

namespace tarnvelle::agent::fixture {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = api::LocalJson;

template <class Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

class Agent : public ::testing::Test {
 protected:
  void SetUp() override {
    dataplane::SetRouteOps(&routes_);
    SetSpokeHostOps({.exitNAT =
                         [this](const std::string& iface, bool on) {
                           Note("nat " + iface);
                           return on;
                         },
                     .removeSplitDNS =
                         [this](const std::string& iface, const std::string& zone) {
                           Note("dns " + iface + " " + zone);
                           return base::Ok();
                         }});
    SetPublisher([this](const std::string& event, const Json& data) {
      Note(event + " " + data.value("cluster", ""));
    });
  }
  void TearDown() override {
    root_.Cancel();
    wg_.Wait();
    {
      std::lock_guard lock(ProfilesMu);
      agentProfiles.clear();
    }
    SetPublisher(nullptr);
    SetSpokeHostOps({});
    dataplane::SetRouteOps(nullptr);
  }

  std::string data() const { return tmp_.path().string(); }
  fs::path cluster(const std::string& name) const { return tmp_.path() / "clusters" / name; }
  void Write(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }
  // A spoke directory with the three files a join writes.
  void SpokeDir(const std::string& name, const std::string& iface = "tarnvelle9") {
    Write(cluster(name) / "server.addr", "10.0.0.1:9443");
    Write(cluster(name) / "node.name", "n-" + name);
    Write(cluster(name) / "iface", iface);
  }
  // A registered profile of a spoke directory, with no back end.
  ProfilePtr Start(const std::string& name) {
    SpokeDir(name);
    auto p = std::make_shared<SpokeProfile>();
    p->cluster = name;
    p->dataDir = data();
    p->dir = cluster(name).string();
    p->iface = "tarnvelle9";
    startSpokeProfile(p, root_, wg_, handler_, 10s);
    return p;
  }
  void Note(const std::string& line) {
    std::lock_guard lock(mu_);
    notes_.push_back(line);
  }
  size_t Count(const std::string& line) {
    std::lock_guard lock(mu_);
    return std::count(notes_.begin(), notes_.end(), line);
  }

  config::testing::TempDir tmp_;
  dataplane::testing::RecordingRunner runner_;
  dataplane::LinuxRouteOps routes_{runner_};
  base::Context root_ = base::Context::Background().WithCancel();
  base::WaitGroup wg_;
  std::shared_ptr<api::LocalHandlerImpl> handler_ =
      api::LocalHandlerImpl::NewLocalHandlerDefault({}, nullptr, "");
  std::mutex mu_;  // guards notes_
  std::vector<std::string> notes_;
};

}  // namespace tarnvelle::agent::fixture
