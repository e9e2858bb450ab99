// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Text helpers for messages and cuts.

#include "morvane.h"

namespace morvane {

void append_octal(std::string *out, unsigned char byte)
{
    const char octal[] = {'\\', static_cast<char>('0' + (byte >> 6)), static_cast<char>('0' + ((byte >> 3) & 7)),
                          static_cast<char>('0' + (byte & 7))};
    out->append(octal, sizeof octal);
}

void append_log_text(std::string *out, std::string_view text)
{
    out->reserve(out->size() + text.size());
    const char *run = text.data();
    const char *const end = run + text.size();
    for (const char *p = run; p < end; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte >= 0x20 && byte != 0x7f) continue;
        out->append(run, static_cast<std::size_t>(p - run));
        run = p + 1;
        switch (byte) {
        case '\n': out->append("\\n", 2); break;
        case '\t': out->append("\\t", 2); break;
        case '\r': out->append("\\r", 2); break;
        default: append_octal(out, byte);
        }
    }
    out->append(run, static_cast<std::size_t>(end - run));
}

GCharPtr log_text(std::string_view text)
{
    std::string out;
    append_log_text(&out, text);
    return GCharPtr(g_strndup(out.data(), out.size()));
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
