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

// How often a viewer that has just come looks for the frame drawn for it.
inline constexpr std::chrono::milliseconds first_frame_poll{2};
// How long it waits for one at most, before it takes what there is.
inline constexpr std::chrono::seconds first_frame_patience{2};

// The frame a viewer that comes now starts with. The latest, if its drawing began at most one
// frame `interval` before the viewer came, or if drawing has ended. Otherwise the render loop was
// paused for want of viewers (or is far behind): the next frame drawn, for which the viewer's
// Watching has woken it, waited for up to first_frame_patience; then the latest, or null if there
// is none.
inline boost::asio::awaitable<FrameRecord> first_frame(std::chrono::nanoseconds interval) {
    const auto arrival = std::chrono::steady_clock::now();
    boost::asio::steady_timer poll(co_await boost::asio::this_coro::executor);
    for (;;) {
        FrameRecord frame = latest_frame();
        if ((frame && frame->drawn_at + interval >= arrival) ||
            render_status.snapshot().state != RenderState::drawing ||
            std::chrono::steady_clock::now() - arrival > first_frame_patience)
            co_return frame;
        poll.expires_after(first_frame_poll);
        if (auto [error] = co_await poll.async_wait(as_result); error)
            co_return nullptr;
    }
}

// Runs `send_frame(*connection, frame)`, an awaitable yielding an error code, once per cycle while
// a frame exists, pausing `pause` after each; ends at the first failed send. A send unfinished
// after send_deadline resets the connection, so a client that stops reading holds neither memory
// nor its sender. The sender is in the audience all along, so frames are drawn for it.
template <typename Connection, typename SendFrame>
boost::asio::awaitable<void> pace_frames(std::shared_ptr<Connection> connection,
                                         SendFrame send_frame,
                                         std::chrono::nanoseconds pause_length) {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer pause(executor);
    boost::asio::steady_timer deadline(executor);
    const std::weak_ptr<Connection> watched = connection;
    const Watching watching;
    FrameRecord frame = co_await first_frame(pause_length);
    for (;; frame = latest_frame()) {
        if (frame) {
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
