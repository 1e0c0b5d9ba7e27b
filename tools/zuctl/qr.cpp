/*
 * Encodes a text with libqrencode and draws its modules two rows to a line of half blocks, giving
 * one string for the caller to print.
 */
#include "qr.h"

#include <memory>
#include <qrencode.h>

std::string zuctl_qr_text(const std::string &text, bool color) {
    std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString(text.c_str(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
    if (!code) return "";
    const int quiet = 4, size = code->width, full = size + 2 * quiet;
    auto dark = [&](int x, int y) {
        x -= quiet;
        y -= quiet;
        return x >= 0 && y >= 0 && x < size && y < size && (code->data[y * size + x] & 1);
    };
    std::string out;
    for (int y = 0; y < full; y += 2) {
        if (color) out += "\x1b[30;107m";
        for (int x = 0; x < full; ++x) {
            // With 21 modules `full` is 29, so the last pass, y = 28, has no second row and counts
            // it as light.
            bool top = dark(x, y), bottom = y + 1 < full && dark(x, y + 1);
            out += top && bottom ? "\u2588" : top ? "\u2580" : bottom ? "\u2584" : " ";
        }
        if (color) out += "\x1b[0m";
        out += "\n";
    }
    return out;
}
