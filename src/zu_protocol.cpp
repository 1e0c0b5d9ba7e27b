/*
 * Translates between framed bytes in an evbuffer and zu_event_t values with a typed parameter
 * record. For input, zu_get_package_size reads the two length fields, then zu_parse_event decodes
 * the header and lets the message type choose a body decoder. For output, zu_serialize_event
 * encodes body and header separately and joins them behind the same two lengths. Decoded records
 * come from calloc and belong to the event until zu_free_event_param or zu_free_event releases
 * them.
 */
#include "zu_protocol.h"

#include <event2/buffer.h>

#include <climits>
#include <cstdlib>
#include <cstring>

// Allocates a zeroed record of type T for a decoder; null when memory runs out.
template <typename T> static T *new_record() {
    // No constructor runs, so T must be a plain struct; the zeroes are also the values of fields
    // that a decoder leaves unread.
    return static_cast<T *>(calloc(1, sizeof(T)));
}

// Gives the record to the caller. The size stored beside it is what record_of and
// zu_free_event_param later check before they read the record as a given type.
template <typename T> static int hand_over(T *record, void **params, size_t *params_size) {
    *params = record;
    *params_size = sizeof(T);
    return 0;
}

// The body is an array of lparam and rparam, read in that order. A result of -1 means only that
// memory ran out: the reader's error state is not turned into a failure here.
int parse_common_request(const char *data, size_t size, void **params, size_t *params_size) {
    zu_mp_reader_t reader;
    zu_mp_reader_init_data(&reader, data, size);
    zu_mp_expect_array(&reader);
    auto *record = new_record<zu_common_request_t>();
    if (!record) {
        zu_mp_reader_destroy(&reader);
        return -1;
    }
    record->lparam = zu_mp_expect_i32(&reader);
    record->rparam = zu_mp_expect_i32(&reader);
    zu_mp_reader_destroy(&reader);
    return hand_over(record, params, params_size);
}

int parse_keyboard_request(const char *data, size_t size, void **params, size_t *params_size) {
    zu_mp_reader_t reader;
    zu_mp_reader_init_data(&reader, data, size);
    zu_mp_expect_array(&reader);
    auto *record = new_record<zu_keyboard_request_t>();
    if (!record) {
        zu_mp_reader_destroy(&reader);
        return -1;
    }
    record->key_code = zu_mp_expect_i32(&reader);
    record->action = zu_mp_expect_i32(&reader);
    record->modifiers = zu_mp_expect_u32(&reader);
    zu_mp_reader_destroy(&reader);
    return hand_over(record, params, params_size);
}

// A bare str as a new zero-terminated string; a str that declares more bytes than the body holds
// (or anything that is not a str) gives the empty string.
static char *read_text(zu_mp_reader_t *reader) {
    uint32_t length = zu_mp_expect_str(reader);
    // Tested before the allocation, so the memory asked for is bounded by the body and not by the
    // declared length. A str that declares 1000 bytes with 5 left becomes the empty string in a
    // one-byte block.
    if (length > zu_mp_reader_remaining(reader)) length = 0;
    char *text = static_cast<char *>(malloc(static_cast<size_t>(length) + 1));
    if (!text) return nullptr;
    zu_mp_read_bytes(reader, text, length);
    text[length] = '\0';
    return text;
}

// Shared by INPUT_TEXT and INPUT_GET, whose records are both one owned text pointer.
template <typename T>
static int parse_text_record(const char *data, size_t size, void **params, size_t *params_size) {
    zu_mp_reader_t reader;
    zu_mp_reader_init_data(&reader, data, size);
    char *text = read_text(&reader);
    // The text is already a copy, so neither the reader nor the body bytes are needed from here
    // on.
    zu_mp_reader_destroy(&reader);
    if (!text) return -1;
    auto *record = new_record<T>();
    if (!record) {
        // No record owns the text yet, so nobody else would free it.
        free(text);
        return -1;
    }
    record->text = text;
    return hand_over(record, params, params_size);
}

int parse_text_input_request(const char *data, size_t size, void **params, size_t *params_size) {
    return parse_text_record<zu_text_input_request_t>(data, size, params, params_size);
}

int parse_text_get_response(const char *data, size_t size, void **params, size_t *params_size) {
    return parse_text_record<zu_text_get_response_t>(data, size, params, params_size);
}

// The body is a bare number without an array around it. The magic is stored as received and not
// compared with ZU_DISCOVER_MAGIC here.
int parse_discover_request(const char *data, size_t size, void **params, size_t *params_size) {
    zu_mp_reader_t reader;
    zu_mp_reader_init_data(&reader, data, size);
    auto *record = new_record<zu_discover_request_t>();
    if (!record) {
        zu_mp_reader_destroy(&reader);
        return -1;
    }
    record->magic = zu_mp_expect_u32(&reader);
    zu_mp_reader_destroy(&reader);
    return hand_over(record, params, params_size);
}

int parse_authorize_request(const char *data, size_t size, void **params, size_t *params_size) {
    zu_mp_reader_t reader;
    zu_mp_reader_init_data(&reader, data, size);
    zu_mp_expect_array(&reader);
    auto *record = new_record<zu_authorize_request_t>();
    if (!record) {
        zu_mp_reader_destroy(&reader);
        return -1;
    }
    record->client_type = zu_mp_expect_u32(&reader);
    record->client_version = zu_mp_expect_u32(&reader);
    zu_mp_reader_destroy(&reader);
    return hand_over(record, params, params_size);
}

int parse_session_option_request(const char *data, size_t size, void **params,
                                 size_t *params_size) {
    zu_mp_reader_t reader;
    zu_mp_reader_init_data(&reader, data, size);
    zu_mp_expect_array(&reader);
    auto *record = new_record<zu_session_option_request_t>();
    if (!record) {
        zu_mp_reader_destroy(&reader);
        return -1;
    }
    // When the array header could not be read, pointer_scale keeps the 0 from calloc and the
    // record is still handed over with result 0.
    if (zu_mp_reader_error(&reader) == ZU_MP_OK)
        record->pointer_scale = zu_mp_expect_float(&reader);
    zu_mp_reader_destroy(&reader);
    return hand_over(record, params, params_size);
}

// Encoders refuse a record smaller than the one they read, so that an event carrying another
// type's record (a decoded request sent back through the encoder of its answer) is never read
// past its end.
template <typename T> static const T *record_of(const void *params, size_t params_size) {
    return params && params_size >= sizeof(T) ? static_cast<const T *>(params) : nullptr;
}

// Each encoder checks its record before it writes, so -1 means that nothing went into the writer.
// The count given to zu_mp_start_array must equal the number of values written after it.
int serialize_common_request(const void *params, size_t params_size, zu_mp_writer_t *writer) {
    const auto *record = record_of<zu_common_request_t>(params, params_size);
    if (!record) return -1;
    zu_mp_start_array(writer, 2);
    zu_mp_write_i32(writer, record->lparam);
    zu_mp_write_i32(writer, record->rparam);
    return 0;
}

int serialize_keyboard_request(const void *params, size_t params_size, zu_mp_writer_t *writer) {
    const auto *record = record_of<zu_keyboard_request_t>(params, params_size);
    if (!record) return -1;
    zu_mp_start_array(writer, 3);
    zu_mp_write_i32(writer, record->key_code);
    zu_mp_write_i32(writer, record->action);
    zu_mp_write_u32(writer, record->modifiers);
    return 0;
}

int serialize_text_input_request(const void *params, size_t params_size, zu_mp_writer_t *writer) {
    const auto *record = record_of<zu_text_input_request_t>(params, params_size);
    if (!record) return -1;
    zu_mp_write_cstr(writer, record->text);
    return 0;
}

int serialize_text_get_response(const void *params, size_t params_size, zu_mp_writer_t *writer) {
    const auto *record = record_of<zu_text_get_response_t>(params, params_size);
    if (!record) return -1;
    zu_mp_write_cstr(writer, record->text);
    return 0;
}

int serialize_discover_response(const void *params, size_t params_size, zu_mp_writer_t *writer) {
    const auto *record = record_of<zu_discover_response_t>(params, params_size);
    if (!record) return -1;
    zu_mp_start_array(writer, 2);
    // The magic is the constant, not a field of the record; only the port comes from the caller.
    zu_mp_write_u32(writer, ZU_DISCOVER_MAGIC);
    zu_mp_write_u32(writer, record->port);
    return 0;
}

int serialize_authorize_response(const void *params, size_t params_size, zu_mp_writer_t *writer) {
    const auto *record = record_of<zu_authorize_response_t>(params, params_size);
    if (!record) return -1;
    // The client's version selects the length of the answer: version 1 gets seven values, version
    // 2 or later gets the same seven and a closing 2. The array count and the last write both
    // depend on this flag and must change together.
    bool long_form = record->client_version >= 2;
    zu_mp_start_array(writer, long_form ? 8 : 7);
    zu_mp_write_bool(writer, record->authorized);
    zu_mp_write_u32(writer, record->server_type);
    zu_mp_write_u32(writer, record->uid);
    zu_mp_write_u32(writer, record->session_port);
    zu_mp_write_u32(writer, record->command_port);
    zu_mp_write_cstr(writer, record->macs);
    zu_mp_write_float(writer, record->display_scale);
    if (long_form) zu_mp_write_u32(writer, 2);
    return 0;
}

// Entry type - 1 belongs to a message type, so the order must follow the type numbers. A null
// entry means that zu_parse_event skips the body and leaves the event's params alone.
const zu_body_decoder_t zu_body_decoders[ZU_MESSAGE_TYPE_COUNT] = {
    parse_common_request,         // MOUSE_MOVE
    parse_common_request,         // MOUSE_CLICK
    parse_common_request,         // MOUSE_SCROLL
    parse_keyboard_request,       // KEYBOARD
    parse_text_input_request,     // INPUT_TEXT
    parse_text_get_response,      // INPUT_GET
    parse_discover_request,       // DISCOVER
    nullptr,                      // MOUSE_STOP
    parse_common_request,         // CONTROL
    parse_authorize_request,      // AUTHORIZE
    nullptr,                      // HEARTBEAT
    parse_session_option_request, // SESSION_OPTION
};

// Same order as the decoders, but not always the same record: DISCOVER and AUTHORIZE decode a
// request and encode a response. A null entry makes zu_serialize_event send an empty body.
const zu_body_encoder_t zu_body_encoders[ZU_MESSAGE_TYPE_COUNT] = {
    serialize_common_request,     // MOUSE_MOVE
    serialize_common_request,     // MOUSE_CLICK
    serialize_common_request,     // MOUSE_SCROLL
    serialize_keyboard_request,   // KEYBOARD
    serialize_text_input_request, // INPUT_TEXT
    serialize_text_get_response,  // INPUT_GET
    serialize_discover_response,  // DISCOVER
    nullptr,                      // MOUSE_STOP
    serialize_common_request,     // CONTROL
    serialize_authorize_response, // AUTHORIZE
    nullptr,                      // HEARTBEAT
    nullptr,                      // SESSION_OPTION
};

static zu_body_decoder_t decoder_for(uint32_t type) {
    // Types start at 1. The lower bound matters because the type is unsigned: 0 - 1 would wrap to
    // a huge index.
    return type >= 1 && type <= ZU_MESSAGE_TYPE_COUNT ? zu_body_decoders[type - 1] : nullptr;
}

static zu_body_encoder_t encoder_for(uint32_t type) {
    return type >= 1 && type <= ZU_MESSAGE_TYPE_COUNT ? zu_body_encoders[type - 1] : nullptr;
}

// Reads four bytes, most significant first, without removing them: 00 00 01 02 gives 258. Bytes
// beyond the end of the buffer count as 0, so the caller must check the length itself to tell a
// short buffer from real zeroes.
uint32_t to_uint32(evbuffer *buffer, size_t offset) {
    evbuffer_ptr position;
    unsigned char bytes[4] = {0, 0, 0, 0};
    if (evbuffer_ptr_set(buffer, &position, offset, EVBUFFER_PTR_SET) == 0)
        evbuffer_copyout_from(buffer, &position, bytes, sizeof bytes);
    // Each byte is widened to unsigned before the shift; as a plain int, a first byte of 128 or
    // more would not fit when shifted by 24.
    return static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
           static_cast<uint32_t>(bytes[2]) << 8 | static_cast<uint32_t>(bytes[3]);
}

// The first field counts everything after itself: the 4-byte header length, the header and the
// body. A total of 30 with a header of 6 leaves a body of 20; a total of 5 with the same header
// gives -5, which zu_parse_event refuses. Nothing is drained.
int zu_get_package_size(evbuffer *buffer, zu_package_size_t *size) {
    size->total_size = to_uint32(buffer, 0);
    size->header_size = to_uint32(buffer, 4);
    // Unsigned arithmetic, then the 32-bit pattern read as signed: no signed overflow.
    size->body_size = static_cast<int32_t>(size->total_size - size->header_size - 4u);
    return 0;
}

// Expects the buffer to start at the header, with the two length fields already removed. It only
// looks at the bytes, and it writes to the event only when the whole header was read without
// error.
int zu_parse_event_header(evbuffer *buffer, zu_event_t *event, uint32_t header_size) {
    if (header_size == 0 || evbuffer_get_length(buffer) < header_size) return -1;
    const unsigned char *bytes = evbuffer_pullup(buffer, static_cast<ev_ssize_t>(header_size));
    if (!bytes) return -1;

    zu_mp_reader_t reader;
    zu_mp_reader_init_data(&reader, bytes, header_size);
    if (zu_mp_expect_array(&reader) != 4) zu_mp_reader_flag_error(&reader, ZU_MP_ERROR_TYPE);
    uint32_t uid = static_cast<uint32_t>(zu_mp_expect_i32(&reader));
    uint32_t type = static_cast<uint32_t>(zu_mp_expect_i32(&reader));
    uint32_t kind = static_cast<uint32_t>(zu_mp_expect_i32(&reader));
    uint32_t index = static_cast<uint32_t>(zu_mp_expect_i32(&reader));
    // The one check for all the reads above, including the array count flagged as a type error.
    if (zu_mp_reader_destroy(&reader) != ZU_MP_OK) return -1;

    // Only the low byte of type and kind is kept, so a type of 0x102 becomes 2; index and uid keep
    // all 32 bits.
    event->type = type & 0xFF;
    event->kind = kind & 0xFF;
    event->index = index;
    event->uid = uid;
    return 0;
}

// Needs the whole header and body in the buffer. A failure after the header was drained leaves the
// body behind, so the same call cannot simply be repeated. Params are set only when a decoder ran;
// without one they stay as the caller left them, so they should start out null.
int zu_parse_event(evbuffer *buffer, zu_event_t *event, const zu_package_size_t *size) {
    if (size->body_size < 0) return -1;
    if (zu_parse_event_header(buffer, event, size->header_size) != 0) return -1;
    evbuffer_drain(buffer, size->header_size);
    if (size->body_size == 0) return 0;

    size_t body_size = static_cast<size_t>(size->body_size);
    if (evbuffer_get_length(buffer) < body_size) return -1;
    const unsigned char *body = evbuffer_pullup(buffer, static_cast<ev_ssize_t>(body_size));
    if (!body) return -1;
    zu_body_decoder_t decode = decoder_for(event->type);
    // A type without a decoder is not an error: its body is drained below and the result is 0.
    if (decode) {
        void *params = nullptr;
        size_t params_size = 0;
        if (decode(reinterpret_cast<const char *>(body), body_size, &params, &params_size) < 0)
            return -1;
        event->params = params;
        event->params_size = params_size;
    }
    // Drained only after decoding, because body points into the buffer's own memory.
    evbuffer_drain(buffer, body_size);
    return 0;
}

// The inverse of to_uint32: 258 is stored as 00 00 01 02.
static void put_be32(char *out, uint32_t value) {
    out[0] = static_cast<char>(value >> 24);
    out[1] = static_cast<char>(value >> 16);
    out[2] = static_cast<char>(value >> 8);
    out[3] = static_cast<char>(value);
}

// Returns the frame's length, or -1 with *frame untouched. On success the caller owns the block
// and releases it with free.
int zu_serialize_event(const zu_event_t *event, char **frame) {
    // Declared and set before the first goto, since C++ does not allow a jump past an initialized
    // variable into its scope.
    int result = -1;
    char *body = nullptr;
    size_t body_size = 0;
    char *header = nullptr;
    size_t header_size = 0;
    char *block = nullptr;
    size_t total = 0;

    zu_mp_writer_t writer;
    zu_mp_writer_init_growable(&writer, &body, &body_size);
    zu_body_encoder_t encode = encoder_for(event->type);
    // Without an encoder or without params the body stays empty and the frame carries only a
    // header; only an encoder's refusal is a failure.
    bool encoded =
        !encode || !event->params || encode(event->params, event->params_size, &writer) >= 0;
    zu_mp_writer_destroy(&writer);
    if (!encoded) goto done;

    zu_mp_writer_init_growable(&writer, &header, &header_size);
    zu_mp_start_array(&writer, 4);
    zu_mp_write_u32(&writer, event->uid);
    zu_mp_write_u32(&writer, event->type);
    zu_mp_write_u32(&writer, event->kind);
    zu_mp_write_u32(&writer, event->index);
    zu_mp_writer_destroy(&writer);

    // Both lengths must fit their 32-bit fields and the length must fit the result.
    if (body_size > static_cast<size_t>(INT_MAX) - 8 - header_size) goto done;
    // The 8 bytes are the two length fields. A header of 6 and a body of 20 give a block of 34,
    // with 30 in the first field (it leaves out its own 4 bytes) and 6 in the second.
    total = header_size + body_size + 8;
    block = static_cast<char *>(calloc(1, total));
    if (!block) goto done;
    put_be32(block, static_cast<uint32_t>(header_size + body_size + 4));
    put_be32(block + 4, static_cast<uint32_t>(header_size));
    if (header_size) memcpy(block + 8, header, header_size);
    if (body_size) memcpy(block + 8 + header_size, body, body_size);
    *frame = block;
    result = static_cast<int>(total);

done:
    // The two parts were copied into the block, so they go on success and failure alike. The block
    // is not freed here: it is either handed out or was never allocated.
    free(body);
    free(header);
    return result;
}

// Frees strings inside the record before the record itself. The type decides which struct to read,
// so it must not change while params is set.
void zu_free_event_param(zu_event_t *event) {
    if (!event || !event->params) return;
    switch (event->type) {
    case INPUT_TEXT:
        free(static_cast<zu_text_input_request_t *>(event->params)->text);
        break;
    case INPUT_GET:
        free(static_cast<zu_text_get_response_t *>(event->params)->text);
        break;
    case AUTHORIZE:
        // AUTHORIZE uses different records for its two directions, and only the response owns
        // macs. Kind and size must both match, or a decoded request would be read as a response
        // and a stray pointer freed.
        if (event->kind == KIND_RESPONSE && event->params_size == sizeof(zu_authorize_response_t))
            free(static_cast<zu_authorize_response_t *>(event->params)->macs);
        break;
    default:
        break;
    }
    free(event->params);
    // Cleared so that a second call returns at once instead of freeing twice.
    event->params = nullptr;
    event->params_size = 0;
}

// Also frees the event itself, which must therefore come from malloc or calloc; for an event held
// by value, zu_free_event_param is the one to call.
void zu_free_event(zu_event_t *event) {
    if (!event) return;
    zu_free_event_param(event);
    free(event);
}
