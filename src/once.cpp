// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// morvane-once's state machine and verbs.
//
// Every file relied on after a reboot is made durable before anything
// relies on it (durable.h), and every I/O error before morvane runs fails
// the unit: better a visible failure than a migration nobody recorded.

#include "once.h"

#include "durable.h"
#include "faults.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane {

namespace {

using S = OnceState;
using E = OnceEvent;
using A = OnceAction;

constexpr unsigned bits(S s) { return static_cast<unsigned>(s); }
constexpr unsigned bits(E e) { return static_cast<unsigned>(e); }
template <typename... T> constexpr unsigned any(T... values) { return (bits(values) | ...); }

constexpr unsigned with_run = any(S::noted, S::unknown, S::noted_incomplete, S::unknown_incomplete);
constexpr unsigned incomplete_with_run = any(S::noted_incomplete, S::unknown_incomplete);
constexpr unsigned with_incomplete = any(S::incomplete, S::noted_incomplete, S::unknown_incomplete);

}  // namespace

// First match wins. A run resumed in check is one noted as pending that
// never reached finish (a power cut, a crash): nothing is inferred from the
// output it may have left, which can be torn, so its prior file is
// converted again with its copy; only when that prior file is gone and a
// vostel file it copied was removed (the "/" instance, whose prior file is
// the first vostel file, which morvane removes once its output is on disk)
// did it convert, and its removals are finished instead.
const OnceTransition once_transitions[] = {
    {OnceVerb::check, with_run, any(E::prior_gone_removed), {A::finish_removals, A::record_cut_run, A::drop_run},
     S::idle, 1},
    {OnceVerb::check, any(S::incomplete), any(E::prior_absent, E::prior_gone_removed), {A::finish_removals},
     S::idle, 1},
    {OnceVerb::check, incomplete_with_run, any(E::prior_absent), {A::finish_removals, A::drop_run}, S::idle, 1},
    {OnceVerb::check, with_incomplete, any(E::prior_not_regular), {A::fail_not_regular}, S::unchanged, 255},
    {OnceVerb::check, any(S::incomplete), any(E::prior_migrated), {A::finish_removals}, S::idle, 1},
    {OnceVerb::check, incomplete_with_run, any(E::prior_migrated), {A::finish_removals, A::drop_run}, S::idle, 1},
    {OnceVerb::check, with_incomplete, any(E::prior_new), {A::forget_incomplete, A::copy_vostels, A::note_pending},
     S::noted, 0},
    {OnceVerb::check, any(S::idle), any(E::prior_absent, E::prior_not_regular, E::prior_gone_removed), {A::none},
     S::idle, 0},
    {OnceVerb::check, any(S::noted, S::unknown), any(E::prior_absent, E::prior_not_regular), {A::drop_run},
     S::idle, 0},
    {OnceVerb::check, any(S::idle), any(E::prior_migrated), {A::say_migrated_before}, S::idle, 1},
    {OnceVerb::check, any(S::noted, S::unknown), any(E::prior_migrated), {A::drop_run, A::say_migrated_before},
     S::idle, 1},
    {OnceVerb::check, any(S::idle, S::noted, S::unknown), any(E::prior_new), {A::copy_vostels, A::note_pending},
     S::noted, 0},

    {OnceVerb::finish, any(S::idle, S::incomplete), any(E::saved, E::removed, E::nothing), {A::none},
     S::unchanged, 0},
    {OnceVerb::finish, any(S::unknown, S::unknown_incomplete), any(E::saved, E::removed, E::nothing),
     {A::say_unknown}, S::unchanged, 0},
    {OnceVerb::finish, any(S::noted, S::noted_incomplete), any(E::saved), {A::remove_strays, A::settle_complete},
     S::idle, 0},
    {OnceVerb::finish, any(S::noted, S::noted_incomplete), any(E::removed),
     {A::remove_strays, A::settle_incomplete}, S::incomplete, 0},
    {OnceVerb::finish, any(S::noted), any(E::nothing), {A::remove_strays, A::settle_nothing}, S::idle, 0},
    {OnceVerb::finish, any(S::noted_incomplete), any(E::nothing), {A::remove_strays, A::settle_nothing},
     S::incomplete, 0},

    {OnceVerb::restore, any(S::idle, S::incomplete), any(E::copy), {A::restore_copy}, S::idle, 0},
    {OnceVerb::restore, any(S::noted, S::noted_incomplete), any(E::copy), {A::restore_copy}, S::noted, 0},
    {OnceVerb::restore, any(S::unknown, S::unknown_incomplete), any(E::copy), {A::restore_copy}, S::unknown, 0},
    {OnceVerb::restore, ~0u, any(E::no_copy), {A::say_no_copy}, S::unchanged, 1},
};
const gsize once_transition_count = G_N_ELEMENTS(once_transitions);

const OnceTransition *once_transition(OnceVerb verb, OnceState state, OnceEvent event)
{
    for (const OnceTransition &t : once_transitions)
        if (t.verb == verb && (t.states & bits(state)) && (t.events & bits(event))) return &t;
    return nullptr;
}

const char *once_state_name(OnceState state)
{
    switch (state) {
    case S::idle: return "idle";
    case S::noted: return "noted";
    case S::unknown: return "unknown";
    case S::incomplete: return "incomplete";
    case S::noted_incomplete: return "noted+incomplete";
    case S::unknown_incomplete: return "unknown+incomplete";
    case S::unchanged: return "unchanged";
    }
    return "?";
}

const char *once_event_name(OnceEvent event)
{
    switch (event) {
    case E::prior_gone_removed: return "prior-gone-removed";
    case E::prior_absent: return "prior-absent";
    case E::prior_not_regular: return "prior-not-regular";
    case E::prior_migrated: return "prior-migrated";
    case E::prior_new: return "prior-new";
    case E::saved: return "saved";
    case E::removed: return "removed";
    case E::nothing: return "nothing";
    case E::copy: return "copy";
    case E::no_copy: return "no-copy";
    }
    return "?";
}

const char *once_action_name(OnceAction action)
{
    switch (action) {
    case A::none: return "-";
    case A::remove_strays: return "remove-strays";
    case A::finish_removals: return "finish-removals";
    case A::record_cut_run: return "record-cut-run";
    case A::drop_run: return "drop-run";
    case A::forget_incomplete: return "forget-incomplete";
    case A::copy_vostels: return "copy-vostels";
    case A::note_pending: return "note-pending";
    case A::say_migrated_before: return "say-migrated-before";
    case A::fail_not_regular: return "fail-not-regular";
    case A::settle_complete: return "settle-complete";
    case A::settle_incomplete: return "settle-incomplete";
    case A::settle_nothing: return "settle-nothing";
    case A::say_unknown: return "say-unknown";
    case A::restore_copy: return "restore-copy";
    case A::say_no_copy: return "say-no-copy";
    }
    return "?";
}

const char *once_verb_name(OnceVerb verb)
{
    switch (verb) {
    case OnceVerb::check: return "check";
    case OnceVerb::finish: return "finish";
    case OnceVerb::restore: return "restore";
    }
    return "?";
}

OncePaths once_paths(const char *root, const char *state)
{
    OncePaths p;
    p.output_dir.reset(g_strconcat(root, "/etc/streamprofile-service", nullptr));
    p.output.reset(g_strconcat(p.output_dir.get(), "/streamprofiles.conf", nullptr));
    p.vostels[0].reset(g_strconcat(root, "/etc/dynamic/streamprofile.conf", nullptr));
    p.vostels[1].reset(g_strconcat(root, "/etc/dynamic/param/streamprofile.conf", nullptr));
    p.state.reset(g_strdup(state));
    p.pending.reset(g_strconcat(state, "/pending", nullptr));
    p.migrated.reset(g_strconcat(state, "/migrated", nullptr));
    p.incomplete.reset(g_strconcat(state, "/incomplete", nullptr));
    p.backup.reset(g_strconcat(state, "/backup", nullptr));
    p.backup_new.reset(g_strconcat(state, "/backup.new", nullptr));
    p.backup_old.reset(g_strconcat(state, "/backup.old", nullptr));
    return p;
}

namespace {

// Sets *error to "WHAT: REASON" from cause, which it frees; false.
bool fail_with(GError **error, GError *cause, const char *format, ...) G_GNUC_PRINTF(3, 4);
bool fail_with(GError **error, GError *cause, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    GCharPtr what(g_strdup_vprintf(format, args));
    va_end(args);
    g_set_error(error, G_FILE_ERROR, cause ? cause->code : G_FILE_ERROR_FAILED, "%s: %s", what.get(),
                cause ? cause->message : "failed");
    if (cause) g_error_free(cause);
    return false;
}

bool fail_errno(GError **error, int code, const char *format, const char *path)
{
    GError *cause = g_error_new_literal(G_FILE_ERROR, g_file_error_from_errno(code), g_strerror(code));
    return fail_with(error, cause, format, path);
}

// [ -e PATH ] || [ -L PATH ]: anything by that name. An error other than
// "no such file" is an I/O error, reported.
bool exists(const char *path, bool *found, GError **error)
{
    struct stat st;
    if (lstat(path, &st) == 0) return *found = true;
    *found = false;
    if (errno == ENOENT || errno == ENOTDIR) return true;
    return fail_errno(error, errno, "cannot stat %s", path);
}

// [ -f PATH ]: a regular file, through a symbolic link too.
bool is_regular(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory(const char *path)
{
    struct stat st;
    return stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

enum class Record { read, none, unreadable };

// Reads the first count lines of the state file path into lines (a
// null-terminated vector, owned by the caller). none: no such file;
// unreadable: not a regular file (a directory, a dangling link), fewer
// whole lines than count, or an empty first line. Nothing of a record that
// cannot be read is taken for its contents. An I/O error is an error.
bool read_record(const char *path, int count, Record *record, GStrvPtr *lines, GError **error)
{
    lines->reset();
    bool found = false;
    if (!exists(path, &found, error)) return false;
    if (!found) {
        *record = Record::none;
        return true;
    }
    *record = Record::unreadable;
    if (!is_regular(path)) return true;
    gchar *raw = nullptr;
    gsize size = 0;
    GError *cause = nullptr;
    if (!g_file_get_contents(path, &raw, &size, &cause)) return fail_with(error, cause, "cannot read %s", path);
    GCharPtr text(raw);
    gchar **out = g_new0(gchar *, count + 1);
    GStrvPtr parsed(out);
    const char *at = text.get();
    const char *end = text.get() + size;
    for (int i = 0; i < count; ++i) {
        const void *newline = std::memchr(at, '\n', static_cast<std::size_t>(end - at));
        if (!newline) return true;
        const char *stop = static_cast<const char *>(newline);
        out[i] = g_strndup(at, static_cast<gsize>(stop - at));
        at = stop + 1;
    }
    if (out[0][0] == '\0') return true;
    *record = Record::read;
    *lines = std::move(parsed);
    return true;
}

// The output's identity: a save replaces it by a rename, which always
// gives it another inode. The same text as stat -c '%d:%i:%Y', which the
// earlier helper wrote into records that a device may still hold.
bool identity(const char *output, GCharPtr *text, GError **error)
{
    struct stat st;
    if (lstat(output, &st) != 0) {
        if (errno != ENOENT) return fail_errno(error, errno, "cannot stat %s", output);
        text->reset(g_strdup("absent"));
        return true;
    }
    text->reset(g_strdup_printf("%llu:%llu:%lld", static_cast<unsigned long long>(st.st_dev),
                                static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_mtime)));
    return true;
}

// The SHA-256 of the regular file path, as sha256sum prints that of its
// standard input: the records of the earlier helper hold that text.
bool sha256(const char *path, GCharPtr *sum, GError **error)
{
    gchar *raw = nullptr;
    gsize size = 0;
    GError *cause = nullptr;
    if (!g_file_get_contents(path, &raw, &size, &cause))
        return fail_with(error, cause, "cannot compute the SHA-256 of %s", path);
    GCharPtr contents(raw);
    GChecksum *checksum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(checksum, reinterpret_cast<const guchar *>(contents.get()), static_cast<gssize>(size));
    sum->reset(g_strconcat(g_checksum_get_string(checksum), "  -", nullptr));
    g_checksum_free(checksum);
    return true;
}

// The names GLib gives the temporary file it saves through (and morvane's
// own save, which keeps that form): the output's name, "." and six of
// [A-Z0-9], from GLib 2.40 to this day.
bool glib_suffix(const char *name, const char *base, const char **suffix)
{
    const std::size_t n = std::strlen(base);
    if (std::strncmp(name, base, n) != 0 || name[n] != '.') return false;
    const char *s = name + n + 1;
    if (std::strlen(s) != 6) return false;
    for (const char *c = s; *c; ++c) {
        const bool upper = *c >= 'A' && *c <= 'Z', digit = *c >= '0' && *c <= '9';
        const bool lower = *c >= 'a' && *c <= 'z';
        if (!(upper || digit || (injected_fault("broad-strays") && lower))) return false;
    }
    *suffix = s;
    return true;
}

gint compare_names(gconstpointer a, gconstpointer b)
{
    return std::strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}

// The suffixes of GLib's names beside the output, in byte order, as a
// shell's glob lists them. No output directory is no name; any other error
// is an error.
bool temporaries(const OncePaths &p, GPtrArrayPtr *found, GError **error)
{
    found->reset(g_ptr_array_new_with_free_func(g_free));
    DIR *dir = opendir(p.output_dir.get());
    if (!dir) {
        if (errno == ENOENT || errno == ENOTDIR) return true;
        return fail_errno(error, errno, "cannot read %s", p.output_dir.get());
    }
    GCharPtr base(g_path_get_basename(p.output.get()));
    errno = 0;
    while (const dirent *entry = readdir(dir)) {
        const char *suffix = nullptr;
        if (glib_suffix(entry->d_name, base.get(), &suffix)) g_ptr_array_add(found->get(), g_strdup(suffix));
        errno = 0;
    }
    const int code = errno;
    closedir(dir);
    if (code != 0) return fail_errno(error, code, "cannot read %s", p.output_dir.get());
    g_ptr_array_sort(found->get(), compare_names);
    return true;
}

bool word_in(const char *word, const char *list)
{
    GStrvPtr words(g_strsplit(list, " ", -1));
    for (gchar **w = words.get(); *w; ++w)
        if (**w && std::strcmp(*w, word) == 0) return true;
    return false;
}

// What one run of the helper knows.
struct Run {
    explicit Run(const OncePaths &paths) : p(paths) {}
    const OncePaths &p;
    const char *prior = nullptr;
    Record record = Record::none;
    GStrvPtr lines;  // sum, output's identity before, vostel files present, names kept beside
    bool resumed = false;
    bool service_succeeded = false;
    GCharPtr sum;  // check: the prior file's
    const char *from = nullptr;  // restore: the copy it puts back

    const char *line(int i) const { return lines ? lines.get()[i] : ""; }
};

// put FILE TEXT: FILE holds the line TEXT, durably.
bool put(const char *file, const char *text, GError **error)
{
    GError *cause = nullptr;
    if (is_directory(file) && !remove_tree(file, &cause)) return fail_with(error, cause, "cannot write %s", file);
    GCharPtr line(g_strconcat(text, "\n", nullptr));
    GCharPtr beside(g_strconcat(file, ".new", nullptr));
    if (!replace_file(file, line.get(), beside.get(), &cause)) return fail_with(error, cause, "cannot write %s", file);
    return true;
}

// Removes state files, then syncs the state directory.
bool forget(const Run &r, const char *const *files, gsize count, const char *what, GError **error)
{
    GError *cause = nullptr;
    for (gsize i = 0; i < count; ++i)
        if (!remove_tree(files[i], &cause)) return fail_with(error, cause, "%s", what);
    if (!sync_path(r.p.state.get(), &cause)) return fail_with(error, cause, "%s", what);
    return true;
}

bool forget_one(const Run &r, const char *file, const char *format, GError **error)
{
    GCharPtr what(g_strdup_printf(format, file));
    const char *files[] = {file};
    return forget(r, files, 1, what.get(), error);
}

GCharPtr copy_of(const char *dir, const char *file)
{
    return GCharPtr(g_strconcat(dir, file, nullptr));
}

// The vostel files that a copy in dir holds.
int copies_in(const Run &r, const char *dir, const char *copied[2])
{
    int n = 0;
    for (const GCharPtr &v : r.p.vostels)
        if (is_regular(copy_of(dir, v.get()).get())) copied[n++] = v.get();
    return n;
}

// Syncs the directories that hold the vostel files, and the output and its
// directory: morvane's removals and its save reach the disk before the
// record that says they were done.
bool sync_removals(const Run &r, GError **error)
{
    GError *cause = nullptr;
    const char *paths[] = {r.p.output.get(), r.p.output_dir.get(), nullptr, nullptr};
    GCharPtr dirs[2];
    for (int i = 0; i < 2; ++i) {
        dirs[i].reset(g_path_get_dirname(r.p.vostels[i].get()));
        paths[2 + i] = dirs[i].get();
    }
    for (const char *path : paths) {
        bool found = false;
        if (!exists(path, &found, error)) return false;
        if (found && !sync_path(path, &cause)) return fail_with(error, cause, "sync failed");
    }
    return true;
}

// True when morvane removed one of files (space-separated), or with files
// null, one of the vostel files that backup.new holds a copy of. It removes
// them only once its output is on disk.
bool removals_started(const Run &r, const char *files, bool *started, GError **error)
{
    *started = false;
    const char *list[2];
    int n = 0;
    GStrvPtr words;
    if (files) {
        words.reset(g_strsplit(files, " ", -1));
        for (gchar **w = words.get(); *w && n < 2; ++w)
            if (**w) list[n++] = *w;
    } else {
        n = copies_in(r, r.p.backup_new.get(), list);
    }
    for (int i = 0; i < n; ++i) {
        bool found = false;
        if (!exists(list[i], &found, error)) return false;
        if (!found) return *started = true;
    }
    return true;
}

// backup.new becomes the copy to roll back to, in place of backup. A run
// that found no vostel file removed none, so the copy from the migration
// that did stays. Between the renames the complete copy is backup.new,
// which restore takes while a run is pending; the renames are on disk
// before the caller forgets the run.
bool keep_copy(const Run &r, GError **error)
{
    GError *cause = nullptr;
    const char *copied[2];
    const char *backup = r.p.backup.get();
    if (copies_in(r, r.p.backup_new.get(), copied) == 0) {
        if (!remove_tree(r.p.backup_new.get(), &cause))
            return fail_with(error, cause, "cannot remove %s", r.p.backup_new.get());
        return true;
    }
    if (!remove_tree(r.p.backup_old.get(), &cause))
        return fail_with(error, cause, "cannot keep the copy of the vostel files in %s", backup);
    bool found = false;
    if (!exists(backup, &found, error)) return false;
    if (found && rename(backup, r.p.backup_old.get()) != 0)
        return fail_errno(error, errno, "cannot keep the copy of the vostel files in %s", backup);
    if (rename(r.p.backup_new.get(), backup) != 0)
        return fail_errno(error, errno, "cannot keep the copy of the vostel files in %s", backup);
    if (!injected_fault("rotation-unsynced") && !sync_path(r.p.state.get(), &cause))
        return fail_with(error, cause, "sync failed");
    if (!remove_tree(r.p.backup_old.get(), &cause))
        return fail_with(error, cause, "cannot remove %s", r.p.backup_old.get());
    return true;
}

// The resumed run starts no new one after all: its copy becomes the one
// to roll back to, and it is forgotten.
bool drop_run(Run &r, GError **error)
{
    if (!r.resumed) return true;
    if (!keep_copy(r, error) || !forget_one(r, r.p.pending.get(), "cannot remove %s", error)) return false;
    r.resumed = false;
    return true;
}

// Removes the vostel files that an incomplete migration left, durably
// before the mark that says so goes.
bool finish_removals(const Run &r, GError **error)
{
    for (const GCharPtr &v : r.p.vostels)
        if (g_unlink(v.get()) != 0 && errno != ENOENT)
            return fail_errno(error, errno, "failed to delete vostel config '%s' of the earlier migration", v.get());
    if (!sync_removals(r, error)) return false;
    if (!forget_one(r, r.p.incomplete.get(), "cannot remove %s", error)) return false;
    g_printerr("<6>morvane-once: removed the vostel files of the earlier migration\n");
    return true;
}

// Removes the temporary files that GLib's save left when the noted run was
// cut short or killed: regular files of GLib's names, less those the run
// found there when it was noted, which are someone else's (a user's
// streamprofiles.conf.ORIG42). Only with a run noted, and before the
// stream-profile service starts, so no save is under way. In check, before
// morvane runs, a failure fails the unit; in finish it is a warning.
bool remove_strays(const Run &r, bool fatal, GError **error)
{
    if constexpr (injected_fault("strays-kept")) return true;
    GPtrArrayPtr names;
    if (!temporaries(r.p, &names, error)) {
        if (fatal) return false;
        g_printerr("<4>morvane-once: %s\n", (*error)->message);
        g_clear_error(error);
        return true;
    }
    bool removed = false;
    for (guint i = 0; i < names->len; ++i) {
        const char *suffix = static_cast<const char *>(names->pdata[i]);
        GCharPtr path(g_strconcat(r.p.output.get(), ".", suffix, nullptr));
        struct stat st;
        if (lstat(path.get(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (!injected_fault("broad-strays") && word_in(suffix, r.line(3))) continue;
        if (g_unlink(path.get()) == 0) {
            removed = true;
        } else if (fatal) {
            return fail_errno(error, errno, "cannot remove %s", path.get());
        } else {
            g_printerr("<4>morvane-once: cannot remove %s\n", path.get());
        }
    }
    GError *cause = nullptr;
    if (removed && !sync_path(r.p.output_dir.get(), &cause)) {
        if (fatal) return fail_with(error, cause, "cannot sync %s", r.p.output_dir.get());
        g_printerr("<4>morvane-once: cannot sync %s\n", r.p.output_dir.get());
        g_error_free(cause);
    }
    return true;
}

// Removes what a cut left of the state files being written and of the
// copy's rotation: NAME.new of put, backup.old once backup is whole again,
// and backup.new with no run resumed (check copies it before it notes a
// run). Nothing relies on them, and no later boot might find them.
bool tidy(const Run &r, GError **error)
{
    if constexpr (injected_fault("stale-kept")) return true;
    GCharPtr news[3] = {GCharPtr(g_strconcat(r.p.pending.get(), ".new", nullptr)),
                        GCharPtr(g_strconcat(r.p.migrated.get(), ".new", nullptr)),
                        GCharPtr(g_strconcat(r.p.incomplete.get(), ".new", nullptr))};
    const char *files[5];
    gsize n = 0;
    bool found = false;
    for (const GCharPtr &f : news) {
        if (!exists(f.get(), &found, error)) return false;
        if (found) files[n++] = f.get();
    }
    struct stat st;
    if (stat(r.p.backup_old.get(), &st) == 0 && stat(r.p.backup.get(), &st) == 0) files[n++] = r.p.backup_old.get();
    if (!r.resumed && stat(r.p.backup_new.get(), &st) == 0) files[n++] = r.p.backup_new.get();
    if (n == 0) return true;
    GCharPtr what(g_strdup_printf("cannot remove what a cut left in %s", r.p.state.get()));
    return forget(r, files, n, what.get(), error);
}

// Faulty versions for the tests: "pending-early" writes the copies
// unsynced and syncs them, and their directories, only once the run is
// noted; "copy-dirs-unsynced" syncs each copy but not its directories.
constexpr bool copies_late = injected_fault("pending-early");
constexpr bool copy_dirs_unsynced = copies_late || injected_fault("copy-dirs-unsynced");

// copy_file less its sync, for "pending-early" alone.
bool copy_unsynced(const char *from, const char *to, GError **error)
{
    gchar *data = nullptr;
    gsize size = 0;
    struct stat st;
    if (stat(from, &st) != 0) return fail_errno(error, errno, "cannot read %s", from);
    if (!g_file_get_contents(from, &data, &size, error)) return false;
    GCharPtr contents(data);
    const int fd = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return fail_errno(error, errno, "cannot create %s", to);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    const bool ok = write(fd, data, size) == static_cast<ssize_t>(size) &&
                    (fchown(fd, st.st_uid, st.st_gid) == 0 || errno == EPERM) && fchmod(fd, st.st_mode & 07777) == 0 &&
                    futimens(fd, times) == 0;
    const int code = errno;
    close(fd);
    return ok || fail_errno(error, code, "cannot write %s", to);
}

// Copies the vostel files that exist into backup.new: each copy, and each
// directory it is in, synced before the run is noted.
bool copy_vostels(const Run &r, GError **error)
{
    const char *backup_new = r.p.backup_new.get();
    GError *cause = nullptr;
    if (r.resumed && is_directory(backup_new)) return true;
    if (!remove_tree(backup_new, &cause)) return fail_with(error, cause, "cannot remove %s", backup_new);
    if (!make_directories(backup_new, &cause)) return fail_with(error, cause, "cannot create %s", backup_new);
    for (const GCharPtr &v : r.p.vostels) {
        // Only a regular file is a vostel file that morvane removes.
        if (!is_regular(v.get())) continue;
        GCharPtr copy = copy_of(backup_new, v.get());
        GCharPtr dir(g_path_get_dirname(copy.get()));
        if (!make_directories(dir.get(), &cause) ||
            !(copies_late ? copy_unsynced(v.get(), copy.get(), &cause) : copy_file(v.get(), copy.get(), &cause)) ||
            (!copy_dirs_unsynced && !sync_path(dir.get(), &cause)))
            return fail_with(error, cause, "cannot copy %s to %s", v.get(), backup_new);
    }
    if (!copy_dirs_unsynced && !sync_path(backup_new, &cause))
        return fail_with(error, cause, "cannot copy the vostel files to %s", backup_new);
    return true;
}

// "pending-early" only, hence unused in every other build: the copies and
// their directories synced, after the run is noted.
[[maybe_unused]] bool sync_copies_late(const Run &r, GError **error)
{
    GError *cause = nullptr;
    for (const GCharPtr &v : r.p.vostels) {
        GCharPtr copy = copy_of(r.p.backup_new.get(), v.get());
        GCharPtr dir(g_path_get_dirname(copy.get()));
        if (is_regular(copy.get()) && (!sync_path(copy.get(), &cause) || !sync_path(dir.get(), &cause)))
            return fail_with(error, cause, "sync failed");
    }
    if (!sync_path(r.p.backup_new.get(), &cause)) return fail_with(error, cause, "sync failed");
    return true;
}

// Notes the run as pending: the prior file's SHA-256, the output's
// identity, the vostel files present, and GLib's names beside the output
// now, which are not this run's to remove after a cut.
bool note_pending(const Run &r, GError **error)
{
    GCharPtr before;
    if (!identity(r.p.output.get(), &before, error)) return false;
    GString *present = g_string_new(nullptr);
    for (const GCharPtr &v : r.p.vostels)
        if (is_regular(v.get())) g_string_append_printf(present, "%s%s", present->len ? " " : "", v.get());
    GCharPtr present_text(g_string_free(present, FALSE));
    GPtrArrayPtr names;
    if (!temporaries(r.p, &names, error)) return false;
    g_ptr_array_add(names.get(), nullptr);
    GCharPtr kept(g_strjoinv(" ", reinterpret_cast<gchar **>(names->pdata)));
    GCharPtr text(g_strjoin("\n", r.sum.get(), before.get(), present_text.get(), kept.get(), nullptr));
    if (!put(r.p.pending.get(), text.get(), error)) return false;
    if constexpr (copies_late) return sync_copies_late(r, error);
    if constexpr (injected_fault("check-removes")) {
        for (const GCharPtr &v : r.p.vostels) g_unlink(v.get());
    }
    return true;
}

// A cut run's prior file, gone now, converted: recorded as migrated, as the
// uninterrupted run would have recorded it, so that the same file brought
// back by a rollback by hand is not converted again over the user's edits.
// With its record unreadable, the prior file's SHA-256 is that of its copy.
bool record_cut_run(Run &r, GError **error)
{
    GCharPtr sum(g_strdup(r.line(0)));
    GCharPtr copy = copy_of(r.p.backup_new.get(), r.prior);
    if (!*sum && is_regular(copy.get()) && !sha256(copy.get(), &sum, error)) return false;
    if (!*sum) {
        g_printerr("<4>morvane-once: the prior file of the run cut short is unknown; it is not recorded as migrated\n");
        return true;
    }
    if constexpr (injected_fault("unrecorded")) return true;
    return put(r.p.migrated.get(), sum.get(), error);
}

// Records how the noted run ended. Complete: morvane replaced the output
// and synced it. Incomplete: it failed after removing a vostel file, which
// it does only once its output is on disk; the removals are still to do.
bool settle(Run &r, bool complete, GError **error)
{
    if (!sync_removals(r, error)) return false;
    if (complete) {
        if (!forget_one(r, r.p.incomplete.get(), "cannot remove %s", error)) return false;
    } else if (!put(r.p.incomplete.get(), r.line(0), error)) {
        return false;
    }
    if (!put(r.p.migrated.get(), r.line(0), error) || !keep_copy(r, error) ||
        !forget_one(r, r.p.pending.get(), "cannot remove %s", error))
        return false;
    if (!complete)
        g_printerr("<3>morvane-once: the new output was written but the migration did not finish; the next boot "
                   "removes the vostel files again, without converting\n");
    return true;
}

// Nothing written, or nothing known to be on disk: the next boot converts
// again, over nothing that this run removed.
bool settle_nothing(const Run &r, GError **error)
{
    GError *cause = nullptr;
    if (!remove_tree(r.p.backup_new.get(), &cause))
        return fail_with(error, cause, "cannot remove %s", r.p.backup_new.get());
    return forget_one(r, r.p.pending.get(), "cannot remove %s", error);
}

// Puts the vostel files copied before the last migration back, and forgets
// that migration. While a run is pending, backup.new is the complete copy
// of its vostel files, and the newer one.
bool restore_copy(const Run &r, const char *from, GError **error)
{
    const char *files[2];
    const int n = copies_in(r, from, files);
    GError *cause = nullptr;
    for (int i = 0; i < n; ++i) {
        GCharPtr copy = copy_of(from, files[i]);
        GCharPtr dir(g_path_get_dirname(files[i]));
        GCharPtr beside(g_strconcat(files[i], ".morvane-restore", nullptr));
        bool ok = make_directories(dir.get(), &cause) && remove_tree(beside.get(), &cause) &&
                  copy_file(copy.get(), beside.get(), &cause);
        if (ok && rename(beside.get(), files[i]) != 0) {
            const int code = errno;
            g_unlink(beside.get());
            return fail_errno(error, code, "cannot restore %s", files[i]);
        }
        if (!ok) return fail_with(error, cause, "cannot restore %s", files[i]);
        if (!sync_path(dir.get(), &cause)) return fail_with(error, cause, "sync failed");
    }
    GCharPtr what(g_strdup_printf("cannot forget the migration in %s", r.p.state.get()));
    const char *forgotten[] = {r.p.migrated.get(), r.p.incomplete.get()};
    if (!forget(r, forgotten, 2, what.get(), error)) return false;
    for (int i = 0; i < n; ++i) {
        GCharPtr copy = copy_of(from, files[i]);
        g_printerr("<6>morvane-once: restored %s from %s\n", files[i], copy.get());
    }
    g_printerr("<6>morvane-once: the next boot of this firmware migrates them again\n");
    return true;
}

OnceState state_of(Record pending, bool incomplete)
{
    switch (pending) {
    case Record::none: return incomplete ? S::incomplete : S::idle;
    case Record::read: return incomplete ? S::noted_incomplete : S::noted;
    case Record::unreadable: return incomplete ? S::unknown_incomplete : S::unknown;
    }
    return S::idle;
}

bool read_run(Run &r, OnceState *state, GError **error)
{
    if (!read_record(r.p.pending.get(), 4, &r.record, &r.lines, error)) return false;
    bool incomplete = false;
    if (!exists(r.p.incomplete.get(), &incomplete, error)) return false;
    *state = state_of(r.record, incomplete);
    return true;
}

// Runs the transition's actions; its exit status, or 255.
int take(Run &r, const OnceTransition *t, GError **error)
{
    if (!t) {
        g_set_error_literal(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "no transition for this state");
        return 255;
    }
    for (const OnceAction action : t->actions) {
        bool ok = true;
        switch (action) {
        case A::none: break;
        case A::remove_strays: ok = remove_strays(r, false, error); break;
        case A::finish_removals: ok = finish_removals(r, error); break;
        case A::record_cut_run: ok = record_cut_run(r, error); break;
        case A::drop_run: ok = drop_run(r, error); break;
        case A::forget_incomplete: ok = forget_one(r, r.p.incomplete.get(), "cannot remove %s", error); break;
        case A::copy_vostels: ok = copy_vostels(r, error); break;
        case A::note_pending: ok = note_pending(r, error); break;
        case A::say_migrated_before: g_printerr("<6>%s was migrated before, not migrating it again\n", r.prior); break;
        case A::fail_not_regular:
            g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_INVAL, "%s is not a regular file", r.prior);
            ok = false;
            break;
        case A::settle_complete: ok = settle(r, true, error); break;
        case A::settle_incomplete: ok = settle(r, false, error); break;
        case A::settle_nothing: ok = settle_nothing(r, error); break;
        case A::say_unknown:
            g_printerr("<4>morvane-once: cannot read %s; the next boot takes this run for one cut short\n",
                       r.p.pending.get());
            break;
        case A::restore_copy: ok = restore_copy(r, r.from, error); break;
        case A::say_no_copy: g_printerr("<3>morvane-once: no copy of the vostel files in %s\n", r.from); break;
        }
        if (!ok) return 255;
    }
    return t->exit_status;
}

// check's event, once the run is taken up.
bool check_event(Run &r, OnceEvent *event, GError **error)
{
    bool prior_found = false;
    if (!exists(r.prior, &prior_found, error)) return false;
    if (r.resumed && !prior_found) {
        bool started = false;
        if (!removals_started(r, nullptr, &started, error)) return false;
        if (started) return *event = E::prior_gone_removed, true;
    }
    // Anything but a regular file is morvane's to report (a FIFO would
    // even block the read).
    if (!prior_found) return *event = E::prior_absent, true;
    if (!is_regular(r.prior)) return *event = E::prior_not_regular, true;
    if (!sha256(r.prior, &r.sum, error)) return false;
    // A record of the last migration that cannot be read counts as none:
    // the prior file is converted again.
    Record record = Record::none;
    GStrvPtr last;
    if (!read_record(r.p.migrated.get(), 1, &record, &last, error)) return false;
    if (record == Record::unreadable)
        g_printerr("<4>morvane-once: cannot read %s, converting again\n", r.p.migrated.get());
    *event = record == Record::read && std::strcmp(last.get()[0], r.sum.get()) == 0 ? E::prior_migrated : E::prior_new;
    return true;
}

}  // namespace

bool once_read_state(const OncePaths &paths, OnceState *state, GError **error)
{
    Run r(paths);
    return read_run(r, state, error);
}

int once_check(const OncePaths &paths, const char *prior, GError **error)
{
    Run r(paths);
    r.prior = prior;
    OnceState state;
    if (!read_run(r, &state, error)) return 255;
    r.resumed = r.record != Record::none;
    // Taking up a run whose end was never recorded: the temporary files its
    // save left go first. What a run whose record cannot be read kept
    // beside the output is unknown, so nothing there is removed.
    if (r.record == Record::read && !remove_strays(r, true, error)) return 255;
    if (r.record == Record::unreadable) {
        if constexpr (injected_fault("rename-before-sync")) {
            g_set_error(error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "cannot read %s", paths.pending.get());
            return 255;
        }
        g_printerr("<4>morvane-once: cannot read %s; taking its run for one cut short\n", paths.pending.get());
    }
    if (!tidy(r, error)) return 255;
    OnceEvent event;
    if (!check_event(r, &event, error)) return 255;
    return take(r, once_transition(OnceVerb::check, state, event), error);
}

int once_finish(const OncePaths &paths, bool service_succeeded, GError **error)
{
    Run r(paths);
    r.service_succeeded = service_succeeded;
    OnceState state;
    if (!read_run(r, &state, error)) return 255;
    r.resumed = r.record != Record::none;
    OnceEvent event = E::nothing;
    if (r.record == Record::read) {
        GCharPtr now;
        if (!identity(paths.output.get(), &now, error)) return 255;
        bool started = false;
        if (service_succeeded) {
            if (std::strcmp(now.get(), r.line(1)) != 0) event = E::saved;
        } else if (*r.line(2)) {
            // The files this run found; a run resumed after a cut may find
            // fewer than its copy holds.
            if (!removals_started(r, r.line(2), &started, error)) return 255;
            if (started) event = E::removed;
        }
    }
    return take(r, once_transition(OnceVerb::finish, state, event), error);
}

int once_restore(const OncePaths &paths, GError **error)
{
    Run r(paths);
    OnceState state;
    if (!read_run(r, &state, error)) return 255;
    const char *copied[2];
    const char *from = paths.backup.get();
    if (r.record != Record::none && copies_in(r, paths.backup_new.get(), copied) > 0) from = paths.backup_new.get();
    r.from = from;
    const OnceEvent event = copies_in(r, from, copied) > 0 ? E::copy : E::no_copy;
    return take(r, once_transition(OnceVerb::restore, state, event), error);
}

}  // namespace morvane
