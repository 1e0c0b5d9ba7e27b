// What the configuration store's tests reach inside it.
#pragma once

// Cuts white space from both ends of the text in place; nothing for null.
void zu_config_trim(char *text);
