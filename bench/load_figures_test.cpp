// The load client's figures from hand-made arrivals: what counts as inside the window, as a new
// frame, as an interval and as fan-out.

#include <string>

#include <gtest/gtest.h>

#include "load_figures.hpp"

namespace {

using load::ClientRecord;

constexpr double begin = 10.0, end = 12.0; // a two-second window

// A client connected before the window, receiving frame `hashes[i]` at `arrivals[i]`.
ClientRecord client(std::vector<double> arrivals, std::vector<std::uint64_t> hashes = {}) {
    ClientRecord record;
    record.connected = true;
    record.connected_at = 1.0;
    if (hashes.empty())
        hashes.assign(arrivals.size(), 7);
    record.arrivals = std::move(arrivals);
    record.hashes = std::move(hashes);
    return record;
}

TEST(LoadFigures, CountsArrivalsAndIntervalsInsideTheWindowOnly) {
    // 9.9 is before the window and 12.0 at its end, outside; the interval into the window from
    // 9.9 is not one of the window's.
    const auto figures =
        load::compute_figures({client({9.9, 10.0, 10.5, 11.99, 12.0})}, begin, end);
    EXPECT_DOUBLE_EQ(figures.fps.p50, 1.5);
    EXPECT_EQ(figures.below_29, 1);
    ASSERT_EQ(figures.interarrival_ms.count, 2u);
    EXPECT_NEAR(figures.interarrival_ms.min, 500, 1e-6);
    EXPECT_NEAR(figures.interarrival_ms.max, 1490, 1e-6);
}

TEST(LoadFigures, SkewRunsFromTheFirstToTheLastClientReceivingAFrameNew) {
    enum : std::uint64_t { before_window = 1, x = 2, y = 3 };
    // B gets X again after having it: a repeat, neither new nor part of X's fan-out. Y reaches B
    // only after the window, and still counts for Y's fan-out, since Y was first seen inside it.
    const std::vector<ClientRecord> clients{
        client({9.5, 10.100, 11.990}, {before_window, x, y}),
        client({9.6, 10.130, 10.160, 12.020}, {before_window, x, x, y}),
    };
    const auto figures = load::compute_figures(clients, begin, end);
    EXPECT_DOUBLE_EQ(figures.distinct_fps, 1.0); // X and Y in two seconds
    ASSERT_EQ(figures.skew_ms.count, 2u);
    EXPECT_NEAR(figures.skew_ms.min, 30, 1e-6);
    EXPECT_NEAR(figures.skew_ms.max, 30, 1e-6);
    EXPECT_DOUBLE_EQ(figures.skew_coverage, 1.0);
    EXPECT_DOUBLE_EQ(figures.new_fps.min, 0.5); // B: only X is new inside the window
    EXPECT_DOUBLE_EQ(figures.new_fps.max, 1.0); // A: X and Y
}

TEST(LoadFigures, LeavesOutClientsAbsentWhenTheWindowBeganAndCountsDroppedOnes) {
    ClientRecord late = client({10.6, 10.7});
    late.connected_at = 10.5;
    ClientRecord refused;
    refused.failure = "Connection refused";
    ClientRecord dropped = client({10.0, 10.5});
    dropped.ended = 10.6;
    dropped.failure = "End of file";
    const auto figures =
        load::compute_figures({client({10.0, 11.0}), late, refused, dropped}, begin, end);
    EXPECT_EQ(figures.connected, 2);
    EXPECT_EQ(figures.dropped, 1);
    EXPECT_EQ(figures.first_failure, "connected after the window began");
    EXPECT_EQ(figures.fps.count, 2u);
}

TEST(LoadFigures, FrameHashSeesAChangeAnywhereInTheData) {
    std::string frame(26'001, 'A'); // not a whole number of 32-byte blocks
    const auto original = load::frame_hash(frame);
    for (const std::size_t at :
         {std::size_t{0}, std::size_t{13'007}, std::size_t{25'990}, frame.size() - 1}) {
        std::string changed = frame;
        changed[at] = 'B';
        EXPECT_NE(load::frame_hash(changed), original) << "a change at byte " << at;
    }
    EXPECT_EQ(load::frame_hash(frame), original);
    EXPECT_NE(load::frame_hash(frame.substr(1)), original);
}

} // namespace
