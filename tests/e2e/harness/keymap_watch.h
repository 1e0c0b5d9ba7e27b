// Counts the keymap changes on a display, as the clients on it are told of them.
#pragma once

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <algorithm>
#include <map>
#include <string>

// Counts the keymap changes (XKB map notifications) on a display from its creation on.
class KeymapWatch {
  public:
    explicit KeymapWatch(const std::string &display) {
        int op, err, major = XkbMajorVersion, minor = XkbMinorVersion;
        dpy_ =
            XkbOpenDisplay(const_cast<char *>(display.c_str()), &event_, &err, &major, &minor, &op);
        if (!dpy_) return;
        XkbSelectEvents(dpy_, XkbUseCoreKbd, XkbMapNotifyMask, XkbMapNotifyMask);
        XSync(dpy_, False);
    }
    ~KeymapWatch() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    KeymapWatch(const KeymapWatch &) = delete;
    KeymapWatch &operator=(const KeymapWatch &) = delete;
    bool ok() const { return dpy_ != nullptr; }
    // Changes seen so far; every request made before the call has been answered.
    int changes() {
        XSync(dpy_, False);
        while (XPending(dpy_)) {
            XEvent e;
            XNextEvent(dpy_, &e);
            // One change is told to every keyboard device, to some twice: the device told
            // the fewest times counts.
            auto *xkb = reinterpret_cast<XkbAnyEvent *>(&e);
            if (e.type == event_ && xkb->xkb_type == XkbMapNotify) per_device_[xkb->device]++;
        }
        int fewest = 0;
        for (const auto &[device, n] : per_device_)
            fewest = fewest == 0 ? n : std::min(fewest, n);
        return fewest;
    }

  private:
    Display *dpy_ = nullptr;
    int event_ = 0;
    std::map<unsigned, int> per_device_;
};
