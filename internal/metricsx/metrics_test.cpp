/*
 * Checks the registry mostly through exact output: cells are updated by name and labels, rendered,
 * and the text is compared as a whole. Other tests pass their own writer to count writes or make
 * one fail, and one updates and renders from several threads at once. The last hands the text to
 * promtool, when it is installed, and reads its findings line by line.
 */
#include "metricsx/metrics.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/exec.h"
#include "base/text.h"

namespace tarnvelle::metricsx {
namespace {

TEST(Registry, LabelOrderAddressesOneCell) {
  Registry reg;
  reg.IncBy("tarnvelle_x_total", 2, {"b", "2", "a", "1"});
  reg.IncBy("tarnvelle_x_total", 3, {"a", "1", "b", "2"});
  reg.IncBy("tarnvelle_x_total", 4, {"a", "1", "b", "2", "odd"});  // odd tail ignored
  // The three label lists give the same label text, so the amounts meet in one cell: 2 + 3 + 4 =
  // 9.
  EXPECT_EQ(reg.RenderText(),
            "# TYPE tarnvelle_x_total counter\n"
            "tarnvelle_x_total{a=\"1\",b=\"2\"} 9\n");
}

TEST(Registry, CellsKeepTheirAddressAndFirstKind) {
  Registry reg;
  Cell& c = reg.Gauge("tarnvelle_active_peers", {"cluster", "alpha"});
  // A thousand distinct label values make a thousand new items, enough to rehash the map while `c`
  // is held.
  for (int i = 0; i < 1000; ++i) reg.Inc("tarnvelle_other", {"n", std::to_string(i)});
  // The kind is no part of the key, so Inc finds the cell that Gauge created.
  Cell& again = reg.Inc("tarnvelle_active_peers", {"cluster", "alpha"});
  EXPECT_EQ(&c, &again) << "a cell must not move when the map grows";
  again.Set(7);
  EXPECT_EQ(c.Value(), 7u);
}

TEST(Registry, RendersSortedWithOneTypeLinePerName) {
  Registry reg;
  // Inserted out of order; the text sorts names and label texts in byte order.
  reg.Set("tarnvelle_peer_rx_bps", 10, {"peer", "b", "iface", "tv0"});
  // Within a label text iface comes before peer, so the rows differ first at peer: "a" sorts
  // before "b", and 20 is printed before 10 although it was set later.
  reg.Set("tarnvelle_peer_rx_bps", 20, {"iface", "tv0", "peer", "a"});
  reg.Set("tarnvelle_clusters_total", 2);  // a gauge, declared by its name
  reg.Set("tarnvelle_active_peers", 3, {"cluster", "c1"});
  // The largest uint64_t, 2^64 - 1, must be printed in full; a signed or floating-point step on
  // the way would change it.
  reg.IncBy("tarnvelle_packets_rx_total", 18446744073709551615u);
  EXPECT_EQ(reg.RenderText(),
            "# TYPE tarnvelle_active_peers gauge\n"
            "tarnvelle_active_peers{cluster=\"c1\"} 3\n"
            "# TYPE tarnvelle_clusters_total counter\n"
            "tarnvelle_clusters_total 2\n"
            "# TYPE tarnvelle_packets_rx_total counter\n"
            "tarnvelle_packets_rx_total 18446744073709551615\n"
            "# TYPE tarnvelle_peer_rx_bps gauge\n"
            "tarnvelle_peer_rx_bps{iface=\"tv0\",peer=\"a\"} 20\n"
            "tarnvelle_peer_rx_bps{iface=\"tv0\",peer=\"b\"} 10\n");
}

TEST(Registry, LabelValuesCannotBreakOutOfTheirLabel) {
  // Each text is what LabelKey must return for the key k. A line end turns into a backslash and
  // the letter n, which keeps the sample on one line, and an empty value still yields its label
  // with empty quotes.
  const struct {
    const char* value;
    const char* text;
  } cases[] = {
      {"a\"b", "k=\"a\\\"b\""},
      {"back\\slash", "k=\"back\\\\slash\""},
      {"two\nlines", "k=\"two\\nlines\""},
      {"", "k=\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(LabelKey({"k", c.value}), c.text) << c.value;
  EXPECT_EQ(LabelKey({}), "");
  // One string makes 1 / 2 = 0 complete pairs, so the result is the same as for an empty list.
  EXPECT_EQ(LabelKey({"lonely"}), "");
}

TEST(Registry, EmptyRegistryWritesNothing) {
  Registry reg;
  int writes = 0;
  auto st = reg.Render([&](std::string_view) {
    ++writes;
    return base::Ok();
  });
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(writes, 0);
}

TEST(Registry, RenderStopsAtTheFirstWriteError) {
  Registry reg;
  reg.IncBy("tarnvelle_a_total", 1);
  reg.IncBy("tarnvelle_b_total", 1);
  // Two names give four writes: type line, sample, type line, sample. Failing at 1, 2 and 3 covers
  // both places where Render returns early, and the change to a second name.
  for (int fail_at : {1, 2, 3}) {
    int writes = 0;
    auto st = reg.Render([&](std::string_view) -> base::Status {
      // The count goes up before the comparison, so the failing write is included and the total
      // equals fail_at.
      if (++writes == fail_at) return base::Fail("broken pipe");
      return base::Ok();
    });
    ASSERT_FALSE(st.has_value()) << fail_at;
    EXPECT_EQ(st.error().text(), "broken pipe");
    EXPECT_EQ(writes, fail_at) << "no write after the failing one";
  }
}

TEST(Registry, ConcurrentUpdatesAreNotLost) {
  Registry reg;
  constexpr int kThreads = 8, kPerThread = 20000;
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&reg, t] {
      for (int i = 0; i < kPerThread; ++i) {
        // The threads may race to create this cell on their first pass; lookup and insertion share
        // one lock, so they all end up with the same one.
        reg.IncBy("tarnvelle_packets_rx_total", 1);
        // t % 2 splits the eight threads evenly over two label values, so four threads add to each
        // cell.
        reg.IncBy("tarnvelle_bytes_rx_total", 3, {"thread", std::to_string(t % 2)});
        if (i % 1000 == 0) (void)reg.RenderText();  // rendering beside the updates
      }
    });
  }
  // Destroying the jthreads joins them, so the totals below are read after the last update.
  threads.clear();
  // 8 * 20000 = 160000 updates of 1; the two byte cells together hold three times that, 480000.
  EXPECT_EQ(reg.Inc("tarnvelle_packets_rx_total").Value(), uint64_t{kThreads} * kPerThread);
  EXPECT_EQ(reg.Inc("tarnvelle_bytes_rx_total", {"thread", "0"}).Value() +
                reg.Inc("tarnvelle_bytes_rx_total", {"thread", "1"}).Value(),
            uint64_t{3} * kThreads * kPerThread);
}

// The exposition must be accepted by a real parser. promtool exits 3 for lint findings; the
// only one we accept is the absent help text, which this format never writes.
TEST(Registry, PromtoolAcceptsTheExposition) {
  base::SystemRunner runner;
  auto probe = runner.Run(base::Command{.argv = {"promtool", "--version"}});
  if (!probe || !probe->ok())
    GTEST_SKIP() << "promtool (Debian package prometheus) is not installed";

  Registry reg;
  reg.Set("tarnvelle_uptime_seconds", 30);
  reg.Set("tarnvelle_clusters_total", 1);
  reg.Set("tarnvelle_active_peers", 4, {"cluster", "home"});
  reg.IncBy("tarnvelle_handshakes_total", 5);
  reg.IncBy("tarnvelle_bytes_tx_total", 1500);
  // The label values from here on test the quoting: punctuation that passes unchanged, then a
  // double quote, a backslash and a line end that must be escaped, and last UTF-8 letters outside
  // ASCII, whose bytes are copied as they are.
  reg.Set("tarnvelle_peer_rx_bps", 123456, {"iface", "tv0", "peer", "q1wK+/abc="});
  reg.Set("tarnvelle_peer_tx_bps", 1, {"iface", "tv\"0", "peer", "a\\b\nc"});
  reg.Set("tarnvelle_peer_tx_bps", 2, {"iface", "тв0", "peer", "x"});

  auto r = runner.Run(
      base::Command{.argv = {"promtool", "check", "metrics"}, .input = reg.RenderText()});
  ASSERT_TRUE(r.has_value()) << r.error().text();
  ASSERT_TRUE(r->exit_code == 0 || r->exit_code == 3)
      << "exit " << r->exit_code << ": " << r->out << r->err << "\n"
      << reg.RenderText();
  // Both streams are searched, so a finding counts whichever one it is written to.
  const std::string findings = r->out + r->err;
  size_t pos = 0;
  while (pos < findings.size()) {
    size_t end = findings.find('\n', pos);
    // A last line without a line end runs to the end of the text; pos then becomes size + 1, which
    // ends the loop.
    if (end == std::string::npos) end = findings.size();
    const std::string_view line =
        base::TrimSpace(std::string_view(findings).substr(pos, end - pos));
    if (!line.empty()) {
      EXPECT_TRUE(line.ends_with("no help text")) << line;
    }
    pos = end + 1;
  }
}

}  // namespace
}  // namespace tarnvelle::metricsx
