// A stand-in for the daemon's local socket in the tool's tests: it answers each request from a
// table of recorded replies and keeps the requests it saw.
//
// A reply is looked up by the request's key: the method, with "/<kind>" for "show_diag" and
// "/<Admin method>" for "forward_admin", then "@<__cluster>" when the request names a cluster;
// a key without the cluster part answers every cluster. Unknown keys get the router's error.
#pragma once

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/exec.h"
#include "base/text.h"
#include "localcli/conn.h"
#include "localcli/frames.h"

namespace tarnvelle::cli {

class FakeDaemon {
 public:
  FakeDaemon() {
    char tmpl[] = "/tmp/tv-cli-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    path_ = dir_ + "/d.sock";
    lfd_ = *localcli::ListenUnix(path_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~FakeDaemon() {
    ::shutdown(lfd_, SHUT_RDWR);
    thread_.join();
    ::close(lfd_);
    std::filesystem::remove_all(dir_);
  }

  // An Admin operation's result ("forward_admin/...") is sent under "result", as the daemon
  // wraps it.
  void Answer(const std::string& key, const std::string& result_json) {
    localcli::Json result = localcli::Json::parse(result_json);
    if (key.starts_with("forward_admin/")) result = {{"result", result}};
    std::lock_guard lock(mu_);
    replies_[key] = {std::move(result), ""};
  }
  void Refuse(const std::string& key, const std::string& error) {
    std::lock_guard lock(mu_);
    replies_[key] = {nullptr, error};
  }
  std::vector<localcli::LocalRequest> Requests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // The keys of the requests seen, in order.
  std::vector<std::string> Keys() {
    std::vector<std::string> keys;
    for (const auto& r : Requests()) keys.push_back(Key(r));
    return keys;
  }
  const std::string& path() const { return path_; }
  // Each connection is closed after its first reply: the strictest form of the daemon's close
  // of a connection that stays silent.
  void CloseAfterEachReply() { one_reply_ = true; }

  static std::string Key(const localcli::LocalRequest& r) {
    std::string key = r.method;
    const auto& p = r.params;
    if (r.method == "show_diag") key += "/" + p.value("kind", "");
    if (r.method == "forward_admin") key += "/" + p.value("method", "");
    if (p.contains("__cluster") && p["__cluster"].is_string() &&
        !p["__cluster"].get<std::string>().empty()) {
      key += "@" + p["__cluster"].get<std::string>();
    }
    return key;
  }

 private:
  void Serve() {
    for (;;) {
      const int fd = ::accept(lfd_, nullptr, nullptr);
      if (fd < 0) return;
      localcli::Conn conn(fd, path_);
      std::string buf;
      for (;;) {
        auto line = localcli::ReadLine(conn, buf);
        if (!line || (line->eof && line->text.empty())) break;
        auto req = localcli::ParseRequest(line->text);
        if (!req) break;
        localcli::LocalResponse resp = Reply(*req);
        resp.id = req->id;
        (void)conn.Write(*localcli::EncodeResponse(resp));
        if (line->eof || one_reply_) break;
      }
      (void)conn.Close();
    }
  }

  localcli::LocalResponse Reply(const localcli::LocalRequest& req) {
    std::lock_guard lock(mu_);
    seen_.push_back(req);
    const std::string key = Key(req);
    auto it = replies_.find(key);
    if (it == replies_.end()) it = replies_.find(key.substr(0, key.find('@')));
    if (it == replies_.end()) {
      return {0, nullptr, "local: неизвестный метод " + base::Quote(req.method)};
    }
    return {0, it->second.first, it->second.second};
  }

  std::string dir_, path_;
  int lfd_ = -1;
  std::thread thread_;
  std::atomic<bool> one_reply_ = false;
  std::mutex mu_;  // guards replies_ and seen_
  std::map<std::string, std::pair<localcli::Json, std::string>> replies_;
  std::vector<localcli::LocalRequest> seen_;
};

#ifdef TV_TOOL_PATH
// The tool binary run against `d`, with `input` on its standard input.
inline base::CommandResult RunToolAt(const FakeDaemon& d, const std::vector<std::string>& args,
                                     const std::string& input = "") {
  base::Command cmd{
      .argv = {"/usr/bin/env", "TARNVELLE_CLUSTER=", TV_TOOL_PATH, "--socket", d.path()},
      .input = input};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  auto r = base::HostRunner().Run(cmd);
  return r ? *r : base::CommandResult{};
}
#endif

}  // namespace tarnvelle::cli
