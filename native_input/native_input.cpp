// The library layer; its backends come with the native input work.
#include "native_input.h"
