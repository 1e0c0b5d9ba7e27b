// Fuzz target for the wire protocol: arbitrary bytes as a frame (8 length bytes, header, body)
// through an evbuffer, every body decoder on the frame's body and on the whole input, and the
// encoders on whatever decoded. Properties checked beyond memory safety: decoders never fail on
// malformed input, a decoded frame consumes exactly its header and body, and a decoded event
// serialises into a frame that decodes to the same event.
#include "zu_msgpack.h"
#include "zu_protocol.h"

#include <event2/buffer.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#define FUZZ_CHECK(condition)                                                                      \
    do {                                                                                           \
        if (!(condition)) {                                                                        \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #condition);          \
            abort();                                                                               \
        }                                                                                          \
    } while (0)

// The body records that an encoder of the same type writes back (requests and answers share a
// record for these types only).
static bool round_trips(uint32_t type) {
    return type == MOUSE_MOVE || type == MOUSE_CLICK || type == MOUSE_SCROLL || type == KEYBOARD ||
           type == INPUT_TEXT || type == INPUT_GET || type == CONTROL;
}

static void expect_same_params(uint32_t type, const zu_event_t &a, const zu_event_t &b) {
    FUZZ_CHECK(a.params_size == b.params_size);
    if (!a.params || !b.params) {
        FUZZ_CHECK(a.params == b.params);
        return;
    }
    if (type == INPUT_TEXT || type == INPUT_GET) {
        // The encoder writes the text up to its first zero byte.
        const char *left = *static_cast<char *const *>(a.params);
        const char *right = *static_cast<char *const *>(b.params);
        FUZZ_CHECK(strcmp(left, right) == 0);
        return;
    }
    FUZZ_CHECK(memcmp(a.params, b.params, a.params_size) == 0);
}

// Decodes a whole frame held in `frame`, as a front end does. 0 when it decoded.
static int decode_frame(const char *frame, size_t length, zu_event_t *event) {
    evbuffer *buffer = evbuffer_new();
    evbuffer_add(buffer, frame, length);
    zu_package_size_t size;
    zu_get_package_size(buffer, &size);
    evbuffer_drain(buffer, 8);
    int result = zu_parse_event(buffer, event, &size);
    evbuffer_free(buffer);
    return result;
}

static void check_reencoding(const zu_event_t &event) {
    char *frame = nullptr;
    int length = zu_serialize_event(&event, &frame);
    if (length < 0) {
        // Only a request whose answer has another record is refused.
        FUZZ_CHECK(event.type == DISCOVER || event.type == AUTHORIZE);
        return;
    }
    FUZZ_CHECK(length >= 13);
    const auto *bytes = reinterpret_cast<const unsigned char *>(frame);
    uint32_t total = uint32_t(bytes[0]) << 24 | bytes[1] << 16 | bytes[2] << 8 | bytes[3];
    FUZZ_CHECK(total == static_cast<uint32_t>(length) - 4);

    // The header is written unsigned and read signed: only values up to INT32_MAX come back.
    if (event.uid <= INT32_MAX && event.index <= INT32_MAX) {
        zu_event_t again{};
        FUZZ_CHECK(decode_frame(frame, static_cast<size_t>(length), &again) == 0);
        FUZZ_CHECK(again.uid == event.uid && again.type == event.type && again.kind == event.kind &&
                   again.index == event.index);
        if (round_trips(event.type)) expect_same_params(event.type, event, again);
        zu_free_event_param(&again);
    }
    free(frame);
}

static void fuzz_frame(const uint8_t *data, size_t size) {
    if (size < 8) return;
    // Two chains, so that decoding has to make the header and body contiguous itself.
    evbuffer *buffer = evbuffer_new();
    size_t half = size / 2;
    evbuffer_add_reference(buffer, data, half, nullptr, nullptr);
    evbuffer_add_reference(buffer, data + half, size - half, nullptr, nullptr);

    zu_package_size_t lengths;
    FUZZ_CHECK(zu_get_package_size(buffer, &lengths) == 0);
    evbuffer_drain(buffer, 8);
    size_t before = evbuffer_get_length(buffer);
    zu_event_t event{};
    if (zu_parse_event(buffer, &event, &lengths) == 0) {
        size_t consumed = before - evbuffer_get_length(buffer);
        FUZZ_CHECK(lengths.body_size >= 0);
        FUZZ_CHECK(consumed == lengths.header_size + static_cast<size_t>(lengths.body_size));
        FUZZ_CHECK(event.type <= 0xFF && event.kind <= 0xFF);
        check_reencoding(event);
        zu_free_event_param(&event);
    } else {
        FUZZ_CHECK(event.params == nullptr);
    }
    evbuffer_free(buffer);
}

// Every decoder on `body` (an exact-size block), then the encoder of the same type.
static void fuzz_bodies(const uint8_t *body, size_t size, uint32_t kind) {
    for (uint32_t type = 1; type <= ZU_MESSAGE_TYPE_COUNT; ++type) {
        zu_body_decoder_t decode = zu_body_decoders[type - 1];
        if (!decode) continue;
        zu_event_t event{type, kind, 0, 0, nullptr, 0};
        FUZZ_CHECK(decode(reinterpret_cast<const char *>(body), size, &event.params,
                          &event.params_size) == 0);
        FUZZ_CHECK(event.params != nullptr && event.params_size > 0);
        if (zu_body_encoder_t encode = zu_body_encoders[type - 1]) {
            char *out = nullptr;
            size_t out_size = 0;
            zu_mp_writer_t writer;
            zu_mp_writer_init_growable(&writer, &out, &out_size);
            int result = encode(event.params, event.params_size, &writer);
            FUZZ_CHECK(result == 0 || type == DISCOVER || type == AUTHORIZE);
            zu_mp_writer_destroy(&writer);
            free(out);
        }
        zu_free_event_param(&event);
    }
}

// Generic reader walk: tags, skipped elements and strings never read past the block.
static void fuzz_reader(const uint8_t *data, size_t size) {
    zu_mp_reader_t reader;
    zu_mp_reader_init_data(&reader, data, size);
    while (zu_mp_reader_error(&reader) == ZU_MP_OK && zu_mp_reader_remaining(&reader) > 0) {
        char text[16];
        size_t left = zu_mp_reader_remaining(&reader);
        switch (data[size - left] % 3) {
        case 0:
            zu_mp_discard(&reader);
            break;
        case 1:
            zu_mp_expect_utf8_cstr(&reader, text, sizeof text);
            break;
        default:
            zu_mp_read_tag(&reader);
            break;
        }
        FUZZ_CHECK(zu_mp_reader_remaining(&reader) <= left);
    }
    zu_mp_reader_destroy(&reader);
}

// Runs every path over one input; the input must be an exact-size block of its own.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    fuzz_frame(data, size);
    uint32_t kind = size > 0 && (data[size - 1] & 1) ? KIND_RESPONSE : KIND_REQUEST;
    fuzz_bodies(data, size, kind);
    if (size >= 8) {
        uint32_t header_size = uint32_t(data[4]) << 24 | data[5] << 16 | data[6] << 8 | data[7];
        if (header_size <= size - 8) {
            size_t at = 8 + header_size;
            // A copy of exactly the body, so a read past it is a sanitizer finding.
            auto *body = static_cast<uint8_t *>(malloc(size - at + 1));
            memcpy(body, data + at, size - at);
            fuzz_bodies(body, size - at, kind);
            free(body);
        }
    }
    fuzz_reader(data, size);
    return 0;
}
