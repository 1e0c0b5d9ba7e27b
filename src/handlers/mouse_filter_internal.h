// Inside the pointer filter, for its tests: the server never turns the smoothing and
// acceleration off.
#pragma once

#include "handlers/mouse_filter.h"

void zu_mouse_filter_set_algorithms_enabled(zu_mouse_filter_t *filter, bool enabled);
