// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

/* LD_PRELOAD shim that forces a commit before each call that changes a
 * file or a name: it calls syncfs on the file systems listed in
 * MORVANE_COMMIT_AT (colon-separated directories) first. Under
 * dm-log-writes every such call boundary is then a flush in the log, and
 * the log's prefix there is the state of a device that committed at that
 * moment, however short the run. Writes to anything but a regular file or
 * a directory (a pipe, the journal's socket, a terminal) are no change of
 * the file system and pass untouched.
 *
 * syncfs writes every dirty page back before it commits. A journal's own
 * commit (ext4's every 5 s, xfs's log) writes none that delayed allocation
 * holds: with MORVANE_COMMIT_HOW=journal the commit is instead a byte
 * written to DIR/.kpc-commit and that file fsynced, which commits the
 * running transaction, names and sizes of every file included, and writes
 * back no other file's data. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#define MAX_AT 8

static int at_fds[MAX_AT];
/* What each descriptor was opened on: a program that closes descriptors it
 * did not open may get the number back for a file of its own. */
static struct stat at_st[MAX_AT];
static int at_count = -1;
static int journal_only;

static void open_points(void)
{
    at_count = 0;
    const char *list = getenv("MORVANE_COMMIT_AT");
    const char *how = getenv("MORVANE_COMMIT_HOW");
    journal_only = how && strcmp(how, "journal") == 0;
    if (!list) return;
    char buf[4096];
    snprintf(buf, sizeof buf, "%s", list);
    dev_t seen[MAX_AT];
    for (char *save = NULL, *dir = strtok_r(buf, ":", &save); dir && at_count < MAX_AT;
         dir = strtok_r(NULL, ":", &save)) {
        int fd = (int)syscall(SYS_openat, AT_FDCWD, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        struct stat st;
        if (fd < 0 || fstat(fd, &st) != 0) {
            if (fd >= 0) close(fd);
            continue;
        }
        int again = 0;
        for (int i = 0; i < at_count; i++) again |= seen[i] == st.st_dev;
        if (again) {
            close(fd);
            continue;
        }
        seen[at_count] = st.st_dev;
        if (journal_only) {
            const int scratch = (int)syscall(SYS_openat, fd, ".kpc-commit", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
            close(fd);
            if (scratch < 0) continue;
            fd = scratch;
        }
        if (fstat(fd, &at_st[at_count]) != 0) {
            close(fd);
            continue;
        }
        at_fds[at_count++] = fd;
    }
}

static void commit(void)
{
    const int saved = errno;
    if (at_count < 0) open_points();
    for (int i = 0; i < at_count; i++) {
        struct stat st;
        if (fstat(at_fds[i], &st) != 0 || st.st_dev != at_st[i].st_dev || st.st_ino != at_st[i].st_ino) continue;
        if (journal_only) {
            syscall(SYS_pwrite64, at_fds[i], "c", 1, 0);
            syscall(SYS_fsync, at_fds[i]);
        } else {
            syscall(SYS_syncfs, at_fds[i]);
        }
    }
    errno = saved;
}

static int changes_files(int fd)
{
    struct stat st;
    return fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode));
}

static int opens_for_change(int flags)
{
    return (flags & (O_CREAT | O_TRUNC | O_WRONLY | O_RDWR | O_APPEND)) != 0;
}

#define REAL(name) \
    static __typeof__(name) *real; \
    if (!real) real = (__typeof__(name) *)dlsym(RTLD_NEXT, #name)

/* The open family takes a mode only with O_CREAT or O_TMPFILE. */
#define OPEN_MODE(flags, mode) \
    mode_t mode = 0; \
    if ((flags) & (O_CREAT | __O_TMPFILE)) { \
        va_list ap; \
        va_start(ap, flags); \
        mode = (mode_t)va_arg(ap, int); \
        va_end(ap); \
    }

int open(const char *path, int flags, ...)
{
    OPEN_MODE(flags, mode);
    REAL(open);
    if (opens_for_change(flags)) commit();
    return real(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    OPEN_MODE(flags, mode);
    REAL(open64);
    if (opens_for_change(flags)) commit();
    return real(path, flags, mode);
}

int openat(int dirfd, const char *path, int flags, ...)
{
    OPEN_MODE(flags, mode);
    REAL(openat);
    if (opens_for_change(flags)) commit();
    return real(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    OPEN_MODE(flags, mode);
    REAL(openat64);
    if (opens_for_change(flags)) commit();
    return real(dirfd, path, flags, mode);
}

int creat(const char *path, mode_t mode)
{
    REAL(creat);
    commit();
    return real(path, mode);
}

int creat64(const char *path, mode_t mode)
{
    REAL(creat64);
    commit();
    return real(path, mode);
}

/* Calls that change a name: a commit before each. */
#define NAMES(name, ret, params, args) \
    ret name params \
    { \
        REAL(name); \
        commit(); \
        return real args; \
    }

NAMES(rename, int, (const char *a, const char *b), (a, b))
NAMES(renameat, int, (int da, const char *a, int db, const char *b), (da, a, db, b))
NAMES(renameat2, int, (int da, const char *a, int db, const char *b, unsigned f), (da, a, db, b, f))
NAMES(unlink, int, (const char *p), (p))
NAMES(unlinkat, int, (int d, const char *p, int f), (d, p, f))
NAMES(link, int, (const char *a, const char *b), (a, b))
NAMES(linkat, int, (int da, const char *a, int db, const char *b, int f), (da, a, db, b, f))
NAMES(symlink, int, (const char *a, const char *b), (a, b))
NAMES(symlinkat, int, (const char *a, int d, const char *b), (a, d, b))
NAMES(mkdir, int, (const char *p, mode_t m), (p, m))
NAMES(mkdirat, int, (int d, const char *p, mode_t m), (d, p, m))
NAMES(rmdir, int, (const char *p), (p))
NAMES(truncate, int, (const char *p, off_t l), (p, l))
NAMES(truncate64, int, (const char *p, off64_t l), (p, l))
NAMES(sync, void, (void), ())

/* Calls on a descriptor: a commit before each that reaches a file. */
#define ON_FD(name, ret, params, args) \
    ret name params \
    { \
        REAL(name); \
        if (changes_files(fd)) commit(); \
        return real args; \
    }

ON_FD(write, ssize_t, (int fd, const void *b, size_t n), (fd, b, n))
ON_FD(pwrite, ssize_t, (int fd, const void *b, size_t n, off_t o), (fd, b, n, o))
ON_FD(pwrite64, ssize_t, (int fd, const void *b, size_t n, off64_t o), (fd, b, n, o))
ON_FD(writev, ssize_t, (int fd, const struct iovec *v, int n), (fd, v, n))
ON_FD(pwritev, ssize_t, (int fd, const struct iovec *v, int n, off_t o), (fd, v, n, o))
ON_FD(ftruncate, int, (int fd, off_t l), (fd, l))
ON_FD(ftruncate64, int, (int fd, off64_t l), (fd, l))
ON_FD(fallocate, int, (int fd, int m, off_t o, off_t l), (fd, m, o, l))
ON_FD(fsync, int, (int fd), (fd))
ON_FD(fdatasync, int, (int fd), (fd))
ON_FD(syncfs, int, (int fd), (fd))
ON_FD(fchmod, int, (int fd, mode_t m), (fd, m))
ON_FD(fchown, int, (int fd, uid_t u, gid_t g), (fd, u, g))

ssize_t copy_file_range(int in, off64_t *oin, int fd, off64_t *oout, size_t n, unsigned f)
{
    REAL(copy_file_range);
    if (changes_files(fd)) commit();
    return real(in, oin, fd, oout, n, f);
}

ssize_t sendfile(int fd, int in, off_t *o, size_t n)
{
    REAL(sendfile);
    if (changes_files(fd)) commit();
    return real(fd, in, o, n);
}
