/*
 * Checks the protocol layer that turns zu_event_t values into length-prefixed msgpack frames and
 * back. One table of byte examples drives both directions: a row is decoded and compared through
 * expect_body, or built with make_body, encoded and compared as hex. Body is the neutral
 * description both helpers share, and Rec says which record it stands for. Further tests cover the
 * length arithmetic, encoders refusing a wrong record, ownership of strings, frames back to back
 * and datagrams. An event's type must be set before make_body runs, and events that hold text are
 * released afterwards.
 */
#include "harness/wire.h"
#include "wire/protocol.h"
#include "wire/protocol_internal.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

// An exact-size copy of the bytes, so that a read past them is a sanitizer finding.
struct Exact {
    // An empty input still gets one byte, so data does not depend on what malloc(0) returns; size
    // stays 0.
    explicit Exact(const std::vector<char> &bytes)
        : data(static_cast<uint8_t *>(malloc(bytes.size() ? bytes.size() : 1))),
          size(bytes.size()) {
        // An empty vector may give a null data pointer, which memcpy must not receive even for
        // zero bytes.
        if (size) memcpy(data, bytes.data(), size);
    }
    ~Exact() { free(data); }
    // The destructor frees data, so a copy would free the same block twice.
    Exact(const Exact &) = delete;
    Exact &operator=(const Exact &) = delete;
    uint8_t *data;
    size_t size;
};

// The body record a case expects, in a form that covers every record type.
enum class Rec {
    // Common covers four event records that are pairs of int32 numbers: move, click, scroll and
    // control. The event's type tells them apart.
    None,
    Common,
    Keyboard,
    TextInput,
    TextGet,
    DiscoverReq,
    DiscoverResp,
    AuthReq,
    AuthResp,
    Option
};

// A flat set of values from which each record takes what it needs. Fields not named by a builder
// keep their defaults, so a row lists just what matters.
struct Body {
    Rec rec = Rec::None;
    // 64 bits wide so that int32 and uint32 values both fit unchanged, for example -100 and
    // 4294967295. An AUTHORIZE answer uses them for uid, session port, command port and client
    // version.
    int64_t a = 0, b = 0, c = 0, d = 0; // fields in record order (see make_body)
    const char *text = nullptr;         // text, or the MAC list of an AUTHORIZE answer
    float f = 0;                        // pointer_scale or display_scale
    bool flag = false;                  // authorized
};

Body common(int32_t l, int32_t r) {
    return {Rec::Common, l, r};
}
Body keyboard(int32_t key, int32_t action, uint32_t modifiers) {
    return {Rec::Keyboard, key, action, modifiers};
}
Body text_input(const char *text) {
    return {Rec::TextInput, 0, 0, 0, 0, text};
}
Body text_get(const char *text) {
    return {Rec::TextGet, 0, 0, 0, 0, text};
}
Body discover_req(uint32_t magic) {
    return {Rec::DiscoverReq, magic};
}
Body discover_resp(uint16_t port) {
    // The port goes into b, as a is the place of the magic, which make_body does not take from
    // here.
    return {Rec::DiscoverResp, 0, port};
}
Body auth_req(uint32_t type, uint32_t version) {
    return {Rec::AuthReq, type, version};
}
Body auth_resp(bool ok, uint32_t uid, uint16_t session, uint16_t command, const char *macs,
               float scale, uint32_t version) {
    return {Rec::AuthResp, uid, session, command, version, macs, scale, ok};
}
Body option(float scale) {
    // The zeroes and the null pointer only fill the places before f.
    return {Rec::Option, 0, 0, 0, 0, nullptr, scale};
}

// The body built from a case into the event, as a handler would build it; released by
// zu_event_release.
void make_body(const Body &body, zu_event_t *event) {
    switch (body.rec) {
    case Rec::None:
        event->tag = ZU_BODY_NONE;
        break;
    case Rec::Common:
        // The pair of numbers, as the record of the event's type.
        switch (event->type) {
        case MOUSE_MOVE:
            event->tag = ZU_BODY_MOVE;
            event->body.move = {static_cast<int32_t>(body.a), static_cast<int32_t>(body.b)};
            break;
        case MOUSE_CLICK:
            event->tag = ZU_BODY_CLICK;
            event->body.click = {static_cast<int32_t>(body.a), static_cast<int32_t>(body.b)};
            break;
        case MOUSE_SCROLL:
            event->tag = ZU_BODY_SCROLL;
            event->body.scroll = {static_cast<int32_t>(body.a), static_cast<int32_t>(body.b)};
            break;
        // CONTROL arrives here, as does a type without a case above.
        default:
            event->tag = ZU_BODY_CONTROL;
            event->body.control = {static_cast<int32_t>(body.a), static_cast<int32_t>(body.b)};
            break;
        }
        break;
    case Rec::Keyboard:
        event->tag = ZU_BODY_KEYBOARD;
        event->body.keyboard = {static_cast<int32_t>(body.a), static_cast<int32_t>(body.b),
                                static_cast<uint32_t>(body.c)};
        break;
    case Rec::TextInput:
    case Rec::TextGet:
        event->tag = ZU_BODY_TEXT;
        // The event owns its text and releases it with free, so a literal from the table has to be
        // copied to the heap first. Null stays null because strdup does not accept it.
        event->body.text = body.text ? strdup(body.text) : nullptr;
        break;
    case Rec::DiscoverReq:
        event->tag = ZU_BODY_DISCOVER;
        event->body.discover.magic = static_cast<uint32_t>(body.a);
        break;
    case Rec::DiscoverResp:
        event->tag = ZU_BODY_DISCOVER_ANSWER;
        // the encoder writes the constant, whatever the record holds
        event->body.discover_answer = {0, static_cast<uint16_t>(body.b)};
        break;
    case Rec::AuthReq:
        event->tag = ZU_BODY_AUTHORIZE;
        event->body.authorize = {static_cast<uint32_t>(body.a), static_cast<uint32_t>(body.b)};
        break;
    case Rec::AuthResp: {
        event->tag = ZU_BODY_AUTHORIZE_ANSWER;
        zu_authorize_response_t &r = event->body.authorize_answer;
        r.authorized = body.flag;
        // Fixed for the whole table: it is the 02 right after c2 or c3 in the AUTHORIZE answers.
        r.server_type = 2;
        r.uid = static_cast<uint32_t>(body.a);
        r.session_port = static_cast<uint16_t>(body.b);
        r.command_port = static_cast<uint16_t>(body.c);
        // Null and "" both appear in the rows, and both come out as the empty string a0.
        r.macs = body.text ? strdup(body.text) : nullptr;
        r.display_scale = body.f;
        // Decides the length of the answer: version 1 gives an array of 7 (97), version 2 one of 8
        // (98) with the version as last element.
        r.client_version = static_cast<uint32_t>(body.d);
        break;
    }
    case Rec::Option:
        event->tag = ZU_BODY_OPTION;
        event->body.option.pointer_scale = body.f;
        break;
    }
}

// The pair of numbers of a decoded pointer, wheel or power body.
void expect_pair(const zu_event_t &event, int64_t a, int64_t b) {
    // The tag and not the type picks the record, because the tag tells which one the decoder
    // filled.
    switch (event.tag) {
    case ZU_BODY_MOVE:
        EXPECT_EQ(event.body.move.dx, a);
        EXPECT_EQ(event.body.move.dy, b);
        break;
    case ZU_BODY_CLICK:
        EXPECT_EQ(event.body.click.button, a);
        EXPECT_EQ(event.body.click.operation, b);
        break;
    case ZU_BODY_SCROLL:
        EXPECT_EQ(event.body.scroll.amount, a);
        EXPECT_EQ(event.body.scroll.direction, b);
        break;
    case ZU_BODY_CONTROL:
        EXPECT_EQ(event.body.control.operation, a);
        EXPECT_EQ(event.body.control.argument, b);
        break;
    default:
        // Also reached when a pair was expected but the decoder left the event without a body.
        ADD_FAILURE() << "no pair of numbers: tag " << int(event.tag);
    }
}

void expect_body(const Body &body, const zu_event_t &event) {
    // Checking for no body is a test in itself: types such as HEARTBEAT must drop the bytes that
    // came with them.
    if (body.rec == Rec::None) {
        EXPECT_EQ(event.tag, ZU_BODY_NONE);
        return;
    }
    switch (body.rec) {
    case Rec::Common:
        expect_pair(event, body.a, body.b);
        break;
    case Rec::Keyboard:
        // Asserted before the fields are read, since they mean something only under this tag. A
        // failed ASSERT leaves just this function, so the caller still goes on to release the
        // event.
        ASSERT_EQ(event.tag, ZU_BODY_KEYBOARD);
        EXPECT_EQ(event.body.keyboard.key_code, body.a);
        EXPECT_EQ(event.body.keyboard.action, body.b);
        EXPECT_EQ(event.body.keyboard.modifiers, body.c);
        break;
    case Rec::TextInput:
    case Rec::TextGet:
        ASSERT_EQ(event.tag, ZU_BODY_TEXT);
        // Compares contents, and null does not equal "". Rows with broken text thus demand a real
        // empty string from the decoder.
        EXPECT_STREQ(event.body.text, body.text);
        break;
    case Rec::DiscoverReq:
        ASSERT_EQ(event.tag, ZU_BODY_DISCOVER);
        EXPECT_EQ(event.body.discover.magic, body.a);
        break;
    case Rec::AuthReq:
        ASSERT_EQ(event.tag, ZU_BODY_AUTHORIZE);
        EXPECT_EQ(event.body.authorize.client_type, body.a);
        EXPECT_EQ(event.body.authorize.client_version, body.b);
        break;
    case Rec::Option:
        ASSERT_EQ(event.tag, ZU_BODY_OPTION);
        EXPECT_EQ(event.body.option.pointer_scale, body.f);
        break;
    default:
        // The DISCOVER and AUTHORIZE answers end here, so their rows must be marked ENCODE and not
        // DECODE or BOTH.
        ADD_FAILURE() << "no decoder yields this record";
    }
}

// Bit flags, so that a row marked BOTH passes the mask test in the decoding and in the encoding
// loop.
enum Dir : unsigned { DECODE = 1, ENCODE = 2, BOTH = 3 };
// FRAME rows go through the calls for whole frames, BODY rows straight to the body codec without
// lengths or header.
enum Layer { FRAME, BODY };

// One byte example: a whole frame (8 length bytes included) or a bare body of `type`.
struct Case {
    const char *name;
    Layer layer;
    unsigned dir;
    const char *bytes;
    // 0 or -1, compared for FRAME rows. BODY rows must decode with 0 whatever they hold.
    int result; // of decoding
    // Expected header values when decoding and the input when encoding. A BODY row has no header,
    // so there type picks the codec and kind counts for encoding alone.
    uint32_t uid, type, kind, index;
    Body body;
};

constexpr uint32_t MAGIC = ZU_DISCOVER_MAGIC;

// Take "mouse move": 0f is the total of 15 bytes after the first four, 06 the header size, and 15
// - 4 - 6 = 5 bytes remain for the body. The header 94 05 01 01 cc c8 holds uid 5, type 1, kind 1
// and index 200; the body holds 250 and -100. A bad header or a frame that is cut short gives -1.
// A malformed body does not: fields read before the fault stay and the rest are zero, so 92 05
// becomes the pair 5, 0.
const Case cases[] = {
    // Whole frames.
    {"discover request", FRAME, DECODE, "00 00 00 0e 00 00 00 05 94 00 07 01 00 ce 4b 42 4d 43", 0,
     0, DISCOVER, KIND_REQUEST, 0, discover_req(MAGIC)},
    {"heartbeat answer",
     FRAME,
     BOTH,
     "00 00 00 09 00 00 00 05 94 03 0b 02 09",
     0,
     3,
     HEARTBEAT,
     KIND_RESPONSE,
     9,
     {}},
    {"mouse move", FRAME, BOTH, "00 00 00 0f 00 00 00 06 94 05 01 01 cc c8 92 cc fa d0 9c", 0, 5,
     MOUSE_MOVE, KIND_REQUEST, 200, common(250, -100)},
    {"control answer without body",
     FRAME,
     ENCODE,
     "00 00 00 09 00 00 00 05 94 04 09 02 07",
     0,
     4,
     CONTROL,
     KIND_RESPONSE,
     7,
     {}},
    {"authorize answer, version 1", FRAME, ENCODE,
     "00 00 00 15 00 00 00 05 94 00 0a 02 01 97 c2 02 00 00 00 a0 ca 3f 80 00 00", 0, 0, AUTHORIZE,
     KIND_RESPONSE, 1, auth_resp(false, 0, 0, 0, nullptr, 1.0f, 1)},
    {"authorize answer, version 2", FRAME, ENCODE,
     "00 00 00 2b 00 00 00 05 94 01 0a 02 01 98 c3 02 01 cd 1f 40 cd 1f 41 b1 30 32 3a 30 30 3a 30 "
     "30 3a 30 30 3a 30 30 3a 30 31 ca 40 00 00 00 02",
     0, 1, AUTHORIZE, KIND_RESPONSE, 1,
     auth_resp(true, 1, 8000, 8001, "02:00:00:00:00:01", 2.0f, 2)},
    // Header rules.
    {"uint8 and int8 forms", FRAME, DECODE,
     "00 00 00 11 00 00 00 08 94 d0 05 cc 01 01 cc c8 92 cc fa d0 9c", 0, 5, MOUSE_MOVE,
     KIND_REQUEST, 200, common(250, -100)},
    {"type 257 and kind 258 keep their low byte",
     FRAME,
     DECODE,
     "00 00 00 0d 00 00 00 09 94 03 cd 01 01 cd 01 02 09",
     0,
     3,
     MOUSE_MOVE,
     KIND_RESPONSE,
     9,
     {}},
    {"index -1",
     FRAME,
     DECODE,
     "00 00 00 09 00 00 00 05 94 03 0b 01 ff",
     0,
     3,
     HEARTBEAT,
     KIND_REQUEST,
     4294967295u,
     {}},
    {"uid 2147483647 and -2147483648",
     FRAME,
     DECODE,
     "00 00 00 11 00 00 00 0d 94 ce 7f ff ff ff 0b 01 d2 80 00 00 00",
     0,
     2147483647u,
     HEARTBEAT,
     KIND_REQUEST,
     2147483648u,
     {}},
    {"bytes after the fourth element",
     FRAME,
     DECODE,
     "00 00 00 0a 00 00 00 06 94 03 0b 01 09 c0",
     0,
     3,
     HEARTBEAT,
     KIND_REQUEST,
     9,
     {}},
    {"3 elements", FRAME, DECODE, "00 00 00 08 00 00 00 04 93 03 0b 01", -1, 0, 0, 0, 0, {}},
    {"5 elements", FRAME, DECODE, "00 00 00 0a 00 00 00 06 95 03 0b 01 09 00", -1, 0, 0, 0, 0, {}},
    {"string element",
     FRAME,
     DECODE,
     "00 00 00 0a 00 00 00 06 94 a1 61 0b 01 09",
     -1,
     0,
     0,
     0,
     0,
     {}},
    {"float element",
     FRAME,
     DECODE,
     "00 00 00 0d 00 00 00 09 94 03 ca 3f 80 00 00 01 09",
     -1,
     0,
     0,
     0,
     0,
     {}},
    {"element 2147483648",
     FRAME,
     DECODE,
     "00 00 00 0d 00 00 00 09 94 ce 80 00 00 00 0b 01 09",
     -1,
     0,
     0,
     0,
     0,
     {}},
    {"not an array", FRAME, DECODE, "00 00 00 05 00 00 00 01 03", -1, 0, 0, 0, 0, {}},
    {"truncated element", FRAME, DECODE, "00 00 00 08 00 00 00 04 94 03 0b cd", -1, 0, 0, 0, 0, {}},
    {"header_size 0", FRAME, DECODE, "00 00 00 04 00 00 00 00", -1, 0, 0, 0, 0, {}},
    {"header_size larger than the frame",
     FRAME,
     DECODE,
     "00 00 00 09 00 00 00 20 94 03 0b 01 09 00 00 00 09 00 00 00 05 94 03 0b 01 09 00 00 00 00 00 "
     "00 00 00 00 00 00 00",
     -1,
     0,
     0,
     0,
     0,
     {}},
    {"body shorter than announced",
     FRAME,
     DECODE,
     "00 00 00 0f 00 00 00 05 94 03 01 01 09 92 01",
     -1,
     0,
     0,
     0,
     0,
     {}},
    // Body rules, framed.
    {"heartbeat with a body",
     FRAME,
     DECODE,
     "00 00 00 0b 00 00 00 05 94 03 0b 01 09 92 01",
     0,
     3,
     HEARTBEAT,
     KIND_REQUEST,
     9,
     {}},
    {"mouse stop with a body",
     FRAME,
     DECODE,
     "00 00 00 0a 00 00 00 05 94 03 08 01 09 c0",
     0,
     3,
     MOUSE_STOP,
     KIND_REQUEST,
     9,
     {}},
    {"mouse move with an empty body",
     FRAME,
     DECODE,
     "00 00 00 09 00 00 00 05 94 03 01 01 09",
     0,
     3,
     MOUSE_MOVE,
     KIND_REQUEST,
     9,
     {}},
    {"type 13 skips its body",
     FRAME,
     DECODE,
     "00 00 00 0b 00 00 00 05 94 03 0d 01 09 92 01",
     0,
     3,
     13,
     KIND_REQUEST,
     9,
     {}},
    {"input text", FRAME, BOTH, "00 00 00 0c 00 00 00 05 94 03 05 01 09 a2 68 69", 0, 3, INPUT_TEXT,
     KIND_REQUEST, 9, text_input("hi")},
    // Bare bodies.
    {"mouse move body", BODY, BOTH, "92 cc fa d0 9c", 0, 0, MOUSE_MOVE, 0, 0, common(250, -100)},
    {"keyboard body", BODY, BOTH, "93 41 02 01", 0, 0, KEYBOARD, 0, 0, keyboard(65, 2, 1)},
    {"input text body", BODY, BOTH, "a2 68 69", 0, 0, INPUT_TEXT, 0, 0, text_input("hi")},
    {"input get body", BODY, BOTH, "a3 61 62 63", 0, 0, INPUT_GET, 0, 0, text_get("abc")},
    {"discover request body", BODY, DECODE, "ce 4b 42 4d 43", 0, 0, DISCOVER, 0, 0,
     discover_req(MAGIC)},
    {"discover request as uint64", BODY, DECODE, "cf 00 00 00 00 4b 42 4d 43", 0, 0, DISCOVER, 0, 0,
     discover_req(MAGIC)},
    {"discover answer from the handler", BODY, ENCODE, "92 ce 4b 42 4d 43 cd 1f 40", 0, 0, DISCOVER,
     KIND_RESPONSE, 0, discover_resp(8000)},
    {"discover answer from the responder", BODY, ENCODE, "92 ce 4b 42 4d 43 cd 40 1f", 0, 0,
     DISCOVER, KIND_RESPONSE, 0, discover_resp(16415)},
    {"authorize request body", BODY, DECODE, "92 01 02", 0, 0, AUTHORIZE, 0, 0, auth_req(1, 2)},
    {"refused authorize answer", BODY, ENCODE, "97 c2 02 00 00 00 a0 ca 3f 80 00 00", 0, 0,
     AUTHORIZE, KIND_RESPONSE, 0, auth_resp(false, 0, 0, 0, "", 1.0f, 1)},
    {"session option 1.5", BODY, DECODE, "91 ca 3f c0 00 00", 0, 0, SESSION_OPTION, 0, 0,
     option(1.5f)},
    {"session option integer", BODY, DECODE, "91 02", 0, 0, SESSION_OPTION, 0, 0, option(2.0f)},
    {"session option empty array", BODY, DECODE, "90", 0, 0, SESSION_OPTION, 0, 0, option(0.0f)},
    {"session option without array", BODY, DECODE, "ca 3f c0 00 00", 0, 0, SESSION_OPTION, 0, 0,
     option(0.0f)},
    {"short array", BODY, DECODE, "91 01", 0, 0, MOUSE_CLICK, 0, 0, common(1, 0)},
    {"long array", BODY, DECODE, "93 01 02 03", 0, 0, MOUSE_CLICK, 0, 0, common(1, 2)},
    {"bare integers", BODY, DECODE, "cc fa d0 9c", 0, 0, MOUSE_MOVE, 0, 0, common(0, 0)},
    {"array announcing more than it holds", BODY, DECODE, "92 05", 0, 0, MOUSE_SCROLL, 0, 0,
     common(5, 0)},
    {"wrong type stops the record", BODY, DECODE, "93 a1 61 02 03", 0, 0, KEYBOARD, 0, 0,
     keyboard(0, 0, 0)},
    {"negative modifiers", BODY, DECODE, "93 41 02 ff", 0, 0, KEYBOARD, 0, 0, keyboard(65, 2, 0)},
    {"text declaring more than it holds", BODY, DECODE, "a5 68 69", 0, 0, INPUT_TEXT, 0, 0,
     text_input("")},
    {"text body that is no str", BODY, DECODE, "05", 0, 0, INPUT_TEXT, 0, 0, text_input("")},
    {"text with a str16 header", BODY, DECODE, "da 00 02 68 69", 0, 0, INPUT_GET, 0, 0,
     text_get("hi")},
    {"control body", BODY, BOTH, "92 02 00", 0, 0, CONTROL, 0, 0, common(2, 0)},
};

// Index comes before uid here, while a table row lists uid first, so calls must not copy the row's
// order.
zu_event_t event_of(uint32_t type, uint32_t kind, uint32_t index = 0, uint32_t uid = 0) {
    // Starts from zeroes, so fields that a test does not set hold no leftover values.
    zu_event_t event = {};
    event.type = type;
    event.kind = kind;
    event.index = index;
    event.uid = uid;
    return event;
}

TEST(Protocol, ByteExamplesDecode) {
    for (const Case &c : cases) {
        if (!(c.dir & DECODE)) continue;
        SCOPED_TRACE(c.name);
        // The allocation ends with the example's last byte, which matters most for the rows whose
        // lengths promise more than is there.
        Exact bytes(unhex(c.bytes));
        if (c.layer == BODY) {
            // A body is decoded by type with the request kind, whatever kind the row names.
            zu_event_t event = event_of(c.type, KIND_REQUEST);
            // Broken bodies are expected to succeed too; what was lost shows up as zeroes or empty
            // text in the comparison that follows.
            ASSERT_EQ(zu_decode_body(bytes.data, bytes.size, &event), 0);
            expect_body(c.body, event);
            zu_event_release(&event);
            continue;
        }
        // Reads eight bytes without being told the size, so a FRAME row may not be shorter than
        // that.
        zu_package_size_t size = zu_frame_lengths(bytes.data);
        zu_event_t event{};
        // The decoder starts behind the two length words and learns how many bytes are really
        // present, so it can refuse a size that reaches past them.
        int result = zu_decode_frame(bytes.data + 8, bytes.size - 8, &size, &event);
        EXPECT_EQ(result, c.result);
        if (result != 0) {
            // A refused frame leaves nothing to release, which is why the loop may move on without
            // the release call.
            EXPECT_EQ(event.tag, ZU_BODY_NONE);
            continue;
        }
        // The total does not count its own four bytes: 19 bytes of "mouse move" announce 15.
        EXPECT_EQ(size.total_size, bytes.size - 4);
        // body_size is signed, hence the cast. For "mouse move" the sum is 6 + 5 = 11, which
        // equals 19 - 8.
        EXPECT_EQ(size.header_size + static_cast<size_t>(size.body_size), bytes.size - 8)
            << "the whole frame is read";
        EXPECT_EQ(event.uid, c.uid);
        EXPECT_EQ(event.type, c.type);
        EXPECT_EQ(event.kind, c.kind);
        EXPECT_EQ(event.index, c.index);
        expect_body(c.body, event);
        zu_event_release(&event);
        // Releasing resets the tag as well, so the event no longer claims a body.
        EXPECT_EQ(event.tag, ZU_BODY_NONE);
    }
}

TEST(Protocol, ByteExamplesEncode) {
    for (const Case &c : cases) {
        if (!(c.dir & ENCODE)) continue;
        SCOPED_TRACE(c.name);
        // The type is in place before make_body needs it to choose a record for number pairs.
        zu_event_t event = event_of(c.type, c.kind, c.index, c.uid);
        make_body(c.body, &event);
        if (c.layer == BODY) {
            char *data = nullptr;
            size_t size = 0;
            zu_mp_writer_t writer;
            zu_mp_writer_init_growable(&writer, &data, &size);
            // The body encoder appends to a writer the caller owns; whether the bytes were written
            // properly is known once that writer is destroyed.
            ASSERT_EQ(zu_encode_body(&event, &writer), 0);
            ASSERT_EQ(zu_mp_writer_destroy(&writer), ZU_MP_OK);
            EXPECT_EQ(hex({data, size}), c.bytes);
            free(data);
        } else {
            char *frame = nullptr;
            int length = zu_serialize_event(&event, &frame);
            // Failure is a negative length, which would become a huge size in the cast below, so
            // the test stops here first.
            ASSERT_GT(length, 0);
            EXPECT_EQ(hex({frame, static_cast<size_t>(length)}), c.bytes);
            // The frame is a separate heap block that the caller frees. Encoding does not use up
            // the event, whose copied strings are released after the branch.
            free(frame);
        }
        zu_event_release(&event);
    }
}

TEST(Protocol, FrameLengthsComeFromTheFirstEightBytes) {
    Exact bytes(unhex("ff ff ff ff 00 00 00 05 01"));
    EXPECT_EQ(zu_read_be32(bytes.data), 0xffffffffu);
    EXPECT_EQ(zu_read_be32(bytes.data + 4), 5u);
    // An odd offset: the bytes 00 00 05 01 give 0x501. It also ends on the last of the nine bytes,
    // so reading one more would leave the block.
    EXPECT_EQ(zu_read_be32(bytes.data + 5), 0x501u);
    zu_package_size_t size = zu_frame_lengths(bytes.data);
    EXPECT_EQ(size.total_size, 0xffffffffu);
    EXPECT_EQ(size.header_size, 5u);
    // body_size is total - header - 4. The total ffffffff counts as -1 in 32 bits, so -1 - 5 - 4 =
    // -10. A negative size is thus possible and has to be ruled out before it is used as a length.
    EXPECT_EQ(size.body_size, -10) << "computed in 32-bit arithmetic";
}

TEST(Protocol, EncodersRefuseAnotherTypesRecord) {
    // A decoded DISCOVER or AUTHORIZE request sent back through the encoder of its answer.
    zu_event_t discover = event_of(DISCOVER, KIND_REQUEST);
    // Gives the event the request record, while the DISCOVER encoder wants the answer record. The
    // tag shows the mismatch, and the encoder must not read the answer's fields from it.
    make_body(discover_req(MAGIC), &discover);
    char *frame = nullptr;
    EXPECT_EQ(zu_serialize_event(&discover, &frame), -1);
    // Failure hands out no block, so there is nothing to free and the same variable can serve the
    // second attempt.
    EXPECT_EQ(frame, nullptr);
    zu_event_release(&discover);

    zu_event_t authorize = event_of(AUTHORIZE, KIND_REQUEST);
    make_body(auth_req(1, 2), &authorize);
    // The same refusal for AUTHORIZE, whose answer would otherwise need a MAC string that a
    // request record does not have.
    EXPECT_EQ(zu_serialize_event(&authorize, &frame), -1);
    EXPECT_EQ(frame, nullptr);
    zu_event_release(&authorize);
    EXPECT_EQ(authorize.tag, ZU_BODY_NONE);
}

TEST(Protocol, FreeingReleasesOwnedStrings) {
    // Run under the sanitizers, a leak or a bad free here fails the executable.
    auto *answer = static_cast<zu_event_t *>(calloc(1, sizeof(zu_event_t)));
    answer->type = AUTHORIZE;
    answer->kind = KIND_RESPONSE;
    // Called after type and kind are set; it places a heap copy of the MAC list in the event for
    // the free call to find.
    make_body(auth_resp(true, 1, 1, 2, "02:00:00:00:00:01", 1.0f, 2), answer);
    zu_free_event(answer);

    auto *text = static_cast<zu_event_t *>(calloc(1, sizeof(zu_event_t)));
    text->type = INPUT_GET;
    text->kind = KIND_RESPONSE;
    make_body(text_get("captured"), text);
    zu_free_event(text);

    zu_event_t input = event_of(INPUT_TEXT, KIND_REQUEST);
    make_body(text_input("typed"), &input);
    zu_event_release(&input);
    EXPECT_EQ(input.tag, ZU_BODY_NONE);
    // The cleared pointer and tag are what make the second release below do nothing.
    EXPECT_EQ(input.body.text, nullptr);
    zu_event_release(&input); // twice is harmless
    // Both release calls accept null, so cleanup code need not test for it.
    zu_event_release(nullptr);
    zu_free_event(nullptr);
}

TEST(Protocol, FramesFollowEachOtherInOneBuffer) {
    // Two frames back to back: each decodes from its own bytes, the second where the first ends.
    Exact bytes(unhex("00 00 00 0f 00 00 00 06 94 05 01 01 cc c8 92 cc fa d0 9c "
                      "00 00 00 0c 00 00 00 05 94 05 05 01 0a a2 68 69"));
    // Offset of the current frame's first length byte; it moves only after a frame has decoded.
    size_t at = 0;
    for (uint32_t expected_type : {MOUSE_MOVE, INPUT_TEXT}) {
        // Eight bytes must remain before the lengths are read. The check also keeps the
        // subtraction of 8 below from wrapping.
        ASSERT_GE(bytes.size - at, 8u);
        zu_package_size_t size = zu_frame_lengths(bytes.data + at);
        zu_event_t event{};
        // The space passed in covers everything left in the buffer: 35 - 8 = 27 bytes for the
        // first frame, which needs 11. The decoder has to stop by the frame's own lengths and not
        // at the end of the buffer.
        ASSERT_EQ(zu_decode_frame(bytes.data + at + 8, bytes.size - at - 8, &size, &event), 0);
        EXPECT_EQ(event.type, expected_type);
        zu_event_release(&event);
        // The 4 is the total word, which does not count itself: 15 + 4 = 19 starts the second
        // frame, and 12 + 4 more reaches 35.
        at += size.total_size + 4;
    }
    EXPECT_EQ(at, bytes.size);
}

TEST(Protocol, DatagramIsExactlyOneFrame) {
    const char *move = "00 00 00 0f 00 00 00 06 94 05 01 01 cc c8 92 cc fa d0 9c";
    struct {
        // The hex text is an owned string because one row is put together from move and an extra
        // byte.
        std::string bytes;
        int result;
    } cases[] = {
        {move, 0},
        {std::string(move) + " 00", -1},                               // a byte after the frame
        {"00 00 00 0f 00 00 00 06 94 05 01 01 cc c8 92 cc fa d0", -1}, // one short
        {"00 00 00 04 00 00", -1},                                     // no lengths
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.bytes);
        Exact bytes(unhex(c.bytes));
        zu_event_t event{};
        // Takes the datagram from its first length byte, unlike zu_decode_frame, which starts
        // behind the lengths. The total must match the size exactly: 15 + 4 = 19 passes, while 20
        // and 18 bytes are refused.
        EXPECT_EQ(zu_decode_datagram(bytes.data, bytes.size, &event), c.result);
        // The body is compared only on success. A move holds two numbers and no string, so there
        // is no text to release.
        if (c.result == 0) expect_body(common(250, -100), event);
    }
}

} // namespace
