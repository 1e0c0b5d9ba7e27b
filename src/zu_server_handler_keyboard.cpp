// Keyboard and text handlers: one key with modifiers, typed text with the clipboard fallback,
// and capture of the selected text.
#include "zu_server_handler.h"

#include "input/facade.h"
#include "input/keyboard/clipboard.h"
#include "input/keyboard/keymap.h"
#include "input/keyboard/sequencer.h"
#include "native_input.h"
#include "platform/shortcut.h"
#include "zu_logger.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

static constexpr int CHAR_A = 97;
static constexpr int CHAR_C = 99;

// Key codes typed as characters: printable ASCII and the Unicode range below the private-use
// area. Control codes, DEL and 0xE000 up are named keys.
static bool is_character_code(uint32_t code) {
    return (code >= 0x20 && code <= 0x7E) || (code >= 0x80 && code <= 0xDFFF);
}

zu_event_t *handle_keyboard(zu_server_context_t *, zu_client_t *, bufferevent *,
                            const zu_event_t *event) {
    if (!event || !event->params) {
        LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(), "Invalid key click event or parameters");
        return nullptr;
    }
    if (event->params_size != sizeof(zu_keyboard_request_t)) {
        LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(), "Invalid keyboard parameter size: %zu",
                    event->params_size);
        return nullptr;
    }
    const auto *request = static_cast<const zu_keyboard_request_t *>(event->params);
    if (static_cast<uint32_t>(request->action) >= 3) {
        LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(), "Invalid key op (ZU): %d", request->action);
        return nullptr;
    }
    uint32_t code = static_cast<uint32_t>(request->key_code);
    int modifiers = static_cast<int>(request->modifiers);
    int result;
    if (is_character_code(code)) {
        result = keyboard_char(static_cast<int>(code), modifiers, request->action);
    } else {
        int key = 0;
        if (!ckey_from_protocol(code, &key)) {
            LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(), "Unknown ZU key code: 0x%X", code);
            return nullptr;
        }
        result = keyboard_function_key(key, modifiers, request->action);
    }
    if (result != 0)
        LOG_LIMITED(ZU_LOG_ERROR, zu_logger_peer(), "Keyboard input failed: error %d", result);
    return nullptr;
}

zu_event_t *handle_input_text(zu_server_context_t *, zu_client_t *, bufferevent *,
                              const zu_event_t *event) {
    if (!event || !event->params) return nullptr;
    const char *text = static_cast<const zu_text_input_request_t *>(event->params)->text;
    // The library and the fallback log their own failures; the client is told nothing.
    if (enter_text(text) != 0) clipboard_paste_text(text);
    return nullptr;
}

// Selects all and copies with the desktop's shortcut modifier, clicks the left button and
// answers with what is then on the clipboard. The clipboard keeps the captured text.
zu_event_t *handle_input_get(zu_server_context_t *, zu_client_t *, bufferevent *,
                             const zu_event_t *event) {
    if (!event) return nullptr;
    zu_event_t *response = assign_response(event, sizeof(zu_text_get_response_t));
    if (!response) return nullptr;

    if (input_key_action(ZU_SHORTCUT_MODIFIER_KEY, NI_PRESS) != 0) {
        zu_free_event(response);
        return nullptr;
    }
    if (key_action_with_code(CHAR_A, NI_CLICK) != 0) {
        input_key_action(ZU_SHORTCUT_MODIFIER_KEY, NI_RELEASE);
        zu_free_event(response);
        return nullptr;
    }
    int copied = key_action_with_code(CHAR_C, NI_CLICK);
    int released = input_key_action(ZU_SHORTCUT_MODIFIER_KEY, NI_RELEASE);
    if (copied != 0 || released != 0 || mouse_button(NI_BUTTON_LEFT, NI_CLICK) != 0) {
        zu_free_event(response);
        return nullptr;
    }

    char *captured = clipboard_get();
    if (!captured) {
        zu_free_event(response);
        return nullptr;
    }
    char *text = strdup(captured);
    free_string(captured);
    if (!text) {
        zu_free_event(response);
        return nullptr;
    }
    static_cast<zu_text_get_response_t *>(response->params)->text = text;
    return response;
}
