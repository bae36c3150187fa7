/*
 * Builds indented JSON by appending to one string. Every value and opening bracket first passes
 * through member(), which writes the separator, indentation and key. The depth and first fields
 * carry the state from call to call, so each open needs its matching close, innermost first.
 */
#include "volume/core/json.h"

#include <cstdio>

#include "platform/utf8.h"

std::string json_quote(const std::string& s)
{
    std::string q = "\"";
    const unsigned char* bytes = reinterpret_cast<const unsigned char*>(s.data());
    for (size_t i = 0; i < s.size(); i++) {
        const unsigned char c = bytes[i];
        size_t n = 0;
        if (c == '"' || c == '\\') {
            q += '\\';
            q += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
            q += buf;
        } else if (c < 0x80) {
            q += char(c);
        } else if (utf8_char(bytes + i, s.size() - i, &n)) {
            q.append(s, i, n);  // UTF-8 passes as it is
            // The loop's own i++ takes the last step: a 3-byte character adds 2 here and 1 there.
            i += n - 1;
        } else {
            q += "\\ufffd";  // JSON text is UTF-8: a byte of no character is replaced
        }
    }
    return q + "\"";
}

void json_writer::member(const char* key)
{
    if (depth > 0) {
        out += first ? "\n" : ",\n";
        out.append(size_t(depth) * 2, ' ');
    }
    first = false;
    if (key) {
        out += json_quote(key);
        out += ": ";
    }
}

void json_writer::open_object(const char* key)
{
    member(key);
    out += "{";
    depth++;
    first = true;
}

void json_writer::close_object()
{
    depth--;
    // With no member written, first is still true and the result stays {} on one line.
    if (!first) {
        out += "\n";
        out.append(size_t(depth) * 2, ' ');
    }
    out += "}";
    // The closed object is itself a member of its parent, so the parent's next member needs a
    // comma.
    first = false;
    if (depth == 0)
        out += "\n";
}

void json_writer::open_array(const char* key)
{
    member(key);
    out += "[";
    depth++;
    first = true;
}

void json_writer::close_array()
{
    depth--;
    if (!first) {
        out += "\n";
        out.append(size_t(depth) * 2, ' ');
    }
    out += "]";
    first = false;
}

void json_writer::number(const char* key, uint64_t value)
{
    member(key);
    out += std::to_string(value);
}

void json_writer::text(const char* key, const std::string& value)
{
    member(key);
    out += json_quote(value);
}

void json_writer::boolean(const char* key, bool value)
{
    member(key);
    out += value ? "true" : "false";
}

void json_writer::null(const char* key)
{
    member(key);
    out += "null";
}
