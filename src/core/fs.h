// File-system utilities: home and executable paths, existence test, recursive directory creation.
#pragma once

#include <cstddef>
#include <cstdint>

// 1 when the path (with '\' read as '/') names an existing file or directory, else 0.
int zu_fs_exists(const char *path);
// Creates the directory and every missing parent (mode 0755). 0, or -1 with errno set.
int zu_ensure_dir(const char *path);
// Absolute path of the running executable. 0, or -1 when it does not fit into size bytes.
int zu_get_executable_path(char *buffer, uint32_t size);
// Cuts the path in place at its last '/' or '\' and gives it; null when it holds neither.
char *zu_get_dir_path(char *path);
// The user's folder of the server: "$XDG_CONFIG_HOME/zu_server" when that variable holds an
// absolute path, else "$HOME/.config/zu_server" (the home from the password database when HOME
// is unset or relative). 0, or -1 when there is no home or the path does not fit.
int zu_get_user_dir(char *buffer, size_t size);
// The installation's data folder, "<executable dir>/../share/zu_server" (its real path when it
// exists). 0, or -1 when the executable's path is unknown or the path does not fit.
int zu_get_share_dir(char *buffer, size_t size);
// The server's private runtime folder: "$XDG_RUNTIME_DIR/zu_server" when that variable holds an
// absolute path, else "$HOME/.cache/zu_server". 0, or -1 when there is no home or it does not fit.
int zu_get_runtime_dir(char *buffer, size_t size);
// Makes the runtime folder (and a missing parent) with mode 0700 and checks that it is a real
// directory of this user that nobody else may enter. 0, or -1.
int zu_ensure_private_dir(const char *dir);
