#include "routing/layers.hpp"

namespace quarlet {

bool contains_aspx(std::string_view text) { return text.find(".aspx") != std::string_view::npos; }

void rewrite_aspx_request(Request& request) {
    const std::string_view path_and_query = request.path_and_query().value_or(std::string_view{});
    if (!contains_aspx(path_and_query)) return;
    // An absolute-form target loses its scheme and authority here.
    std::string target = "/out";
    target += path_and_query;
    request.target = std::move(target);
}

std::string_view strip_route_prefix(std::string_view route, std::string_view path) {
    if (const auto catch_all = route.rfind("/{*"); catch_all != std::string_view::npos) {
        // The route's literal prefix is not compared: the router matched it.
        return catch_all <= path.size() ? path.substr(catch_all) : path;
    }
    if (path.starts_with(route)) return path.substr(route.size());
    return path;
}

}  // namespace quarlet
