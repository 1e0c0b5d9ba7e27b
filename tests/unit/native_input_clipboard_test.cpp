// The library's clipboard on a private Xvfb, checked against an independent second X client.
#include <gtest/gtest.h>

#include "native_input.h"

#include "harness/x_client.h"
#include "harness/xvfb.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace {

using NativeInputClipboard = XvfbSuite;

// ni_clipboard_get on a thread of its own (a clipboard that has never owned the selection).
std::unique_ptr<std::string> get_on_thread() {
    std::unique_ptr<std::string> out;
    std::thread([&] {
        char *text = ni_clipboard_get();
        if (text) out = std::make_unique<std::string>(text);
        ni_free_string(text);
    }).join();
    return out;
}

// A text of n bytes mixing one-, two-, three- and four-byte characters.
std::string big_text(size_t n) {
    static const std::string piece = "line of text \xC3\xA9\xCE\xB1\xE4\xBD\xA0\xF0\x9F\x98\x80\n";
    std::string s;
    while (s.size() + piece.size() <= n)
        s += piece;
    s.append(n - s.size(), 'x');
    return s;
}

TEST_F(NativeInputClipboard, SetTextIsReadBackAndServedToOtherClients) {
    const std::string small = "caf\xC3\xA9 \xE4\xBD\xA0\xE5\xA5\xBD \xF0\x9F\x98\x80 \"quoted\"";
    const std::string large = big_text(5 * 1024 * 1024 + 17);
    for (const std::string *text : {&small, &large}) {
        std::thread owner([&] {
            ASSERT_EQ(ni_clipboard_set(text->c_str()), 0);
            char *back = ni_clipboard_get();
            ASSERT_NE(back, nullptr);
            EXPECT_EQ(std::string(back), *text);
            ni_free_string(back);
            // Other clients read while this thread (and its serving thread) is alive.
            std::string seen;
            EXPECT_TRUE(x_clipboard_get(xvfb->display(), &seen));
            EXPECT_EQ(seen.size(), text->size());
            EXPECT_TRUE(seen == *text);
            std::unique_ptr<std::string> other = get_on_thread();
            ASSERT_NE(other, nullptr);
            EXPECT_TRUE(*other == *text);
        });
        owner.join();
    }
}

TEST_F(NativeInputClipboard, AnswersTheOtherTextTargets) {
    std::thread([] {
        ASSERT_EQ(ni_clipboard_set("na\xC3\xAFve \xE2\x82\xAC"), 0); // naïve €
        std::string seen;
        EXPECT_TRUE(x_clipboard_get(xvfb->display(), &seen, 5000, "text/plain;charset=utf-8"));
        EXPECT_EQ(seen, "na\xC3\xAFve \xE2\x82\xAC");
        EXPECT_TRUE(x_clipboard_get(xvfb->display(), &seen, 5000, "TEXT"));
        EXPECT_EQ(seen, "na\xC3\xAFve \xE2\x82\xAC");
        EXPECT_TRUE(x_clipboard_get(xvfb->display(), &seen, 5000, "STRING"));
        EXPECT_EQ(seen, "na\xEFve ?"); // Latin-1, the euro sign has no place there
        EXPECT_TRUE(x_clipboard_get(xvfb->display(), &seen, 5000, "TARGETS"));
        ASSERT_EQ(seen.size() % sizeof(long), 0u);
        Display *dpy = XOpenDisplay(xvfb->display().c_str());
        ASSERT_NE(dpy, nullptr);
        bool has_utf8 = false, has_string = false;
        for (size_t i = 0; i < seen.size(); i += sizeof(long)) {
            long atom;
            memcpy(&atom, seen.data() + i, sizeof atom);
            char *name = XGetAtomName(dpy, static_cast<Atom>(atom));
            has_utf8 |= std::string(name) == "UTF8_STRING";
            has_string |= std::string(name) == "STRING";
            XFree(name);
        }
        XCloseDisplay(dpy);
        EXPECT_TRUE(has_utf8 && has_string);
        EXPECT_FALSE(x_clipboard_get(xvfb->display(), &seen, 5000, "image/png"));
    }).join();
}

TEST_F(NativeInputClipboard, ReadsTextOwnedByAnotherClient) {
    const std::string small = "from elsewhere \xCE\xA9";
    const std::string large = big_text(5 * 1024 * 1024);
    for (const std::string *text : {&small, &large}) {
        std::unique_ptr<XClipboardOwner> owner = x_clipboard_set(xvfb->display(), *text);
        ASSERT_NE(owner, nullptr);
        std::unique_ptr<std::string> got = get_on_thread();
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got->size(), text->size());
        EXPECT_TRUE(*got == *text);
    }
}

TEST_F(NativeInputClipboard, LosingTheSelectionReadsTheNewOwner) {
    std::thread([] {
        ASSERT_EQ(ni_clipboard_set("ours"), 0);
        std::unique_ptr<XClipboardOwner> other = x_clipboard_set(xvfb->display(), "theirs");
        ASSERT_NE(other, nullptr);
        char *text = ni_clipboard_get();
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "theirs");
        ni_free_string(text);
        // and taking it back works
        EXPECT_EQ(ni_clipboard_set("ours again"), 0);
        for (int i = 0; i < 200 && other->owner(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(other->owner()); // told by SelectionClear
        std::string seen;
        EXPECT_TRUE(x_clipboard_get(xvfb->display(), &seen));
        EXPECT_EQ(seen, "ours again");
    }).join();
}

TEST_F(NativeInputClipboard, NoOwnerOrTextWithNulGivesNull) {
    {
        // an owner that goes away leaves the selection without owner
        std::unique_ptr<XClipboardOwner> gone = x_clipboard_set(xvfb->display(), "short-lived");
        ASSERT_NE(gone, nullptr);
    }
    EXPECT_EQ(get_on_thread(), nullptr);
    std::unique_ptr<XClipboardOwner> nul = x_clipboard_set(xvfb->display(), std::string("a\0b", 3));
    ASSERT_NE(nul, nullptr);
    EXPECT_EQ(get_on_thread(), nullptr);
}

// Waits for another client's copy: our own sets never count, another owner's do, even when it
// takes the selection again with the same window.
TEST_F(NativeInputClipboard, ChangeCountFollowsOtherOwners) {
    std::thread([] {
        long start = ni_clipboard_change_count();
        ASSERT_GE(start, 0);
        ASSERT_EQ(ni_clipboard_set("ours"), 0);
        EXPECT_EQ(ni_clipboard_wait_change(start, 100), 1);
        EXPECT_EQ(ni_clipboard_change_count(), start);
        std::unique_ptr<XClipboardOwner> other;
        std::thread later([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            other = x_clipboard_set(xvfb->display(), "copied later");
        });
        EXPECT_EQ(ni_clipboard_wait_change(start, 3000), 0);
        later.join();
        ASSERT_NE(other, nullptr);
        EXPECT_EQ(ni_clipboard_change_count(), start + 1);
        char *text = ni_clipboard_get();
        ASSERT_NE(text, nullptr);
        EXPECT_STREQ(text, "copied later");
        ni_free_string(text);
    }).join();
}

// A paste's text is offered as CLIPBOARD and PRIMARY; the waiting call counts a fetch made after
// the setting call, and PRIMARY has its earlier text again once it returns, whether fetched or
// not.
TEST_F(NativeInputClipboard, SetWaitFetchWaitsForTheFetchAndGivesPrimaryBack) {
    std::unique_ptr<XClipboardOwner> primary =
        x_clipboard_set(xvfb->display(), "selected elsewhere", "PRIMARY");
    ASSERT_NE(primary, nullptr);
    std::thread([] {
        ASSERT_EQ(ni_clipboard_set("previous"), 0);
        // fetched 150 ms after the paste keys, here by a reader of PRIMARY
        EXPECT_EQ(ni_clipboard_set_wait_fetch("pasted", 0), 1);
        std::string seen;
        std::thread reader([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            EXPECT_TRUE(x_clipboard_get(xvfb->display(), &seen, 3000, "UTF8_STRING", "PRIMARY"));
        });
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ni_clipboard_set_wait_fetch("pasted", 3000), 0);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
        reader.join();
        EXPECT_EQ(seen, "pasted");
        EXPECT_TRUE(x_clipboard_get(xvfb->display(), &seen, 3000, "UTF8_STRING", "PRIMARY"));
        EXPECT_EQ(seen, "selected elsewhere");
        EXPECT_TRUE(x_clipboard_get(xvfb->display(), &seen));
        EXPECT_EQ(seen, "pasted"); // the caller puts its previous text back
        ASSERT_EQ(ni_clipboard_set("previous"), 0);

        // a fetch between the two calls counts; nobody fetching is a timeout
        EXPECT_EQ(ni_clipboard_set_wait_fetch("fast", 0), 1);
        EXPECT_TRUE(x_clipboard_get(xvfb->display(), &seen));
        EXPECT_EQ(ni_clipboard_set_wait_fetch("fast", 3000), 0);
        EXPECT_EQ(ni_clipboard_set_wait_fetch("nobody", 0), 1);
        EXPECT_EQ(ni_clipboard_set_wait_fetch("nobody", 200), 1);
        EXPECT_TRUE(x_clipboard_get(xvfb->display(), &seen, 3000, "UTF8_STRING", "PRIMARY"));
        EXPECT_EQ(seen, "selected elsewhere");
        EXPECT_EQ(ni_clipboard_set_wait_fetch("\xC3\x28", 0), -3);
    }).join();
}

} // namespace
