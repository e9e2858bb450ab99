// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Declarations shared by the driver, the conversion and the normalisation.
#pragma once

#include "glib_ptr.h"

#include <glib.h>

#include <cstdint>
#include <string_view>

// Reads the prior configuration file at path through libquarnparser and
// stores every entry in service_config. Returns 1 once the file was loaded
// and every entry was offered to the key file, 0 if the file did not load.
// Entries whose group or key name would not survive a save and reload are
// refused with a message and do not affect the result.
int migrate_quarnparse_to_keyfile(const char *path, GKeyFile *service_config);

// Removes every profile whose "Name" repeats that of an earlier profile.
void discard_duplicate_profiles(GKeyFile *key_file);

// Cuts "Name" to 64 bytes and "Description" to 128 bytes, never inside a
// UTF-8 character. Both passes read the values as bytes, valid UTF-8 or not.
void truncate_profile_fields(GKeyFile *key_file);

namespace morvane {

// What the conversion and the passes do, told as they do it, for a front end
// that explains a migration instead of running it (morvane-preview). The
// texts are valid only during the call.
enum class Event {
    entry_read,             // group, key, value (null for an entry without one)
    load_failed,            // value: the parser's diagnostic, or null
    entry_refused_by_glib,  // group, key: GLib does not take the name
    entry_not_read_back,    // group, key: it would not read back from the saved file
    value_replaced,         // group, key, value: the new text, other: the one it replaces
    duplicate_dropped,      // group, value: its Name, other: the group that keeps it; told
                            // while both groups are still in the key file
    kept_without_name,      // group: no readable Name, so in no duplicate check
    field_cut,              // group, key, value: the text kept, other: the text cut off
    profile_written,        // group, value: its Name as it is written, or null; told by the
                            // cut pass for each group it leaves, in the key file's order
};

struct EventData {
    const char *group = nullptr;
    const char *key = nullptr;
    const char *value = nullptr;
    const char *other = nullptr;
};

// One function and its data.
struct Observer {
    void (*notify)(Event event, const EventData &data, void *user_data);
    void *user_data;
};

inline void tell(const Observer *observer, Event event, const EventData &data)
{
    if (observer) observer->notify(event, data, observer->user_data);
}

// The functions above, telling observer (which may be null) what they do.
// What they do, print and return is the same either way.
int migrate_quarnparse_to_keyfile(const char *path, GKeyFile *service_config, const Observer *observer);
void discard_duplicate_profiles(GKeyFile *key_file, const Observer *observer);
void truncate_profile_fields(GKeyFile *key_file, const Observer *observer);

// Both passes, in the tool's order, over one list of the groups, reading each
// group's Name and Description once. Returns how many groups key_file held
// before them.
gsize normalise_profiles(GKeyFile *key_file, const Observer *observer);

// Converts the prior file at path into key_file and runs both passes, in the
// tool's order: everything before the save. False if the file did not load.
bool convert_and_normalise(const char *path, GKeyFile *key_file, const Observer *observer = nullptr);

// The text that key stands for, with GLib's escapes undone as
// g_key_file_get_string undoes them, but also when the text is not valid
// UTF-8: the size limits and the duplicate rule are about bytes, and the
// service may rely on them whatever the bytes are. Null when the key is
// missing, or its value holds an escape that GLib refuses too.
GCharPtr stored_text(GKeyFile *key_file, const char *group, const char *key);

inline constexpr std::size_t name_limit = 64;
inline constexpr std::size_t description_limit = 128;

// Returns text fit for one log line: control characters (bytes below 0x20
// and 0x7f) become \n, \t, \r or a three-digit octal escape; every other
// byte is kept as it is.
GCharPtr log_text(std::string_view text);

// A backslash and byte's three octal digits, as log_text escapes a control
// byte other than \n, \t and \r.
inline void octal_escape(unsigned char byte, char escape[4])
{
    escape[0] = '\\';
    escape[1] = static_cast<char>('0' + (byte >> 6));
    escape[2] = static_cast<char>('0' + ((byte >> 3) & 7));
    escape[3] = static_cast<char>('0' + (byte & 7));
}

// A control byte as log_text escapes it, in 2 or 4 bytes of escape.
inline std::size_t log_escape(unsigned char byte, char escape[4])
{
    const char named = byte == '\n' ? 'n' : byte == '\t' ? 't' : byte == '\r' ? 'r' : 0;
    if (!named) {
        octal_escape(byte, escape);
        return 4;
    }
    escape[0] = '\\';
    escape[1] = named;
    return 2;
}

// Eight bytes at a time, for scans that skip what log_text and JSON leave
// as it is: the high bit of each byte of x that is 0 (zero_bytes), or that
// is a control byte, below 0x20 or 0x7f (control_bytes). A borrow may also
// set it in a byte after one that matches, never in one before the first.
inline constexpr std::uint64_t byte_ones = 0x0101010101010101u, byte_highs = 0x8080808080808080u;
inline std::uint64_t zero_bytes(std::uint64_t x) { return (x - byte_ones) & ~x & byte_highs; }
inline std::uint64_t control_bytes(std::uint64_t x)
{
    return ((x - 0x20 * byte_ones) & ~x & byte_highs) | zero_bytes(x ^ (0x7f * byte_ones));
}

// Gives log_text's form of text to put(data, length), piece by piece: runs
// of plain bytes whole, so a caller appends into a buffer of its own
// without a call a byte. Header-only, so that the core links no C++
// runtime for it.
template <typename Put>
void put_log_text(std::string_view text, Put &&put)
{
    const char *run = text.data();
    const char *const end = run + text.size();
    for (const char *p = run; p < end; ++p) {
        const auto byte = static_cast<unsigned char>(*p);
        if (byte >= 0x20 && byte != 0x7f) continue;
        if (p > run) put(run, static_cast<std::size_t>(p - run));
        run = p + 1;
        char escape[4];
        put(escape, log_escape(byte, escape));
    }
    if (end > run) put(run, static_cast<std::size_t>(end - run));
}

// Returns how many leading bytes of text to keep so that at most limit bytes
// remain and the kept part does not end inside what looks like a UTF-8
// sequence: in valid UTF-8, no character is split.
std::size_t utf8_cut_length(std::string_view text, std::size_t limit);

// How the conversion takes one entry: stored as it is, refused by GLib (a
// group or key name GLib does not accept; GLib then logs a critical), or
// refused because it would not read back from the saved file. first_group
// tells whether the entry's group is, or will be, the first of the output.
// Exposed for the tests, which check the conversion's order against it.
enum class EntryCheck { stored_as_is, refused_by_glib, not_read_back };
EntryCheck check_entry(const char *group, const char *key, const char *value, bool first_group);

// The duplicate pass's choice, exposed for its tests: given which of n
// groups, newest last, are discarded (discard[0] is), returns from which
// index on the groups are taken off and the survivors put back; duplicates
// before it are removed where they stand.
gsize rebuild_start(const gchar *discard, gsize n);

}  // namespace morvane
