// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The survey's line reader as it was before simdjson, word for word but for
// its parser's name: json-glib parses the line, result_of reads the tree.
// The oracle of line_reader_test.cpp and the baseline of
// bench/line_read_bench.cpp; one thread only.

#include "glib_line_reader.h"

#include "options.h"

#include <json-glib/json-glib.h>

namespace morvane::survey {

using namespace report;

namespace {

JsonParser *glib_parser()
{
    static JsonParser *parser = json_parser_new();
    return parser;
}

}  // namespace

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

}  // namespace morvane::survey
