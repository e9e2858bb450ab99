// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The command line that morvane-preview and morvane-survey share.

#include "front_end.h"

#include "glib_ptr.h"
#include "report.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace morvane::report {

namespace {

// These two do nothing; quiet_glib installs them so that GLib has somewhere to send text that is
// to be dropped.
void ignore_print(const gchar *) {}
void ignore_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

// The kinds --fail-on takes, from the one table of kinds, wrapped for the
// help.
std::string kinds_help()
{
    // Lines break only between the elements of this list, so each stays whole on its line.
    std::vector<std::string> words{"LIST", "is", "comma-separated:", "the", "finding", "kinds"};
    // The brackets and commas are part of the words, so the wrapping counts them; a lone kind
    // would get both brackets.
    for (std::size_t k = 0; k < kind_count; ++k)
        words.push_back(std::string(k == 0 ? "(" : "") + kind_name(static_cast<Kind>(k)) + (k + 1 == kind_count ? ")" : ","));
    for (const char *w : {"and", "the", "severities", "(loss,", "warning,", "info)."}) words.push_back(w);
    std::string text, line;
    for (const std::string &w : words) {
        // The 1 is the joining space: after 70 characters a word of 7 still fits (78), one of 8
        // starts a new line. An empty line takes any word, so an overlong one gets a line of its
        // own.
        if (!line.empty() && line.size() + 1 + w.size() > 78) {
            text += line + "\n";
            line.clear();
        }
        line += (line.empty() ? "" : " ") + w;
    }
    // The last line has no newline; the caller appends cl->description directly to it.
    return text + line;
}

// Every option that takes one value takes it once: a second would take the
// place of the first without a word, so that a run would read or write other
// files than its command line says, or a gate (--fail-on) would match less
// than it was asked to. GLib keeps the last, so each such option is parsed
// here, through a callback that knows which it has seen.
struct Once {
    std::vector<GOptionEntry> entries;  // as the tool gave them
    std::vector<bool> seen;
};

bool takes_one_value(const GOptionEntry &e)
{
    switch (e.arg) {
    case G_OPTION_ARG_STRING:
    case G_OPTION_ARG_FILENAME:
    case G_OPTION_ARG_INT:
    case G_OPTION_ARG_INT64:
    case G_OPTION_ARG_DOUBLE:
        return true;
    case G_OPTION_ARG_CALLBACK:
        return !(e.flags & G_OPTION_FLAG_NO_ARG);
    default:  // a flag, or an array, which takes many
        return false;
    }
}

// GLib's own words for a number it cannot take.
gboolean bad_number(const gchar *option, const gchar *value, bool range, GError **error)
{
    g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                range ? "Integer value \u201c%s\u201d for %s out of range"
                      : "Cannot parse integer value \u201c%s\u201d for %s",
                value, option);
    return FALSE;
}

gboolean take_once(const gchar *option, const gchar *value, gpointer data, GError **error)
{
    auto *once = static_cast<Once *>(data);
    const bool is_long = option[0] == '-' && option[1] == '-';
    std::size_t i = 0;
    for (; i < once->entries.size(); ++i) {
        const GOptionEntry &e = once->entries[i];
        if (is_long ? std::strcmp(option + 2, e.long_name) == 0 : option[1] == e.short_name && !option[2]) break;
    }
    if (i == once->entries.size()) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_FAILED, "%s: an option of no entry", option);
        return FALSE;
    }
    const GOptionEntry &e = once->entries[i];
    if (once->seen[i]) {
        g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "--%s is given twice", e.long_name);
        return FALSE;
    }
    once->seen[i] = true;
    char *end = nullptr;
    errno = 0;
    switch (e.arg) {
    case G_OPTION_ARG_STRING:
    case G_OPTION_ARG_FILENAME:
        // GLib has made the value UTF-8 already where the entry wants text.
        g_free(*static_cast<gchar **>(e.arg_data));
        *static_cast<gchar **>(e.arg_data) = g_strdup(value);
        return TRUE;
    case G_OPTION_ARG_INT: {
        const long n = std::strtol(value, &end, 0);
        if (!*value || *end) return bad_number(option, value, false, error);
        // A long as wide as a gint, as on a 32-bit machine, says so by ERANGE.
        const auto number = static_cast<gint>(n);
        if (errno == ERANGE || number != n) return bad_number(option, value, true, error);
        *static_cast<gint *>(e.arg_data) = number;
        return TRUE;
    }
    case G_OPTION_ARG_INT64: {
        const gint64 n = g_ascii_strtoll(value, &end, 0);
        if (!*value || *end) return bad_number(option, value, false, error);
        if (errno == ERANGE) return bad_number(option, value, true, error);
        *static_cast<gint64 *>(e.arg_data) = n;
        return TRUE;
    }
    case G_OPTION_ARG_DOUBLE: {
        const double n = g_ascii_strtod(value, &end);
        if (!*value || *end || errno == ERANGE) {
            g_set_error(error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE,
                        "Cannot parse double value \u201c%s\u201d for %s", value, option);
            return FALSE;
        }
        *static_cast<double *>(e.arg_data) = n;
        return TRUE;
    }
    default:
        return reinterpret_cast<GOptionArgFunc>(e.arg_data)(option, value, nullptr, error);
    }
}

}  // namespace

// Returns the exit status 2, so that a caller can report and return in one statement. The message
// comes without a final newline.
int usage_error(const char *self, const std::string &message)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", self, message.c_str(), self);
    return 2;
}

// Severities come first, then kinds, then the tool's own extra words. fail_on_extra may be null;
// otherwise a null pointer must end it.
std::string fail_on_words(const CommandLine &cl, const char *separator)
{
    std::string text;
    auto add = [&](const char *word) { text += (text.empty() ? "" : separator) + std::string(word); };
    for (Severity severity : {Severity::loss, Severity::warning, Severity::info}) add(severity_name(severity));
    for (std::size_t k = 0; k < kind_count; ++k) add(kind_name(static_cast<Kind>(k)));
    for (const char *const *extra = cl.fail_on_extra; extra && *extra; ++extra) add(*extra);
    return text;
}

// cl.fail_on must not be null here. An empty LIST is told apart before an empty word, as in
// "loss,,info", because bad may be empty in both cases.
int fail_on_error(const CommandLine &cl, const char *what, const std::string &bad)
{
    const std::string takes = " (it takes " + fail_on_words(cl, ", ") + ")";
    if (!*cl.fail_on) return usage_error(cl.self, "--fail-on needs a LIST" + takes);
    if (bad.empty())
        return usage_error(cl.self, "an empty word in --fail-on " + quoted_text(cl.fail_on) + takes);
    return usage_error(cl.self, "unknown " + std::string(what) + " in --fail-on: " + quoted_text(bad) + takes);
}

// fwrite may only fill the buffer, so a full disk can first show at the flush; ferror also catches
// a write that failed earlier.
bool put_stdout(const char *self, std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    if (std::fflush(stdout) == 0 && !std::ferror(stdout)) return true;
    std::fprintf(stderr, "%s: cannot write standard output: %s\n", self, std::strerror(errno));
    return false;
}

// Affects the whole process: g_printerr goes silent, as do criticals of the "GLib" domain, but no
// other level or domain. Errors printed here with fprintf still appear.
void quiet_glib()
{
    g_set_printerr_handler(ignore_print);
    g_log_set_handler("GLib", G_LOG_LEVEL_CRITICAL, ignore_log, nullptr);
}

std::optional<int> parse_command_line(CommandLine *cl, const GOptionEntry *entries, int *argc, char ***argv)
{
    gboolean version = FALSE, help = FALSE, list_fail_on = FALSE;
    std::vector<GOptionEntry> all;
    for (const GOptionEntry *e = entries; e->long_name; ++e) all.push_back(*e);
    all.push_back({"fail-on", 0, 0, G_OPTION_ARG_STRING, &cl->fail_on, cl->fail_on_help, "LIST"});
    all.push_back({"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr});
    all.push_back({"help", 'h', 0, G_OPTION_ARG_NONE, &help, "Show this help and exit", nullptr});
    // For shell completion, which so takes the words from the tool itself.
    all.push_back({"list-fail-on", 0, G_OPTION_FLAG_HIDDEN, G_OPTION_ARG_NONE, &list_fail_on,
                   "Print the words --fail-on takes, one a line, and exit", nullptr});
    Once once;
    for (GOptionEntry &e : all)
        if (takes_one_value(e)) {
            once.entries.push_back(e);
            // The value's text as GLib would give the entry itself: a file
            // name as it is, anything else as UTF-8.
            const bool file_name = e.arg == G_OPTION_ARG_FILENAME || (e.flags & G_OPTION_FLAG_FILENAME);
            e.flags = (e.flags & ~G_OPTION_FLAG_FILENAME) | (file_name ? G_OPTION_FLAG_FILENAME : 0);
            e.arg = G_OPTION_ARG_CALLBACK;
            e.arg_data = reinterpret_cast<gpointer>(take_once);
        }
    once.seen.assign(once.entries.size(), false);
    all.push_back({nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr});
    GOptionContext *context = g_option_context_new(cl->parameters);
    g_option_context_set_summary(context, cl->summary);
    const std::string description = kinds_help() + cl->description;
    g_option_context_set_description(context, description.c_str());
    GOptionGroup *main_group = g_option_group_new(nullptr, nullptr, nullptr, &once, nullptr);
    g_option_group_add_entries(main_group, all.data());
    g_option_context_set_main_group(context, main_group);
    // GLib's own --help exits 0 even when stdout cannot be written.
    g_option_context_set_help_enabled(context, FALSE);
    GError *raw_error = nullptr;
    const bool parsed = g_option_context_parse(context, argc, argv, &raw_error);
    GErrorPtr error(raw_error);
    if (help) {
        GCharPtr text(g_option_context_get_help(context, TRUE, nullptr));
        g_option_context_free(context);
        return put_stdout(cl->self, text.get()) ? 0 : cl->cannot_write;
    }
    g_option_context_free(context);
    if (!parsed) return usage_error(cl->self, error->message);
    if (version)
        return put_stdout(cl->self, std::string(cl->name) + " " + MORVANE_VERSION + "\n") ? 0 : cl->cannot_write;
    if (list_fail_on) return put_stdout(cl->self, fail_on_words(*cl, "\n") + "\n") ? 0 : cl->cannot_write;
    return std::nullopt;
}

}  // namespace morvane::report
