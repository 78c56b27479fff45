/*
 * Two hand-over points guarded by mutexes. The broadcast side is a ring of shared texts: a send
 * stores one text, counts the receivers that owe it a read and wakes those that were waiting,
 * while each receiver walks the ring with its own sequence number. A receiver that finds nothing
 * calls `notify_on_send`, and when that returns false it has to try again instead of sleeping. The
 * other side is a single place that blocks the sending thread until the task has emptied it or
 * closed the channel.
 */
#include "services/live_reload/channel.hpp"

#include <algorithm>
#include <bit>
#include <chrono>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quarlet {

using tessel::platform::FolderChange;

struct LiveReloadSender::Channel {
    // A power of two lets `slot` mask instead of divide: a capacity of 100 gives 128 slots, and 0
    // gives 1.
    explicit Channel(std::size_t capacity) : slots(std::bit_ceil(std::max<std::size_t>(capacity, 1))) {}

    struct Slot {
        SharedText message;
        // Receivers that have yet to take it; the text is let go at zero, so
        // only messages someone still waits for stay in memory.
        std::size_t unread = 0;
    };

    // With 128 slots, sequence 130 lands in slot 2, over sequence 2.
    Slot& slot(std::uint64_t sequence) { return slots[sequence & (slots.size() - 1)]; }
    // With 128 slots and 130 sent, sequences 2 to 129 are kept; up to 128 sent, the answer is 0.
    std::uint64_t oldest_kept() const { return sent > slots.size() ? sent - slots.size() : 0; }

    // Where each receiver stands and when it last took something.
    struct Position {
        std::uint64_t next = 0;
        std::chrono::steady_clock::time_point moved;
    };

    // Guards everything below except the size of `slots`, which is fixed at construction and read
    // without it.
    std::mutex mutex;
    std::vector<Slot> slots;
    std::uint64_t sent = 0;  // messages sent so far: the next one's sequence number
    std::size_t receivers = 0;
    std::unordered_map<std::uint64_t, Position> positions;  // by receiver id
    std::uint64_t next_receiver_id = 0;
    bool closed = false;
    // Receivers that found nothing to take, each woken once at the next send.
    std::vector<std::pair<std::uint64_t, Wakeup>> waiting;
};

// Shared by all copies of a sender; its end is the last sender's end.
struct LiveReloadSender::Handle {
    explicit Handle(std::shared_ptr<Channel> c) : channel(std::move(c)) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        std::vector<std::pair<std::uint64_t, Wakeup>> to_wake;
        {
            std::lock_guard lock(channel->mutex);
            channel->closed = true;
            to_wake.swap(channel->waiting);
        }
        // Notified after the lock is released, since a woken receiver takes the same mutex.
        for (const auto& waiter : to_wake) waiter.second.notify();
    }
    std::shared_ptr<Channel> channel;
};

LiveReloadSender::LiveReloadSender(std::size_t capacity)
    : handle_(std::make_shared<Handle>(std::make_shared<Channel>(capacity))) {}

bool LiveReloadSender::send(std::string message) const {
    Channel& channel = *handle_->channel;
    SharedText text = std::make_shared<const std::string>(std::move(message));
    SharedText overwritten;  // let go outside the lock
    std::vector<std::pair<std::uint64_t, Wakeup>> to_wake;
    {
        std::lock_guard lock(channel.mutex);
        if (channel.receivers == 0) return false;
        auto& slot = channel.slot(channel.sent);
        overwritten = std::exchange(slot.message, std::move(text));
        // Every current receiver stands at or before this sequence, so each owes one read; a count
        // left by the overwritten message no longer matters.
        slot.unread = channel.receivers;
        ++channel.sent;
        to_wake.swap(channel.waiting);
    }
    for (const auto& waiter : to_wake) waiter.second.notify();
    return true;
}

LiveReloadReceiver LiveReloadSender::subscribe() const {
    auto channel = handle_->channel;
    std::lock_guard lock(channel->mutex);
    // Counting the receiver and fixing its start happen under one lock, so it is counted in
    // exactly those sends it will read.
    ++channel->receivers;
    const std::uint64_t id = channel->next_receiver_id++;
    channel->positions[id] = {channel->sent, std::chrono::steady_clock::now()};
    return LiveReloadReceiver(channel, channel->sent, id);
}

std::size_t LiveReloadSender::capacity() const { return handle_->channel->slots.size(); }

std::uint64_t LiveReloadSender::lag_of_takers(std::chrono::steady_clock::duration within) const {
    Channel& channel = *handle_->channel;
    const auto now = std::chrono::steady_clock::now();
    std::uint64_t lag = 0;
    std::lock_guard lock(channel.mutex);
    for (const auto& [id, position] : channel.positions) {
        // The lag can exceed the ring: with 200 sent and a receiver at 50 it is 150, even with 128
        // slots. Without a recent taker the result stays 0.
        if (now - position.moved < within) lag = std::max(lag, channel.sent - position.next);
    }
    return lag;
}

LiveReloadReceiver::LiveReloadReceiver(std::shared_ptr<LiveReloadSender::Channel> channel, std::uint64_t next,
                                       std::uint64_t id)
    : channel_(std::move(channel)), next_(next), id_(id) {}

// The null channel left in `other` makes its destructor's `release` do nothing; the registration
// goes on under the same id.
LiveReloadReceiver::LiveReloadReceiver(LiveReloadReceiver&& other) noexcept
    : channel_(std::move(other.channel_)), next_(other.next_), id_(other.id_) {}

LiveReloadReceiver& LiveReloadReceiver::operator=(LiveReloadReceiver&& other) noexcept {
    if (this != &other) {
        release();
        channel_ = std::move(other.channel_);
        next_ = other.next_;
        id_ = other.id_;
    }
    return *this;
}

LiveReloadReceiver::~LiveReloadReceiver() { release(); }

void LiveReloadReceiver::release() {
    if (!channel_) return;
    auto& channel = *channel_;
    std::vector<SharedText> unread;  // let go outside the lock
    {
        std::lock_guard lock(channel.mutex);
        // Gives back the reads still owed, or these texts would stay until overwritten.
        // Overwritten sequences are skipped, because their slots now count for newer messages.
        for (auto sequence = std::max(next_, channel.oldest_kept()); sequence < channel.sent; ++sequence) {
            auto& slot = channel.slot(sequence);
            if (--slot.unread == 0) unread.push_back(std::move(slot.message));
        }
        --channel.receivers;
        channel.positions.erase(id_);
        std::erase_if(channel.waiting, [this](const auto& waiter) { return waiter.first == id_; });
    }
    // After the lock block, as this may destroy the channel together with its mutex.
    channel_.reset();
}

LiveReloadReceiver::Received LiveReloadReceiver::try_receive() {
    auto& channel = *channel_;
    Received received;
    std::lock_guard lock(channel.mutex);
    const std::uint64_t oldest = channel.oldest_kept();
    // Only moves forward and reports the loss, without a message: at 0 with 130 sent and 128
    // slots, `missed` is 2 and the next call takes sequence 2.
    if (next_ < oldest) {
        received.missed = oldest - next_;
        next_ = oldest;
    } else if (next_ == channel.sent) {
        // Reached only when caught up, so messages kept at closing are still delivered first.
        received.closed = channel.closed;
        return received;
    } else {
        auto& slot = channel.slot(next_++);
        received.message = slot.message;
        if (--slot.unread == 0) slot.message.reset();
    }
    channel.positions[id_] = {next_, std::chrono::steady_clock::now()};
    return received;
}

bool LiveReloadReceiver::notify_on_send(const Wakeup& wake) {
    auto& channel = *channel_;
    std::lock_guard lock(channel.mutex);
    // Checked under the lock that `send` takes, so no message can slip in between this check and
    // the listing.
    if (next_ != channel.sent || channel.closed) return false;
    // A receiver already listed keeps its earlier `Wakeup`. A send empties the list, so each
    // further wait needs a new call.
    const bool listed = std::any_of(channel.waiting.begin(), channel.waiting.end(),
                                    [this](const auto& waiter) { return waiter.first == id_; });
    if (!listed) channel.waiting.emplace_back(id_, wake);
    return true;
}

WatchEventChannel::WatchEventChannel(Wakeup wake) : wake_(std::move(wake)) {}

bool WatchEventChannel::send(FolderChange change) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return closed_ || !slot_; });
    // Tested before the place is filled: after closing, the change is dropped even if the place is
    // free.
    if (closed_) return false;
    slot_ = std::move(change);
    // Under the lock: once `close` has returned, nothing more reaches the
    // task's executor from this thread.
    wake_.notify();
    return true;
}

std::optional<FolderChange> WatchEventChannel::try_receive() {
    std::optional<FolderChange> change;
    {
        std::lock_guard lock(mutex_);
        change.swap(slot_);
    }
    // Wakes a `send` waiting for the place, which the swap has just emptied.
    if (change) room_.notify_one();
    return change;
}

void WatchEventChannel::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
    }
    room_.notify_all();
}

}  // namespace quarlet
