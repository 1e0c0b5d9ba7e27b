// MessagePack reader and growable writer over msgpuck.
//
// Reader rules (every decoder of the wire protocol depends on them):
// - The reader works on one memory block that the caller keeps alive; nothing is copied except
//   by zu_mp_read_bytes and zu_mp_expect_utf8_cstr.
// - Errors are sticky: the first failed read stores an error code, and from then on every read
//   yields 0, false, 0.0f, an empty string or a nil tag, and leaves its output buffer zeroed.
//   Callers may read a whole record and look at the error once at the end, or not at all.
// - Nothing is ever read past the end of the block: data that ends inside an element is
//   ZU_MP_ERROR_INVALID, and so is the byte 0xc1. A str, bin or ext whose declared length runs
//   past the end of the block is ZU_MP_ERROR_INVALID when its tag is read.
// - zu_mp_expect_i32 accepts any integer encoding (positive or negative forms of any width)
//   whose value lies in -2147483648..2147483647; zu_mp_expect_u32 any non-negative value up to
//   4294967295; zu_mp_expect_float any number (integers, float32, float64), converted to float.
//   Another type, or a value outside the range, is ZU_MP_ERROR_TYPE.
// - zu_mp_expect_array, zu_mp_expect_map and zu_mp_expect_str read only the header and return
//   the element count or byte length; the bytes of a str are then taken with zu_mp_read_bytes.
//
// Writer rules: the writer grows its own block as needed; integers take the shortest form (a
// non-negative signed value uses the unsigned forms), strings the shortest str form, floats are
// float32. A failed allocation is sticky like a reader error, and the writer then yields no
// bytes at all.
#pragma once

#include <cstddef>
#include <cstdint>

enum zu_mp_error_t : int32_t {
    ZU_MP_OK = 0,
    ZU_MP_ERROR_INVALID = 1, // truncated or malformed data
    ZU_MP_ERROR_TYPE = 2,    // another type than expected, or a value out of range
    ZU_MP_ERROR_TOO_BIG = 3, // a string that does not fit the caller's buffer
    ZU_MP_ERROR_MEMORY = 4,  // the writer could not grow
};

enum zu_mp_type_t : int32_t {
    ZU_MP_TYPE_NIL = 0,
    ZU_MP_TYPE_BOOL,
    ZU_MP_TYPE_UINT, // a non-negative integer in any encoding
    ZU_MP_TYPE_INT,  // a negative integer
    ZU_MP_TYPE_FLOAT,
    ZU_MP_TYPE_DOUBLE,
    ZU_MP_TYPE_STR,
    ZU_MP_TYPE_BIN,
    ZU_MP_TYPE_ARRAY,
    ZU_MP_TYPE_MAP,
    ZU_MP_TYPE_EXT,
};

// One element header as zu_mp_read_tag found it. For str, bin and ext only the header is
// consumed and `count` is the byte length; for arrays and maps `count` is the element count.
struct zu_mp_tag_t {
    zu_mp_type_t type;
    union {
        bool b;
        uint64_t u;
        int64_t i;
        float f;
        double d;
        uint32_t count;
    } v;
};

struct zu_mp_reader_t {
    const char *pos;
    const char *end;
    zu_mp_error_t error;
};

struct zu_mp_writer_t {
    char *data;
    size_t size;
    size_t capacity;
    zu_mp_error_t error;
    char **out_data; // where zu_mp_writer_destroy stores the result
    size_t *out_size;
};

// Reader over `size` bytes at `data`.
void zu_mp_reader_init_data(zu_mp_reader_t *reader, const void *data, size_t size);
// Closes the reader and returns its error state.
zu_mp_error_t zu_mp_reader_destroy(zu_mp_reader_t *reader);
zu_mp_error_t zu_mp_reader_error(const zu_mp_reader_t *reader);
// Puts the reader into `error` unless it already holds one (the first error is kept).
void zu_mp_reader_flag_error(zu_mp_reader_t *reader, zu_mp_error_t error);
size_t zu_mp_reader_remaining(const zu_mp_reader_t *reader);

zu_mp_tag_t zu_mp_read_tag(zu_mp_reader_t *reader);
// Copies the next `count` bytes into `out` (all zero when they are not there).
void zu_mp_read_bytes(zu_mp_reader_t *reader, void *out, size_t count);
// Skips one whole element, nested ones included.
void zu_mp_discard(zu_mp_reader_t *reader);

uint32_t zu_mp_expect_array(zu_mp_reader_t *reader);
uint32_t zu_mp_expect_map(zu_mp_reader_t *reader);
int32_t zu_mp_expect_i32(zu_mp_reader_t *reader);
uint32_t zu_mp_expect_u32(zu_mp_reader_t *reader);
float zu_mp_expect_float(zu_mp_reader_t *reader);
bool zu_mp_expect_bool(zu_mp_reader_t *reader);
uint32_t zu_mp_expect_str(zu_mp_reader_t *reader);
// Reads a str into `buf` as a zero-terminated string. The text must be valid UTF-8 without zero
// bytes (else ZU_MP_ERROR_TYPE) and shorter than `size` (else ZU_MP_ERROR_TOO_BIG); on any error
// `buf` holds the empty string. Returns the length written.
size_t zu_mp_expect_utf8_cstr(zu_mp_reader_t *reader, char *buf, size_t size);

// Growable writer. zu_mp_writer_destroy stores the written block (malloc'd, owned by the caller,
// null when nothing was written) and its size into `data` and `size`; after an error it stores
// null and 0. free(*data) is always safe.
void zu_mp_writer_init_growable(zu_mp_writer_t *writer, char **data, size_t *size);
zu_mp_error_t zu_mp_writer_destroy(zu_mp_writer_t *writer);

void zu_mp_start_array(zu_mp_writer_t *writer, uint32_t count);
void zu_mp_start_map(zu_mp_writer_t *writer, uint32_t count);
void zu_mp_write_u32(zu_mp_writer_t *writer, uint32_t value);
void zu_mp_write_i32(zu_mp_writer_t *writer, int32_t value);
void zu_mp_write_u64(zu_mp_writer_t *writer, uint64_t value);
void zu_mp_write_i64(zu_mp_writer_t *writer, int64_t value);
void zu_mp_write_bool(zu_mp_writer_t *writer, bool value);
void zu_mp_write_float(zu_mp_writer_t *writer, float value);
void zu_mp_write_nil(zu_mp_writer_t *writer);
void zu_mp_write_str(zu_mp_writer_t *writer, const char *text, uint32_t length);
// A zero-terminated string; null is written as the empty string.
void zu_mp_write_cstr(zu_mp_writer_t *writer, const char *text);
