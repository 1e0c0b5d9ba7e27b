// The modifier that desktop applications here bind their editing shortcuts to (select all,
// copy, paste), as a library key identifier: Control (61). On a Mac desktop it would be
// Command (187).
#pragma once

constexpr int ZU_SHORTCUT_MODIFIER_KEY = 61;
