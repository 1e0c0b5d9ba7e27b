/*
 * Turns MessagePack bytes into a tree of values that own their data, and looks up map entries by
 * str key. zu_mp_value_decode opens a reader over the block, and decode_one takes one tag and
 * calls itself for array items, map keys and map values. The reader's sticky error is shared by
 * all levels of that recursion, so a failed read deep inside makes the whole result INVALID.
 */
#include "wire/mp_value.h"

#include "wire/msgpack.h"

const zu_mp_value_t &zu_mp_value_t::operator[](const std::string &key) const {
    // Static, so the returned reference outlives the call. It has no entries itself, so a chained
    // lookup such as v["a"]["b"] yields INVALID again when "a" is missing.
    static const zu_mp_value_t none;
    for (const auto &[k, v] : entries)
        if (k.type == STR && k.str == key) return v;
    return none;
}

std::vector<std::string> zu_mp_value_t::keys() const {
    std::vector<std::string> out;
    for (const auto &[k, v] : entries)
        if (k.type == STR) out.push_back(k.str);
    return out;
}

static zu_mp_value_t decode_one(zu_mp_reader_t *reader, int depth) {
    zu_mp_value_t value;
    if (depth > 32) return value;
    zu_mp_tag_t tag = zu_mp_read_tag(reader);
    if (zu_mp_reader_error(reader) != ZU_MP_OK) return value;
    switch (tag.type) {
    case ZU_MP_TYPE_NIL:
        value.type = zu_mp_value_t::NIL;
        break;
    case ZU_MP_TYPE_BOOL:
        value.type = zu_mp_value_t::BOOL, value.b = tag.v.b;
        break;
    case ZU_MP_TYPE_UINT:
        value.type = zu_mp_value_t::UINT, value.u = tag.v.u;
        break;
    case ZU_MP_TYPE_INT:
        value.type = zu_mp_value_t::INT, value.i = tag.v.i;
        break;
    case ZU_MP_TYPE_FLOAT:
        value.type = zu_mp_value_t::FLOAT, value.f = tag.v.f;
        break;
    case ZU_MP_TYPE_DOUBLE:
        value.type = zu_mp_value_t::FLOAT, value.f = tag.v.d;
        break;
    case ZU_MP_TYPE_STR:
    case ZU_MP_TYPE_BIN:
        // A length beyond the bytes left is an error, not an allocation of that size.
        if (zu_mp_reader_remaining(reader) < tag.v.count) return zu_mp_value_t{};
        value.type = tag.type == ZU_MP_TYPE_STR ? zu_mp_value_t::STR : zu_mp_value_t::BIN;
        value.str.resize(tag.v.count);
        zu_mp_read_bytes(reader, value.str.data(), tag.v.count);
        break;
    case ZU_MP_TYPE_ARRAY:
        value.type = zu_mp_value_t::ARRAY;
        // The error test ends the loop as soon as the data runs out, however large the declared
        // count is.
        for (uint32_t n = 0; n < tag.v.count && zu_mp_reader_error(reader) == ZU_MP_OK; ++n)
            value.items.push_back(decode_one(reader, depth + 1));
        break;
    case ZU_MP_TYPE_MAP:
        value.type = zu_mp_value_t::MAP;
        for (uint32_t n = 0; n < tag.v.count && zu_mp_reader_error(reader) == ZU_MP_OK; ++n) {
            zu_mp_value_t k = decode_one(reader, depth + 1);
            zu_mp_value_t v = decode_one(reader, depth + 1);
            value.entries.push_back({std::move(k), std::move(v)});
        }
        break;
    default:
        return value;
    }
    // Drops a partly filled array, map or string; each enclosing level sees the same error and
    // does likewise.
    if (zu_mp_reader_error(reader) != ZU_MP_OK) return zu_mp_value_t{};
    return value;
}

zu_mp_value_t zu_mp_value_decode(const void *data, size_t size, bool whole) {
    zu_mp_reader_t reader;
    zu_mp_reader_init_data(&reader, data, size);
    zu_mp_value_t value = decode_one(&reader, 0);
    // Worked out before the destroy call, which clears the positions. The bytes 01 02 give UINT 1
    // without `whole`, and INVALID with it because one byte is left.
    bool ok =
        zu_mp_reader_error(&reader) == ZU_MP_OK && (!whole || zu_mp_reader_remaining(&reader) == 0);
    zu_mp_reader_destroy(&reader);
    return ok ? value : zu_mp_value_t{};
}
