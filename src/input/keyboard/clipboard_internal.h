// What the clipboard fallback's tests read of its inside.
#pragma once

#include "input/keyboard/clipboard.h"

// The configuration clipboard_paste_text works with now.
zu_clipboard_config_t clipboard_helper_config(void);
