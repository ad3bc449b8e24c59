// Which Host and Origin values name this server, served on loopback or beyond it.

#include <string>

#include <gtest/gtest.h>

#include "stream/request_guard.hpp"

namespace {

struct HostCase {
    std::string host;
    bool loopback_only; // served on loopback alone
    bool beyond;        // served beyond it, as 192.168.1.5 named avatar-box
};

const HostCase host_cases[] = {
    {"localhost:8765", true, true},
    {"[::1]", true, true},
    {"192.168.1.5:8765", false, true},
    {"192.168.1.5", false, true},
    {"AVATAR-BOX:8765", false, true},
    {"192.168.1.50", false, false}, // not a prefix of a name
    {"avatar-box.evil.example", false, false},
    {"192.168.1.5:http", false, false}, // a port is digits
    {"evil.example", false, false},
};

TEST(RequestGuard, HostsAndOriginsNameThisServer) {
    const kelvaro::Access beyond{.names = {"192.168.1.5", "avatar-box"}, .token = "t"};
    for (const auto& [host, loopback_only, served_beyond] : host_cases) {
        SCOPED_TRACE(host);
        EXPECT_EQ(kelvaro::is_served_host(host), loopback_only);
        EXPECT_EQ(kelvaro::is_served_host(host, beyond), served_beyond);
        EXPECT_EQ(kelvaro::is_served_origin("http://" + host, beyond), served_beyond);
    }
}

TEST(RequestGuard, BeyondLoopbackTheMachinesOwnAddressesAreNamed) {
    kelvaro::Settings settings;
    settings.host = "0.0.0.0";
    settings.token = "t";
    const kelvaro::Access access = kelvaro::access_for(settings);
    EXPECT_TRUE(kelvaro::is_served_host("127.0.0.1:8765", access));
    EXPECT_TRUE(std::ranges::find(access.names, "127.0.0.1") != access.names.end())
        << "every interface's address, loopback's among them";
    EXPECT_TRUE(std::ranges::find(access.names, "0.0.0.0") == access.names.end());
    EXPECT_EQ(access.token, "t");
}

} // namespace
