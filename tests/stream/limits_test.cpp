// The allowances that keep one client to its share: the token bucket behind the input budget and
// the error-line limit, and the connection table behind the cap.

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "stream/connection_table.hpp"
#include "stream/token_bucket.hpp"

namespace {

using namespace std::chrono_literals;
using kelvaro::TokenBucket;
using Clock = TokenBucket::Clock;

// One call to take(): amount is what is asked for, and wait is the answer expected at that time.
struct Take {
    Clock::duration at; // after the bucket was made
    double amount;
    Clock::duration wait; // what take() answers
};

struct BucketCase {
    std::string name;
    double rate;
    double burst;
    std::vector<Take> takes;
};

// The expected waits fit a balance that may go below zero, with a wait of debt over rate. At rate
// 10 and burst 5, taking 5 then 2 leaves -2, and 2 / 10 s is 200 ms. After 10 s the balance stops
// at 5, so taking 6 owes 1 and waits 100 ms.
const BucketCase bucket_cases[] = {
    {"within the burst, no wait", 10, 5, {{0s, 2, 0s}, {0s, 3, 0s}}},
    {"beyond it, the debt's time", 10, 5, {{0s, 5, 0s}, {0s, 2, 200ms}}},
    {"a debt grows", 10, 5, {{0s, 6, 100ms}, {0s, 1, 200ms}}},
    {"time refills", 10, 5, {{0s, 5, 0s}, {300ms, 3, 0s}, {300ms, 1, 100ms}}},
    {"refills stop at the burst", 10, 5, {{0s, 5, 0s}, {10s, 6, 100ms}}},
    {"one large amount at once", 256, 256, {{0s, 512, 1s}}},
};

TEST(TokenBucket, TakeSaysHowLongTheDebtLasts) {
    for (const auto& [name, rate, burst, takes] : bucket_cases) {
        SCOPED_TRACE(name);
        // A default time point as the start makes each take's time a plain offset, with no real
        // clock read.
        const Clock::time_point start{};
        TokenBucket bucket(rate, burst, start);
        for (const Take& take : takes) {
            const auto wait = bucket.take(take.amount, start + take.at);
            EXPECT_NEAR(std::chrono::duration<double>(wait).count(),
                        std::chrono::duration<double>(take.wait).count(), 1e-6);
        }
    }
}

TEST(TokenBucket, TryTakeTakesOnlyWhatItHas) {
    const Clock::time_point start{};
    TokenBucket lines(5, 5, start);
    int printed = 0;
    for (int i = 0; i < 100; ++i) // 100 in the first second
        printed += lines.try_take(1, start + i * 10ms) ? 1 : 0;
    EXPECT_EQ(printed, 5 + 4); // the burst, then five a second for 0.99 s
}

class ConnectionTableTest : public ::testing::Test {
  protected:
    boost::beast::tcp_stream& open_stream() {
        // Each stream is held by unique_ptr, so the returned reference stays valid when the vector
        // grows.
        streams_.push_back(std::make_unique<boost::beast::tcp_stream>(io_));
        // An open socket lets is_open() show which stream make_room closed.
        streams_.back()->socket().open(boost::asio::ip::tcp::v4());
        return *streams_.back();
    }

    // io_ is declared before streams_, so it is destroyed after the streams that use it.
    boost::asio::io_context io_;
    std::vector<std::unique_ptr<boost::beast::tcp_stream>> streams_;
};

TEST_F(ConnectionTableTest, AtTheCapANewcomerTakesThePlaceOfTheLongestWaiting) {
    kelvaro::ConnectionTable table(3);
    auto& served = open_stream();
    auto& waited_longest = open_stream();
    auto& waited_less = open_stream();
    kelvaro::ConnectionTable::Entry served_entry(table, served);
    kelvaro::ConnectionTable::Entry longest_entry(table, waited_longest);
    kelvaro::ConnectionTable::Entry less_entry(table, waited_less);
    // The stream marked waiting first is the one make_room is expected to close and drop, leaving
    // two entries.
    longest_entry.set_waiting(true);
    less_entry.set_waiting(true);

    EXPECT_TRUE(table.make_room());
    EXPECT_FALSE(waited_longest.socket().is_open());
    EXPECT_TRUE(waited_less.socket().is_open());
    EXPECT_TRUE(served.socket().is_open());
    EXPECT_EQ(table.size(), 2u);
}

TEST_F(ConnectionTableTest, WhenAllAreServedTheNewcomerIsRefused) {
    kelvaro::ConnectionTable table(2);
    auto& first = open_stream();
    auto& second = open_stream();
    {
        kelvaro::ConnectionTable::Entry first_entry(table, first);
        kelvaro::ConnectionTable::Entry second_entry(table, second);
        second_entry.set_waiting(true);
        second_entry.set_waiting(false); // its request came: it is being served
        EXPECT_FALSE(table.make_room());
        EXPECT_TRUE(first.socket().is_open() && second.socket().is_open());
    }
    // Leaving the scope destroyed both entries, which took them out of the table, so there is room
    // again.
    EXPECT_EQ(table.size(), 0u);
    EXPECT_TRUE(table.make_room());
}

} // namespace
