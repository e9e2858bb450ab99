// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Owning pointers for the GLib objects the tool handles, so that each is
// released exactly once on every path.
#pragma once

#include <glib.h>

#include <memory>

namespace morvane {

struct GFreeDeleter {
    void operator()(gpointer p) const { g_free(p); }
};
struct GStrvDeleter {
    void operator()(gchar **p) const { g_strfreev(p); }
};
struct GKeyFileDeleter {
    void operator()(GKeyFile *p) const { g_key_file_free(p); }
};
struct GHashTableDeleter {
    void operator()(GHashTable *p) const { g_hash_table_unref(p); }
};
struct GPtrArrayDeleter {
    void operator()(GPtrArray *p) const { g_ptr_array_unref(p); }
};
struct GErrorDeleter {
    void operator()(GError *p) const { g_error_free(p); }
};

using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GStrvPtr = std::unique_ptr<gchar *, GStrvDeleter>;
using GKeyFilePtr = std::unique_ptr<GKeyFile, GKeyFileDeleter>;
using GHashTablePtr = std::unique_ptr<GHashTable, GHashTableDeleter>;
using GPtrArrayPtr = std::unique_ptr<GPtrArray, GPtrArrayDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

}  // namespace morvane
