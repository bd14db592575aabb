#include "metricsx/handler.h"

namespace tarnvelle::metricsx {

httplib::Server::Handler Handler(const Registry& reg) {
  // The body is rendered into memory before anything is sent, so rendering cannot fail part-way
  // through a response.
  return [&reg](const httplib::Request&, httplib::Response& res) {
    res.set_content(reg.RenderText(), "text/plain; version=0.0.4; charset=utf-8");
  };
}

}  // namespace tarnvelle::metricsx
