// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// morvane-survey [OPTION...] DUMP...: what the migration would do to a whole
// fleet's configuration dumps, in one run, in process, with the preview's
// own report layer. A dump is a prior root, /etc or /etc/dynamic directory,
// a prior file, or an archive of one of those, read in memory.
//
// This file only reads the options and wires the parts together.

#include "survey.h"

#include "front_end.h"
#include "glib_ptr.h"

#include <json-glib/json-glib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <thread>

using namespace morvane;
using namespace morvane::report;
using namespace morvane::survey;

namespace {

constexpr char summary_help[] =
    "Surveys what morvane would do to each DUMP: a prior root, an /etc or\n"
    "/etc/dynamic directory, a prior file (or SERIAL.conf.gz), or an archive\n"
    "(tar, plain or compressed, zip, cpio) of one, read in memory. Each dump's\n"
    "result is the preview's JSON report; stdout gets a summary of them all,\n"
    "whose first line is the verdict. Dumps are known by their device's name\n"
    "(--key) across runs.";
constexpr char description_help[] =
    " Here loss also takes a dump that does not\n"
    "load. A dump that cannot be judged, one that cannot be read or whose prior\n"
    "files lie where no layout looks, matches loss and warning and each of\n"
    "their kinds: what it would lose is unknown. LIST also takes the statuses\n"
    "does-not-load, prior-error and nothing-to-migrate; and, with --baseline,\n"
    "'changed' (any change since it) and 'new-loss' (a loss it did not have: more\n"
    "findings of a loss and what it concerns, a dump that no longer loads, that\n"
    "migrated and has nothing to migrate or cannot be judged, a new device with\n"
    "a loss; a loss that was fixed is none). The gate counts the dumps that\n"
    "match any word, and the summary names those of each.\n"    "\n"
    "A merge takes the shards of one run, in any order, or the whole run, and\n"
    "refuses anything less or else: another run, a shard cut short or missing,\n"
    "a line given twice. A shard compares with no baseline: merge the shards,\n"
    "then compare the merge.\n"
    "\n"
    "Outputs are written where their names lead, through links: a regular file\n"
    "is written beside it and put in place only when the run succeeds, and a\n"
    "link stays a link; a pipe, a terminal or /dev/stdout is written as it is.\n"
    "An output that is a file the run reads (a dump, a name inside a directory\n"
    "dump, the list, standard input as the list, the baseline, a merge input),\n"
    "the same file as another output, or an output or input option given twice\n"
    "is a usage error.\n"
    "\n"
    "Exit status: 0 surveyed; 1 the survey could not run (a dump that does not\n"
    "exist, an output that cannot be written, an input list or run that cannot\n"
    "be read, a merge that is not whole); 2 a usage error (no dump given, among\n"
    "others); 3 a dump or change matched --fail-on.";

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

// The options that name a file, each given at most once: a second would
// take the place of the first without a word, and a run would write or read
// other files than its command line says.
std::map<std::string, std::string> file_options;

gboolean take_file_option(const gchar *option, const gchar *value, gpointer, GError **error)
{
    if (!file_options.emplace(option, value).second) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "%s is given twice", option);
        return FALSE;
    }
    return TRUE;
}

const char *file_option(const char *option)
{
    const auto it = file_options.find(option);
    return it == file_options.end() ? nullptr : it->second.c_str();
}

int cannot(const char *self, const char *what, const std::string &file, const std::string &why)
{
    std::fprintf(stderr, "%s: cannot %s %s: %s\n", self, what, file.c_str(), why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc > 0) without_slices(argv);
    const char *self = argc > 0 && argv[0] ? argv[0] : "morvane-survey";
    gchar *shard = nullptr, *key = nullptr;
    gint jobs = -1;  // every core
    gint64 max_member = static_cast<gint64>(max_member_size);
    gboolean json = FALSE, merge = FALSE;
    auto file_arg = reinterpret_cast<gpointer>(take_file_option);
    const GOptionEntry entries[] = {
        {"from", 0, G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK, file_arg,
         "Read more dumps from FILE, one a line (- for stdin)", "FILE"},
        {"jobs", 'j', 0, G_OPTION_ARG_INT, &jobs, "Survey N dumps at once (default: every core)", "N"},
        {"jsonl", 0, G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK, file_arg,
         "Write each dump's report to FILE, one a line", "FILE"},
        {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print the summary as a JSON document", nullptr},
        {"csv", 0, G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK, file_arg,
         "Write a row for each dump to FILE, as CSV", "FILE"},
        {"html", 0, G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK, file_arg,
         "Write a self-contained page to FILE", "FILE"},
        {"baseline", 0, G_OPTION_FLAG_FILENAME, G_OPTION_ARG_CALLBACK, file_arg,
         "Compare with an earlier run's --jsonl", "OLD.jsonl"},
        {"shard", 0, 0, G_OPTION_ARG_STRING, &shard,
         "Survey only the dumps at positions K modulo N", "K/N"},
        {"merge", 0, 0, G_OPTION_ARG_NONE, &merge,
         "Take the arguments as the --jsonl files of one run", nullptr},
        {"key", 0, 0, G_OPTION_ARG_STRING, &key, "Know a dump by its name (default) or by its path as given",
         "name|path"},
        {"max-member-size", 0, 0, G_OPTION_ARG_INT64, &max_member, "Largest prior file read from an archive (bytes)",
         "BYTES"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    CommandLine cl{self, "morvane-survey", "DUMP...", summary_help, description_help, 1,
                   "Exit with 3 when a finding or change matches LIST", gate_words};
    const std::optional<int> ended = parse_command_line(&cl, entries, &argc, &argv);
    GCharPtr shard_text(shard), key_text(key);
    if (ended) return *ended;
    const char *from = file_option("--from"), *jsonl = file_option("--jsonl"), *csv = file_option("--csv"),
               *html = file_option("--html"), *baseline = file_option("--baseline");
    if (max_member < 0) return usage_error(self, "--max-member-size must not be negative");
    if (key_text) {
        if (std::strcmp(key_text.get(), "path") == 0)
            key_is_path = true;
        else if (std::strcmp(key_text.get(), "name") != 0)
            return usage_error(self, "--key takes name or path");
    }
    max_member_size = static_cast<std::size_t>(max_member);
    Gate gate;
    if (cl.fail_on) {
        std::string bad;
        if (!*cl.fail_on || !parse_gate(cl.fail_on, &gate, &bad))
            return fail_on_error(cl, "kind, severity or status", bad);
        if ((gate.changed || gate.new_loss || gate.gone) && !baseline)
            return usage_error(self, std::string("--fail-on=") +
                                         (gate.changed ? "changed" : gate.new_loss ? "new-loss" : "gone") +
                                         " needs --baseline");
    }
    long shard_k = 0, shard_n = 1;
    if (shard_text) {
        if (!parse_shard(shard_text.get(), &shard_k, &shard_n)) return usage_error(self, "--shard takes K/N with 0 <= K < N");
        this_shard = std::to_string(shard_k) + "/" + std::to_string(shard_n);
        // A shard's own comparison would call every device of the other
        // shards gone; the whole run's, made from the shards merged, does
        // not.
        if (baseline)
            return usage_error(self, "--shard compares no baseline: merge the shards, then compare them "
                                     "(--merge SHARD.jsonl... --baseline " +
                                         std::string(baseline) + ")");
    }
    constexpr gint max_jobs = 1024;
    if (jobs != -1 && (jobs < 1 || jobs > max_jobs))
        return usage_error(self, "--jobs takes 1 to " + std::to_string(max_jobs));
    if (jobs == -1) jobs = static_cast<gint>(std::clamp(std::thread::hardware_concurrency(), 1u, unsigned(max_jobs)));

    std::vector<std::string> operands;
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
    for (int i = first; i < argc; ++i) operands.push_back(argv[i]);
    std::string why;
    Inputs inputs;
    if (!inputs.open(std::move(operands), from, &why)) return cannot(self, "read", from, why);
    if (inputs.size() == 0) {
        const std::string none = merge ? "no run to merge given" : "no dump given";
        return usage_error(self, from ? none + ": " + quoted_text(from) + " lists none" : none);
    }
    this_run = run_identity(inputs.digest(), inputs.size());
    run_size = inputs.size();
    // No output may be an input, or another output, whatever its spelling:
    // that would destroy what the run reads, or one output the other.
    // Each output's name as the kernel follows it: one that leads nowhere
    // cannot be written, which opening it says.
    OutputTarget targets[3];
    const char *output_names[3] = {jsonl, csv, html};
    std::vector<Output> outputs;
    for (std::size_t i = 0; i < 3; ++i)
        outputs.push_back({output_names[i], output_names[i] && resolve_output(output_names[i], &targets[i], &why)
                                                ? &targets[i] : nullptr});
    std::string missing;
    const std::string clash = check_files(inputs, outputs, {baseline, from}, merge, &missing);
    if (!clash.empty()) return usage_error(self, clash);
    if (!missing.empty()) {
        std::fprintf(stderr, "%s: %s\n", self, missing.c_str());
        return 1;
    }

    quiet_glib();

    // Each output is opened first, so that a survey never runs for an
    // output it cannot write, and written beside its name, so that a failed
    // run leaves an earlier one as it was.
    PendingFile lines_out, csv_out, html_out;
    PendingFile *files[3] = {&lines_out, &csv_out, &html_out};
    for (std::size_t i = 0; i < 3; ++i) {
        if (!output_names[i]) continue;
        if (!outputs[i].target && !resolve_output(output_names[i], &targets[i], &why))
            return cannot(self, "write", output_names[i], why);
        if (!files[i]->open(output_names[i], targets[i], &why)) return cannot(self, "write", output_names[i], why);
    }
    bool lines_ok = true, csv_ok = true;
    if (csv_out.is_open()) csv_ok = std::fputs(csv_header().c_str(), csv_out.file()) >= 0;
    // Results are kept only for the page and the comparison; the summary
    // takes them in as they come, so that a plain survey's memory does not
    // grow with the fleet.
    const bool keep_results = html || baseline;
    const Keep keep{html != nullptr, html && baseline};
    Summary summary;
    std::vector<DumpResult> results;
    GateResult gate_result = gate_start(gate, json);
    auto take = [&](const std::string &line, DumpResult &&r) {
        if (lines_out.is_open())
            lines_ok = std::fputs(line.c_str(), lines_out.file()) >= 0 && std::fputc('\n', lines_out.file()) != EOF && lines_ok;
        if (csv_out.is_open()) csv_ok = std::fputs(csv_row(r).c_str(), csv_out.file()) >= 0 && csv_ok;
        add_to(&summary, r);
        gate_take(gate, r, &gate_result);
        if (keep_results) results.push_back(std::move(r));
    };
    if (merge) {
        bool usage = false;
        if (const std::string error = merge_runs(inputs, keep, take, &usage); !error.empty()) {
            if (usage) return usage_error(self, error);
            std::fprintf(stderr, "%s: %s\n", self, error.c_str());
            return 1;
        }
    } else {
        // This shard's dumps, read from the list as the run takes them.
        Inputs::Cursor cursor(inputs);
        std::size_t position = 0;
        const auto n = static_cast<std::size_t>(shard_n), k = static_cast<std::size_t>(shard_k);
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
        if (keep_results) results.reserve(count);
        std::string failed;
        if (!run_dumps(next, count, static_cast<unsigned>(jobs), keep, take, &failed)) {
            if (failed.empty())
                return cannot(self, "read", inputs.list(), "it changed while the survey ran");
            std::fprintf(stderr, "%s: internal error on %s\n", self, failed.c_str());
            return 1;
        }
        if (cursor.failed()) return cannot(self, "read", inputs.list(), "the list could not be read again");
    }
    if (lines_out.is_open() && (!lines_ok || !lines_out.finish(&why)))
        return cannot(self, "write", jsonl, lines_ok ? why : std::strerror(errno));
    if (csv_out.is_open() && (!csv_ok || !csv_out.finish(&why)))
        return cannot(self, "write", csv, csv_ok ? why : std::strerror(errno));

    std::optional<Comparison> comparison;
    if (baseline) {
        std::vector<DumpResult> before;
        const std::string error = read_run(baseline, Keep{false, keep.output},
                                           [&](const std::string &, DumpResult &&r, std::size_t) {
                                               before.push_back(std::move(r));
                                               return std::string();
                                           });
        if (!error.empty()) {
            std::fprintf(stderr, "%s: %s\n", self, error.c_str());
            return 1;
        }
        comparison = compare_runs(results, before, gate.new_loss);
        // A baseline of another fleet, or of dumps named another way, would
        // pass for a fleet of new and gone devices.
        const std::size_t both = comparison->matching_keys;
        if (both * 2 < results.size() || both * 2 < before.size())
            std::fprintf(stderr,
                         "%s: only %zu of the %zu dumps and of the %zu in %s are the same device by key; "
                         "compare runs of one fleet, named alike (or both with --key=path)\n",
                         self, both, results.size(), before.size(), baseline);
    }
    gate_finish(gate, comparison ? &*comparison : nullptr, results, &gate_result);
    const bool matched = !gate_result.passes;
    const GateResult *gate_shown = gate.any() ? &gate_result : nullptr;
    const RunFacts run = run_facts(inputs.size(), merge, baseline);

    if (html) {
        const std::string page = html_page(summary, results, comparison ? &*comparison : nullptr, gate_shown, run);
        if (std::fwrite(page.data(), 1, page.size(), html_out.file()) != page.size() || !html_out.finish(&why))
            return cannot(self, "write", html, why);
    }
    std::string out;
    if (json) {
        JsonBuilder *b = json_builder_new();
        json_builder_begin_object(b);
        summary_json(b, summary);
        if (comparison) changes_json(b, *comparison);
        if (gate_shown) gate_json(b, *gate_shown);
        run_json(b, run);
        json_builder_end_object(b);
        JsonNode *root = json_builder_get_root(b);
        out = strict_json(json_text(root, true).c_str()) + "\n";
        json_node_unref(root);
        g_object_unref(b);
    } else {
        out = summary_text(summary, gate_shown) + (comparison ? comparison->text : "");
        if (gate_shown) out += gate_text(*gate_shown);
    }
    if (!put_stdout(self, out)) return 1;
    // Only a run that succeeded puts its outputs in place.
    for (PendingFile *f : {&lines_out, &csv_out, &html_out})
        if (f->is_open() && !f->commit(&why)) return cannot(self, "write", f->name(), why);
    return matched ? 3 : 0;
}
