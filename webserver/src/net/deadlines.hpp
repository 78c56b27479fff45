#pragma once

// Coarse time limits for many connections of one worker. A connection notes
// when its current wait must end; one timer per worker looks over all of
// them every so often and closes the sockets whose time is up. A read or a
// write therefore costs no timer of its own (arming and cancelling a timer
// per operation was a good part of the cost of a small request), and a
// limit ends within one tick after it is due.

#include <boost/asio/execution_context.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>

namespace quarlet {

class Deadlines : public boost::asio::execution_context::service {
public:
    using Clock = std::chrono::steady_clock;
    using key_type = Deadlines;
    static boost::asio::execution_context::id id;

    // How often the limits are looked at: a limit ends a wait up to this
    // much late.
    static constexpr auto tick = std::chrono::milliseconds(500);

    // One socket's limit. Lives in the connection and is registered with
    // the worker's Deadlines for as long as the connection lives; used only
    // on that worker's thread.
    class Entry {
    public:
        // The socket must belong to an io_context.
        explicit Entry(boost::asio::ip::tcp::socket& socket);
        ~Entry();
        Entry(const Entry&) = delete;
        Entry& operator=(const Entry&) = delete;

        // The socket is closed when the current wait has not ended `limit`
        // from now.
        void expires_after(Clock::duration limit);
        void expires_never() { at_ = Clock::time_point::max(); }
        // Whether the socket was closed because its time was up.
        bool expired() const { return expired_; }

    private:
        friend class Deadlines;
        Deadlines* owner_;
        boost::asio::ip::tcp::socket* socket_;
        Clock::time_point at_ = Clock::time_point::max();
        bool expired_ = false;
        Entry* prev_ = nullptr;
        Entry* next_ = nullptr;
    };

    explicit Deadlines(boost::asio::execution_context& context);

private:
    void shutdown() override;
    void add(Entry& e);
    void remove(Entry& e);
    void arm();
    void sweep();

    boost::asio::steady_timer timer_;
    Entry* first_ = nullptr;
    bool ticking_ = false;
    bool shut_down_ = false;
};

}  // namespace quarlet
