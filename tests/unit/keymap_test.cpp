// The key mapping's tables: protocol codes to key identifiers, characters to key codes.
#include "input/keyboard/keymap.h"

#include <cstdint>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <utility>

namespace {

// The function-key table, written out code by code.
std::map<uint32_t, int> expected_function_keys() {
    // Entries that follow no run are listed here; the two loops below add the rest. That makes 59
    // + 20 + 10 = 89 codes, the number the test asserts.
    std::map<uint32_t, int> t = {
        {0xE000, 123}, {0xE200, 272}, {0xE201, 61},  {0xE202, 40},  {0xE203, 187}, {0xE204, 41},
        {0xE210, 178}, {0xE211, 265}, {0xE212, 174}, {0xE213, 259}, {0xE214, 177}, {0xE215, 263},
        {0xE220, 43},  {0xE221, 277}, {0xE222, 261}, {0xE223, 85},  {0xE224, 163}, {0xE225, 79},
        {0xE230, 154}, {0xE231, 83},  {0xE232, 251}, {0xE233, 250}, {0xE234, 175}, {0xE235, 279},
        {0xE236, 262}, {0xE237, 81},  {0xE240, 56},  {0xE241, 202}, {0xE242, 268}, {0xE243, 255},
        {0xE244, 252}, {0xE260, 48},  {0xE261, 50},  {0xE262, 52},  {0xE263, 54},  {0xE264, 53},
        {0xE265, 49},  {0xE266, 51},  {0xE270, 182}, {0xE271, 184}, {0xE272, 186}, {0xE273, 183},
        {0xE274, 282}, {0xE275, 281}, {0xE276, 283}, {0xE280, 169}, {0xE281, 170}, {0xE282, 167},
        {0xE283, 168}, {0xE314, 108}, {0xE315, 109}, {0xE316, 110}, {0xE317, 111}, {0xE40A, 190},
        {0xE40B, 39},  {0xE40C, 271}, {0xE40D, 276}, {0xE40E, 78},  {0xE40F, 80},
    };
    // Indexed by the offset from 0xE300, so 0xE302 gives 90 and 0xE313 gives 107; 0xE314 to 0xE317
    // are in the list above.
    const int f_keys[20] = {88, 89, 90,  91,  92,  93,  94,  95,  96,  97,
                            98, 99, 100, 101, 102, 103, 104, 105, 106, 107};
    for (uint32_t n = 0; n < 20; ++n)
        t[0xE300 + n] = f_keys[n];
    // Ten consecutive codes map to ten consecutive identifiers: 0xE400 to 203, up to 0xE409 to
    // 212.
    for (uint32_t n = 0; n < 10; ++n)
        t[0xE400 + n] = 203 + static_cast<int>(n);
    return t;
}

TEST(CkeyFromProtocol, EveryCodeOfTheTableAndNothingElse) {
    const auto table = expected_function_keys();
    // A code entered twice would collapse into one map entry, so the size also shows that no entry
    // overwrote another.
    ASSERT_EQ(table.size(), 89u);
    int found = 0;
    // The range runs past 16 bits, so a lookup that dropped the upper bits would be caught at
    // 0x1E000.
    for (uint32_t code = 0; code <= 0x1FFFF; ++code) {
        // A marker that is no identifier in the table; finding it unchanged after a miss proves
        // the function left the output alone.
        int key = -12345;
        int r = ckey_from_protocol(code, &key);
        auto it = table.find(code);
        if (it == table.end()) {
            ASSERT_EQ(r, 0) << std::hex << code;
            ASSERT_EQ(key, -12345) << std::hex << code;
        } else {
            ASSERT_EQ(r, 1) << std::hex << code;
            ASSERT_EQ(key, it->second) << std::hex << code;
            ++found;
        }
    }
    // Falls short if a table code lies outside the scanned range and so was never compared.
    EXPECT_EQ(found, 89);
    // Codes that match a table entry in their low bits only.
    for (uint32_t code : {0x1E300u, 0x1E000u, 0xFFFFE300u, 0xFFFFFFFFu, 0x8000E201u}) {
        int key = -12345;
        EXPECT_EQ(ckey_from_protocol(code, &key), 0) << std::hex << code;
        EXPECT_EQ(key, -12345);
    }
}

TEST(CkeyFromProtocol, NullKeyGivesZero) {
    // 0xE300 is in the table and 0xE245 is not, yet a null output gives 0 for both, the same
    // result as an unknown code.
    EXPECT_EQ(ckey_from_protocol(0xE300, nullptr), 0);
    EXPECT_EQ(ckey_from_protocol(0xE245, nullptr), 0);
}

// The US layout as the rows of a keyboard: key code, character without Shift, with Shift.
struct LayoutKey {
    // 0 is a real code, the one for 'a', so it cannot stand for "no key"; the tests start from
    // negative values instead.
    int code;
    char plain;
    char shifted;
};
constexpr LayoutKey US_LAYOUT[] = {
    // number row
    {50, '`', '~'},
    {18, '1', '!'},
    {19, '2', '@'},
    {20, '3', '#'},
    {21, '4', '$'},
    {23, '5', '%'},
    {22, '6', '^'},
    {26, '7', '&'},
    {28, '8', '*'},
    {25, '9', '('},
    {29, '0', ')'},
    {27, '-', '_'},
    {24, '=', '+'},
    // top row
    {12, 'q', 'Q'},
    {13, 'w', 'W'},
    {14, 'e', 'E'},
    {15, 'r', 'R'},
    {17, 't', 'T'},
    {16, 'y', 'Y'},
    {32, 'u', 'U'},
    {34, 'i', 'I'},
    {31, 'o', 'O'},
    {35, 'p', 'P'},
    {33, '[', '{'},
    {30, ']', '}'},
    {42, '\\', '|'},
    // home row
    {0, 'a', 'A'},
    {1, 's', 'S'},
    {2, 'd', 'D'},
    {3, 'f', 'F'},
    {5, 'g', 'G'},
    {4, 'h', 'H'},
    {38, 'j', 'J'},
    {40, 'k', 'K'},
    {37, 'l', 'L'},
    {41, ';', ':'},
    {39, '\'', '"'},
    // bottom row
    {6, 'z', 'Z'},
    {7, 'x', 'X'},
    {8, 'c', 'C'},
    {9, 'v', 'V'},
    {11, 'b', 'B'},
    {45, 'n', 'N'},
    {46, 'm', 'M'},
    {43, ',', '<'},
    {47, '.', '>'},
    {44, '/', '?'},
};

TEST(MapCharToPlatform, AllPrintableCharactersBothWays) {
    // (code, shift) -> character, from the layout.
    std::map<std::pair<int, bool>, unsigned> by_key;
    for (const auto &k : US_LAYOUT) {
        by_key[{k.code, false}] = static_cast<unsigned char>(k.plain);
        by_key[{k.code, true}] = static_cast<unsigned char>(k.shifted);
    }
    // Space is entered without Shift only, which completes the count: 47 keys times 2, plus 1, is
    // 95.
    by_key[{49, false}] = ' ';
    ASSERT_EQ(by_key.size(), 95u);

    // Character -> key, each of the 95 printable characters.
    std::map<std::pair<int, bool>, unsigned> seen;
    for (unsigned ch = 32; ch <= 126; ++ch) {
        SCOPED_TRACE(std::string("character '") + static_cast<char>(ch) + "'");
        int code = -1;
        // Starts true so that an unshifted character passes only if the function actively clears
        // it.
        bool shift = true;
        ASSERT_EQ(map_char_to_platform(ch, &code, &shift), 0);
        int code_m = -1;
        // Starts as the opposite of the expected value, so the comparison below cannot pass unless
        // the call writes it.
        bool shift_m = !shift;
        // Success is 1 here but 0 from map_char_to_platform.
        ASSERT_EQ(map_char_to_platform_macos(ch, &code_m, &shift_m), 1);
        EXPECT_EQ(code_m, code);
        EXPECT_EQ(shift_m, shift);
        auto it = by_key.find({code, shift});
        ASSERT_NE(it, by_key.end()) << "code " << code << " shift " << shift;
        EXPECT_EQ(it->second, ch);
        // emplace refuses a key and Shift pair already present, so two characters sharing one are
        // reported.
        EXPECT_TRUE(seen.emplace(std::make_pair(code, shift), ch).second) << "key used twice";
    }
    // Key -> character: every key of the layout is reached by exactly its character.
    EXPECT_EQ(seen, by_key);
}

TEST(MapCharToPlatform, CharactersWithoutAKey) {
    // 31 and 127 sit just outside the printable range 32 to 126, where an off-by-one in the bounds
    // would show.
    for (unsigned ch : {0u, 9u, 10u, 31u, 127u, 128u, 0xE9u, 0x20ACu, 0x10FFFFu, 0xFFFFFFFFu}) {
        int code = -77;
        bool shift = true;
        EXPECT_EQ(map_char_to_platform(ch, &code, &shift), -5) << ch;
        EXPECT_FALSE(shift);
        EXPECT_EQ(code, -77);
        // The call above cleared it; without setting it again the next check would pass even if
        // nothing were written.
        shift = true;
        EXPECT_EQ(map_char_to_platform_macos(ch, &code, &shift), 0) << ch;
        EXPECT_FALSE(shift);
        EXPECT_EQ(code, -77);
    }
}

TEST(MapCharToPlatform, NullPlacesWriteNothing) {
    int code = -77;
    bool shift = true;
    EXPECT_EQ(map_char_to_platform_macos('a', nullptr, &shift), 0);
    // Unlike a character without a key, which clears shift, a null output leaves the other one
    // untouched.
    EXPECT_TRUE(shift);
    EXPECT_EQ(map_char_to_platform_macos('a', &code, nullptr), 0);
    EXPECT_EQ(code, -77);
    // '~' does have a key, code 50 with Shift, so the -5 comes from the null outputs alone.
    EXPECT_EQ(map_char_to_platform('~', nullptr, nullptr), -5);
}

} // namespace
