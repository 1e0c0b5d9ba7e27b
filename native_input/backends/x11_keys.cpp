#include "x11_keys.h"

#include <X11/XF86keysym.h>
#include <X11/keysym.h>

#include <array>

namespace {
struct vk_code_t {
    int vk;
    int evdev;
};
struct vk_sym_t {
    int vk;
    KeySym sym;
};
} // namespace

// XF86Fn, an evdev-range keysym (0x10081000 + KEY_FN) that the header only gives as a macro
// expression.
static constexpr KeySym XF86_FN = 0x10081000 + 0x1D0;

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
    {36, XK_Return},    {48, XK_Tab},          {49, XK_space},        {51, XK_BackSpace},
    {53, XK_Escape},    {54, XK_Super_R},      {55, XK_Super_L},      {56, XK_Shift_L},
    {57, XK_Caps_Lock}, {58, XK_Alt_L},        {59, XK_Control_L},    {60, XK_Shift_R},
    {61, XK_Alt_R},     {62, XK_Control_R},    {63, XF86_FN},         {64, XK_F17},
    {79, XK_F18},       {80, XK_F19},          {90, XK_F20},          {96, XK_F5},
    {97, XK_F6},        {98, XK_F7},           {99, XK_F3},           {100, XK_F8},
    {101, XK_F9},       {103, XK_F11},         {105, XK_F13},         {106, XK_F16},
    {107, XK_F14},      {109, XK_F10},         {111, XK_F12},         {113, XK_F15},
    {114, XK_Insert},   {115, XK_Home},        {116, XK_Prior},       {117, XK_Delete},
    {118, XK_F4},       {119, XK_End},         {120, XK_F2},          {121, XK_Next},
    {122, XK_F1},       {123, XK_Left},        {124, XK_Right},       {125, XK_Down},
    {126, XK_Up},       {131, XF86XK_LaunchB}, {160, XF86XK_LaunchA},
};

// System key types 0..23; contrast (11, 12) and the unused types have no key.
static constexpr std::array<KeySym, 24> SYSTEM = {
    XF86XK_AudioRaiseVolume,  // 0 sound up
    XF86XK_AudioLowerVolume,  // 1 sound down
    XF86XK_MonBrightnessUp,   // 2 brightness up
    XF86XK_MonBrightnessDown, // 3 brightness down
    NoSymbol,                 // 4 caps lock
    NoSymbol,                 // 5 help
    XF86XK_PowerOff,          // 6 power
    XF86XK_AudioMute,         // 7 mute
    NoSymbol,                 // 8 arrow up
    NoSymbol,                 // 9 arrow down
    NoSymbol,                 // 10 num lock
    NoSymbol,                 // 11 contrast up
    NoSymbol,                 // 12 contrast down
    XF86XK_LaunchB,           // 13 launch panel
    XF86XK_Eject,             // 14 eject
    XF86XK_Display,           // 15 video mirror
    XF86XK_AudioPlay,         // 16 play
    XF86XK_AudioNext,         // 17 next
    XF86XK_AudioPrev,         // 18 previous
    XF86XK_AudioForward,      // 19 fast
    XF86XK_AudioRewind,       // 20 rewind
    XF86XK_KbdBrightnessUp,   // 21 illumination up
    XF86XK_KbdBrightnessDown, // 22 illumination down
    XF86XK_KbdLightOnOff,     // 23 illumination toggle
};

int x11_position_keycode(int vk) {
    for (const vk_code_t &p : POSITIONS)
        if (p.vk == vk) return p.evdev + 8;
    return 0;
}

KeySym x11_named_keysym(int vk) {
    for (const vk_sym_t &n : NAMED)
        if (n.vk == vk) return n.sym;
    return NoSymbol;
}

KeySym x11_system_keysym(int type) {
    if (type < 0 || type >= static_cast<int>(SYSTEM.size())) return NoSymbol;
    return SYSTEM[type];
}

KeySym x11_char_keysym(uint32_t code_point) {
    switch (code_point) {
    case '\n':
    case '\r':
        return XK_Return;
    case '\t':
        return XK_Tab;
    case '\b':
        return XK_BackSpace;
    default:
        break;
    }
    if ((code_point >= 0x20 && code_point <= 0x7E) || (code_point >= 0xA0 && code_point <= 0xFF))
        return code_point;
    return 0x01000000 | code_point;
}

KeySym x11_key_keysym(ni_key_t key) {
    switch (key.kind) {
    case NI_KEY_CHAR:
        return x11_char_keysym(key.value);
    case NI_KEY_VK:
        return x11_named_keysym(static_cast<int>(key.value));
    case NI_KEY_SYS:
        return x11_system_keysym(static_cast<int>(key.value));
    default:
        return NoSymbol;
    }
}
