#include "volume/core/json.h"

#include <cstdio>

namespace {

// The length of the well-formed UTF-8 sequence at s[i] (a byte of 0x80 or
// above), or 0 when there is none: no overlong forms, no surrogates,
// nothing past U+10FFFF.
size_t utf8_length(const std::string& s, size_t i)
{
    const unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (n == 0 || i + n > s.size())
        return 0;
    const unsigned char second = static_cast<unsigned char>(s[i + 1]);
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0)
        lo = 0xA0;
    else if (c == 0xED)
        hi = 0x9F;
    else if (c == 0xF0)
        lo = 0x90;
    else if (c == 0xF4)
        hi = 0x8F;
    if (second < lo || second > hi)
        return 0;
    for (size_t k = 2; k < n; k++)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
            return 0;
    return n;
}

}  // namespace

std::string json_quote(const std::string& s)
{
    std::string q = "\"";
    for (size_t i = 0; i < s.size(); i++) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            q += '\\';
            q += char(c);
        } else if (c < 0x20 || c == 0x7F) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\u%04x", unsigned(c));
            q += buf;
        } else if (c < 0x80) {
            q += char(c);
        } else if (size_t n = utf8_length(s, i)) {
            q.append(s, i, n);  // UTF-8 passes as it is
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
