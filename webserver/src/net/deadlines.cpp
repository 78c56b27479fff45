/*
 * Entries link themselves into a list owned by their io_context's Deadlines, and setting a limit
 * only writes a time and starts the shared timer if it rests. Each tick sweeps the whole list,
 * closes the sockets that are due and arms the next tick only while some limit is still ahead.
 * There is no lock, so everything must run on the worker's thread.
 */
#include "net/deadlines.hpp"

#include <boost/asio/post.hpp>

namespace quarlet {

boost::asio::execution_context::id Deadlines::id;

Deadlines::Deadlines(boost::asio::execution_context& context)
    : boost::asio::execution_context::service(context),
      timer_(static_cast<boost::asio::io_context&>(context)) {}

Deadlines::Entry::Entry(boost::asio::ip::tcp::socket& socket)
    : owner_(&boost::asio::use_service<Deadlines>(
          boost::asio::query(socket.get_executor(), boost::asio::execution::context))),
      socket_(&socket) {
    owner_->add(*this);
}

Deadlines::Entry::~Entry() { owner_->remove(*this); }

void Deadlines::Entry::expires_after(Clock::duration limit) {
    at_ = Clock::now() + limit;
    // A running tick will see the new time anyway. A 60 s limit set 200 ms before a sweep is still
    // pending at 59.7 s and closes the socket at about 60.2 s.
    if (!owner_->ticking_) owner_->arm();
}

void Deadlines::shutdown() {
    shut_down_ = true;
    timer_.cancel();
}

void Deadlines::add(Entry& e) {
    e.next_ = first_;
    if (first_ != nullptr) first_->prev_ = &e;
    first_ = &e;
}

void Deadlines::remove(Entry& e) {
    if (e.prev_ != nullptr) {
        e.prev_->next_ = e.next_;
    } else {
        first_ = e.next_;
    }
    if (e.next_ != nullptr) e.next_->prev_ = e.prev_;
    e.prev_ = e.next_ = nullptr;
}

void Deadlines::arm() {
    if (shut_down_) return;
    ticking_ = true;
    timer_.expires_after(tick);
    timer_.async_wait([this](const boost::system::error_code& ec) {
        // Cleared before the sweep, which may arm the next tick; clearing it afterwards would hide
        // that tick and let a second wait replace it.
        ticking_ = false;
        if (ec || shut_down_) return;
        sweep();
    });
}

void Deadlines::sweep() {
    const auto now = Clock::now();
    bool pending = false;
    for (Entry* e = first_; e != nullptr; e = e->next_) {
        if (e->at_ == Clock::time_point::max()) continue;
        if (e->at_ > now) {
            pending = true;
            continue;
        }
        // Closing ends whatever the connection waits for, now or next.
        e->at_ = Clock::time_point::max();
        e->expired_ = true;
        boost::system::error_code ignored;
        e->socket_->close(ignored);
    }
    // Nothing is timed: the timer rests until a limit is set again.
    if (pending) arm();
}

}  // namespace quarlet
