// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Text helpers for messages and cuts.

#include "morvane.h"

namespace morvane {

GCharPtr log_text(std::string_view text)
{
    GString *out = g_string_sized_new(text.size());
    put_log_text(text, [out](const char *data, std::size_t length) {
        g_string_append_len(out, data, static_cast<gssize>(length));
    });
    return GCharPtr(g_string_free(out, FALSE));
}

namespace {

bool is_continuation(unsigned char byte) { return (byte & 0xC0) == 0x80; }

// How many continuation bytes a sequence starting with byte has; 0 for a
// byte that starts none.
std::size_t continuations_after(unsigned char byte)
{
    if (byte >= 0xC0 && byte < 0xE0) return 1;
    if (byte >= 0xE0 && byte < 0xF0) return 2;
    if (byte >= 0xF0 && byte < 0xF8) return 3;
    return 0;
}

}  // namespace

std::size_t utf8_cut_length(std::string_view text, std::size_t limit)
{
    if (text.size() <= limit) return text.size();
    // Find the start of the last sequence kept: at most three continuation
    // bytes back. If that sequence needs more bytes than the cut leaves it,
    // it goes whole. Runs of stray continuation bytes, as in text that is
    // not UTF-8, are no sequence and are cut at the limit.
    std::size_t start = limit, seen = 0;
    while (seen < 3 && start > 0 && is_continuation(static_cast<unsigned char>(text[start - 1]))) {
        --start;
        ++seen;
    }
    if (start == 0) return limit;
    const std::size_t needed = continuations_after(static_cast<unsigned char>(text[start - 1]));
    return seen < needed ? start - 1 : limit;
}

}  // namespace morvane
