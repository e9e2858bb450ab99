// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// A dump's result from its line's text, as a merge or a baseline reads every
// line of a fleet: parsed with simdjson's DOM, which checks the whole text
// (its grammar, its UTF-8, nothing after the value), then every member read
// checked as result_of checks the tree a run writes its line from. The
// lines it takes and the messages it gives for those it refuses are those
// of the json-glib reader it replaced; tests/line_reader_test.cpp holds that
// reader and compares the two.

#include "result.h"

#include "dump.h"
#include "options.h"

#include "../report/kinds.h"

#include <json-glib/json-glib.h>
#include <simdjson.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <unordered_set>

namespace morvane::survey {

using namespace report;

namespace {

// The largest integer a line may hold: what a double, and so any JSON
// reader, holds exactly.
constexpr gint64 max_number = (gint64(1) << 53) - 1;

}  // namespace

bool plain_line(std::string_view s, std::string *why)
{
    struct Object {
        bool is_object;
        // Its names so far: the few of most objects in a list, more in a
        // set, so that the check takes a time linear in the line however
        // many members one object has.
        std::vector<std::string> few;
        std::unique_ptr<std::unordered_set<std::string>> many;
        // Takes the name; false, leaving it, if the object has it already.
        bool add(std::string &name)
        {
            if (!many) {
                if (std::find(few.begin(), few.end(), name) != few.end()) return false;
                if (few.size() < 16) {
                    few.push_back(std::move(name));
                    return true;
                }
                many = std::make_unique<std::unordered_set<std::string>>(std::make_move_iterator(few.begin()),
                                                                         std::make_move_iterator(few.end()));
                few.clear();
            }
            if (many->count(name)) return false;
            many->insert(std::move(name));
            return true;
        }
    };
    std::vector<Object> open;
    bool name_due = false;
    for (std::size_t i = 0; i < s.size();) {
        const char c = s[i];
        if (c == '{' || c == '[') {
            open.push_back({c == '{', {}, {}});
            name_due = c == '{';
            ++i;
        } else if (c == '}' || c == ']') {
            if (!open.empty()) open.pop_back();
            name_due = false;
            ++i;
        } else if (c == ',') {
            name_due = !open.empty() && open.back().is_object;
            ++i;
        } else if (c == '"') {
            // The text as the parser reads it: each escape decoded, so that
            // "a" and "\u0061" are one name.
            std::string text;
            for (++i; i < s.size() && s[i] != '"'; ++i) {
                if (s[i] != '\\' || i + 1 >= s.size()) {
                    text += s[i];
                    continue;
                }
                const char e = s[++i];
                if (e != 'u' || i + 4 >= s.size()) {
                    text += e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e == 'b' ? '\b' : e == 'f' ? '\f' : e;
                    continue;
                }
                auto unit_at = [&s](std::size_t at) {
                    return static_cast<gunichar>(std::strtoul(std::string(s.substr(at, 4)).c_str(), nullptr, 16));
                };
                gunichar unit = unit_at(i + 1);
                i += 4;
                // A pair of surrogates is one character.
                if (unit >= 0xd800 && unit < 0xdc00 && i + 6 < s.size() && s[i + 1] == '\\' && s[i + 2] == 'u') {
                    const gunichar low = unit_at(i + 3);
                    if (low >= 0xdc00 && low < 0xe000) {
                        unit = 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00);
                        i += 6;
                    }
                }
                if (unit == 0) {
                    *why = "a NUL in a text";
                    return false;
                }
                char utf8[8];
                text.append(utf8, static_cast<std::size_t>(g_unichar_to_utf8(unit, utf8)));
            }
            ++i;
            if (name_due && !open.empty() && !open.back().add(text)) {
                *why = "the member " + quoted_text(text) + " twice in one object";
                return false;
            }
            name_due = false;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const std::size_t start = i;
            while (i < s.size() && s[i] && std::strchr("+-0123456789.eE", s[i])) ++i;
            const std::string number(s.substr(start, i - start));
            errno = 0;
            const double value = std::strtod(number.c_str(), nullptr);
            if (errno == ERANGE || value > double(max_number) || value < -double(max_number)) {
                *why = "a number out of range: " + number;
                return false;
            }
        } else {
            ++i;
        }
    }
    return true;
}


namespace {

namespace dom = simdjson::dom;
using Element = dom::element;
using Type = dom::element_type;

dom::parser &simd_parser()
{
    thread_local dom::parser parser;
    return parser;
}

// One for each thread, made once: every GObject made takes a lock that all
// threads share. Only for what simdjson refuses, to say why as json-glib
// said it, with the place in the line.
JsonParser *glib_parser()
{
    struct Holder {
        JsonParser *parser = json_parser_new();
        ~Holder() { g_object_unref(parser); }
    };
    thread_local Holder holder;
    return holder.parser;
}

// The value of an element of the type it holds (the caller has looked).
dom::object object_of(Element e)
{
    dom::object o;
    if (e.get(o)) return {};
    return o;
}

dom::array array_of(Element e)
{
    dom::array a;
    if (e.get(a)) return {};
    return a;
}

std::string_view string_of(Element e)
{
    std::string_view s;
    if (e.get(s)) return {};
    return s;
}

template <typename T> T scalar_of(Element e)
{
    T value{};
    if (e.get(value)) return {};
    return value;
}

// How deep a text's arrays and objects nest, its strings skipped.
std::size_t nesting(std::string_view s)
{
    std::size_t depth = 0, deepest = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '"') {
            for (++i; i < s.size() && s[i] != '"'; ++i)
                if (s[i] == '\\') ++i;
        } else if (c == '[' || c == '{') {
            deepest = std::max(deepest, ++depth);
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// Whether plain_line may refuse what simdjson read: a NUL in a text, a
// member twice in an object, an integer beyond max_number, or a number
// with a fraction or an exponent, whose range plain_line judges from its
// digits as strtod reads them. fraction is set for the last.
bool suspect(Element e, bool *fraction)
{
    switch (e.type()) {
    case Type::OBJECT: {
        const dom::object o = object_of(e);
        std::vector<std::string_view> few;
        std::unordered_set<std::string_view> many;
        for (const dom::key_value_pair m : o) {
            if (m.key.find('\0') != std::string_view::npos) return true;
            if (many.empty() && few.size() < 16) {
                if (std::find(few.begin(), few.end(), m.key) != few.end()) return true;
                few.push_back(m.key);
            } else {
                if (many.empty()) many.insert(few.begin(), few.end());
                if (!many.insert(m.key).second) return true;
            }
            if (suspect(m.value, fraction)) return true;
        }
        return false;
    }
    case Type::ARRAY:
        for (const Element v : array_of(e))
            if (suspect(v, fraction)) return true;
        return false;
    case Type::STRING: return string_of(e).find('\0') != std::string_view::npos;
    case Type::INT64: {
        const std::int64_t n = scalar_of<std::int64_t>(e);
        return n > max_number || n < -max_number;
    }
    case Type::UINT64: return true;
    case Type::DOUBLE: *fraction = true; return true;
    case Type::BOOL:
    case Type::NULL_VALUE: break;
    }
    return false;
}

// A text as json-glib's generator writes it: '"', '\\' and each control
// character escaped but 0x1f, which it writes raw, and 0x7f escaped too;
// strict, 0x1f escaped as strict_json does.
void add_string(std::string &out, std::string_view s, bool strict)
{
    out += '"';
    std::size_t run = 0;
    // Which bytes are escaped: 1, or 2 for 0x1f, escaped only when strict.
    static constexpr auto escaped = [] {
        std::array<unsigned char, 256> table{};
        for (int c = 0; c < 0x20; ++c) table[c] = 1;
        table['"'] = table['\\'] = table[0x7f] = 1;
        table[0x1f] = 2;
        return table;
    }();
    const unsigned char raw_unit = strict ? 0 : 2;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (escaped[c] == 0 || escaped[c] == raw_unit) [[likely]]
            continue;
        out.append(s.data() + run, i - run);
        run = i + 1;
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default: {
            static const char digits[] = "0123456789abcdef";
            out += "\\u00";
            out += digits[c >> 4];
            out += digits[c & 15];
        }
        }
    }
    out.append(s.data() + run, s.size() - run);
    out += '"';
}

// A value as json-glib's generator writes the tree it parses, on one line;
// false for a number with a fraction or an exponent, which this does not
// write.
bool add_value(std::string &out, Element e, bool strict)
{
    switch (e.type()) {
    case Type::OBJECT: {
        out += '{';
        bool first = true;
        for (const dom::key_value_pair m : object_of(e)) {
            if (!first) out += ',';
            first = false;
            add_string(out, m.key, strict);
            out += ':';
            if (!add_value(out, m.value, strict)) return false;
        }
        out += '}';
        return true;
    }
    case Type::ARRAY: {
        out += '[';
        bool first = true;
        for (const Element v : array_of(e)) {
            if (!first) out += ',';
            first = false;
            if (!add_value(out, v, strict)) return false;
        }
        out += ']';
        return true;
    }
    case Type::STRING: add_string(out, string_of(e), strict); return true;
    case Type::INT64: out += std::to_string(scalar_of<std::int64_t>(e)); return true;
    // json-glib's integers are 64 bits, signed.
    case Type::UINT64: out += std::to_string(static_cast<std::int64_t>(scalar_of<std::uint64_t>(e))); return true;
    case Type::BOOL: out += scalar_of<bool>(e) ? "true" : "false"; return true;
    case Type::NULL_VALUE: out += "null"; return true;
    case Type::DOUBLE: break;
    }
    return false;
}

std::optional<Element> member_of(dom::object o, std::string_view name)
{
    Element e;
    if (o.at_key(name).get(e)) return std::nullopt;
    return e;
}

bool is(const std::optional<Element> &e, Type type) { return e && e->type() == type; }

// An integer as json-glib holds one: of 64 bits, without a fraction or an
// exponent ("-0" is one).
bool integer(const std::optional<Element> &e, gint64 *n)
{
    if (is(e, Type::INT64)) {
        *n = scalar_of<std::int64_t>(*e);
        return true;
    }
    if (is(e, Type::UINT64)) {
        *n = static_cast<gint64>(scalar_of<std::uint64_t>(*e));
        return true;
    }
    return false;
}

// A text member as text_from_json reads one: a string, or an object of one
// member "hex", an even number of lower-case hex digits.
bool text_of(const std::optional<Element> &e, std::string *bytes)
{
    if (is(e, Type::STRING)) {
        *bytes = string_of(*e);
        return true;
    }
    if (!is(e, Type::OBJECT)) return false;
    const dom::object o = object_of(*e);
    const std::optional<Element> hex = member_of(o, "hex");
    if (o.size() != 1 || !is(hex, Type::STRING)) return false;
    const std::string_view digits = string_of(*hex);
    if (digits.size() % 2 != 0 || digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
    bytes->resize(digits.size() / 2);
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i < bytes->size(); ++i)
        (*bytes)[i] = static_cast<char>(value(digits[2 * i]) * 16 + value(digits[2 * i + 1]));
    return true;
}

// Reads each member visited from a finding's object, as finding_from_json
// does; the first one missing or of the wrong type is named in bad.
struct MemberReader : Members {
    explicit MemberReader(dom::object object) : object(object) {}
    std::optional<Element> get(const char *name)
    {
        std::optional<Element> e = member_of(object, name);
        if (!e && bad.empty()) bad = name;
        return e;
    }
    void wrong(const char *name)
    {
        if (bad.empty()) bad = name;
    }
    void text(const char *name, std::string &text) override
    {
        if (!text_of(get(name), &text)) wrong(name);
    }
    std::optional<dom::array> array(const char *name)
    {
        const std::optional<Element> e = get(name);
        if (is(e, Type::ARRAY)) return array_of(*e);
        wrong(name);
        return std::nullopt;
    }
    void texts(const char *name, std::vector<std::string> &texts) override
    {
        if (const std::optional<dom::array> a = array(name))
            for (const Element v : *a)
                if (!text_of(v, &texts.emplace_back())) wrong(name);
    }
    void pairs(const char *name, std::vector<std::pair<std::string, std::string>> &pairs) override
    {
        const std::optional<dom::array> a = array(name);
        if (!a) return;
        for (const Element pair : *a) {
            auto &[key, text] = pairs.emplace_back();
            if (pair.type() != Type::ARRAY) {
                wrong(name);
                continue;
            }
            const dom::array two = array_of(pair);
            auto it = two.begin();
            if (two.size() != 2 || !text_of(*it, &key) || !text_of(*++it, &text)) wrong(name);
        }
    }
    void number(const char *name, std::size_t &n) override
    {
        gint64 value = 0;
        if (integer(get(name), &value) && value >= 0)
            n = static_cast<std::size_t>(value);
        else
            wrong(name);
    }
    void flag(const char *name, bool &flag) override
    {
        const std::optional<Element> e = get(name);
        if (is(e, Type::BOOL))
            flag = scalar_of<bool>(*e);
        else
            wrong(name);
    }
    dom::object object;
    std::string bad;
};

std::optional<Finding> finding_of(Element e, std::string *why)
{
    if (e.type() != Type::OBJECT) {
        *why = "a finding that is not an object";
        return std::nullopt;
    }
    const dom::object object = object_of(e);
    std::string name;
    const std::optional<Kind> kind = text_of(member_of(object, "kind"), &name) ? kind_named(name) : std::nullopt;
    if (!kind) {
        *why = "a finding of no known kind";
        return std::nullopt;
    }
    Finding f;
    f.kind = *kind;
    for (auto [member_name, member] : {std::pair{"group", &f.group}, std::pair{"key", &f.key}}) {
        const std::optional<Element> n = member_of(object, member_name);
        std::string text;
        if (is(n, Type::NULL_VALUE)) continue;
        if (!text_of(n, &text)) {
            *why = std::string("a finding's '") + member_name + "' is neither a text nor null";
            return std::nullopt;
        }
        *member = std::move(text);
    }
    MemberReader reader(object);
    kinds[index_of(f.kind)].members(reader, f);
    if (!reader.bad.empty()) {
        *why = "a " + name + " finding without a valid '" + reader.bad + "'";
        return std::nullopt;
    }
    return f;
}

// Whether a text is held as add_text writes it: itself where it is UTF-8,
// else an object of one member "hex", its bytes in lower-case hex.
bool holds_text(Element e, const std::string &text)
{
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr))
        return e.type() == Type::STRING && string_of(e) == text;
    if (e.type() != Type::OBJECT) return false;
    const dom::object o = object_of(e);
    const std::optional<Element> hex = member_of(o, "hex");
    return o.size() == 1 && is(hex, Type::STRING) && string_of(*hex) == hex_of(text);
}

// Compares each member visited with the next of a finding's object, in
// the order the survey writes them; ok says whether all were the same.
struct MemberMatcher : Members {
    explicit MemberMatcher(dom::object object) : at(object.begin()), end(object.end()) {}
    // The next member's value, if it has this name.
    std::optional<Element> next(const char *name)
    {
        if (!ok || at == end || (*at).key != name) {
            ok = false;
            return std::nullopt;
        }
        const Element value = (*at).value;
        ++at;
        return value;
    }
    void text(const char *name, std::string &text) override
    {
        const std::optional<Element> e = next(name);
        if (e && !holds_text(*e, text)) ok = false;
    }
    void texts(const char *name, std::vector<std::string> &texts) override
    {
        const std::optional<Element> e = next(name);
        if (!e) return;
        if (e->type() != Type::ARRAY || array_of(*e).size() != texts.size()) {
            ok = false;
            return;
        }
        std::size_t i = 0;
        for (const Element v : array_of(*e))
            if (!holds_text(v, texts[i++])) ok = false;
    }
    void pairs(const char *name, std::vector<std::pair<std::string, std::string>> &pairs) override
    {
        const std::optional<Element> e = next(name);
        if (!e) return;
        if (e->type() != Type::ARRAY || array_of(*e).size() != pairs.size()) {
            ok = false;
            return;
        }
        std::size_t i = 0;
        for (const Element pair : array_of(*e)) {
            const auto &[key, text] = pairs[i++];
            if (pair.type() != Type::ARRAY || array_of(pair).size() != 2) {
                ok = false;
                continue;
            }
            auto it = array_of(pair).begin();
            if (!holds_text(*it, key) || !holds_text(*++it, text)) ok = false;
        }
    }
    void number(const char *name, std::size_t &n) override
    {
        const std::optional<Element> e = next(name);
        gint64 value = 0;
        if (e && (!integer(e, &value) || value != static_cast<gint64>(n))) ok = false;
    }
    void flag(const char *name, bool &flag) override
    {
        const std::optional<Element> e = next(name);
        if (e && (e->type() != Type::BOOL || scalar_of<bool>(*e) != flag)) ok = false;
    }
    dom::object::iterator at, end;
    bool ok = true;
};

// Whether a finding's object is as the survey writes f, read from it: its
// members in the survey's order, a severity that is its kind's, no member
// of another kind, each text held as the survey holds it. json-glib's text
// of it is then finding_text(f).
bool as_written(Element e, Finding f)
{
    const dom::object object = object_of(e);
    MemberMatcher matcher(object);
    auto named = [&matcher](const char *name, std::string_view text) {
        const std::optional<Element> v = matcher.next(name);
        if (v && (v->type() != Type::STRING || string_of(*v) != text)) matcher.ok = false;
    };
    named("kind", kind_name(f.kind));
    named("severity", severity_name(severity_of(f.kind)));
    for (auto [name, member] : {std::pair{"group", &f.group}, std::pair{"key", &f.key}}) {
        const std::optional<Element> v = matcher.next(name);
        if (v && (member->has_value() ? !holds_text(*v, **member) : v->type() != Type::NULL_VALUE)) matcher.ok = false;
    }
    kinds[index_of(f.kind)].members(matcher, f);
    return matcher.ok && matcher.at == matcher.end;
}

// The result from a parsed line's object, with result_of's checks in
// result_of's order, so that each refusal names what result_of named.
std::optional<DumpResult> result_of_object(const Options &options, dom::object doc, std::string *error, Keep keep)
{
    auto member = [&](const char *name) {
        std::optional<Element> e = member_of(doc, name);
        if (!e) *error = std::string("no member '") + name + "'";
        return e;
    };
    auto wrong = [&](const char *name, const std::string &why) {
        *error = std::string("member '") + name + "': " + why;
        return std::nullopt;
    };
    DumpResult r;
    std::optional<Element> node = member("format_version");
    if (!node) return std::nullopt;
    gint64 format = 0;
    if (!integer(node, &format) || format != report_format)
        return wrong("format_version", "not " + std::to_string(report_format) + ", the format this build writes");
    if (!(node = member("tool"))) return std::nullopt;
    std::string tool;
    if (!is(node, Type::OBJECT) || !text_of(member_of(object_of(*node), "name"), &tool) ||
        !known_tool(tool))
        return wrong("tool", "not morvane's");
    if (!(node = member("dump"))) return std::nullopt;
    if (!text_of(node, &r.dump)) return wrong("dump", "not a text");
    std::string inner;
    if (const std::optional<Element> nested = member_of(doc, "nested"); nested && !text_of(nested, &inner))
        return wrong("nested", "not a text");
    r.key = key_of(options, r.dump, inner);
    if (const std::optional<Element> shard = member_of(doc, "shard")) {
        long k = 0, n = 0;
        if (!text_of(shard, &r.shard) || !parse_shard(r.shard, &k, &n)) return wrong("shard", "not K/N");
    }
    if (const std::optional<Element> survey = member_of(doc, "survey")) {
        const std::optional<dom::object> o =
            is(survey, Type::OBJECT) ? std::optional(object_of(*survey)) : std::nullopt;
        const std::optional<Element> run = o ? member_of(*o, "run") : std::nullopt;
        auto number = [&o](const char *name, gint64 *n) { return integer(member_of(*o, name), n); };
        const std::optional<Element> files = o ? member_of(*o, "files") : std::nullopt;
        if (!o || o->size() != (files ? 4u : 3u) || !text_of(run, &r.run) || r.run.size() != 32 ||
            r.run.find_first_not_of("0123456789abcdef") != std::string::npos || !number("position", &r.position) ||
            !number("dumps", &r.run_size) || r.position < 0 || r.position >= r.run_size)
            return wrong("survey", "not a run, a position and a count of dumps");
        if (files) {
            long k = 0, n = 1;
            if (!r.shard.empty()) parse_shard(r.shard, &k, &n);
            const auto [from, to] = files_held(static_cast<std::size_t>(r.position), static_cast<std::size_t>(n),
                                               static_cast<std::size_t>(r.run_size));
            if (!is(files, Type::ARRAY) || array_of(*files).size() != to - from)
                return wrong("survey", "its files are not those of the line's row");
            r.files.emplace();
            r.files->reserve(to - from);
            for (const Element file : array_of(*files)) {
                DumpFile f;
                if (file.type() != Type::NULL_VALUE) {
                    bool good = file.type() == Type::ARRAY;
                    if (good) {
                        const dom::array pair = array_of(file);
                        auto it = pair.begin();
                        good = pair.size() == 2 && integer(*it, &f.size) && integer(*++it, &f.mtime) && f.size >= 0;
                    }
                    if (!good) return wrong("survey", "a file not null nor its size and time");
                }
                r.files->push_back(f);
            }
        }
    }
    if (const std::optional<Element> layout = member_of(doc, "layout"); layout && !text_of(layout, &r.layout))
        return wrong("layout", "not a text");
    if (!(node = member("status"))) return std::nullopt;
    if (!text_of(node, &r.status)) return wrong("status", "not a text");
    if (!known_status(r.status)) return wrong("status", "unknown status");
    if (!(node = member("error"))) return std::nullopt;
    const bool has_error = is(node, Type::OBJECT);
    if (has_error) {
        const dom::object error_object = object_of(*node);
        const std::optional<Element> message = member_of(error_object, "message");
        if (!message || !text_of(message, &r.error)) return wrong("error", "no message");
        std::string at;
        for (const char *name : {"line", "column"}) {
            gint64 n = 0;
            if (integer(member_of(error_object, name), &n))
                at += (at.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(n);
        }
        if (!at.empty()) r.error = at + ": " + r.error;
    } else if (!is(node, Type::NULL_VALUE)) {
        return wrong("error", "neither null nor an object");
    }
    const bool failed = r.status == "does-not-load" || r.status == "prior-error";
    if (failed != has_error)
        return wrong("error", "status " + r.status + (failed ? " without an error" : " with an error"));
    if (!(node = member("summary"))) return std::nullopt;
    if (!is(node, Type::OBJECT)) return wrong("summary", "not an object");
    const dom::object summary = object_of(*node);
    auto count = [summary](const char *name) -> gint64 {
        gint64 n = 0;
        return integer(member_of(summary, name), &n) ? n : -1;
    };
    if ((r.profiles = count("profiles_written")) < 0) return wrong("summary", "no count of profiles written");
    for (const char *name : {"entries_read", "groups"})
        if (count(name) < 0) return wrong("summary", std::string("no count of ") + name);
    if (!(node = member("output"))) return std::nullopt;
    if ((r.status == "migrates") == is(node, Type::NULL_VALUE))
        return wrong("output", "status " + r.status + (r.status == "migrates" ? " without an output" : " with an output"));
    if (!is(node, Type::NULL_VALUE)) {
        std::string bytes;
        if (!text_of(node, &bytes)) return wrong("output", "not a text");
        // A JSON string is UTF-8 already, as simdjson checked; only a hex
        // member's bytes may not be.
        if (keep.digests)
            r.output = sha256_of("out:" + (is(node, Type::STRING) ? bytes : as_member(bytes)));
        else
            r.output.emplace();
        if (keep.output) r.output_text = std::move(bytes);
    }
    if (!(node = member("findings"))) return std::nullopt;
    if (!is(node, Type::ARRAY)) return wrong("findings", "not an array");
    Concerns seen;
    // Each finding must be as this survey writes it, which is said once the
    // rest is checked.
    std::string all;
    bool not_as_written = false;
    for (const Element element : array_of(*node)) {
        std::string why;
        const std::optional<Finding> f = finding_of(element, &why);
        if (!f) return wrong("findings", why);
        add_finding(&r, &seen, *f, keep);
        if (!as_written(element, *f)) not_as_written = true;
        // The finding as json-glib wrote it, which as_written makes the
        // survey's text of it: what the digest is taken of.
        if (keep.digests && !not_as_written) {
            add_value(all, element, false);
            all += '\n';
        }
    }
    for (std::size_t k = 0; k < kind_count; ++k) {
        const char *kind = kind_name(static_cast<Kind>(k));
        const gint64 n = count(kind);
        if (n != static_cast<gint64>(r.counts[k]))
            return wrong("summary", n < 0 ? std::string("no count of ") + kind + " findings"
                                          : std::string("'") + kind + "' is " + std::to_string(n) +
                                                " where the findings hold " + std::to_string(r.counts[k]));
    }
    // A line made elsewhere holds each finding as the survey writes it (a
    // severity that is its kind's, no member of another kind), so that its
    // digest is the one this run would give it.
    if (not_as_written) {
        *error = "member 'findings': a finding not as the survey writes it";
        return std::nullopt;
    }
    if (keep.digests) r.findings = sha256_of(all);
    return r;
}

// The line as the whole run writes it, from a shard's line, by json-glib as
// it was written: for a line that holds a number with a fraction, which
// add_value does not write.
void glib_whole_line(const std::string &line, const DumpResult &r, std::string *whole_line)
{
    JsonParser *parser = glib_parser();
    json_parser_load_from_data(parser, line.data(), static_cast<gssize>(line.size()), nullptr);
    JsonNode *root = json_parser_get_root(parser);
    JsonObject *doc = json_node_get_object(root);
    json_object_remove_member(doc, "shard");
    if (r.files) {
        JsonObject *survey = json_object_get_object_member(doc, "survey");
        long k = 0, n = 1;
        parse_shard(r.shard, &k, &n);
        const auto p = static_cast<std::size_t>(r.position);
        const std::size_t own = p - files_held(p, static_cast<std::size_t>(n), 0).first;
        JsonArray *files = json_object_get_array_member(survey, "files");
        JsonNode *mine = json_array_dup_element(files, static_cast<guint>(own));
        JsonArray *one = json_array_new();
        json_array_add_element(one, mine);
        json_object_set_array_member(survey, "files", one);
    }
    *whole_line = strict_json(json_text(root, false).c_str());
}

}  // namespace

std::optional<DumpResult> result_from_line(const Options &options, const std::string &line, std::string *error,
                                           Keep keep, std::string *whole_line)
{
    // A byte order mark before the line, which json-glib took, JSON lets a
    // reader take, and simdjson does not.
    std::string_view text = line;
    if (text.substr(0, 3) == "\xef\xbb\xbf") text.remove_prefix(3);
    Element root;
    if (const simdjson::error_code code = simd_parser().parse(text.data(), text.size()).get(root)) {
        // Refused as the json-glib reader refused it: what plain_line finds
        // first, then json-glib's message, with its place in the line.
        // json-glib took some that are not JSON (comments, single quotes,
        // hex numbers, raw tabs, a second document after the first); they
        // are refused here.
        if (!plain_line(line, error)) return std::nullopt;
        // json-glib's parser recurses for each level: so deep a text would
        // overflow the stack, where simdjson says so.
        if (code == simdjson::DEPTH_ERROR || nesting(text) > simd_parser().max_depth()) {
            *error = std::string("not JSON: ") + simdjson::error_message(simdjson::DEPTH_ERROR);
            return std::nullopt;
        }
        JsonParser *parser = glib_parser();
        GError *raw = nullptr;
        if (!json_parser_load_from_data(parser, line.data(), static_cast<gssize>(line.size()), &raw)) {
            *error = std::string("not JSON: ") + (raw ? raw->message : "unreadable");
            if (raw) g_error_free(raw);
            return std::nullopt;
        }
        JsonNode *glib_root = json_parser_get_root(parser);
        if (!glib_root || !JSON_NODE_HOLDS_OBJECT(glib_root))
            *error = "not a JSON object";
        else
            *error = std::string("not JSON: ") + simdjson::error_message(code);
        return std::nullopt;
    }
    bool fraction = false;
    if (suspect(root, &fraction) && !plain_line(line, error)) return std::nullopt;
    if (root.type() != Type::OBJECT) {
        *error = "not a JSON object";
        return std::nullopt;
    }
    const dom::object doc = object_of(root);
    std::optional<DumpResult> r = result_of_object(options, doc, error, keep);
    if (r && whole_line) {
        if (!member_of(doc, "shard")) {
            *whole_line = line;
        } else if (fraction) {
            glib_whole_line(line, *r, whole_line);
        } else {
            // Written again as json-glib wrote it, without the member that
            // names the shard, and with the files of its row cut to its own
            // dump's, which is all the whole run's line holds.
            std::string &out = *whole_line;
            out.clear();
            out.reserve(line.size());
            std::size_t own = 0;
            if (r->files) {
                long k = 0, n = 1;
                parse_shard(r->shard, &k, &n);
                const auto p = static_cast<std::size_t>(r->position);
                own = p - files_held(p, static_cast<std::size_t>(n), 0).first;
            }
            out += '{';
            bool first = true;
            for (const dom::key_value_pair m : doc) {
                if (m.key == "shard") continue;
                if (!first) out += ',';
                first = false;
                add_string(out, m.key, true);
                out += ':';
                if (m.key != "survey" || !r->files) {
                    add_value(out, m.value, true);
                    continue;
                }
                out += '{';
                bool first_in = true;
                for (const dom::key_value_pair s : object_of(m.value)) {
                    if (!first_in) out += ',';
                    first_in = false;
                    add_string(out, s.key, true);
                    out += ':';
                    if (s.key != "files") {
                        add_value(out, s.value, true);
                        continue;
                    }
                    out += '[';
                    std::size_t i = 0;
                    for (const Element file : array_of(s.value))
                        if (i++ == own) add_value(out, file, true);
                    out += ']';
                }
                out += '}';
            }
            out += '}';
        }
    }
    return r;
}

}  // namespace morvane::survey
