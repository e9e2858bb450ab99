// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// A dump's line and result, the result read from the line and from nothing
// else, by the reader of merges and baselines (line_reader.cpp).

#include "result.h"

#include "dump.h"
#include "options.h"

#include "glib_ptr.h"

#include <json-glib/json-glib.h>

#include <algorithm>

namespace morvane::survey {

using namespace report;

Digest sha256_of(const std::string &text)
{
    GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar *>(text.data()), static_cast<gssize>(text.size()));
    Digest d{};
    gsize size = d.size();
    g_checksum_get_digest(sum, d.data(), &size);
    g_checksum_free(sum);
    return d;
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

std::pair<std::size_t, std::size_t> files_held(std::size_t position, std::size_t n, std::size_t size)
{
    const std::size_t from = position - position % n;
    return {from, position + n >= size ? size : from + n};
}

std::string run_identity(const Options &options, const Digest &list, std::size_t count,
                         const std::vector<DumpFile> &files)
{
    static const Library library = loaded_library();
    std::string facts = std::string("morvane-survey ") + MORVANE_VERSION + "\nlibquarnparser " +
                        library.version.value_or("unknown") + "\nkey " + (options.key_is_path ? "path" : "name") +
                        "\nmax-member-size " + std::to_string(options.max_member_size) + "\ndumps " +
                        std::to_string(count) + "\nlist " + digest_text(list) + "\n";
    for (const DumpFile &f : files)
        facts += "file " + std::to_string(f.size) + " " + std::to_string(f.mtime) + "\n";
    // Half a SHA-256 tells runs apart as well, in less of each line.
    return digest_text(sha256_of(facts)).substr(0, 32);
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
    json_node_unref(root);
    // Read back by the reader of merges and baselines, so that a run and
    // a merge of its lines agree by construction.
    std::string error;
    std::optional<DumpResult> r = result_from_line(options, *line, &error, keep);
    if (!r) return false;
    *result = std::move(*r);
    return true;
}

}  // namespace morvane::survey
