// What the sequencers' tests reach of their inside.
#pragma once

#include <pthread.h>

// The lock each sequencer holds for its whole sequence, pauses included.
pthread_mutex_t *keyboard_inject_mutex(void);
