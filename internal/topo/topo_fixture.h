// Test fixture: a real store in a temporary directory, a generator over it with a fake resolver
// and a fixed clock, and short builders for node records and interface rows.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "config/config.h"
#include "db/store_fixture.h"
#include "topo/generator.h"

namespace tarnvelle::topo::testing {

// 2026-01-01T00:00:00Z
inline constexpr int64_t kNow = 1767225600;

class TopoTest : public db::testing::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // No server configuration file of the machine may leak into the hold time.
    config::SetSystemRootForTesting(dir_.path());
    gen_ = NewGenerator(db_.get());
  }
  // A generator on `db` with the test's subnet, ports, resolver and clock.
  std::unique_ptr<Generator> NewGenerator(db::DB* db) {
    auto g = std::make_unique<Generator>(db);
    g->SetWGSubnet("10.99.0.0/16");
    g->SetHubPortBase(51830);
    g->SetResolver([this](const std::string& host, std::chrono::milliseconds limit) {
      {
        // The generator resolves on whichever thread asks it, several at once in some tests.
        std::lock_guard lock(lookupsMu_);
        ++lookups_[host];
      }
      EXPECT_EQ(limit, std::chrono::milliseconds(2000));
      auto it = names_.find(host);
      if (it == names_.end())
        return base::Result<std::vector<std::string>>(base::Fail("no such host"));
      return base::Result<std::vector<std::string>>(it->second);
    });
    g->SetClock([this] { return base::Time(std::chrono::seconds(now_)); });
    return g;
  }
  void TearDown() override { config::SetSystemRootForTesting(""); }

  db::Node& Put(db::Node n) {
    auto st = db_->PutNode(n);
    EXPECT_TRUE(st) << st.error().text();
    stored_[n.Name] = n;
    return stored_[n.Name];
  }
  // Writes a changed record again.
  void Update(const std::string& name, const std::function<void(db::Node&)>& change) {
    auto rec = db_->GetNode(name);
    ASSERT_TRUE(rec);
    change(*rec);
    ASSERT_TRUE(db_->PutNode(*rec));
  }
  static db::Node Hub(const std::string& name, const std::string& addr, const std::string& ip) {
    db::Node n;
    n.Name = name;
    n.Role = "hub";
    n.Iface = "tarnvelle0";
    n.PublicIP = ip;
    n.Enabled = true;
    n.WGPub = "pub-" + name;
    n.WGAddr = addr;
    n.ChainsCapable = true;
    return n;
  }
  static db::Node Spoke(const std::string& name, const std::string& addr) {
    db::Node n;
    n.Name = name;
    n.Role = "spoke";
    n.Enabled = true;
    n.WGPub = "pub-" + name;
    n.WGAddr = addr;
    return n;
  }
  void Iface(const std::string& node, const std::string& iface, const std::string& mode,
             int64_t port, const std::string& obfs = "") {
    db::Interface i{node, iface, mode, port, obfs, "", 0};
    ASSERT_TRUE(db_->UpsertInterface(i));
  }
  // Writes a changed record again through another connection to the file.
  void UpdateElsewhere(const std::string& name, const std::function<void(db::Node&)>& change) {
    auto other = db::DB::Open(path_);
    ASSERT_TRUE(other);
    auto rec = (*other)->GetNode(name);
    ASSERT_TRUE(rec);
    change(*rec);
    ASSERT_TRUE((*other)->PutNode(*rec));
    ASSERT_TRUE((*other)->Close());
  }
  // Makes `write` inside a transaction that is then rolled back.
  void WriteRolledBack(const std::function<base::Status(db::DB&)>& write) {
    auto st = db_->InTx([&](db::DB& d) -> base::Status {
      if (auto s = write(d); !s) return s;
      return base::Fail("abandoned");
    });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "abandoned");
  }
  void StatusRow(db::Status s) { ASSERT_TRUE(db_->PutStatus(s)); }
  // Writes the status row again with `change` made (a new row when there is none).
  void SetStatus(const std::string& peer, const std::function<void(db::Status&)>& change) {
    db::Status s;
    if (auto row = db_->GetStatus(peer)) s = *row;
    s.Peer = peer;
    change(s);
    StatusRow(s);
  }
  // Starts again on a new store file, clock, resolver and environment.
  void Restart() {
    TearDown();
    gen_.reset();
    ASSERT_TRUE(db_->Close());
    db_.reset();
    for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path_ + suffix);
    names_.clear();
    now_ = kNow;
    SetUp();
  }
  // A small cluster: hub h1, exit hubs h2 and h3 reached by host name, spokes s1 and s2 homed on
  // h1, exits for every spoke by default and loads on both exits.
  void PutSmallCluster() {
    Put(Hub("h1", "10.99.0.1", "192.0.2.1"));
    Iface("h1", "tarnvelle0", "obfuscated", 51831);
    for (const char* name : {"h2", "h3"}) {
      auto h = Hub(name, name == std::string("h2") ? "10.99.0.2" : "10.99.0.3", "");
      h.ExitNode = true;
      h.Endpoints = fmt::format(R"([{{"address":"{}.example","port":51831}}])", name);
      Put(h);
      Iface(name, "tarnvelle0", "obfuscated", 51831);
    }
    names_["h2.example"] = {"192.0.2.2"};
    names_["h3.example"] = {"192.0.2.3"};
    for (const char* name : {"s1", "s2"}) {
      auto s = Spoke(name, name == std::string("s1") ? "10.99.0.11" : "10.99.0.12");
      s.Iface = "tarnvelle0";
      s.PrimaryHub = "h1";
      s.EndpointCands = R"(["203.0.113.5"])";
      Put(s);
      Iface(name, "tarnvelle0", "obfuscated", 0);
    }
    Meta("cluster_config.TARNVELLE_EXIT_DEFAULT", "allow");
    StatusRow({.Peer = "node:h2", .Rx = 10});
    StatusRow({.Peer = "node:h3", .Rx = 1000});
  }
  void Meta(const std::string& k, const std::string& v) { ASSERT_TRUE(db_->MetaSet(k, v)); }

  std::unique_ptr<Generator> gen_;
  std::map<std::string, std::vector<std::string>> names_;  // what the fake resolver knows
  std::mutex lookupsMu_;  // guards lookups_ while a test's threads resolve
  std::map<std::string, int> lookups_;
  int64_t now_ = kNow;
  std::map<std::string, db::Node> stored_;
};

// One line per peer, so that a whole peer list reads (and compares) as a table.
inline std::string Render(const List<std::string>& l) {
  if (l.IsNull()) return "null";
  std::string out = "[";
  for (size_t i = 0; i < l.size(); ++i) out += (i ? " " : "") + l[i];
  return out + "]";
}
inline std::vector<std::string> Render(const PeerList& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) {
    out.push_back(p.Name + " key=" + p.Pubkey + " allowed=" + Render(p.AllowedIPs) +
                  " ep=" + p.Endpoint + " ka=" + std::to_string(p.Keepalive) +
                  " cands=" + Render(p.EndpointCandidates) + (p.Direct ? " direct" : "") +
                  (p.TrustSrc ? " trust" : ""));
  }
  return out;
}
inline std::vector<std::string> Render(const List<ChainLeg>& legs) {
  std::vector<std::string> out;
  for (const auto& l : legs) {
    out.push_back(l.Iface + " port=" + std::to_string(l.ListenPort) + " peer=" + l.Peer +
                  " key=" + l.Pubkey + " ep=" + l.Endpoint + " ka=" + std::to_string(l.Keepalive) +
                  " next=" + Render(l.NextCandidates) + " chain=" + l.Chain);
  }
  return out;
}
inline std::vector<std::string> Render(const List<ChainRule>& rules) {
  std::vector<std::string> out;
  for (const auto& r : rules) {
    out.push_back(std::to_string(r.Prio) + " " + r.Source + " table=" + std::to_string(r.Table) +
                  " " + r.Iface);
  }
  return out;
}

}  // namespace tarnvelle::topo::testing
