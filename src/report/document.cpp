// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// A report as a JSON document (format 2), and a finding read back from one.

#include "kinds.h"

#include "json_writer.h"

#include "glib_ptr.h"
#include "quarnparser.h"

#include <dlfcn.h>
#include <json-glib/json-glib.h>

#include <climits>
#include <cstdlib>
#include <array>
#include <cstring>
#include <string_view>

namespace morvane::report {

// The address of quarnparser_new leads the dynamic linker back to the file it was mapped from, so
// the path is that of the library this process really runs with. When the lookup fails, the
// Library goes back as constructed.
Library loaded_library()
{
    Library library;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&quarnparser_new), &info) && info.dli_fname) {
        library.path = info.dli_fname;
        // The installed file's name carries its version: libquarnparser.so.0.1.0.
        char real[PATH_MAX];
        // The loader often knows the library by a symbolic link with a shorter name, so links are
        // followed before the name is read. A path that does not resolve still leaves library.path
        // set, just without a version.
        if (realpath(info.dli_fname, real)) {
            const char *base = std::strrchr(real, '/');
            base = base ? base + 1 : real;
            constexpr char stem[] = "libquarnparser.so.";
            // A second dot is asked for, as a lone number is no full version:
            // libquarnparser.so.0.1.0 gives 0.1.0, while libquarnparser.so.0 gives none.
            if (std::strncmp(base, stem, sizeof stem - 1) == 0 && std::strchr(base + sizeof stem - 1, '.'))
                library.version = base + sizeof stem - 1;
        }
    }
    return library;
}

// Appends two lowercase digits for each byte of text and leaves what out already holds. The text
// must not be a view into out, because the resize may move that buffer before the bytes are read.
void append_hex(std::string &out, std::string_view text)
{
    // Each byte's two digits at once: an output that is not UTF-8 goes into
    // every line of its dump this way.
    static constexpr auto pairs = [] {
        constexpr char digits[] = "0123456789abcdef";
        std::array<char, 512> table{};
        // Byte b has its digits at 2 * b and 2 * b + 1: 0xe9 is 233, so 'e' (233 >> 4 is 14) goes
        // to 466 and '9' (233 & 15) to 467.
        for (int b = 0; b < 256; ++b) {
            table[2 * b] = digits[b >> 4];
            table[2 * b + 1] = digits[b & 15];
        }
        return table;
    }();
    const std::size_t start = out.size();
    out.resize(start + 2 * text.size());
    char *p = out.data() + start;
    // The bytes are taken as unsigned char because a plain char may be signed: 0xe9 would then be
    // -23 and index before the table.
    for (const unsigned char byte : text) {
        std::memcpy(p, &pairs[2 * byte], 2);
        p += 2;
    }
}

std::string hex_of(std::string_view text)
{
    std::string hex;
    append_hex(hex, text);
    return hex;
}

// A JSON string holds only Unicode, so other bytes go as their hex.
void add_text(JsonBuilder *builder, const std::string &text)
{
    // With a length given, g_utf8_validate also refuses a NUL byte, so a text that holds one goes
    // as hex and the c_str() below never cuts a string short.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        json_builder_add_string_value(builder, text.c_str());
        return;
    }
    json_builder_begin_object(builder);
    json_builder_set_member_name(builder, "hex");
    json_builder_add_string_value(builder, hex_of(text).c_str());
    json_builder_end_object(builder);
}

namespace {

// One generator for each thread, made once: every GObject made or changed
// takes a lock that all threads share, which would serialise a survey's
// threads.
struct JsonTools {
    JsonGenerator *generator = json_generator_new();
    ~JsonTools() { g_object_unref(generator); }
};

JsonTools &json_tools()
{
    // Made at a thread's first call and destroyed when that thread ends, so the reference must not
    // be handed to another thread.
    thread_local JsonTools tools;
    return tools;
}

// The member is written even without a text, as null, so that a reader can tell an absent text
// from an empty one.
void optional_text(JsonWriter &w, const char *name, const std::optional<std::string_view> &text)
{
    w.name(name);
    if (text)
        w.text(*text);
    else
        w.null();
}

void texts(JsonWriter &w, const char *name, const std::vector<std::string> &texts)
{
    w.name(name);
    w.begin_array();
    for (const std::string &text : texts) w.text(text);
    w.end_array();
}

// Writes each member visited.
struct MemberWriter : Members {
    explicit MemberWriter(JsonWriter &w) : w(w) {}
    void text(const char *name, std::string &text) override
    {
        w.name(name);
        w.text(text);
    }
    // The qualified name reaches the free function above, which this member's own name would
    // otherwise hide.
    void texts(const char *name, std::vector<std::string> &list) override { report::texts(w, name, list); }
    void pairs(const char *name, std::vector<std::pair<std::string, std::string>> &pairs) override
    {
        w.name(name);
        w.begin_array();
        for (const auto &[key, text] : pairs) {
            w.begin_array();
            w.text(key);
            w.text(text);
            w.end_array();
        }
        w.end_array();
    }
    void number(const char *name, std::size_t &n) override
    {
        w.name(name);
        w.number(static_cast<std::int64_t>(n));
    }
    void flag(const char *name, bool &flag) override
    {
        w.name(name);
        w.boolean(flag);
    }
    JsonWriter &w;
};

// The result is a view into text, not a copy, so text has to outlive its use.
std::optional<std::string_view> unless_empty(const std::string &text)
{
    return text.empty() ? std::nullopt : std::optional<std::string_view>(text);
}

}  // namespace

// Kind, severity, group and key are written for every finding, and then the members that the kinds
// table visits for this kind. finding_from_json goes through the same visit with a MemberReader,
// so a member added there is both written and read back. The severity follows from the kind and is
// not read back.
void write_finding(JsonWriter &w, const Finding &f)
{
    w.begin_object();
    w.name("kind");
    w.string(kind_name(f.kind));
    w.name("severity");
    w.string(severity_name(severity_of(f.kind)));
    optional_text(w, "group", f.group);
    optional_text(w, "key", f.key);
    MemberWriter writer(w);
    // The writer only reads; the visit is one for writing and reading.
    kinds[index_of(f.kind)].members(writer, const_cast<Finding &>(f));
    w.end_object();
}

std::string strict_json(const char *generated)
{
    // json-glib (1.6 at least) escapes every control character in a string
    // but 0x1f, which it writes raw and which JSON forbids. Outside strings
    // the document holds no such byte, so each one is inside a string.
    std::string document;
    for (const char *c = generated;;) {
        const char *unit_separator = std::strchr(c, '\x1f');
        if (!unit_separator) {
            document += c;
            break;
        }
        document.append(c, static_cast<std::size_t>(unit_separator - c));
        document += "\\u001f";
        c = unit_separator + 1;
    }
    return document;
}

std::string json_text(JsonNode *node, bool pretty)
{
    JsonGenerator *generator = json_tools().generator;
    json_generator_set_root(generator, node);
    // Setting a property changes the GObject, which is the locking that the one generator per
    // thread is there to avoid, so it is set only when it differs from the last call's.
    if (json_generator_get_pretty(generator) != pretty) json_generator_set_pretty(generator, pretty);
    GCharPtr text(json_generator_to_data(generator, nullptr));
    // The generator lives on after this call; with the root left in place it would hold on to this
    // document until the thread's next one.
    json_generator_set_root(generator, nullptr);
    return text ? text.get() : "";
}

// Writes members into an object that the caller has begun and must end, as to_json does. The
// result is false when there is no output, and otherwise whatever writing the output's text
// returned.
bool write_document(JsonWriter &w, const Report &report, const std::vector<std::pair<std::string, std::string>> &extra)
{
    w.name("format_version");
    w.number(report_format);
    w.name("tool");
    w.begin_object();
    w.name("name");
    w.string("morvane");
    w.name("version");
    w.text(MORVANE_VERSION);
    w.end_object();
    // Once per process: dladdr takes the loader's lock, which every thread
    // of a survey would queue for.
    static const Library library = loaded_library();
    w.name("library");
    w.begin_object();
    w.name("path");
    w.text(library.path);
    optional_text(w, "version", library.version);
    w.end_object();
    w.name("prior");
    w.text(report.prior);
    // The caller's names should differ from the ones written here, since JSON leaves open what a
    // repeated name means.
    for (const auto &[name, text] : extra) {
        w.name(name);
        w.text(text);
    }
    optional_text(w, "file", unless_empty(report.file));
    w.name("status");
    w.string(status_name(report.status));

    w.name("error");
    if (report.status == Status::does_not_load || report.status == Status::prior_error) {
        w.begin_object();
        w.name("message");
        w.text(report.error);
        w.name("line");
        if (report.line)
            w.number(*report.line);
        else
            w.null();
        w.name("column");
        if (report.column)
            w.number(*report.column);
        else
            w.null();
        w.end_object();
    } else {
        w.null();
    }
    optional_text(w, "hint", unless_empty(report.hint));

    // Both lists are there for every status and stay empty unless the prior migrates, so a reader
    // need not test for them.
    const bool migrates = report.status == Status::migrates;
    w.name("files");
    w.begin_object();
    w.name("written");
    w.begin_array();
    if (migrates) w.string(output_config);
    w.end_array();
    w.name("removed");
    w.begin_array();
    if (migrates)
        for (const char *removed : vostel_configs) w.string(removed);
    w.end_array();
    w.end_object();

    w.name("findings");
    w.begin_array();
    for (const Finding &f : report.findings) write_finding(w, f);
    w.end_array();

    w.name("summary");
    w.begin_object();
    w.name("entries_read");
    w.number(static_cast<std::int64_t>(report.entries_read));
    w.name("groups");
    w.number(static_cast<std::int64_t>(report.groups));
    w.name("profiles_written");
    w.number(static_cast<std::int64_t>(report.profiles_written));
    // A kind without findings is written too, with its 0. The counts were filled by index_of, so
    // kinds has to stay in that same order for each name to meet its own number.
    for (std::size_t k = 0; k < kind_count; ++k) {
        w.name(kinds[k].name);
        w.number(static_cast<std::int64_t>(report.counts[k]));
    }
    w.end_object();
    w.name("output");
    // Null means that no conversion succeeded. A conversion that leaves no profile still has an
    // output, if an empty one, and goes on to the line below.
    if (!report.output) {
        w.null();
        return false;
    }
    // Passes on what check_output already found out about the encoding.
    return w.text(report.output_text(), report.output_utf8);
}

std::string to_json(const Report &report, const std::vector<std::pair<std::string, std::string>> &extra,
                    bool pretty)
{
    std::string text;
    // An estimate that spares most of the regrowing: the output, 1 KiB for the frame and another
    // for every four findings. Ten findings reserve 1024 * (1 + 2) = 3072 bytes beyond the output.
    // A longer document still grows as needed.
    text.reserve(report.output_size + 1024 * (1 + report.findings.size() / 4));
    JsonWriter w(&text, pretty);
    w.begin_object();
    write_document(w, report, extra);
    w.end_object();
    text += '\n';
    return text;
}

// The inverse of add_text: takes a string, or an object whose one member is "hex". A null node is
// refused like a wrong type, so a member lookup can be passed in directly. Each refusal comes
// before bytes is touched, so it keeps its old content then.
bool text_from_json(JsonNode *node, std::string *bytes)
{
    if (!node) return false;
    if (JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == G_TYPE_STRING) {
        *bytes = json_node_get_string(node);
        return true;
    }
    if (!JSON_NODE_HOLDS_OBJECT(node)) return false;
    JsonObject *o = json_node_get_object(node);
    JsonNode *hex = json_object_get_member(o, "hex");
    if (json_object_get_size(o) != 1 || !hex || !JSON_NODE_HOLDS_VALUE(hex) ||
        json_node_get_value_type(hex) != G_TYPE_STRING)
        return false;
    const std::string_view digits = json_node_get_string(hex);
    // Accepts just what append_hex writes, so capital digits are refused. The arithmetic below
    // depends on this check: "e9" becomes 14 * 16 + 9 = 233, the byte 0xe9. No digits at all give
    // an empty text.
    if (digits.size() % 2 != 0 || digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
    bytes->clear();
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes->push_back(static_cast<char>(value(digits[i]) * 16 + value(digits[i + 1])));
    return true;
}

namespace {

// Reads each member visited from a finding's object; the first one missing
// or of the wrong type is named in bad.
struct MemberReader : Members {
    // Reading goes on after a bad member, and bad keeps the first name, so one look at it after
    // the visit is enough. The fields may be half filled by then, and finding_from_json drops such
    // a finding.
    explicit MemberReader(JsonObject *object) : object(object) {}
    JsonNode *get(const char *name)
    {
        JsonNode *node = json_object_get_member(object, name);
        if (!node && bad.empty()) bad = name;
        return node;
    }
    void wrong(const char *name)
    {
        if (bad.empty()) bad = name;
    }
    void text(const char *name, std::string &text) override
    {
        if (!text_from_json(get(name), &text)) wrong(name);
    }
    // Returns null once the name is noted as bad; the loops of texts and pairs test for that and
    // then read nothing.
    JsonArray *array(const char *name)
    {
        JsonNode *node = get(name);
        if (node && JSON_NODE_HOLDS_ARRAY(node)) return json_node_get_array(node);
        wrong(name);
        return nullptr;
    }
    void texts(const char *name, std::vector<std::string> &texts) override
    {
        JsonArray *a = array(name);
        for (guint i = 0; a && i < json_array_get_length(a); ++i)
            if (!text_from_json(json_array_get_element(a, i), &texts.emplace_back())) wrong(name);
    }
    void pairs(const char *name, std::vector<std::pair<std::string, std::string>> &pairs) override
    {
        JsonArray *a = array(name);
        for (guint i = 0; a && i < json_array_get_length(a); ++i) {
            JsonNode *pair = json_array_get_element(a, i);
            JsonArray *two = JSON_NODE_HOLDS_ARRAY(pair) ? json_node_get_array(pair) : nullptr;
            // The pair is added before it is checked, so that the two texts are read straight into
            // place; a malformed one leaves an empty or half-read entry in a finding that is
            // refused anyway.
            auto &[key, text] = pairs.emplace_back();
            if (!two || json_array_get_length(two) != 2 || !text_from_json(json_array_get_element(two, 0), &key) ||
                !text_from_json(json_array_get_element(two, 1), &text))
                wrong(name);
        }
    }
    void number(const char *name, std::size_t &n) override
    {
        JsonNode *node = get(name);
        // A negative number would turn into a huge std::size_t, and 3.0 is a double to json-glib,
        // so both are refused.
        if (node && JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == G_TYPE_INT64 &&
            json_node_get_int(node) >= 0)
            n = static_cast<std::size_t>(json_node_get_int(node));
        else
            wrong(name);
    }
    void flag(const char *name, bool &flag) override
    {
        JsonNode *node = get(name);
        if (node && JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == G_TYPE_BOOLEAN)
            flag = json_node_get_boolean(node);
        else
            wrong(name);
    }
    JsonObject *object;
    std::string bad;
};

}  // namespace

// Gives a finding only when every member its kind needs is valid; otherwise why says what was
// wrong. The kind is read first because it decides which members to visit.
std::optional<Finding> finding_from_json(JsonNode *node, std::string *why)
{
    if (!node || !JSON_NODE_HOLDS_OBJECT(node)) {
        *why = "a finding that is not an object";
        return std::nullopt;
    }
    JsonObject *object = json_node_get_object(node);
    std::string name;
    const std::optional<Kind> kind =
        text_from_json(json_object_get_member(object, "kind"), &name) ? kind_named(name) : std::nullopt;
    if (!kind) {
        *why = "a finding of no known kind";
        return std::nullopt;
    }
    Finding f;
    f.kind = *kind;
    for (auto [member_name, member] : {std::pair{"group", &f.group}, std::pair{"key", &f.key}}) {
        JsonNode *n = json_object_get_member(object, member_name);
        std::string text;
        // Null leaves the optional unset, the way write_finding writes an absent one. A member
        // that is missing altogether is not the same: its null pointer fails in text_from_json
        // below.
        if (n && JSON_NODE_HOLDS_NULL(n)) continue;
        if (!text_from_json(n, &text)) {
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

// Goes through the same write_finding as the whole document, so a finding's text has the same
// members in both.
std::string finding_text(const Finding &f)
{
    std::string text;
    JsonWriter w(&text, false, true);
    write_finding(w, f);
    return text;
}

// The texts keep the order of report.findings: the i-th text belongs to the i-th finding.
std::vector<std::string> finding_texts(const Report &report)
{
    std::vector<std::string> texts;
    for (const Finding &f : report.findings) texts.push_back(finding_text(f));
    return texts;
}

}  // namespace morvane::report
