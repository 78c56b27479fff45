/*
 * Keeps routes as a tree with one level per path segment and walks it to find the service for a
 * request. add and mount both go through insert, which finds or creates a node for each segment
 * and puts the service in the last node's endpoint. match walks the tree by path alone and asks
 * the endpoint about the method afterwards. It returns pointers into the tree, so routes must all
 * be added before matching starts, and the router must outlive its matches.
 */
#include "routing/router.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quarlet {

// What is registered at one node. insert never lets any_method and by_method both be filled, so an
// endpoint serves either all methods or a list.
struct Router::Endpoint {
    std::string pattern;
    std::optional<Service> any_method;
    std::vector<std::pair<http::verb, Service>> by_method;

    const Service* find(http::verb method) const {
        for (const auto& [m, s] : by_method) {
            if (m == method) return &s;
        }
        // HEAD falls back to GET's service only here, after the loop above found none registered
        // for HEAD itself.
        if (method == http::verb::head) {
            for (const auto& [m, s] : by_method) {
                if (m == http::verb::get) return &s;
            }
        }
        return any_method ? &*any_method : nullptr;
    }
};

// A node has at most one parameter child and one catch-all child, so routes through it must agree
// on the name. The names serve that check and match reports no captured values. std::less<> lets
// literals be searched by string_view without building a string.
struct Router::Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
    std::unique_ptr<Node> param;
    std::string param_name;
    std::unique_ptr<Node> catch_all;
    std::string catch_all_name;
    std::unique_ptr<Endpoint> endpoint;
    std::string first_pattern;  // the route that created this node
};

namespace {

// Needs a path that begins with "/". Empty segments are kept: "/" gives one empty segment and
// "/a/" gives "a" and "", so a trailing slash makes a different route. The views point into
// `path`.
std::vector<std::string_view> split_segments(std::string_view path) {
    std::vector<std::string_view> segments;
    path.remove_prefix(1);  // the leading "/"
    for (;;) {
        const auto slash = path.find('/');
        segments.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return segments;
}

enum class SegmentKind { literal, param, catch_all, invalid };

// Sets `name` for param and catch_all only. Braces must enclose the whole segment: "{id}" and
// "{*rest}" pass, while "a{b}", "{}" and "{*}" are invalid.
SegmentKind classify(std::string_view segment, std::string_view& name) {
    const bool has_brace = segment.find_first_of("{}") != std::string_view::npos;
    if (!has_brace) return SegmentKind::literal;
    if (segment.size() >= 3 && segment.front() == '{' && segment.back() == '}') {
        std::string_view inner = segment.substr(1, segment.size() - 2);
        const bool catch_all = inner.front() == '*';
        if (catch_all) inner.remove_prefix(1);
        if (inner.empty() || inner.find_first_of("{}*/") != std::string_view::npos) return SegmentKind::invalid;
        name = inner;
        return catch_all ? SegmentKind::catch_all : SegmentKind::param;
    }
    return SegmentKind::invalid;
}

tessel::Error conflict(std::string_view pattern, std::string_view earlier) {
    return tessel::Error(fmt::format("route \"{}\" conflicts with the route \"{}\" registered before it", pattern, earlier));
}

std::string method_list(const std::vector<std::pair<http::verb, Service>>& by_method) {
    std::vector<std::string> names;
    for (const auto& [m, s] : by_method) {
        names.emplace_back(http::to_string(m));
        if (m == http::verb::get) names.emplace_back("HEAD");
    }
    // Sorting puts equal names side by side, so unique can drop the second HEAD when HEAD has a
    // service of its own. GET and POST give "GET,HEAD,POST".
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
    return out;
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

tessel::Status Router::add(std::string_view pattern, std::optional<http::verb> method, Service service) {
    return insert(pattern, pattern, method, std::move(service));
}

tessel::Status Router::mount(std::string_view prefix, Service service) {
    if (prefix.empty() || prefix.front() != '/') {
        return tessel::Error(fmt::format("invalid route path \"{}\": a path must begin with \"/\"", prefix));
    }
    std::string base(prefix);
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (base == "/") return tessel::Error("a folder cannot be mounted at \"/\": the root folder is served there");
    if (base.find("{*") != std::string::npos) {
        return tessel::Error(fmt::format("invalid route path \"{}\": a folder route cannot hold a catch-all segment", prefix));
    }
    // "/docs/" is cut to "/docs" and registered twice: "/docs" for the folder path itself, and
    // "/docs/{*rest}" for what lies below, including "/docs/", where the rest is empty.
    if (auto s = insert(base, prefix, std::nullopt, service); !s) return s;
    return insert(base + "/{*rest}", prefix, std::nullopt, std::move(service));
}

// `shown` is the route as it was given, used in messages in place of the pattern that mount
// derives. A failure can leave new nodes behind, but a node without an endpoint answers no path.
tessel::Status Router::insert(std::string_view pattern, std::string_view shown, std::optional<http::verb> method,
                              Service service) {
    if (pattern.empty() || pattern.front() != '/') {
        return tessel::Error(fmt::format("invalid route path \"{}\": a path must begin with \"/\"", shown));
    }
    const auto segments = split_segments(pattern);
    Node* node = root_.get();
    for (std::size_t i = 0; i < segments.size(); ++i) {
        std::string_view name;
        switch (classify(segments[i], name)) {
            case SegmentKind::invalid:
                return tessel::Error(fmt::format("invalid route path \"{}\": malformed segment \"{}\"", shown, segments[i]));
            case SegmentKind::literal: {
                auto it = node->literals.find(segments[i]);
                if (it == node->literals.end()) {
                    it = node->literals.emplace(std::string(segments[i]), std::make_unique<Node>()).first;
                }
                node = it->second.get();
                break;
            }
            case SegmentKind::param:
                if (!node->param) {
                    node->param = std::make_unique<Node>();
                    node->param->first_pattern = std::string(shown);
                    node->param_name = name;
                } else if (node->param_name != name) {
                    return conflict(shown, node->param->first_pattern);
                }
                node = node->param.get();
                break;
            case SegmentKind::catch_all:
                if (i + 1 != segments.size()) {
                    return tessel::Error(
                        fmt::format("invalid route path \"{}\": a catch-all segment must be the last one", shown));
                }
                if (!node->catch_all) {
                    node->catch_all = std::make_unique<Node>();
                    node->catch_all->first_pattern = std::string(shown);
                    node->catch_all_name = name;
                } else if (node->catch_all_name != name) {
                    return conflict(shown, node->catch_all->first_pattern);
                }
                node = node->catch_all.get();
                break;
        }
    }
    if (!node->endpoint) {
        node->endpoint = std::make_unique<Endpoint>();
        node->endpoint->pattern = std::string(shown);
    }
    Endpoint& ep = *node->endpoint;
    // A route for all methods cannot share a node with another route, and each method can be
    // registered once. GET and POST on the same pattern are no conflict.
    const bool overlaps = ep.any_method.has_value() || (!method && !ep.by_method.empty()) ||
                          (method && std::any_of(ep.by_method.begin(), ep.by_method.end(),
                                                 [&](const auto& p) { return p.first == *method; }));
    if (overlaps) return conflict(shown, ep.pattern);
    if (method) {
        ep.by_method.emplace_back(*method, std::move(service));
    } else {
        ep.any_method = std::move(service);
    }
    return tessel::success();
}

Router::Match Router::match(std::string_view path, http::verb method) const {
    if (path.empty() || path.front() != '/') return {};

    // Depth-first with backtracking: literal, then parameter, then catch-all.
    // `rest` is the path after the "/" that opens the current segment; none
    // when every segment has been matched.
    const Endpoint* found = nullptr;
    // With "/a/b" and "/{x}/c", the path "/a/c" first enters the literal "a", finds no "c" there,
    // backs out and succeeds through "{x}".
    auto walk = [&](auto&& self, const Node* node, std::optional<std::string_view> rest) -> bool {
        if (!rest) {
            if (!node->endpoint) return false;
            found = node->endpoint.get();
            return true;
        }
        const auto slash = rest->find('/');
        const std::string_view segment = rest->substr(0, slash);
        const std::optional<std::string_view> next =
            slash == std::string_view::npos ? std::nullopt : std::optional(rest->substr(slash + 1));
        if (auto it = node->literals.find(segment); it != node->literals.end()) {
            if (self(self, it->second.get(), next)) return true;
        }
        if (node->param && !segment.empty()) {
            if (self(self, node->param.get(), next)) return true;
        }
        // Takes whatever is left, even an empty rest, without going deeper, as insert allows no
        // segment after a catch-all.
        if (node->catch_all && node->catch_all->endpoint) {
            found = node->catch_all->endpoint.get();
            return true;
        }
        return false;
    };
    // For "/" the rest is an empty view, not nullopt, so the walk looks for the empty segment that
    // insert stores for "/".
    if (!walk(walk, root_.get(), path.substr(1))) return {};
    Match m;
    // The path alone has chosen the endpoint, so a missing method is a 405 even if a broader
    // pattern would serve it: POST to a GET-only "/ws" is refused with "GET,HEAD" although
    // "/{*path}" may take POST.
    if (const Service* s = found->find(method)) {
        m.kind = Match::Kind::found;
        m.service = s;
    } else {
        m.kind = Match::Kind::method_not_allowed;
        m.allow = method_list(found->by_method);
    }
    return m;
}

}  // namespace quarlet
