#pragma once
// The server's open connections, main thread only: how many there are, against a cap, and which
// of them are waiting for a request, oldest first. At the cap, a newcomer takes the place of the
// connection that has waited longest for a request rather than being turned away, so connections
// that never send anything cannot lock others out; only connections that are being served count
// for good.

#include <cstddef>
#include <list>

#include <boost/beast/core/tcp_stream.hpp>

namespace kelvaro {

class ConnectionTable {
  public:
    explicit ConnectionTable(std::size_t capacity) : capacity_(capacity) {}
    ConnectionTable(const ConnectionTable&) = delete;
    ConnectionTable& operator=(const ConnectionTable&) = delete;

    class Entry;

    // Whether one more connection may come in, after closing the one that has waited longest for
    // a request if the table is full.
    [[nodiscard]] bool make_room();

    [[nodiscard]] std::size_t size() const { return size_; }

  private:
    std::size_t capacity_;
    std::size_t size_ = 0;
    std::list<Entry*> waiting_; // oldest first
};

// One connection's place in the table, for as long as it lives. Its stream must outlive it, or be
// marked as not waiting before it goes.
class ConnectionTable::Entry {
  public:
    Entry(ConnectionTable& table, boost::beast::tcp_stream& stream);
    ~Entry();
    Entry(const Entry&) = delete;
    Entry& operator=(const Entry&) = delete;

    // While waiting, the connection may be closed to make room for a newcomer.
    void set_waiting(bool waiting);

  private:
    friend class ConnectionTable;
    void evict();

    ConnectionTable& table_;
    boost::beast::tcp_stream& stream_;
    std::list<Entry*>::iterator place_; // in table_.waiting_ while waiting
    bool waiting_ = false;
    bool counted_ = true; // an evicted connection leaves the count at once
};

} // namespace kelvaro
