// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// A dump's result: a merge or a baseline reads it from the line's text
// (line_reader.cpp); a run writes the line once from the report and makes
// the result from the same report, which survey_result_test holds equal to
// reading it back.

#include "result.h"

#include "dump.h"
#include "options.h"

#include "glib_ptr.h"
#include "json_writer.h"

#include <json-glib/json-glib.h>

#include <algorithm>

namespace morvane::survey {

using namespace report;

namespace {

// A SHA-256 fed in parts, for texts that are never whole in memory.
class Sha256 {
public:
    Sha256() : sum(g_checksum_new(G_CHECKSUM_SHA256)) {}
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;
    ~Sha256() { g_checksum_free(sum); }
    void add(std::string_view text)
    {
        g_checksum_update(sum, reinterpret_cast<const guchar *>(text.data()), static_cast<gssize>(text.size()));
    }
    Digest digest()
    {
        Digest d{};
        gsize size = d.size();
        g_checksum_get_digest(sum, d.data(), &size);
        return d;
    }

private:
    GChecksum *sum;
};

}  // namespace

Digest sha256_of(const std::string &text)
{
    Sha256 sum;
    sum.add(text);
    return sum.digest();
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

std::string run_identity(const Options &options, const Digest &list, std::size_t count, const DumpFiles &files)
{
    static const Library library = loaded_library();
    std::string facts = std::string("morvane-survey ") + MORVANE_VERSION + "\nlibquarnparser " +
                        library.version.value_or("unknown") + "\nkey " + (options.key_is_path ? "path" : "name") +
                        "\nmax-member-size " + std::to_string(options.max_member_size) + "\ndumps " +
                        std::to_string(count) + "\nlist " + digest_text(list) + "\n";
    // Each dump's file digested as it comes: their text would be some 20
    // bytes a dump at once.
    Sha256 sum;
    sum.add(facts);
    files.for_each([&](const DumpFile &f) {
        sum.add("file " + std::to_string(f.size) + " " + std::to_string(f.mtime) + "\n");
    });
    // Half a SHA-256 tells runs apart as well, in less of each line.
    return digest_text(sum.digest()).substr(0, 32);
}

void add_finding(DumpResult *result, Concerns *seen, const Finding &f, Keep keep)
{
    DumpResult &r = *result;
    std::pair<std::string, std::string> c{kind_name(f.kind), as_member(concern_of(f))};
    const auto [at, fresh] = seen->insert({c, r.concerns.size()});
    if (fresh) {
        r.concerns.push_back(std::move(c));
        r.concern_counts.push_back(0);
    }
    ++r.concern_counts[at->second];
    if (severity_of(f.kind) == Severity::loss)
        r.loss_list.push_back({at->second, as_member(f.group.value_or("")), as_member(f.key.value_or("")),
                               f.kind == Kind::field_cut && f.bytes_before > f.bytes_after ? f.bytes_before - f.bytes_after
                               : f.kind == Kind::duplicate_dropped ? f.dropped.size()
                                                                   : 0});
    ++r.counts[static_cast<std::size_t>(f.kind)];
    if (keep.words) r.words.push_back(finding_words(f));
    ++r.n_findings;
}

std::optional<DumpResult> result_from_report(const Options &options, const Report &report, const std::string &name,
                                             const std::string &layout, const std::string &inner,
                                             std::size_t position, Keep keep, bool output_utf8)
{
    DumpResult r;
    r.dump = name;
    r.key = key_of(options, name, inner);
    r.shard = options.shard;
    r.run = options.run;
    r.run_size = static_cast<gint64>(options.run_size);
    r.position = static_cast<gint64>(position);
    if (options.dump_files.size() == options.run_size) {
        const auto [from, to] = files_held(position, options.shard_n, options.run_size);
        r.files.emplace();
        r.files->reserve(to - from);
        // A line holds null for a dump without a file, whatever its time.
        for (std::size_t i = from; i < to; ++i)
            r.files->push_back(options.dump_files[i].size < 0 ? DumpFile{} : options.dump_files[i]);
    }
    r.layout = layout;
    r.status = status_name(report.status);
    if (report.status == Status::does_not_load || report.status == Status::prior_error) {
        // Where the parser stopped, as the preview says it: "line 2, column 8: ...".
        std::string at;
        if (report.line) at = "line " + std::to_string(*report.line);
        if (report.column) at += (at.empty() ? "" : ", ") + std::string("column ") + std::to_string(*report.column);
        r.error = at.empty() ? report.error : at + ": " + report.error;
    }
    r.profiles = static_cast<gint64>(report.profiles_written);
    if ((report.status == Status::migrates) != static_cast<bool>(report.output)) return std::nullopt;
    if (report.output) {
        if (keep.digests) {
            // As digest("out:" + as_member(output)), without the copy, and
            // with the UTF-8 verdict the line was written with.
            Sha256 sum;
            sum.add(output_utf8 ? "out:" : "out:hex:");
            sum.add(output_utf8 ? report.output_text() : hex_of(report.output_text()));
            r.output = sum.digest();
        } else {
            // There is an output, whose digest nobody asked for.
            r.output.emplace();
        }
        if (keep.output) r.output_text = std::string(report.output_text());
    }
    Concerns seen;
    std::string all;
    for (const Finding &f : report.findings) {
        add_finding(&r, &seen, f, keep);
        if (keep.digests) {
            // The finding as json-glib writes it, 0x1f raw, as a line read
            // back gives it.
            JsonWriter w(&all, false, true);
            write_finding(w, f);
            all += '\n';
        }
    }
    if (keep.digests) r.findings = sha256_of(all);
    for (std::size_t k = 0; k < kind_count; ++k)
        if (report.counts[k] != r.counts[k]) return std::nullopt;
    return r;
}

bool line_and_result(const Options &options, const Report &report, const std::string &name, const std::string &layout,
                     const std::string &inner, std::size_t position, Keep keep, std::string *line,
                     DumpResult *result)
{
    std::vector<std::pair<std::string, std::string>> extra{
        {"dump", name}, {"key", key_of(options, name, inner)}, {"layout", layout}};
    if (!inner.empty()) extra.push_back({"nested", inner});
    if (!options.shard.empty()) extra.push_back({"shard", options.shard});
    line->clear();
    line->reserve(report.output_size + 1024 + 512 * report.findings.size());
    JsonWriter w(line);
    w.begin_object();
    const bool output_utf8 = write_document(w, report, extra);
    // Where the line stands in the whole run, the same in each shard.
    w.name("survey");
    w.begin_object();
    w.name("run");
    w.string(options.run);
    w.name("position");
    w.number(static_cast<std::int64_t>(position));
    w.name("dumps");
    w.number(static_cast<std::int64_t>(options.run_size));
    // The files of the dumps of its row, so that a merge can name a dump
    // that two shards saw otherwise.
    if (options.dump_files.size() == options.run_size) {
        w.name("files");
        w.begin_array();
        const auto [from, to] = files_held(position, options.shard_n, options.run_size);
        for (std::size_t i = from; i < to; ++i) {
            const DumpFile &f = options.dump_files[i];
            if (f.size < 0) {
                w.null();
                continue;
            }
            w.begin_array();
            w.number(f.size);
            w.number(f.mtime);
            w.end_array();
        }
        w.end_array();
    }
    w.end_object();
    w.end_object();
    std::optional<DumpResult> r = result_from_report(options, report, name, layout, inner, position, keep, output_utf8);
    if (!r) return false;
    *result = std::move(*r);
    return true;
}

}  // namespace morvane::survey
