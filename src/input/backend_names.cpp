/*
 * Passes both questions to the input library and keeps no list.
 */
#include "input/backend_names.h"

#include "native_input.h"

bool input_backend_known(const char *setting) {
    return ni_backend_known(setting) == 1;
}

const char *input_backend_names() {
    return ni_backend_names();
}
