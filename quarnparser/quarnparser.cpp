// Reader for the prior stream-profile configuration format
// (docs/prior-format.md). Nothing here prints, and no exception leaves an
// exported function.

#define QUARNPARSER_BUILDING
#include "quarnparser.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <vector>

namespace {

struct Entry {
    std::size_t group;  // index into Document::groups
    std::string key;
    std::optional<std::string> value;
};

struct Document {
    std::vector<std::string> groups;
    std::vector<Entry> entries;
};

// A parse error: where it is and why.
struct Failure {
    std::size_t line;
    std::size_t column;
    const char *reason;
    std::string detail;  // appended to reason when set
};

bool is_space(char c) { return c == ' ' || c == '\t'; }

int hex_digit(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

std::string_view trim(std::string_view s)
{
    while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
    return s;
}

class LineParser {
public:
    LineParser(std::string_view line, std::size_t number) : line_(line), number_(number) {}

    // Parses one line into doc. Returns false with failure_ set on error.
    bool parse(Document &doc, bool &have_group)
    {
        skip_space();
        if (at_end() || peek() == '#') return true;
        if (peek() == '[') return parse_group(doc, have_group);
        return parse_entry(doc, have_group);
    }

    const Failure &failure() const { return failure_; }

private:
    bool at_end() const { return pos_ >= line_.size(); }
    char peek() const { return line_[pos_]; }
    void skip_space()
    {
        while (!at_end() && is_space(peek())) ++pos_;
    }

    bool fail(std::size_t at, const char *reason, std::string detail = {})
    {
        failure_ = Failure{number_, at + 1, reason, std::move(detail)};
        return false;
    }

    // After a closing bracket or quote only blanks and a comment may follow.
    bool expect_line_end(const char *reason)
    {
        skip_space();
        if (!at_end() && peek() != '#') return fail(pos_, reason);
        return true;
    }

    // Reads a "quoted" text starting at the opening quote.
    bool parse_quoted(std::string &out, const char *unterminated)
    {
        const std::size_t open = pos_++;
        while (!at_end()) {
            const char c = line_[pos_];
            if (c == '"') {
                ++pos_;
                return true;
            }
            if (c != '\\') {
                out.push_back(c);
                ++pos_;
                continue;
            }
            const std::size_t escape = pos_++;
            if (at_end()) break;
            const char e = line_[pos_++];
            switch (e) {
            case '\\': out.push_back('\\'); break;
            case '"': out.push_back('"'); break;
            case 'n': out.push_back('\n'); break;
            case 't': out.push_back('\t'); break;
            case 'r': out.push_back('\r'); break;
            case 'x': {
                const int hi = pos_ < line_.size() ? hex_digit(line_[pos_]) : -1;
                const int lo = pos_ + 1 < line_.size() ? hex_digit(line_[pos_ + 1]) : -1;
                if (hi < 0 || lo < 0)
                    return fail(escape, "\\x must be followed by two hexadecimal digits");
                if (hi == 0 && lo == 0) return fail(escape, "\\x00 would be a NUL byte");
                out.push_back(static_cast<char>(hi * 16 + lo));
                pos_ += 2;
                break;
            }
            default:
                return fail(escape, "unknown escape sequence ", std::string("'\\") + e + "'");
            }
        }
        return fail(open, unterminated);
    }

    bool parse_group(Document &doc, bool &have_group)
    {
        const std::size_t open = pos_++;
        std::string name;
        skip_space();
        if (!at_end() && peek() == '"') {
            if (!parse_quoted(name, "unterminated quoted group name")) return false;
            skip_space();
            if (at_end() || peek() != ']') return fail(open, "unclosed group header");
        } else {
            const std::size_t close = line_.find(']', pos_);
            if (close == std::string_view::npos) return fail(open, "unclosed group header");
            name = trim(line_.substr(pos_, close - pos_));
            pos_ = close;
        }
        if (name.empty()) return fail(open, "empty group name");
        ++pos_;  // the ']'
        if (!expect_line_end("unexpected text after group header")) return false;
        doc.groups.push_back(std::move(name));
        have_group = true;
        return true;
    }

    bool parse_entry(Document &doc, bool &have_group)
    {
        const std::size_t start = pos_;
        std::string key;
        if (peek() == '"') {
            if (!parse_quoted(key, "unterminated quoted key")) return false;
            skip_space();
            if (!at_end() && peek() != '=' && peek() != '#')
                return fail(pos_, "unexpected text after quoted key");
        } else {
            std::size_t end = line_.find('=', pos_);
            if (end == std::string_view::npos) end = line_.size();
            key = trim(line_.substr(pos_, end - pos_));
            pos_ = end;
        }
        if (key.empty()) return fail(start, "empty key");
        if (!have_group) return fail(start, "entry before any group header");

        std::optional<std::string> value;
        if (!at_end() && peek() == '=') {
            ++pos_;
            skip_space();
            value.emplace();
            if (!at_end() && peek() == '"') {
                if (!parse_quoted(*value, "unterminated quoted value")) return false;
                if (!expect_line_end("unexpected text after quoted value")) return false;
            } else {
                *value = trim(line_.substr(pos_));
            }
        }
        doc.entries.push_back(Entry{doc.groups.size() - 1, std::move(key), std::move(value)});
        return true;
    }

    std::string_view line_;
    std::size_t number_;
    std::size_t pos_ = 0;
    Failure failure_{};
};

// Parses a whole file. Returns false with failure set on the first error.
bool parse_document(std::string_view text, Document &doc, Failure &failure)
{
    static constexpr std::string_view bom = "\xEF\xBB\xBF";
    if (text.substr(0, bom.size()) == bom) text.remove_prefix(bom.size());

    bool have_group = false;
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

        const std::size_t nul = line.find('\0');
        if (nul != std::string_view::npos) {
            failure = Failure{number, nul + 1, "NUL byte", {}};
            return false;
        }
        LineParser parser(line, number);
        if (!parser.parse(doc, have_group)) {
            failure = parser.failure();
            return false;
        }
    }
    return true;
}

// Reads the whole file; false with errno set on failure.
bool read_file(const char *path, std::string &out)
{
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n == 0) break;
        if (n < 0) {
            if (errno == EINTR) continue;
            const int saved = errno;
            close(fd);
            errno = saved;
            return false;
        }
        out.append(buffer, static_cast<std::size_t>(n));
    }
    close(fd);
    return true;
}

}  // namespace

struct quarnparser {
    Document doc;
    std::size_t next = 0;
    quarnparser_cfg current{};
    std::string error;
    const char *error_text = nullptr;  // error.c_str(), or a static text
};

namespace {

const char out_of_memory[] = "out of memory";

void reset(quarnparser *p) noexcept
{
    p->doc = Document{};
    p->next = 0;
    p->current = quarnparser_cfg{};
    p->error.clear();
    p->error_text = nullptr;
}

void set_error(quarnparser *p, std::string text)
{
    p->error = std::move(text);
    p->error_text = p->error.c_str();
}

}  // namespace

extern "C" {

quarnparser *quarnparser_new(void)
{
    return new (std::nothrow) quarnparser();
}

int quarnparser_load_cfg(quarnparser *parser, const char *path)
{
    if (parser == nullptr) return 0;
    reset(parser);
    try {
        if (path == nullptr) {
            set_error(parser, "no file name given");
            return 0;
        }
        std::string text;
        if (!read_file(path, text)) {
            set_error(parser, std::string(path) + ": " + std::strerror(errno));
            return 0;
        }
        Document doc;
        Failure failure{};
        if (!parse_document(text, doc, failure)) {
            set_error(parser, "line " + std::to_string(failure.line) + ", column " +
                                  std::to_string(failure.column) + ": " + failure.reason +
                                  failure.detail);
            return 0;
        }
        parser->doc = std::move(doc);
        return 1;
    } catch (...) {
        // Only allocation can throw here; whatever was parsed is dropped.
        reset(parser);
        parser->error_text = out_of_memory;
        return 0;
    }
}

const quarnparser_cfg *quarnparser_get_next_cfg(quarnparser *parser)
{
    if (parser == nullptr || parser->next >= parser->doc.entries.size()) return nullptr;
    const Entry &entry = parser->doc.entries[parser->next++];
    parser->current.group = parser->doc.groups[entry.group].c_str();
    parser->current.key = entry.key.c_str();
    parser->current.value = entry.value ? entry.value->c_str() : nullptr;
    return &parser->current;
}

const char *quarnparser_get_error(quarnparser *parser)
{
    return parser == nullptr ? out_of_memory : parser->error_text;
}

void quarnparser_free(quarnparser *parser)
{
    delete parser;
}

}  // extern "C"
