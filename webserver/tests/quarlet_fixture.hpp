/*
 * Starts a quarlet process for a test and talks to it over HTTP. RunningQuarlet writes
 * webconfig.toml through make_config, launches the binary on that folder and returns from its
 * constructor only once the expected line is printed, so requests can follow directly. The port is
 * settled first, because the configuration, the awaited line and the clients must all use the same
 * number. KeptConnection takes that number and sends its requests in sequence.
 */
#pragma once

// Runs the real quarlet binary on a free port with a configuration written
// for the test, and waits for its serving line.

#include <signal.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "test_support/child_process.hpp"
#include "test_support/http_client.hpp"
#include "test_support/temp_dir.hpp"

namespace quarlet::testing {

using tessel::testing::ChildProcess;
using tessel::testing::LaunchOptions;

struct QuarletOptions {
    std::vector<std::string> args = {"-v"};
    // A NO_COLOR entry given here wins, since the constructor adds its own with emplace.
    std::map<std::string, std::optional<std::string>> env;
    std::uint16_t port = 0;  // 0: a free one
};

// webconfig.toml with the given upstream address and port; `rest` follows the
// two keys (further [server] keys, then route and header tables).
inline std::string make_config(std::uint16_t port, const std::string& address = "", const std::string& rest = "") {
    // Both values go in without TOML escaping, so a quote or backslash in the address would change
    // the file's meaning. Port 8080 with no address gives the lines [server], address = "" and
    // port = 8080.
    return "[server]\naddress = \"" + address + "\"\nport = " + std::to_string(port) + "\n" + rest;
}

class RunningQuarlet {
public:
    RunningQuarlet(const std::filesystem::path& root, const std::string& address = "", const std::string& rest = "",
                   QuarletOptions options = {})
        : port_(options.port != 0 ? options.port : tessel::testing::free_port()) {
        tessel::testing::write_file(root / "webconfig.toml", make_config(port_, address, rest));
        LaunchOptions launch;
        launch.argv = {QUARLET_EXE, "-r", root.string()};
        for (auto& a : options.args) launch.argv.push_back(a);
        launch.env = std::move(options.env);
        launch.env.emplace("NO_COLOR", "1");
        child_ = std::make_unique<ChildProcess>(launch);
        const std::string serving = "Serving at http://localhost:" + std::to_string(port_);
        // The whole line must match: a substring test for port 808 would accept a line for port
        // 8080. If the constructor throws, child_ is already set and is destroyed with the other
        // members.
        if (!child_->wait_for_stdout_line([&](const std::string& l) { return l == serving; })) {
            throw std::runtime_error("quarlet did not start: " + child_->stderr_text());
        }
    }

    std::uint16_t port() const { return port_; }
    ChildProcess& process() { return *child_; }

    // Waits for a line of standard output that contains `text`.
    bool saw_line(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
        return child_->wait_for_stdout_line([&](const std::string& l) { return l.find(text) != std::string::npos; },
                                            timeout)
            .has_value();
    }

    // The result is optional, so a test that compares it with 0 fails on an empty result as well
    // as on another exit code.
    std::optional<int> stop(int signal_number = SIGINT) {
        child_->send_signal(signal_number);
        return child_->wait_exit(std::chrono::seconds(15));
    }

private:
    std::uint16_t port_;
    std::unique_ptr<ChildProcess> child_;
};

// Requests one after the other on one kept connection.
class KeptConnection {
public:
    explicit KeptConnection(std::uint16_t port) : stream_(context_) {
        stream_.connect(boost::asio::ip::tcp::resolver(context_).resolve("localhost", std::to_string(port)));
    }
    boost::beast::http::response<boost::beast::http::string_body> exchange(
        boost::beast::http::verb method, const std::string& target, const std::string& body = {},
        const std::vector<std::pair<std::string, std::string>>& headers = {}) {
        namespace http = boost::beast::http;
        http::request<http::string_body> request(method, target, 11);
        request.set(http::field::host, "localhost");
        for (const auto& [name, value] : headers) request.set(name, value);
        request.body() = body;
        // prepare_payload sets Content-Length, which tells the server where the body ends on a
        // connection that stays open.
        if (method != http::verb::get) request.prepare_payload();
        http::write(stream_, request);
        http::response<http::string_body> response;
        http::read(stream_, buffer_, response);
        return response;
    }

private:
    // Declared before stream_, which is built on it and must be destroyed first.
    boost::asio::io_context context_;
    boost::beast::tcp_stream stream_;
    // Kept between exchanges, because a read may take in bytes beyond the response it returns.
    boost::beast::flat_buffer buffer_;
};

}  // namespace quarlet::testing
