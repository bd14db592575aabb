// The spoke's hub supervision tests' fixture: a profile "lab" with hub1 active, a supervised
// direct peer s2 and a direct peer s3 without an address, over a recording data plane.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent/profile.h"
#include "agent/spoke.h"
#include "config/testing.h"
#include "dataplane/datapath_testing.h"

namespace tarnvelle::agent {
namespace {

namespace fs = std::filesystem;

int64_t Now() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

using config::testing::EnvGuard;

// A data plane with scripted statistics that keeps every change of allowed networks.
class FakeDp : public dataplane::testing::StubDatapath, public dataplane::HandshakeKicker {
 public:
  base::Result<std::map<std::string, dataplane::BFDPeerStats>> BFDStats(
      const base::Context&) override {
    std::lock_guard lock(mu);
    if (bfdFails) return base::Fail("fake: bfd");
    return bfd;
  }
  base::Result<std::map<std::string, dataplane::Counters>> Counters(const base::Context&) override {
    std::lock_guard lock(mu);
    return counters;
  }
  base::Result<std::map<std::string, dataplane::Handshake>> Handshakes(
      const base::Context&) override {
    if (onHandshakes) onHandshakes();
    std::lock_guard lock(mu);
    return hs;
  }
  base::Status SetPeerAllowed(const base::Context&, std::string_view key,
                              std::vector<std::string> allowed) override {
    if (onAllowed) onAllowed();
    std::lock_guard lock(mu);
    std::string line(key);
    for (const auto& a : allowed) line += " " + a;
    allowedCalls.push_back(line);
    return base::Ok();
  }
  void KickHandshakes() override { ++kicks; }

  std::mutex mu;  // guards the fields below
  std::map<std::string, dataplane::BFDPeerStats> bfd;
  bool bfdFails = false;
  std::map<std::string, dataplane::Counters> counters;
  std::map<std::string, dataplane::Handshake> hs;
  std::vector<std::string> allowedCalls;
  int kicks = 0;
  std::function<void()> onHandshakes;  // runs as the handshakes are read; set before use
  std::function<void()> onAllowed;     // runs as allowed networks are set, before they are
};

dataplane::PeerSpec Peer(const std::string& name, std::vector<std::string> allowed, bool direct,
                         const std::string& endpoint = "") {
  dataplane::PeerSpec p;
  p.Name = name;
  p.PublicKey = "key-" + name;
  p.AllowedIPs = std::move(allowed);
  p.Direct = direct;
  p.Endpoint = endpoint;
  return p;
}

class HubSup : public ::testing::Test {
 protected:
  void SetUp() override {
    p_ = std::make_shared<SpokeProfile>();
    p_->cluster = "lab";
    p_->dir = tmp_ / "lab";
    fs::create_directories(p_->dir);
    p_->nodeName = "s1";
    p_->dp = dp_;
    p_->curParams = std::make_shared<const SupParams>();
    p_->subnet = "10.99.0.0/24";
    auto spec = std::make_shared<dataplane::InterfaceSpec>();
    spec->Peers = {Peer("hub1", {"10.99.0.0/24"}, false, "192.0.2.1:51831"),
                   Peer("s2", {"10.99.0.12/32"}, true), Peer("s3", {}, true)};
    p_->lastSpec = spec;
    p_->hubActive = "hub1";
    // s2's path is supervised and direct; s3 has no address to send to directly.
    p_->directSup["key-s2"] = {
        .pub = "key-s2", .wgAddr = "10.99.0.12/32", .cands = {"192.0.2.12:51820"}};
  }

  void Bfd(bool enabled, int interval = 500, int loss = 3) {
    SupParams sp;
    sp.bfdEnabled = enabled;
    sp.bfdIntervalMS = interval;
    sp.bfdLoss = loss;
    p_->curParams = std::make_shared<const SupParams>(sp);
  }
  std::vector<std::string> AllowedCalls() {
    std::lock_guard lock(dp_->mu);
    return dp_->allowedCalls;
  }

  config::testing::TempDir tmp_;
  std::shared_ptr<FakeDp> dp_ = std::make_shared<FakeDp>();
  ProfilePtr p_;
};

}  // namespace
}  // namespace tarnvelle::agent
