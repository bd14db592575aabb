#include "prune.h"

#include "logx/logx.h"
namespace tarnvelle::daemon {
void cmdPrune(const std::vector<std::string>&) { logx::Fatalf("prune"); }
}  // namespace tarnvelle::daemon
