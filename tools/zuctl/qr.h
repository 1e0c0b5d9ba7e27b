// A QR code drawn with text for a terminal.
#pragma once

#include <string>

// The QR code of `text` in lines of half blocks, two rows of modules per line, dark modules on a
// light ground with its quiet zone; with `color` the ground and the modules are set by escape
// sequences (black on white), so that the code reads on dark terminals too. Empty when the text
// does not fit into a QR code.
std::string zuctl_qr_text(const std::string &text, bool color);
