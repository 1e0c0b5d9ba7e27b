// Inside the codec: the steps zu_serialize_event and the frame readers are made of, for the
// tests and the fuzz target that check them one by one.
#pragma once

#include "wire/protocol.h"

// The 4 bytes at `bytes` as a big-endian number.
uint32_t zu_read_be32(const uint8_t *bytes);
// Writes the event's body by the encoder of its type. 0 (also for a type or event without a
// body), or -1 when the event holds another record than the encoder writes.
int zu_encode_body(const zu_event_t *event, zu_mp_writer_t *writer);
