// What the file-system utilities' tests reach inside them.
#pragma once

#include <cstddef>

// Home directory of the real user, cut to size - 1 characters. 0, or -1 when there is none.
int zu_get_home_dir(char *buffer, size_t size);
