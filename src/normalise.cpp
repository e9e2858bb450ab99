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

// A profile taken off the key file to be put back: its name, and where its
// keys and their values as stored (still escaped) start in the shared
// buffer, as "key\0value\0" one after the other. One buffer for all the
// texts spares an allocation and a free per text.
struct StashedGroup {
    const gchar *name;  // borrowed from the caller's group list
    gsize offset;
    gsize n_keys;
};

void stash_group(GKeyFile *key_file, const gchar *name, GString *texts, GArray *stashed)
{
    StashedGroup group{name, texts->len, 0};
    GStrvPtr keys(g_key_file_get_keys(key_file, name, &group.n_keys, nullptr));
    for (gsize i = 0; i < group.n_keys; ++i) {
        GCharPtr value(g_key_file_get_value(key_file, name, keys.get()[i], nullptr));
        g_string_append_len(texts, keys.get()[i], static_cast<gssize>(std::strlen(keys.get()[i]) + 1));
        g_string_append_len(texts, value.get(), static_cast<gssize>(std::strlen(value.get()) + 1));
    }
    g_array_append_val(stashed, group);
}

void restore_group(GKeyFile *key_file, const StashedGroup &group, const gchar *texts)
{
    if (group.n_keys == 0) {
        // GLib creates a group only along with a key.
        g_key_file_set_value(key_file, group.name, "k", "");
        g_key_file_remove_key(key_file, group.name, "k", nullptr);
        return;
    }
    const gchar *text = texts + group.offset;
    for (gsize i = 0; i < group.n_keys; ++i) {
        const gchar *key = text;
        const gchar *value = key + std::strlen(key) + 1;
        text = value + std::strlen(value) + 1;
        g_key_file_set_value(key_file, group.name, key, value);
    }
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
    GString *texts = g_string_new(nullptr);
    GArray *stashed = g_array_sized_new(FALSE, FALSE, sizeof(StashedGroup), static_cast<guint>(n));
    for (gsize i = n; i-- > 0;) {
        if (!discard[i]) stash_group(key_file, groups[i], texts, stashed);
        g_key_file_remove_group(key_file, groups[i], nullptr);
    }
    for (guint i = stashed->len; i-- > 0;)
        restore_group(key_file, g_array_index(stashed, StashedGroup, i), texts->str);
    g_array_free(stashed, TRUE);
    g_string_free(texts, TRUE);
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
