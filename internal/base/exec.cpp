#include "base/exec.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace tarnvelle::base {
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) close(f);
  }
  void CloseEnd(int i) {
    if (fd[i] >= 0) close(fd[i]);
    fd[i] = -1;
  }
};

}  // namespace

Result<std::string> FindTool(std::string_view name, ToolDirs dirs) {
  if (name.empty() || name.find('/') != std::string_view::npos)
    return Failf("exec {}: имя программы без каталога", name);
  for (std::string_view dir : dirs) {
    std::string path = fmt::format("{}/{}", dir, name);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0)
      return path;
  }
  return Failf("exec {}: не найден в {}", name, fmt::join(dirs, ", "));
}

Result<CommandResult> SystemRunner::Run(const Command& cmd) {
  if (cmd.argv.empty()) return Fail("exec: пустая команда");
  std::string program = cmd.argv[0];
  if (!program.starts_with('/')) {
    auto found = Find(program, cmd.dirs);
    if (!found) return Fail(found.error());
    program = std::move(*found);
  }
  Pipe in, out, err;
  if (pipe2(in.fd, O_CLOEXEC) != 0 || pipe2(out.fd, O_CLOEXEC) != 0 ||
      pipe2(err.fd, O_CLOEXEC) != 0)
    return Failf("exec {}: {}", cmd.argv[0], std::strerror(errno));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err.fd[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t def;
  sigemptyset(&def);
  sigaddset(&def, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  for (const auto& a : cmd.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (!cmd.env.empty()) {
    for (char** e = environ; *e; ++e) {
      const std::string_view entry(*e);
      const std::string_view name = entry.substr(0, entry.find('='));
      const bool replaced = std::any_of(cmd.env.begin(), cmd.env.end(), [&](const std::string& v) {
        return v.size() > name.size() && v.starts_with(name) && v[name.size()] == '=';
      });
      if (!replaced) envp.push_back(*e);
    }
    for (const auto& v : cmd.env) envp.push_back(const_cast<char*>(v.c_str()));
    envp.push_back(nullptr);
  }
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv.data(),
                             cmd.env.empty() ? environ : envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return Failf("exec {}: {}", cmd.argv[0], std::strerror(rc));
  in.CloseEnd(0);
  out.CloseEnd(1);
  err.CloseEnd(1);

  CommandResult res;
  size_t written = 0;
  if (cmd.input.empty()) in.CloseEnd(1);
  const bool limited = cmd.timeout != kNoTimeLimit;
  const auto deadline = limited ? std::chrono::steady_clock::now() + cmd.timeout
                                : std::chrono::steady_clock::time_point::max();
  bool stopped = false;  // a sink refused more output
  char buf[8192];
  while (!stopped && (out.fd[0] >= 0 || err.fd[0] >= 0)) {
    pollfd fds[3];
    int n = 0;
    if (out.fd[0] >= 0) fds[n++] = {out.fd[0], POLLIN, 0};
    if (err.fd[0] >= 0) fds[n++] = {err.fd[0], POLLIN, 0};
    if (in.fd[1] >= 0) fds[n++] = {in.fd[1], POLLOUT, 0};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (limited && left.count() <= 0) {
      res.timed_out = true;
      break;
    }
    const int wait_ms =
        limited ? static_cast<int>(std::min<int64_t>(left.count(), 1'000'000'000)) : -1;
    if (poll(fds, n, wait_ms) < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      if (fds[i].fd == in.fd[1]) {
        const ssize_t w = write(in.fd[1], cmd.input.data() + written, cmd.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        if (w < 0 || written == cmd.input.size()) in.CloseEnd(1);
        continue;
      }
      const ssize_t r = read(fds[i].fd, buf, sizeof buf);
      const bool is_out = fds[i].fd == out.fd[0];
      if (r > 0) {
        const OutputSink& sink = is_out ? cmd.on_out : cmd.on_err;
        if (!sink) {
          (is_out ? res.out : res.err).append(buf, static_cast<size_t>(r));
        } else if (!sink(std::string_view(buf, static_cast<size_t>(r)))) {
          stopped = true;
          break;
        }
      } else if (r == 0 || errno != EINTR) {
        (is_out ? out : err).CloseEnd(0);
      }
    }
  }
  in.CloseEnd(1);
  if (res.timed_out || stopped) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  res.exit_code = (!res.timed_out && !stopped && WIFEXITED(status)) ? WEXITSTATUS(status) : -1;
  return res;
}

Status RunOk(Runner& runner, const Command& cmd) {
  auto res = runner.Run(cmd);
  if (!res) return Fail(res.error());
  if (!res->ok()) {
    std::string_view err = res->err;
    while (!err.empty() && (err.back() == '\n' || err.back() == ' ')) err.remove_suffix(1);
    return Failf("exit status {}: {}", res->exit_code, err);
  }
  return Ok();
}

Runner& HostRunner() {
  static SystemRunner runner;
  return runner;
}

}  // namespace tarnvelle::base
