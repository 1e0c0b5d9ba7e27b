/*
 * Validation and decoding are split: ni_utf8_valid walks a counted buffer and vouches for it,
 * after which ni_utf8_next can step through it without a length or any checks.
 */
#include "ni_utf8.h"

bool ni_utf8_valid(const char *text, size_t n) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    size_t i = 0;
    while (i < n) {
        unsigned char c = s[i];
        if (c == 0) return false;
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t extra;
        uint32_t cp;
        if (c >= 0xc2 && c <= 0xdf) {
            extra = 1;
            cp = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2;
            cp = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        // n - i counts the lead byte too, so e2 82 at the end (2 left, extra 2) is refused before
        // the loop reads past n.
        if (n - i <= extra) return false;
        for (size_t k = 1; k <= extra; ++k) {
            if ((s[i + k] & 0xc0) != 0x80) return false;
            cp = (cp << 6) | (s[i + k] & 0x3f);
        }
        // Two-byte overlongs already fell out with leads c0 and c1; e0 80 80 gets here with cp 0.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && cp < 0x10000) || cp > 0x10ffff ||
            (cp >= 0xd800 && cp <= 0xdfff))
            return false;
        i += extra + 1;
    }
    return true;
}

uint32_t ni_utf8_next(const char **text) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(*text);
    uint32_t c = *p++;
    int extra = c < 0x80 ? 0 : c < 0xE0 ? 1 : c < 0xF0 ? 2 : 3;
    // Leaves the lead's payload bits: e2 82 ac starts as 2 and ends as 0x20ac.
    if (extra) c &= 0x3F >> extra;
    for (int i = 0; i < extra; i++)
        c = (c << 6) | (*p++ & 0x3F);
    *text = reinterpret_cast<const char *>(p);
    return c;
}
