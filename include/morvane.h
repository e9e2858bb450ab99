// Declarations shared by the driver, the conversion and the normalisation.
#pragma once

#include "glib_ptr.h"

#include <glib.h>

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

inline constexpr std::size_t name_limit = 64;
inline constexpr std::size_t description_limit = 128;

// Returns text fit for one log line: control characters (bytes below 0x20
// and 0x7f) become \n, \t, \r or a three-digit octal escape; every other
// byte is kept as it is.
GCharPtr log_text(std::string_view text);

// Returns how many leading bytes of text to keep so that at most limit bytes
// remain and the kept part does not end inside what looks like a UTF-8
// sequence: in valid UTF-8, no character is split.
std::size_t utf8_cut_length(std::string_view text, std::size_t limit);

// The duplicate pass's choice, exposed for its tests: given which of n
// groups, newest last, are discarded (discard[0] is), returns from which
// index on the groups are taken off and the survivors put back; duplicates
// before it are removed where they stand.
gsize rebuild_start(const gchar *discard, gsize n);

}  // namespace morvane
