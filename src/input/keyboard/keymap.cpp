/*
 * Translates in two independent ways, both from constant tables and without sending any input.
 * Protocol codes become library key identifiers: runs of neighbouring codes go through arrays or
 * an offset, the rest through a switch. Printable characters become US layout key codes with a
 * Shift flag, looked up in an array that is built at compile time from the list of keys. The
 * return conventions differ: the first two lookups give 1 for success, while the last wrapper
 * gives 0 for success and -5 for failure.
 */
#include "input/keyboard/keymap.h"

#include "native_input_codes.h"

#include <array>

// 0xE260..0xE266 then 0xE270..0xE276, by the low three bits.
static constexpr int MEDIA_IDS[14] = {48,  50,  52,  54,  53,  49,  51,
                                      182, 184, 186, 183, 282, 281, 283};
// 0xE280..0xE283, by the low two bits.
static constexpr int E28X_IDS[4] = {169, 170, 167, 168};
// 0xE40A..0xE40F.
static constexpr int E40X_IDS[6] = {190, 39, 271, 276, 78, 80};

// Takes the codes that belong to no run; -1 marks a code without an entry, as no identifier here
// is negative.
static int single_code_id(uint32_t code) {
    switch (code) { // the numbers are identifiers the library rejects: no key here
    case 0xE000:
        return NI_KEY_FUNCTION;
    case 0xE200:
        return NI_KEY_SHIFT;
    case 0xE201:
        return NI_KEY_CONTROL;
    case 0xE202:
        return NI_KEY_OPTION;
    case 0xE203:
        return NI_KEY_COMMAND;
    case 0xE204:
        return 41;
    case 0xE210:
        return NI_KEY_LEFT_SHIFT;
    case 0xE211:
        return NI_KEY_RIGHT_SHIFT;
    case 0xE212:
        return NI_KEY_LEFT_CONTROL;
    case 0xE213:
        return NI_KEY_RIGHT_CONTROL;
    case 0xE214:
        return 177;
    case 0xE215:
        return 263;
    case 0xE220:
        return NI_KEY_BACKSPACE;
    case 0xE221:
        return NI_KEY_TAB;
    case 0xE222:
        return NI_KEY_RETURN;
    case 0xE223:
        return NI_KEY_ESCAPE;
    case 0xE224:
        return NI_KEY_INSERT;
    case 0xE225:
        return NI_KEY_FORWARD_DELETE;
    case 0xE230:
        return NI_KEY_HOME;
    case 0xE231:
        return NI_KEY_END;
    case 0xE232:
        return NI_KEY_PAGE_UP;
    case 0xE233:
        return NI_KEY_PAGE_DOWN;
    case 0xE234:
        return NI_KEY_LEFT_ARROW;
    case 0xE235:
        return NI_KEY_UP_ARROW;
    case 0xE236:
        return NI_KEY_RIGHT_ARROW;
    case 0xE237:
        return NI_KEY_DOWN_ARROW;
    case 0xE240:
        return NI_KEY_CAPS_LOCK;
    case 0xE241:
        return 202;
    case 0xE242:
        return 268;
    case 0xE243:
        return 255;
    case 0xE244:
        return 252;
    default:
        return -1;
    }
}

int ckey_from_protocol(uint32_t code, int *key) {
    if (!key) return 0;
    int id;
    // The low three bits pick the entry and the second run starts at index 7: 0xE262 gives index 2
    // (52), 0xE273 gives 3 + 7 = 10 (183). Both runs must stop at 6, since 0xE267 would read the
    // entry of 0xE270 and 0xE277 would read past the end. Further down, 0xE400..0xE409 become the
    // identifiers 203..212 by subtraction alone.
    if ((code >= 0xE260 && code <= 0xE266) || (code >= 0xE270 && code <= 0xE276))
        id = MEDIA_IDS[(code & 7) + (code >= 0xE270 ? 7 : 0)];
    else if (code >= 0xE280 && code <= 0xE283)
        id = E28X_IDS[code & 3];
    else if (code >= 0xE300 && code <= 0xE317) // F1..F20, then four keys this platform lacks
        id = NI_KEY_F1 + static_cast<int>(code - 0xE300);
    else if (code >= 0xE400 && code <= 0xE409)
        id = static_cast<int>(code - 0xE335);
    else if (code >= 0xE40A && code <= 0xE40F)
        id = E40X_IDS[code - 0xE40A];
    else
        id = single_code_id(code);
    // The caller's key stays untouched on a miss. A 1 means only that the code has an entry; the
    // library may still reject the identifier.
    if (id < 0) return 0;
    *key = id;
    return 1;
}

// The code must be signed, because 0 is a real key (A) and cannot stand for none.
struct char_key_t {
    int8_t code; // virtual key code, -1 none
    bool shift;
};

struct layout_key_t {
    int8_t code;
    char plain;
    char shifted; // 0: nothing with Shift
};

// The keys of the US ANSI layout that type printable ASCII, by virtual key code.
static constexpr layout_key_t US_KEYS[] = {
    {0, 'a', 'A'},   {1, 's', 'S'},  {2, 'd', 'D'},   {3, 'f', 'F'},  {4, 'h', 'H'},
    {5, 'g', 'G'},   {6, 'z', 'Z'},  {7, 'x', 'X'},   {8, 'c', 'C'},  {9, 'v', 'V'},
    {11, 'b', 'B'},  {12, 'q', 'Q'}, {13, 'w', 'W'},  {14, 'e', 'E'}, {15, 'r', 'R'},
    {16, 'y', 'Y'},  {17, 't', 'T'}, {18, '1', '!'},  {19, '2', '@'}, {20, '3', '#'},
    {21, '4', '$'},  {22, '6', '^'}, {23, '5', '%'},  {24, '=', '+'}, {25, '9', '('},
    {26, '7', '&'},  {27, '-', '_'}, {28, '8', '*'},  {29, '0', ')'}, {30, ']', '}'},
    {31, 'o', 'O'},  {32, 'u', 'U'}, {33, '[', '{'},  {34, 'i', 'I'}, {35, 'p', 'P'},
    {37, 'l', 'L'},  {38, 'j', 'J'}, {39, '\'', '"'}, {40, 'k', 'K'}, {41, ';', ':'},
    {42, '\\', '|'}, {43, ',', '<'}, {44, '/', '?'},  {45, 'n', 'N'}, {46, 'm', 'M'},
    {47, '.', '>'},  {49, ' ', 0},   {50, '`', '~'},
};

static constexpr unsigned FIRST_PRINTABLE = 32;
// Both ends count, so the table has 126 - 32 + 1 = 95 entries.
static constexpr unsigned LAST_PRINTABLE = 126;

// Printable ASCII, indexed by character - 32.
static constexpr auto CHAR_KEYS = [] {
    std::array<char_key_t, LAST_PRINTABLE - FIRST_PRINTABLE + 1> table{};
    // Zeroed entries would read as the A key, so each starts as none until a key below claims it.
    for (auto &entry : table)
        entry = {-1, false};
    for (const auto &key : US_KEYS) {
        // One key fills up to two entries: code 18 puts '1' (49) at index 17 without Shift and '!'
        // (33) at index 1 with it.
        table[static_cast<unsigned char>(key.plain) - FIRST_PRINTABLE] = {key.code, false};
        // Space has no shifted character; without this test, 0 - 32 would wrap to an index far
        // outside the table.
        if (key.shifted)
            table[static_cast<unsigned char>(key.shifted) - FIRST_PRINTABLE] = {key.code, true};
    }
    return table;
}();

int map_char_to_platform_macos(unsigned ch, int *code, bool *shift) {
    if (!code || !shift) return 0;
    // The range tests come first because they guard the index. A negative character converted to
    // unsigned is huge and fails here too.
    if (ch < FIRST_PRINTABLE || ch > LAST_PRINTABLE || CHAR_KEYS[ch - FIRST_PRINTABLE].code < 0) {
        *shift = false;
        return 0;
    }
    *code = CHAR_KEYS[ch - FIRST_PRINTABLE].code;
    *shift = CHAR_KEYS[ch - FIRST_PRINTABLE].shift;
    return 1;
}

// A null pointer also ends as -5, the same as a character without a key.
int map_char_to_platform(unsigned ch, int *code, bool *shift) {
    return map_char_to_platform_macos(ch, code, shift) == 1 ? 0 : -5;
}
