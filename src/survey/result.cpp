// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// A dump's result, read from its JSON line and from nothing else: a run
// reads the tree its line is written from, a merge or a baseline the line's
// text, by the same code.

#include "survey.h"

#include "glib_ptr.h"

#include <json-glib/json-glib.h>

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
    if (losses() || status == "does-not-load") return Level::loss;
    if (warnings() || status == "prior-error") return Level::warning;
    return n_findings ? Level::info : Level::none;
}

std::string as_member(const std::string &text)
{
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    return "hex:" + hex_of(text);
}

std::optional<DumpResult> result_of(JsonObject *doc, std::string *error, Keep keep)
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
    JsonNode *node = member("dump");
    if (!node) return std::nullopt;
    if (!text_from_json(node, &r.dump)) return wrong("dump", "not a text");
    // By this run's rule, whatever rule made the line, so that both sides of
    // a comparison agree.
    r.key = key_of(r.dump);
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
        if (!o || json_object_get_size(o) != 3 || !text_from_json(run, &r.run) || r.run.size() != 32 ||
            r.run.find_first_not_of("0123456789abcdef") != std::string::npos || !number("position", &r.position) ||
            !number("dumps", &r.run_size) || r.position < 0 || r.position >= r.run_size)
            return wrong("survey", "not a run, a position and a count of dumps");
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
    if (!(node = member("summary"))) return std::nullopt;
    if (!JSON_NODE_HOLDS_OBJECT(node)) return wrong("summary", "not an object");
    JsonNode *profiles = json_object_get_member(json_node_get_object(node), "profiles_written");
    if (!profiles || !JSON_NODE_HOLDS_VALUE(profiles) || json_node_get_value_type(profiles) != G_TYPE_INT64 ||
        json_node_get_int(profiles) < 0)
        return wrong("summary", "no count of profiles written");
    r.profiles = json_node_get_int(profiles);
    if (!(node = member("output"))) return std::nullopt;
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
        ++r.counts[static_cast<std::size_t>(f->kind)];
        all += json_text(element, false) + "\n";
        if (keep.words) r.words.push_back(finding_words(*f));
        ++r.n_findings;
    }
    r.findings = digest(all);
    return r;
}

std::optional<DumpResult> result_from_line(const std::string &line, std::string *error, Keep keep,
                                           std::string *whole_line)
{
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
    std::optional<DumpResult> r = result_of(doc, error, keep);
    if (r && whole_line) {
        // The same generator that wrote the line writes it again, so that
        // all it changes is the member taken out.
        if (!json_object_has_member(doc, "shard")) {
            *whole_line = line;
        } else {
            json_object_remove_member(doc, "shard");
            *whole_line = strict_json(json_text(root, false).c_str());
        }
    }
    return r;
}

std::string run_identity(const Digest &list, std::size_t count)
{
    static const Library library = loaded_library();
    const std::string facts = std::string("morvane-survey ") + MORVANE_VERSION + "\nlibquarnparser " +
                              library.version.value_or("unknown") + "\nkey " + (key_is_path ? "path" : "name") +
                              "\nmax-member-size " + std::to_string(max_member_size) + "\ndumps " +
                              std::to_string(count) + "\nlist " + digest_text(list) + "\n";
    // Half a SHA-256 tells runs apart as well, in less of each line.
    return digest_text(digest(facts)).substr(0, 32);
}

bool line_and_result(const Report &report, const std::string &name, const std::string &layout,
                     std::size_t position, Keep keep, std::string *line, DumpResult *result)
{
    std::vector<std::pair<std::string, std::string>> extra{{"dump", name}, {"key", key_of(name)}, {"layout", layout}};
    if (!this_shard.empty()) extra.push_back({"shard", this_shard});
    JsonNode *root = to_json_node(report, extra);
    // Where the line stands in the whole run, the same in each shard.
    JsonObject *survey = json_object_new();
    json_object_set_string_member(survey, "run", this_run.c_str());
    json_object_set_int_member(survey, "position", static_cast<gint64>(position));
    json_object_set_int_member(survey, "dumps", static_cast<gint64>(run_size));
    json_object_set_object_member(json_node_get_object(root), "survey", survey);
    *line = strict_json(json_text(root, false).c_str());
    std::string error;
    std::optional<DumpResult> r = result_of(json_node_get_object(root), &error, keep);
    json_node_unref(root);
    if (!r) return false;
    *result = std::move(*r);
    return true;
}

}  // namespace morvane::survey
