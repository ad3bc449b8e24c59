#pragma once
// What every connection of one server shares, on the main thread: the settings, who may be served,
// the table of open connections that holds them to the settings' cap, and when serving began.

#include <chrono>

#include "settings.hpp"
#include "stream/connection_table.hpp"
#include "stream/request_guard.hpp"

namespace kelvaro {

struct ServerContext {
    explicit ServerContext(const Settings& server_settings)
        : settings(server_settings), access(access_for(server_settings)),
          connections(server_settings.max_connections) {}

    const Settings& settings;
    const Access access;
    ConnectionTable connections;
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
};

} // namespace kelvaro
