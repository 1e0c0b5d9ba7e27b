// Keyboard and text handlers: one key with modifiers, typed text with the clipboard fallback,
// and capture of the selected text.
#include "zu_server_handler_internal.h"

#include "input/facade.h"
#include "input/held.h"
#include "zu_client_manager.h"
#include "input/keyboard/clipboard.h"
#include "input/keyboard/keymap.h"
#include "input/keyboard/sequencer.h"
#include "native_input.h"
#include "platform/shortcut.h"
#include "zu_logger.h"
#include "zu_unique.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

static constexpr int CHAR_A = 97;
// How long INPUT_GET waits for an application to copy after the copy keys.
static constexpr int COPY_TIMEOUT_MS = 1000;

// Key codes typed as characters: printable ASCII and the Unicode range below the private-use
// area. Control codes, DEL and 0xE000 up are named keys.
static bool is_character_code(uint32_t code) {
    return (code >= 0x20 && code <= 0x7E) || (code >= 0x80 && code <= 0xDFFF);
}

zu_event_t *zu_handler_keyboard(zu_server_context_t *, zu_client_t *client, bufferevent *,
                                const zu_event_t *event) {
    if (!event || event->tag == ZU_BODY_NONE) {
        LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(), "Invalid key click event or parameters");
        return nullptr;
    }
    if (event->tag != ZU_BODY_KEYBOARD) {
        LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(), "Invalid keyboard parameter size: %zu",
                    zu_body_size(event->tag));
        return nullptr;
    }
    const zu_keyboard_request_t *request = &event->body.keyboard;
    if (static_cast<uint32_t>(request->action) >= 3) {
        LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(), "Invalid key op (ZU): %d", request->action);
        return nullptr;
    }
    uint32_t code = static_cast<uint32_t>(request->key_code);
    int modifiers = static_cast<int>(request->modifiers);
    int result;
    zu_held_kind_t kind = ZU_HELD_CHAR;
    int value = static_cast<int>(code);
    if (is_character_code(code)) {
        result = keyboard_char(value, modifiers, request->action);
    } else {
        if (!ckey_from_protocol(code, &value)) {
            LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(), "Unknown ZU key code: 0x%X", code);
            return nullptr;
        }
        kind = ZU_HELD_KEY;
        result = keyboard_function_key(value, modifiers, request->action);
    }
    if (result != 0 && result != -1) // -1: the input library says why
        LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(), "Keyboard input failed: error %d", result);
    else
        zu_input_held_note(client ? client->uid : event->uid, kind, value, request->action);
    return nullptr;
}

zu_event_t *zu_handler_input_text(zu_server_context_t *, zu_client_t *, bufferevent *,
                                  const zu_event_t *event) {
    if (!event || event->tag != ZU_BODY_TEXT || !event->body.text) return nullptr;
    const char *text = event->body.text;
    // The library and the fallback log their own failures; the client is told nothing. A text
    // given up because the application stopped reading is not pasted on top of what was typed,
    // nor one that failed because the desktop is gone (its clipboard went with it).
    int result = ni_enter_text(text);
    if (result == 0 || result == -4) return nullptr;
    if (ni_status(nullptr, 0) == 0)
        clipboard_paste_text(text);
    else
        LOG_DEBUG("INPUT_TEXT: input cannot reach the desktop; the text is dropped");
    return nullptr;
}

// Sends select-all and copy (Control+A, Control+Insert: terminals take Control+C as an interrupt
// and ignore Control+Insert); false when a key failed, with the modifier released all the same.
static bool send_copy_keys() {
    if (input_key_action(ZU_SHORTCUT_MODIFIER_KEY, NI_PRESS) != 0) return false;
    bool ok = ni_key_action_with_code(CHAR_A, NI_CLICK) == 0 &&
              input_key_action(NI_KEY_INSERT, NI_CLICK) == 0;
    return input_key_action(ZU_SHORTCUT_MODIFIER_KEY, NI_RELEASE) == 0 && ok;
}

// Where a terminal has the focus, answers its selection without a key. Elsewhere selects all and
// copies, waits until an application has taken the clipboard, clicks the left button and answers
// with what the application copied: an empty text when nobody copied within the time, never what
// was on the clipboard before. The clipboard then gets its previous content back as it was.
zu_event_t *zu_handler_input_get(zu_server_context_t *, zu_client_t *, bufferevent *,
                                 const zu_event_t *event) {
    if (!event) return nullptr;
    std::unique_ptr<zu_event_t, zu_release_with<zu_free_event>> response(
        zu_handler_response(event));
    if (!response) return nullptr;

    // In a terminal Control+A and Control+Insert reach the program running there (Control+A is
    // the tmux and screen prefix and readline's line start): no key is sent, the answer is the
    // text the user selected there, which terminals hold as the primary selection.
    if (ni_focus_is_terminal() == 1) {
        ni_string_ptr selected(ni_primary_get());
        LOG_DEBUG("INPUT_GET: a terminal has the focus; answering its selection (%zu bytes)",
                  selected ? strlen(selected.get()) : size_t{0});
        response->tag = ZU_BODY_TEXT;
        response->body.text = strdup(selected ? selected.get() : "");
        if (!response->body.text) return nullptr;
        return response.release();
    }

    ni_clipboard_content_ptr saved(ni_clipboard_save());
    long changes = ni_clipboard_change_count();
    bool sent = send_copy_keys();
    bool copied = sent && changes >= 0 && ni_clipboard_wait_change(changes, COPY_TIMEOUT_MS) == 0;
    bool clicked = sent && input_mouse_click(NI_BUTTON_LEFT, 1) == 0;
    ni_string_ptr captured(copied && clicked ? ni_clipboard_get() : nullptr);
    // the clipboard goes back whatever failed on the way
    if (saved) ni_clipboard_restore(saved.get());
    if (!clicked) return nullptr;
    if (!captured) LOG_INFO("INPUT_GET: no application copied a selection");
    char *text = strdup(captured ? captured.get() : "");
    if (!text) return nullptr;
    response->tag = ZU_BODY_TEXT;
    response->body.text = text;
    return response.release();
}
