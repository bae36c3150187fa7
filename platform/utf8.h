// The one rule of well-formed UTF-8 the tools keep: no overlong forms, no
// surrogates, nothing past U+10FFFF.  JSON text (volume/core/json.cpp) and
// the Windows host's conversions to UTF-16 (platform/win32/host.cpp) read
// text by it.
#pragma once
#include <cstddef>
#include <cstdint>

// The code point of the well-formed UTF-8 sequence at s (n bytes left, s[0]
// of 0x80 or above) and its length in *len, or 0 when there is none.
inline uint32_t utf8_char(const unsigned char* s, size_t n, size_t* len)
{
    const unsigned char c = s[0];
    size_t k = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    if (k == 0 || k > n)
        return 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c == 0xE0)
        lo = 0xA0;
    else if (c == 0xED)
        hi = 0x9F;
    else if (c == 0xF0)
        lo = 0x90;
    else if (c == 0xF4)
        hi = 0x8F;
    if (s[1] < lo || s[1] > hi)
        return 0;
    uint32_t cp = c & (0x7Fu >> k);
    for (size_t i = 1; i < k; i++) {
        if ((s[i] & 0xC0) != 0x80)
            return 0;
        cp = (cp << 6) | (s[i] & 0x3Fu);
    }
    *len = k;
    return cp;
}
