// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// glib_floor ENTRIES OUTPUT
//
// GLib's share of the migration and nothing else: the entries come from
// memory (one read of a file of NUL-ended group, key, value triples), go into
// a GKeyFile, the two passes run written plainly, and the key file is saved.
// The tool cannot do less than this.

#include <glib.h>

#include <cstring>

namespace {

void discard_duplicates_plainly(GKeyFile *key_file)
{
    GHashTable *seen = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    gchar **groups = g_key_file_get_groups(key_file, nullptr);
    for (gchar **group = groups; *group; ++group) {
        gchar *name = g_key_file_get_string(key_file, *group, "Name", nullptr);
        if (name && !g_hash_table_add(seen, g_strdup(name))) {
            g_printerr("<6>discarding duplicate profile: %s", name);
            g_key_file_remove_group(key_file, *group, nullptr);
        }
        g_free(name);
    }
    g_strfreev(groups);
    g_hash_table_unref(seen);
}

void cut(GKeyFile *key_file, const gchar *group, const gchar *key, gsize limit)
{
    gchar *value = g_key_file_get_string(key_file, group, key, nullptr);
    if (value && std::strlen(value) > limit) {
        value[limit] = '\0';
        g_key_file_set_string(key_file, group, key, value);
    }
    g_free(value);
}

void truncate_plainly(GKeyFile *key_file)
{
    gchar **groups = g_key_file_get_groups(key_file, nullptr);
    for (gchar **group = groups; *group; ++group) {
        cut(key_file, *group, "Name", 64);
        cut(key_file, *group, "Description", 128);
    }
    g_strfreev(groups);
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 3) {
        g_printerr("usage: %s ENTRIES OUTPUT\n", argv[0]);
        return 2;
    }
    gchar *entries = nullptr;
    gsize length = 0;
    if (!g_file_get_contents(argv[1], &entries, &length, nullptr)) return 1;

    GKeyFile *key_file = g_key_file_new();
    for (const gchar *p = entries, *end = entries + length; p < end;) {
        const gchar *group = p;
        const gchar *key = group + std::strlen(group) + 1;
        const gchar *value = key + std::strlen(key) + 1;
        p = value + std::strlen(value) + 1;
        g_key_file_set_string(key_file, group, key, value);
    }
    g_free(entries);
    discard_duplicates_plainly(key_file);
    truncate_plainly(key_file);
    const gboolean saved = g_key_file_save_to_file(key_file, argv[2], nullptr);
    g_key_file_free(key_file);
    return saved ? 0 : 1;
}
