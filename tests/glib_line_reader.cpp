// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The survey's line reader as it was before simdjson, word for word but for
// names: json-glib parses the line, glib_result_of reads the tree.
// The oracle of line_reader_test.cpp and the baseline of
// bench/line_read_bench.cpp; one thread only.

#include "glib_line_reader.h"

#include "dump.h"
#include "options.h"

#include <json-glib/json-glib.h>

#include <map>

namespace morvane::survey {

using namespace report;

namespace {

// Hands out one parser for every call, made on first use and never released. Each load into it
// drops the tree of the line before, so a node taken from one line must not be kept past the
// reading of the next, and two threads cannot read at once.
JsonParser *glib_parser()
{
    static JsonParser *parser = json_parser_new();
    return parser;
}

}  // namespace

// Checks the members one after another and stops at the first that is wrong, so the order of the
// checks decides which message a line with several faults gets. Each empty result leaves its
// reason in *error, which is written without a null check. The tree is only read here; the caller
// may still change it afterwards.
std::optional<DumpResult> glib_result_of(const Options &options, JsonObject *doc, std::string *error, Keep keep)
{
    // For members a line must have: a missing one leaves its message here, and the caller just
    // returns empty. Optional members are looked up directly instead, so that their absence leaves
    // no error behind.
    auto member = [&](const char *name) -> JsonNode * {
        JsonNode *node = json_object_get_member(doc, name);
        if (!node) *error = std::string("no member '") + name + "'";
        return node;
    };
    // Returns std::nullopt rather than a result, so that a check can set the message and leave the
    // function in one return statement.
    auto wrong = [&](const char *name, const std::string &why) {
        *error = std::string("member '") + name + "': " + why;
        return std::nullopt;
    };
    DumpResult r;
    // A line of another format, or of another tool, is said to be one first.
    JsonNode *node = member("format_version");
    if (!node) return std::nullopt;
    // The node's kind is tested before its value is read, as an object or array has no integer to
    // give. A number written with a fraction parses as a double, so it is refused even if it
    // equals the format's number.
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
        // k and n serve only to check the text here; the result keeps the shard as written, and it
        // is parsed again where the numbers are needed.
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
        // The null test comes first because number() looks into o. The exact member count refuses
        // a survey object with anything extra: four members with files, three without. The
        // position must lie from 0 to one below the count of dumps, so a count of 0 is refused
        // too, and the casts to std::size_t below never see a negative number.
        if (!o || json_object_get_size(o) != (files ? 4u : 3u) || !text_from_json(run, &r.run) ||
            r.run.size() != 32 || r.run.find_first_not_of("0123456789abcdef") != std::string::npos ||
            !number("position", &r.position) || !number("dumps", &r.run_size) || r.position < 0 ||
            r.position >= r.run_size)
            return wrong("survey", "not a run, a position and a count of dumps");
        if (files) {
            // A line without a shard counts as the only shard, n = 1. k is parsed along with n but
            // not used.
            long k = 0, n = 1;
            if (!r.shard.empty()) parse_shard(r.shard, &k, &n);
            const auto [from, to] = files_held(static_cast<std::size_t>(r.position), static_cast<std::size_t>(n),
                                               static_cast<std::size_t>(r.run_size));
            JsonArray *array = JSON_NODE_HOLDS_ARRAY(files) ? json_node_get_array(files) : nullptr;
            if (!array || json_array_get_length(array) != to - from)
                return wrong("survey", "its files are not those of the line's row");
            // Set even when the array turns out empty, so that a line with files stays distinct
            // from one that has no such member.
            r.files.emplace();
            for (guint i = 0; i < json_array_get_length(array); ++i) {
                JsonNode *file = json_array_get_element(array, i);
                DumpFile f;
                JsonArray *pair = JSON_NODE_HOLDS_ARRAY(file) ? json_node_get_array(file) : nullptr;
                // Reads pair without checking it, so the test below must establish that it is an
                // array of two before calling this.
                auto at = [pair](guint j, gint64 *n) {
                    JsonNode *node = json_array_get_element(pair, j);
                    if (!JSON_NODE_HOLDS_VALUE(node) || json_node_get_value_type(node) != G_TYPE_INT64) return false;
                    *n = json_node_get_int(node);
                    return true;
                };
                // A null stands for a file without size and time: f is then added as default-made,
                // which keeps each entry of r.files at the same index as in the array. A negative
                // size is refused, a negative time is not.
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
        // Either number may be missing: with a column of 8 alone the error becomes "column 8: "
        // and the message, and with neither it is the bare message.
        for (const char *name : {"line", "column"}) {
            JsonNode *n = json_object_get_member(error_object, name);
            if (n && JSON_NODE_HOLDS_VALUE(n) && json_node_get_value_type(n) == G_TYPE_INT64)
                at += (at.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(json_node_get_int(n));
        }
        if (!at.empty()) r.error = at + ": " + r.error;
    } else if (!JSON_NODE_HOLDS_NULL(node)) {
        return wrong("error", "neither null nor an object");
    }
    // Status and error must agree both ways. By now the node is either null or an object, so not
    // being an object means there is no error.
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
        // The digest is taken before the bytes are moved into the result, and is there whether or
        // not the caller keeps the text.
        r.output = sha256_of("out:" + as_member(bytes));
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
        // The index offered is the one the concern will have if it is new; if it was seen before,
        // the insert changes nothing and gives the earlier index. Findings with concerns A, B, A
        // thus leave two concerns with counts 2 and 1, in order of first appearance.
        const auto [at, fresh] = seen.insert({c, r.concerns.size()});
        if (fresh) {
            r.concerns.push_back(std::move(c));
            r.concern_counts.push_back(0);
        }
        ++r.concern_counts[at->second];
        // The last value is how much was lost: a field cut from 300 bytes to 255 gives 45, a
        // dropped duplicate the size of what was dropped, other losses 0. The comparison before
        // the subtraction keeps a cut that did not shrink at 0.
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
    r.findings = sha256_of(all);
    // The summary must name every kind, even one with no findings, as a missing count reads as -1
    // and never equals 0.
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

// Parses the line, reads the result, compares the findings' text, and only then edits the tree to
// make whole_line. That edit has to come last, since it removes members the earlier steps read.
// whole_line is left untouched when null or when the line is refused.
std::optional<DumpResult> glib_result_from_line(const Options &options, const std::string &line, std::string *error,
                                                Keep keep, std::string *whole_line)
{
    if (!plain_line(line, error)) return std::nullopt;
    JsonParser *parser = glib_parser();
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
    std::optional<DumpResult> r = glib_result_of(options, doc, error, keep);
    // A line made elsewhere holds each finding as the survey writes it (a
    // severity that is its kind's, no member of another kind), so that its
    // digest is the one this run would give it.
    JsonArray *findings = r ? json_object_get_array_member(doc, "findings") : nullptr;
    // Skipped when the result is empty, so the message already in *error stands. Each element was
    // accepted by finding_from_json once before, which is why its result is used without a test.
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
                // Turns the position in the run into an index in this row's files: if the row
                // starts at 4, position 5 is at index 1.
                const std::size_t own = p - files_held(p, static_cast<std::size_t>(n), 0).first;
                JsonArray *files = json_object_get_array_member(survey, "files");
                // Copied because setting the new array below releases the old one with its
                // elements. The array takes over the copy, and the survey object takes over the
                // array, so nothing is left to free here.
                JsonNode *mine = json_array_dup_element(files, static_cast<guint>(own));
                JsonArray *one = json_array_new();
                json_array_add_element(one, mine);
                json_object_set_array_member(survey, "files", one);
            }
            *whole_line = strict_json(json_text(root, false).c_str());
        }
    }
    // Still holds the shard and the files of the whole row, as only the tree was changed for
    // whole_line.
    return r;
}

}  // namespace morvane::survey
