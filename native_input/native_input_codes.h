/* The native input library's vocabulary (directions, coordinates, buttons, key identifiers), for
 * callers that name input without calling the library themselves. */
#ifndef NATIVE_INPUT_CODES_H
#define NATIVE_INPUT_CODES_H

/* The library's codes, named for callers. */
enum {
    NI_PRESS = 0, /* direction */
    NI_RELEASE = 1,
    NI_CLICK = 2,
    NI_ABSOLUTE = 0, /* coordinate */
    NI_RELATIVE = 1,
    NI_BUTTON_LEFT = 0,
    NI_BUTTON_WHEEL_UP = 5 /* then wheel down, left, right */
};

/* Key identifiers of ni_key_action. 0..9 are the digits, 10..35 the letters a..z, typed as the
 * key that gives the character; the named keys follow. Any other value is rejected. */
enum {
    NI_KEY_DIGIT_0 = 0,
    NI_KEY_A = 10, /* then b..z */
    NI_KEY_V = 31,
    NI_KEY_OPTION = 40, /* Alt */
    NI_KEY_ALT = NI_KEY_OPTION,
    NI_KEY_BACKSPACE = 43,
    NI_KEY_BRIGHTNESS_DOWN = 46,
    NI_KEY_BRIGHTNESS_UP = 47,
    NI_KEY_CAPS_LOCK = 56,
    NI_KEY_CONTRAST_UP = 59,
    NI_KEY_CONTRAST_DOWN = 60,
    NI_KEY_CONTROL = 61,
    NI_KEY_FORWARD_DELETE = 79,
    NI_KEY_DOWN_ARROW = 81,
    NI_KEY_EJECT = 82,
    NI_KEY_END = 83,
    NI_KEY_ESCAPE = 85,
    NI_KEY_F1 = 88, /* then F2..F20 */
    NI_KEY_FUNCTION = 123,
    NI_KEY_HELP = 153,
    NI_KEY_HOME = 154,
    NI_KEY_ILLUMINATION_DOWN = 158,
    NI_KEY_ILLUMINATION_UP = 159,
    NI_KEY_ILLUMINATION_TOGGLE = 160,
    NI_KEY_INSERT = 163,
    NI_KEY_LAUNCHPAD = 171,
    NI_KEY_LAUNCH_PANEL = 172,
    NI_KEY_LEFT_CONTROL = 174,
    NI_KEY_LEFT_ARROW = 175,
    NI_KEY_LEFT_SHIFT = 178,
    NI_KEY_MEDIA_FAST_FORWARD = 181,
    NI_KEY_MEDIA_NEXT = 182,
    NI_KEY_MEDIA_PLAY_PAUSE = 183,
    NI_KEY_MEDIA_PREVIOUS = 184,
    NI_KEY_MEDIA_REWIND = 185,
    NI_KEY_COMMAND = 187, /* Meta */
    NI_KEY_META = NI_KEY_COMMAND,
    NI_KEY_MISSION_CONTROL = 188,
    NI_KEY_LEFT_OPTION = 247,
    NI_KEY_PAGE_DOWN = 250,
    NI_KEY_PAGE_UP = 251,
    NI_KEY_POWER = 254,
    NI_KEY_RIGHT_COMMAND = 258,
    NI_KEY_RIGHT_CONTROL = 259,
    NI_KEY_RETURN = 261,
    NI_KEY_RIGHT_ARROW = 262,
    NI_KEY_RIGHT_OPTION = 264,
    NI_KEY_RIGHT_SHIFT = 265,
    NI_KEY_SHIFT = 272,
    NI_KEY_SPACE = 275,
    NI_KEY_TAB = 277,
    NI_KEY_UP_ARROW = 279,
    NI_KEY_VIDEO_MIRROR = 280,
    NI_KEY_VOLUME_DOWN = 281,
    NI_KEY_MUTE = 282,
    NI_KEY_VOLUME_UP = 283,
    NI_KEY_COUNT = 284 /* identifiers are below this */
};

#endif
