// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The command line that morvane-preview and morvane-survey share.

#include "front_end.h"

#include "glib_ptr.h"
#include "report.h"

#include <cerrno>
#include <cstdio>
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

// Returns an exit status when the run is over, or nullopt when the tool should go on. A null
// long_name must end entries.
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
    all.push_back({nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr});
    GOptionContext *context = g_option_context_new(cl->parameters);
    g_option_context_set_summary(context, cl->summary);
    const std::string description = kinds_help() + cl->description;
    g_option_context_set_description(context, description.c_str());
    g_option_context_add_main_entries(context, all.data(), nullptr);
    // GLib's own --help exits 0 even when stdout cannot be written.
    g_option_context_set_help_enabled(context, FALSE);
    GError *raw_error = nullptr;
    const bool parsed = g_option_context_parse(context, argc, argv, &raw_error);
    GErrorPtr error(raw_error);
    // The help text is built from the context, so it must be fetched before the context is freed.
    // Help also wins over --version.
    if (help) {
        GCharPtr text(g_option_context_get_help(context, TRUE, nullptr));
        g_option_context_free(context);
        return put_stdout(cl->self, text.get()) ? 0 : cl->cannot_write;
    }
    g_option_context_free(context);
    // GLib sets the error only when parsing fails, so it is read only here.
    if (!parsed) return usage_error(cl->self, error->message);
    if (version)
        return put_stdout(cl->self, std::string(cl->name) + " " + MORVANE_VERSION + "\n") ? 0 : cl->cannot_write;
    if (list_fail_on) return put_stdout(cl->self, fail_on_words(*cl, "\n") + "\n") ? 0 : cl->cannot_write;
    return std::nullopt;
}

}  // namespace morvane::report
