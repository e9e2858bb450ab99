// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// A report as a JSON document (format 2), and a finding read back from one.

#include "kinds.h"

#include "glib_ptr.h"
#include "quarnparser.h"

#include <dlfcn.h>
#include <json-glib/json-glib.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace morvane::report {

// Writes a report as a JSON document and reads a finding back from its JSON object. to_json_node
// fills a builder from the report, json_text turns the finished node into text, and to_json passes
// that text through strict_json. A finding's own members are not spelled out here: MemberWriter
// and MemberReader are both handed to the members function of its row in the kinds table, so
// writing and reading follow one declaration. The builder is shared within a thread, so
// to_json_node and finding_text reset it before they start and again once they have taken the
// root.
Library loaded_library()
{
    Library library;
    Dl_info info{};
    // The address of a library function leads to the object that holds it. If dladdr fails, the
    // path stays empty and the version unset.
    if (dladdr(reinterpret_cast<void *>(&quarnparser_new), &info) && info.dli_fname) {
        library.path = info.dli_fname;
        // The installed file's name carries its version: libquarnparser.so.0.1.0.
        char real[PATH_MAX];
        // The loader may know the library by a link's name, which lacks the full version, so the
        // links are resolved before the name is looked at.
        if (realpath(info.dli_fname, real)) {
            const char *base = std::strrchr(real, '/');
            base = base ? base + 1 : real;
            constexpr char stem[] = "libquarnparser.so.";
            // sizeof counts the closing null, so the stem is 18 characters long. What follows is
            // taken as a version only if it holds a dot: libquarnparser.so.0.1.0 gives 0.1.0,
            // while libquarnparser.so.0 leaves the version unset.
            if (std::strncmp(base, stem, sizeof stem - 1) == 0 && std::strchr(base + sizeof stem - 1, '.'))
                library.version = base + sizeof stem - 1;
        }
    }
    return library;
}

// Two lowercase digits for each byte, high half first, so the bytes 0xff 0x0a become ff0a.
// text_from_json accepts no uppercase digits, so the two must change together.
std::string hex_of(std::string_view text)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * text.size());
    // The byte has to be unsigned: a negative char shifted right would index before the start of
    // digits.
    for (const unsigned char byte : text) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// A JSON string holds only Unicode, so other bytes go as their hex.
void add_text(JsonBuilder *builder, const std::string &text)
{
    // With an explicit length, a null byte inside the text also fails the check. Such a text goes
    // out as hex, so the c_str() below cannot cut one short.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        json_builder_add_string_value(builder, text.c_str());
        return;
    }
    // An object with this single member is the form text_from_json takes for bytes; a second
    // member would make it refuse the text.
    json_builder_begin_object(builder);
    json_builder_set_member_name(builder, "hex");
    json_builder_add_string_value(builder, hex_of(text).c_str());
    json_builder_end_object(builder);
}

namespace {

// One builder and one generator for each thread, made once and reset for
// each document: every GObject made or changed takes a lock that all
// threads share, which would serialise a survey's threads.
struct JsonTools {
    JsonBuilder *builder = json_builder_new();
    JsonGenerator *generator = json_generator_new();
    ~JsonTools()
    {
        g_object_unref(generator);
        g_object_unref(builder);
    }
};

// The tools are made on a thread's first call and released when that thread ends, so the reference
// must not be passed to another thread.
JsonTools &json_tools()
{
    thread_local JsonTools tools;
    return tools;
}

void member(JsonBuilder *builder, const char *name) { json_builder_set_member_name(builder, name); }

void add_text_member(JsonBuilder *builder, const char *name, const std::string &text)
{
    member(builder, name);
    add_text(builder, text);
}

// An unset text is written as null, not left out: finding_from_json refuses a finding whose group
// or key is missing altogether.
void add_optional_text(JsonBuilder *builder, const char *name, const std::optional<std::string> &text)
{
    member(builder, name);
    if (text)
        add_text(builder, *text);
    else
        json_builder_add_null_value(builder);
}

void add_number(JsonBuilder *builder, const char *name, std::size_t n)
{
    member(builder, name);
    json_builder_add_int_value(builder, static_cast<gint64>(n));
}

void add_texts(JsonBuilder *builder, const char *name, const std::vector<std::string> &texts)
{
    member(builder, name);
    json_builder_begin_array(builder);
    for (const std::string &text : texts) add_text(builder, text);
    json_builder_end_array(builder);
}

// Writes each member visited to a builder.
struct MemberWriter : Members {
    explicit MemberWriter(JsonBuilder *builder) : builder(builder) {}
    void text(const char *name, std::string &text) override { add_text_member(builder, name, text); }
    void texts(const char *name, std::vector<std::string> &texts) override { add_texts(builder, name, texts); }
    void pairs(const char *name, std::vector<std::pair<std::string, std::string>> &pairs) override
    {
        member(builder, name);
        json_builder_begin_array(builder);
        // Each pair is an array of two, not a member of an object. That keeps the order and any
        // repeated key, and lets a key that is not UTF-8 be written as hex.
        for (const auto &[key, text] : pairs) {
            json_builder_begin_array(builder);
            add_text(builder, key);
            add_text(builder, text);
            json_builder_end_array(builder);
        }
        json_builder_end_array(builder);
    }
    void number(const char *name, std::size_t &n) override { add_number(builder, name, n); }
    void flag(const char *name, bool &flag) override
    {
        member(builder, name);
        json_builder_add_boolean_value(builder, flag);
    }
    JsonBuilder *builder;
};

void add_finding(JsonBuilder *builder, const Finding &f)
{
    json_builder_begin_object(builder);
    member(builder, "kind");
    json_builder_add_string_value(builder, kind_name(f.kind));
    member(builder, "severity");
    // The severity is written for readers of the document only. finding_from_json does not look at
    // it, since the kind decides it.
    json_builder_add_string_value(builder, severity_name(severity_of(f.kind)));
    add_optional_text(builder, "group", f.group);
    add_optional_text(builder, "key", f.key);
    MemberWriter writer(builder);
    // The writer only reads; the visit is one for writing and reading.
    kinds[index_of(f.kind)].members(writer, const_cast<Finding &>(f));
    json_builder_end_object(builder);
}

}  // namespace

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
    // The property is set only when it changes, since changing a GObject takes the shared lock
    // that the per-thread tools are there to avoid.
    if (json_generator_get_pretty(generator) != pretty) json_generator_set_pretty(generator, pretty);
    GCharPtr text(json_generator_to_data(generator, nullptr));
    // The generator lives as long as its thread, so its root is cleared to keep it from holding on
    // to this document until the next one.
    json_generator_set_root(generator, nullptr);
    return text ? text.get() : "";
}

// The caller owns the node returned and releases it with json_node_unref, as to_json does.
JsonNode *to_json_node(const Report &report, const std::vector<std::pair<std::string, std::string>> &extra)
{
    JsonBuilder *builder = json_tools().builder;
    json_builder_reset(builder);
    json_builder_begin_object(builder);
    add_number(builder, "format_version", report_format);
    member(builder, "tool");
    json_builder_begin_object(builder);
    add_text_member(builder, "name", "morvane");
    add_text_member(builder, "version", MORVANE_VERSION);
    json_builder_end_object(builder);
    // Once per process: dladdr takes the loader's lock, which every thread
    // of a survey would queue for.
    static const Library library = loaded_library();
    member(builder, "library");
    json_builder_begin_object(builder);
    add_text_member(builder, "path", library.path);
    add_optional_text(builder, "version", library.version);
    json_builder_end_object(builder);
    add_text_member(builder, "prior", report.prior);
    // The caller's extra texts become members of the top-level object, between prior and file.
    for (const auto &[name, text] : extra) add_text_member(builder, name.c_str(), text);
    add_optional_text(builder, "file", report.file.empty() ? std::nullopt : std::optional(report.file));
    add_text_member(builder, "status", status_name(report.status));

    member(builder, "error");
    // The error is an object for these two statuses and null for the others. Within it, line and
    // column are each null when unknown.
    if (report.status == Status::does_not_load || report.status == Status::prior_error) {
        json_builder_begin_object(builder);
        add_text_member(builder, "message", report.error);
        member(builder, "line");
        if (report.line)
            json_builder_add_int_value(builder, *report.line);
        else
            json_builder_add_null_value(builder);
        member(builder, "column");
        if (report.column)
            json_builder_add_int_value(builder, *report.column);
        else
            json_builder_add_null_value(builder);
        json_builder_end_object(builder);
    } else {
        json_builder_add_null_value(builder);
    }
    add_optional_text(builder, "hint", report.hint.empty() ? std::nullopt : std::optional(report.hint));

    // Only a migration touches files. Otherwise both lists are written empty, so a reader finds
    // the same members whatever the status.
    const bool migrates = report.status == Status::migrates;
    member(builder, "files");
    json_builder_begin_object(builder);
    add_texts(builder, "written", migrates ? std::vector<std::string>{output_config} : std::vector<std::string>{});
    add_texts(builder, "removed",
              migrates ? std::vector<std::string>(std::begin(vostel_configs), std::end(vostel_configs))
                       : std::vector<std::string>{});
    json_builder_end_object(builder);

    member(builder, "findings");
    json_builder_begin_array(builder);
    for (const Finding &f : report.findings) add_finding(builder, f);
    json_builder_end_array(builder);

    member(builder, "summary");
    json_builder_begin_object(builder);
    add_number(builder, "entries_read", report.entries_read);
    add_number(builder, "groups", report.groups);
    add_number(builder, "profiles_written", report.profiles_written);
    // Each kind gets a member here, even with a count of zero. counts and kinds share one index,
    // the value of Kind.
    for (std::size_t k = 0; k < kind_count; ++k) add_number(builder, kinds[k].name, report.counts[k]);
    json_builder_end_object(builder);
    add_optional_text(builder, "output",
                      report.output ? std::optional<std::string>(report.output_text()) : std::nullopt);
    json_builder_end_object(builder);

    // The root is taken before the reset, which clears the builder's own state and leaves the
    // returned node valid.
    JsonNode *root = json_builder_get_root(builder);
    json_builder_reset(builder);
    return root;
}

std::string to_json(const Report &report, const std::vector<std::pair<std::string, std::string>> &extra,
                    bool pretty)
{
    JsonNode *root = to_json_node(report, extra);
    const std::string text = json_text(root, pretty);
    json_node_unref(root);
    return strict_json(text.c_str()) + "\n";
}

// The reverse of add_text: takes a JSON string, or an object holding nothing but a hex string. A
// null node is refused, so callers can pass a lookup's result straight in. When it returns false,
// bytes is left as it was.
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
    // The digits must come in pairs and in lowercase. An empty string passes and gives an empty
    // text.
    if (digits.size() % 2 != 0 || digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
    bytes->clear();
    // This relies on the check above, which leaves only 0-9 and a-f. For 4f, the values 4 and 15
    // give 4 * 16 + 15 = 79.
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes->push_back(static_cast<char>(value(digits[i]) * 16 + value(digits[i + 1])));
    return true;
}

namespace {

// Reads each member visited from a finding's object; the first one missing
// or of the wrong type is named in bad.
struct MemberReader : Members {
    explicit MemberReader(JsonObject *object) : object(object) {}
    // Returns null for a missing member and notes its name. Callers then call wrong() as well,
    // which changes nothing because bad keeps the first name it was given.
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
    // Null means missing or not an array, and is already noted in bad. The loops over the result
    // test for it, so they do not run at all.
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
        // The slot is added before its element is read, so a bad element leaves an empty text
        // behind. finding_from_json returns nothing once bad is set, so such a half-read finding
        // is not handed out.
        for (guint i = 0; a && i < json_array_get_length(a); ++i)
            if (!text_from_json(json_array_get_element(a, i), &texts.emplace_back())) wrong(name);
    }
    void pairs(const char *name, std::vector<std::pair<std::string, std::string>> &pairs) override
    {
        JsonArray *a = array(name);
        for (guint i = 0; a && i < json_array_get_length(a); ++i) {
            JsonNode *pair = json_array_get_element(a, i);
            JsonArray *two = JSON_NODE_HOLDS_ARRAY(pair) ? json_node_get_array(pair) : nullptr;
            auto &[key, text] = pairs.emplace_back();
            // The length is tested before elements 0 and 1 are fetched, and a pair that is no
            // array stops at the first test.
            if (!two || json_array_get_length(two) != 2 || !text_from_json(json_array_get_element(two, 0), &key) ||
                !text_from_json(json_array_get_element(two, 1), &text))
                wrong(name);
        }
    }
    void number(const char *name, std::size_t &n) override
    {
        JsonNode *node = get(name);
        // Only a JSON integer will do: 3.0 is held as a double and refused. So is -1, which the
        // cast would turn into a huge size.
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
    // Borrowed from the node being read, which must outlive the reader.
    JsonObject *object;
    std::string bad;
};

}  // namespace

// Returns nothing and sets why to a phrase naming the first problem. Members the kind does not
// declare are ignored.
std::optional<Finding> finding_from_json(JsonNode *node, std::string *why)
{
    if (!node || !JSON_NODE_HOLDS_OBJECT(node)) {
        *why = "a finding that is not an object";
        return std::nullopt;
    }
    JsonObject *object = json_node_get_object(node);
    std::string name;
    // The kind is read first because it picks the table row that says which other members to
    // expect.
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
        // A null leaves the optional unset. A missing member is a null pointer instead, which
        // text_from_json refuses below.
        if (n && JSON_NODE_HOLDS_NULL(n)) continue;
        if (!text_from_json(n, &text)) {
            *why = std::string("a finding's '") + member_name + "' is neither a text nor null";
            return std::nullopt;
        }
        *member = std::move(text);
    }
    MemberReader reader(object);
    // All the declared members are visited even after one fails; the result is judged only
    // afterwards.
    kinds[index_of(f.kind)].members(reader, f);
    if (!reader.bad.empty()) {
        *why = "a " + name + " finding without a valid '" + reader.bad + "'";
        return std::nullopt;
    }
    return f;
}

// One finding as compact JSON, without the newline that to_json adds. It uses the same builder as
// to_json_node, so it must not be called while that one is filling it.
std::string finding_text(const Finding &f)
{
    JsonBuilder *builder = json_tools().builder;
    json_builder_reset(builder);
    add_finding(builder, f);
    JsonNode *root = json_builder_get_root(builder);
    std::string text = json_text(root, false);
    json_node_unref(root);
    json_builder_reset(builder);
    return text;
}

std::vector<std::string> finding_texts(const Report &report)
{
    std::vector<std::string> texts;
    for (const Finding &f : report.findings) texts.push_back(finding_text(f));
    return texts;
}

}  // namespace morvane::report
