// Events built in place for tests that call the dispatcher, the handlers or the codec directly:
//
//   zu_event_t move = test_event(MOUSE_MOVE, 1, uid, zu_move_t{250, -100});
//   zu_event_t stop = test_event(MOUSE_STOP, 2, uid);
#pragma once

#include "wire/protocol.h"

#include <cstring>

inline void test_body(zu_event_t &e, const zu_move_t &r) {
    e.tag = ZU_BODY_MOVE, e.body.move = r;
}
inline void test_body(zu_event_t &e, const zu_click_t &r) {
    e.tag = ZU_BODY_CLICK, e.body.click = r;
}
inline void test_body(zu_event_t &e, const zu_scroll_t &r) {
    e.tag = ZU_BODY_SCROLL, e.body.scroll = r;
}
inline void test_body(zu_event_t &e, const zu_control_t &r) {
    e.tag = ZU_BODY_CONTROL, e.body.control = r;
}
inline void test_body(zu_event_t &e, const zu_keyboard_request_t &r) {
    e.tag = ZU_BODY_KEYBOARD, e.body.keyboard = r;
}
inline void test_body(zu_event_t &e, const zu_discover_request_t &r) {
    e.tag = ZU_BODY_DISCOVER, e.body.discover = r;
}
inline void test_body(zu_event_t &e, const zu_authorize_request_t &r) {
    e.tag = ZU_BODY_AUTHORIZE, e.body.authorize = r;
}
inline void test_body(zu_event_t &e, const zu_session_option_request_t &r) {
    e.tag = ZU_BODY_OPTION, e.body.option = r;
}
// A text body: a copy the event owns (zu_event_release frees it).
inline void test_body(zu_event_t &e, const char *text) {
    e.tag = ZU_BODY_TEXT, e.body.text = strdup(text);
}

inline zu_event_t test_event(uint32_t type, uint32_t index, uint32_t uid,
                             uint32_t kind = KIND_REQUEST) {
    zu_event_t e = {};
    e.type = type;
    e.kind = kind;
    e.index = index;
    e.uid = uid;
    return e;
}

template <typename Record>
zu_event_t test_event(uint32_t type, uint32_t index, uint32_t uid, const Record &record,
                      uint32_t kind = KIND_REQUEST) {
    zu_event_t e = test_event(type, index, uid, kind);
    test_body(e, record);
    return e;
}
