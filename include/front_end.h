// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// What morvane-preview and morvane-survey share as command-line tools: their
// common options (--fail-on, --version, --help), the help's list of kinds,
// usage errors, and standard output written and checked.
#pragma once

#include <glib.h>

#include <optional>
#include <string>
#include <string_view>

namespace morvane::report {

struct CommandLine {
    const char *self;         // argv[0], for messages
    const char *name;         // the tool's own name, for --version
    const char *parameters;   // "PRIOR", "DUMP..."
    const char *summary;      // the help's text above the options
    const char *description;  // the help's text below them, after the kinds
    int cannot_write;         // the exit status when stdout cannot be written
    const char *fail_on_help; // what --fail-on matches, for its line of the help
    // The words --fail-on takes beyond the severities and kinds, ended by a
    // null; for --list-fail-on and the message for a word it does not take.
    const char *const *fail_on_extra = nullptr;
    gchar *fail_on = nullptr; // --fail-on's LIST, if given; freed by the destructor
    ~CommandLine() { g_free(fail_on); }
};

// Parses argv with the tool's entries (ended by an empty one) and the shared
// ones, leaving the operands in argv. An option that takes a value, given
// twice, is a usage error, whichever option it is. Returns the exit status
// to end with (after --help, --version or a usage error), or nothing to go
// on.
std::optional<int> parse_command_line(CommandLine *cl, const GOptionEntry *entries, int *argc, char ***argv);

// Prints "self: message" and the hint to --help on stderr; returns 2.
int usage_error(const char *self, const std::string &message);

// Every word --fail-on takes, the severities first: what --list-fail-on
// prints, one a line, for shell completion.
std::string fail_on_words(const CommandLine &cl, const char *separator);

// The usage error for a --fail-on LIST that is empty or holds bad, a word it
// does not take (what describes the words: "kind or severity"); it names
// every word it takes. Returns 2.
int fail_on_error(const CommandLine &cl, const char *what, const std::string &bad);

// Writes text to stdout and flushes it; false, with a message on stderr, if
// that failed.
bool put_stdout(const char *self, std::string_view text);

// The report says what the tools' messages and GLib's critical messages for
// refused names would say: both are kept off the terminal. Called once,
// before any thread starts.
void quiet_glib();

}  // namespace morvane::report
