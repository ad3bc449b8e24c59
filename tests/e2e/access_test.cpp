// The built program with an access token: every request, plain HTTP or a WebSocket upgrade, shows
// it in the query, in an Authorization header or in the cookie the viewer page sets, or is answered
// 401.

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/raw_websocket.hpp"
#include "support/server_process.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;

struct TokenCase {
    std::string name;
    std::string request_line_and_headers; // the header without its blank line
    std::string status_line;
};

// `host`: the Host header, and the end of the connection after the answer.
std::vector<TokenCase> token_cases(const std::string& host) {
    return {
        {"no token", "GET /frame.jpg HTTP/1.1\r\n" + host, "HTTP/1.1 401 Unauthorized"},
        {"a wrong token", "GET /frame.jpg?token=wrong HTTP/1.1\r\n" + host,
         "HTTP/1.1 401 Unauthorized"},
        {"the token with a letter more", "GET /frame.jpg?token=s3cret-1x HTTP/1.1\r\n" + host,
         "HTTP/1.1 401 Unauthorized"},
        {"the token in the query", "GET /frame.jpg?token=s3cret-1 HTTP/1.1\r\n" + host,
         "HTTP/1.1 200 OK"},
        {"the token among other query items", "GET /?bare&token=s3cret-1 HTTP/1.1\r\n" + host,
         "HTTP/1.1 200 OK"},
        {"the token as a bearer",
         "GET /frame.jpg HTTP/1.1\r\n" + host + "Authorization: Bearer s3cret-1\r\n",
         "HTTP/1.1 200 OK"},
        {"the token in the viewer's cookie",
         "GET /viewer.js HTTP/1.1\r\n" + host + "Cookie: theme=dark; kelvaro_token=s3cret-1\r\n",
         "HTTP/1.1 200 OK"},
        {"the health report without it", "GET /health HTTP/1.1\r\n" + host,
         "HTTP/1.1 401 Unauthorized"},
    };
}

TEST(Access, WithATokenEveryRequestMustShowIt) {
    test::ServerProcess server(KELVARO_BINARY, {.environment = {{"KELVARO_TOKEN", "s3cret-1"}}});
    ASSERT_NE(server.port(), 0);
    const std::string host =
        "Host: localhost:" + std::to_string(server.port()) + "\r\nConnection: close\r\n";
    EXPECT_THROW(test::WsClient(server.port(), "/", 2s), boost::system::system_error);
    test::WsClient with_token(server.port(), "/?token=s3cret-1");
    EXPECT_NO_THROW((void)with_token.read()); // and a frame exists for /frame.jpg from now on

    for (const auto& [name, request, status_line] : token_cases(host)) {
        SCOPED_TRACE(name);
        test::RawConnection connection(server.port());
        connection.send(request + "\r\n");
        const std::string answer = connection.read_to_end(5s);
        EXPECT_EQ(answer.substr(0, answer.find("\r\n")), status_line);
        if (status_line.find("401") != std::string::npos) {
            EXPECT_NE(answer.find("WWW-Authenticate: Bearer"), std::string::npos);
        }
    }

    // The viewer page hands its token on to its own requests.
    test::RawConnection page(server.port());
    page.send("GET /?token=s3cret-1 HTTP/1.1\r\n" + host + "\r\n");
    EXPECT_NE(page.read_to_end(5s).find(
                  "Set-Cookie: kelvaro_token=s3cret-1; Path=/; HttpOnly; SameSite=Strict"),
              std::string::npos);
}

} // namespace
