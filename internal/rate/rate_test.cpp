#include "rate/rate.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tarnvelle::rate {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Counters = std::map<std::string, dataplane::Counters>;

// A tracker on its own registry with a clock the test moves.
class TrackerTest : public ::testing::Test {
 protected:
  TrackerTest() : tracker_(metrics_, [this] { return now_; }) {}

  void At(base::Time::duration since_start, const std::string& iface, const Counters& cs) {
    now_ = start_ + since_start;
    tracker_.Observe(iface, cs);
  }
  Sample Get(const std::string& iface, const std::string& pub) {
    auto snap = tracker_.Snapshot(iface);
    auto it = snap.find(pub);
    EXPECT_NE(it, snap.end()) << iface << "/" << pub;
    return it == snap.end() ? Sample{} : it->second;
  }
  uint64_t RxGauge(const std::string& iface, const std::string& pub) {
    return metrics_.Gauge("tarnvelle_peer_rx_bps", {"iface", iface, "peer", pub}).Value();
  }
  uint64_t TxGauge(const std::string& iface, const std::string& pub) {
    return metrics_.Gauge("tarnvelle_peer_tx_bps", {"iface", iface, "peer", pub}).Value();
  }

  metricsx::Registry metrics_;
  const base::Time start_ = base::Time(seconds(1'700'000'000));
  base::Time now_ = start_;
  Tracker tracker_;
};

TEST_F(TrackerTest, SmoothsASteadyRate) {
  // 125,000 bytes a second is one million bit/s; after n one-second intervals the average has
  // closed 1 - e^(-n/5) of the way.
  At(seconds(0), "tv0", {{"P", {0, 0}}});
  EXPECT_EQ(Get("tv0", "P").RxBps, 0) << "the first observation only records the counters";
  for (int n = 1; n <= 10; ++n) {
    At(seconds(n), "tv0", {{"P", {125'000u * n, 0}}});
    const Sample s = Get("tv0", "P");
    EXPECT_NEAR(s.RxBps, 1e6 * (1 - std::exp(-0.2 * n)), 1e-6) << n;
    EXPECT_DOUBLE_EQ(s.RxPeakBps, 1e6);
    EXPECT_EQ(s.TxBps, 0);
    EXPECT_EQ(s.Updated, 1'700'000'000 + n);
  }
  EXPECT_EQ(RxGauge("tv0", "P"), uint64_t(1e6 * (1 - std::exp(-2.0))));
}

TEST_F(TrackerTest, FirstIntervalAndPeaks) {
  At(seconds(0), "tv0", {{"P", {0, 0}}});
  At(seconds(1), "tv0", {{"P", {125'000, 0}}});
  Sample s = Get("tv0", "P");
  EXPECT_NEAR(s.RxBps, 181'269.246, 0.001);
  EXPECT_EQ(RxGauge("tv0", "P"), 181'269u) << "gauges hold the truncated rate";
  // A burst raises the peak; a quieter interval never lowers it.
  At(seconds(2), "tv0", {{"P", {125'000 + 500'000, 0}}});
  At(seconds(3), "tv0", {{"P", {125'000 + 500'000 + 1'000, 0}}});
  s = Get("tv0", "P");
  EXPECT_DOUBLE_EQ(s.RxPeakBps, 4e6);
}

TEST_F(TrackerTest, IrregularIntervalsWeighByTheirLength) {
  At(seconds(0), "tv0", {{"P", {0, 0}}});
  // Half a second and ten seconds at the same rate: the long gap takes almost full weight.
  At(milliseconds(500), "tv0", {{"P", {0, 62'500}}});
  const double after_short = 1e6 * (1 - std::exp(-0.1));
  EXPECT_NEAR(Get("tv0", "P").TxBps, after_short, 1e-6);
  At(milliseconds(10'500), "tv0", {{"P", {0, 62'500 + 1'250'000}}});
  EXPECT_NEAR(Get("tv0", "P").TxBps, after_short + (1e6 - after_short) * (1 - std::exp(-2.0)),
              1e-6);
}

TEST_F(TrackerTest, CounterResetAndRepeatedTime) {
  At(seconds(0), "tv0", {{"P", {1'000'000, 0}}});
  At(seconds(1), "tv0", {{"P", {1'125'000, 0}}});
  const double before = Get("tv0", "P").RxBps;
  // Same time stamp: no rate changes even though the counter moved.
  At(seconds(1), "tv0", {{"P", {9'000'000, 0}}});
  EXPECT_EQ(Get("tv0", "P").RxBps, before);
  // The counter went down (peer reconfigured): the interval counts as 0 and 500 is the new base.
  At(seconds(2), "tv0", {{"P", {500, 0}}});
  const double decayed = before * std::exp(-0.2);
  EXPECT_NEAR(Get("tv0", "P").RxBps, decayed, 1e-6);
  At(seconds(3), "tv0", {{"P", {500 + 125'000, 0}}});
  EXPECT_NEAR(Get("tv0", "P").RxBps, decayed + (1e6 - decayed) * (1 - std::exp(-0.2)), 1e-6);
}

TEST_F(TrackerTest, VanishedPeersAreForgottenPerInterface) {
  At(seconds(0), "tv0", {{"A", {0, 0}}, {"B", {0, 0}}, {"C", {0, 0}}});
  At(seconds(0), "tv1", {{"A", {0, 0}}});
  At(seconds(1), "tv0", {{"A", {125'000, 125'000}}, {"B", {125'000, 0}}, {"C", {1, 0}}});
  At(seconds(1), "tv1", {{"A", {125'000, 0}}});
  ASSERT_GT(RxGauge("tv0", "B"), 0u);
  ASSERT_GT(TxGauge("tv0", "A"), 0u);

  // B and the last peer C vanish from tv0; tv1's peer of the same key stays.
  At(seconds(2), "tv0", {{"A", {250'000, 250'000}}});
  auto snap = tracker_.Snapshot("tv0");
  EXPECT_EQ(snap.size(), 1u);
  EXPECT_TRUE(snap.contains("A"));
  EXPECT_EQ(RxGauge("tv0", "B"), 0u);
  EXPECT_EQ(RxGauge("tv0", "C"), 0u);
  EXPECT_GT(RxGauge("tv1", "A"), 0u);
  EXPECT_EQ(tracker_.Snapshot("tv1").size(), 1u);

  // An empty observation forgets every peer of the interface.
  At(seconds(3), "tv0", {});
  EXPECT_TRUE(tracker_.Snapshot("tv0").empty());
  EXPECT_EQ(TxGauge("tv0", "A"), 0u);
  EXPECT_TRUE(tracker_.Snapshot("never-seen").empty());
}

TEST_F(TrackerTest, CapacityAndUtilisation) {
  // A capacity set before the first observation is kept.
  tracker_.SetCapacity("tv0", "P", 10e6);
  At(seconds(0), "tv0", {{"P", {0, 0}}});
  // A 1,000 s interval gives the new rate full weight: 2.5 Mbit/s exactly.
  At(seconds(1000), "tv0", {{"P", {0, 312'500'000}}});
  Sample s = Get("tv0", "P");
  ASSERT_DOUBLE_EQ(s.TxBps, 2.5e6);
  EXPECT_DOUBLE_EQ(s.CapacityBps, 10e6);
  EXPECT_DOUBLE_EQ(s.UtilPct, 25);
  for (double bad : {0.0, -5.0}) {
    tracker_.SetCapacity("tv0", "P", bad);
    EXPECT_EQ(Get("tv0", "P").UtilPct, 0) << bad;
  }
  tracker_.SetCapacity("tv0", "P", 5e6);
  EXPECT_DOUBLE_EQ(Get("tv0", "P").UtilPct, 50);
}

TEST(Sample, JSONKeys) {
  Sample s{1.5, 2, 3, 4, 5, 6.25, 1700000000};
  nlohmann::ordered_json j = s;
  EXPECT_EQ(j.dump(), R"({"rx_bps":1.5,"tx_bps":2.0,"rx_peak_bps":3.0,"tx_peak_bps":4.0,)"
                      R"("capacity_bps":5.0,"util_pct":6.25,"updated":1700000000})");
}

}  // namespace
}  // namespace tarnvelle::rate
