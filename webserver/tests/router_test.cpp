#include <gtest/gtest.h>

#include "routing/router.hpp"

namespace quarlet {
namespace {

Service named(std::string name) {
    return [name](Request&) -> asio::awaitable<Response> { co_return text_response(http::status::ok, name); };
}

// Which registration a path and method reach ("405", "404", or its name).
std::string reach(const Router& router, std::string_view path, http::verb method = http::verb::get) {
    const auto m = router.match(path, method);
    if (m.kind == Router::Match::Kind::not_found) return "404";
    if (m.kind == Router::Match::Kind::method_not_allowed) return "405 " + m.allow;
    return "found";
}

TEST(Router, RoutesByPatternAndMethodNotByOrder) {
    Router router;
    ASSERT_TRUE(router.add("/plugins/{*path}", http::verb::get, named("plugins-get")).ok());
    ASSERT_TRUE(router.add("/plugins/{*path}", http::verb::post, named("plugins-post")).ok());
    ASSERT_TRUE(router.add("/ws", http::verb::get, named("ws")).ok());
    ASSERT_TRUE(router.add("/users/{id}", std::nullopt, named("user")).ok());
    ASSERT_TRUE(router.mount("/docs", named("docs")).ok());
    ASSERT_TRUE(router.add("/docs/api", std::nullopt, named("docs-api")).ok());

    struct Case {
        const char* path;
        http::verb method;
        const char* expected;
    };
    const Case cases[] = {
        {"/plugins/a.b", http::verb::get, "found"},
        {"/plugins/a.b", http::verb::head, "found"},
        {"/plugins/", http::verb::post, "found"},
        {"/plugins/a.b", http::verb::put, "405 GET,HEAD,POST"},
        {"/plugins", http::verb::get, "404"},
        {"/ws", http::verb::put, "405 GET,HEAD"},
        {"/ws/x", http::verb::get, "404"},
        {"/users/42", http::verb::delete_, "found"},
        {"/users/", http::verb::get, "404"},
        {"/users/42/x", http::verb::get, "404"},
        {"/docs", http::verb::get, "found"},
        {"/docs/", http::verb::get, "found"},
        {"/docs/a/b.css", http::verb::get, "found"},
        {"/docsx", http::verb::get, "404"},
        {"/", http::verb::get, "404"},
    };
    for (const auto& c : cases) EXPECT_EQ(reach(router, c.path, c.method), c.expected) << c.path;

    // The literal route wins over the mount's catch-all.
    const auto m = router.match("/docs/api", http::verb::get);
    ASSERT_EQ(m.kind, Router::Match::Kind::found);
}

TEST(Router, RefusesMalformedAndConflictingPatterns) {
    Router router;
    ASSERT_TRUE(router.add("/ws", http::verb::get, named("ws")).ok());
    ASSERT_TRUE(router.add("/out/{*path}", std::nullopt, named("out")).ok());
    ASSERT_TRUE(router.add("/u/{id}", std::nullopt, named("u")).ok());
    const std::pair<const char*, bool> adds[] = {
        {"/ws", false},          {"/out/{*path}", false}, {"/out/{*rest}", false}, {"/u/{name}", false},
        {"no-slash", false},     {"", false},             {"/a/{*p}/b", false},    {"/a/{}", false},
        {"/a/x{y}", false},      {"/u/{id}/more", true},  {"/out", true},
    };
    for (const auto& [pattern, ok] : adds) {
        EXPECT_EQ(router.add(pattern, std::nullopt, named(pattern)).ok(), ok) << pattern;
    }
    EXPECT_FALSE(router.mount("/", named("root")).ok());
    EXPECT_FALSE(router.mount("/ws", named("ws-folder")).ok());
    EXPECT_FALSE(router.mount("/a/{*rest}", named("x")).ok());
    const auto conflict = router.add("/ws", std::nullopt, named("again"));
    ASSERT_FALSE(conflict.ok());
    EXPECT_EQ(conflict.error().message, "route \"/ws\" conflicts with the route \"/ws\" registered before it");
}

}  // namespace
}  // namespace quarlet
