#include "services/live_reload.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/websocket.hpp>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/files.hpp"
#include "common/json_writer.hpp"
#include "common/utf8.hpp"

namespace quarlet {

namespace fs = std::filesystem;
namespace websocket = beast::websocket;
using asio::use_awaitable;
using tessel::platform::FolderChange;
using tessel::platform::FolderChangeKind;
using tessel::platform::FolderWatcher;
using tcp = asio::ip::tcp;

// ---------------------------------------------------------------- broadcast channel

struct LiveReloadSender::Channel {
    explicit Channel(std::size_t capacity) : slots(std::bit_ceil(std::max<std::size_t>(capacity, 1))) {}

    struct Slot {
        SharedText message;
        // Receivers that have yet to take it; the text is let go at zero, so
        // only messages someone still waits for stay in memory.
        std::size_t unread = 0;
    };

    Slot& slot(std::uint64_t sequence) { return slots[sequence & (slots.size() - 1)]; }
    std::uint64_t oldest_kept() const { return sent > slots.size() ? sent - slots.size() : 0; }

    std::mutex mutex;
    std::vector<Slot> slots;
    std::uint64_t sent = 0;  // messages sent so far: the next one's sequence number
    std::size_t receivers = 0;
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
    ++channel->receivers;
    return LiveReloadReceiver(channel, channel->sent, channel->next_receiver_id++);
}

std::size_t LiveReloadSender::capacity() const { return handle_->channel->slots.size(); }

LiveReloadReceiver::LiveReloadReceiver(std::shared_ptr<LiveReloadSender::Channel> channel, std::uint64_t next,
                                       std::uint64_t id)
    : channel_(std::move(channel)), next_(next), id_(id) {}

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
        for (auto sequence = std::max(next_, channel.oldest_kept()); sequence < channel.sent; ++sequence) {
            auto& slot = channel.slot(sequence);
            if (--slot.unread == 0) unread.push_back(std::move(slot.message));
        }
        --channel.receivers;
        std::erase_if(channel.waiting, [this](const auto& waiter) { return waiter.first == id_; });
    }
    channel_.reset();
}

LiveReloadReceiver::Received LiveReloadReceiver::try_receive() {
    auto& channel = *channel_;
    Received received;
    std::lock_guard lock(channel.mutex);
    const std::uint64_t oldest = channel.oldest_kept();
    if (next_ < oldest) {
        received.missed = oldest - next_;
        next_ = oldest;
    } else if (next_ == channel.sent) {
        received.closed = channel.closed;
    } else {
        auto& slot = channel.slot(next_++);
        received.message = slot.message;
        if (--slot.unread == 0) slot.message.reset();
    }
    return received;
}

bool LiveReloadReceiver::notify_on_send(const Wakeup& wake) {
    auto& channel = *channel_;
    std::lock_guard lock(channel.mutex);
    if (next_ != channel.sent || channel.closed) return false;
    const bool listed = std::any_of(channel.waiting.begin(), channel.waiting.end(),
                                    [this](const auto& waiter) { return waiter.first == id_; });
    if (!listed) channel.waiting.emplace_back(id_, wake);
    return true;
}

// ---------------------------------------------------------------- watch-event channel

WatchEventChannel::WatchEventChannel(Wakeup wake) : wake_(std::move(wake)) {}

bool WatchEventChannel::send(FolderChange change) {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return closed_ || !slot_; });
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

void forward_watch_event(WatchEventChannel& channel, tessel::Result<FolderChange> event) {
    if (!event) return;
    // Fails only when the task has gone; the change then has no one to go to.
    (void)channel.send(std::move(event).value());
}

// ---------------------------------------------------------------- shared pieces

LiveReload::LiveReload(ShutdownSignal& stop)
    : sender(channel_capacity), shutdown(&stop), tasks(std::make_shared<ConnectionRegistry>()) {}

std::string live_reload_url_path(std::string_view prefix, std::string_view relative) {
    std::string joined;
    joined.reserve(prefix.size() + 1 + relative.size());
    joined.append(prefix).append("/").append(relative);
    std::string path;
    path.reserve(joined.size());
    for (std::size_t i = 0; i < joined.size();) {
        if (joined.compare(i, 2, "//") == 0) {
            path.push_back('/');
            i += 2;
        } else {
            path.push_back(joined[i++]);
        }
    }
    return path;
}

std::string live_reload_message(std::string_view content, std::string_view path) {
    return "{\"content\":" + tessel::json::quote(content) + ",\"path\":" + tessel::json::quote(path) + "}";
}

namespace {

// Counts a task among those the process waits for at its end. The ticket
// goes before the registry it points into.
struct TaskTicket {
    std::shared_ptr<ConnectionRegistry> registry;
    ConnectionRegistry::Ticket ticket;
};

TaskTicket track(const LiveReload& live) { return TaskTicket{live.tasks, live.tasks->add()}; }

asio::awaitable<void> notify_at_stop(ShutdownSignal* shutdown, Wakeup wake) {
    co_await shutdown->wait();
    wake.notify();
}

// Wakes a task at the stop. `cancel` ends the wait when the task ends first;
// call it on the task's executor.
class StopNotice {
public:
    StopNotice(const asio::any_io_executor& executor, ShutdownSignal& shutdown, Wakeup wake)
        : signal_(std::make_shared<asio::cancellation_signal>()) {
        // The completion handler keeps the signal alive as long as the wait
        // may still use it.
        asio::co_spawn(executor, notify_at_stop(&shutdown, std::move(wake)),
                       asio::bind_cancellation_slot(signal_->slot(), [keep = signal_](std::exception_ptr) {}));
    }
    void cancel() { signal_->emit(asio::cancellation_type::terminal); }

private:
    std::shared_ptr<asio::cancellation_signal> signal_;
};

// ---------------------------------------------------------------- watch task

struct WatchedFolder {
    fs::path folder;  // canonical
    std::string prefix;
    LiveReloadSender sender;
    // Path as the watcher reported it, to the file's last-write time in
    // nanoseconds. Never pruned.
    std::unordered_map<std::string, std::int64_t> last_write;
};

// The watcher and its channel, let go in this order: the channel first, so
// that a watcher thread waiting to hand a change over gives up, then the
// watcher, whose thread then ends.
struct WatchResources {
    std::shared_ptr<WatchEventChannel> channel;
    std::unique_ptr<FolderWatcher> watcher;

    WatchResources(std::shared_ptr<WatchEventChannel> c, std::unique_ptr<FolderWatcher> w)
        : channel(std::move(c)), watcher(std::move(w)) {}
    WatchResources(WatchResources&&) noexcept = default;
    WatchResources& operator=(WatchResources&&) = delete;
    ~WatchResources() {
        if (channel) channel->close();
        watcher.reset();
    }
};

// The part of `path` below `folder`, comparing whole components.
std::optional<fs::path> path_below(const fs::path& path, const fs::path& folder) {
    auto part = path.begin();
    for (const auto& expected : folder) {
        if (part == path.end() || *part != expected) return std::nullopt;
        ++part;
    }
    fs::path rest;
    for (; part != path.end(); ++part) rest /= *part;
    return rest;
}

void send_saved_file(WatchedFolder& watched, const fs::path& path, bool record_time) {
    // Links are followed: a link to a regular file counts as one.
    const auto stamp = tessel::files::stamp_of(path);
    if (!stamp || !stamp->regular()) return;
    const std::int64_t last_write = stamp->modified_ns;
    if (record_time) {
        // Recorded before the checks below, so a file that fails one is not
        // looked at again for the same save.
        const auto [known, inserted] = watched.last_write.try_emplace(path.native(), last_write);
        if (!inserted) {
            if (known->second == last_write) return;
            known->second = last_write;
        }
    }
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return;
    // A file reached through a link that points outside is never sent.
    const auto relative = path_below(canonical, watched.folder);
    if (!relative) return;
    const std::string url_path = live_reload_url_path(watched.prefix, tessel::utf8::to_lossy(relative->native()));
    auto content = tessel::files::read_utf8_file(canonical);
    if (!content) return;
    (void)watched.sender.send(live_reload_message(*content, url_path));
}

void handle_change(WatchedFolder& watched, const FolderChange& change) {
    bool record_time = true;
    switch (change.kind) {
        case FolderChangeKind::modified:
            break;
        case FolderChangeKind::present:
            // Found in a new folder, perhaps while still being written: its
            // time is not recorded, so that the save's own close, when it
            // comes, is not taken for a repeat.
            record_time = false;
            break;
        default:
            return;
    }
    for (const auto& path : change.paths) send_saved_file(watched, path, record_time);
}

asio::awaitable<void> run_watch_task(WatchResources resources, Wakeup wake, WatchedFolder watched, LiveReload live,
                                     [[maybe_unused]] TaskTicket ticket) {
    const auto executor = co_await asio::this_coro::executor;
    StopNotice stop(executor, *live.shutdown, wake);
    // The stop is a latch: one that came while a change was handled is seen
    // here.
    while (!live.shutdown->triggered()) {
        if (auto change = resources.channel->try_receive()) {
            handle_change(watched, *change);
            // Other tasks of this worker get their turn between changes.
            co_await asio::post(executor, use_awaitable);
            continue;
        }
        co_await wake.wait();
    }
    stop.cancel();
}

// ---------------------------------------------------------------- "/ws"

// How long the closing handshake at the stop waits for the client's answer
// (also the limit for the opening answer to go out).
constexpr auto close_wait = std::chrono::seconds(1);

Response refuse(http::status status, std::string_view text) {
    return text_response(status, std::string(text), "text/plain; charset=utf-8");
}

struct SocketState {
    SocketState(LiveReloadSocket s, Wakeup w) : socket(std::move(s)), wake(std::move(w)) {}
    LiveReloadSocket socket;
    Wakeup wake;
    bool client_gone = false;
};

// Reads and drops what the client sends until it closes or its stream ends.
asio::awaitable<void> read_until_closed(std::shared_ptr<SocketState> state) {
    beast::flat_buffer buffer;
    for (;;) {
        error_code ec;
        co_await state->socket.async_read(buffer, asio::redirect_error(use_awaitable, ec));
        buffer.consume(buffer.size());
        // After any failure the stream is done: every later read fails too.
        if (ec) break;
    }
    state->client_gone = true;
    state->wake.notify();
}

asio::awaitable<void> take_over(tcp::socket socket, http::request<http::empty_body> request, http::fields headers,
                                LiveReloadReceiver receiver, LiveReload live, [[maybe_unused]] TaskTicket ticket) {
    LiveReloadSocket ws(std::move(socket));
    ws.set_option(websocket::stream_base::decorator([headers = std::move(headers)](websocket::response_type& answer) {
        // The handshake answer carries what the layers set, not Beast's own
        // product name.
        answer.erase(http::field::server);
        for (const auto& field : headers) answer.set(field.name_string(), field.value());
    }));
    ws.set_option(websocket::stream_base::timeout{close_wait, websocket::stream_base::none(), false});
    ws.auto_fragment(false);  // one message, one frame
    ws.text(true);
    error_code ec;
    co_await ws.async_accept(request, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    co_await run_live_reload_socket(std::move(ws), std::move(receiver), std::move(live));
}

bool contains_upgrade(std::string_view value) {
    if (!tessel::utf8::is_valid(value)) return false;
    std::string lower(value);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) {
        return static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    });
    return lower.find("upgrade") != std::string::npos;
}

// The first value of a header; nullopt when there is none.
std::optional<std::string_view> first_value(const http::fields& headers, http::field name) {
    const auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return std::string_view(it->value().data(), it->value().size());
}

}  // namespace

void watch_folder(asio::any_io_executor executor, fs::path folder, std::string prefix, LiveReload live) {
    Wakeup wake(executor);
    auto channel = std::make_shared<WatchEventChannel>(wake);
    auto watcher = FolderWatcher::start(folder, [channel](tessel::Result<FolderChange> event) {
        forward_watch_event(*channel, std::move(event));
    });
    if (!watcher) {
        std::fprintf(stderr, "%s\n", watcher.error().message.c_str());
        return;
    }
    WatchedFolder watched{std::move(folder), std::move(prefix), live.sender, {}};
    auto ticket = track(live);
    asio::co_spawn(executor,
                   run_watch_task(WatchResources(std::move(channel), std::move(*watcher)), std::move(wake),
                                  std::move(watched), std::move(live), std::move(ticket)),
                   asio::detached);
}

Response accept_live_reload(const Request& request, const LiveReload& live) {
    // Over HTTP/2 a WebSocket starts with an extended CONNECT.
    if (request.http2) return refuse(http::status::method_not_allowed, "Request method must be `CONNECT`");
    if (request.method != http::verb::get) return refuse(http::status::method_not_allowed, "Request method must be `GET`");
    const auto connection = first_value(request.headers, http::field::connection);
    if (!connection || !contains_upgrade(*connection)) {
        return refuse(http::status::bad_request, "Connection header did not include 'upgrade'");
    }
    const auto upgrade = first_value(request.headers, http::field::upgrade);
    if (!upgrade || !beast::iequals(*upgrade, "websocket")) {
        return refuse(http::status::bad_request, "`Upgrade` header did not include 'websocket'");
    }
    if (!first_value(request.headers, http::field::sec_websocket_key)) {
        return refuse(http::status::bad_request, "`Sec-WebSocket-Key` header missing");
    }
    const auto version = first_value(request.headers, http::field::sec_websocket_version);
    if (!version || *version != "13") {
        return refuse(http::status::bad_request, "`Sec-WebSocket-Version` header did not include '13'");
    }

    // Subscribed before the answer goes out: from here on nothing sent is
    // lost to this client.
    auto receiver = std::make_shared<LiveReloadReceiver>(live.sender.subscribe());
    Response response = empty_response(http::status::switching_protocols);
    response.upgrade = [receiver, live](tcp::socket socket, beast::flat_buffer, http::request<http::empty_body> req,
                                        http::fields headers) {
        // Bytes read past the request are dropped: a client sends nothing
        // before the answer, and what it sends is not used anyway.
        auto executor = socket.get_executor();
        asio::co_spawn(executor,
                       take_over(std::move(socket), std::move(req), std::move(headers), std::move(*receiver), live,
                                 track(live)),
                       asio::detached);
    };
    return response;
}

asio::awaitable<void> run_live_reload_socket(LiveReloadSocket socket, LiveReloadReceiver receiver, LiveReload live) {
    const auto executor = co_await asio::this_coro::executor;
    auto state = std::make_shared<SocketState>(std::move(socket), Wakeup(executor));
    StopNotice stop(executor, *live.shutdown, state->wake);
    asio::co_spawn(executor, read_until_closed(state), asio::detached);

    for (;;) {
        if (state->client_gone) break;
        // The stop is a latch: one that came during a send is seen here.
        if (live.shutdown->triggered()) {
            const websocket::close_reason without_payload;
            error_code ignored;
            co_await state->socket.async_close(without_payload, asio::redirect_error(use_awaitable, ignored));
            break;
        }
        const auto next = receiver.try_receive();
        if (next.message) {
            error_code ec;
            co_await state->socket.async_write(asio::buffer(*next.message), asio::redirect_error(use_awaitable, ec));
            if (ec) break;
            continue;
        }
        // Fell behind: go on at once with the oldest message still kept.
        if (next.missed > 0) continue;
        // Something came in the meantime: take it.
        if (!next.closed && !receiver.notify_on_send(state->wake)) continue;
        co_await state->wake.wait();
    }
    stop.cancel();
    // Ends the reader, should it still wait.
    error_code ignored;
    beast::get_lowest_layer(state->socket).close(ignored);
}

}  // namespace quarlet
