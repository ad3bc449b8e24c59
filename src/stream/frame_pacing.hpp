#pragma once
// The pacing every frame sender shares, the WebSocket one and the MJPEG one: send the latest frame,
// wait for the send, pause one frame interval (1/30 s by default), and again. One send in flight
// and no queue, so a slow client gets fewer frames, never older ones. Main thread.

#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/socket_base.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/system/error_code.hpp>

#include "avatar_state.hpp"

namespace kelvaro {

inline constexpr std::chrono::seconds send_deadline{5}; // a send still unfinished then closes it

// Expected failures (a client went away) come back as values instead of exceptions.
inline constexpr auto as_result = boost::asio::as_tuple(boost::asio::use_awaitable);

// Runs `send_frame(*connection, frame)`, an awaitable yielding an error code, once per cycle while
// a frame exists, pausing `pause` after each; ends at the first failed send. A send unfinished
// after send_deadline resets the connection, so a client that stops reading holds neither memory
// nor its sender.
template <typename Connection, typename SendFrame>
boost::asio::awaitable<void> pace_frames(std::shared_ptr<Connection> connection,
                                         SendFrame send_frame,
                                         std::chrono::nanoseconds pause_length) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer pause(executor);
    boost::asio::steady_timer deadline(executor);
    const std::weak_ptr<Connection> watched = connection;
    for (;;) {
        if (const FrameRecord frame = latest_frame()) {
            deadline.expires_after(send_deadline);
            deadline.async_wait([watched](boost::system::error_code error) {
                if (auto late = watched.lock(); late && !error) {
                    // A reset, not a close: a close would leave the kernel holding the megabytes
                    // of frames queued for this client, trying for minutes to deliver them, and
                    // the client would see no end until it read them all.
                    auto& stream = boost::beast::get_lowest_layer(*late);
                    boost::system::error_code ignored;
                    stream.socket().set_option(boost::asio::socket_base::linger(true, 0), ignored);
                    stream.close();
                }
            });
            const boost::system::error_code error = co_await send_frame(*connection, *frame);
            deadline.cancel();
            if (error)
                co_return;
        }
        pause.expires_after(pause_length);
        if (auto [error] = co_await pause.async_wait(as_result); error)
            co_return; // cancelled: the connection is going away
    }
}

} // namespace kelvaro
