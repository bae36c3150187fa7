/*
 * Appends JSON to `out` as calls arrive: values and opening brackets pass through member(), which
 * places the comma, line break and indent. `depth` and `first` carry the state between calls, so
 * each open needs its matching close.
 */
#include "volume/json.h"

#include <cstdio>

std::string json_quote(const std::string& s)
{
    std::string q = "\"";
    for (unsigned char c : s) {
        if (c == '"' || c == '\\') {
            q += '\\';
            q += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
            q += buf;
        } else {
            q += char(c);  // bytes of 0x80 and above pass as they are
        }
    }
    return q + "\"";
}

// A null key writes the bare value, as array elements need.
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
    // With no member written, the brackets stay together as {}.
    if (!first) {
        out += "\n";
        out.append(size_t(depth) * 2, ' ');
    }
    out += "}";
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
    // The closed array now counts as its parent's member, so a comma precedes the next.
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
