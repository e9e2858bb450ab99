// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// morvane-survey [OPTION...] DUMP...: what the migration would do to a whole
// fleet's configuration dumps, in one run, in process, with the preview's
// own report layer. A dump is a prior root, /etc or /etc/dynamic directory,
// a prior file, or an archive of one of those, read in memory.
//
// This file only wires the parts together: the options (options.cpp), the
// inputs and outputs checked and opened (files.cpp), each line taken from a
// survey (run.cpp) or a merge (merge.cpp), the baseline compared
// (compare.cpp), and the summary, the page and the exit status.

#include "compare.h"
#include "csv.h"
#include "files.h"
#include "merge.h"
#include "options.h"
#include "page.h"
#include "result.h"
#include "run.h"
#include "summary.h"

#include "front_end.h"

#include <json-glib/json-glib.h>
#include <unistd.h>
#ifdef MORVANE_MIMALLOC
#include <mimalloc.h>
#endif

#include <cerrno>
#include <cstring>

using namespace morvane;
using namespace morvane::report;
using namespace morvane::survey;

namespace {

// Before 2.76, GLib's slice allocator, behind every GHashTable, GList and
// GKeyFile node, hands out memory under a lock that all threads share: with
// 15 jobs the survey did 0.6 of what 15 processes do. Its switch is read
// once, when GLib starts, so the survey starts again with it set; a failed
// exec only costs that speed.
void without_slices(char **argv)
{
    if (glib_check_version(2, 76, 0) == nullptr || g_getenv("G_SLICE")) return;
    if (!g_setenv("G_SLICE", "always-malloc", TRUE)) return;
    execv("/proc/self/exe", argv);
    g_unsetenv("G_SLICE");
}

#ifdef MORVANE_MIMALLOC
// mimalloc keeps a span its threads free committed for a while, in case it
// is asked for again; with many jobs, the spans so kept drift over the heap
// and the run's peak grew with its length. Given back at once, the peak
// stays the work's, at no cost measured in time.
void decommit_at_once()
{
#if MI_MALLOC_VERSION >= 210
    mi_option_set(mi_option_purge_delay, 0);
#else
    mi_option_set(mi_option_decommit_delay, 0);
#endif
}
#else
void decommit_at_once() {}
#endif

int cannot(const char *self, const char *what, const std::string &file, const std::string &why)
{
    std::fprintf(stderr, "%s: cannot %s %s: %s\n", self, what, file.c_str(), why.c_str());
    return 1;
}

// The files a run writes, --jsonl, --csv and --html, in that order.
constexpr std::size_t n_outputs = 3;

struct Outputs {
    const char *names[n_outputs] = {};
    OutputTarget targets[n_outputs];
    bool resolved[n_outputs] = {};  // its target found
    PendingFile files[n_outputs];
    PendingFile &lines() { return files[0]; }
    PendingFile &csv() { return files[1]; }
    PendingFile &html() { return files[2]; }
};

// Reads the list and checks the inputs against the outputs: the exit status
// to end with, or nothing to go on.
std::optional<int> check_inputs(Options &o, Inputs *inputs, Outputs *out)
{
    std::string why;
    if (!inputs->open(std::move(o.operands), given(o.from), o.from_nul ? '\0' : '\n', &why))
        return cannot(o.self, "read", *o.from, why);
    if (inputs->size() == 0) {
        const std::string none = o.merge ? "no run to merge given" : "no dump given";
        return usage_error(o.self, o.from ? none + ": " + quoted_text(*o.from) + " lists none" : none);
    }
    // No output may be an input, or another output, whatever its spelling:
    // that would destroy what the run reads, or one output the other.
    // Each output's name as the kernel follows it: one that leads nowhere
    // cannot be written, which opening it says.
    out->names[0] = given(o.jsonl);
    out->names[1] = given(o.csv);
    out->names[2] = given(o.html);
    std::vector<Output> outputs;
    for (std::size_t i = 0; i < n_outputs; ++i) {
        out->resolved[i] = out->names[i] && resolve_output(out->names[i], &out->targets[i], &why);
        outputs.push_back({out->names[i], out->resolved[i] ? &out->targets[i] : nullptr});
    }
    std::string missing;
    const std::string clash =
        check_files(o, *inputs, outputs, {given(o.baseline), given(o.from)}, o.merge, &missing, &o.dump_files);
    if (!clash.empty()) return usage_error(o.self, clash);
    // The run is known by its dumps as the check found them, whichever
    // shard this is.
    o.run = run_identity(o, inputs->digest(), inputs->size(), o.dump_files);
    o.run_size = inputs->size();
    if (!missing.empty()) {
        std::fprintf(stderr, "%s: %s\n", o.self, missing.c_str());
        return 1;
    }
    return std::nullopt;
}

// Each output is opened first, so that a survey never runs for an output it
// cannot write, and written beside its name, so that a failed run leaves an
// earlier one as it was.
std::optional<int> open_outputs(const Options &o, Outputs *out)
{
    std::string why;
    for (std::size_t i = 0; i < n_outputs; ++i) {
        const char *name = out->names[i];
        if (!name) continue;
        if (!out->resolved[i] && !resolve_output(name, &out->targets[i], &why)) return cannot(o.self, "write", name, why);
        if (!out->files[i].open(name, out->targets[i], &why)) return cannot(o.self, "write", name, why);
    }
    return std::nullopt;
}

// Every line of the run, surveyed here or merged from shards, given to take
// in the whole run's order: the exit status to end with, or nothing.
std::optional<int> take_lines(const Options &o, const Inputs &inputs, Keep keep, std::vector<DumpResult> *results,
                              bool keep_results, const Take &take)
{
    if (o.merge) {
        bool usage = false;
        if (const std::string error = read_lines(o, inputs, keep, take, &usage, Purpose::merge); !error.empty()) {
            if (usage) return usage_error(o.self, error);
            std::fprintf(stderr, "%s: %s\n", o.self, error.c_str());
            return 1;
        }
        return std::nullopt;
    }
    // This shard's dumps, read from the list as the run takes them.
    Inputs::Cursor cursor(inputs);
    std::size_t position = 0;
    const std::size_t n = o.shard_n, k = o.shard_k;
    auto next = [&](std::string *name, std::size_t *at) {
        for (std::string dump; cursor.next(&dump);)
            if (position++ % n == k) {
                *name = std::move(dump);
                *at = position - 1;
                return true;
            }
        return false;
    };
    const std::size_t count = inputs.size() / n + (k < inputs.size() % n ? 1 : 0);
    if (keep_results) results->reserve(count);
    std::string failed;
    if (!run_dumps(o, next, count, keep, take, &failed)) {
        if (failed.empty()) return cannot(o.self, "read", inputs.list(), "it changed while the survey ran");
        std::fprintf(stderr, "%s: internal error on %s\n", o.self, failed.c_str());
        return 1;
    }
    if (cursor.failed()) return cannot(o.self, "read", inputs.list(), "the list could not be read again");
    return std::nullopt;
}

// The run against the baseline's lines, read as a merge reads them: the
// exit status to end with if the baseline is no whole run, or nothing.
std::optional<int> compare_baseline(const Options &o, Keep keep, const std::vector<DumpResult> &results,
                                    std::optional<Comparison> *comparison)
{
    std::vector<DumpResult> before;
    Inputs baseline;
    std::string error;
    bool usage = false;
    if (baseline.open({*o.baseline}, nullptr, '\n', &error))
        error = read_lines(o, baseline, Keep{false, keep.output, true},
                           [&](const std::string &, DumpResult &&r) { before.push_back(std::move(r)); }, &usage,
                           Purpose::baseline);
    if (usage) return usage_error(o.self, error);
    if (!error.empty()) {
        std::fprintf(stderr, "%s: %s\n", o.self, error.c_str());
        return 1;
    }
    *comparison = compare_runs(results, before, o.gate.new_loss);
    // A baseline of another fleet, or of dumps named another way, would
    // pass for a fleet of new and gone devices.
    const std::size_t both = (*comparison)->matching_keys;
    if (both * 2 < results.size() || both * 2 < before.size())
        std::fprintf(stderr,
                     "%s: only %zu of the %zu dumps and of the %zu in %s are the same device by key; "
                     "compare runs of one fleet, named alike (or both with --key=path)\n",
                     o.self, both, results.size(), before.size(), o.baseline->c_str());
    return std::nullopt;
}

// What stdout gets: the summary in words, or with --json as a document.
std::string summary_out(const Options &o, const Summary &summary, const Comparison *comparison,
                        const GateResult *gate, const RunFacts &run)
{
    if (!o.json) {
        std::string out = summary_text(summary, gate) + (comparison ? comparison->text : "");
        if (gate) out += gate_text(*gate);
        return out;
    }
    JsonBuilder *b = json_builder_new();
    json_builder_begin_object(b);
    summary_json(b, summary);
    if (comparison) changes_json(b, *comparison);
    if (gate) gate_json(b, *gate);
    run_json(b, run);
    json_builder_end_object(b);
    JsonNode *root = json_builder_get_root(b);
    std::string out = strict_json(json_text(root, true).c_str()) + "\n";
    json_node_unref(root);
    g_object_unref(b);
    return out;
}

int survey_fleet(Options &o)
{
    Inputs inputs;
    Outputs out;
    if (const std::optional<int> ended = check_inputs(o, &inputs, &out)) return *ended;

    quiet_glib();

    if (const std::optional<int> ended = open_outputs(o, &out)) return *ended;
    std::string why;
    bool lines_ok = true, csv_ok = true;
    if (out.csv().is_open()) csv_ok = std::fputs(csv_header().c_str(), out.csv().file()) >= 0;
    // Results are kept only for the page and the comparison; the summary
    // takes them in as they come, so that a plain survey's memory does not
    // grow with the fleet.
    const bool keep_results = o.html || o.baseline;
    const Keep keep{o.html.has_value(), o.html && o.baseline, o.baseline.has_value()};
    Summary summary;
    std::vector<DumpResult> results;
    GateResult gate_result = gate_start(o.gate, o.json);
    auto take = [&](const std::string &line, DumpResult &&r) {
        if (FILE *f = out.lines().file(); out.lines().is_open())
            lines_ok = std::fputs(line.c_str(), f) >= 0 && std::fputc('\n', f) != EOF && lines_ok;
        if (out.csv().is_open()) csv_ok = std::fputs(csv_row(r).c_str(), out.csv().file()) >= 0 && csv_ok;
        add_to(&summary, r);
        gate_take(o.gate, r, &gate_result);
        if (keep_results) results.push_back(std::move(r));
    };
    if (const std::optional<int> ended = take_lines(o, inputs, keep, &results, keep_results, take)) return *ended;
    if (out.lines().is_open() && (!lines_ok || !out.lines().finish(&why)))
        return cannot(o.self, "write", *o.jsonl, lines_ok ? why : std::strerror(errno));
    if (out.csv().is_open() && (!csv_ok || !out.csv().finish(&why)))
        return cannot(o.self, "write", *o.csv, csv_ok ? why : std::strerror(errno));

    std::optional<Comparison> comparison;
    if (o.baseline)
        if (const std::optional<int> ended = compare_baseline(o, keep, results, &comparison)) return *ended;
    gate_finish(o.gate, comparison ? &*comparison : nullptr, results, &gate_result);
    const GateResult *gate_shown = o.gate.any() ? &gate_result : nullptr;
    const RunFacts run = run_facts(inputs.size(), o.merge, given(o.baseline));

    if (o.html) {
        const std::string page = html_page(summary, results, comparison ? &*comparison : nullptr, gate_shown, run);
        if (std::fwrite(page.data(), 1, page.size(), out.html().file()) != page.size() || !out.html().finish(&why))
            return cannot(o.self, "write", *o.html, why);
    }
    if (!put_stdout(o.self, summary_out(o, summary, comparison ? &*comparison : nullptr, gate_shown, run))) return 1;
    // Only a run that succeeded puts its outputs in place.
    for (PendingFile &f : out.files)
        if (f.is_open() && !f.commit(&why)) return cannot(o.self, "write", f.name(), why);
    return gate_result.passes ? 0 : 3;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 0) without_slices(argv);
    decommit_at_once();
    Options options;
    if (const std::optional<int> ended = read_options(argc, argv, &options)) return *ended;
    return survey_fleet(options);
}
