// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// JSON as json-glib writes it, straight into a string: no tree is built,
// and nothing is copied again to make it strict.

#include "json_writer.h"

#include "morvane.h"
#include "report.h"

#include <glib.h>

#include <algorithm>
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

// Whether each byte is ASCII and stands for itself.
constexpr std::array<bool, 256> plain_ascii = [] {
    std::array<bool, 256> table{};
    for (int c = 0; c < 0x80; ++c) table[c] = !escapes[c];
    return table;
}();

// How many of the eight bytes of x, from the first, stand for themselves:
// 8 if none is below 0x20, '"', '\\' or 0x7f. Each test sets the high bit
// of each byte that matches; it may set it in a byte after a match too, but
// never in one before the first, which on a little-endian machine is the
// lowest bit set.
// Their high bits are added to high, for whether the text is ASCII.
unsigned plain_bytes(std::uint64_t x, std::uint64_t *high)
{
    *high |= x & byte_highs;
    const std::uint64_t found =
        control_bytes(x) | zero_bytes(x ^ ('"' * byte_ones)) | zero_bytes(x ^ ('\\' * byte_ones));
    if (!found) return 8;
    if constexpr (std::endian::native == std::endian::little) return static_cast<unsigned>(std::countr_zero(found)) / 8;
    return 0;
}

// The same test on sixteen bytes at once, as vectors where the machine has
// them; their bytes are added to ascii, whose high bits say whether the
// text is ASCII.
using Bytes16 = unsigned char __attribute__((vector_size(16)));

unsigned plain_bytes16(const char *p, Bytes16 *ascii)
{
    Bytes16 v;
    std::memcpy(&v, p, sizeof v);
    *ascii |= v;
    const auto found = (v < 0x20) | (v == '"') | (v == '\\') | (v == 0x7f);
    std::uint64_t halves[2];
    static_assert(sizeof found == sizeof halves);
    std::memcpy(halves, &found, sizeof halves);
    if (!(halves[0] | halves[1])) return 16;
    if constexpr (std::endian::native == std::endian::little)
        return halves[0] ? static_cast<unsigned>(std::countr_zero(halves[0])) / 8
                         : 8 + static_cast<unsigned>(std::countr_zero(halves[1])) / 8;
    return 0;
}

// The eight bytes at p, or those up to end and after them bytes that stand
// for themselves.
std::uint64_t word_at(const char *p, const char *end)
{
    std::uint64_t x = 0x6161616161616161u;  // "aaaaaaaa"
    if (end - p >= 8)
        std::memcpy(&x, p, sizeof x);
    else
        std::memcpy(&x, p, static_cast<std::size_t>(end - p));
    return x;
}

// How much of a text is escaped into room made at once: the room, for the
// worst case of six bytes each, is filled with zeros before it is written,
// so it is kept small.
constexpr std::size_t piece = 256;

}  // namespace

bool JsonWriter::escaped(std::string_view text)
{
    std::uint64_t high = 0;
    Bytes16 ascii{};
    static const char digits[] = "0123456789abcdef";
    const char *p = text.data();
    const char *const end = p + text.size();
    // Up to the first byte that needs an escape, the text is appended as it
    // is: most texts need none. Short ones, names most of all, are looked
    // at a byte at a time, up to the first that needs an escape or is not
    // ASCII.
    const char *plain_end = p;
    if (text.size() < 16) {
        while (plain_end < end && plain_ascii[static_cast<unsigned char>(*plain_end)]) ++plain_end;
    } else {
        unsigned plain = 16;
        for (; plain == 16 && end - plain_end >= 16; plain_end += plain) plain = plain_bytes16(plain_end, &ascii);
        for (plain = plain == 16 ? 8 : 0; plain == 8 && plain_end < end; plain_end += plain)
            plain = plain_bytes(word_at(plain_end, end), &high);
        plain_end = std::min(plain_end, end);
    }
    out_ += '"';
    out_.append(p, static_cast<std::size_t>(plain_end - p));
    p = plain_end;
    // The rest is written in place rather than appended a run and an escape
    // at a time: a saved key file has a line feed every few dozen bytes.
    std::size_t length = out_.size();
    while (p < end) {
        const char *const piece_end = p + std::min<std::size_t>(static_cast<std::size_t>(end - p), piece);
        // Up to sixteen bytes are stored at a time.
        out_.resize(length + 6 * static_cast<std::size_t>(piece_end - p) + 16);
        char *o = out_.data() + length;
        while (p < piece_end) {
            // Sixteen or eight bytes at a time past those that stand for
            // themselves; all are stored, and those from the first that does
            // not on are written again.
            if (piece_end - p >= 16) {
                std::memcpy(o, p, 16);
                const unsigned plain = plain_bytes16(p, &ascii);
                p += plain;
                o += plain;
                if (plain == 16) continue;
            } else {
                const std::uint64_t x = word_at(p, piece_end);
                std::memcpy(o, &x, sizeof x);
                const unsigned plain = plain_bytes(x, &high);
                if (plain >= static_cast<std::size_t>(piece_end - p)) {
                    o += piece_end - p;
                    p = piece_end;
                    break;
                }
                p += plain;
                o += plain;
                if (plain == 8) continue;
            }
            const auto byte = static_cast<unsigned char>(*p++);
            const char e = escapes[byte];
            if (!e || (byte == 0x1f && raw_unit_separator_)) {
                *o++ = static_cast<char>(byte);
                continue;
            }
            *o++ = '\\';
            if (e != 'u') {
                *o++ = e;
                continue;
            }
            if (!byte) high = 0x80;  // a NUL makes no string either
            const char u[] = {'u', '0', '0', digits[byte >> 4], digits[byte & 15]};
            std::memcpy(o, u, sizeof u);
            o += sizeof u;
        }
        length = static_cast<std::size_t>(o - out_.data());
    }
    out_.resize(length);
    out_ += '"';
    std::uint64_t halves[2];
    std::memcpy(halves, &ascii, sizeof halves);
    return !((high | halves[0] | halves[1]) & byte_highs);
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
    if (pretty_)
        out_ += " : ";
    else
        out_ += ':';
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
