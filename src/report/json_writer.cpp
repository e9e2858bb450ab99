// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// JSON as json-glib writes it, straight into a string: no tree is built,
// and nothing is copied again to make it strict.

#include "json_writer.h"

#include "report.h"

#include <glib.h>

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace morvane::report {

namespace {

// What each byte is written as inside a string: 0 for itself, a letter for
// its short escape, 'u' for \u00xx.
constexpr std::array<char, 256> escapes = [] {
    std::array<char, 256> table{};
    for (int c = 0; c < 0x20; ++c) table[c] = 'u';
    table['\b'] = 'b';
    table['\t'] = 't';
    table['\n'] = 'n';
    table['\f'] = 'f';
    table['\r'] = 'r';
    table['"'] = '"';
    table['\\'] = '\\';
    table[0x7f] = 'u';
    return table;
}();

// How many of the eight bytes at p, from the first, stand for themselves:
// 8 if none is below 0x20, '"', '\\' or 0x7f. Each test sets the high bit
// of each byte that matches; it may set it in a byte after a match too, but
// never in one before the first, which on a little-endian machine is the
// lowest bit set.
// Their high bits are added to high, for whether the text is ASCII.
unsigned plain_bytes(const char *p, std::uint64_t *high)
{
    constexpr std::uint64_t ones = 0x0101010101010101u, highs = 0x8080808080808080u;
    std::uint64_t x;
    std::memcpy(&x, p, sizeof x);
    *high |= x & highs;
    auto zero_in = [](std::uint64_t v) { return (v - ones) & ~v & highs; };
    const std::uint64_t below_space = (x - 0x20 * ones) & ~x & highs;
    const std::uint64_t found =
        below_space | zero_in(x ^ ('"' * ones)) | zero_in(x ^ ('\\' * ones)) | zero_in(x ^ (0x7f * ones));
    if (!found) return 8;
    if constexpr (std::endian::native == std::endian::little) return static_cast<unsigned>(std::countr_zero(found)) / 8;
    return 0;
}

}  // namespace

bool JsonWriter::escaped(std::string_view text)
{
    std::uint64_t high = 0;
    static const char digits[] = "0123456789abcdef";
    out_ += '"';
    const char *run = text.data();
    const char *const end = run + text.size();
    for (const char *p = run; p < end;) {
        // Eight bytes at a time past those that stand for themselves, as
        // most of a line's bytes do.
        if (end - p >= 8) {
            const unsigned plain = plain_bytes(p, &high);
            p += plain;
            if (plain == 8) continue;
        }
        const auto byte = static_cast<unsigned char>(*p++);
        high |= byte & 0x80;
        const char e = escapes[byte];
        if (!e || (byte == 0x1f && raw_unit_separator_)) continue;
        out_.append(run, static_cast<std::size_t>(p - 1 - run));
        run = p;
        out_ += '\\';
        if (e != 'u') {
            out_ += e;
            continue;
        }
        if (!byte) high = 0x80;  // a NUL makes no string either
        const char u[] = {'u', '0', '0', digits[byte >> 4], digits[byte & 15]};
        out_.append(u, sizeof u);
    }
    out_.append(run, static_cast<std::size_t>(end - run));
    out_ += '"';
    return !high;
}

void JsonWriter::before_value()
{
    if (after_name_) {
        after_name_ = false;
        return;
    }
    if (filled_.empty()) return;
    if (filled_.back()) out_ += ',';
    filled_.back() = true;
    if (pretty_) {
        out_ += '\n';
        out_.append(2 * filled_.size(), ' ');
    }
}

void JsonWriter::open(char c)
{
    before_value();
    out_ += c;
    filled_.push_back(false);
}

void JsonWriter::close(char c)
{
    const bool filled = filled_.back();
    filled_.pop_back();
    if (filled && pretty_) {
        out_ += '\n';
        out_.append(2 * filled_.size(), ' ');
    } else if (!filled && pretty_ && c == '}') {
        // json-glib's empty object holds the indentation of its end.
        out_.append(2 * filled_.size(), ' ');
    }
    out_ += c;
}

void JsonWriter::name(std::string_view name)
{
    before_value();
    escaped(name);
    out_ += pretty_ ? " : " : ":";
    after_name_ = true;
}

void JsonWriter::string(std::string_view text)
{
    before_value();
    escaped(text);
}

void JsonWriter::number(std::int64_t n)
{
    before_value();
    char digits[24];
    char *p = digits + sizeof digits;
    std::uint64_t u = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
    do {
        *--p = static_cast<char>('0' + u % 10);
        u /= 10;
    } while (u);
    if (n < 0) *--p = '-';
    out_.append(p, static_cast<std::size_t>(digits + sizeof digits - p));
}

void JsonWriter::boolean(bool b)
{
    before_value();
    out_ += b ? "true" : "false";
}

void JsonWriter::null()
{
    before_value();
    out_ += "null";
}

bool JsonWriter::text(std::string_view text, std::optional<bool> utf8)
{
    // A JSON string holds only Unicode, so other bytes go as their hex; a
    // NUL, which would end json-glib's strings, too. Written as a string
    // first: an ASCII text, most of them, is then read once.
    before_value();
    if (utf8 != false) {
        const std::size_t start = out_.size();
        const bool ascii = escaped(text);
        if (utf8 || ascii || g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return true;
        out_.resize(start);
    }
    after_name_ = true;  // what goes before the value is written
    begin_object();
    name("hex");
    // Hex digits need no escape.
    before_value();
    out_ += '"';
    append_hex(out_, text);
    out_ += '"';
    end_object();
    return false;
}

}  // namespace morvane::report
