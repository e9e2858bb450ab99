// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// A dump's result, read from its JSON line and from nothing else: a run
// reads the tree its line is written from, a merge or a baseline the line's
// text, by the same code.

#include "result.h"

#include "dump.h"
#include "options.h"

#include "glib_ptr.h"

#include <json-glib/json-glib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <unordered_set>

namespace morvane::survey {

using namespace report;

namespace {

// One parser for each thread, made once: every GObject made takes a lock
// that all threads share.
JsonParser *thread_parser()
{
    struct Holder {
        JsonParser *parser = json_parser_new();
        ~Holder() { g_object_unref(parser); }
    };
    thread_local Holder holder;
    return holder.parser;
}

Digest digest(const std::string &text)
{
    GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar *>(text.data()), static_cast<gssize>(text.size()));
    Digest d{};
    gsize size = d.size();
    g_checksum_get_digest(sum, d.data(), &size);
    g_checksum_free(sum);
    return d;
}

// The largest integer a line may hold: what a double, and so any JSON
// reader, holds exactly.
constexpr gint64 max_number = (gint64(1) << 53) - 1;

// What json-glib lets pass and a survey line must not hold: a member given
// twice in one object (json-glib keeps the last copy), a NUL in a text
// (json-glib's strings end there), and a number beyond max_number. The
// parser judges the rest of the text.
bool plain_text(std::string_view s, std::string *why)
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

// The names of the tools that write these lines: morvane's report layer
// names itself, and the front ends are named too.
bool known_tool(const std::string &name)
{
    return name == "morvane" || name == "morvane-preview" || name == "morvane-survey";
}

bool known_status(const std::string &status)
{
    for (const char *s : statuses)
        if (status == s) return true;
    return false;
}

}  // namespace

std::string digest_text(const Digest &digest)
{
    return hex_of(std::string_view(reinterpret_cast<const char *>(digest.data()), digest.size()));
}

const char *level_name(Level level)
{
    switch (level) {
    case Level::loss: return "loss";
    case Level::warning: return "warning";
    case Level::info: return "info";
    case Level::none: break;
    }
    return "none";
}

std::size_t DumpResult::of_severity(Severity severity) const
{
    std::size_t n = 0;
    for (std::size_t k = 0; k < kind_count; ++k)
        if (severity_of(static_cast<Kind>(k)) == severity) n += counts[k];
    return n;
}

Level DumpResult::level() const
{
    // As the gate's loss takes it: a dump nobody can judge may lose all.
    if (losses() || status == "does-not-load" || unjudged()) return Level::loss;
    if (warnings()) return Level::warning;
    return n_findings ? Level::info : Level::none;
}

std::string as_member(const std::string &text)
{
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    return "hex:" + hex_of(text);
}

std::optional<DumpResult> result_of(const Options &options, JsonObject *doc, std::string *error, Keep keep)
{
    auto member = [&](const char *name) -> JsonNode * {
        JsonNode *node = json_object_get_member(doc, name);
        if (!node) *error = std::string("no member '") + name + "'";
        return node;
    };
    auto wrong = [&](const char *name, const std::string &why) {
        *error = std::string("member '") + name + "': " + why;
        return std::nullopt;
    };
    DumpResult r;
    // A line of another format, or of another tool, is said to be one first.
    JsonNode *node = member("format_version");
    if (!node) return std::nullopt;
    if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_INT64 ||
        json_node_get_int(node) != report_format)
        return wrong("format_version", "not " + std::to_string(report_format) + ", the format this build writes");
    if (!(node = member("tool"))) return std::nullopt;
    std::string tool;
    if (!JSON_NODE_HOLDS_OBJECT(node) ||
        !text_from_json(json_object_get_member(json_node_get_object(node), "name"), &tool) || !known_tool(tool))
        return wrong("tool", "not morvane's");
    if (!(node = member("dump"))) return std::nullopt;
    if (!text_from_json(node, &r.dump)) return wrong("dump", "not a text");
    // By this run's rule, whatever rule made the line, so that both sides of
    // a comparison agree.
    std::string inner;
    if (JsonNode *nested = json_object_get_member(doc, "nested"); nested && !text_from_json(nested, &inner))
        return wrong("nested", "not a text");
    r.key = key_of(options, r.dump, inner);
    if (JsonNode *shard = json_object_get_member(doc, "shard")) {
        long k = 0, n = 0;
        if (!text_from_json(shard, &r.shard) || !parse_shard(r.shard, &k, &n)) return wrong("shard", "not K/N");
    }
    // Lines of an earlier survey say nothing of their run, which only a
    // merge needs.
    if (JsonNode *survey = json_object_get_member(doc, "survey")) {
        JsonObject *o = JSON_NODE_HOLDS_OBJECT(survey) ? json_node_get_object(survey) : nullptr;
        JsonNode *run = o ? json_object_get_member(o, "run") : nullptr;
        auto number = [o](const char *name, gint64 *n) {
            JsonNode *node = json_object_get_member(o, name);
            if (!node || !JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_INT64) return false;
            *n = json_node_get_int(node);
            return true;
        };
        // Lines before the dumps' files were part of the run have three
        // members: a baseline takes them, a merge of shards says why not.
        JsonNode *files = o ? json_object_get_member(o, "files") : nullptr;
        if (!o || json_object_get_size(o) != (files ? 4u : 3u) || !text_from_json(run, &r.run) ||
            r.run.size() != 32 || r.run.find_first_not_of("0123456789abcdef") != std::string::npos ||
            !number("position", &r.position) || !number("dumps", &r.run_size) || r.position < 0 ||
            r.position >= r.run_size)
            return wrong("survey", "not a run, a position and a count of dumps");
        if (files) {
            long k = 0, n = 1;
            if (!r.shard.empty()) parse_shard(r.shard, &k, &n);
            const auto [from, to] = files_held(static_cast<std::size_t>(r.position), static_cast<std::size_t>(n),
                                               static_cast<std::size_t>(r.run_size));
            JsonArray *array = JSON_NODE_HOLDS_ARRAY(files) ? json_node_get_array(files) : nullptr;
            if (!array || json_array_get_length(array) != to - from)
                return wrong("survey", "its files are not those of the line's row");
            r.files.emplace();
            for (guint i = 0; i < json_array_get_length(array); ++i) {
                JsonNode *file = json_array_get_element(array, i);
                DumpFile f;
                JsonArray *pair = JSON_NODE_HOLDS_ARRAY(file) ? json_node_get_array(file) : nullptr;
                auto at = [pair](guint j, gint64 *n) {
                    JsonNode *node = json_array_get_element(pair, j);
                    if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_INT64) return false;
                    *n = json_node_get_int(node);
                    return true;
                };
                if (!JSON_NODE_HOLDS_NULL(file) &&
                    (!pair || json_array_get_length(pair) != 2 || !at(0, &f.size) || !at(1, &f.mtime) || f.size < 0))
                    return wrong("survey", "a file not null nor its size and time");
                r.files->push_back(f);
            }
        }
    }
    // Lines from before the layout was recorded have none.
    if (JsonNode *layout = json_object_get_member(doc, "layout"); layout && !text_from_json(layout, &r.layout))
        return wrong("layout", "not a text");
    if (!(node = member("status"))) return std::nullopt;
    if (!text_from_json(node, &r.status)) return wrong("status", "not a text");
    if (!known_status(r.status)) return wrong("status", "unknown status");
    if (!(node = member("error"))) return std::nullopt;
    if (JSON_NODE_HOLDS_OBJECT(node)) {
        JsonObject *error_object = json_node_get_object(node);
        JsonNode *message = json_object_get_member(error_object, "message");
        if (!message || !text_from_json(message, &r.error)) return wrong("error", "no message");
        // Where the parser stopped, as the preview says it: "line 2, column 8: ...".
        std::string at;
        for (const char *name : {"line", "column"}) {
            JsonNode *n = json_object_get_member(error_object, name);
            if (n && JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_INT64)
                at += (at.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(json_node_get_int(n));
        }
        if (!at.empty()) r.error = at + ": " + r.error;
    } else if (!JSON_NODE_HOLDS_NULL(node)) {
        return wrong("error", "neither null nor an object");
    }
    const bool failed = r.status == "does-not-load" || r.status == "prior-error";
    if (failed != JSON_NODE_HOLDS_OBJECT(node))
        return wrong("error", "status " + r.status + (failed ? " without an error" : " with an error"));
    if (!(node = member("summary"))) return std::nullopt;
    if (!JSON_NODE_HOLDS_OBJECT(node)) return wrong("summary", "not an object");
    JsonObject *summary = json_node_get_object(node);
    // A count of the summary's, or -1 for none.
    auto count = [summary](const char *name) -> gint64 {
        JsonNode *n = json_object_get_member(summary, name);
        if (!n || !JSON_NODE_HOLDS_VALUE(n) || json_node_get_value_type(n) != G_TYPE_INT64) return -1;
        return json_node_get_int(n);
    };
    if ((r.profiles = count("profiles_written")) < 0) return wrong("summary", "no count of profiles written");
    for (const char *name : {"entries_read", "groups"})
        if (count(name) < 0) return wrong("summary", std::string("no count of ") + name);
    if (!(node = member("output"))) return std::nullopt;
    if ((r.status == "migrates") == JSON_NODE_HOLDS_NULL(node))
        return wrong("output", "status " + r.status + (r.status == "migrates" ? " without an output" : " with an output"));
    if (!JSON_NODE_HOLDS_NULL(node)) {
        std::string bytes;
        if (!text_from_json(node, &bytes)) return wrong("output", "not a text");
        r.output = digest("out:" + as_member(bytes));
        if (keep.output) r.output_text = std::move(bytes);
    }
    if (!(node = member("findings"))) return std::nullopt;
    if (!JSON_NODE_HOLDS_ARRAY(node)) return wrong("findings", "not an array");
    JsonArray *array = json_node_get_array(node);
    std::map<std::pair<std::string, std::string>, std::size_t> seen;  // each concern's index
    std::string all;
    for (guint i = 0; i < json_array_get_length(array); ++i) {
        JsonNode *element = json_array_get_element(array, i);
        std::string why;
        const std::optional<Finding> f = finding_from_json(element, &why);
        if (!f) return wrong("findings", why);
        std::pair<std::string, std::string> c{kind_name(f->kind), as_member(concern_of(*f))};
        const auto [at, fresh] = seen.insert({c, r.concerns.size()});
        if (fresh) {
            r.concerns.push_back(std::move(c));
            r.concern_counts.push_back(0);
        }
        ++r.concern_counts[at->second];
        if (severity_of(f->kind) == Severity::loss)
            r.loss_list.push_back({at->second, as_member(f->group.value_or("")), as_member(f->key.value_or("")),
                                   f->kind == Kind::field_cut && f->bytes_before > f->bytes_after ? f->bytes_before - f->bytes_after
                                   : f->kind == Kind::duplicate_dropped ? f->dropped.size()
                                                                        : 0});
        ++r.counts[static_cast<std::size_t>(f->kind)];
        all += json_text(element, false) + "\n";
        if (keep.words) r.words.push_back(finding_words(*f));
        ++r.n_findings;
    }
    r.findings = digest(all);
    for (std::size_t k = 0; k < kind_count; ++k) {
        const char *kind = kind_name(static_cast<Kind>(k));
        const gint64 n = count(kind);
        if (n != static_cast<gint64>(r.counts[k]))
            return wrong("summary", n < 0 ? std::string("no count of ") + kind + " findings"
                                          : std::string("'") + kind + "' is " + std::to_string(n) +
                                                " where the findings hold " + std::to_string(r.counts[k]));
    }
    return r;
}

std::optional<DumpResult> result_from_line(const Options &options, const std::string &line, std::string *error,
                                           Keep keep, std::string *whole_line)
{
    if (!plain_text(line, error)) return std::nullopt;
    JsonParser *parser = thread_parser();
    GError *raw = nullptr;
    if (!json_parser_load_from_data(parser, line.data(), static_cast<gssize>(line.size()), &raw)) {
        *error = std::string("not JSON: ") + (raw ? raw->message : "unreadable");
        if (raw) g_error_free(raw);
        return std::nullopt;
    }
    JsonNode *root = json_parser_get_root(parser);
    if (!root || !JSON_NODE_HOLDS_OBJECT(root)) {
        *error = "not a JSON object";
        return std::nullopt;
    }
    JsonObject *doc = json_node_get_object(root);
    std::optional<DumpResult> r = result_of(options, doc, error, keep);
    // A line made elsewhere holds each finding as the survey writes it (a
    // severity that is its kind's, no member of another kind), so that its
    // digest is the one this run would give it.
    JsonArray *findings = r ? json_object_get_array_member(doc, "findings") : nullptr;
    for (guint i = 0; findings && i < json_array_get_length(findings); ++i) {
        JsonNode *element = json_array_get_element(findings, i);
        std::string why;
        if (json_text(element, false) != finding_text(*finding_from_json(element, &why))) {
            *error = "member 'findings': a finding not as the survey writes it";
            return std::nullopt;
        }
    }
    if (r && whole_line) {
        // The same generator that wrote the line writes it again, so that
        // all it changes is the member taken out.
        if (!json_object_has_member(doc, "shard")) {
            *whole_line = line;
        } else {
            // And the files of its row, of which the whole run's line holds
            // its own dump's alone.
            json_object_remove_member(doc, "shard");
            if (r->files) {
                JsonObject *survey = json_object_get_object_member(doc, "survey");
                long k = 0, n = 1;
                parse_shard(r->shard, &k, &n);
                const auto p = static_cast<std::size_t>(r->position);
                const std::size_t own = p - files_held(p, static_cast<std::size_t>(n), 0).first;
                JsonArray *files = json_object_get_array_member(survey, "files");
                JsonNode *mine = json_array_dup_element(files, static_cast<guint>(own));
                JsonArray *one = json_array_new();
                json_array_add_element(one, mine);
                json_object_set_array_member(survey, "files", one);
            }
            *whole_line = strict_json(json_text(root, false).c_str());
        }
    }
    return r;
}

std::pair<std::size_t, std::size_t> files_held(std::size_t position, std::size_t n, std::size_t size)
{
    const std::size_t from = position - position % n;
    return {from, position + n >= size ? size : from + n};
}

std::string run_identity(const Options &options, const Digest &list, std::size_t count, const DumpFiles &files)
{
    static const Library library = loaded_library();
    std::string facts = std::string("morvane-survey ") + MORVANE_VERSION + "\nlibquarnparser " +
                        library.version.value_or("unknown") + "\nkey " + (options.key_is_path ? "path" : "name") +
                        "\nmax-member-size " + std::to_string(options.max_member_size) + "\ndumps " +
                        std::to_string(count) + "\nlist " + digest_text(list) + "\n";
    // Each dump's file digested as it comes: their text would be some 20
    // bytes a dump at once.
    GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA256);
    auto add = [sum](const std::string &text) {
        g_checksum_update(sum, reinterpret_cast<const guchar *>(text.data()), static_cast<gssize>(text.size()));
    };
    add(facts);
    files.for_each([&](const DumpFile &f) {
        add("file " + std::to_string(f.size) + " " + std::to_string(f.mtime) + "\n");
    });
    Digest d{};
    gsize size = d.size();
    g_checksum_get_digest(sum, d.data(), &size);
    g_checksum_free(sum);
    // Half a SHA-256 tells runs apart as well, in less of each line.
    return digest_text(d).substr(0, 32);
}

bool line_and_result(const Options &options, const Report &report, const std::string &name, const std::string &layout,
                     const std::string &inner, std::size_t position, Keep keep, std::string *line,
                     DumpResult *result)
{
    std::vector<std::pair<std::string, std::string>> extra{
        {"dump", name}, {"key", key_of(options, name, inner)}, {"layout", layout}};
    if (!inner.empty()) extra.push_back({"nested", inner});
    if (!options.shard.empty()) extra.push_back({"shard", options.shard});
    JsonNode *root = to_json_node(report, extra);
    // Where the line stands in the whole run, the same in each shard.
    JsonObject *survey = json_object_new();
    json_object_set_string_member(survey, "run", options.run.c_str());
    json_object_set_int_member(survey, "position", static_cast<gint64>(position));
    json_object_set_int_member(survey, "dumps", static_cast<gint64>(options.run_size));
    // The files of the dumps of its row, so that a merge can name a dump
    // that two shards saw otherwise.
    JsonArray *files = options.dump_files.size() == options.run_size ? json_array_new() : nullptr;
    const auto [from, to] = files_held(position, options.shard_n, options.run_size);
    for (std::size_t i = from; files && i < to; ++i) {
        const DumpFile &f = options.dump_files[i];
        if (f.size < 0) {
            json_array_add_null_element(files);
            continue;
        }
        JsonArray *pair = json_array_new();
        json_array_add_int_element(pair, f.size);
        json_array_add_int_element(pair, f.mtime);
        json_array_add_array_element(files, pair);
    }
    if (files) json_object_set_array_member(survey, "files", files);
    json_object_set_object_member(json_node_get_object(root), "survey", survey);
    *line = strict_json(json_text(root, false).c_str());
    std::string error;
    std::optional<DumpResult> r = result_of(options, json_node_get_object(root), &error, keep);
    json_node_unref(root);
    if (!r) return false;
    *result = std::move(*r);
    return true;
}

}  // namespace morvane::survey
