#pragma once
// The figures of a load run, from what each client received: delivered and distinct frames per
// second, the intervals between arrivals, and the fan-out skew. Times are seconds since the start
// of the run; only arrivals inside the measured window [begin, end) count, except that a frame's
// fan-out is followed past the window's end for frames first seen inside it.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace load {

// Frames are told apart by their data: all of it is hashed, four 64-bit words at a time in four
// independent lanes, which keeps the load client's cost at about a microsecond per message.
inline std::uint64_t frame_hash(std::string_view data) {
    constexpr std::uint64_t prime = 0x9E3779B97F4A7C15ull;
    std::uint64_t lanes[4] = {data.size(), 1, 2, 3};
    std::size_t i = 0;
    for (; i + 32 <= data.size(); i += 32) {
        for (int lane = 0; lane < 4; ++lane) {
            std::uint64_t word;
            std::memcpy(&word, data.data() + i + 8 * lane, sizeof word);
            lanes[lane] = std::rotl(lanes[lane] ^ word, 29) * prime;
        }
    }
    std::uint64_t hash =
        lanes[0] ^ std::rotl(lanes[1], 16) ^ std::rotl(lanes[2], 32) ^ std::rotl(lanes[3], 48);
    for (; i < data.size(); ++i)
        hash = (hash ^ static_cast<unsigned char>(data[i])) * prime;
    return hash;
}

// What one client received.
struct ClientRecord {
    bool connected = false;
    double connected_at = 0;
    std::optional<double> ended; // when its connection broke off, if it did before the end
    std::string failure;         // why it could not connect, or broke off
    std::vector<double> arrivals;
    std::vector<std::uint64_t> hashes; // one per arrival
    std::size_t bytes = 0;
};

struct Summary {
    double min = 0, p50 = 0, p99 = 0, max = 0;
    std::size_t count = 0;
};

// The value below which `fraction` of the sorted values lie (nearest rank).
inline double percentile(const std::vector<double>& sorted, double fraction) {
    if (sorted.empty())
        return 0;
    const auto rank = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size()));
    return sorted[std::min(rank, sorted.size() - 1)];
}

inline Summary summarise(std::vector<double> values) {
    if (values.empty())
        return {};
    std::ranges::sort(values);
    return {values.front(), percentile(values, 0.5), percentile(values, 0.99), values.back(),
            values.size()};
}

struct Figures {
    int connected = 0; // clients connected when the window began
    int dropped = 0;   // of those, connections that broke off before the end
    std::string first_failure;
    Summary fps;              // per client: messages received in the window, per second
    Summary new_fps;          // per client: messages holding a frame new to that client
    int below_29 = 0;         // clients under 29 messages a second
    double distinct_fps = 0;  // frames first received in the window by any client, per second
    Summary interarrival_ms;  // between consecutive messages of one client, all clients pooled
    Summary skew_ms;          // per frame: from the first to the last client receiving it new
    double skew_coverage = 0; // of those frames, the mean share of clients that received them
    double message_bytes = 0; // mean message size
};

inline Figures compute_figures(const std::vector<ClientRecord>& clients, double begin, double end) {
    struct FirstReceipts {
        double first = 1e300;
        double last = -1e300;
        int clients = 0;
    };
    Figures figures;
    const double span = end - begin;
    const auto in_window = [&](double t) { return t >= begin && t < end; };
    std::vector<double> fps, new_fps, gaps;
    std::unordered_map<std::uint64_t, FirstReceipts> receipts;
    std::size_t messages = 0, bytes = 0;
    for (const ClientRecord& client : clients) {
        if (!client.connected || client.connected_at > begin) {
            if (figures.first_failure.empty())
                figures.first_failure = client.connected ? "connected after the window began"
                                        : client.failure.empty() ? "no handshake in time"
                                                                 : client.failure;
            continue;
        }
        ++figures.connected;
        if (client.ended) {
            ++figures.dropped;
            if (figures.first_failure.empty())
                figures.first_failure = client.failure;
        }
        int count = 0, fresh = 0;
        for (std::size_t i = 0; i < client.arrivals.size(); ++i) {
            const double at = client.arrivals[i];
            // A frame is new to a client when it differs from the one the client had before.
            const bool is_new = i == 0 || client.hashes[i] != client.hashes[i - 1];
            if (is_new) {
                FirstReceipts& frame = receipts[client.hashes[i]];
                frame.first = std::min(frame.first, at);
                frame.last = std::max(frame.last, at);
                ++frame.clients;
            }
            if (!in_window(at))
                continue;
            ++count;
            fresh += is_new ? 1 : 0;
            if (i > 0 && client.arrivals[i - 1] >= begin)
                gaps.push_back((at - client.arrivals[i - 1]) * 1000);
        }
        fps.push_back(count / span);
        new_fps.push_back(fresh / span);
        figures.below_29 += count / span < 29 ? 1 : 0;
        messages += client.arrivals.size();
        bytes += client.bytes;
    }
    figures.fps = summarise(fps);
    figures.new_fps = summarise(new_fps);
    figures.interarrival_ms = summarise(gaps);
    figures.message_bytes = messages ? static_cast<double>(bytes) / messages : 0;

    std::vector<double> skews;
    double coverage = 0;
    int distinct = 0;
    for (const auto& [hash, frame] : receipts) {
        if (!in_window(frame.first))
            continue;
        ++distinct;
        if (figures.connected > 1) {
            skews.push_back((frame.last - frame.first) * 1000);
            coverage += static_cast<double>(frame.clients) / figures.connected;
        }
    }
    figures.distinct_fps = distinct / span;
    figures.skew_ms = summarise(skews);
    figures.skew_coverage = skews.empty() ? 0 : coverage / static_cast<double>(skews.size());
    return figures;
}

} // namespace load
