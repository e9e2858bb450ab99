// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The passes that decide which profiles are written and with which texts.

#include "glib_ptr.h"
#include "morvane.h"

#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

using namespace morvane;

namespace morvane {

GCharPtr stored_text(GKeyFile *key_file, const char *group, const char *key)
{
    GCharPtr value(g_key_file_get_value(key_file, group, key, nullptr));
    if (!value) return value;
    // Undone in place: an escape is never shorter than what it stands for.
    // Most texts hold none, and strchr finds that faster than the loop.
    char *out = std::strchr(value.get(), '\\');
    if (!out) return value;
    for (const char *in = out; *in; ++in) {
        if (*in != '\\') {
            *out++ = *in;
            continue;
        }
        switch (*++in) {
        case 's': *out++ = ' '; break;
        case 'n': *out++ = '\n'; break;
        case 't': *out++ = '\t'; break;
        case 'r': *out++ = '\r'; break;
        case '\\': *out++ = '\\'; break;
        default: return nullptr;
        }
    }
    *out = '\0';
    return value;
}

}  // namespace morvane

namespace {

// Cuts text, the stored text of key, to limit bytes if it is longer and stores
// the cut text back. g_key_file_set_string escapes any bytes, so the cut text
// reads back byte for byte.
void cut_field(GKeyFile *key_file, const char *group, const char *key, gchar *text, std::size_t limit,
               const Observer *observer)
{
    const std::string_view whole(text);
    if (whole.size() <= limit) return;
    const std::size_t kept = utf8_cut_length(whole, limit);
    GCharPtr cut_off(observer ? g_strdup(text + kept) : nullptr);
    text[kept] = '\0';
    tell(observer, Event::field_cut, {group, key, text, cut_off.get()});
    g_key_file_set_string(key_file, group, key, text);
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

}  // namespace

namespace morvane {

// Rough costs, in visits of one group during GLib's list walk: taking a group
// off and putting it back costs about as much as walking past 64 groups.
constexpr gsize walk_cost = 1;
constexpr gsize rebuild_cost = 64;

// g_key_file_remove_group finds its group by walking the key file's list of
// groups from the newest one, so removing a duplicate where it stands walks
// over every newer group: thousands of duplicates would take minutes. A group
// at the head of that list, though, is found at once. So the newest groups,
// from some point on, are all taken off newest first, and the survivors
// among them put back afterwards, oldest first, which recreates their order
// and their keys' order. Duplicates older than that point are removed where
// they stand, which is cheaper while few groups lie between them and it.
//
// Returns the point, as an index into discard[0, n), that makes the sum of
// both costs least. Keeping it at or after the first duplicate bounds the
// walks by rebuild_cost / walk_cost times the groups, so the pass is linear.
gsize rebuild_start(const gchar *discard, gsize n)
{
    gsize survivors_after = 0;
    for (gsize i = 0; i < n; ++i) survivors_after += !discard[i];
    gsize best = 0;
    // 64 bits even where gsize has 32, and the walks only ever grow: once
    // they alone cost more than the best point, no later point is better, so
    // the sums stay below rebuild_cost times the groups.
    guint64 best_cost = guint64{rebuild_cost} * survivors_after;
    // walked: the walks if everything before p is removed in place.
    guint64 walked = 0;
    gsize discarded_before = 0;
    for (gsize p = 0; p < n && walk_cost * walked < best_cost; ++p) {
        if (discard[p]) {
            ++discarded_before;
        } else {
            walked += discarded_before;
            --survivors_after;
        }
        const guint64 cost = walk_cost * walked + guint64{rebuild_cost} * survivors_after;
        if (cost < best_cost) {
            best_cost = cost;
            best = p + 1;
        }
    }
    return best;
}

}  // namespace morvane

namespace {

// Removes groups[i] for each discard[i] from the key file; groups lists the
// n newest groups, oldest first, and groups[0] is discarded.
void remove_groups(GKeyFile *key_file, gchar **groups, const gchar *discard, gsize n)
{
    const gsize start = rebuild_start(discard, n);
    GString *texts = g_string_new(nullptr);
    GArray *stashed = g_array_new(FALSE, FALSE, sizeof(StashedGroup));
    for (gsize i = n; i-- > start;) {
        if (!discard[i]) stash_group(key_file, groups[i], texts, stashed);
        g_key_file_remove_group(key_file, groups[i], nullptr);
    }
    // Before the survivors are back in front of them.
    for (gsize i = start; i-- > 0;)
        if (discard[i]) g_key_file_remove_group(key_file, groups[i], nullptr);
    for (guint i = stashed->len; i-- > 0;)
        restore_group(key_file, g_array_index(stashed, StashedGroup, i), texts->str);
    g_array_free(stashed, TRUE);
    g_string_free(texts, TRUE);
}

}  // namespace

void discard_duplicate_profiles(GKeyFile *key_file)
{
    morvane::discard_duplicate_profiles(key_file, nullptr);
}

void truncate_profile_fields(GKeyFile *key_file)
{
    morvane::truncate_profile_fields(key_file, nullptr);
}

namespace {

// The names of the profiles kept so far, for the duplicate pass: a table of
// open addressing, sized once for every group, that finds a name or takes
// it in one walk, hashing it once. GLib's table hashed each name twice, for
// the lookup and for the insertion, and grew step by step.
class KeptNames {
public:
    explicit KeptNames(gsize n_groups)
        : mask_(std::bit_ceil(n_groups + n_groups / 2 + 1) - 1), slots_(g_new0(Slot, mask_ + 1))
    {
    }

    // The group that keeps name, or null after making group its keeper.
    // Both are borrowed until the table goes.
    const gchar *keeper_of(const gchar *name, const gchar *group)
    {
        const guint hash = g_str_hash(name);
        for (gsize at = hash & mask_;; at = (at + 1) & mask_) {
            Slot &slot = slots_.get()[at];
            if (!slot.name) {
                slot = {hash, name, group};
                return nullptr;
            }
            if (slot.hash == hash && std::strcmp(slot.name, name) == 0) return slot.group;
        }
    }

private:
    // Zeroed, and so free, until a name takes it.
    struct Slot {
        guint hash;
        const gchar *name;
        const gchar *group;
    };
    // A third of the slots at least stays free, so that a walk ends soon.
    gsize mask_;
    std::unique_ptr<Slot, GFreeDeleter> slots_;
};

// Both passes or either over one list of the groups, with each group's Name
// and Description read once: each lookup walks GLib's tables again and copies
// the text. Returns how many groups the key file held before.
gsize run_passes(GKeyFile *key_file, const Observer *observer, bool drop, bool cut)
{
    gsize n_groups = 0;
    GStrvPtr groups(g_key_file_get_groups(key_file, &n_groups));
    // Each group's Name, null once its group is discarded; the kept names
    // are borrowed from here.
    GPtrArrayPtr names(g_ptr_array_new_full(static_cast<guint>(n_groups), g_free));
    g_ptr_array_set_size(names.get(), static_cast<gint>(n_groups));
    GCharPtr discard(static_cast<gchar *>(g_malloc0(n_groups + 1)));
    std::optional<KeptNames> kept;
    if (drop) kept.emplace(n_groups);
    gsize first_discarded = n_groups;
    for (gsize i = 0; i < n_groups; ++i) {
        const gchar *group = groups.get()[i];
        gchar *name = stored_text(key_file, group, "Name").release();
        if (!drop) {
            names->pdata[i] = name;
            continue;
        }
        // A profile without a name has nothing to repeat.
        if (!name) {
            tell(observer, Event::kept_without_name, {group});
            continue;
        }
        const gchar *keeper = kept->keeper_of(name, group);
        if (!keeper) {
            names->pdata[i] = name;
            continue;
        }
        g_printerr("<6>discarding duplicate profile: %s", log_text(name).get());
        tell(observer, Event::duplicate_dropped, {group, nullptr, name, keeper});
        g_free(name);
        discard.get()[i] = 1;
        if (first_discarded == n_groups) first_discarded = i;
    }
    if (first_discarded < n_groups)
        remove_groups(key_file, groups.get() + first_discarded, discard.get() + first_discarded,
                      n_groups - first_discarded);
    // The survivors stand in the key file in the order of the list.
    for (gsize i = 0; cut && i < n_groups; ++i) {
        if (discard.get()[i]) continue;
        const gchar *group = groups.get()[i];
        auto *name = static_cast<gchar *>(names->pdata[i]);
        if (name) cut_field(key_file, group, "Name", name, name_limit, observer);
        GCharPtr description(stored_text(key_file, group, "Description"));
        if (description) cut_field(key_file, group, "Description", description.get(), description_limit, observer);
        tell(observer, Event::profile_written, {group, nullptr, name});
    }
    return n_groups;
}

}  // namespace

namespace morvane {

void discard_duplicate_profiles(GKeyFile *key_file, const Observer *observer)
{
    run_passes(key_file, observer, true, false);
}

void truncate_profile_fields(GKeyFile *key_file, const Observer *observer)
{
    run_passes(key_file, observer, false, true);
}

gsize normalise_profiles(GKeyFile *key_file, const Observer *observer)
{
    return run_passes(key_file, observer, true, true);
}

}  // namespace morvane
