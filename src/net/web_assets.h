// The files of the web page (web/ in the source tree), embedded in the binary by the build.
#pragma once

#include <cstddef>

struct zu_web_asset_t {
    const char *path; // "/app.js"; the page itself is "/index.html"
    const char *content_type;
    const unsigned char *data;
    size_t size;
};

// The asset served for a request path ("/" is "/index.html"), or null.
const zu_web_asset_t *zu_web_asset(const char *path);
