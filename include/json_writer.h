// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// A JSON writer into a string (src/report/json_writer.cpp), byte for byte
// as json-glib's generator writes the same tree: its escapes (lower-case
// \u00xx, 0x7f escaped, "/" and U+2028 as they are), its pretty form (two
// spaces a level, " : " between a name and its value, "[]" for an empty
// array, the indentation alone between the braces of an empty object),
// integers in decimal. Lines and documents read as before, and their
// digests stay the same. Not RapidJSON's Writer: it escapes in upper-case
// hex and leaves 0x7f raw, and its PrettyWriter puts ": " between a name
// and its value, so its bytes are not json-glib's; and on a survey's line
// it ran more instructions than this one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace morvane::report {

class JsonWriter {
public:
    // Appends to *out. raw_unit_separator: 0x1f written raw, as json-glib
    // itself writes it (the findings' digests are of that text); otherwise
    // escaped, so that the text is strict JSON.
    explicit JsonWriter(std::string *out, bool pretty = false, bool raw_unit_separator = false)
        : out_(*out), pretty_(pretty), raw_unit_separator_(raw_unit_separator)
    {
    }
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    // The name of the object's next member.
    void name(std::string_view name);
    void string(std::string_view text);
    void number(std::int64_t n);
    void boolean(bool b);
    void null();
    // A text as the documents hold one: a string when it is valid UTF-8,
    // otherwise {"hex": ...} of its bytes. Whether it was UTF-8; utf8, if
    // given, says so already, for a text that was checked before.
    bool text(std::string_view text, std::optional<bool> utf8 = std::nullopt);

private:
    void open(char c);
    void close(char c);
    void before_value();
    // Whether the text was all ASCII without a NUL.
    bool escaped(std::string_view text);
    std::string &out_;
    const bool pretty_, raw_unit_separator_;
    bool after_name_ = false;
    // For each open container, whether it holds anything yet: bytes rather
    // than bits, which cost more to reach.
    std::vector<char> filled_;
};

}  // namespace morvane::report
