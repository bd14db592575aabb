/*
 * Turns port openings into ufw runs. A `Manager` call returns early when the manager is off or
 * there is nothing to open; otherwise it builds a key and hands `Open` or `Close` a lambda, which
 * runs under the mutex for the first or last user of that key. The lambda goes through `Cmd` to
 * `UfwCmd`, which builds the command line and reads ufw's answer. Whether ufw added the rule is
 * kept with the count in `refs_` and decides later whether a delete is run, so each successful
 * opening needs one removal with the same values.
 */
#include "firewall/firewall.h"

#include <fmt/format.h>

#include "base/text.h"
#include "ipnet/hostvalue.h"
#include "logx/logx.h"

namespace tarnvelle::firewall {
namespace {

// Values that reach ufw: a port, "tcp" or "udp", and an interface name by the kernel's rule.
base::Status CheckOpening(const std::string* iface, int port, const std::string& proto) {
  // There is no lower bound here, since `Manager` returns before this check for a port of 0 or
  // less.
  if (port > 65535) return base::Failf("недопустимый порт {}", port);
  if (proto != "tcp" && proto != "udp")
    return base::Failf("недопустимый протокол {}", base::Quote(proto));
  // A null `iface` stands for a port-wide opening and skips the name check.
  if (iface && !ipnet::ValidIfaceName(*iface))
    return base::Failf("недопустимое имя интерфейса {}", base::Quote(*iface));
  return base::Ok();
}

// ufw prints its messages in the language of the environment (gettext, which reads LANGUAGE
// before LC_ALL), and its English text is what is read back, so it runs in the C locale.
base::Command UfwCommand(std::vector<std::string> args) {
  base::Command cmd{.dirs = base::kSbinDirs, .env = {"LANGUAGE=C", "LC_ALL=C"}};
  cmd.argv.push_back("ufw");
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  return cmd;
}

class UfwCmd : public Cmd {
 public:
  explicit UfwCmd(base::Runner& runner) : run_(runner) {}

  base::Result<bool> Allow(int port, const std::string& proto) override {
    // Uses ufw's short form, "ufw allow 443/tcp"; the rule text is the same as the key under which
    // `Manager` counts it.
    return Add({"allow", Key(port, proto)});
  }
  base::Result<bool> AllowOnIface(const std::string& iface, int port,
                                  const std::string& proto) override {
    // An interface needs ufw's long form, so port and protocol become words of their own.
    // `RemoveOnIface` has to repeat them exactly after "delete", because ufw finds the rule to
    // delete by its description.
    return Add(
        {"allow", "in", "on", iface, "to", "any", "port", std::to_string(port), "proto", proto});
  }
  base::Status Remove(int port, const std::string& proto) override {
    (void)Run({"delete", "allow", Key(port, proto)});
    // The outcome of the delete is dropped, so a rule that is already gone does not count as an
    // error.
    return base::Ok();
  }
  base::Status RemoveOnIface(const std::string& iface, int port,
                             const std::string& proto) override {
    (void)Run({"delete", "allow", "in", "on", iface, "to", "any", "port", std::to_string(port),
               "proto", proto});
    return base::Ok();
  }

 private:
  // Serves the removals, where the exit status is all there is to learn; `Add` runs ufw itself
  // because it needs the output.
  base::Status Run(std::vector<std::string> args) {
    return base::RunOk(run_, UfwCommand(std::move(args)));
  }

  // ufw answers a line for each of its IPv4 and IPv6 rules. One skipped as existing was there
  // before, and a later delete would take it along with ours, so the rule counts as not added.
  base::Result<bool> Add(std::vector<std::string> args) {
    auto res = run_.Run(UfwCommand(std::move(args)));
    if (!res) return base::Fail(res.error());
    if (!res->ok())
      return base::Failf("exit status {}: {}", res->exit_code, base::TrimSpace(res->err));
    // A view into `res`, which therefore has to outlive the loop.
    std::string_view out = res->out;
    while (!out.empty()) {
      const size_t nl = out.find('\n');
      // One skipped line is enough: "Skipping adding existing rule" followed by "Rule added (v6)"
      // answers false. Matching the start of the line also covers the variant ending in "(v6)".
      if (base::TrimSpace(out.substr(0, nl)).starts_with("Skipping adding existing rule"))
        return false;
      // A last line without a newline takes all that is left, which ends the loop.
      out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    }
    return true;
  }

  // Not owned: the runner must outlive this object and with it the `Manager` that holds it.
  base::Runner& run_;
};

}  // namespace

std::unique_ptr<Cmd> NewUfwCmd(base::Runner& runner) { return std::make_unique<UfwCmd>(runner); }

bool Available(base::Runner& runner) { return runner.Find("ufw", base::kSbinDirs).has_value(); }

bool Enabled(base::Runner& runner) {
  // Without the program there is nothing to ask, so no command is run.
  if (!Available(runner)) return false;
  auto res = runner.Run(UfwCommand({"status"}));
  return res && StatusActive(res->out);
}

bool StatusActive(std::string_view status) {
  size_t start = 0;
  // Lines before the "Status:" line are passed over; that line then returns an answer either way.
  // For "Status: x active y" the words are "x", then "active", which gives true, while "inactive"
  // and "reactivated" fail the comparison of whole words.
  while (start < status.size()) {
    size_t nl = status.find('\n', start);
    if (nl == std::string_view::npos) nl = status.size();
    std::string_view line = base::TrimSpace(status.substr(start, nl - start));
    // For a last line without a newline this lies past the end and stops the loop.
    start = nl + 1;
    if (!line.starts_with("Status:")) continue;
    std::string_view rest = base::TrimSpace(line.substr(7));
    while (!rest.empty()) {
      const size_t blank = rest.find(' ');
      if (rest.substr(0, blank) == "active") return true;
      if (blank == std::string_view::npos) break;
      rest.remove_prefix(blank + 1);
    }
    return false;
  }
  return false;
}

std::string Key(int port, const std::string& proto) { return fmt::format("{}/{}", port, proto); }

// The suffix keeps an opening on one interface apart from the port-wide one, so "53/udp" and
// "53/udp@tarnvelle0" are counted separately.
std::string KeyOnIface(const std::string& iface, int port, const std::string& proto) {
  return Key(port, proto) + "@" + iface;
}

std::pair<int, std::string> SplitKey(std::string_view key) {
  const size_t slash = key.find('/');
  if (slash == std::string_view::npos) return {0, ""};
  int port = 0;
  // Reading stops at the first character that is not a digit, so "x/tcp" gives port 0 and
  // "12x/tcp" gives 12. It also stops once the value exceeds 65535, which keeps a long run of
  // digits from overflowing the int; the result can still be above 65535, as with "99999/tcp".
  for (size_t i = 0; i < slash && key[i] >= '0' && key[i] <= '9' && port <= 65535; ++i)
    port = port * 10 + (key[i] - '0');
  return {port, std::string(key.substr(slash + 1))};
}

std::tuple<std::string, int, std::string> SplitKeyOnIface(std::string_view key) {
  // The first "@" is the separator; neither the protocols nor the interface names that
  // `CheckOpening` lets through contain one.
  const size_t at = key.find('@');
  if (at == std::string_view::npos) return {"", 0, ""};
  auto [port, proto] = SplitKey(key.substr(0, at));
  return {std::string(key.substr(at + 1)), port, proto};
}

std::unique_ptr<Manager> Manager::Detect(std::string_view mode, base::Runner& runner) {
  // Answered before ufw is looked for, so in this mode not even the status is queried. The manager
  // still gets a `Cmd`, but being off it never calls it.
  if (base::TrimSpace(mode) == "off") {
    logx::Infof("ufw: TARNVELLE_UFW=off — правила не трогаю");
    return std::make_unique<Manager>(NewUfwCmd(runner), false);
  }
  const bool on = Enabled(runner);
  if (on)
    logx::Infof("ufw: активен — разрешаю порты tarnvelle автоматически");
  else
    logx::Infof("ufw: не активен (правила не нужны)");
  return std::make_unique<Manager>(NewUfwCmd(runner), on);
}

base::Status Manager::Open(const std::string& key, const std::function<base::Result<bool>()>& run) {
  std::lock_guard lock(mu_);
  // Later users only raise the count; ufw is not asked again and the first answer about who added
  // the rule stands.
  if (auto it = refs_.find(key); it != refs_.end()) {
    ++it->second.users;
    return base::Ok();
  }
  auto added = run();
  // Nothing is stored on failure, so the next call for the key tries ufw again and the failed
  // caller has nothing to remove.
  if (!added) return base::Fail(added.error());
  refs_[key] = Opening{.users = 1, .added = *added};
  return base::Ok();
}

bool Manager::Close(const std::string& key, const std::function<void()>& run) {
  std::lock_guard lock(mu_);
  const auto it = refs_.find(key);
  // A key that was never opened, or whose opening failed, is ignored.
  if (it == refs_.end()) return false;
  if (--it->second.users > 0) return false;
  // Copied out because erasing the entry invalidates `it`.
  const bool added = it->second.added;
  refs_.erase(it);
  if (!added) {
    logx::Infof("ufw: правило %s было до tarnvelle — оставлено", key);
    return false;
  }
  run();
  return true;
}

base::Status Manager::Allow(int port, const std::string& proto) {
  // Nothing to open counts as success, so callers need not ask whether ufw is in use or the port
  // is set.
  if (port <= 0 || !on_) return base::Ok();
  // The check sits inside the lambda so that a refused value gets the same "ufw allow" prefix as a
  // failed run and, like it, leaves no count behind.
  return Open(Key(port, proto), [&]() -> base::Result<bool> {
    base::Result<bool> added = false;
    if (auto ok = CheckOpening(nullptr, port, proto); !ok)
      added = base::Fail(ok.error());
    else
      added = cmd_->Allow(port, proto);
    if (!added) return base::Failf("ufw allow {}/{}: {}", port, proto, added.error().text());
    logx::Infof(*added ? "ufw: разрешён %d/%s" : "ufw: %d/%s уже разрешён", port, proto);
    return added;
  });
}

base::Status Manager::AllowOnIface(const std::string& iface, int port, const std::string& proto) {
  if (port <= 0 || iface.empty() || !on_) return base::Ok();
  return Open(KeyOnIface(iface, port, proto), [&]() -> base::Result<bool> {
    base::Result<bool> added = false;
    if (auto ok = CheckOpening(&iface, port, proto); !ok)
      added = base::Fail(ok.error());
    else
      added = cmd_->AllowOnIface(iface, port, proto);
    if (!added)
      return base::Failf("ufw allow in on {} {}/{}: {}", iface, port, proto, added.error().text());
    logx::Infof(*added ? "ufw: разрешён %d/%s на %s" : "ufw: %d/%s на %s уже разрешён", port, proto,
                iface);
    return added;
  });
}

void Manager::Remove(int port, const std::string& proto) {
  // The same conditions as in `Allow`, so a call that opened nothing there closes nothing here.
  if (port <= 0 || !on_) return;
  Close(Key(port, proto), [&] {
    (void)cmd_->Remove(port, proto);
    logx::Infof("ufw: снят %d/%s", port, proto);
  });
}

void Manager::RemoveOnIface(const std::string& iface, int port, const std::string& proto) {
  if (port <= 0 || iface.empty() || !on_) return;
  Close(KeyOnIface(iface, port, proto), [&] {
    (void)cmd_->RemoveOnIface(iface, port, proto);
    logx::Infof("ufw: снят %d/%s на %s", port, proto, iface);
  });
}

}  // namespace tarnvelle::firewall
