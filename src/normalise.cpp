// The passes that decide which profiles are written and with which texts.

#include "glib_ptr.h"
#include "morvane.h"

#include <cstring>
#include <string_view>

using namespace morvane;

namespace {

// Stores a shortened value back if it is over its limit. A missing value, or
// one GLib cannot read as UTF-8 text, is left alone.
void truncate_field(GKeyFile *key_file, const char *group, const char *key, std::size_t limit)
{
    GCharPtr value(g_key_file_get_string(key_file, group, key, nullptr));
    if (!value) return;
    const std::string_view text(value.get());
    if (text.size() <= limit) return;
    value.get()[utf8_cut_length(text, limit)] = '\0';
    g_key_file_set_string(key_file, group, key, value.get());
}

// A profile taken out of the key file to be put back: its keys in order and
// their values as stored, that is, still escaped.
struct StashedGroup {
    const gchar *name;  // borrowed from the caller's group list
    gchar **keys;
    gchar **values;
};

void free_stashed_group(gpointer data)
{
    auto *stashed = static_cast<StashedGroup *>(data);
    g_strfreev(stashed->keys);
    g_strfreev(stashed->values);
    g_free(stashed);
}

StashedGroup *stash_group(GKeyFile *key_file, const gchar *name)
{
    auto *stashed = g_new0(StashedGroup, 1);
    stashed->name = name;
    gsize n_keys = 0;
    stashed->keys = g_key_file_get_keys(key_file, name, &n_keys, nullptr);
    stashed->values = g_new0(gchar *, n_keys + 1);
    for (gsize i = 0; i < n_keys; ++i)
        stashed->values[i] = g_key_file_get_value(key_file, name, stashed->keys[i], nullptr);
    return stashed;
}

void restore_group(GKeyFile *key_file, const StashedGroup *stashed)
{
    if (stashed->keys == nullptr || stashed->keys[0] == nullptr) {
        // GLib creates a group only along with a key.
        g_key_file_set_value(key_file, stashed->name, "k", "");
        g_key_file_remove_key(key_file, stashed->name, "k", nullptr);
        return;
    }
    for (gsize i = 0; stashed->keys[i]; ++i)
        g_key_file_set_value(key_file, stashed->name, stashed->keys[i], stashed->values[i]);
}

// Removes groups[i] for each discard[i] from the key file; groups lists the
// n newest groups, oldest first, and groups[0] is discarded.
//
// g_key_file_remove_group finds its group by walking the key file's list of
// groups from the newest one. Removing each duplicate where it stands thus
// walks over every newer group, and thousands of duplicates take minutes.
// Instead every group from the newest down to the first duplicate is taken
// off, each found at the head of that list, and the survivors are put back,
// oldest first, which recreates their order and their keys' order. Comments
// are not carried over; the conversion writes none.
void remove_groups(GKeyFile *key_file, gchar **groups, const gchar *discard, gsize n)
{
    GPtrArray *kept = g_ptr_array_new_with_free_func(free_stashed_group);
    for (gsize i = n; i-- > 0;) {
        if (!discard[i]) g_ptr_array_add(kept, stash_group(key_file, groups[i]));
        g_key_file_remove_group(key_file, groups[i], nullptr);
    }
    for (guint i = kept->len; i-- > 0;)
        restore_group(key_file, static_cast<const StashedGroup *>(g_ptr_array_index(kept, i)));
    g_ptr_array_unref(kept);
}

}  // namespace

void discard_duplicate_profiles(GKeyFile *key_file)
{
    GHashTablePtr seen(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr));
    gsize n_groups = 0;
    GStrvPtr groups(g_key_file_get_groups(key_file, &n_groups));
    GCharPtr discard(static_cast<gchar *>(g_malloc0(n_groups + 1)));
    gsize first_discarded = n_groups;
    for (gsize i = 0; i < n_groups; ++i) {
        GCharPtr name(g_key_file_get_string(key_file, groups.get()[i], "Name", nullptr));
        // A profile without a readable name has nothing to repeat.
        if (!name) continue;
        if (g_hash_table_add(seen.get(), g_strdup(name.get()))) continue;
        g_printerr("<6>discarding duplicate profile: %s", log_text(name.get()).get());
        discard.get()[i] = 1;
        if (first_discarded == n_groups) first_discarded = i;
    }
    if (first_discarded < n_groups)
        remove_groups(key_file, groups.get() + first_discarded, discard.get() + first_discarded,
                      n_groups - first_discarded);
}

void truncate_profile_fields(GKeyFile *key_file)
{
    GStrvPtr groups(g_key_file_get_groups(key_file, nullptr));
    for (gchar **group = groups.get(); *group; ++group) {
        truncate_field(key_file, *group, "Name", name_limit);
        truncate_field(key_file, *group, "Description", description_limit);
    }
}
