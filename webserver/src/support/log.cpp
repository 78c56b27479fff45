/*
 * Turns log events into text lines and passes them to standard output through one background
 * writer. init() reads the environment, builds the filter and publishes it through an atomic
 * pointer; until then events are dropped. write_event() formats a line and either adds it to the
 * calling thread's batch, which a deferred function hands over later, or appends it to the writer
 * at once. The writer queues text under a mutex and writes it with the mutex released, so a
 * logging thread waits for the output itself just when the queue is full or when it asks for a
 * flush.
 */
#include "support/log.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <functional>
#include <iterator>
#include <memory>
#include <thread>

#include "common/text.hpp"
#include "common/utf8.hpp"
#include "platform/clock.hpp"
#include "platform/files.hpp"

namespace quarlet::log {
namespace {

constexpr std::string_view env_name = "QUARLET_LOG";

// Ignores case, so "INFO" and "info" give the same level, but not blanks: parse_filter() trims
// first. No value means an unknown name.
std::optional<Level> parse_level(std::string_view text) {
    std::string lower(text);
    // The lambda takes unsigned char because std::tolower is undefined for the negative values a
    // plain char can hold.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "trace") return Level::trace;
    if (lower == "debug") return Level::debug;
    if (lower == "info") return Level::info;
    if (lower == "warn") return Level::warn;
    if (lower == "error") return Level::error;
    if (lower == "off") return Level::off;
    return std::nullopt;
}

// Writes batches from a background thread, so that the request log of a busy
// server costs one system call per batch instead of one per line.
class OutputWriter {
public:
    OutputWriter() : thread_([this] { run(); }) {}
    // Lines already queued are still written: run() returns only once pending_ is empty, and
    // join() waits for that.
    ~OutputWriter() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            sleeping_ = false;
        }
        wake_.notify_all();
        thread_.join();
    }

    // The text of one call stays in one piece, so lines of different threads do not mix. The limit
    // is checked before the text is added, so the queue can pass max_pending by part of one text.
    void append(std::string_view text) {
        std::unique_lock lock(mutex_);
        // Back-pressure when the reader of standard output falls far behind.
        if (pending_.size() >= max_pending) drained_.wait(lock, [&] { return pending_.size() < max_pending; });
        pending_.append(text);
        // Counts calls, not bytes; flush() compares it with written_.
        ++appended_;
        // Only a sleeping writer needs a wake-up call; a busy one comes back
        // for the next batch by itself.
        const bool wake = sleeping_;
        sleeping_ = false;
        lock.unlock();
        if (wake) wake_.notify_one();
    }

    // Waits for the appends counted at this moment, so lines that other threads keep adding do not
    // prolong the wait. written_ advances after a failed write too, so a broken output does not
    // block the caller for good.
    void flush() {
        std::unique_lock lock(mutex_);
        const std::uint64_t target = appended_;
        drained_.wait(lock, [&] { return written_ >= target; });
    }

private:
    static constexpr std::size_t max_pending = 8 << 20;
    static constexpr auto linger = std::chrono::milliseconds(1);

    void run() {
        std::string batch;
        std::unique_lock lock(mutex_);
        for (;;) {
            if (pending_.empty() && !stopping_) {
                // Lines that come soon after a batch are picked up without a
                // wake-up call; only a writer that found nothing sleeps
                // until it is woken.
                wake_.wait_for(lock, linger, [&] { return stopping_; });
                // The loop copes with spurious wake-ups: the writer goes on when there is text or
                // when it must stop. sleeping_ is set again before each wait because append()
                // clears it.
                while (pending_.empty() && !stopping_) {
                    sleeping_ = true;
                    wake_.wait(lock);
                }
                sleeping_ = false;
            }
            if (pending_.empty() && stopping_) return;
            // pending_ receives the emptied batch and its memory, so other threads can append
            // while this batch is written without the mutex.
            batch.swap(pending_);
            // Read under the same lock as the swap, so it covers exactly the appends in this batch
            // and the ones before it.
            const std::uint64_t upto = appended_;
            lock.unlock();
            write_all(batch);
            batch.clear();
            lock.lock();
            written_ = upto;
            // Wakes both kinds of waiter: append() held back by a full queue and flush() waiting
            // for written_.
            drained_.notify_all();
        }
    }

    static void write_all(std::string_view data) {
        // A closed or broken standard output drops the lines.
        (void)tessel::files::write_standard_output(data);
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable drained_;
    std::string pending_;
    std::uint64_t appended_ = 0;
    std::uint64_t written_ = 0;
    bool stopping_ = false;
    bool sleeping_ = false;
    // Declared last: members are built in declaration order, and run() uses the others as soon as
    // the thread starts.
    std::thread thread_;
};

struct State {
    Filter filter;
    bool colour = true;
};

// Null until init() has run. The release store there pairs with the acquire loads in enabled() and
// write_event(), so a thread that sees the pointer also sees the finished filter.
std::atomic<State*> g_state{nullptr};

// Built on first use, which starts the thread; its destruction at normal program exit writes out
// what is still queued.
OutputWriter& writer() {
    static OutputWriter instance;
    return instance;
}

// The shorter names carry a leading space, so all are five characters wide and the targets line
// up.
std::string_view level_text(Level level) {
    switch (level) {
        case Level::trace: return "TRACE";
        case Level::debug: return "DEBUG";
        case Level::info: return " INFO";
        case Level::warn: return " WARN";
        case Level::error: return "ERROR";
        case Level::off: break;
    }
    return "";
}

std::string_view level_colour(Level level) {
    switch (level) {
        case Level::trace: return "\x1b[35m";
        case Level::debug: return "\x1b[34m";
        case Level::info: return "\x1b[32m";
        case Level::warn: return "\x1b[33m";
        case Level::error: return "\x1b[31m";
        case Level::off: break;
    }
    return "";
}

// Appends "2026-12-17T04:09:20.123456Z"; the part up to the seconds is
// formatted once a second per thread.
void append_timestamp(fmt::memory_buffer& out) {
    thread_local std::time_t cached_second = -1;
    thread_local char prefix[32];
    const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    const std::time_t second = static_cast<std::time_t>(micros / 1'000'000);
    if (second != cached_second) {
        const std::tm tm = tessel::platform::utc_calendar(second);
        fmt::format_to_n(prefix, sizeof prefix - 1, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                         tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
        prefix[19] = '\0';
        cached_second = second;
    }
    out.append(std::string_view(prefix, 19));
    char fraction[] = ".000000Z";
    auto rest = static_cast<unsigned>(micros % 1'000'000);
    // Fills the digits from the right and keeps leading zeros: 42 microseconds give ".000042Z".
    for (int i = 6; i >= 1; --i, rest /= 10) fraction[i] = static_cast<char>('0' + rest % 10);
    out.append(std::string_view(fraction, 8));
}

void append_line(fmt::memory_buffer& out, Level level, std::string_view target, std::string_view message,
                 bool colour) {
    const auto add = [&out](std::string_view text) { out.append(text); };
    if (colour) add("\x1b[2m");
    append_timestamp(out);
    if (colour) {
        add("\x1b[0m ");
        add(level_colour(level));
        add(level_text(level));
        add("\x1b[0m \x1b[2m");
        add(target);
        add("\x1b[0m\x1b[2m:\x1b[0m ");
    } else {
        add(" ");
        add(level_text(level));
        add(" ");
        add(target);
        add(": ");
    }
    add(message);
}

// Lines of a worker thread wait in a buffer of its own until the worker
// has finished what is ready to run, and then go to the writer together:
// one lock of the writer per batch rather than per line.
struct ThreadBatch {
    // write_event() calls this without a check, so it must hold a function.
    std::function<void(std::function<void()>)> defer;
    fmt::memory_buffer text;
    bool flush_planned = false;

    void flush() {
        // Cleared even when there is no text, so that the next line plans a new flush.
        flush_planned = false;
        if (text.size() == 0) return;
        writer().append(std::string_view(text.data(), text.size()));
        text.clear();
        // A burst's buffer is not kept.
        if (text.capacity() > 64 * 1024) text = fmt::memory_buffer();
    }
    // Lines still waiting when the thread ends are written then.
    ~ThreadBatch() { flush(); }
};

// Null on threads that did not ask for batching; their lines go to the writer one by one.
thread_local std::unique_ptr<ThreadBatch> thread_batch;

}  // namespace

// The longest directive target that is a prefix of `target` decides, and the later one wins a tie.
// With "info,webserver=warn,webserver::api=debug", a debug event of webserver::api is shown and an
// info event of webserver::db is not. Without a match the last default level applies; without a
// default the event is hidden.
bool Filter::enabled(Level level, std::string_view target) const {
    if (show_nothing || level == Level::off) return false;
    const Directive* best = nullptr;
    const Directive* fallback = nullptr;
    for (const auto& d : directives) {
        if (d.target.empty()) {
            fallback = &d;
        } else if (target.starts_with(d.target) && (best == nullptr || d.target.size() >= best->target.size())) {
            best = &d;
        }
    }
    const Directive* chosen = best != nullptr ? best : fallback;
    if (chosen == nullptr) return false;
    return chosen->level != Level::off && level >= chosen->level;
}

tessel::Result<Filter> parse_filter(std::string_view text) {
    Filter filter;
    std::size_t start = 0;
    // A comma at the very end leaves start equal to the size, which gives one more, empty piece
    // that is skipped. Without a further comma start becomes size + 1 and the loop ends.
    while (start <= text.size()) {
        std::size_t comma = text.find(',', start);
        if (comma == std::string_view::npos) comma = text.size();
        const std::string directive(tessel::trim(text.substr(start, comma - start), " \t\r\n"));
        start = comma + 1;
        if (directive.empty()) continue;
        // The first '=' splits, so a second one lands in the level and makes it unknown:
        // "a=b=info" is an error.
        const auto eq = directive.find('=');
        if (eq == std::string::npos) {
            const auto level = parse_level(directive);
            if (!level) return tessel::Error(fmt::format("invalid filter directive `{}`: unknown level", directive));
            filter.directives.push_back({"", *level});
            continue;
        }
        const std::string target(tessel::trim(std::string_view(directive).substr(0, eq), " \t\r\n"));
        const std::string level_part(tessel::trim(std::string_view(directive).substr(eq + 1), " \t\r\n"));
        if (target.empty()) return tessel::Error(fmt::format("invalid filter directive `{}`: empty target", directive));
        const auto level = parse_level(level_part);
        if (!level) return tessel::Error(fmt::format("invalid filter directive `{}`: unknown level", directive));
        filter.directives.push_back({target, *level});
    }
    // An empty text, or one of commas and blanks, means info for all targets.
    if (filter.directives.empty()) filter.directives.push_back({"", Level::info});
    return filter;
}

std::string format_line(Level level, std::string_view target, std::string_view message, bool colour) {
    fmt::memory_buffer line;
    append_line(line, level, target, message, colour);
    return fmt::to_string(line);
}

void init() {
    if (g_state.load() != nullptr) return;
    auto* state = new State();  // lives for the whole process
    const char* no_colour = std::getenv("NO_COLOR");
    state->colour = !(no_colour != nullptr && *no_colour != '\0');
    state->filter.directives.push_back({"", Level::info});
    if (const char* raw = std::getenv(std::string(env_name).c_str()); raw != nullptr) {
        // Two kinds of bad value end differently: invalid UTF-8 keeps the info default set above,
        // while a filter that does not parse hides all events.
        if (!tessel::utf8::is_valid(raw)) {
            std::fprintf(stderr, "warning: %s is not valid UTF-8; using the default filter (info)\n",
                         std::string(env_name).c_str());
        } else {
            auto parsed = parse_filter(raw);
            if (parsed) {
                state->filter = std::move(*parsed);
            } else {
                std::fprintf(stderr, "warning: ignoring %s: %s; no events will be shown\n",
                             std::string(env_name).c_str(), parsed.error().message.c_str());
                state->filter.show_nothing = true;
            }
        }
    }
    g_state.store(state, std::memory_order_release);
}

bool enabled(Level level, std::string_view target) {
    const State* s = g_state.load(std::memory_order_acquire);
    return s != nullptr && s->filter.enabled(level, target);
}

// Does not look at the filter; event() asks enabled() first.
void write_event(Level level, std::string_view target, std::string_view message) {
    const State* s = g_state.load(std::memory_order_acquire);
    if (s == nullptr) return;
    if (ThreadBatch* batch = thread_batch.get()) {
        append_line(batch->text, level, target, message, s->colour);
        batch->text.push_back('\n');
        if (!batch->flush_planned) {
            // Set before the call, because a `defer` that runs its function at once clears the
            // flag again; set afterwards, it would stay true and no later flush would be planned.
            batch->flush_planned = true;
            batch->defer([batch] { batch->flush(); });
        }
        return;
    }
    // Kept per thread, so its memory is reused from line to line.
    thread_local fmt::memory_buffer line;
    line.clear();
    append_line(line, level, target, message, s->colour);
    line.push_back('\n');
    writer().append(std::string_view(line.data(), line.size()));
}

void batch_lines_on_this_thread(std::function<void(std::function<void()>)> defer) {
    thread_batch = std::make_unique<ThreadBatch>();
    thread_batch->defer = std::move(defer);
}

// Needs neither the filter nor init(). The line end is added first so that text and line end reach
// the queue in one append.
void print_line(std::string_view line) {
    std::string text(line);
    text.push_back('\n');
    writer().append(text);
}

void flush() { writer().flush(); }

}  // namespace quarlet::log
