// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Durable writes: write beside, sync, rename, sync the directory.

#include "durable.h"

#include "faults.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace morvane {

namespace {

bool fail(GError **error, int code, const char *format, const char *path, const char *other = nullptr)
{
    const char *reason = g_strerror(code);
    if (other)
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(code), format, path, other, reason);
    else
        g_set_error(error, G_FILE_ERROR, g_file_error_from_errno(code), format, path, reason);
    return false;
}

bool fail_sync(GError **error, int code)
{
    g_set_error_literal(error, G_FILE_ERROR, g_file_error_from_errno(code), g_strerror(code));
    return false;
}

bool write_all(int fd, const char *path, std::string_view contents, GError **error)
{
    while (!contents.empty()) {
        const ssize_t n = write(fd, contents.data(), contents.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(error, errno, "Failed to write file \xe2\x80\x9c%s\xe2\x80\x9d: %s", path);
        contents.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

bool close_checked(int fd, const char *path, GError **error)
{
    // A close that fails may be the only word of a failed write-back.
    if (close(fd) != 0 && errno != EINTR)
        return fail(error, errno, "Failed to close file \xe2\x80\x9c%s\xe2\x80\x9d: %s", path);
    return true;
}

}  // namespace

bool sync_fd(int fd, const char *, GError **error)
{
    if constexpr (injected_fault("no-sync")) return true;
    if (fsync(fd) != 0) return fail_sync(error, errno);
    return true;
}

namespace {

// A directory's sync is where the names changed in it become durable. On a
// file system without a journal (ext4 made without one, as on many
// devices), fsync writes the directory's blocks and the inodes, but not the
// inode and block bitmaps nor the group descriptors that say how much of
// the inode table is in use: after a cut, the boot's e2fsck can take a
// name made durable for one of an unused inode, and clear it or repair
// around it. syncfs writes them. It comes
// before the directory's fsync, which there ends with a cache flush, so
// that they are on the disk before anything written after it.
bool sync_directory(int fd, GError **error)
{
    if (syncfs(fd) != 0) return fail_sync(error, errno);
    if (fsync(fd) != 0) return fail_sync(error, errno);
    return true;
}

}  // namespace

bool sync_path(const char *path, GError **error)
{
    if constexpr (injected_fault("no-sync")) return true;
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) return fail(error, errno, "Failed to open \xe2\x80\x9c%s\xe2\x80\x9d: %s", path);
    struct stat st;
    bool synced;
    if (fstat(fd, &st) != 0)
        synced = fail(error, errno, "Failed to open \xe2\x80\x9c%s\xe2\x80\x9d: %s", path);
    else
        synced = S_ISDIR(st.st_mode) ? sync_directory(fd, error) : sync_fd(fd, path, error);
    close(fd);
    return synced;
}

bool sync_parent(const char *path, GError **error)
{
    GCharPtr dir(g_path_get_dirname(path));
    return sync_path(dir.get(), error);
}

bool commit_file(const char *temporary, const char *path, GError **error)
{
    if (!sync_path(temporary, error)) {
        g_unlink(temporary);
        return false;
    }
    if (rename(temporary, path) != 0) {
        const int code = errno;
        g_unlink(temporary);
        return fail(error, code, "Failed to rename file \xe2\x80\x9c%s\xe2\x80\x9d to \xe2\x80\x9c%s\xe2\x80\x9d: %s",
                    temporary, path);
    }
    return sync_parent(path, error);
}

bool replace_file(const char *path, std::string_view contents, const char *temporary, GError **error)
{
    GCharPtr name(temporary ? g_strdup(temporary) : g_strdup_printf("%s.XXXXXX", path));
    const int fd = temporary ? open(name.get(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666)
                             : g_mkstemp_full(name.get(), O_WRONLY | O_CLOEXEC, 0666);
    if (fd < 0) return fail(error, errno, "Failed to create file \xe2\x80\x9c%s\xe2\x80\x9d: %s", name.get());
    // The data reaches the disk before the rename can: a cut then leaves
    // the old file or the whole new one, never an empty one by its name.
    // (A faulty version for the tests renames first.)
    if (!write_all(fd, name.get(), contents, error) ||
        (!injected_fault("rename-before-sync") && !sync_fd(fd, name.get(), error))) {
        close(fd);
        g_unlink(name.get());
        return false;
    }
    if (!close_checked(fd, name.get(), error)) {
        g_unlink(name.get());
        return false;
    }
    if (rename(name.get(), path) != 0) {
        const int code = errno;
        g_unlink(name.get());
        return fail(error, code, "Failed to rename file \xe2\x80\x9c%s\xe2\x80\x9d to \xe2\x80\x9c%s\xe2\x80\x9d: %s",
                    name.get(), path);
    }
    return sync_parent(path, error);
}

bool copy_file(const char *from, const char *to, GError **error)
{
    const int in = open(from, O_RDONLY | O_CLOEXEC | O_NOCTTY);
    if (in < 0) return fail(error, errno, "Failed to open file \xe2\x80\x9c%s\xe2\x80\x9d: %s", from);
    struct stat st;
    if (fstat(in, &st) != 0) {
        const int code = errno;
        close(in);
        return fail(error, code, "Failed to read file \xe2\x80\x9c%s\xe2\x80\x9d: %s", from);
    }
    const int out = open(to, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out < 0) {
        const int code = errno;
        close(in);
        return fail(error, code, "Failed to create file \xe2\x80\x9c%s\xe2\x80\x9d: %s", to);
    }
    bool ok = true;
    char buffer[16384];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ok = fail(error, errno, "Failed to read file \xe2\x80\x9c%s\xe2\x80\x9d: %s", from);
            break;
        }
        if (n == 0) break;
        if (!write_all(out, to, std::string_view(buffer, static_cast<std::size_t>(n)), error)) {
            ok = false;
            break;
        }
    }
    close(in);
    // As cp -p: an owner that cannot be given is no error, the mode is then
    // kept without its set-id bits.
    mode_t mode = st.st_mode & 07777;
    if (ok && fchown(out, st.st_uid, st.st_gid) != 0) {
        if (errno != EPERM) ok = fail(error, errno, "Failed to set the owner of \xe2\x80\x9c%s\xe2\x80\x9d: %s", to);
        mode &= ~static_cast<mode_t>(S_ISUID | S_ISGID);
    }
    if (ok && fchmod(out, mode) != 0)
        ok = fail(error, errno, "Failed to set the mode of \xe2\x80\x9c%s\xe2\x80\x9d: %s", to);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    if (ok && futimens(out, times) != 0)
        ok = fail(error, errno, "Failed to set the times of \xe2\x80\x9c%s\xe2\x80\x9d: %s", to);
    if (ok) ok = sync_fd(out, to, error);
    if (!ok) {
        close(out);
        g_unlink(to);
        return false;
    }
    if (!close_checked(out, to, error)) {
        g_unlink(to);
        return false;
    }
    return true;
}

bool make_directories(const char *path, GError **error)
{
    struct stat st;
    if (lstat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) return true;
        return fail(error, ENOTDIR, "Failed to create directory \xe2\x80\x9c%s\xe2\x80\x9d: %s", path);
    }
    if (errno != ENOENT) return fail(error, errno, "Failed to create directory \xe2\x80\x9c%s\xe2\x80\x9d: %s", path);
    GCharPtr parent(g_path_get_dirname(path));
    if (std::strcmp(parent.get(), path) != 0 && !make_directories(parent.get(), error)) return false;
    if (mkdir(path, 0755) != 0 && errno != EEXIST)
        return fail(error, errno, "Failed to create directory \xe2\x80\x9c%s\xe2\x80\x9d: %s", path);
    return sync_path(parent.get(), error);
}

namespace {

// Empties the directory fd, which it closes.
bool empty_directory(int fd, const char *path, GError **error)
{
    DIR *dir = fdopendir(fd);
    if (!dir) {
        const int code = errno;
        close(fd);
        return fail(error, code, "Failed to remove \xe2\x80\x9c%s\xe2\x80\x9d: %s", path);
    }
    bool ok = true;
    errno = 0;
    while (const dirent *entry = readdir(dir)) {
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        GCharPtr child(g_build_filename(path, entry->d_name, nullptr));
        struct stat st;
        if (fstatat(dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            ok = fail(error, errno, "Failed to remove \xe2\x80\x9c%s\xe2\x80\x9d: %s", child.get());
            break;
        }
        if (S_ISDIR(st.st_mode)) {
            const int sub = openat(dirfd(dir), entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (sub < 0 || !empty_directory(sub, child.get(), error)) {
                if (sub < 0) fail(error, errno, "Failed to remove \xe2\x80\x9c%s\xe2\x80\x9d: %s", child.get());
                ok = false;
                break;
            }
        }
        if (unlinkat(dirfd(dir), entry->d_name, S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0) {
            ok = fail(error, errno, "Failed to remove \xe2\x80\x9c%s\xe2\x80\x9d: %s", child.get());
            break;
        }
        errno = 0;
    }
    if (ok && errno != 0) ok = fail(error, errno, "Failed to read directory \xe2\x80\x9c%s\xe2\x80\x9d: %s", path);
    closedir(dir);
    return ok;
}

}  // namespace

bool remove_tree(const char *path, GError **error)
{
    struct stat st;
    if (lstat(path, &st) != 0) {
        if (errno == ENOENT) return true;
        return fail(error, errno, "Failed to remove \xe2\x80\x9c%s\xe2\x80\x9d: %s", path);
    }
    if (S_ISDIR(st.st_mode)) {
        const int fd = open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return fail(error, errno, "Failed to remove \xe2\x80\x9c%s\xe2\x80\x9d: %s", path);
        if (!empty_directory(fd, path, error)) return false;
        if (rmdir(path) != 0) return fail(error, errno, "Failed to remove \xe2\x80\x9c%s\xe2\x80\x9d: %s", path);
        return true;
    }
    if (unlink(path) != 0 && errno != ENOENT)
        return fail(error, errno, "Failed to remove \xe2\x80\x9c%s\xe2\x80\x9d: %s", path);
    return true;
}

}  // namespace morvane
