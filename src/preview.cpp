// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// morvane-preview [OPTION...] PRIOR: shows what morvane would make of a prior
// firmware's stream profiles, and why, without changing any file.
//
// A thin front end over the report layer: stdout gets the bytes morvane
// would write, or with --json the report as a JSON document; stderr gets the
// report for a person.

#include "front_end.h"
#include "report.h"

#include <glib.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

using namespace morvane;
using namespace morvane::report;

namespace {

constexpr char summary[] =
    "Shows what morvane would migrate from PRIOR, a prior firmware's root (\"\" for\n"
    "the running system) or its etc/dynamic/streamprofile.conf, without changing\n"
    "any file. The key file that morvane would write goes to stdout (a JSON report\n"
    "with --json), and a report of every finding to stderr.";
constexpr char description[] =
    "\n"
    "\n"
    "Exit status: 0 it would migrate, or there is nothing to migrate; 1 PRIOR is\n"
    "unusable or the file does not load; 2 a usage error; 3 a finding matched\n"
    "--fail-on; 4 standard output could not be written.";

// Apart from every other failure, so that a caller keeping the report can
// tell a prior file that does not load (whose report is complete) from a
// report that was cut off.
constexpr int cannot_write = 4;

}  // namespace

int main(int argc, char **argv)
{
    const char *self = argc > 0 && argv[0] ? argv[0] : "morvane-preview";
    gboolean json = FALSE, quiet = FALSE;
    const GOptionEntry entries[] = {
        {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print the report as a JSON document on stdout", nullptr},
        {"quiet", 'q', 0, G_OPTION_ARG_NONE, &quiet, "Print only the summary line on stderr", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    CommandLine cl{self, "morvane-preview", "PRIOR", summary, description, cannot_write,
                   "Exit with 3 when a finding matches LIST"};
    if (const std::optional<int> ended = parse_command_line(&cl, entries, &argc, &argv)) return *ended;

    // The LIST first: "--fail-on PRIOR" takes PRIOR for it, which must be
    // said as such, not as a PRIOR that is missing.
    bool fail_on[kind_count] = {};
    std::string bad;
    if (cl.fail_on && (!*cl.fail_on || !parse_fail_on(cl.fail_on, fail_on, &bad)))
        return fail_on_error(cl, "kind or severity", bad);
    // What GLib leaves in argv: the program, perhaps "--", then PRIOR.
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
    if (argc - first == 0) return usage_error(self, "PRIOR is missing");
    if (argc - first > 1)
        return usage_error(self, "only one PRIOR; " + quoted_text(argv[first + 1]) + " is one too many");
    // A folder of dumps would read as a root with nothing to migrate.
    const std::string prior = argv[first];
    if (!prior.empty() && g_file_test(prior.c_str(), G_FILE_TEST_IS_DIR) && is_folder_of_dumps(prior))
        return usage_error(self, quoted_text(prior) + " is a folder of dumps, not one: preview one of them, " +
                                     "or survey them all with morvane-survey " + quoted_text(dump_root(prior)) + "/*");

    quiet_glib();
    const Report report = analyse(prior);

    std::fputs(to_text(report, quiet).c_str(), stderr);
    const bool written = json ? put_stdout(self, to_json(report)) : put_stdout(self, report.output_text());
    if (!written) return cannot_write;
    if (report.status == Status::does_not_load || report.status == Status::prior_error) return 1;
    return fails_on(report, fail_on) ? 3 : 0;
}
