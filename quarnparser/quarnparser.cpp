// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Reader for the prior stream-profile configuration format
// (docs/prior-format.md). Nothing here prints.
//
// The whole file is read into one buffer and parsed there in place: every
// group, key and value is unescaped where it stands and ended with a NUL, and
// the records point into the buffer. Unescaping only ever shortens a text,
// so it fits. A load therefore costs the buffer, sized to the file, and an
// array of records that doubles as entries are found; both go back to the
// system in one piece when the parser is freed.
//
// The library uses no part of the C++ runtime library (no exceptions, no
// standard containers), so it depends on libc alone.

#define QUARNPARSER_BUILDING
#include "quarnparser.h"

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

struct quarnparser {
    char *text;                // the file, parsed in place
    quarnparser_cfg *entries;  // point into text
    size_t n_entries;
    size_t next;
    char *error;  // heap text, or null
    const char *error_text;  // error, a static text, or null
};

namespace {

const char out_of_memory[] = "out of memory";

bool is_blank(char c) { return c == ' ' || c == '\t'; }

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Where a line is malformed and why.
struct Failure {
    size_t column;  // 0-based byte offset into the line
    const char *reason;
    char detail[8];  // appended to reason, for the offending escape
};

// One line of the buffer, [begin, end). The byte at end is the line's LF,
// its CR, or the spare byte after the file, so it may be overwritten.
class Line {
public:
    Line(char *begin, char *end) : begin_(begin), end_(end), pos_(begin) {}

    // Parses the line. An entry is appended to entries[*n_entries]; a header
    // sets *group. Returns false with failure() set on error.
    bool parse(const char **group, quarnparser_cfg *entries, size_t *n_entries)
    {
        skip_blanks();
        if (at_end() || *pos_ == '#') return true;
        if (*pos_ == '[') return parse_group(group);
        return parse_entry(*group, &entries[*n_entries], n_entries);
    }

    const Failure &failure() const { return failure_; }

private:
    bool at_end() const { return pos_ >= end_; }
    void skip_blanks()
    {
        while (!at_end() && is_blank(*pos_)) ++pos_;
    }

    bool fail(const char *at, const char *reason)
    {
        failure_.column = static_cast<size_t>(at - begin_);
        failure_.reason = reason;
        return false;
    }

    // After a closing bracket or quote only blanks and a comment may follow.
    bool expect_line_end(const char *reason)
    {
        skip_blanks();
        if (!at_end() && *pos_ != '#') return fail(pos_, reason);
        return true;
    }

    // Reads a quoted text that starts at the opening quote and unescapes it
    // in place, from the quote onwards. Sets *text to it and *text_end to
    // where its terminating NUL goes, which is at most the closing quote.
    bool parse_quoted(char **text, char **text_end, const char *unterminated)
    {
        char *const open = pos_++;
        char *out = open;
        while (!at_end()) {
            const char c = *pos_;
            if (c == '"') {
                ++pos_;
                *text = open;
                *text_end = out;
                return true;
            }
            if (c != '\\') {
                *out++ = c;
                ++pos_;
                continue;
            }
            char *const escape = pos_++;
            if (at_end()) break;
            const char e = *pos_++;
            switch (e) {
            case '\\': *out++ = '\\'; break;
            case '"': *out++ = '"'; break;
            case 'n': *out++ = '\n'; break;
            case 't': *out++ = '\t'; break;
            case 'r': *out++ = '\r'; break;
            case 'x': {
                const int hi = pos_ < end_ ? hex_digit(pos_[0]) : -1;
                const int lo = pos_ + 1 < end_ ? hex_digit(pos_[1]) : -1;
                if (hi < 0 || lo < 0)
                    return fail(escape, "\\x must be followed by two hexadecimal digits");
                if (hi == 0 && lo == 0) return fail(escape, "\\x00 would be a NUL byte");
                *out++ = static_cast<char>(hi * 16 + lo);
                pos_ += 2;
                break;
            }
            default:
                std::snprintf(failure_.detail, sizeof failure_.detail, "'\\%c'", e);
                return fail(escape, "unknown escape sequence ");
            }
        }
        return fail(open, unterminated);
    }

    // Returns [from, to) without its blanks at either end in *text, *text_end.
    static void trim(char *from, char *to, char **text, char **text_end)
    {
        while (from < to && is_blank(*from)) ++from;
        while (to > from && is_blank(to[-1])) --to;
        *text = from;
        *text_end = to;
    }

    bool parse_group(const char **group)
    {
        char *const open = pos_++;
        char *name = nullptr;
        char *name_end = nullptr;
        skip_blanks();
        if (!at_end() && *pos_ == '"') {
            if (!parse_quoted(&name, &name_end, "unterminated quoted group name")) return false;
            skip_blanks();
            if (at_end() || *pos_ != ']') return fail(open, "unclosed group header");
        } else {
            char *const close = static_cast<char *>(std::memchr(pos_, ']', end_ - pos_));
            if (close == nullptr) return fail(open, "unclosed group header");
            trim(pos_, close, &name, &name_end);
            pos_ = close;
        }
        if (name == name_end) return fail(open, "empty group name");
        ++pos_;  // the ']'
        if (!expect_line_end("unexpected text after group header")) return false;
        *name_end = '\0';
        *group = name;
        return true;
    }

    bool parse_entry(const char *group, quarnparser_cfg *entry, size_t *n_entries)
    {
        char *const start = pos_;
        char *key = nullptr;
        char *key_end = nullptr;
        if (*pos_ == '"') {
            if (!parse_quoted(&key, &key_end, "unterminated quoted key")) return false;
            skip_blanks();
            if (!at_end() && *pos_ != '=' && *pos_ != '#')
                return fail(pos_, "unexpected text after quoted key");
        } else {
            char *equals = static_cast<char *>(std::memchr(pos_, '=', end_ - pos_));
            if (equals == nullptr) equals = end_;
            trim(pos_, equals, &key, &key_end);
            pos_ = equals;
        }
        if (key == key_end) return fail(start, "empty key");
        if (group == nullptr) return fail(start, "entry before any group header");

        char *value = nullptr;
        char *value_end = nullptr;
        if (!at_end() && *pos_ == '=') {
            ++pos_;
            skip_blanks();
            if (!at_end() && *pos_ == '"') {
                if (!parse_quoted(&value, &value_end, "unterminated quoted value")) return false;
                if (!expect_line_end("unexpected text after quoted value")) return false;
            } else {
                trim(pos_, end_, &value, &value_end);
            }
        }
        // Only now, with the line read, may the terminators overwrite the
        // bytes that ended each text (a plain key's "=", for one).
        *key_end = '\0';
        if (value) *value_end = '\0';
        *entry = quarnparser_cfg{group, key, value};
        ++*n_entries;
        return true;
    }

    char *const begin_;
    char *const end_;
    char *pos_;
    Failure failure_{};
};

void clear_error(quarnparser *p)
{
    std::free(p->error);
    p->error = nullptr;
    p->error_text = nullptr;
}

void clear_entries(quarnparser *p)
{
    std::free(p->text);
    std::free(p->entries);
    p->text = nullptr;
    p->entries = nullptr;
    p->n_entries = 0;
    p->next = 0;
}

__attribute__((format(printf, 2, 3))) void set_error(quarnparser *p, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    char *text = nullptr;
    const int n = vasprintf(&text, format, args);
    va_end(args);
    p->error = n < 0 ? nullptr : text;
    p->error_text = n < 0 ? out_of_memory : text;
}

// The largest buffer the parser makes: the text is walked with pointer
// differences, so neither it nor the entries may pass PTRDIFF_MAX bytes.
constexpr size_t max_buffer = PTRDIFF_MAX;

// Grows *buffer of *capacity elements of size bytes each to twice as many
// (or to initial), checking every multiplication. False if that would pass
// max_buffer or memory ran out; *buffer is unchanged then.
bool grow(void **buffer, size_t *capacity, size_t size, size_t initial)
{
    const size_t limit = max_buffer / size;
    if (*capacity >= limit) return false;
    size_t wanted = *capacity == 0 ? initial : (*capacity > limit / 2 ? limit : *capacity * 2);
    if (wanted > limit) wanted = limit;
    void *bigger = std::realloc(*buffer, wanted * size);
    if (bigger == nullptr) return false;
    *buffer = bigger;
    *capacity = wanted;
    return true;
}

// What the first read may fill: most prior files, so that their size is
// asked for only when they pass it.
constexpr size_t first_read = 64 << 10;

// Reads the whole file into a fresh buffer with one spare byte after it.
// Returns the buffer, or null with errno set: ENOMEM when memory ran out,
// EFBIG for a file too large to hold in memory at all.
char *read_file(const char *path, size_t *size)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    size_t capacity = 0;
    void *buffer = nullptr;
    int error = grow(&buffer, &capacity, 1, first_read) ? 0 : ENOMEM;
    bool sized = false;
    size_t length = 0;
    while (error == 0) {
        if (length == capacity) {
            // A file that fills the first read: its size, asked for once,
            // makes the buffer one byte more than the file, so that the
            // read that sees its end goes into it without growing it. The
            // size is only a hint: the file may grow, and some files
            // report 0; past it the buffer doubles.
            struct stat st;
            const uintmax_t hint = !sized && fstat(fd, &st) == 0 && st.st_size > 0 ? uintmax_t(st.st_size) : 0;
            sized = true;
            if (hint >= max_buffer) {
                error = EFBIG;
                break;
            }
            void *bigger = hint >= capacity ? std::realloc(buffer, size_t(hint) + 1) : nullptr;
            if (bigger != nullptr) {
                buffer = bigger;
                capacity = size_t(hint) + 1;
            } else if (hint >= capacity || !grow(&buffer, &capacity, 1, first_read)) {
                error = hint < capacity && capacity >= max_buffer ? EFBIG : ENOMEM;
                break;
            }
        }
        const ssize_t n = read(fd, static_cast<char *>(buffer) + length, capacity - length);
        if (n > 0) {
            length += static_cast<size_t>(n);
        } else if (n == 0) {
            // length < capacity: the spare byte is there. A small file
            // keeps no more than it needs.
            if (capacity - length > 1)
                if (void *fitted = std::realloc(buffer, length + 1)) buffer = fitted;
            *size = length;
            break;
        } else if (errno != EINTR) {
            error = errno;
        }
    }
    if (error != 0) {
        std::free(buffer);
        buffer = nullptr;
    }
    close(fd);
    errno = error;
    return static_cast<char *>(buffer);
}

// Parses text[0, size) in place into p. The byte at text[size] is spare.
bool parse_document(quarnparser *p, char *text, size_t size)
{
    static const char bom[] = "\xEF\xBB\xBF";
    char *pos = text;
    char *const end = text + size;
    if (size >= 3 && std::memcmp(text, bom, 3) == 0) pos += 3;

    // The entries grow as they are found: sized by the lines instead, a file
    // of blank lines would ask for many times its own size.
    size_t capacity = 0;
    const char *nul = static_cast<const char *>(std::memchr(pos, '\0', end - pos));
    const char *group = nullptr;
    for (size_t number = 1; pos < end; ++number) {
        char *newline = static_cast<char *>(std::memchr(pos, '\n', end - pos));
        char *line_end = newline ? newline : end;
        char *next = newline ? newline + 1 : end;
        if (line_end > pos && line_end[-1] == '\r') --line_end;

        if (nul != nullptr && nul < line_end) {
            set_error(p, "line %zu, column %zu: NUL byte", number,
                      static_cast<size_t>(nul - pos) + 1);
            return false;
        }
        if (p->n_entries == capacity) {
            void *entries = p->entries;
            if (!grow(&entries, &capacity, sizeof *p->entries, 256)) {
                p->error_text = out_of_memory;
                return false;
            }
            p->entries = static_cast<quarnparser_cfg *>(entries);
        }
        Line line(pos, line_end);
        if (!line.parse(&group, p->entries, &p->n_entries)) {
            const Failure &f = line.failure();
            set_error(p, "line %zu, column %zu: %s%s", number, f.column + 1, f.reason, f.detail);
            return false;
        }
        pos = next;
    }
    return true;
}

}  // namespace

extern "C" {

quarnparser *quarnparser_new(void)
{
    return static_cast<quarnparser *>(std::calloc(1, sizeof(quarnparser)));
}

int quarnparser_load_cfg(quarnparser *parser, const char *path)
{
    if (parser == nullptr) return 0;
    clear_entries(parser);
    clear_error(parser);
    if (path == nullptr) {
        set_error(parser, "no file name given");
        return 0;
    }
    size_t size = 0;
    parser->text = read_file(path, &size);
    if (parser->text == nullptr) {
        if (errno == ENOMEM)
            parser->error_text = out_of_memory;
        else if (errno == EFBIG)
            set_error(parser, "%s: file too large to load", path);
        else
            set_error(parser, "%s: %s", path, std::strerror(errno));
        return 0;
    }
    if (!parse_document(parser, parser->text, size)) {
        // Nothing of a file that did not load may be fetched.
        clear_entries(parser);
        return 0;
    }
    return 1;
}

const quarnparser_cfg *quarnparser_get_next_cfg(quarnparser *parser)
{
    if (parser == nullptr || parser->next >= parser->n_entries) return nullptr;
    return &parser->entries[parser->next++];
}

const char *quarnparser_get_error(quarnparser *parser)
{
    return parser == nullptr ? out_of_memory : parser->error_text;
}

void quarnparser_free(quarnparser *parser)
{
    if (parser == nullptr) return;
    clear_entries(parser);
    clear_error(parser);
    std::free(parser);
}

}  // extern "C"
