// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Durable writes, for every file a device relies on after a reboot: the
// data, then the name, then the directory that holds the name, each synced
// and each error reported. Nothing here calls sync(2), which reports none.
#pragma once

#include "glib_ptr.h"

#include <glib.h>

#include <string_view>
#include <sys/types.h>

namespace morvane {

// Errors are G_FILE_ERROR. A failed sync's message is the system's alone
// ("Input/output error"); the others say what failed, as GLib's own do.

// Flushes the open file fd to disk.
bool sync_fd(int fd, const char *path, GError **error);
// Flushes path, a file or a directory, to disk. A directory's file system
// is synced first (syncfs): without a journal, that alone writes what says
// the inodes named in the directory are in use.
bool sync_path(const char *path, GError **error);
// Flushes the directory that holds path's name.
bool sync_parent(const char *path, GError **error);

// Replaces path with contents, durably: written beside it, synced, renamed
// over path, and path's directory synced. temporary is the name beside it;
// null for GLib's own form (path, ".", six of [A-Z0-9]), which the boot
// helper knows to remove after a cut. On failure path is as it was and the
// temporary is gone.
bool replace_file(const char *path, std::string_view contents, const char *temporary, GError **error);

// Puts temporary, already written, in path's place durably: synced,
// renamed, and the directory synced. On failure the temporary is removed.
bool commit_file(const char *temporary, const char *path, GError **error);

// Copies the regular file from to a new file to, as cp -p does (mode,
// owner where allowed, times), and syncs it. to must not exist.
bool copy_file(const char *from, const char *to, GError **error);

// Makes directory path and every missing parent (mode 0755), each synced
// into its parent. True when path is already a directory.
bool make_directories(const char *path, GError **error);

// Removes path, whatever it is, and all below it; true when path is absent.
// The caller syncs the directory that held it.
bool remove_tree(const char *path, GError **error);

}  // namespace morvane
