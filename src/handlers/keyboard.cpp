// Keyboard and text handlers: one key with modifiers, typed text with the clipboard fallback,
// and capture of the selected text.
#include "handlers/dispatch_internal.h"

#include "input/facade.h"
#include "input/held.h"
#include "core/clients.h"
#include "input/keyboard/clipboard.h"
#include "input/keyboard/keymap.h"
#include "input/keyboard/sequencer.h"
#include "input/keyboard/text.h"
#include "core/logger.h"
#include "core/unique.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

// Key codes typed as characters: printable ASCII and the Unicode range below the private-use
// area. Control codes, DEL and 0xE000 up are named keys.
static bool is_character_code(uint32_t code) {
    return (code >= 0x20 && code <= 0x7E) || (code >= 0x80 && code <= 0xDFFF);
}

zu_event_t *zu_handler_keyboard(zu_server_context_t *server, zu_client_t *client, bufferevent *,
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
        zu_input_held_note(&server->held, client ? client->uid : event->uid, kind, value,
                           request->action);
    return nullptr;
}

zu_event_t *zu_handler_input_text(zu_server_context_t *server, zu_client_t *, bufferevent *,
                                  const zu_event_t *event) {
    if (!event || event->tag != ZU_BODY_TEXT || !event->body.text) return nullptr;
    keyboard_enter_text(event->body.text, server->paste); // the client is told nothing
    return nullptr;
}

// Answers the selected text (clipboard_capture_selection); nothing when a key or the click failed.
zu_event_t *zu_handler_input_get(zu_server_context_t *, zu_client_t *, bufferevent *,
                                 const zu_event_t *event) {
    if (!event) return nullptr;
    std::unique_ptr<zu_event_t, zu_release_with<zu_free_event>> response(
        zu_handler_response(event));
    if (!response) return nullptr;

    char *text = clipboard_capture_selection();
    if (!text) return nullptr;
    response->tag = ZU_BODY_TEXT;
    response->body.text = text;
    return response.release();
}
