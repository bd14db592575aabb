#include "server/subnets.h"

#include <map>
#include <mutex>

#include "ipnet/ipnet.h"

namespace tarnvelle::server {
namespace {

struct Registry {
  std::mutex mu;  // guards both fields
  std::map<std::string, std::string, std::less<>> server;
  std::function<std::vector<std::pair<std::string, std::string>>()> spokes;
};

Registry& Reg() {
  static Registry r;
  return r;
}

}  // namespace

void AddServerSubnet(std::string_view cluster, std::string_view subnet) {
  std::lock_guard lock(Reg().mu);
  Reg().server[std::string(cluster)] = std::string(subnet);
}

void RemoveServerSubnet(std::string_view cluster) {
  std::lock_guard lock(Reg().mu);
  if (auto it = Reg().server.find(cluster); it != Reg().server.end()) Reg().server.erase(it);
}

void SetSpokeSubnetSource(
    std::function<std::vector<std::pair<std::string, std::string>>()> source) {
  std::lock_guard lock(Reg().mu);
  Reg().spokes = std::move(source);
}

std::vector<std::string> ClusterSubnets() {
  std::vector<std::string> out;
  std::function<std::vector<std::pair<std::string, std::string>>()> spokes;
  {
    std::lock_guard lock(Reg().mu);
    spokes = Reg().spokes;
    for (const auto& [cluster, subnet] : Reg().server)
      if (!subnet.empty()) out.push_back(subnet);
  }
  if (spokes) {
    for (const auto& [cluster, subnet] : spokes())
      if (!subnet.empty()) out.push_back(subnet);
  }
  return out;
}

bool SubnetConflicts(std::string_view cidr, std::string_view skip) {
  auto net = ipnet::Parse(cidr);
  if (!net) return false;
  std::vector<std::pair<std::string, std::string>> all;
  std::function<std::vector<std::pair<std::string, std::string>>()> spokes;
  {
    std::lock_guard lock(Reg().mu);
    spokes = Reg().spokes;
    all.assign(Reg().server.begin(), Reg().server.end());
  }
  if (spokes) {
    auto s = spokes();
    all.insert(all.begin(), s.begin(), s.end());
  }
  for (const auto& [cluster, subnet] : all) {
    if (cluster == skip || subnet.empty()) continue;
    auto other = ipnet::Parse(subnet);
    if (other && ipnet::Overlaps(*net, *other)) return true;
  }
  return false;
}

}  // namespace tarnvelle::server
