// Host firewall openings through ufw: when ufw is active, the ports the daemon listens on are
// opened at their first user and closed at their last, counted per opening key. Whether ufw is
// touched at all is decided once, at `Detect`.
//
// Keys: "%d/%s" of port and protocol for a port-wide opening, followed by "@" and the interface
// for an opening on one interface; the empty key means nothing was opened.
//
// A rule ufw already had (the administrator's own, or one a daemon that did not stop cleanly
// left) is counted like one the daemon added, but left in place after the last user.
//
// Thread safety: the manager's mutex is held for the whole of each operation, including the ufw
// run, so openings and closings of all keys are serialised.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <utility>

#include "base/error.h"
#include "base/exec.h"

namespace tarnvelle::firewall {

class Cmd {
 public:
  virtual ~Cmd() = default;
  // Whether the rule was added: false when ufw skipped it as equal to one it has.
  virtual base::Result<bool> Allow(int port, const std::string& proto) = 0;
  virtual base::Result<bool> AllowOnIface(const std::string& iface, int port,
                                          const std::string& proto) = 0;
  virtual base::Status Remove(int port, const std::string& proto) = 0;
  virtual base::Status RemoveOnIface(const std::string& iface, int port,
                                     const std::string& proto) = 0;
};

// The ufw command lines, run from "/usr/sbin" or "/sbin" in the C locale, so that ufw answers in
// the English its output is read by whatever language the host is set to.
std::unique_ptr<Cmd> NewUfwCmd(base::Runner& runner);

bool Available(base::Runner& runner);
// Available and `ufw status`, in the C locale, says active.
bool Enabled(base::Runner& runner);
// The first "Status:" line decides; the word "active" must stand there on its own.
bool StatusActive(std::string_view status);

std::string Key(int port, const std::string& proto);
std::string KeyOnIface(const std::string& iface, int port, const std::string& proto);
std::pair<int, std::string> SplitKey(std::string_view key);
std::tuple<std::string, int, std::string> SplitKeyOnIface(std::string_view key);

class Manager {
 public:
  // "off" (blanks around allowed) touches nothing; any other mode follows whether ufw is active.
  static std::unique_ptr<Manager> Detect(std::string_view mode, base::Runner& runner);
  Manager(std::unique_ptr<Cmd> cmd, bool on) : cmd_(std::move(cmd)), on_(on) {}

  base::Status Allow(int port, const std::string& proto);
  base::Status AllowOnIface(const std::string& iface, int port, const std::string& proto);
  void Remove(int port, const std::string& proto);
  void RemoveOnIface(const std::string& iface, int port, const std::string& proto);
  bool On() const { return on_; }

 private:
  struct Opening {
    int users = 0;
    bool added = false;  // ufw added the rule for the first user, so it goes after the last
  };
  // Counts one more user of `key`; `run` makes the opening for the first, answering whether ufw
  // added the rule, and may fail.
  base::Status Open(const std::string& key, const std::function<base::Result<bool>()>& run);
  // Counts one user less; `run` removes the opening after the last, if ufw added it. Whether it
  // ran.
  bool Close(const std::string& key, const std::function<void()>& run);

  std::unique_ptr<Cmd> cmd_;
  const bool on_;
  std::mutex mu_;  // guards refs_
  std::map<std::string, Opening> refs_;
};

}  // namespace tarnvelle::firewall
