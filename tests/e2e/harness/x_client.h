// A second, independent X client for checking what the code under test did to a display:
// the pointer position and the CLIPBOARD selection. Written apart from the native input
// library's own clipboard so that each checks the other.
#pragma once

#include <X11/Xlib.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct PointerPosition {
    bool ok = false; // the display answered
    int x = 0, y = 0;
    unsigned mask = 0; // buttons and modifiers down
};

// Keycodes that are down on the display now ({-1} when it cannot be reached).
std::vector<int> x_keys_down(const std::string &display);

// The pointer's root position on the display (XQueryPointer).
PointerPosition pointer_position(const std::string &display);

// Reads the selection (CLIPBOARD unless named) converted to target (INCR transfers included)
// into *text, the owner's bytes unchanged; false when there is no owner, the owner refuses, or it
// does not answer within timeout_ms.
bool x_clipboard_get(const std::string &display, std::string *text, int timeout_ms = 5000,
                     const char *target = "UTF8_STRING", const char *selection = "CLIPBOARD");

// Owns CLIPBOARD (or the named selection) with text until destroyed, answering TARGETS, UTF8_STRING
// and STRING, in INCR chunks of 64 KiB above that size.
class XClipboardOwner {
  public:
    virtual ~XClipboardOwner() = default;
    // Still the owner (no other client took the selection since).
    virtual bool owner() const = 0;
};

// Null when the display cannot be reached or the selection cannot be taken.
std::unique_ptr<XClipboardOwner> x_clipboard_set(const std::string &display,
                                                 const std::string &text,
                                                 const char *selection = "CLIPBOARD");

// Answers a request for a selection held as `text`: TARGETS lists UTF8_STRING and STRING, either
// of those gets the text in one property or, when it is longer than `chunk`, an INCR announcement
// after which the caller sends the chunks; other targets are refused. True when INCR began.
bool x_answer_selection_request(Display *dpy, const XSelectionRequestEvent &req,
                                const std::string &text, size_t chunk = SIZE_MAX);
