// What the registry's tests reach inside it.
#pragma once

#include <cstdint>

// Replaces the random source of new uids (null: the kernel's again), so that a test can make the
// draw hit 0 or a uid already held.
void zu_client_set_uid_source(uint32_t (*source)());
