// What the hub agent's tests share: a back end that records what it is given and reports what
// the test sets, a TCP listener on loopback and a log that the test reads.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "dataplane/datapath_testing.h"
#include "logx/logx.h"

namespace tarnvelle::hubagent::testing {

class FakeDP : public dataplane::testing::StubDatapath {
 public:
  explicit FakeDP(std::string iface) : iface_(std::move(iface)) {}
  base::Status ApplyConfig(const base::Context&, dataplane::InterfaceSpec spec) override {
    applied.push_back(spec);
    return base::Ok();
  }
  base::Status Close() override {
    ++closed;
    return base::Ok();
  }
  base::Result<std::map<std::string, dataplane::Counters>> Counters(const base::Context&) override {
    std::map<std::string, dataplane::Counters> out;
    if (!applied.empty())
      for (const auto& p : applied.back().Peers) out[p.PublicKey] = {++ticks * 1000, 0};
    return out;
  }
  base::Result<dataplane::State> CurrentState(const base::Context&) override {
    if (!stateError.empty()) return base::Fail(stateError);
    dataplane::State st;
    st.Name = iface_;
    st.PrivateKey = privateKey;
    if (!applied.empty())
      for (const auto& p : applied.back().Peers)
        st.Peers.push_back({p.PublicKey, "198.51.100.7:40000", p.AllowedIPs, 1700000000, 10, 20});
    for (const auto& [key, ep] : seen) st.Peers.push_back({key, ep, {}, 1700000000, 10, 20});
    return st;
  }
  base::Status EnsureInterface(const base::Context&) override {
    return ensureFails ? base::Fail("no module") : base::Ok();
  }
  std::string IfaceName() const override { return iface_; }

  std::vector<dataplane::InterfaceSpec> applied;
  // Peers reported beside the applied ones: key → the endpoint their packets come from.
  std::map<std::string, std::string> seen;
  std::string privateKey;  // raw, as the userspace back end reports its own
  std::string stateError;  // non-empty: CurrentState fails with it
  uint64_t ticks = 0;
  int closed = 0;
  bool ensureFails = false;

 private:
  std::string iface_;
};

// A TCP listener on loopback that counts the connections it accepted; closed, it refuses.
class Listener {
 public:
  Listener() { Open(0); }
  ~Listener() { Close(); }
  void Open(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  void Close() {
    Accepted();
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  int Accepted() {
    for (int c; fd_ >= 0 && (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
      ::close(c);
      ++accepted_;
    }
    return accepted_;
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  int accepted_ = 0;
};

// The process log as JSON lines while the value lives; the level given, then back to info.
class LogCapture {
 public:
  explicit LogCapture(const char* level = "debug") : w_(std::make_shared<Memory>()) {
    logx::Init({.Level = level, .JSON = true, .Output = w_});
  }
  ~LogCapture() { logx::Init({.Level = "info"}); }
  std::string Text() const { return w_->Text(); }
  // How many records hold `part`.
  int Count(const std::string& part) const {
    const std::string t = Text();
    int n = 0;
    for (size_t at = 0; (at = t.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
  }

 private:
  class Memory : public logx::Writer {
   public:
    base::Result<size_t> Write(std::string_view p) override {
      std::lock_guard lock(mu_);
      text_ += p;
      return p.size();
    }
    std::string Text() const {
      std::lock_guard lock(mu_);
      return text_;
    }

   private:
    mutable std::mutex mu_;
    std::string text_;
  };
  std::shared_ptr<Memory> w_;
};

}  // namespace tarnvelle::hubagent::testing
