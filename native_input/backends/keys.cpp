/*
 * Turns the library's keys into an evdev code or a keysym by lookup in constant tables, so no call
 * depends on an earlier one. The two route functions sit on top of the lookups and try them in
 * opposite order: a library key prefers its keysym and falls back to a position, a raw code
 * prefers its position and falls back to a keysym. Zero means "no entry" in each lookup result,
 * and a route with both fields zero tells the backend that the key cannot be posted.
 */
#include "keys.h"

#include <xkbcommon/xkbcommon-keysyms.h>

#include <array>

namespace {
// Only evdev may use 0 as "none": virtual key code 0 is a real entry here, mapped to 30, so a test
// of vk against 0 would lose a key.
struct vk_code_t {
    int vk;
    int evdev;
};
// The same virtual key code may also stand in POSITIONS; 36 has both Return here and evdev 28
// there, and the route functions decide which one wins.
struct vk_sym_t {
    int vk;
    uint32_t sym;
};
} // namespace

// macOS virtual key code -> Linux input event code of the key in the same place.
static constexpr vk_code_t POSITIONS[] = {
    {0x00, 30},  {0x01, 31},  {0x02, 32},  {0x03, 33},  {0x04, 35},  {0x05, 34},  {0x06, 44},
    {0x07, 45},  {0x08, 46},  {0x09, 47},  {0x0A, 86},  {0x0B, 48},  {0x0C, 16},  {0x0D, 17},
    {0x0E, 18},  {0x0F, 19},  {0x10, 21},  {0x11, 20},  {0x12, 2},   {0x13, 3},   {0x14, 4},
    {0x15, 5},   {0x16, 7},   {0x17, 6},   {0x18, 13},  {0x19, 10},  {0x1A, 8},   {0x1B, 12},
    {0x1C, 9},   {0x1D, 11},  {0x1E, 27},  {0x1F, 24},  {0x20, 22},  {0x21, 26},  {0x22, 23},
    {0x23, 25},  {0x24, 28},  {0x25, 38},  {0x26, 36},  {0x27, 40},  {0x28, 37},  {0x29, 39},
    {0x2A, 43},  {0x2B, 51},  {0x2C, 53},  {0x2D, 49},  {0x2E, 50},  {0x2F, 52},  {0x30, 15},
    {0x31, 57},  {0x32, 41},  {0x33, 14},  {0x35, 1},   {0x36, 126}, {0x37, 125}, {0x38, 42},
    {0x39, 58},  {0x3A, 56},  {0x3B, 29},  {0x3C, 54},  {0x3D, 100}, {0x3E, 97},  {0x40, 187},
    {0x41, 83},  {0x43, 55},  {0x45, 78},  {0x47, 69},  {0x48, 115}, {0x49, 114}, {0x4A, 113},
    {0x4B, 98},  {0x4C, 96},  {0x4E, 74},  {0x4F, 188}, {0x50, 189}, {0x51, 117}, {0x52, 82},
    {0x53, 79},  {0x54, 80},  {0x55, 81},  {0x56, 75},  {0x57, 76},  {0x58, 77},  {0x59, 71},
    {0x5A, 190}, {0x5B, 72},  {0x5C, 73},  {0x5D, 124}, {0x5E, 89},  {0x5F, 95},  {0x60, 63},
    {0x61, 64},  {0x62, 65},  {0x63, 61},  {0x64, 66},  {0x65, 67},  {0x66, 123}, {0x67, 87},
    {0x68, 122}, {0x69, 183}, {0x6A, 186}, {0x6B, 184}, {0x6D, 68},  {0x6E, 127}, {0x6F, 88},
    {0x71, 185}, {0x72, 110}, {0x73, 102}, {0x74, 104}, {0x75, 111}, {0x76, 62},  {0x77, 107},
    {0x78, 60},  {0x79, 109}, {0x7A, 59},  {0x7B, 105}, {0x7C, 106}, {0x7D, 108}, {0x7E, 103},
};

// Named keys: Command is Super, Option is Alt, Function is XF86Fn, Help (in the place of a PC
// keyboard's Insert) is Insert; Mission Control and Launchpad are the two launcher keys.
static constexpr vk_sym_t NAMED[] = {
    {36, XKB_KEY_Return},       {48, XKB_KEY_Tab},          {49, XKB_KEY_space},
    {51, XKB_KEY_BackSpace},    {53, XKB_KEY_Escape},       {54, XKB_KEY_Super_R},
    {55, XKB_KEY_Super_L},      {56, XKB_KEY_Shift_L},      {57, XKB_KEY_Caps_Lock},
    {58, XKB_KEY_Alt_L},        {59, XKB_KEY_Control_L},    {60, XKB_KEY_Shift_R},
    {61, XKB_KEY_Alt_R},        {62, XKB_KEY_Control_R},    {63, XKB_KEY_XF86Fn},
    {64, XKB_KEY_F17},          {79, XKB_KEY_F18},          {80, XKB_KEY_F19},
    {90, XKB_KEY_F20},          {96, XKB_KEY_F5},           {97, XKB_KEY_F6},
    {98, XKB_KEY_F7},           {99, XKB_KEY_F3},           {100, XKB_KEY_F8},
    {101, XKB_KEY_F9},          {103, XKB_KEY_F11},         {105, XKB_KEY_F13},
    {106, XKB_KEY_F16},         {107, XKB_KEY_F14},         {109, XKB_KEY_F10},
    {111, XKB_KEY_F12},         {113, XKB_KEY_F15},         {114, XKB_KEY_Insert},
    {115, XKB_KEY_Home},        {116, XKB_KEY_Prior},       {117, XKB_KEY_Delete},
    {118, XKB_KEY_F4},          {119, XKB_KEY_End},         {120, XKB_KEY_F2},
    {121, XKB_KEY_Next},        {122, XKB_KEY_F1},          {123, XKB_KEY_Left},
    {124, XKB_KEY_Right},       {125, XKB_KEY_Down},        {126, XKB_KEY_Up},
    {131, XKB_KEY_XF86LaunchB}, {160, XKB_KEY_XF86LaunchA},
};

// System key types 0..23; contrast (11, 12) and the unused types have no key.
static constexpr std::array<uint32_t, 24> SYSTEM = {
    XKB_KEY_XF86AudioRaiseVolume,  // 0 sound up
    XKB_KEY_XF86AudioLowerVolume,  // 1 sound down
    XKB_KEY_XF86MonBrightnessUp,   // 2 brightness up
    XKB_KEY_XF86MonBrightnessDown, // 3 brightness down
    XKB_KEY_NoSymbol,              // 4 caps lock
    XKB_KEY_NoSymbol,              // 5 help
    XKB_KEY_XF86PowerOff,          // 6 power
    XKB_KEY_XF86AudioMute,         // 7 mute
    XKB_KEY_NoSymbol,              // 8 arrow up
    XKB_KEY_NoSymbol,              // 9 arrow down
    XKB_KEY_NoSymbol,              // 10 num lock
    XKB_KEY_NoSymbol,              // 11 contrast up
    XKB_KEY_NoSymbol,              // 12 contrast down
    XKB_KEY_XF86LaunchB,           // 13 launch panel
    XKB_KEY_XF86Eject,             // 14 eject
    XKB_KEY_XF86Display,           // 15 video mirror
    XKB_KEY_XF86AudioPlay,         // 16 play
    XKB_KEY_XF86AudioNext,         // 17 next
    XKB_KEY_XF86AudioPrev,         // 18 previous
    XKB_KEY_XF86AudioForward,      // 19 fast
    XKB_KEY_XF86AudioRewind,       // 20 rewind
    XKB_KEY_XF86KbdBrightnessUp,   // 21 illumination up
    XKB_KEY_XF86KbdBrightnessDown, // 22 illumination down
    XKB_KEY_XF86KbdLightOnOff,     // 23 illumination toggle
};

// Scans the table, which has gaps: 0x00 gives 30, while 0x34 has no row and gives 0. A new row
// must not use evdev 0, since callers read that as a miss.
int ni_position_evdev(int vk) {
    for (const vk_code_t &p : POSITIONS)
        if (p.vk == vk) return p.evdev;
    return 0;
}

// Keys that type characters have no row here, so a miss is normal; ni_route_key then turns to the
// position table.
uint32_t ni_named_keysym(int vk) {
    for (const vk_sym_t &n : NAMED)
        if (n.vk == vk) return n.sym;
    return XKB_KEY_NoSymbol;
}

// The range test comes before the cast-free index, so -1 and 24 give NoSymbol instead of reading
// outside the array. Types inside the range can give NoSymbol too, such as 4.
uint32_t ni_system_keysym(int type) {
    if (type < 0 || type >= static_cast<int>(SYSTEM.size())) return XKB_KEY_NoSymbol;
    return SYSTEM[type];
}

// Ni_char_keysym asks here first and takes any nonzero answer as final.
uint32_t ni_control_keysym(uint32_t code_point) {
    switch (code_point) {
    case '\n':
    case '\r':
        return XKB_KEY_Return;
    case '\t':
        return XKB_KEY_Tab;
    case '\b':
        return XKB_KEY_BackSpace;
    default:
        return XKB_KEY_NoSymbol;
    }
}

uint32_t ni_char_keysym(uint32_t code_point) {
    // Works as a test because XKB_KEY_NoSymbol is 0. It has to precede the Unicode case below,
    // which would otherwise turn a newline into 0x0100000A instead of Return.
    if (uint32_t control = ni_control_keysym(code_point)) return control;
    // In these two ranges keysym and code point are the same number, so 0x41 stays 0x41 and 0xE9
    // stays 0xE9.
    if ((code_point >= 0x20 && code_point <= 0x7E) || (code_point >= 0xA0 && code_point <= 0xFF))
        return code_point;
    // The OR equals an addition because Unicode code points end at 0x10FFFF, below the flag bit:
    // 0x20AC becomes 0x010020AC.
    return 0x01000000 | code_point;
}

// Fills exactly one field of the route when the key is known, evdev first and keysym second in the
// braces.
ni_key_route_t ni_route_key(ni_key_t key) {
    switch (key.kind) {
    case NI_KEY_CHAR:
        return {0, ni_char_keysym(key.value)};
    // The name goes first, so 36 becomes the Return keysym wherever the keymap puts it. Code 0 has
    // no name and becomes evdev 30; a code in neither table ends as {0, 0}.
    case NI_KEY_VK: {
        int vk = static_cast<int>(key.value);
        uint32_t sym = ni_named_keysym(vk);
        return sym ? ni_key_route_t{0, sym} : ni_key_route_t{ni_position_evdev(vk), 0};
    }
    case NI_KEY_SYS:
        return {0, ni_system_keysym(static_cast<int>(key.value))};
    // A kind not handled above gets the empty route, which the caller has to treat as a failure.
    default:
        return {0, 0};
    }
}

// Position goes first here, so code 36 yields evdev 28 and not the Return keysym that ni_route_key
// would choose.
ni_key_route_t ni_route_raw(int code, int max_evdev) {
    if (code < 0 || code > 65535) return {0, 0};
    int evdev = ni_position_evdev(code);
    // A position beyond the backend's range is passed over. Code 105 maps to evdev 183: with
    // max_evdev 255 it is posted there, with 127 it falls through to the F13 keysym.
    if (evdev && evdev <= max_evdev) return {evdev, 0};
    // Also reached by codes without a position, such as 63, which gives XF86Fn. With no name
    // either, the keysym is 0 and the route is empty.
    return {0, ni_named_keysym(code)};
}
