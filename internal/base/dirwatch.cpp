#include "base/dirwatch.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <array>
#include <cstdint>

namespace tarnvelle::base {

namespace {

constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_CLOSE_WRITE |
                             IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

DirWatch::DirWatch(std::function<void()> changed) : changed_(std::move(changed)) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  stop_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (fd_ >= 0 && stop_ >= 0) thread_ = std::thread([this] { Run(); });
}

DirWatch::~DirWatch() {
  if (thread_.joinable()) {
    const uint64_t one = 1;
    (void)!write(stop_, &one, sizeof one);
    thread_.join();
  }
  if (fd_ >= 0) close(fd_);
  if (stop_ >= 0) close(stop_);
}

bool DirWatch::Add(const std::string& dir) {
  if (!thread_.joinable()) return false;
  std::lock_guard lock(mu_);
  // Asked again, the kernel hands back the same descriptor for the same directory, and a new
  // one when the name now holds another directory (the old one removed or moved away).
  const int wd = inotify_add_watch(fd_, dir.c_str(), kEvents);
  auto it = watched_.find(dir);
  if (it != watched_.end() && it->second != wd) {
    (void)inotify_rm_watch(fd_, it->second);
    watched_.erase(it);
  }
  if (wd < 0) return false;
  watched_[dir] = wd;
  return true;
}

void DirWatch::Remove(const std::string& dir) {
  std::lock_guard lock(mu_);
  auto it = watched_.find(dir);
  if (it == watched_.end()) return;
  (void)inotify_rm_watch(fd_, it->second);
  watched_.erase(it);
}

void DirWatch::Run() {
  alignas(inotify_event) std::array<char, 4096> buf;
  for (;;) {
    pollfd fds[2] = {{stop_, POLLIN, 0}, {fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents != 0) return;
    bool any = false;
    for (;;) {
      const ssize_t n = read(fd_, buf.data(), buf.size());
      if (n <= 0) break;
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const inotify_event*>(buf.data() + off);
        off += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
        // The watch is gone (its directory removed, or Remove): the removal itself came as
        // its own event.
        if (e->mask & IN_IGNORED) {
          std::lock_guard lock(mu_);
          std::erase_if(watched_, [&](const auto& w) { return w.second == e->wd; });
          continue;
        }
        any = true;
      }
    }
    if (any) changed_();
  }
}

}  // namespace tarnvelle::base
