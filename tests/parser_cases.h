// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Inputs of the prior format and what the parser must make of them. Shared by
// the parser tests and the fuzz seed writer.
#pragma once

#include <string>
#include <string_view>
#include <vector>

using namespace std::string_view_literals;

// A table of inputs for the prior format, each with either the entries it must yield or the place
// and reason of its failure, plus a helper that rewrites line ends. A test walks the table through
// one accessor, writes each input to a file and compares what the parser delivers with the
// expectation beside it. The texts are views of string literals, so copies of a case stay valid
// for the whole run. Whether a case expects failure is decided by error_reason alone.
struct ExpectedEntry {
    std::string_view group;
    std::string_view key;
    const char *value;  // nullptr: an entry without a value
};

// The table fills this by position, so a field added in the middle would shift the later ones.
// Cases that leave the tail out get the defaults, which mean a successful load.
struct ParseCase {
    // Becomes part of a generated test name, so it must be unique in the table and use just
    // letters, digits and underscores.
    const char *name;
    // A view made with the sv suffix keeps its length, so a NUL inside the text does not end it:
    // the nul_byte input is 12 bytes long, where a plain C string would stop after nine.
    std::string_view input;
    std::vector<ExpectedEntry> entries;
    // For input that must not load: where and why.
    unsigned error_line = 0;
    // Counted in bytes from 1. In k = "a\qb" the quote stands at column 5, the letter a at 6 and
    // the backslash at 7, so the unknown escape is expected at 7.
    unsigned error_column = 0;
    // Null means that the input must load and that entries holds the result; otherwise it is the
    // message without its position, and entries stays empty.
    const char *error_reason = nullptr;
    // The input's own line ends are what the case is about, so it is not
    // also tried with every LF turned into CRLF.
    bool exact_line_ends = false;
};

inline const std::vector<ParseCase> &parse_cases()
{
    // Built once, on the first call, and shared by reference after that. The order of entries
    // inside a case matters, because they are compared as a sequence.
    static const std::vector<ParseCase> cases = {
        {"empty_file", ""sv, {}},
        {"only_comments_and_blanks", "# a comment\n\n   \n\t# indented comment\n"sv, {}},
        {"plain_entries_trimmed",
         "[cam1]\n  Name =  Front door  \nResolution=1920x1080\n"sv,
         {{"cam1", "Name", "Front door"}, {"cam1", "Resolution", "1920x1080"}}},
        {"null_and_empty_values",
         "[g]\nbare\nempty =\nquoted_empty = \"\"\n  spaced bare key  \n"sv,
         {{"g", "bare", nullptr},
          {"g", "empty", ""},
          {"g", "quoted_empty", ""},
          {"g", "spaced bare key", nullptr}}},
        {"unquoted_value_keeps_hash_and_equals",
         "[g]\nurl = rtsp://cam/?a=b#frag\n"sv,
         {{"g", "url", "rtsp://cam/?a=b#frag"}}},
        {"quoted_value_escapes",
         "[g]\n"
         "a = \"  lead and trail  \"\n"
         "b = \"x # y = z\"\n"
         "c = \"q\\\"uote \\\\ back\"\n"
         "d = \"nl\\ntab\\tcr\\r\"\n"
         "e = \"\\x41\\xc3\\xa9\\x7F\"\n"
         "f = \"caf\xc3\xa9 \xe2\x82\xac\"\n"sv,
         {{"g", "a", "  lead and trail  "},
          {"g", "b", "x # y = z"},
          {"g", "c", "q\"uote \\ back"},
          {"g", "d", "nl\ntab\tcr\r"},
          {"g", "e", "A\xc3\xa9\x7f"},
          {"g", "f", "caf\xc3\xa9 \xe2\x82\xac"}}},
        {"comment_after_quoted_text",
         "[\"g\"] # profile\nk = \"v\"   # note\n\"q\" # bare quoted key\n"sv,
         {{"g", "k", "v"}, {"g", "q", nullptr}}},
        {"quoted_names_hold_any_text",
         "[\"a]b\\n\"]\n\"#key\" = 1\n\"k\\ney\" = 2\n\"\\tk\"=3\n\"x=y\"\n"sv,
         {{"a]b\n", "#key", "1"}, {"a]b\n", "k\ney", "2"}, {"a]b\n", "\tk", "3"},
          {"a]b\n", "x=y", nullptr}}},
        {"group_name_trimmed", "[  cam 1\t]  \nk=v\n"sv, {{"cam 1", "k", "v"}}},
        {"repeated_group_delivered_in_file_order",
         "[a]\nk=1\n[b]\nk=2\n[a]\nj=3\nk=4\n"sv,
         {{"a", "k", "1"}, {"b", "k", "2"}, {"a", "j", "3"}, {"a", "k", "4"}}},
        {"byte_order_mark_skipped", "\xEF\xBB\xBF[g]\nk=v\n"sv, {{"g", "k", "v"}}},
        {"invalid_utf8_passed_through",
         "[\xff grp]\nk\xfe = \xff\xfe\xc3\n"sv,
         {{"\xff grp", "k\xfe", "\xff\xfe\xc3"}}},
        {"no_final_line_end", "[g]\nk = v"sv, {{"g", "k", "v"}}},
        // One CR belongs to the line end: before the LF, or at the very end.
        {"cr_at_end_of_file", "[g]\nk = v\r"sv, {{"g", "k", "v"}}},
        {"raw_cr_inside_plain_value", "[g]\nk = a\rb\n"sv, {{"g", "k", "a\rb"}}},
        {"cr_cr_lf_keeps_one_cr", "[g]\nk = v\r\r\nj = w\n"sv, {{"g", "k", "v\r"}, {"g", "j", "w"}}, 0, 0,
         nullptr, true},
        {"cr_cr_at_end_keeps_one_cr", "[g]\nk = v\r\r"sv, {{"g", "k", "v\r"}}, 0, 0, nullptr, true},
        {"lone_cr_is_no_line_end", "[g]\rk = v\n"sv, {}, 1, 4, "unexpected text after group header", true},

        {"entry_before_group", "k = v\n[g]\n"sv, {}, 1, 1, "entry before any group header"},
        {"bare_key_before_group", "# c\n  bare\n"sv, {}, 2, 3, "entry before any group header"},
        {"unterminated_quoted_value", "[g]\nk = \"abc\n"sv, {}, 2, 5, "unterminated quoted value"},
        {"escape_at_line_end", "[g]\nk = \"abc\\\n"sv, {}, 2, 5, "unterminated quoted value"},
        {"unterminated_quoted_key", "[g]\n\"k = v\n"sv, {}, 2, 1, "unterminated quoted key"},
        {"unterminated_quoted_group", "[\"g]\n"sv, {}, 1, 2, "unterminated quoted group name"},
        {"unknown_escape", "[g]\nk = \"a\\qb\"\n"sv, {}, 2, 7, "unknown escape sequence '\\q'"},
        {"short_hex_escape", "[g]\nk = \"\\x4\"\n"sv, {}, 2, 6,
         "\\x must be followed by two hexadecimal digits"},
        {"nul_escape", "[g]\nk = \"\\x00\"\n"sv, {}, 2, 6, "\\x00 would be a NUL byte"},
        {"unclosed_group_header", "[g]\nk=v\n[abc\n"sv, {}, 3, 1, "unclosed group header"},
        {"quoted_group_without_bracket", "[\"g\" x\n"sv, {}, 1, 1, "unclosed group header"},
        {"empty_group_name", "[ ]\n"sv, {}, 1, 1, "empty group name"},
        {"empty_key", "[g]\n  = v\n"sv, {}, 2, 3, "empty key"},
        {"empty_quoted_key", "[g]\n\"\" = v\n"sv, {}, 2, 1, "empty key"},
        {"nul_byte", "[g]\nk = a\0b\n"sv, {}, 2, 6, "NUL byte"},
        {"text_after_group_header", "[g] x\n"sv, {}, 1, 5, "unexpected text after group header"},
        {"text_after_quoted_value", "[g]\nk = \"v\" w\n"sv, {}, 2, 9,
         "unexpected text after quoted value"},
        {"text_after_quoted_key", "[g]\n\"k\" x = v\n"sv, {}, 2, 5,
         "unexpected text after quoted key"},
    };
    return cases;
}

// The same text with CRLF line ends, which must parse the same.
inline std::string with_crlf(std::string_view text)
{
    std::string out;
    for (char c : text) {
        // Text without a final LF keeps its bare end, and a CR already before an LF gets a second
        // one beside it. The new CR comes after the line's own text, so the expected error lines
        // and columns hold for both forms.
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}
