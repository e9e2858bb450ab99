// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Runs made elsewhere, read back: a baseline's lines, or the shards of one
// survey merged, each shard once and none missing, each device once.

#include "survey.h"

namespace morvane::survey {

using namespace report;

std::string read_run(const std::string &file, Keep keep, const RunLine &take)
{
    // A line at a time: a merge of a fleet's runs holds no run whole.
    std::string error, why;
    const bool read = for_each_line(
        file,
        [&](const std::string &line, std::size_t n) {
            if (line.empty()) return true;
            std::optional<DumpResult> r = result_from_line(line, &why, keep);
            if (!r) {
                error = file + ":" + std::to_string(n) + ": not a survey line: " + why;
                return false;
            }
            error = take(line, std::move(*r), n);
            return error.empty();
        },
        &why);
    if (!error.empty()) return error;
    if (!read) return "cannot read " + file + ": " + why;
    return "";
}

std::string merge_runs(const Inputs &inputs, Keep keep, const Take &take, bool *usage)
{
    // Which file brought each shard, to tell a merge that lacks one or has
    // one twice, and which dump each device.
    std::map<std::string, std::string> shard_files, dumps_by_key;
    long shards_of = 0;
    Inputs::Cursor cursor(inputs);
    for (std::string file; cursor.next(&file);) {
        std::set<std::string> file_shards;
        const std::string error = read_run(file, keep, [&](const std::string &line, DumpResult &&r, std::size_t n) {
            if (!r.shard.empty()) {
                long k = 0, count = 0;
                parse_shard(r.shard, &k, &count);  // checked when the line was read
                if (shards_of && count != shards_of)
                    return file + ":" + std::to_string(n) + ": shard " + r.shard + " of a survey in " +
                           std::to_string(count) + " shards, not " + std::to_string(shards_of);
                shards_of = count;
                file_shards.insert(r.shard);
            }
            const auto [at, fresh] = dumps_by_key.insert({r.key, r.dump});
            if (!fresh) {
                *usage = true;
                return quoted_text(at->second) + " and " + quoted_text(r.dump) + " are both the device " +
                       quoted_text(r.key) + " in the runs merged; merge each once, or --key=path";
            }
            take(line, std::move(r));
            return std::string();
        });
        if (!error.empty()) return error;
        for (const std::string &sh : file_shards) {
            const auto [at, fresh] = shard_files.insert({sh, file});
            if (!fresh) return "shard " + sh + " is both in " + at->second + " and in " + file;
        }
    }
    if (cursor.failed()) return std::string("cannot read ") + inputs.list() + " again";
    std::string missing;
    for (long k = 0; k < shards_of; ++k)
        if (!shard_files.count(std::to_string(k) + "/" + std::to_string(shards_of)))
            missing += (missing.empty() ? "" : ", ") + std::to_string(k) + "/" + std::to_string(shards_of);
    if (!missing.empty()) return "the merge lacks shard " + missing + ": its summary would be a part's";
    return "";
}

}  // namespace morvane::survey
