#pragma once
#include <string>
#include <vector>
namespace tarnvelle::daemon {
void cmdPrune(const std::vector<std::string>& args);
}
