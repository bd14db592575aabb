// ping and speedtest: their views of recorded answers, and what the tool sends.
#include <gtest/gtest.h>

#include <sstream>

#include "fake_daemon_test.h"
#include "views.h"

namespace tarnvelle::cli {
namespace {

std::string ping_view(const char* answer) {
  std::ostringstream out;
  RenderPing(out, Json::parse(answer));
  return out.str();
}

std::string speed_view(const char* answer) {
  std::ostringstream out;
  RenderSpeedtest(out, Json::parse(answer));
  return out.str();
}

TEST(MeasureViews, Ping) {
  EXPECT_EQ(ping_view(R"({"target":"s2","addr":"10.99.0.5","via":"hub1","path":"hub",
      "iface":"tv-lab","sent":4,"received":4,"loss_pct":0,"rtt_min":1.234,"rtt_avg":2.5,
      "rtt_max":3.999})"),
            "pong s2 (10.99.0.5) · via hub1 (relay) · iface tv-lab · 4 пакета, потеря 0%\n"
            "rtt min/avg/max = 1.23/2.50/4.00 ms\n");
  EXPECT_EQ(ping_view(R"({"target":"s2","addr":"10.99.0.5","via":"s2","path":"direct",
      "iface":"tv-lab","sent":4,"received":0,"loss_pct":100})"),
            "pong s2 (10.99.0.5) · via s2 (direct) · iface tv-lab · 4 пакета, потеря 100%\n");
  EXPECT_EQ(ping_view(R"({"target":"s2","addr":"a","path":"hub","sent":3.9,"loss_pct":33.3})"),
            "pong s2 (a) · iface  · 3 пакета, потеря 33%\n");
  EXPECT_EQ(ping_view(R"({"error":"нет маршрута"})"), "нет маршрута\n");
}

TEST(MeasureViews, Speedtest) {
  EXPECT_EQ(speed_view(R"({"target":"s2","addr":"10.99.0.5","via":"hub1","path":"hub",
      "iface":"tv-lab","kind":"udp","tx":{"mbps":94.456,"wire_mbps":98.1,"pkt_per_sec":4000.7,
      "packets":20000,"loss_pct":0.25},"rx":{"mbps":1,"wire_mbps":1,"pkt_per_sec":1,"loss_pct":0},
      "rtt_before_ms":0,"rtt_after_ms":1.5,"size":1300,"duration_s":5})"),
            "speedtest s2 (10.99.0.5) · via hub1 (relay) · iface tv-lab · udp\n"
            "tx: 94.46 Mbit/s · wire 98.10 Mbit/s · 4000 pkt/s · loss 0.2%\n"
            "rx: 1.00 Mbit/s · wire 1.00 Mbit/s · 1 pkt/s · loss 0.0%\n"
            "rtt before/after = 0.00/1.50 ms\n"
            "size 1300 B · 5.0 с\n");
  EXPECT_EQ(speed_view(R"({"target":"s2","addr":"a","kind":"udp","rx":{"mbps":2},
      "size":1300,"duration_s":5})"),
            "speedtest s2 (a) · iface  · udp\n"
            "rx: 2.00 Mbit/s · wire 0.00 Mbit/s · 0 pkt/s · loss 0.0%\n"
            "size 1300 B · 5.0 с\n");
}

TEST(MeasureCommands, ParametersAndRefusal) {
  FakeDaemon d;
  d.Answer("ping", R"({"error":"ping: узел недоступен"})");
  d.Answer("speedtest", R"({"target":"s2","addr":"a","size":1300,"duration_s":5.5})");
  auto r = RunToolAt(d, {"--cluster", "lab", "ping", "s2", "--count", "0", "--wait", "0"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "ping: узел недоступен\n");
  EXPECT_EQ(d.Requests().back().params,
            Json::parse(R"({"name":"s2","count":0,"wait":0,"__cluster":"lab"})"));

  r = RunToolAt(d, {"speedtest", "s2", "--rate", "5"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(
      d.Requests().back().params,
      Json::parse(R"({"name":"s2","duration":5,"size":1300,"direction":"both","rate":5000000})"));
  r = RunToolAt(d, {"--json", "speedtest", "s2"});
  EXPECT_EQ(r.out, "{\"addr\":\"a\",\"duration_s\":5.5,\"size\":1300,\"target\":\"s2\"}\n");

  const size_t sent = d.Requests().size();
  r = RunToolAt(d, {"speedtest", "s2", "--direction", "TX"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "speedtest: --direction должен быть tx|rx|both\n");
  EXPECT_EQ(d.Requests().size(), sent);

  d.Refuse("speedtest", "speedtest: узел \"zz\" не найден");
  r = RunToolAt(d, {"speedtest", "zz"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "speedtest: узел \"zz\" не найден\n");
}

}  // namespace
}  // namespace tarnvelle::cli
