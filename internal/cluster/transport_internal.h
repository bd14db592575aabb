// What the parts of the Raft transport share: the clock they stamp the connections with and how
// often a waiting reader looks again. Only the transport's own files include it.
#pragma once

#include <chrono>
#include <cstdint>

namespace tarnvelle::cluster::transport {

// How often a waiting reader looks again at its deadline, its idle limit and its connection.
constexpr std::chrono::seconds kReadRecheck{5};

// Unix nanoseconds now.
int64_t NowNs();

}  // namespace tarnvelle::cluster::transport
