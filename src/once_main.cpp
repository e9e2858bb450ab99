// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// morvane-once check PRIOR_FILE | finish | restore | report PREVIEW PRIOR_ROOT
//
// Lets morvane@.service migrate each prior file once, keeps a copy of the
// files the migration removes, and finishes a migration that was left
// incomplete. morvane itself migrates again on every run, and a prior root
// mounted read-only keeps its file for ever, so without this every boot
// would overwrite whatever was changed in the new firmware's profiles since
// the first one. The state machine is in once.cpp; this is its front end.

#include "durable.h"
#include "glib_ptr.h"
#include "once.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace morvane;

namespace {

constexpr char usage[] = "usage: morvane-once check PRIOR_FILE | finish | restore | report PREVIEW PRIOR_ROOT";
// The shell completion reads the verbs from the help's first line.
constexpr char help_text[] =
    "Usage: morvane-once check PRIOR_FILE | finish | restore | report PREVIEW PRIOR_ROOT\n"
    "       morvane-once --help\n"
    "The helper of morvane@.service: lets the unit migrate each prior file once,\n"
    "keeps a copy of the files the migration removes, finishes a migration left\n"
    "incomplete, and rolls one back. Its state is in $STATE_DIRECTORY.\n"
    "\n"
    "  check PRIOR_FILE           before morvane (ExecCondition=): exit 0 to migrate,\n"
    "                             1 to skip the unit\n"
    "  finish                     after morvane (ExecStopPost=): record the run's end\n"
    "  restore                    after a rollback: put the vostel files back and\n"
    "                             forget their migration\n"
    "  report PREVIEW PRIOR_ROOT  keep PREVIEW's JSON report of PRIOR_ROOT as\n"
    "                             report.json; never fails\n"
    "  -h, --help                 print this help and exit\n"
    "\n"
    "Exit status: 0 done (check: migrate); 1 check: skip the unit, restore: no\n"
    "copy to restore; 2 a usage error; 255 the helper cannot do its job. See\n"
    "morvane-once(8).\n";

// A usage error exits 2, as the other tools' do, with a second line that
// points to the help. Under ExecCondition= that skips the unit, and the <3>
// keeps the message among the journal's errors.
int usage_error(const char *self, const char *message)
{
    std::fprintf(stderr, "<3>morvane-once: %s\nTry '%s --help' for more information.\n", message, self);
    return 2;
}

// g_printerr would convert the paths in its messages to the locale's
// charset, which without a locale set is ASCII: they go out as they are.
void print_verbatim(const gchar *text)
{
    std::fputs(text, stderr);
}

int fail(GError *error)
{
    GErrorPtr owned(error);
    std::fprintf(stderr, "<3>morvane-once: %s\n", error ? error->message : "failed");
    return 255;
}

// Runs preview --json prior_root with its standard output into fd and its
// standard error kept in *err; its exit status as a shell gives it.
int run_preview(const char *preview, const char *prior_root, int fd, GString *err)
{
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        g_string_append_printf(err, "cannot run %s: %s", preview, g_strerror(errno));
        return 126;
    }
    const pid_t pid = fork();
    if (pid < 0) {
        g_string_append_printf(err, "cannot run %s: %s", preview, g_strerror(errno));
        close(pipe_fds[0]);
        close(pipe_fds[1]);
        return 126;
    }
    if (pid == 0) {
        if (dup2(fd, STDOUT_FILENO) < 0 || dup2(pipe_fds[1], STDERR_FILENO) < 0) _exit(126);
        char *const argv[] = {const_cast<char *>(preview), const_cast<char *>("--json"),
                              const_cast<char *>(prior_root), nullptr};
        execvp(preview, argv);
        const int code = errno;
        std::fprintf(stderr, "%s: %s\n", preview, g_strerror(code));
        _exit(code == ENOENT ? 127 : 126);
    }
    close(pipe_fds[1]);
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        g_string_append_len(err, buffer, n);
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return 126;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    return 128 + WTERMSIG(status);
}

// report: a record for support, not part of the migration: whatever
// happens here, the migration goes on.
int report(int argc, char **argv)
{
    const char *state = g_getenv("STATE_DIRECTORY");
    if (argc != 4 || !state || !*state) {
        std::fprintf(stderr, "<4>morvane-once: no migration report: %s, with STATE_DIRECTORY set\n", usage);
        return 0;
    }
    const char *preview = argv[2];
    GCharPtr report_path(g_strconcat(state, "/report.json", nullptr));
    GCharPtr beside(g_strconcat(report_path.get(), ".new", nullptr));
    g_unlink(beside.get());
    // stderr is kept in memory: it must not need room in a full directory.
    GString *err = g_string_new(nullptr);
    int status = 126;
    const int fd = open(beside.get(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
        g_string_append_printf(err, "cannot create %s: %s", beside.get(), g_strerror(errno));
        status = 2;
    } else {
        status = run_preview(preview, argv[3], fd, err);
        if (close(fd) != 0 && status == 0) status = 4;
    }
    // The preview writes its whole report when it exits 0, 1 (a prior file
    // that does not load is reported too) or 3; 4 means it could not write
    // it, and anything else that it made none.
    bool kept = false;
    if (status == 0 || status == 1 || status == 3) {
        struct stat st;
        GError *error = nullptr;
        if (stat(beside.get(), &st) == 0 && st.st_size > 0 && commit_file(beside.get(), report_path.get(), &error)) {
            if (status != 0)
                std::fprintf(stderr, "<4>morvane-once: %s exited with %d; its report is in %s\n", preview, status,
                             report_path.get());
            kept = true;
        }
        if (error) g_error_free(error);
    }
    if (!kept) {
        g_unlink(beside.get());
        // The preview's last line says why; the lines before are its report.
        while (err->len > 0 && err->str[err->len - 1] == '\n') g_string_truncate(err, err->len - 1);
        const char *last = std::strrchr(err->str, '\n');
        const char *why = last ? last + 1 : err->str;
        struct stat st;
        const bool earlier = stat(report_path.get(), &st) == 0 && S_ISREG(st.st_mode);
        std::fprintf(stderr, "<4>morvane-once: no migration report: %s exited with %d: %s%s%s\n", preview, status, why,
                     earlier ? "; the earlier report stays in " : "", earlier ? report_path.get() : "");
    }
    g_string_free(err, TRUE);
    return 0;
}

}  // namespace

int main(int argc, char **argv)
{
    g_set_printerr_handler(print_verbatim);
    const char *self = argc > 0 && argv[0] ? argv[0] : "morvane-once";
    const char *verb = argc > 1 ? argv[1] : nullptr;
    if (!verb) return usage_error(self, "no verb given: check, finish, restore or report");
    if (std::strcmp(verb, "--help") == 0 || std::strcmp(verb, "-h") == 0) {
        if (std::fputs(help_text, stdout) < 0 || std::fflush(stdout) != 0) return 1;
        return 0;
    }
    const bool check = std::strcmp(verb, "check") == 0;
    if (check && argc != 3) {
        GCharPtr message(g_strdup_printf("check takes one PRIOR_FILE, not %d", argc - 2));
        return usage_error(self, message.get());
    }
    if ((std::strcmp(verb, "finish") == 0 || std::strcmp(verb, "restore") == 0) && argc != 2) {
        GCharPtr message(g_strdup_printf("%s takes no argument; '%s' is one too many", verb, argv[2]));
        return usage_error(self, message.get());
    }
    if (std::strcmp(verb, "report") == 0) return report(argc, argv);
    if (!check && std::strcmp(verb, "finish") != 0 && std::strcmp(verb, "restore") != 0) {
        GCharPtr message(g_strdup_printf("unknown verb '%s': check, finish, restore or report", verb));
        return usage_error(self, message.get());
    }

    const char *state = g_getenv("STATE_DIRECTORY");
    GError *error = nullptr;
    if (!state || !*state) {
        g_set_error_literal(&error, G_FILE_ERROR, G_FILE_ERROR_INVAL,
                            "STATE_DIRECTORY is not set; run me from morvane@.service");
        return fail(error);
    }
    const OncePaths paths = once_paths("", state);
    int status;
    if (check) {
        status = once_check(paths, argv[2], &error);
    } else if (std::strcmp(verb, "finish") == 0) {
        status = once_finish(paths, g_strcmp0(g_getenv("SERVICE_RESULT"), "success") == 0, &error);
    } else {
        status = once_restore(paths, &error);
    }
    return status == 255 ? fail(error) : status;
}
