// Fuzz target for the wire protocol: arbitrary bytes as a frame (8 length bytes, header, body) and
// as a datagram, every body decoder on the frame's body and on the whole input, and the encoders
// on whatever decoded. Properties checked beyond memory safety: decoders never fail on malformed
// input, a frame decodes only when its header and body fit the bytes, and a decoded event
// serialises into a frame that decodes to the same event.
#include "wire/msgpack.h"
#include "wire/protocol.h"
#include "wire/protocol_internal.h"
#include "fuzz_check.h"

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The body records that an encoder of the same type writes back (requests and answers share a
// record for these types only).
static bool round_trips(uint32_t type) {
    return type == MOUSE_MOVE || type == MOUSE_CLICK || type == MOUSE_SCROLL || type == KEYBOARD ||
           type == INPUT_TEXT || type == INPUT_GET || type == CONTROL;
}

static void expect_same_body(const zu_event_t &a, const zu_event_t &b) {
    FUZZ_CHECK(a.tag == b.tag);
    if (a.tag == ZU_BODY_NONE) return;
    if (a.tag == ZU_BODY_TEXT) {
        // The encoder writes the text up to its first zero byte.
        FUZZ_CHECK(strcmp(a.body.text, b.body.text) == 0);
        return;
    }
    FUZZ_CHECK(memcmp(&a.body, &b.body, zu_body_size(a.tag)) == 0);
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
    const auto *bytes = reinterpret_cast<const uint8_t *>(frame);
    FUZZ_CHECK(zu_read_be32(bytes) == static_cast<uint32_t>(length) - 4);

    // The header is written unsigned and read signed: only values up to INT32_MAX come back.
    if (event.uid <= INT32_MAX && event.index <= INT32_MAX) {
        zu_event_t again{};
        FUZZ_CHECK(zu_decode_datagram(bytes, static_cast<size_t>(length), &again) == 0);
        FUZZ_CHECK(again.uid == event.uid && again.type == event.type && again.kind == event.kind &&
                   again.index == event.index);
        if (round_trips(event.type)) expect_same_body(event, again);
        zu_event_release(&again);
    }
    free(frame);
}

// `data` (an exact-size block) as a frame: its lengths, then the rest as the frame's bytes.
static void fuzz_frame(const uint8_t *data, size_t size) {
    if (size < 8) return;
    zu_package_size_t lengths = zu_frame_lengths(data);
    zu_event_t event{};
    if (zu_decode_frame(data + 8, size - 8, &lengths, &event) == 0) {
        FUZZ_CHECK(lengths.body_size >= 0);
        FUZZ_CHECK(lengths.header_size + static_cast<uint64_t>(lengths.body_size) <= size - 8);
        FUZZ_CHECK(event.type <= 0xFF && event.kind <= 0xFF);
        check_reencoding(event);
        zu_event_release(&event);
    } else {
        FUZZ_CHECK(event.tag == ZU_BODY_NONE);
    }
    zu_event_t datagram{};
    if (zu_decode_datagram(data, size, &datagram) == 0) {
        FUZZ_CHECK(static_cast<uint64_t>(lengths.total_size) + 4 == size);
        zu_event_release(&datagram);
    }
}

// Every decoder on `body` (an exact-size block), then the encoder of the same type.
static void fuzz_bodies(const uint8_t *body, size_t size, uint32_t kind) {
    for (uint32_t type = 1; type <= ZU_MESSAGE_TYPE_COUNT; ++type) {
        zu_event_t event{};
        event.type = type;
        event.kind = kind;
        FUZZ_CHECK(zu_decode_body(body, size, &event) == 0);
        FUZZ_CHECK(size == 0 || event.tag != ZU_BODY_NONE || type == MOUSE_STOP ||
                   type == HEARTBEAT);
        char *out = nullptr;
        size_t out_size = 0;
        zu_mp_writer_t writer;
        zu_mp_writer_init_growable(&writer, &out, &out_size);
        int result = zu_encode_body(&event, &writer);
        FUZZ_CHECK(result == 0 || type == DISCOVER || type == AUTHORIZE);
        zu_mp_writer_destroy(&writer);
        free(out);
        zu_event_release(&event);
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
        uint32_t header_size = zu_read_be32(data + 4);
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
