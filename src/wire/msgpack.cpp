/*
 * Reads MessagePack elements from a block the caller owns, and writes them into a block that grows
 * on the heap. On the reading side zu_mp_read_tag does the bounds checks and moves past a header;
 * the typed expect functions and zu_mp_discard are built on it. On the writing side msgpuck
 * encodes into a small scratch array, and append copies that into the space reserve provides.
 * Reader and writer each carry one error field that turns later calls into no-ops or zero results.
 * A writer hands over its block only in zu_mp_writer_destroy, so that call must end each use.
 */
#include "wire/msgpack.h"

#include "ni_utf8.h"

#include <msgpuck.h>

#include <climits>
#include <cstdlib>
#include <cstring>

// The tag handed out on failure. Zeroing the 64-bit member clears the whole union, so a caller
// that takes `count` without looking at the error gets 0.
static zu_mp_tag_t nil_tag() {
    zu_mp_tag_t tag;
    tag.type = ZU_MP_TYPE_NIL;
    tag.v.u = 0;
    return tag;
}

void zu_mp_reader_init_data(zu_mp_reader_t *reader, const void *data, size_t size) {
    reader->pos = static_cast<const char *>(data);
    // A null block gets a null end whatever `size` says, so nothing remains and the first tag read
    // reports ZU_MP_ERROR_INVALID.
    reader->end = reader->pos ? reader->pos + size : nullptr;
    reader->error = ZU_MP_OK;
}

zu_mp_error_t zu_mp_reader_destroy(zu_mp_reader_t *reader) {
    zu_mp_error_t error = reader->error;
    reader->pos = nullptr;
    reader->end = nullptr;
    return error;
}

zu_mp_error_t zu_mp_reader_error(const zu_mp_reader_t *reader) {
    return reader->error;
}

void zu_mp_reader_flag_error(zu_mp_reader_t *reader, zu_mp_error_t error) {
    if (reader->error == ZU_MP_OK) reader->error = error;
}

// Gives 0 once an error is stored, even if bytes are left, so a length compared with it after a
// failure counts as not available.
size_t zu_mp_reader_remaining(const zu_mp_reader_t *reader) {
    if (reader->error != ZU_MP_OK) return 0;
    return static_cast<size_t>(reader->end - reader->pos);
}

// Ext elements: msgpuck only classifies them, so their headers are measured here.
static bool read_ext_header(const char *&p, const char *end, uint32_t &length) {
    auto byte = [](const char *q) { return static_cast<uint8_t>(*q); };
    size_t left = static_cast<size_t>(end - p);
    uint8_t c = byte(p);
    // The fixed-size forms hold the length in the marker itself: 0xd6 gives 1 << 2 = 4 bytes.
    // Their header is the marker and one type byte.
    if (c >= 0xd4 && c <= 0xd8) {
        if (left < 2) return false;
        length = 1u << (c - 0xd4);
        p += 2;
        return true;
    }
    // The other forms carry a big-endian length of 1, 2 or 4 bytes between marker and type byte.
    // For c8 01 00 05 the width is 2, the length 256, and the header takes 2 + 2 = 4 bytes.
    size_t width = c == 0xc7 ? 1 : c == 0xc8 ? 2 : 4;
    if (left < 2 + width) return false;
    length = 0;
    for (size_t i = 0; i < width; ++i)
        length = (length << 8) | byte(p + 1 + i);
    p += 2 + width;
    return true;
}

// One element by msgpuck's pair of functions for its type: `check` says whether the data ends
// inside it (then false, nothing read), `decode` reads it into `out` and moves `p` past it.
template <typename Check, typename Decode, typename T>
static bool take(const char *&p, const char *end, Check check, Decode decode, T &out) {
    // The check functions need at least one byte at `p`, which zu_mp_read_tag has made sure of,
    // and return a positive number when the element needs more bytes than there are.
    if (check(p, end) > 0) return false;
    out = static_cast<T>(decode(&p));
    return true;
}

// Works on a local copy of the position and stores it back only at the end, so a failed read
// leaves the reader where it was.
zu_mp_tag_t zu_mp_read_tag(zu_mp_reader_t *reader) {
    zu_mp_tag_t tag = nil_tag();
    if (reader->error != ZU_MP_OK) return tag;
    const char *p = reader->pos;
    const char *end = reader->end;
    // 0xc1 is the one marker MessagePack never uses, so it is refused before mp_typeof has to
    // classify it.
    if (!p || p >= end || static_cast<uint8_t>(*p) == 0xc1) {
        zu_mp_reader_flag_error(reader, ZU_MP_ERROR_INVALID);
        return tag;
    }
    bool complete = true;
    switch (mp_typeof(*p)) {
    case MP_NIL:
        // Nil and bool are a single byte, already known to be there, so they need no length check.
        ++p;
        break;
    case MP_BOOL:
        tag.type = ZU_MP_TYPE_BOOL;
        tag.v.b = mp_decode_bool(&p);
        break;
    case MP_UINT:
        tag.type = ZU_MP_TYPE_UINT;
        complete = take(p, end, mp_check_uint, mp_decode_uint, tag.v.u);
        break;
    case MP_INT:
        // A non-negative value in a signed form reads as unsigned.
        tag.type = ZU_MP_TYPE_INT;
        complete = take(p, end, mp_check_int, mp_decode_int, tag.v.i);
        // The bytes d0 05 hold 5 in a signed form and become UINT here, so INT tags that reach
        // callers are negative. On truncated data the value is still the 0 from nil_tag, and the
        // tag is thrown away below.
        if (tag.v.i >= 0) {
            tag.type = ZU_MP_TYPE_UINT;
            tag.v.u = static_cast<uint64_t>(tag.v.i);
        }
        break;
    case MP_FLOAT:
        tag.type = ZU_MP_TYPE_FLOAT;
        complete = take(p, end, mp_check_float, mp_decode_float, tag.v.f);
        break;
    case MP_DOUBLE:
        tag.type = ZU_MP_TYPE_DOUBLE;
        complete = take(p, end, mp_check_double, mp_decode_double, tag.v.d);
        break;
    case MP_STR:
        tag.type = ZU_MP_TYPE_STR;
        complete = take(p, end, mp_check_strl, mp_decode_strl, tag.v.count);
        break;
    case MP_BIN:
        tag.type = ZU_MP_TYPE_BIN;
        complete = take(p, end, mp_check_binl, mp_decode_binl, tag.v.count);
        break;
    case MP_ARRAY:
        tag.type = ZU_MP_TYPE_ARRAY;
        complete = take(p, end, mp_check_array, mp_decode_array, tag.v.count);
        break;
    case MP_MAP:
        tag.type = ZU_MP_TYPE_MAP;
        complete = take(p, end, mp_check_map, mp_decode_map, tag.v.count);
        break;
    case MP_EXT:
        tag.type = ZU_MP_TYPE_EXT;
        complete = read_ext_header(p, end, tag.v.count);
        break;
    }
    // A str, bin or ext must hold the bytes it declares.
    if (complete &&
        (tag.type == ZU_MP_TYPE_STR || tag.type == ZU_MP_TYPE_BIN || tag.type == ZU_MP_TYPE_EXT))
        complete = tag.v.count <= static_cast<size_t>(end - p);
    if (!complete) {
        zu_mp_reader_flag_error(reader, ZU_MP_ERROR_INVALID);
        // A fresh tag, so that a declared length which failed the check never reaches the caller.
        return nil_tag();
    }
    reader->pos = p;
    return tag;
}

void zu_mp_read_bytes(zu_mp_reader_t *reader, void *out, size_t count) {
    // Comes before the error test: a count of 0 neither touches `out` nor flags anything.
    if (count == 0) return;
    if (reader->error != ZU_MP_OK || zu_mp_reader_remaining(reader) < count) {
        zu_mp_reader_flag_error(reader, ZU_MP_ERROR_INVALID);
        // The whole buffer is cleared rather than filled with the bytes that are left, and the
        // position stays put.
        memset(out, 0, count);
        return;
    }
    memcpy(out, reader->pos, count);
    reader->pos += count;
}

// Iterative so that deeply nested input cannot exhaust the stack.
void zu_mp_discard(zu_mp_reader_t *reader) {
    // Number of elements still to skip. For [1, [2, 3]] it goes from 1 to 2 at the outer array, to
    // 1 after the 1, to 2 at the inner array, then down to 0. Being 64 bits wide, it can take a
    // map's doubled count, which may not fit 32 bits.
    uint64_t pending = 1;
    while (pending > 0 && reader->error == ZU_MP_OK) {
        --pending;
        zu_mp_tag_t tag = zu_mp_read_tag(reader);
        switch (tag.type) {
        case ZU_MP_TYPE_STR:
        case ZU_MP_TYPE_BIN:
        case ZU_MP_TYPE_EXT:
            reader->pos += tag.v.count; // read_tag checked that the bytes are there
            break;
        case ZU_MP_TYPE_ARRAY:
            pending += tag.v.count;
            break;
        case ZU_MP_TYPE_MAP:
            pending += 2 * static_cast<uint64_t>(tag.v.count);
            break;
        default:
            break;
        }
    }
}

// Reads the next tag and keeps it only when it has the wanted type.
static bool expect_type(zu_mp_reader_t *reader, zu_mp_type_t type, zu_mp_tag_t &tag) {
    // The header is consumed even when the type is wrong; the error then set stops further reads,
    // so a caller cannot try again with another type.
    tag = zu_mp_read_tag(reader);
    if (reader->error != ZU_MP_OK) return false;
    if (tag.type != type) {
        zu_mp_reader_flag_error(reader, ZU_MP_ERROR_TYPE);
        return false;
    }
    return true;
}

uint32_t zu_mp_expect_array(zu_mp_reader_t *reader) {
    zu_mp_tag_t tag;
    return expect_type(reader, ZU_MP_TYPE_ARRAY, tag) ? tag.v.count : 0;
}

// The count is in pairs: a map of 3 is followed by 6 elements, each key before its value.
uint32_t zu_mp_expect_map(zu_mp_reader_t *reader) {
    zu_mp_tag_t tag;
    return expect_type(reader, ZU_MP_TYPE_MAP, tag) ? tag.v.count : 0;
}

// Any integer tag whose value lies in [min, max]; `ok` is false (and the reader flagged) else.
static int64_t expect_int_in(zu_mp_reader_t *reader, int64_t min, uint64_t max, bool &ok) {
    ok = false;
    zu_mp_tag_t tag = zu_mp_read_tag(reader);
    if (reader->error != ZU_MP_OK) return 0;
    // `max` must not exceed INT64_MAX for the cast below to keep the value; both callers stay
    // within UINT32_MAX. The lower bound matters only for INT tags, since UINT values are not
    // negative.
    if (tag.type == ZU_MP_TYPE_UINT && tag.v.u <= max) {
        ok = true;
        return static_cast<int64_t>(tag.v.u);
    }
    if (tag.type == ZU_MP_TYPE_INT && tag.v.i >= min) {
        ok = true;
        return tag.v.i;
    }
    zu_mp_reader_flag_error(reader, ZU_MP_ERROR_TYPE);
    return 0;
}

int32_t zu_mp_expect_i32(zu_mp_reader_t *reader) {
    bool ok;
    int64_t value = expect_int_in(reader, INT32_MIN, INT32_MAX, ok);
    return ok ? static_cast<int32_t>(value) : 0;
}

uint32_t zu_mp_expect_u32(zu_mp_reader_t *reader) {
    bool ok;
    // With a minimum of 0 every INT tag fails, as those are negative. The 64-bit result carries
    // values above INT32_MAX, up to 4294967295, unchanged.
    int64_t value = expect_int_in(reader, 0, UINT32_MAX, ok);
    return ok ? static_cast<uint32_t>(value) : 0;
}

float zu_mp_expect_float(zu_mp_reader_t *reader) {
    zu_mp_tag_t tag = zu_mp_read_tag(reader);
    if (reader->error != ZU_MP_OK) return 0.0f;
    switch (tag.type) {
    case ZU_MP_TYPE_UINT:
        // Integers beyond 24 significant bits may be rounded: 16777217 becomes 16777216.
        return static_cast<float>(tag.v.u);
    case ZU_MP_TYPE_INT:
        return static_cast<float>(tag.v.i);
    case ZU_MP_TYPE_FLOAT:
        return tag.v.f;
    case ZU_MP_TYPE_DOUBLE:
        return static_cast<float>(tag.v.d);
    default:
        zu_mp_reader_flag_error(reader, ZU_MP_ERROR_TYPE);
        return 0.0f;
    }
}

bool zu_mp_expect_bool(zu_mp_reader_t *reader) {
    zu_mp_tag_t tag;
    return expect_type(reader, ZU_MP_TYPE_BOOL, tag) ? tag.v.b : false;
}

uint32_t zu_mp_expect_str(zu_mp_reader_t *reader) {
    zu_mp_tag_t tag;
    return expect_type(reader, ZU_MP_TYPE_STR, tag) ? tag.v.count : 0;
}

size_t zu_mp_expect_utf8_cstr(zu_mp_reader_t *reader, char *buf, size_t size) {
    if (size == 0) {
        zu_mp_reader_flag_error(reader, ZU_MP_ERROR_TOO_BIG);
        return 0;
    }
    // Set before the first read, so each later return leaves an empty string behind.
    buf[0] = '\0';
    uint32_t length = zu_mp_expect_str(reader);
    if (reader->error != ZU_MP_OK) return 0;
    // One byte is kept for the terminator: a buffer of 8 takes at most 7 bytes of text.
    if (length >= size) {
        zu_mp_reader_flag_error(reader, ZU_MP_ERROR_TOO_BIG);
        return 0;
    }
    // Validated in place, before anything is copied. zu_mp_read_tag has already checked that
    // `length` bytes follow.
    if (!ni_utf8_valid(reader->pos, length)) {
        zu_mp_reader_flag_error(reader, ZU_MP_ERROR_TYPE);
        return 0;
    }
    memcpy(buf, reader->pos, length);
    buf[length] = '\0';
    reader->pos += length;
    return length;
}

// Keeps the addresses of the caller's two variables until zu_mp_writer_destroy, so both must live
// that long. They are cleared at once, which loses a block that `*data` still pointed to.
void zu_mp_writer_init_growable(zu_mp_writer_t *writer, char **data, size_t *size) {
    writer->data = nullptr;
    writer->size = 0;
    writer->capacity = 0;
    writer->error = ZU_MP_OK;
    writer->out_data = data;
    writer->out_size = size;
    if (data) *data = nullptr;
    if (size) *size = 0;
}

zu_mp_error_t zu_mp_writer_destroy(zu_mp_writer_t *writer) {
    zu_mp_error_t error = writer->error;
    // With an error, or with nowhere to store the result, the block is freed here; otherwise it
    // passes to the caller, who frees it.
    if (error != ZU_MP_OK || !writer->out_data) {
        free(writer->data);
        writer->data = nullptr;
        writer->size = 0;
    }
    if (writer->out_data) *writer->out_data = writer->data;
    if (writer->out_size) *writer->out_size = writer->size;
    writer->data = nullptr;
    writer->size = 0;
    writer->capacity = 0;
    writer->out_data = nullptr;
    writer->out_size = nullptr;
    return error;
}

// Room for `count` more bytes at the end of the block, or null (and the writer in error).
static char *reserve(zu_mp_writer_t *writer, size_t count) {
    if (writer->error != ZU_MP_OK) return nullptr;
    // Tested by subtraction, since size + count could wrap around and look small.
    if (count > SIZE_MAX - writer->size) {
        writer->error = ZU_MP_ERROR_MEMORY;
        return nullptr;
    }
    size_t needed = writer->size + count;
    if (needed > writer->capacity) {
        size_t capacity = writer->capacity ? writer->capacity : 64;
        // Doubling keeps the number of reallocations low: from 64, a need of 200 leads to 256.
        // Near the top of the range, where doubling would wrap, the exact need is taken instead.
        while (capacity < needed)
            capacity = capacity > SIZE_MAX / 2 ? needed : capacity * 2;
        // The result goes to a separate pointer because a failed realloc leaves the old block
        // allocated; writer->data still holds it for destroy to free.
        char *grown = static_cast<char *>(realloc(writer->data, capacity));
        if (!grown) {
            writer->error = ZU_MP_ERROR_MEMORY;
            return nullptr;
        }
        writer->data = grown;
        writer->capacity = capacity;
    }
    return writer->data + writer->size;
}

// Appends what an msgpuck encoder wrote into a small scratch buffer.
static void append(zu_mp_writer_t *writer, const char *bytes, const char *bytes_end) {
    size_t count = static_cast<size_t>(bytes_end - bytes);
    // Growing may move the block, so `out` is valid only until the next reserve. The size is
    // raised only after the copy.
    char *out = reserve(writer, count);
    if (!out) return;
    memcpy(out, bytes, count);
    writer->size += count;
}

void zu_mp_start_array(zu_mp_writer_t *writer, uint32_t count) {
    // An array or map header is at most 5 bytes: a marker and a 32-bit count. The caller must then
    // write exactly that many elements, as the writer does not count them.
    char scratch[8];
    append(writer, scratch, mp_encode_array(scratch, count));
}

void zu_mp_start_map(zu_mp_writer_t *writer, uint32_t count) {
    char scratch[8];
    append(writer, scratch, mp_encode_map(scratch, count));
}

void zu_mp_write_u64(zu_mp_writer_t *writer, uint64_t value) {
    // A 64-bit integer takes at most 9 bytes, marker included.
    char scratch[16];
    append(writer, scratch, mp_encode_uint(scratch, value));
}

void zu_mp_write_i64(zu_mp_writer_t *writer, int64_t value) {
    char scratch[16];
    // mp_encode_int is meant for negative numbers only, so others go through the unsigned encoder:
    // 5 becomes the byte 05, -1 the byte ff.
    if (value >= 0)
        append(writer, scratch, mp_encode_uint(scratch, static_cast<uint64_t>(value)));
    else
        append(writer, scratch, mp_encode_int(scratch, value));
}

void zu_mp_write_u32(zu_mp_writer_t *writer, uint32_t value) {
    // Widening does not lengthen the output, as the form is chosen by value and not by the
    // argument's type.
    zu_mp_write_u64(writer, value);
}

void zu_mp_write_i32(zu_mp_writer_t *writer, int32_t value) {
    zu_mp_write_i64(writer, value);
}

void zu_mp_write_bool(zu_mp_writer_t *writer, bool value) {
    char scratch[4];
    append(writer, scratch, mp_encode_bool(scratch, value));
}

void zu_mp_write_float(zu_mp_writer_t *writer, float value) {
    char scratch[8];
    append(writer, scratch, mp_encode_float(scratch, value));
}

void zu_mp_write_nil(zu_mp_writer_t *writer) {
    char scratch[4];
    append(writer, scratch, mp_encode_nil(scratch));
}

void zu_mp_write_str(zu_mp_writer_t *writer, const char *text, uint32_t length) {
    char scratch[8];
    // Header and text are appended separately. If the text finds no room, the header stays in the
    // block, but the sticky error makes destroy discard everything.
    append(writer, scratch, mp_encode_strl(scratch, length));
    if (length == 0) return;
    char *out = reserve(writer, length);
    if (!out) return;
    memcpy(out, text, length);
    writer->size += length;
}

void zu_mp_write_cstr(zu_mp_writer_t *writer, const char *text) {
    // Replaced before strlen, which must not be given null.
    if (!text) text = "";
    size_t length = strlen(text);
    if (length > UINT32_MAX) {
        writer->error = ZU_MP_ERROR_TOO_BIG;
        return;
    }
    zu_mp_write_str(writer, text, static_cast<uint32_t>(length));
}
