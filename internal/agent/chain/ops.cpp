// The engine's host operations over the data plane's route operations.
#include "agent/chain/engine.h"
#include "dataplane/routes.h"

namespace tarnvelle::agent::chain {
namespace {

class dataplaneOps final : public ChainOps {
 public:
  explicit dataplaneOps(dataplane::RouteOps* ops) : ops_(ops) {}
  void ChainRuleAdd(int prio, const std::string& source, const std::string& table) override {
    R().ChainRuleAdd(prio, source, table);
  }
  void ChainRuleDel(int prio, const std::string& source, const std::string& table) override {
    R().ChainRuleDel(prio, source, table);
  }
  void ChainTableApply(int table, const std::string& iface) override {
    R().ChainTableApply(table, iface);
  }
  void ChainTableSweep(const std::map<int, std::string>& wanted) override {
    R().ChainTableSweep(wanted);
  }
  void ChainRuleSweep(int prio_from, int table_from, const std::set<std::string>& keep) override {
    R().ChainRuleSweep(prio_from, table_from, keep);
  }
  std::optional<uint64_t> NetGeneration() override { return R().NetGeneration(); }

 private:
  // The process-wide operations are looked up at each call: they may be replaced meanwhile.
  dataplane::RouteOps& R() { return ops_ ? *ops_ : dataplane::Routes(); }
  dataplane::RouteOps* ops_;
};

}  // namespace

std::shared_ptr<ChainOps> DataplaneOps(dataplane::RouteOps* ops) {
  return std::make_shared<dataplaneOps>(ops);
}

}  // namespace tarnvelle::agent::chain
