// Test support: a log output that keeps the text written to it. Tests only.
#pragma once

#include <mutex>
#include <string>
#include <string_view>

#include "logx/writer.h"

namespace tarnvelle::logx::testing {

// Keeps every line written, so that a test can look for a record or count its repeats.
class Lines : public logx::Writer {
 public:
  base::Result<size_t> Write(std::string_view p) override {
    std::lock_guard lock(mu_);
    text_ += p;
    return p.size();
  }
  size_t Count(std::string_view part) {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (size_t at = 0; (at = text_.find(part, at)) != std::string::npos; at += part.size()) ++n;
    return n;
  }
  bool Has(std::string_view part) { return Count(part) > 0; }

 private:
  std::mutex mu_;
  std::string text_;
};

}  // namespace tarnvelle::logx::testing
