// morvane-preview [OPTION...] PRIOR: shows what morvane would make of a prior
// firmware's stream profiles, and why, without changing any file.
//
// A thin front end over the report layer: stdout gets the bytes morvane
// would write, or with --json the report as a JSON document; stderr gets the
// report for a person.

#include "glib_ptr.h"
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
    "LIST is comma-separated finding kinds (duplicate-dropped, value-replaced,\n"
    "field-cut, entry-refused, name-collides-after-cut, not-utf8, without-name,\n"
    "empty-output, link, link-loop, unknown-layout) or severities (loss,\n"
    "warning, info).\n"
    "\n"
    "Exit status: 0 it would migrate, or there is nothing to migrate; 1 PRIOR is\n"
    "unusable or the file does not load; 2 a usage error; 3 a finding matched\n"
    "--fail-on; 4 standard output could not be written.";

// Apart from every other failure, so that a caller keeping the report can
// tell a prior file that does not load (whose report is complete) from a
// report that was cut off.
constexpr int cannot_write = 4;

void ignore_print(const gchar *) {}
void ignore_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

// Writes text to stdout and flushes it; false if that failed.
bool put_stdout(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    std::fprintf(stderr, "morvane-preview: cannot write standard output: %s\n", std::strerror(errno));
    return false;
}

int usage_error(const char *self, const std::string &message)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", self, message.c_str(), self);
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *self = argc > 0 && argv[0] ? argv[0] : "morvane-preview";
    gboolean json = FALSE, quiet = FALSE, version = FALSE, help = FALSE;
    gchar *fail_on_list = nullptr;
    const GOptionEntry entries[] = {
        {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print the report as a JSON document on stdout", nullptr},
        {"quiet", 'q', 0, G_OPTION_ARG_NONE, &quiet, "Print only the summary line on stderr", nullptr},
        {"fail-on", 0, 0, G_OPTION_ARG_STRING, &fail_on_list, "Exit with 3 when a finding matches LIST", "LIST"},
        {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
        {"help", 'h', 0, G_OPTION_ARG_NONE, &help, "Show this help and exit", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    GOptionContext *context = g_option_context_new("PRIOR");
    g_option_context_set_summary(context, summary);
    g_option_context_set_description(context, description);
    g_option_context_add_main_entries(context, entries, nullptr);
    // GLib's own --help exits 0 even when stdout cannot be written.
    g_option_context_set_help_enabled(context, FALSE);
    GError *raw_error = nullptr;
    const bool parsed = g_option_context_parse(context, &argc, &argv, &raw_error);
    GErrorPtr error(raw_error);
    GCharPtr fail_on_text(fail_on_list);
    if (help) {
        GCharPtr text(g_option_context_get_help(context, TRUE, nullptr));
        g_option_context_free(context);
        return put_stdout(text.get()) ? 0 : cannot_write;
    }
    g_option_context_free(context);
    if (!parsed) return usage_error(self, error->message);
    if (version)
        return put_stdout(std::string("morvane-preview ") + MORVANE_VERSION + "\n") ? 0 : cannot_write;

    // What GLib leaves in argv: the program, perhaps "--", then PRIOR.
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
    if (argc - first != 1) return usage_error(self, argc - first == 0 ? "PRIOR is missing" : "only one PRIOR");
    bool fail_on[kind_count] = {};
    std::string bad;
    if (fail_on_text && !parse_fail_on(fail_on_text.get(), fail_on, &bad))
        return usage_error(self, "unknown kind or severity in --fail-on: '" + bad + "'");

    // The report says everything that the tool's messages and GLib's
    // critical messages for refused names would say.
    g_set_printerr_handler(ignore_print);
    g_log_set_handler("GLib", G_LOG_LEVEL_CRITICAL, ignore_log, nullptr);
    const Report report = analyse(argv[first]);

    std::fputs(to_text(report, quiet).c_str(), stderr);
    const bool written = json ? put_stdout(to_json(report)) : put_stdout(report.output_text());
    if (!written) return cannot_write;
    if (report.status == Status::does_not_load || report.status == Status::prior_error) return 1;
    return fails_on(report, fail_on) ? 3 : 0;
}
