/*
 * quarlet plugin interface.
 *
 * A plugin is a shared library that quarlet loads for one call and releases
 * right after it. A request for
 *
 *     GET  /plugins/<library>.<method>?key=value&...
 *     POST /plugins/<library>.<method>        (a JSON value as the body)
 *
 * loads "<library>.so" from the folder "plugins" (in quarlet's root folder,
 * or else beside the quarlet executable) and calls the function that the
 * library exports under the name <method>, letter case counting. Only
 * functions that the library itself defines count (not exported data, not
 * the functions of the libraries it links), but every one of those can be
 * called this way: export the methods and nothing else (build with
 * -fvisibility=hidden and mark each method with QUARLET_PLUGIN_EXPORT).
 *
 * A method has the type quarlet_plugin_method:
 *
 *     QUARLET_PLUGIN_EXPORT void echo(const char *request, size_t request_length,
 *                                     const quarlet_plugin_reply *reply);
 *
 * - `request` is the request value as compact UTF-8 JSON text (no white
 *   space between tokens, object members in byte order of their keys),
 *   `request_length` bytes long, followed by a terminating '\0' that is not
 *   counted. For GET it is an object made of the query's pairs; for POST the
 *   body's value, of any kind. It belongs to quarlet and is valid until the
 *   method returns.
 *
 * - The method answers by calling one of the reply's functions:
 *
 *       reply->value(reply, json, length)    a JSON value (UTF-8 text of any
 *                                            layout); the HTTP answer is 200
 *                                            with that value
 *       reply->error(reply, message, length) an error text (UTF-8); the HTTP
 *                                            answer is 500 with it
 *
 *   quarlet copies the bytes during that call, so the plugin keeps whatever
 *   it passed and frees it (or not) as it likes once the call has returned.
 *   No memory changes hands across the library boundary, in either
 *   direction: nothing the plugin gets is freed by the plugin, and nothing it
 *   passes is freed by quarlet. A pointer may be NULL when its length is 0.
 *   When a method answers more than once the last answer counts; a method
 *   that does not answer, or answers with text that is not one JSON value,
 *   is answered by quarlet with an error.
 *
 * - Methods run on quarlet's worker threads, possibly several at once (also
 *   the same method), so they must be thread-safe. The library may be
 *   unloaded as soon as a method returns: keep no threads running and leave
 *   no callbacks registered behind. C++ methods must not let exceptions
 *   escape.
 *
 * The `reply` pointer, like `request`, is valid only until the method
 * returns.
 */
#ifndef TESSEL_QUARLET_PLUGIN_H
#define TESSEL_QUARLET_PLUGIN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define QUARLET_PLUGIN_EXPORT __attribute__((visibility("default")))
#else
#define QUARLET_PLUGIN_EXPORT
#endif

typedef struct quarlet_plugin_reply quarlet_plugin_reply;

struct quarlet_plugin_reply {
    /* Answers with a JSON value. */
    void (*value)(const quarlet_plugin_reply *reply, const char *json, size_t length);
    /* Answers with an error text. */
    void (*error)(const quarlet_plugin_reply *reply, const char *message, size_t length);
};

typedef void quarlet_plugin_method(const char *request, size_t request_length, const quarlet_plugin_reply *reply);

#ifdef __cplusplus
}
#endif

#endif /* TESSEL_QUARLET_PLUGIN_H */
