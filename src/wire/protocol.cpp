/*
 * Converts events to and from wire frames: two big-endian 32-bit lengths, a MessagePack header of
 * four integers, then an optional MessagePack body. Decoding goes from the lengths to the header,
 * whose type selects a row of the codec table, and that row's decoder fills the body and sets the
 * tag naming the live union member. Encoding uses the same table and builds body and header
 * separately before joining them. Text and MAC strings inside a body are heap blocks, which
 * zu_event_release frees through the row's release function.
 */
#include "wire/protocol.h"
#include "wire/protocol_internal.h"

#include "core/unique.h"

#include <climits>
#include <cstdlib>
#include <cstring>

// Body decoders read from a reader over exactly the body's bytes and fill the event's record;
// they fail only when memory runs out. Encoders write the record the event holds, or refuse
// another type's record (a decoded request sent back through the encoder of its answer).
typedef int (*zu_body_decoder_t)(zu_mp_reader_t *reader, zu_event_t *event);
// A nonzero result means the event holds another record than this encoder writes.
typedef int (*zu_body_encoder_t)(const zu_event_t *event, zu_mp_writer_t *writer);
// Frees what the body owns, after checking the tag, since one message type can carry different
// records for request and answer.
typedef void (*zu_body_release_t)(zu_event_t *event);

// Two signed numbers in an array, as the pointer, click, wheel and power bodies carry them. The
// array's count is not compared with 2.
static void read_pair(zu_mp_reader_t *reader, int32_t *first, int32_t *second) {
    // Only moves past the header. For the array [5] the second number finds no data and becomes 0;
    // in a longer array the extra elements stay unread.
    zu_mp_expect_array(reader);
    *first = zu_mp_expect_i32(reader);
    *second = zu_mp_expect_i32(reader);
}

// The element order here must match read_pair.
static void write_pair(zu_mp_writer_t *writer, int32_t first, int32_t second) {
    zu_mp_start_array(writer, 2);
    zu_mp_write_i32(writer, first);
    zu_mp_write_i32(writer, second);
}

// Sets the tag even when the bytes are malformed: fields that cannot be read are 0, and the event
// still counts as a move. The other fixed-size decoders behave the same way.
static int decode_move(zu_mp_reader_t *reader, zu_event_t *event) {
    event->tag = ZU_BODY_MOVE;
    read_pair(reader, &event->body.move.dx, &event->body.move.dy);
    return 0;
}

static int decode_click(zu_mp_reader_t *reader, zu_event_t *event) {
    event->tag = ZU_BODY_CLICK;
    read_pair(reader, &event->body.click.button, &event->body.click.operation);
    return 0;
}

static int decode_scroll(zu_mp_reader_t *reader, zu_event_t *event) {
    event->tag = ZU_BODY_SCROLL;
    read_pair(reader, &event->body.scroll.amount, &event->body.scroll.direction);
    return 0;
}

static int decode_control(zu_mp_reader_t *reader, zu_event_t *event) {
    event->tag = ZU_BODY_CONTROL;
    read_pair(reader, &event->body.control.operation, &event->body.control.argument);
    return 0;
}

static int decode_keyboard(zu_mp_reader_t *reader, zu_event_t *event) {
    event->tag = ZU_BODY_KEYBOARD;
    zu_keyboard_request_t &key = event->body.keyboard;
    zu_mp_expect_array(reader);
    key.key_code = zu_mp_expect_i32(reader);
    key.action = zu_mp_expect_i32(reader);
    // Read as unsigned, so a negative number gives 0. Fields read before a failure keep their
    // values, while those after it are 0.
    key.modifiers = zu_mp_expect_u32(reader);
    return 0;
}

// A bare str as a new zero-terminated string; a str that declares more bytes than the body holds
// (or anything that is not a str) gives the empty string.
static int decode_text(zu_mp_reader_t *reader, zu_event_t *event) {
    uint32_t length = zu_mp_expect_str(reader);
    if (length > zu_mp_reader_remaining(reader)) length = 0;
    // Widened before adding 1, so that the terminator's byte cannot wrap a 32-bit length to 0. The
    // event owns this block, and release_text frees it.
    char *text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (!text) return -1;
    zu_mp_read_bytes(reader, text, length);
    text[length] = '\0';
    // The tag is set only once the string exists, so a failed allocation leaves no text tag over
    // an unset pointer.
    event->tag = ZU_BODY_TEXT;
    event->body.text = text;
    return 0;
}

static int decode_discover(zu_mp_reader_t *reader, zu_event_t *event) {
    event->tag = ZU_BODY_DISCOVER;
    // A bare integer, unlike the other numeric bodies, which are wrapped in an array.
    event->body.discover.magic = zu_mp_expect_u32(reader);
    return 0;
}

static int decode_authorize(zu_mp_reader_t *reader, zu_event_t *event) {
    event->tag = ZU_BODY_AUTHORIZE;
    zu_mp_expect_array(reader);
    event->body.authorize.client_type = zu_mp_expect_u32(reader);
    event->body.authorize.client_version = zu_mp_expect_u32(reader);
    return 0;
}

static int decode_option(zu_mp_reader_t *reader, zu_event_t *event) {
    event->tag = ZU_BODY_OPTION;
    zu_mp_expect_array(reader);
    // The scale is 0.0f when the body is not an array, is an empty one or holds something other
    // than a number.
    event->body.option.pointer_scale =
        zu_mp_reader_error(reader) == ZU_MP_OK ? zu_mp_expect_float(reader) : 0.0f;
    return 0;
}

static int encode_move(const zu_event_t *event, zu_mp_writer_t *writer) {
    // The tag has to be checked before the body is touched: it is a union, and another record's
    // bytes would be read as coordinates.
    if (event->tag != ZU_BODY_MOVE) return -1;
    write_pair(writer, event->body.move.dx, event->body.move.dy);
    return 0;
}

static int encode_click(const zu_event_t *event, zu_mp_writer_t *writer) {
    if (event->tag != ZU_BODY_CLICK) return -1;
    write_pair(writer, event->body.click.button, event->body.click.operation);
    return 0;
}

static int encode_scroll(const zu_event_t *event, zu_mp_writer_t *writer) {
    if (event->tag != ZU_BODY_SCROLL) return -1;
    write_pair(writer, event->body.scroll.amount, event->body.scroll.direction);
    return 0;
}

static int encode_control(const zu_event_t *event, zu_mp_writer_t *writer) {
    if (event->tag != ZU_BODY_CONTROL) return -1;
    write_pair(writer, event->body.control.operation, event->body.control.argument);
    return 0;
}

static int encode_keyboard(const zu_event_t *event, zu_mp_writer_t *writer) {
    if (event->tag != ZU_BODY_KEYBOARD) return -1;
    // The count must equal the number of writes that follow, in the order decode_keyboard reads
    // them.
    zu_mp_start_array(writer, 3);
    zu_mp_write_i32(writer, event->body.keyboard.key_code);
    zu_mp_write_i32(writer, event->body.keyboard.action);
    zu_mp_write_u32(writer, event->body.keyboard.modifiers);
    return 0;
}

static int encode_text(const zu_event_t *event, zu_mp_writer_t *writer) {
    if (event->tag != ZU_BODY_TEXT) return -1;
    zu_mp_write_cstr(writer, event->body.text);
    return 0;
}

// The answer is an array of the constant and the port, whereas the request decoded by
// decode_discover is a lone integer.
static int encode_discover_answer(const zu_event_t *event, zu_mp_writer_t *writer) {
    if (event->tag != ZU_BODY_DISCOVER_ANSWER) return -1;
    zu_mp_start_array(writer, 2);
    zu_mp_write_u32(writer, ZU_DISCOVER_MAGIC);
    zu_mp_write_u32(writer, event->body.discover_answer.port);
    return 0;
}

static int encode_authorize_answer(const zu_event_t *event, zu_mp_writer_t *writer) {
    if (event->tag != ZU_BODY_AUTHORIZE_ANSWER) return -1;
    const zu_authorize_response_t &answer = event->body.authorize_answer;
    // Clients of version 2 and up get an eighth element at the end; older ones get exactly seven.
    // The count and the last write both depend on this flag and must change together.
    bool long_form = answer.client_version >= 2;
    zu_mp_start_array(writer, long_form ? 8 : 7);
    zu_mp_write_bool(writer, answer.authorized);
    zu_mp_write_u32(writer, answer.server_type);
    zu_mp_write_u32(writer, answer.uid);
    zu_mp_write_u32(writer, answer.session_port);
    zu_mp_write_u32(writer, answer.command_port);
    zu_mp_write_cstr(writer, answer.macs);
    zu_mp_write_float(writer, answer.display_scale);
    if (long_form) zu_mp_write_u32(writer, 2);
    return 0;
}

// Leaves the pointer in place; zu_event_release clears the body afterwards.
static void release_text(zu_event_t *event) {
    if (event->tag == ZU_BODY_TEXT) free(event->body.text);
}

static void release_macs(zu_event_t *event) {
    if (event->tag == ZU_BODY_AUTHORIZE_ANSWER) free(event->body.authorize_answer.macs);
}

// The codec's columns of the message table, in type order.
struct zu_codec_row_t {
    uint32_t type;
    zu_body_decoder_t decode;
    zu_body_encoder_t encode;
    zu_body_release_t release;
};

// Picks four columns out of each table row and ignores the number and whatever follows `release`.
#define ZU_CODEC_ROW(type, number, decode, encode, release, ...) {type, decode, encode, release},
static constexpr zu_codec_row_t CODEC_ROWS[] = {ZU_MESSAGE_TYPES(ZU_CODEC_ROW)};
#undef ZU_CODEC_ROW

// Row 0 must hold type 1, row 1 type 2 and so on, because codec_row indexes by type - 1 without
// searching. A gap or a swap in the table stops the build.
static constexpr bool rows_in_type_order() {
    for (uint32_t i = 0; i < ZU_MESSAGE_TYPE_COUNT; ++i)
        if (CODEC_ROWS[i].type != i + 1) return false;
    return true;
}
static_assert(rows_in_type_order(), "the message table lists types 1, 2, ... in order");

static const zu_codec_row_t *codec_row(uint32_t type) {
    // Type 0 and types past the table give null, which callers must test; a row's functions are
    // tested for null separately before use.
    return type >= 1 && type <= ZU_MESSAGE_TYPE_COUNT ? &CODEC_ROWS[type - 1] : nullptr;
}

// Counts the record as it lies in memory, not its encoded length. For text that is the pointer
// alone, so copying this many bytes shares the string instead of duplicating it.
size_t zu_body_size(zu_body_tag_t tag) {
    switch (tag) {
    case ZU_BODY_NONE:
        return 0;
    case ZU_BODY_MOVE:
        return sizeof(zu_move_t);
    case ZU_BODY_CLICK:
        return sizeof(zu_click_t);
    case ZU_BODY_SCROLL:
        return sizeof(zu_scroll_t);
    case ZU_BODY_CONTROL:
        return sizeof(zu_control_t);
    case ZU_BODY_KEYBOARD:
        return sizeof(zu_keyboard_request_t);
    case ZU_BODY_TEXT:
        return sizeof(char *);
    case ZU_BODY_DISCOVER:
        return sizeof(zu_discover_request_t);
    case ZU_BODY_DISCOVER_ANSWER:
        return sizeof(zu_discover_response_t);
    case ZU_BODY_AUTHORIZE:
        return sizeof(zu_authorize_request_t);
    case ZU_BODY_AUTHORIZE_ANSWER:
        return sizeof(zu_authorize_response_t);
    case ZU_BODY_OPTION:
        return sizeof(zu_session_option_request_t);
    }
    return 0;
}

uint32_t zu_read_be32(const uint8_t *bytes) {
    // The casts come before the shifts: a byte would otherwise be promoted to int, and 0x80 << 24
    // does not fit a signed 32-bit int.
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}

// Needs 8 readable bytes. The total counts the header-length field but not itself, hence the 4
// taken off: total 12 and header 5 leave a body of 3. A total of 3 with header 0 gives -1, which
// zu_decode_frame refuses.
zu_package_size_t zu_frame_lengths(const uint8_t *bytes) {
    zu_package_size_t size;
    size.total_size = zu_read_be32(bytes);
    size.header_size = zu_read_be32(bytes + 4);
    // Unsigned arithmetic, then the 32-bit pattern read as signed: no signed overflow.
    size.body_size = static_cast<int32_t>(size.total_size - size.header_size - 4u);
    return size;
}

int zu_decode_header(const uint8_t *data, size_t size, zu_event_t *event) {
    if (size == 0) return -1;
    zu_mp_reader_t reader;
    zu_mp_reader_init_data(&reader, data, size);
    // Another element count is flagged by hand; the sticky error lets the four reads below run on
    // without harm, and one check afterwards covers them all.
    if (zu_mp_expect_array(&reader) != 4) zu_mp_reader_flag_error(&reader, ZU_MP_ERROR_TYPE);
    // Read as signed and kept as the 32-bit pattern, so -1 becomes 4294967295.
    uint32_t uid = static_cast<uint32_t>(zu_mp_expect_i32(&reader));
    uint32_t type = static_cast<uint32_t>(zu_mp_expect_i32(&reader));
    uint32_t kind = static_cast<uint32_t>(zu_mp_expect_i32(&reader));
    uint32_t index = static_cast<uint32_t>(zu_mp_expect_i32(&reader));
    if (zu_mp_reader_destroy(&reader) != ZU_MP_OK) return -1;
    // The event is written only after the whole header has decoded, so a failure leaves these
    // fields as they were. Type and kind keep just their low byte: 257 becomes 1.
    event->type = type & 0xFF;
    event->kind = kind & 0xFF;
    event->index = index;
    event->uid = uid;
    return 0;
}

// event->type must be set first, as it selects the decoder. The tag is reset without freeing
// anything, so the event must not still own a string.
int zu_decode_body(const uint8_t *data, size_t size, zu_event_t *event) {
    event->tag = ZU_BODY_NONE;
    const zu_codec_row_t *row = codec_row(event->type);
    // An unknown type, a type without a decoder and an empty body all succeed with ZU_BODY_NONE.
    if (!row || !row->decode || size == 0) return 0;
    zu_mp_reader_t reader;
    zu_mp_reader_init_data(&reader, data, size);
    int result = row->decode(&reader, event);
    // The reader's error is dropped on purpose of the return value: malformed bodies yield zero
    // fields, and only a decoder's own failure is passed on.
    zu_mp_reader_destroy(&reader);
    if (result != 0) event->tag = ZU_BODY_NONE;
    return result;
}

int zu_decode_frame(const uint8_t *data, size_t size, const zu_package_size_t *lengths,
                    zu_event_t *event) {
    event->tag = ZU_BODY_NONE;
    // `data` starts at the header, after the two length fields. Checking the header size first
    // keeps the subtraction below from wrapping.
    if (lengths->body_size < 0 || lengths->header_size > size) return -1;
    size_t body_size = static_cast<size_t>(lengths->body_size);
    if (body_size > size - lengths->header_size) return -1;
    if (zu_decode_header(data, lengths->header_size, event) != 0) return -1;
    return zu_decode_body(data + lengths->header_size, body_size, event);
}

int zu_decode_datagram(const uint8_t *data, size_t size, zu_event_t *event) {
    if (size < 8) return -1;
    zu_package_size_t lengths = zu_frame_lengths(data);
    // Added in 64 bits, since a total near 4294967295 would wrap. The match must be exact, so a
    // datagram carries one frame with nothing after it: total 12 needs 16 bytes.
    if (static_cast<uint64_t>(lengths.total_size) + 4 != size) return -1;
    return zu_decode_frame(data + 8, size - 8, &lengths, event);
}

int zu_encode_body(const zu_event_t *event, zu_mp_writer_t *writer) {
    const zu_codec_row_t *row = codec_row(event->type);
    // Returns success with nothing written, so the frame simply has no body.
    if (!row || !row->encode || event->tag == ZU_BODY_NONE) return 0;
    return row->encode(event, writer);
}

static void put_be32(char *out, uint32_t value) {
    out[0] = static_cast<char>(value >> 24);
    out[1] = static_cast<char>(value >> 16);
    out[2] = static_cast<char>(value >> 8);
    out[3] = static_cast<char>(value);
}

int zu_serialize_event(const zu_event_t *event, char **frame) {
    char *data = nullptr;
    size_t body_size = 0;
    zu_mp_writer_t writer;
    zu_mp_writer_init_growable(&writer, &data, &body_size);
    bool encoded = zu_encode_body(event, &writer) == 0;
    zu_mp_writer_destroy(&writer);
    // Takes ownership of the body before `data` is reused; the next init sets `data` to null and
    // would otherwise lose the block.
    zu_malloc_ptr<> body(data);

    size_t header_size = 0;
    zu_mp_writer_init_growable(&writer, &data, &header_size);
    zu_mp_start_array(&writer, 4);
    zu_mp_write_u32(&writer, event->uid);
    zu_mp_write_u32(&writer, event->type);
    zu_mp_write_u32(&writer, event->kind);
    zu_mp_write_u32(&writer, event->index);
    zu_mp_writer_destroy(&writer);
    zu_malloc_ptr<> header(data);

    // Both lengths must fit their 32-bit fields and the length must fit the result.
    if (!encoded || !header || body_size > static_cast<size_t>(INT_MAX) - 8 - header_size)
        return -1;
    size_t total = header_size + body_size + 8;
    auto *block = static_cast<char *>(malloc(total));
    if (!block) return -1;
    // For a move by 3 and -2 with small header values, the body 92 03 fe is 3 bytes and the header
    // 5. The first field is then 12, the second 5, and the result 16.
    put_be32(block, static_cast<uint32_t>(header_size + body_size + 4));
    put_be32(block + 4, static_cast<uint32_t>(header_size));
    memcpy(block + 8, header.get(), header_size);
    // An empty body has a null pointer, which memcpy must not be given.
    if (body_size) memcpy(block + 8 + header_size, body.get(), body_size);
    *frame = block;
    return static_cast<int>(total);
}

void zu_event_release(zu_event_t *event) {
    if (!event || event->tag == ZU_BODY_NONE) return;
    // The row comes from the type and the release function checks the tag, so neither may be
    // changed between filling the body and this call, or the string would not be freed.
    const zu_codec_row_t *row = codec_row(event->type);
    if (row && row->release) row->release(event);
    // Clearing tag and body makes a second release do nothing and leaves no pointer to freed
    // memory.
    event->tag = ZU_BODY_NONE;
    memset(&event->body, 0, sizeof event->body);
}

// For events allocated with malloc; one on the stack or inside another object takes
// zu_event_release instead.
void zu_free_event(zu_event_t *event) {
    if (!event) return;
    zu_event_release(event);
    free(event);
}
