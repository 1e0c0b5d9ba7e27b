// Wire protocol: frames, the message header, the table of message types and the body codec.
//
// A frame is two big-endian 32-bit lengths, `total_size` (bytes after that field) and
// `header_size`, then a MessagePack header [uid, type, kind, index] of `header_size` bytes and a
// MessagePack body of `total_size` - `header_size` - 4 bytes whose layout depends on the type.
// The codec reads bytes the caller holds (a session's buffered frame, a datagram as received) and
// decodes a body into the event itself; only a text is copied out, into a string of its own.
// Nothing here logs or keeps state; the functions may run on several threads at once.
#pragma once

#include "wire/msgpack.h"

#include <cstddef>
#include <cstdint>

// The message types, one row each; nothing else lists them. Columns:
//   type, number,
//   body decoder and encoder (null: the type has no body in that direction; the encoder writes
//   the answer where request and answer differ),
//   release (what of a decoded body the event owns; null: nothing),
//   ordered (a request carries a command index that must grow, and is input that the input worker
//   performs in that order; the others are answered by the event loop at once),
//   allowed before AUTHORIZE,
//   handler (the server's; the codec ignores this column, so tools link without the server).
#define ZU_MESSAGE_TYPES(ROW)                                                                      \
    ROW(MOUSE_MOVE, 1, decode_move, encode_move, nullptr, true, false, zu_handler_mouse_move)      \
    ROW(MOUSE_CLICK, 2, decode_click, encode_click, nullptr, true, false, zu_handler_mouse_click)  \
    ROW(MOUSE_SCROLL, 3, decode_scroll, encode_scroll, nullptr, true, false,                       \
        zu_handler_mouse_scroll)                                                                   \
    ROW(KEYBOARD, 4, decode_keyboard, encode_keyboard, nullptr, true, false, zu_handler_keyboard)  \
    ROW(INPUT_TEXT, 5, decode_text, encode_text, release_text, true, false, zu_handler_input_text) \
    ROW(INPUT_GET, 6, decode_text, encode_text, release_text, true, false, zu_handler_input_get)   \
    ROW(DISCOVER, 7, decode_discover, encode_discover_answer, nullptr, false, true,                \
        zu_handler_discover)                                                                       \
    ROW(MOUSE_STOP, 8, nullptr, nullptr, nullptr, true, false, zu_handler_mouse_stop)              \
    ROW(CONTROL, 9, decode_control, encode_control, nullptr, true, false, zu_handler_control)      \
    ROW(AUTHORIZE, 10, decode_authorize, encode_authorize_answer, release_macs, false, true,       \
        zu_handler_authorize)                                                                      \
    ROW(HEARTBEAT, 11, nullptr, nullptr, nullptr, false, true, zu_handler_heartbeat)               \
    ROW(SESSION_OPTION, 12, decode_option, nullptr, nullptr, true, false, zu_handler_session_option)

// Message types (header element `type`).
#define ZU_TYPE_ENUMERATOR(type, number, ...) type = number,
enum zu_message_type_t : uint32_t { ZU_MESSAGE_TYPES(ZU_TYPE_ENUMERATOR) };
#undef ZU_TYPE_ENUMERATOR
#define ZU_TYPE_COUNTER(...) +1
constexpr uint32_t ZU_MESSAGE_TYPE_COUNT = 0 ZU_MESSAGE_TYPES(ZU_TYPE_COUNTER);
#undef ZU_TYPE_COUNTER

// Message kinds (header element `kind`).
constexpr uint32_t KIND_REQUEST = 1;
constexpr uint32_t KIND_RESPONSE = 2;

constexpr uint32_t ZU_DISCOVER_MAGIC = 0x4B424D43;
constexpr uint16_t ZU_DISCOVERY_PORT = 45101;

// Largest `total_size` a front end buffers; a frame announcing more is refused before it is read.
// The largest legitimate frame, a text to type, is far smaller.
constexpr uint32_t ZU_MAX_FRAME_SIZE = 1024 * 1024;

// The two lengths of a frame and the body length derived from them (negative when the header
// would be longer than the frame).
struct zu_package_size_t {
    uint32_t total_size;
    uint32_t header_size;
    int32_t body_size;
};

// MOUSE_MOVE: [dx, dy] in hundredths of a pixel.
struct zu_move_t {
    int32_t dx;
    int32_t dy;
};

// MOUSE_CLICK: [button, operation]: button 0 left, 1 right, 2 middle; operation press, release,
// click, double click.
struct zu_click_t {
    int32_t button;
    int32_t operation;
};

// MOUSE_SCROLL: [amount, direction]: lines, and 0 up, 1 down, 2 left, 3 right.
struct zu_scroll_t {
    int32_t amount;
    int32_t direction;
};

// CONTROL: [operation, argument]: 1 power off, 2 restart, 3 sleep; the argument is not used.
struct zu_control_t {
    int32_t operation;
    int32_t argument;
};

// KEYBOARD: [key_code, action, modifiers].
struct zu_keyboard_request_t {
    int32_t key_code;
    int32_t action;
    uint32_t modifiers;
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
// by the event; null is written as the empty string.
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

// Which member of an event's body holds its record.
enum zu_body_tag_t : uint8_t {
    ZU_BODY_NONE,
    ZU_BODY_MOVE,
    ZU_BODY_CLICK,
    ZU_BODY_SCROLL,
    ZU_BODY_CONTROL,
    ZU_BODY_KEYBOARD,
    ZU_BODY_TEXT, // INPUT_TEXT and INPUT_GET: a bare str, owned by the event
    ZU_BODY_DISCOVER,
    ZU_BODY_DISCOVER_ANSWER,
    ZU_BODY_AUTHORIZE,
    ZU_BODY_AUTHORIZE_ANSWER,
    ZU_BODY_OPTION,
};

// One decoded or outgoing message, its body held in place.
struct zu_event_t {
    uint32_t type;
    uint32_t kind;
    uint32_t index;
    uint32_t uid;
    zu_body_tag_t tag; // ZU_BODY_NONE: no body
    union {
        zu_move_t move;
        zu_click_t click;
        zu_scroll_t scroll;
        zu_control_t control;
        zu_keyboard_request_t keyboard;
        char *text;
        zu_discover_request_t discover;
        zu_discover_response_t discover_answer;
        zu_authorize_request_t authorize;
        zu_authorize_response_t authorize_answer;
        zu_session_option_request_t option;
    } body;
};

// The size of the record a body tag names (0 for none).
size_t zu_body_size(zu_body_tag_t tag);
// The lengths of the frame that starts at `bytes` (at least 8 of them).
zu_package_size_t zu_frame_lengths(const uint8_t *bytes);
// Decodes a header of `size` bytes into the event's type, kind, index and uid. 0, or -1.
int zu_decode_header(const uint8_t *data, size_t size, zu_event_t *event);
// Decodes a body of `size` bytes into the event, by the decoder of its type (a type without one
// keeps no body). Malformed input never fails: the fields that could not be read are 0. 0, or -1
// when memory runs out.
int zu_decode_body(const uint8_t *data, size_t size, zu_event_t *event);
// Decodes the header and body of one frame: `data` holds the `size` bytes after its two lengths.
// 0, or -1 (the event then holds no body).
int zu_decode_frame(const uint8_t *data, size_t size, const zu_package_size_t *lengths,
                    zu_event_t *event);
// Decodes `size` bytes that must be exactly one whole frame (a datagram). 0, or -1.
int zu_decode_datagram(const uint8_t *data, size_t size, zu_event_t *event);
// Builds the whole frame of `event` in one malloc'd block stored into `frame`; returns its
// length, or -1 (nothing stored). The caller frees the block.
int zu_serialize_event(const zu_event_t *event, char **frame);
// Releases what the event's body owns, by its type's row, and clears the body.
void zu_event_release(zu_event_t *event);
// Releases the body and the heap-allocated event itself.
void zu_free_event(zu_event_t *event);
