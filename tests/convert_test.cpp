// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The conversion of parser entries into the key file, against a scripted
// parser.

#include "fake_quarnparser.h"
#include "glib_capture.h"
#include "glib_ptr.h"
#include "morvane.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <random>
#include <set>

using morvane::GCharPtr;
using morvane::GKeyFilePtr;

namespace {

// The text is copied by the length GLib reports, so the comparison doesn't depend on a terminator;
// an empty key file gives "". GCharPtr frees GLib's buffer once the copy is made.
std::string key_file_text(GKeyFile *key_file)
{
    gsize length = 0;
    GCharPtr data(g_key_file_to_data(key_file, &length, nullptr));
    return std::string(data.get(), length);
}

// One row of the table below: the entries the scripted parser hands out, the complete saved text,
// the complete printed output and the number of GLib criticals. The defaults let a row that
// expects no message and no critical stop after the text.
struct ConvertCase {
    const char *name;
    std::vector<FakeEntry> entries;
    std::string expected_text;
    std::string expected_printed = {};
    std::size_t expected_criticals = 0;
};

// GoogleTest finds this by argument-dependent lookup and shows the case's name on a failure, where
// it would otherwise dump the bytes of the struct.
void PrintTo(const ConvertCase &c, std::ostream *out) { *out << c.name; }

// The key is to be passed as the message shows it, already escaped: a key holding a real newline
// is given here as "bad\\nkey". The line break at the end is part of the message, so two refusals
// in a row can simply be added together.
std::string refusal(const std::string &key, const std::string &group)
{
    return "<3>refusing key '" + key + "' of group '" + group +
           "': it would not read back from the saved file\n";
}

// Two kinds of rejection are kept apart here. An entry the conversion refuses prints a message and
// still fixes the place of its group and key; a name GLib refuses counts as a critical and leaves
// no trace. For example, with a="\f1", b="2", a="\f3", a="4" in group g, the first entry reserves
// the place of a, the third is refused again, and the fourth fills the reserved place: a=4 comes
// out before b=2, after two messages.
const std::vector<ConvertCase> convert_cases = {
    {"no_entries", {}, ""},
    {"groups_merge_where_first_created",
     {{"a", "k", "1"}, {"b", "k", "2"}, {"a", "j", "3"}, {"c", "k", "4"}, {"b", "j", "5"}},
     "[a]\nk=1\nj=3\n\n[b]\nk=2\nj=5\n\n[c]\nk=4\n"},
    {"last_value_wins_in_place",
     {{"a", "k", "1"}, {"a", "j", "2"}, {"a", "k", "3"}},
     "[a]\nk=3\nj=2\n"},
    {"null_value_stored_empty", {{"a", "k", std::nullopt}, {"a", "e", ""}}, "[a]\nk=\ne=\n"},
    {"value_escaped_by_glib", {{"a", "k", " lead\nnl\\"}}, "[a]\nk=\\slead\\nnl\\\\\n"},
    {"translation_key_kept", {{"a", "Name[de]", "x"}, {"a", "Name", "y"}}, "[a]\nName[de]=x\nName=y\n"},
    {"key_with_newline_refused",
     {{"a", "ok", "1"}, {"a", "bad\nkey", "2"}, {"b", "k", "3"}},
     "[a]\nok=1\n\n[b]\nk=3\n",
     refusal("bad\\nkey", "a")},
    {"key_starting_with_hash_refused", {{"a", "#k", "1"}, {"a", "k#", "2"}}, "[a]\nk#=2\n",
     refusal("#k", "a")},
    // A refused entry still creates its group, so an empty one remains.
    {"key_starting_with_tab_refused", {{"a", "\tk", "1"}}, "[a]\n", refusal("\\tk", "a")},
    {"key_ending_with_tab_refused", {{"a", "k\t", "1"}}, "[a]\n", refusal("k\\t", "a")},
    {"value_starting_with_form_feed_refused", {{"a", "k", "\fx"}, {"a", "j", "x\f"}}, "[a]\nj=x\f\n",
     refusal("k", "a")},
    {"refused_entry_creates_its_group_in_place",
     {{"b", "#x", "1"}, {"a", "k", "1"}, {"b", "k", "2"}},
     "[b]\nk=2\n\n[a]\nk=1\n",
     refusal("#x", "b")},
    {"refused_value_holds_its_key_place",
     {{"g", "Name", "\fOld"}, {"g", "k", "1"}, {"g", "Name", "New"}},
     "[g]\nName=New\nk=1\n",
     refusal("Name", "g")},
    {"refused_after_stored_keeps_stored_value",
     {{"g", "Name", "Old"}, {"g", "k", "1"}, {"g", "Name", "\fNew"}},
     "[g]\nName=Old\nk=1\n",
     refusal("Name", "g")},
    {"refused_twice_then_stored_keeps_first_place",
     {{"g", "a", "\f1"}, {"g", "b", "2"}, {"g", "a", "\f3"}, {"g", "a", "4"}},
     "[g]\na=4\nb=2\n",
     refusal("a", "g") + refusal("a", "g")},
    {"unused_place_leaves_no_key",
     {{"g", "a", "\f1"}, {"g", "b", "2"}, {"h", "a", "3"}},
     "[g]\nb=2\n\n[h]\na=3\n",
     refusal("a", "g")},
    {"refused_entry_in_first_group_keeps_later_encoding",
     {{"a", "#x", "1"}, {"b", "Encoding", "latin1"}, {"a", "Name", "a"}},
     "[a]\nName=a\n\n[b]\nEncoding=latin1\n",
     refusal("#x", "a")},
    {"only_refused_entries_leave_empty_group",
     {{"a", "#x", "1"}, {"b", "Name", "b"}},
     "[a]\n\n[b]\nName=b\n",
     refusal("#x", "a")},
    {"refused_entry_in_middle_group",
     {{"a", "k", "1"}, {"m", "#x", "1"}, {"z", "k", "2"}, {"m", "k", "3"}},
     "[a]\nk=1\n\n[m]\nk=3\n\n[z]\nk=2\n",
     refusal("#x", "m")},
    {"refused_entry_in_last_group",
     {{"a", "k", "1"}, {"z", "k", "2"}, {"z", "#x", "1"}},
     "[a]\nk=1\n\n[z]\nk=2\n",
     refusal("#x", "z")},
    {"refusal_message_escapes_control_characters",
     {{"cam", "#\x1b(31m\n<3>forged\r\x7f", "1"}},
     "[cam]\n",
     refusal("#\\033(31m\\n<3>forged\\r\\177", "cam")},
    // GLib's reader checks "Encoding" only in the first group of a file,
    // and accepts none but UTF-8 there.
    {"encoding_in_first_group_refused",
     {{"a", "Encoding", "ISO-8859-1"}, {"a", "Name", "one"}},
     "[a]\nName=one\n",
     refusal("Encoding", "a")},
    {"encoding_set_late_in_first_group_refused",
     {{"a", "Name", "one"}, {"b", "k", "1"}, {"a", "Encoding", "ISO-8859-1"}},
     "[a]\nName=one\n\n[b]\nk=1\n",
     refusal("Encoding", "a")},
    {"encoding_utf8_in_first_group_kept", {{"a", "Encoding", "UTF-8"}}, "[a]\nEncoding=UTF-8\n"},
    {"encoding_in_later_group_kept",
     {{"a", "Name", "one"}, {"b", "Encoding", "ISO-8859-1"}},
     "[a]\nName=one\n\n[b]\nEncoding=ISO-8859-1\n"},
    {"encoding_in_group_named_like_placeholder_kept",
     {{"b", "Name", "one"}, {"a", "Encoding", "ISO-8859-1"}, {"c", "Encoding", "latin1"}},
     "[b]\nName=one\n\n[a]\nEncoding=ISO-8859-1\n\n[c]\nEncoding=latin1\n"},
    {"glib_rejects_key_with_equals_sign", {{"a", "k=v", "1"}, {"a", "k", "2"}}, "[a]\nk=2\n", "", 1},
    {"glib_rejects_group_with_bracket", {{"a]b", "k", "1"}}, "", "", 1},
    {"glib_rejects_key_with_trailing_space", {{"a", "k ", "1"}}, "", "", 1},
    // A name GLib refuses creates nothing, not even its group.
    {"glib_refused_key_creates_no_group", {{"b", "k=v", "1"}, {"a", "k", "1"}, {"b", "k", "2"}},
     "[a]\nk=1\n\n[b]\nk=2\n", "", 1},
};

class ConvertTable : public testing::TestWithParam<ConvertCase> {};

// Runs the conversion on one scripted entry list and then puts its result through a save and a
// load. The second half applies to rows with refusals as well, so it shows that leaving out the
// refused entries is enough to make the rest readable.
TEST_P(ConvertTable, StoresWhatReadsBack)
{
    const ConvertCase &c = GetParam();
    fake_parser_script({true, c.entries});
    GKeyFilePtr key_file(g_key_file_new());
    GlibCapture capture;

    // Refused entries don't make the conversion fail: it returns 1 for each row here, as the
    // script lets the load succeed.
    EXPECT_EQ(migrate_quarnparse_to_keyfile("/prior/etc/dynamic/streamprofile.conf", key_file.get()), 1);

    EXPECT_EQ(key_file_text(key_file.get()), c.expected_text);
    EXPECT_EQ(capture.printed, c.expected_printed);
    EXPECT_EQ(capture.criticals.size(), c.expected_criticals) << testing::PrintToString(capture.criticals);
    // The parser the conversion created must be gone again by the time it returns, whether or not
    // entries were refused on the way.
    EXPECT_EQ(fake_parsers_alive(), 0);

    // What is stored must survive the save: reload the text and compare.
    const std::string text = key_file_text(key_file.get());
    GKeyFilePtr reloaded(g_key_file_new());
    // Without G_KEY_FILE_KEEP_TRANSLATIONS, GLib drops translated keys that don't match the
    // current locale, and the row with Name[de] could lose its key here.
    ASSERT_TRUE(g_key_file_load_from_data(reloaded.get(), text.data(), text.size(),
                                          G_KEY_FILE_KEEP_TRANSLATIONS, nullptr));
    EXPECT_EQ(key_file_text(reloaded.get()), text);
}

// The case name becomes part of the test name, so it must be unique in the table and consist of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ConvertTable, testing::ValuesIn(convert_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A refused entry decides, like any other, where its group stands, and so
// which of two profiles with the same Name is kept: the conversion and both
// passes, as the tool runs them.
struct PlaceCase {
    const char *name;
    std::vector<FakeEntry> entries;
    // The text after the whole of convert_and_normalise, not just the conversion, so a group
    // discarded as a duplicate is already missing from it.
    std::string expected_text;
    std::string expected_printed;
};

void PrintTo(const PlaceCase &c, std::ostream *out) { *out << c.name; }

// Unlike the text from refusal(), this notice has no line break at its end. The expected output is
// compared byte for byte, so the difference matters.
const std::string duplicate_same = "<6>discarding duplicate profile: Same";

// In the first row the refused "#note" puts A before B, although B is the first to get its Name.
// When duplicates are looked for, A therefore comes first, keeps "Same", and B is discarded with
// its Description. In the third row the refused entry comes after A already has its place behind
// B, so B is the one that stays. In the last row A has no stored Name at all and takes no part,
// which leaves B to win over C.
const std::vector<PlaceCase> place_cases = {
    {"refused_in_first_group_keeps_its_profile",
     {{"A", "#note", "x"}, {"B", "Name", "Same"}, {"B", "Description", "from B"},
      {"A", "Name", "Same"}, {"A", "Description", "from A"}},
     "[A]\nName=Same\nDescription=from A\n",
     refusal("#note", "A") + duplicate_same},
    {"refused_in_middle_group_keeps_its_profile",
     {{"X", "Name", "x"}, {"A", "#note", "x"}, {"B", "Name", "Same"}, {"A", "Name", "Same"}},
     "[X]\nName=x\n\n[A]\nName=Same\n",
     refusal("#note", "A") + duplicate_same},
    {"refused_in_last_group_changes_nothing",
     {{"B", "Name", "Same"}, {"A", "Name", "Same"}, {"A", "#note", "x"}},
     "[B]\nName=Same\n",
     refusal("#note", "A") + duplicate_same},
    {"refused_value_first_keeps_name_first",
     {{"G", "Name", "\fOld"}, {"G", "k", "1"}, {"G", "Name", "New"}},
     "[G]\nName=New\nk=1\n",
     refusal("Name", "G")},
    {"refused_value_only_leaves_group_without_name",
     {{"A", "Name", "\fOld"}, {"B", "Name", "Same"}, {"C", "Name", "Same"}},
     "[A]\n\n[B]\nName=Same\n",
     refusal("Name", "A") + duplicate_same},
};

class PlaceTable : public testing::TestWithParam<PlaceCase> {};

TEST_P(PlaceTable, RefusedEntryKeepsItsGroupsPlace)
{
    const PlaceCase &c = GetParam();
    fake_parser_script({true, c.entries});
    GKeyFilePtr key_file(g_key_file_new());
    GlibCapture capture;

    // A failed run would make the text and messages below meaningless, so the test stops here in
    // that case.
    ASSERT_TRUE(morvane::convert_and_normalise("/p", key_file.get()));

    EXPECT_EQ(key_file_text(key_file.get()), c.expected_text);
    EXPECT_EQ(capture.printed, c.expected_printed);
    // These rows hold no name that GLib itself refuses, so a critical would point to a wrong call
    // into GLib.
    EXPECT_TRUE(capture.criticals.empty()) << testing::PrintToString(capture.criticals);
}

INSTANTIATE_TEST_SUITE_P(Cases, PlaceTable, testing::ValuesIn(place_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// GLib's unescaping of a stored value, written out here so that the test
// does not judge the conversion by GLib's reading of GLib's own writing.
std::string unescaped(const char *stored)
{
    std::string out;
    for (const char *c = stored; *c; ++c) {
        if (*c != '\\') {
            out += *c;
            continue;
        }
        // Steps on to the character after the backslash. If the text ended in a lone backslash,
        // this would read the terminating zero and land in the default branch, which returns; the
        // loop thus can't run past the end of the string.
        switch (*++c) {
        case 's': out += ' '; break;
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case '\\': out += '\\'; break;
        default: ADD_FAILURE() << "unexpected escape in " << testing::PrintToString(stored); return out;
        }
    }
    return out;
}

// Whether the entries, stored in this order into a key file, saved and
// loaded again, come back as the same groups and keys with the same bytes.
bool reads_back(const std::vector<FakeEntry> &entries)
{
    GKeyFilePtr key_file(g_key_file_new());
    // Goes straight to GLib, past the conversion and its checks, so that the answer is independent
    // of the code under test. Each entry must have a value, as it is dereferenced here.
    for (const FakeEntry &e : entries) g_key_file_set_string(key_file.get(), e.group.c_str(), e.key.c_str(), e.value->c_str());
    const std::string saved = key_file_text(key_file.get());
    GKeyFilePtr reloaded(g_key_file_new());
    if (!g_key_file_load_from_data(reloaded.get(), saved.data(), saved.size(), G_KEY_FILE_KEEP_TRANSLATIONS, nullptr))
        return false;
    // The loop below checks that each entry is there with its bytes, and the sets check that
    // nothing else is. A name that turns into a different one on reading would show up as an extra
    // pair. Sets ignore order, and a group without keys adds nothing to them.
    std::set<std::pair<std::string, std::string>> expected, found;
    for (const FakeEntry &e : entries) {
        expected.insert({e.group, e.key});
        GCharPtr value(g_key_file_get_value(reloaded.get(), e.group.c_str(), e.key.c_str(), nullptr));
        // A key such as "#k" is saved as "#k=..." and read as a comment, so its value is null
        // here.
        if (!value || unescaped(value.get()) != *e.value) return false;
    }
    gsize n_groups = 0;
    morvane::GStrvPtr groups(g_key_file_get_groups(reloaded.get(), &n_groups));
    for (gsize g = 0; g < n_groups; ++g) {
        morvane::GStrvPtr keys(g_key_file_get_keys(reloaded.get(), groups.get()[g], nullptr, nullptr));
        // The list of keys is null if GLib can't give one, hence the check of k before it is
        // dereferenced.
        for (gchar **k = keys.get(); k && *k; ++k) found.insert({groups.get()[g], *k});
    }
    return found == expected;
}

// Stores the entry in a fresh key file and asks for it at once, with no save between. GLib leaves
// the file unchanged when it refuses a name, so a null value means refusal; the critical it logs
// goes to the capture.
bool glib_accepts(const FakeEntry &e)
{
    GKeyFilePtr key_file(g_key_file_new());
    GlibCapture quiet;
    g_key_file_set_string(key_file.get(), e.group.c_str(), e.key.c_str(), e.value->c_str());
    return GCharPtr(g_key_file_get_value(key_file.get(), e.group.c_str(), e.key.c_str(), nullptr)) != nullptr;
}

// Random names and values around the line between entries stored directly
// and those that get the full round-trip check: blanks at either end, control
// characters, brackets, "#", bytes that are not UTF-8, GLib's "Encoding".
// Every entry stored reads back from the saved text with its bytes; every
// entry left out is reported once, and would really not have read back in
// its place among the others.
TEST(Convert, EveryEntryReadsBackOrIsRightlyReported)
{
    static const char *const pieces[] = {"a", "Z", "0", "_", "-", ".", " ", "\t", "\f", "#", "[",
                                         "=", "\\", "\"", "\xc3\xa9", "\xff", "\x7f", "Encoding"};
    // The fixed seed lets a failing round be run again with the same entries.
    std::mt19937 random(1223);
    auto text = [&](int max_pieces) {
        std::string out;
        // At least one piece is taken and no piece is empty, so names and values are never empty
        // strings.
        for (int n = std::uniform_int_distribution<int>(1, max_pieces)(random); n > 0; --n)
            out += pieces[random() % std::size(pieces)];
        return out;
    };
    std::size_t stored_total = 0, refused_total = 0;
    for (int round = 0; round < 200; ++round) {
        std::vector<FakeEntry> entries;
        std::set<std::pair<std::string, std::string>> names;
        for (int i = 0; i < 20; ++i) {
            FakeEntry entry{text(3), random() % 8 == 0 ? "Encoding" : text(3), text(4)};
            // A pair of group and key that comes up twice is dropped the second time. Each entry
            // can then be looked up by its names alone, and no later value replaces the one it is
            // compared with.
            if (names.insert({entry.group, entry.key}).second) entries.push_back(entry);
        }
        fake_parser_script({true, entries});
        GKeyFilePtr key_file(g_key_file_new());
        GlibCapture capture;
        ASSERT_EQ(migrate_quarnparse_to_keyfile("/p", key_file.get()), 1);

        const std::string saved = key_file_text(key_file.get());
        GKeyFilePtr reloaded(g_key_file_new());
        // GLib gives up on the whole file at a line it can't read, so one wrongly stored entry
        // would make this load fail.
        ASSERT_TRUE(g_key_file_load_from_data(reloaded.get(), saved.data(), saved.size(),
                                              G_KEY_FILE_KEEP_TRANSLATIONS, nullptr))
            << saved;
        std::vector<FakeEntry> stored, missing;
        for (const FakeEntry &entry : entries) {
            // The lookup is in the reloaded file, so "missing" covers entries the conversion
            // refused as well as those GLib refused.
            GCharPtr value(g_key_file_get_value(reloaded.get(), entry.group.c_str(), entry.key.c_str(), nullptr));
            if (!value) {
                missing.push_back(entry);
                continue;
            }
            EXPECT_EQ(unescaped(value.get()), *entry.value) << testing::PrintToString(entry.key);
            stored.push_back(entry);
        }
        stored_total += stored.size();
        refused_total += missing.size();
        for (const FakeEntry &m : missing) {
            // An entry GLib won't store can't be tried out among the others; it is covered by the
            // count of criticals further down.
            if (!glib_accepts(m)) continue;
            // The entries as the conversion met them, with this one stored too.
            std::vector<FakeEntry> with_it;
            // Walks the original list so that the order is kept, as "Encoding" matters only in the
            // first group. The other missing entries stay out: one of them could spoil the reading
            // by itself and make this refusal look right when it was not.
            for (const FakeEntry &e : entries) {
                const bool is_m = e.group == m.group && e.key == m.key;
                const bool kept = std::any_of(stored.begin(), stored.end(), [&](const FakeEntry &s) {
                    return s.group == e.group && s.key == e.key;
                });
                if (is_m || kept) with_it.push_back(e);
            }
            EXPECT_FALSE(reads_back(with_it)) << "refused although it reads back: group "
                                              << testing::PrintToString(m.group) << " key "
                                              << testing::PrintToString(m.key) << " value "
                                              << testing::PrintToString(*m.value);
        }
        std::size_t reported = capture.criticals.size();
        // Counts the refusals by their opening words; ++at moves past the start of a match so that
        // it isn't found again. No piece contains "<", so a random name can't add a match of its
        // own.
        for (std::size_t at = 0; (at = capture.printed.find("<3>refusing key", at)) != std::string::npos; ++at)
            ++reported;
        // A lower count would mean an entry was dropped silently, a higher one that something was
        // reported twice or without being missing.
        EXPECT_EQ(missing.size(), reported) << capture.printed;
    }
    // Both sides of the line were reached.
    EXPECT_GT(stored_total, 1000u);
    // Out of at most 4000 entries, 200 rounds of 20. If a change to the pieces made nearly all
    // names valid or nearly all invalid, the checks above would pass without testing much.
    EXPECT_GT(refused_total, 100u);
}

// Two entries take three "next" calls, the last of which finds the end, and the parser is freed
// after that.
TEST(Convert, CallsTheParserInOrder)
{
    fake_parser_script({true, {{"a", "k", "1"}, {"a", "j", "2"}}});
    GKeyFilePtr key_file(g_key_file_new());
    EXPECT_EQ(migrate_quarnparse_to_keyfile("/p", key_file.get()), 1);
    EXPECT_EQ(fake_parser_calls(),
              (std::vector<std::string>{"new", "load /p", "next", "next", "next", "free"}));
    EXPECT_EQ(fake_parsers_alive(), 0);
}

TEST(Convert, FailedLoadReportsOnceAndLeavesKeyFileEmpty)
{
    // The script holds an entry although the load fails, so that reading on regardless would show,
    // both as a "next" call and as a key in the file.
    fake_parser_script({false, {{"a", "k", "1"}}});
    GKeyFilePtr key_file(g_key_file_new());
    GlibCapture capture;

    EXPECT_EQ(migrate_quarnparse_to_keyfile("/mnt/old/etc/dynamic/streamprofile.conf", key_file.get()), 0);

    EXPECT_EQ(capture.printed, "<3>could not open file '/mnt/old/etc/dynamic/streamprofile.conf'");
    EXPECT_EQ(fake_parser_calls(),
              (std::vector<std::string>{"new", "load /mnt/old/etc/dynamic/streamprofile.conf", "free"}));
    EXPECT_EQ(fake_parsers_alive(), 0);
    EXPECT_EQ(key_file_text(key_file.get()), "");
}

// The script would let a load succeed, so the empty list of calls shows that the argument is
// checked first. The check returns 0, the same as a failed load, but reports through GLib's
// critical log and prints nothing itself.
TEST(Convert, NullKeyFileIsCaughtBeforeAnyParserExists)
{
    fake_parser_script({true, {{"a", "k", "1"}}});
    GlibCapture capture;

    EXPECT_EQ(migrate_quarnparse_to_keyfile("/p", nullptr), 0);

    EXPECT_EQ(capture.criticals,
              (std::vector<std::string>{": migrate_quarnparse_to_keyfile: assertion 'service_config != NULL' failed"}));
    EXPECT_EQ(capture.printed, "");
    EXPECT_TRUE(fake_parser_calls().empty());
}

}  // namespace
