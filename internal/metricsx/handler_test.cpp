/*
 * Runs the handler behind a real HTTP server on loopback and compares status, content type and
 * body as a client sees them. GET and POST share one registry, so the test covers two methods, two
 * paths and an update between requests.
 */
#include "metricsx/handler.h"

#include <gtest/gtest.h>

#include <thread>

namespace tarnvelle::metricsx {
namespace {

TEST(Handler, ServesTheExpositionOverHTTP) {
  Registry reg;
  reg.IncBy("tarnvelle_handshakes_total", 2);
  httplib::Server srv;
  srv.Get(".*", Handler(reg));
  srv.Post(".*", Handler(reg));
  // Binding before the thread starts makes the port known to the client.
  const int port = srv.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::jthread serve([&srv] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::yield();

  httplib::Client cli("127.0.0.1", port);
  for (const char* path : {"/metrics", "/elsewhere"}) {
    auto res = cli.Get(path);
    ASSERT_TRUE(res) << httplib::to_string(res.error());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(res->body,
              "# TYPE tarnvelle_handshakes_total counter\ntarnvelle_handshakes_total 2\n");
  }
  // The handler renders on every request, so a later update shows.
  reg.IncBy("tarnvelle_handshakes_total", 1);
  auto res = cli.Post("/metrics", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "# TYPE tarnvelle_handshakes_total counter\ntarnvelle_handshakes_total 3\n");
  // Ends listen_after_bind, so the join in the jthread's destructor can return.
  srv.stop();
}

}  // namespace
}  // namespace tarnvelle::metricsx
