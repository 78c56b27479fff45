#pragma once

// Routes a request path to a service by pattern and method, not by the order
// of registration. A pattern is a leading "/" and segments: literal text,
// "{name}" for exactly one non-empty segment, or "{*name}" for the rest of
// the path (last segment only). Literal segments win over "{name}", which
// wins over "{*name}".

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"
#include "http/message.hpp"

namespace quarlet {

class Router {
public:
    Router();
    ~Router();
    Router(Router&&) noexcept;
    Router& operator=(Router&&) noexcept;

    // Registers `service` for one method (GET also answers HEAD), or for all
    // methods when `method` is nullopt. Fails for a malformed pattern or one
    // that conflicts with an earlier registration.
    tessel::Status add(std::string_view pattern, std::optional<http::verb> method, Service service);

    // Serves `prefix` and every path below it, for all methods.
    tessel::Status mount(std::string_view prefix, Service service);

    struct Match {
        enum class Kind { found, method_not_allowed, not_found } kind = Kind::not_found;
        const Service* service = nullptr;
        std::string allow;  // for method_not_allowed: the methods the route serves
    };
    Match match(std::string_view path, http::verb method) const;

private:
    struct Endpoint;
    struct Node;
    tessel::Status insert(std::string_view pattern, std::string_view shown_pattern, std::optional<http::verb> method,
                          Service service);
    std::unique_ptr<Node> root_;
};

}  // namespace quarlet
