// DirWatch calls back whenever an entry of a watched directory changes: made, moved in or out,
// removed, written to its end or given other rights. Its thread sleeps in the kernel (inotify)
// between changes, so a loop that would otherwise look every few seconds can wait for them.
//
// Thread safety: Add and Remove may be called from any thread; the callback runs on the
// watch's own thread and must not call back into the watch.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tarnvelle::base {

class DirWatch {
 public:
  explicit DirWatch(std::function<void()> changed);
  ~DirWatch();  // stops the thread; no callback runs after it
  DirWatch(const DirWatch&) = delete;
  DirWatch& operator=(const DirWatch&) = delete;

  // Watches `dir`, once however often it is added, and again should the name now hold another
  // directory; false when it cannot be watched (it does not exist, or inotify is out of
  // watches).
  bool Add(const std::string& dir);
  // Stops watching `dir`; a directory that is gone is dropped by the kernel on its own.
  void Remove(const std::string& dir);

 private:
  void Run();

  std::function<void()> changed_;
  int fd_ = -1;                         // inotify
  int stop_ = -1;                       // an eventfd made readable by the destructor
  std::mutex mu_;                       // guards watched_
  std::map<std::string, int> watched_;  // directory -> watch descriptor
  std::thread thread_;
};

}  // namespace tarnvelle::base
