// The modifier that desktop applications here bind their editing shortcuts to (select all,
// copy, paste), as a library key identifier: Control. On a Mac desktop it would be Command.
#pragma once

#include "native_input_codes.h"

constexpr int ZU_SHORTCUT_MODIFIER_KEY = NI_KEY_CONTROL;
