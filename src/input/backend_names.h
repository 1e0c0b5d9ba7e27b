// The library's backend names, for the check of the [input] backend setting: adding a backend
// to the library changes what the setting takes without a change here.
#pragma once

// Whether the setting names a backend ("auto", "", or a name, optionally with ":ARG").
bool input_backend_known(const char *setting);
// The names for a message: "kde, gnome, wlroots, x11 or trace".
const char *input_backend_names();
