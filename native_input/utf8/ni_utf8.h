// Strict UTF-8, shared by the input library and the wire's text reader: no overlong forms, no
// surrogates, nothing above U+10FFFF, and no NUL byte (texts go on as C strings).
#pragma once

#include <cstddef>
#include <cstdint>

// Whether the n bytes at text are such UTF-8.
bool ni_utf8_valid(const char *text, size_t n);
// Decodes one code point of valid UTF-8 at *text and advances it; the text must have been checked.
uint32_t ni_utf8_next(const char **text);
