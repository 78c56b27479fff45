/*
 * An example quarlet plugin (library name "example", file example.so).
 *
 *   echo  answers the request value unchanged
 *   fail  answers an error whose text is the request's string member "message"
 *   sum   adds up the integers of an array, or the integer members of an
 *         object (so GET /plugins/example.sum?a=1&b=2 answers 3)
 *
 * quarlet hands every method compact, valid JSON, so the small reader below
 * only needs to walk it, not to check it thoroughly; it still stops cleanly
 * at anything it does not expect.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "tessel/quarlet_plugin.h"

struct cursor {
    const char *at;
    const char *end;
};

static void reply_error(const quarlet_plugin_reply *reply, const char *message) {
    reply->error(reply, message, strlen(message));
}

static void skip_space(struct cursor *c) {
    while (c->at < c->end && (*c->at == ' ' || *c->at == '\t' || *c->at == '\n' || *c->at == '\r')) ++c->at;
}

/* Whether the next byte (after white space) is `ch`; consumes it if so. */
static int take(struct cursor *c, char ch) {
    skip_space(c);
    if (c->at < c->end && *c->at == ch) {
        ++c->at;
        return 1;
    }
    return 0;
}

static int hex4(const char *p, unsigned *out) {
    unsigned v = 0;
    for (int i = 0; i < 4; ++i) {
        const char h = p[i];
        v <<= 4;
        if (h >= '0' && h <= '9') v |= (unsigned)(h - '0');
        else if (h >= 'a' && h <= 'f') v |= (unsigned)(h - 'a' + 10);
        else if (h >= 'A' && h <= 'F') v |= (unsigned)(h - 'A' + 10);
        else return 0;
    }
    *out = v;
    return 1;
}

static size_t put_utf8(char *out, unsigned cp) {
    if (cp < 0x80) {
        out[0] = (char)cp;
        return 1;
    }
    if (cp < 0x800) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = (char)(0xF0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    return 4;
}

/*
 * Reads a string literal. With `out`, its decoded text goes into a buffer
 * from malloc (the caller frees it) and its length into `length`.
 */
static int read_string(struct cursor *c, char **out, size_t *length) {
    if (!take(c, '"')) return 0;
    const char *start = c->at;
    while (c->at < c->end && *c->at != '"') c->at += (*c->at == '\\' && c->at + 1 < c->end) ? 2 : 1;
    if (c->at >= c->end) return 0;
    const char *stop = c->at++;
    if (out == NULL) return 1;

    /* An escape never decodes to more bytes than it takes. */
    char *text = malloc((size_t)(stop - start) + 1);
    if (text == NULL) return 0;
    size_t n = 0;
    for (const char *p = start; p < stop; ++p) {
        if (*p != '\\') {
            text[n++] = *p;
            continue;
        }
        ++p;
        switch (*p) {
            case 'b': text[n++] = '\b'; break;
            case 'f': text[n++] = '\f'; break;
            case 'n': text[n++] = '\n'; break;
            case 'r': text[n++] = '\r'; break;
            case 't': text[n++] = '\t'; break;
            case 'u': {
                unsigned cp = 0, low = 0;
                if (stop - p < 5 || !hex4(p + 1, &cp)) goto bad;
                p += 4;
                if (cp >= 0xD800 && cp < 0xDC00 && stop - p >= 7 && p[1] == '\\' && p[2] == 'u' &&
                    hex4(p + 3, &low) && low >= 0xDC00 && low < 0xE000) {
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                    p += 6;
                } else if (cp >= 0xD800 && cp < 0xE000) {
                    cp = 0xFFFD; /* a lone surrogate */
                }
                n += put_utf8(text + n, cp);
                break;
            }
            default: text[n++] = *p; break; /* \" \\ \/ */
        }
    }
    text[n] = '\0';
    *out = text;
    *length = n;
    return 1;
bad:
    free(text);
    return 0;
}

static int skip_value(struct cursor *c, int depth);

static int skip_items(struct cursor *c, char close, int is_object, int depth) {
    if (take(c, close)) return 1;
    do {
        if (is_object && (!read_string(c, NULL, NULL) || !take(c, ':'))) return 0;
        if (!skip_value(c, depth + 1)) return 0;
    } while (take(c, ','));
    return take(c, close);
}

static int skip_value(struct cursor *c, int depth) {
    skip_space(c);
    if (c->at >= c->end || depth > 200) return 0;
    switch (*c->at) {
        case '"': return read_string(c, NULL, NULL);
        case '[': ++c->at; return skip_items(c, ']', 0, depth);
        case '{': ++c->at; return skip_items(c, '}', 1, depth);
        default: /* a number, true, false or null */
            while (c->at < c->end && strchr(",]}: \t\r\n", *c->at) == NULL) ++c->at;
            return 1;
    }
}

/* Reads an integer; a number with a fraction or an exponent is refused. */
static int read_integer(struct cursor *c, int64_t *out) {
    skip_space(c);
    int negative = take(c, '-');
    const char *digits = c->at;
    uint64_t magnitude = 0;
    while (c->at < c->end && *c->at >= '0' && *c->at <= '9') {
        const unsigned d = (unsigned)(*c->at++ - '0');
        if (magnitude > (UINT64_MAX - d) / 10) return 0;
        magnitude = magnitude * 10 + d;
    }
    if (c->at == digits || (c->at < c->end && strchr(".eE", *c->at) != NULL)) return 0;
    if (negative ? magnitude > (uint64_t)INT64_MAX + 1 : magnitude > (uint64_t)INT64_MAX) return 0;
    *out = negative ? (int64_t)(0 - magnitude) : (int64_t)magnitude;
    return 1;
}

QUARLET_PLUGIN_EXPORT void echo(const char *request, size_t request_length, const quarlet_plugin_reply *reply) {
    reply->value(reply, request, request_length);
}

QUARLET_PLUGIN_EXPORT void fail(const char *request, size_t request_length, const quarlet_plugin_reply *reply) {
    struct cursor c = {request, request + request_length};
    if (take(&c, '{') && !take(&c, '}')) {
        do {
            char *key = NULL;
            size_t key_length = 0;
            if (!read_string(&c, &key, &key_length)) break;
            const int is_message = key_length == 7 && memcmp(key, "message", 7) == 0;
            free(key);
            if (!take(&c, ':')) break;
            skip_space(&c);
            if (is_message && c.at < c.end && *c.at == '"') {
                char *message = NULL;
                size_t length = 0;
                if (!read_string(&c, &message, &length)) break;
                reply->error(reply, message, length); /* copied by quarlet right here */
                free(message);
                return;
            }
            if (!skip_value(&c, 0)) break;
        } while (take(&c, ','));
    }
    reply_error(reply, "fail: the request has no string member \"message\"");
}

QUARLET_PLUGIN_EXPORT void sum(const char *request, size_t request_length, const quarlet_plugin_reply *reply) {
    struct cursor c = {request, request + request_length};
    const int is_object = take(&c, '{');
    const char close = is_object ? '}' : ']';
    if (!is_object && !take(&c, '[')) {
        reply_error(reply, "sum: expected an array or an object of integers");
        return;
    }
    int64_t total = 0;
    if (!take(&c, close)) {
        do {
            int64_t n = 0;
            if (is_object && (!read_string(&c, NULL, NULL) || !take(&c, ':'))) break;
            if (!read_integer(&c, &n)) {
                reply_error(reply, "sum: only integers can be added");
                return;
            }
            if ((n > 0 && total > INT64_MAX - n) || (n < 0 && total < INT64_MIN - n)) {
                reply_error(reply, "sum: the sum is out of range");
                return;
            }
            total += n;
        } while (take(&c, ','));
        if (!take(&c, close)) {
            reply_error(reply, "sum: expected an array or an object of integers");
            return;
        }
    }
    char text[32];
    const int length = snprintf(text, sizeof text, "%lld", (long long)total);
    reply->value(reply, text, (size_t)length);
}
