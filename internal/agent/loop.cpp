// The spoke profile loop.
#include "agent/profile.h"

namespace tarnvelle::agent {
namespace {

using namespace std::chrono_literals;

constexpr auto kDefaultPoll = 10s;

}  // namespace

// For now the loop keeps a loaded profile alive: it wakes on a poke or on its tick, removes the
// profile once it is marked removed, and returns when the profile's context ends. The daemon
// takes the profile's network down itself at stop.
void runSpokeLoop(const ProfilePtr& p, const std::shared_ptr<api::LocalHandlerImpl>& handler,
                  std::chrono::milliseconds poll) {
  const auto tick = poll > 0ms ? std::chrono::steady_clock::duration(poll) : kDefaultPoll;
  for (;;) {
    if (p->ctx.Done()) return;
    bool removed;
    {
      std::lock_guard lock(ProfilesMu);
      removed = p->removed;
    }
    if (removed) {
      shutdown(*p, handler.get());
      return;
    }
    if (!p->poke.Wait(p->ctx, tick)) return;
  }
}

}  // namespace tarnvelle::agent
