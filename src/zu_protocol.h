// Wire protocol: frames, the message header, the decoded message record and every body codec.
//
// A frame is two big-endian 32-bit lengths, `total_size` (bytes after that field) and
// `header_size`, then a MessagePack header [uid, type, kind, index] of `header_size` bytes and a
// MessagePack body of `total_size` - `header_size` - 4 bytes whose layout depends on the type.
// Nothing here logs or keeps state; the functions may run on several threads at once.
#pragma once

#include "zu_msgpack.h"

#include <cstddef>
#include <cstdint>

struct evbuffer;

// Message types (header element `type`).
enum zu_message_type_t : uint32_t {
    MOUSE_MOVE = 1,
    MOUSE_CLICK = 2,
    MOUSE_SCROLL = 3,
    KEYBOARD = 4,
    INPUT_TEXT = 5,
    INPUT_GET = 6,
    DISCOVER = 7,
    MOUSE_STOP = 8,
    CONTROL = 9,
    AUTHORIZE = 10,
    HEARTBEAT = 11,
    SESSION_OPTION = 12,
};
constexpr uint32_t ZU_MESSAGE_TYPE_COUNT = 12;

// Message kinds (header element `kind`).
constexpr uint32_t KIND_REQUEST = 1;
constexpr uint32_t KIND_RESPONSE = 2;

constexpr uint32_t ZU_DISCOVER_MAGIC = 0x4B424D43;
constexpr uint16_t ZU_DISCOVERY_PORT = 45101;

// Largest `total_size` a front end buffers; a frame announcing more is refused before it is read.
// The largest legitimate frame, a text to type, is far smaller.
constexpr uint32_t ZU_MAX_FRAME_SIZE = 1024 * 1024;

// One decoded or outgoing message. `params` points to the body record of the type, or is null.
struct zu_event_t {
    uint32_t type;
    uint32_t kind;
    uint32_t index;
    uint32_t uid;
    void *params;
    size_t params_size;
};

// The two lengths of a frame and the body length derived from them (negative when the header
// would be longer than the frame).
struct zu_package_size_t {
    uint32_t total_size;
    uint32_t header_size;
    int32_t body_size;
};

// MOUSE_MOVE, MOUSE_CLICK, MOUSE_SCROLL, CONTROL: [lparam, rparam].
struct zu_common_request_t {
    int32_t lparam;
    int32_t rparam;
};

// KEYBOARD: [key_code, action, modifiers].
struct zu_keyboard_request_t {
    int32_t key_code;
    int32_t action;
    uint32_t modifiers;
};

// INPUT_TEXT: a bare str. `text` is owned by the record.
struct zu_text_input_request_t {
    char *text;
};

// INPUT_GET: a bare str. `text` is owned by the record.
struct zu_text_get_response_t {
    char *text;
};

// DISCOVER request: a bare unsigned integer, ZU_DISCOVER_MAGIC.
struct zu_discover_request_t {
    uint32_t magic;
};

// DISCOVER answer: [ZU_DISCOVER_MAGIC, port]; the encoder writes the constant, not `magic`.
struct zu_discover_response_t {
    uint32_t magic;
    uint16_t port;
};

// AUTHORIZE request: [client_type, client_version].
struct zu_authorize_request_t {
    uint32_t client_type;
    uint32_t client_version;
};

// AUTHORIZE answer: [authorized, server_type, uid, session_port, command_port, macs,
// display_scale], followed by the integer 2 when `client_version` is 2 or more. `macs` is owned
// by the record; null is written as the empty string.
struct zu_authorize_response_t {
    bool authorized;
    uint32_t server_type;
    uint32_t uid;
    uint16_t session_port;
    uint16_t command_port;
    char *macs;
    float display_scale;
    uint32_t client_version;
};

// SESSION_OPTION: [pointer_scale].
struct zu_session_option_request_t {
    float pointer_scale;
};

// Body decoder: (body bytes, their count, out record, out record size) -> 0, or -1 when memory
// runs out. Malformed input never fails: the fields that could not be read are 0.
typedef int (*zu_body_decoder_t)(const char *data, size_t size, void **params, size_t *params_size);
// Body encoder: (record, record size, writer) -> 0, or -1 when the record is smaller than the
// encoder's record type (an event that does not carry the record the encoder expects).
typedef int (*zu_body_encoder_t)(const void *params, size_t params_size, zu_mp_writer_t *writer);

// Indexed by type - 1; a null entry is a type without a body in that direction.
extern const zu_body_decoder_t zu_body_decoders[ZU_MESSAGE_TYPE_COUNT];
extern const zu_body_encoder_t zu_body_encoders[ZU_MESSAGE_TYPE_COUNT];

int parse_common_request(const char *data, size_t size, void **params, size_t *params_size);
int parse_keyboard_request(const char *data, size_t size, void **params, size_t *params_size);
int parse_text_input_request(const char *data, size_t size, void **params, size_t *params_size);
int parse_text_get_response(const char *data, size_t size, void **params, size_t *params_size);
int parse_discover_request(const char *data, size_t size, void **params, size_t *params_size);
int parse_authorize_request(const char *data, size_t size, void **params, size_t *params_size);
int parse_session_option_request(const char *data, size_t size, void **params, size_t *params_size);

int serialize_common_request(const void *params, size_t params_size, zu_mp_writer_t *writer);
int serialize_keyboard_request(const void *params, size_t params_size, zu_mp_writer_t *writer);
int serialize_text_input_request(const void *params, size_t params_size, zu_mp_writer_t *writer);
int serialize_text_get_response(const void *params, size_t params_size, zu_mp_writer_t *writer);
int serialize_discover_response(const void *params, size_t params_size, zu_mp_writer_t *writer);
int serialize_authorize_response(const void *params, size_t params_size, zu_mp_writer_t *writer);

// The 4 bytes at `offset` as a big-endian number, left in the buffer. The caller guarantees
// offset + 4 buffered bytes.
uint32_t to_uint32(evbuffer *buffer, size_t offset);
// Fills `size` from the first 8 buffered bytes (the caller guarantees them); removes nothing.
int zu_get_package_size(evbuffer *buffer, zu_package_size_t *size);
// Decodes the header at the start of `buffer` (the 8 length bytes already removed) into the
// event's type, kind, index and uid. Removes nothing. 0, or -1.
int zu_parse_event_header(evbuffer *buffer, zu_event_t *event, uint32_t header_size);
// Decodes and removes the header and body of one frame whose 8 length bytes are already removed.
// `event` comes in with null params. 0, or -1 (the frame is then partly or not at all removed).
int zu_parse_event(evbuffer *buffer, zu_event_t *event, const zu_package_size_t *size);
// Builds the whole frame of `event` in one malloc'd block stored into `frame`; returns its
// length, or -1 (nothing stored). The caller frees the block.
int zu_serialize_event(const zu_event_t *event, char **frame);
// Releases the event's params (and the strings the record owns) and clears them.
void zu_free_event_param(zu_event_t *event);
// Releases params and the heap-allocated event itself.
void zu_free_event(zu_event_t *event);
