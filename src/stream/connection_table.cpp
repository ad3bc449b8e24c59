/*
 * Keeps the connection count against a cap and a list of waiting entries, oldest first; when full,
 * make_room evicts the longest waiter, and counted_ ensures each entry leaves the count only once,
 * by eviction or destruction.
 */
#include "stream/connection_table.hpp"

namespace kelvaro {

bool ConnectionTable::make_room() {
    if (size_ < capacity_)
        return true;
    if (waiting_.empty())
        return false;
    // Eviction drops size_ at once, so the newcomer's Entry fits under the cap.
    waiting_.front()->evict();
    return true;
}

ConnectionTable::Entry::Entry(ConnectionTable& table, boost::beast::tcp_stream& stream)
    : table_(table), stream_(stream) {
    ++table_.size_;
}

ConnectionTable::Entry::~Entry() {
    set_waiting(false);
    if (counted_)
        --table_.size_;
}

void ConnectionTable::Entry::set_waiting(bool waiting) {
    // An evicted entry never rejoins the waiting list.
    if (waiting == waiting_ || !counted_)
        return;
    waiting_ = waiting;
    if (waiting)
        place_ = table_.waiting_.insert(table_.waiting_.end(), this);
    else
        table_.waiting_.erase(place_);
}

// The pending read fails, and the connection's coroutine ends and destroys this entry.
void ConnectionTable::Entry::evict() {
    set_waiting(false);
    counted_ = false;
    --table_.size_;
    stream_.close();
}

} // namespace kelvaro
