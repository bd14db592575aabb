// A data path for tests that does nothing and reports nothing: fakes derive from it and override
// only what their test looks at. Never part of the daemon.
#pragma once

#include "dataplane/datapath.h"

namespace tarnvelle::dataplane::testing {

class StubDatapath : public Datapath {
 public:
  base::Status ApplyConfig(const base::Context&, InterfaceSpec) override { return base::Ok(); }
  base::Result<std::map<std::string, BFDPeerStats>> BFDStats(const base::Context&) override {
    return std::map<std::string, BFDPeerStats>{};
  }
  base::Status Close() override { return base::Ok(); }
  base::Result<std::map<std::string, dataplane::Counters>> Counters(const base::Context&) override {
    return std::map<std::string, dataplane::Counters>{};
  }
  base::Result<State> CurrentState(const base::Context&) override { return State{}; }
  base::Status EnsureInterface(const base::Context&) override { return base::Ok(); }
  base::Result<std::map<std::string, Handshake>> Handshakes(const base::Context&) override {
    return std::map<std::string, Handshake>{};
  }
  std::string IfaceName() const override { return ""; }
  std::string Name() const override { return "fake"; }
  void RekeyAll() override {}
  base::Status SendProbe(const base::Context&, std::string_view) override { return base::Ok(); }
  base::Status SetPeerAllowed(const base::Context&, std::string_view,
                              std::vector<std::string>) override {
    return base::Ok();
  }
  base::Status SetPeerEndpoint(const base::Context&, std::string_view, std::string_view) override {
    return base::Ok();
  }
  bool SupportsTrustSrc() const override { return true; }
};

}  // namespace tarnvelle::dataplane::testing
