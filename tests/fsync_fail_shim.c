// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

/* LD_PRELOAD shim that makes fsync fail with EIO, to test what morvane does
 * when its output cannot be made durable.
 *   MORVANE_FAIL_FSYNC=file  fails fsync of the output file itself, or of the
 *                            temporary file beside it that becomes it
 *   MORVANE_FAIL_FSYNC=dir   fails fsync, and syncfs, of any directory
 *   MORVANE_FAIL_FSYNC=skip  reports success and syncs nothing, as a tool
 *                            without its fsyncs would; syncfs too, which a
 *                            directory's sync makes first */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int is_output_file(int fd)
{
    char link[64], target[4096];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, target, sizeof target - 1);
    if (n <= 0) return 0;
    target[n] = '\0';
    static const char output[] = "/etc/streamprofile-service/streamprofiles.conf";
    const size_t length = sizeof output - 1;
    /* The save's temporary file: the output's name, "." and six characters. */
    return strncmp(target, output, length) == 0 &&
           (target[length] == '\0' || (target[length] == '.' && strlen(target + length) == 7));
}

int fsync(int fd)
{
    static int (*real_fsync)(int);
    if (!real_fsync) real_fsync = (int (*)(int))dlsym(RTLD_NEXT, "fsync");

    const char *mode = getenv("MORVANE_FAIL_FSYNC");
    if (mode && strcmp(mode, "skip") == 0) return 0;
    struct stat st;
    if (mode && fstat(fd, &st) == 0) {
        if ((strcmp(mode, "dir") == 0 && S_ISDIR(st.st_mode)) ||
            (strcmp(mode, "file") == 0 && S_ISREG(st.st_mode) && is_output_file(fd))) {
            errno = EIO;
            return -1;
        }
    }
    return real_fsync(fd);
}

int syncfs(int fd)
{
    static int (*real_syncfs)(int);
    if (!real_syncfs) real_syncfs = (int (*)(int))dlsym(RTLD_NEXT, "syncfs");

    const char *mode = getenv("MORVANE_FAIL_FSYNC");
    if (mode && strcmp(mode, "skip") == 0) return 0;
    struct stat st;
    if (mode && strcmp(mode, "dir") == 0 && fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
        errno = EIO;
        return -1;
    }
    return real_syncfs(fd);
}
