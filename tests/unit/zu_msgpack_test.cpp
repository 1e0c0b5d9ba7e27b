/*
 * Pins the zu_mp reader and writer to MessagePack bytes spelled out as hex. Reader tests turn the
 * hex into a buffer with unhex, read through the zu_mp_expect and tag calls, and take the final
 * error from zu_mp_reader_destroy. Writer tests go the other way: a growable writer fills a heap
 * block, which is compared as hex or read back and then freed by the test. A reader or writer
 * variable may be used again after its destroy, provided an init call comes first.
 */
#include "harness/wire.h"
#include "wire/msgpack.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Chooses which expect call the table test makes. The wire encoding is left to the bytes, so one
// call meets several encodings.
enum class Read { I32, U32, Float };

// One scalar read: the value it yields and the error it leaves.
struct ScalarCase {
    // Hex text for unhex; it also names the row in failure output.
    const char *bytes;
    Read read;
    // A double holds each int32 and uint32 exactly, so one column serves the three reads. Rows
    // that fail expect 0.
    double value;
    // ZU_MP_ERROR_TYPE marks a complete value of the wrong kind or out of range;
    // ZU_MP_ERROR_INVALID marks bytes that end too early or form no value.
    zu_mp_error_t error;
};

// The integer rows sit on the range edges. ce 7f ff ff ff is 2147483647 and fits an int32, while
// ce 80 00 00 00 is one more and is a type error. d3 ff ff ff ff 7f ff ff ff is -2147483649, one
// below the lowest int32. Width and signedness of the encoding do not matter, only the value: cf
// with 7 in eight bytes still reads as 7, and d1 00 10 reads as an unsigned 16.
const ScalarCase scalar_cases[] = {
    {"05", Read::I32, 5, ZU_MP_OK},
    {"cc 01", Read::I32, 1, ZU_MP_OK},
    {"cd 01 01", Read::I32, 257, ZU_MP_OK},
    {"d0 05", Read::I32, 5, ZU_MP_OK},
    {"cf 00 00 00 00 00 00 00 07", Read::I32, 7, ZU_MP_OK},
    {"ce 7f ff ff ff", Read::I32, 2147483647, ZU_MP_OK},
    {"ce 80 00 00 00", Read::I32, 0, ZU_MP_ERROR_TYPE},
    {"ff", Read::I32, -1, ZU_MP_OK},
    {"d0 9c", Read::I32, -100, ZU_MP_OK},
    {"d3 ff ff ff ff ff ff ff ff", Read::I32, -1, ZU_MP_OK},
    {"d2 80 00 00 00", Read::I32, -2147483648.0, ZU_MP_OK},
    {"d3 ff ff ff ff 7f ff ff ff", Read::I32, 0, ZU_MP_ERROR_TYPE},
    {"ca 3f 80 00 00", Read::I32, 0, ZU_MP_ERROR_TYPE},
    {"a1 61", Read::I32, 0, ZU_MP_ERROR_TYPE},
    {"c0", Read::I32, 0, ZU_MP_ERROR_TYPE},
    {"cd 01", Read::I32, 0, ZU_MP_ERROR_INVALID},
    {"", Read::I32, 0, ZU_MP_ERROR_INVALID},
    {"c1", Read::I32, 0, ZU_MP_ERROR_INVALID},
    {"ce ff ff ff ff", Read::U32, 4294967295.0, ZU_MP_OK},
    {"d1 00 10", Read::U32, 16, ZU_MP_OK},
    {"cf 00 00 00 01 00 00 00 00", Read::U32, 0, ZU_MP_ERROR_TYPE},
    {"ff", Read::U32, 0, ZU_MP_ERROR_TYPE},
    {"ca 3f c0 00 00", Read::Float, 1.5, ZU_MP_OK},
    {"cb 40 04 00 00 00 00 00 00", Read::Float, 2.5, ZU_MP_OK},
    {"02", Read::Float, 2.0, ZU_MP_OK},
    {"d0 fe", Read::Float, -2.0, ZU_MP_OK},
    {"ca 3f c0 00", Read::Float, 0, ZU_MP_ERROR_INVALID},
    {"c3", Read::Float, 0, ZU_MP_ERROR_TYPE},
};

TEST(MsgpackReader, ScalarReadsAcceptEveryEncodingThatFits) {
    for (const ScalarCase &c : scalar_cases) {
        SCOPED_TRACE(c.bytes);
        std::vector<char> data = unhex(c.bytes);
        zu_mp_reader_t reader;
        zu_mp_reader_init_data(&reader, data.data(), data.size());
        double value = 0;
        switch (c.read) {
        case Read::I32:
            value = zu_mp_expect_i32(&reader);
            break;
        case Read::U32:
            value = zu_mp_expect_u32(&reader);
            break;
        case Read::Float:
            value = zu_mp_expect_float(&reader);
            break;
        }
        // Exact comparison is sound here because 1.5, 2.5 and the whole numbers have exact binary
        // forms.
        EXPECT_EQ(value, c.value);
        // The expect calls return just a value, so a failed read giving 0 can be told from a real
        // 0 by the reader's error alone.
        EXPECT_EQ(zu_mp_reader_destroy(&reader), c.error);
    }
}

TEST(MsgpackReader, ErrorIsStickyAndLaterReadsYieldZero) {
    // A string where an integer is expected, then perfectly good data.
    std::vector<char> data = unhex("a1 61 05 92 01 02 a2 68 69 c3");
    zu_mp_reader_t reader;
    zu_mp_reader_init_data(&reader, data.data(), data.size());
    // Leaves the reader in its error state. The valid 05, array, string and bool behind it must
    // now stay unread.
    EXPECT_EQ(zu_mp_expect_i32(&reader), 0);
    EXPECT_EQ(zu_mp_reader_error(&reader), ZU_MP_ERROR_TYPE);
    EXPECT_EQ(zu_mp_expect_i32(&reader), 0);
    EXPECT_EQ(zu_mp_expect_array(&reader), 0u);
    EXPECT_EQ(zu_mp_expect_u32(&reader), 0u);
    EXPECT_EQ(zu_mp_expect_str(&reader), 0u);
    EXPECT_FALSE(zu_mp_expect_bool(&reader));
    // Nil is the tag a failed reader gives, so code that switches on the type meets an element
    // without payload.
    EXPECT_EQ(zu_mp_read_tag(&reader).type, ZU_MP_TYPE_NIL);
    // Bytes are still left in the buffer, but a failed reader reports none, which ends loops that
    // run while something remains.
    EXPECT_EQ(zu_mp_reader_remaining(&reader), 0u);
    // Non-zero filler, so that the zeroes expected below must come from zu_mp_read_bytes.
    char bytes[2] = {'x', 'y'};
    zu_mp_read_bytes(&reader, bytes, 2);
    EXPECT_EQ(bytes[0], 0);
    EXPECT_EQ(bytes[1], 0);
    // A later flag does not replace the first error.
    zu_mp_reader_flag_error(&reader, ZU_MP_ERROR_INVALID);
    EXPECT_EQ(zu_mp_reader_destroy(&reader), ZU_MP_ERROR_TYPE);
}

TEST(MsgpackReader, StringsAreBoundsChecked) {
    std::vector<char> fits = unhex("a2 68 69");
    zu_mp_reader_t reader;
    zu_mp_reader_init_data(&reader, fits.data(), fits.size());
    // expect_str consumes the header and gives the payload length; the payload has to be fetched
    // separately. Asserted because the next read relies on exactly two bytes.
    ASSERT_EQ(zu_mp_expect_str(&reader), 2u);
    char text[2];
    zu_mp_read_bytes(&reader, text, 2);
    // The copied bytes carry no terminating zero, so the length is passed along.
    EXPECT_EQ(std::string(text, 2), "hi");
    EXPECT_EQ(zu_mp_reader_destroy(&reader), ZU_MP_OK);

    // Declared lengths that pass the end, in every str width; a bin or ext is checked the same.
    for (const char *bytes : {"a5 68 69", "d9 03 68 69", "da 00 03 68 69", "db 00 00 00 03 68 69",
                              "db ff ff ff ff 68", "c4 03 68", "c7 05 01 68", "d6 01 68"}) {
        SCOPED_TRACE(bytes);
        std::vector<char> data = unhex(bytes);
        zu_mp_reader_init_data(&reader, data.data(), data.size());
        // The bin and ext rows end in INVALID and not TYPE, so the length check comes before the
        // comparison with the wanted type. In the ff ff ff ff row the announced length is
        // 4294967295 with one byte present, which would expose a check whose sum wraps in 32 bits.
        EXPECT_EQ(zu_mp_expect_str(&reader), 0u);
        EXPECT_EQ(zu_mp_reader_destroy(&reader), ZU_MP_ERROR_INVALID);
    }

    // Asking for more bytes than remain flags the reader and zeroes the output.
    std::vector<char> two = unhex("68 69");
    zu_mp_reader_init_data(&reader, two.data(), two.size());
    char three[3] = {'a', 'b', 'c'};
    // The read is all or nothing: the two bytes that do exist are not delivered either.
    zu_mp_read_bytes(&reader, three, 3);
    EXPECT_EQ(std::string(three, 3), std::string(3, '\0'));
    EXPECT_EQ(zu_mp_reader_destroy(&reader), ZU_MP_ERROR_INVALID);
}

TEST(MsgpackReader, Utf8CStringRules) {
    struct Case {
        const char *bytes;
        // Capacity given to the call, terminating zero included. It must not exceed the 8 bytes of
        // buf below.
        size_t buffer;
        const char *text;
        zu_mp_error_t error;
    };
    // The four-byte character with capacity 5 is an exact fit, 4 + 1, whereas three letters with
    // capacity 3 lack one byte. Text that breaks the UTF-8 rules counts as a type error even
    // though its str header is sound.
    const Case cases[] = {
        {"a3 68 c3 a9", 8, "h\xc3\xa9", ZU_MP_OK},
        {"a4 f0 9f 98 80", 5, "\xf0\x9f\x98\x80", ZU_MP_OK},
        {"a3 61 62 63", 3, "", ZU_MP_ERROR_TOO_BIG}, // no room for the terminating zero
        {"a2 c3 28", 8, "", ZU_MP_ERROR_TYPE},       // broken continuation
        {"a3 61 00 62", 8, "", ZU_MP_ERROR_TYPE},    // zero byte
        {"a2 c0 80", 8, "", ZU_MP_ERROR_TYPE},       // overlong zero
        {"a3 ed a0 80", 8, "", ZU_MP_ERROR_TYPE},    // surrogate
        {"a4 f4 90 80 80", 8, "", ZU_MP_ERROR_TYPE}, // above U+10FFFF
        {"a2 e2 82", 8, "", ZU_MP_ERROR_TYPE},       // cut sequence
        {"05", 8, "", ZU_MP_ERROR_TYPE},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        std::vector<char> data = unhex(c.bytes);
        zu_mp_reader_t reader;
        zu_mp_reader_init_data(&reader, data.data(), data.size());
        char buf[8];
        // With the buffer full of x, an empty result proves that the call writes the terminator on
        // failure too.
        memset(buf, 'x', sizeof buf);
        size_t length = zu_mp_expect_utf8_cstr(&reader, buf, c.buffer);
        EXPECT_STREQ(buf, c.text);
        // The length counts bytes and not characters: 68 c3 a9 is two characters and gives 3.
        EXPECT_EQ(length, strlen(c.text));
        EXPECT_EQ(zu_mp_reader_destroy(&reader), c.error);
    }
}

TEST(MsgpackReader, TagsMapsAndDiscard) {
    // {"a": [1, {"b": nil}, bin(2), ext(1)], "c": true} followed by -3.
    std::vector<char> data = unhex("82 a1 61 94 01 81 a1 62 c0 c4 02 00 01 d4 07 09 a1 63 c3 fd");
    zu_mp_reader_t reader;
    zu_mp_reader_init_data(&reader, data.data(), data.size());
    // A map is counted in pairs, so 2 here means four values follow: key, value, key, value.
    EXPECT_EQ(zu_mp_expect_map(&reader), 2u);
    char key[4];
    EXPECT_EQ(zu_mp_expect_utf8_cstr(&reader, key, sizeof key), 1u);
    EXPECT_STREQ(key, "a");
    // Skips the value of "a" with its nested contents, 13 bytes from 94 to 09. If it stopped
    // inside, the next tag would not be the str "c".
    zu_mp_discard(&reader);
    zu_mp_tag_t tag = zu_mp_read_tag(&reader);
    EXPECT_EQ(tag.type, ZU_MP_TYPE_STR);
    // For a str tag the count is the number of payload bytes, which the caller must still read
    // before the next tag.
    EXPECT_EQ(tag.v.count, 1u);
    zu_mp_read_bytes(&reader, key, 1);
    EXPECT_EQ(key[0], 'c');
    EXPECT_TRUE(zu_mp_expect_bool(&reader));
    tag = zu_mp_read_tag(&reader);
    EXPECT_EQ(tag.type, ZU_MP_TYPE_INT);
    // fd is a one-byte negative number: 253 - 256 = -3.
    EXPECT_EQ(tag.v.i, -3);
    EXPECT_EQ(zu_mp_reader_remaining(&reader), 0u);
    EXPECT_EQ(zu_mp_reader_destroy(&reader), ZU_MP_OK);

    // An array announcing more elements than there are bytes ends in an error, not a long walk.
    std::vector<char> huge = unhex("dd ff ff ff ff 01 02");
    zu_mp_reader_init_data(&reader, huge.data(), huge.size());
    // The header promises 4294967295 elements and two bytes follow. The walk must stop at the
    // first missing element.
    zu_mp_discard(&reader);
    EXPECT_EQ(zu_mp_reader_destroy(&reader), ZU_MP_ERROR_INVALID);
}

// Writes one value and gives the bytes.
template <typename F> std::string written(F write) {
    char *data = nullptr;
    size_t size = 0;
    zu_mp_writer_t writer;
    // The writer is given the addresses of data and size, so both variables must outlive it. They
    // are used only after the destroy call.
    zu_mp_writer_init_growable(&writer, &data, &size);
    write(&writer);
    // An EXPECT, since a fatal ASSERT cannot be used in a function that returns a value.
    EXPECT_EQ(zu_mp_writer_destroy(&writer), ZU_MP_OK);
    std::string out = hex({data, size});
    // The block belongs to the caller once the writer is destroyed. hex has already made its own
    // string.
    free(data);
    return out;
}

TEST(MsgpackWriter, WritesShortestForms) {
    struct Case {
        // Filled while the table is being built, so the writer calls run before the comparison
        // loop starts.
        std::string got;
        const char *want;
    };
    // Rows come in pairs around the points where the form changes: 127 fits in one byte and 128
    // needs cc, -32 is e0 and -33 needs d0, 15 elements fit in 9f and 16 need dc. A non-negative
    // signed value takes the unsigned form, so i32 250 is cc fa. A null C string is written as an
    // empty one, a0.
    const Case cases[] = {
        {written([](zu_mp_writer_t *w) { zu_mp_write_u32(w, 0); }), "00"},
        {written([](zu_mp_writer_t *w) { zu_mp_write_u32(w, 127); }), "7f"},
        {written([](zu_mp_writer_t *w) { zu_mp_write_u32(w, 128); }), "cc 80"},
        {written([](zu_mp_writer_t *w) { zu_mp_write_u32(w, 256); }), "cd 01 00"},
        {written([](zu_mp_writer_t *w) { zu_mp_write_u32(w, 65536); }), "ce 00 01 00 00"},
        {written([](zu_mp_writer_t *w) { zu_mp_write_u32(w, 4294967295u); }), "ce ff ff ff ff"},
        {written([](zu_mp_writer_t *w) { zu_mp_write_u64(w, 1ull << 32); }),
         "cf 00 00 00 01 00 00 00 00"},
        {written([](zu_mp_writer_t *w) { zu_mp_write_i32(w, 250); }), "cc fa"},
        {written([](zu_mp_writer_t *w) { zu_mp_write_i32(w, -1); }), "ff"},
        {written([](zu_mp_writer_t *w) { zu_mp_write_i32(w, -32); }), "e0"},
        {written([](zu_mp_writer_t *w) { zu_mp_write_i32(w, -33); }), "d0 df"},
        {written([](zu_mp_writer_t *w) { zu_mp_write_i32(w, -100); }), "d0 9c"},
        {written([](zu_mp_writer_t *w) { zu_mp_write_i32(w, -129); }), "d1 ff 7f"},
        {written([](zu_mp_writer_t *w) { zu_mp_write_i32(w, -32769); }), "d2 ff ff 7f ff"},
        {written([](zu_mp_writer_t *w) { zu_mp_write_i64(w, -(1ll << 40)); }),
         "d3 ff ff ff 00 00 00 00 00"},
        {written([](zu_mp_writer_t *w) { zu_mp_write_bool(w, true); }), "c3"},
        {written([](zu_mp_writer_t *w) { zu_mp_write_bool(w, false); }), "c2"},
        {written([](zu_mp_writer_t *w) { zu_mp_write_nil(w); }), "c0"},
        {written([](zu_mp_writer_t *w) { zu_mp_write_float(w, 1.0f); }), "ca 3f 80 00 00"},
        {written([](zu_mp_writer_t *w) { zu_mp_write_cstr(w, "hi"); }), "a2 68 69"},
        {written([](zu_mp_writer_t *w) { zu_mp_write_cstr(w, nullptr); }), "a0"},
        {written([](zu_mp_writer_t *w) { zu_mp_start_array(w, 15); }), "9f"},
        {written([](zu_mp_writer_t *w) { zu_mp_start_array(w, 16); }), "dc 00 10"},
        {written([](zu_mp_writer_t *w) { zu_mp_start_array(w, 65536); }), "dd 00 01 00 00"},
        {written([](zu_mp_writer_t *w) { zu_mp_start_map(w, 2); }), "82"},
        {written([](zu_mp_writer_t *w) { zu_mp_start_map(w, 16); }), "de 00 10"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.got, c.want);

    // String headers by length: fixstr up to 31, then str8, str16, str32.
    for (auto [length, prefix] : {std::pair<size_t, const char *>{31, "bf"},
                                  {32, "d9 20"},
                                  {256, "da 01 00"},
                                  {65536, "db 00 01 00 00"}}) {
        std::string text(length, 'x');
        std::string got = written([&](zu_mp_writer_t *w) {
            zu_mp_write_str(w, text.data(), static_cast<uint32_t>(text.size()));
        });
        EXPECT_EQ(got.substr(0, strlen(prefix)), prefix);
        // hex gives two digits per byte with a space between bytes, so each payload byte adds 3
        // characters. For length 31 that is 2 + 93 = 95, which is 32 bytes times 3 less the
        // missing last space.
        EXPECT_EQ(got.size(), strlen(prefix) + 3 * length);
    }
}

TEST(MsgpackWriter, GrowsAndReadsBack) {
    char *data = nullptr;
    size_t size = 0;
    zu_mp_writer_t writer;
    zu_mp_writer_init_growable(&writer, &data, &size);
    // The element count goes out first, so the loop below has to write exactly this many values.
    zu_mp_start_array(&writer, 20000);
    // The values run from -7000000 to 12999000 and pass through 0 at i = 7000, so several integer
    // widths of both signs are written.
    for (int32_t i = 0; i < 20000; ++i)
        zu_mp_write_i32(&writer, i * 1000 - 7000000);
    ASSERT_EQ(zu_mp_writer_destroy(&writer), ZU_MP_OK);
    ASSERT_NE(data, nullptr);

    zu_mp_reader_t reader;
    zu_mp_reader_init_data(&reader, data, size);
    ASSERT_EQ(zu_mp_expect_array(&reader), 20000u);
    for (int32_t i = 0; i < 20000; ++i)
        ASSERT_EQ(zu_mp_expect_i32(&reader), i * 1000 - 7000000);
    // Nothing left over means that writer and reader agree on the width of each element.
    EXPECT_EQ(zu_mp_reader_remaining(&reader), 0u);
    EXPECT_EQ(zu_mp_reader_destroy(&reader), ZU_MP_OK);
    free(data);

    // A writer that wrote nothing hands back no block.
    zu_mp_writer_init_growable(&writer, &data, &size);
    EXPECT_EQ(zu_mp_writer_destroy(&writer), ZU_MP_OK);
    // data still held the freed address and size the old length before this second round, so null
    // and 0 must have been set by the writer.
    EXPECT_EQ(data, nullptr);
    EXPECT_EQ(size, 0u);
}

} // namespace
