// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The two passes over the profiles, and the text helpers they use.

#include "glib_capture.h"
#include "glib_ptr.h"
#include "morvane.h"

#include <gtest/gtest.h>

#include <array>
#include <iterator>
#include <optional>
#include <random>

using morvane::GCharPtr;
using morvane::GKeyFilePtr;
using morvane::GStrvPtr;

namespace {

GKeyFilePtr load(const std::string &text)
{
    GKeyFilePtr key_file(g_key_file_new());
    GError *error = nullptr;
    if (!g_key_file_load_from_data(key_file.get(), text.data(), text.size(), G_KEY_FILE_KEEP_TRANSLATIONS,
                                   &error)) {
        ADD_FAILURE() << "fixture does not load: " << error->message;
        g_error_free(error);
    }
    return key_file;
}

std::string text_of(GKeyFile *key_file)
{
    gsize length = 0;
    GCharPtr data(g_key_file_to_data(key_file, &length, nullptr));
    return std::string(data.get(), length);
}

std::string bytes(std::size_t n, char c = 'a') { return std::string(n, c); }

struct PassCase {
    const char *name;
    std::string input;
    std::string expected;
    std::string expected_printed = {};
};

void PrintTo(const PassCase &c, std::ostream *out) { *out << c.name; }

// Both passes, in the order the driver runs them.
std::vector<PassCase> pass_cases()
{
    const std::string e_acute = "\xc3\xa9";
    const std::string euro = "\xe2\x82\xac";
    return {
        {"no_groups", "", ""},
        {"three_profiles_one_name",
         "[a]\nName=Q\nX=1\n\n[b]\nName=Q\nX=2\n\n[c]\nName=R\n\n[d]\nName=Q\nY=3\n",
         "[a]\nName=Q\nX=1\n\n[c]\nName=R\n",
         "<6>discarding duplicate profile: Q<6>discarding duplicate profile: Q"},
        {"names_differing_in_case_are_distinct", "[a]\nName=cam\n\n[b]\nName=Cam\n",
         "[a]\nName=cam\n\n[b]\nName=Cam\n"},
        {"empty_name_repeats_like_any_other", "[a]\nName=\n\n[b]\nName=\n\n[c]\nX=1\n",
         "[a]\nName=\n\n[c]\nX=1\n", "<6>discarding duplicate profile: "},
        {"names_differing_after_the_cut_both_survive",
         "[a]\nName=" + bytes(64) + "1\n\n[b]\nName=" + bytes(64) + "2\n",
         "[a]\nName=" + bytes(64) + "\n\n[b]\nName=" + bytes(64) + "\n"},
        {"duplicate_notice_shows_full_name",
         "[a]\nName=" + bytes(70) + "\n\n[b]\nName=" + bytes(70) + "\n",
         "[a]\nName=" + bytes(64) + "\n",
         "<6>discarding duplicate profile: " + bytes(70)},
        {"limits_are_inclusive",
         "[a]\nName=" + bytes(64) + "\nDescription=" + bytes(128, 'd') + "\n",
         "[a]\nName=" + bytes(64) + "\nDescription=" + bytes(128, 'd') + "\n"},
        {"one_byte_over_is_cut",
         "[a]\nName=" + bytes(65) + "\nDescription=" + bytes(129, 'd') + "\nOther=" + bytes(300, 'o') + "\n",
         "[a]\nName=" + bytes(64) + "\nDescription=" + bytes(128, 'd') + "\nOther=" + bytes(300, 'o') + "\n"},
        {"cut_counts_unescaped_bytes",
         "[a]\nName=\\s" + bytes(63) + "\\n" + "\n",
         "[a]\nName=\\s" + bytes(63) + "\n"},
        {"cut_inside_two_byte_character_moves_back",
         "[a]\nName=" + bytes(63) + e_acute + "x\nDescription=" + bytes(127, 'd') + e_acute + "\n",
         "[a]\nName=" + bytes(63) + "\nDescription=" + bytes(127, 'd') + "\n"},
        {"cut_inside_three_byte_character_moves_back",
         "[a]\nName=" + bytes(62) + euro + "\nDescription=" + bytes(126, 'd') + euro + "\n",
         "[a]\nName=" + bytes(62) + "\nDescription=" + bytes(126, 'd') + "\n"},
        {"cut_at_character_boundary_keeps_full_limit",
         "[a]\nName=" + bytes(64) + e_acute + "\n",
         "[a]\nName=" + bytes(64) + "\n"},
        {"profile_without_name_kept_and_still_cut",
         "[a]\nDescription=" + bytes(130, 'd') + "\n\n[b]\nX=1\n\n[c]\nX=2\n",
         "[a]\nDescription=" + bytes(128, 'd') + "\n\n[b]\nX=1\n\n[c]\nX=2\n"},
        {"profile_without_description_still_cut", "[a]\nName=" + bytes(66) + "\n",
         "[a]\nName=" + bytes(64) + "\n"},
        // Text that is not UTF-8 counts in bytes like any other: the same
        // name twice is a duplicate, and both limits hold.
        {"names_not_utf8_repeat_byte_for_byte",
         "[a]\nName=\xff" + bytes(70) + "\nDescription=" + bytes(130, 'd') + "\n\n[b]\nName=\xff" + bytes(70) +
             "\n\n[c]\nName=\xfe" + bytes(70) + "\n",
         "[a]\nName=\xff" + bytes(63) + "\nDescription=" + bytes(128, 'd') + "\n\n[c]\nName=\xfe" + bytes(63) + "\n",
         "<6>discarding duplicate profile: \xff" + bytes(70)},
        {"description_not_utf8_is_cut",
         "[a]\nName=" + bytes(65) + "\nDescription=x\xc3" + bytes(200, 'd') + "\n",
         "[a]\nName=" + bytes(64) + "\nDescription=x\xc3" + bytes(126, 'd') + "\n"},
        {"cut_not_utf8_never_ends_in_a_lead_byte",
         "[a]\nName=" + bytes(63) + "\xe2\x82\xff\n",
         "[a]\nName=" + bytes(63) + "\n"},
        {"cut_not_utf8_unescapes_and_escapes_again",
         "[a]\nName=\\s\xff\\t" + bytes(70) + "\n",
         "[a]\nName=\\s\xff\t" + bytes(61) + "\n"},
        // GLib refuses the escape \q: such a value is left to GLib.
        {"value_glib_cannot_unescape_left_alone",
         "[a]\nName=\\q" + bytes(70) + "\n\n[b]\nName=\\q" + bytes(70) + "\n",
         "[a]\nName=\\q" + bytes(70) + "\n\n[b]\nName=\\q" + bytes(70) + "\n"},
        {"translations_are_other_keys",
         "[a]\nName=x\nName[de]=" + bytes(70) + "\n\n[b]\nName=y\nName[de]=" + bytes(70) + "\n",
         "[a]\nName=x\nName[de]=" + bytes(70) + "\n\n[b]\nName=y\nName[de]=" + bytes(70) + "\n"},
        {"duplicate_notice_escapes_control_characters",
         "[a]\nName=x\\n<3>forged\\t\x01\x7f\n\n[b]\nName=x\\n<3>forged\\t\x01\x7f\n",
         "[a]\nName=x\\n<3>forged\\t\x01\x7f\n",
         "<6>discarding duplicate profile: x\\n<3>forged\\t\\001\\177"},
        {"duplicate_notice_keeps_utf8", "[a]\nName=" + e_acute + "\n\n[b]\nName=" + e_acute + "\n",
         "[a]\nName=" + e_acute + "\n", "<6>discarding duplicate profile: " + e_acute},
    };
}

class PassTable : public testing::TestWithParam<PassCase> {};

TEST_P(PassTable, BothPassesInDriverOrder)
{
    const PassCase &c = GetParam();
    GKeyFilePtr key_file = load(c.input);
    GlibCapture capture;
    discard_duplicate_profiles(key_file.get());
    truncate_profile_fields(key_file.get());
    EXPECT_EQ(text_of(key_file.get()), c.expected);
    EXPECT_EQ(capture.printed, c.expected_printed);
    // What the passes stored back reads back as it was stored.
    EXPECT_EQ(text_of(load(c.expected).get()), c.expected);
    EXPECT_TRUE(capture.criticals.empty()) << testing::PrintToString(capture.criticals);
}

INSTANTIATE_TEST_SUITE_P(Cases, PassTable, testing::ValuesIn(pass_cases()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(Passes, EachDoesOnlyItsOwnJob)
{
    const std::string input = "[a]\nName=" + bytes(70) + "\n\n[b]\nName=" + bytes(70) + "\n";
    GlibCapture capture;

    GKeyFilePtr deduplicated = load(input);
    discard_duplicate_profiles(deduplicated.get());
    EXPECT_EQ(text_of(deduplicated.get()), "[a]\nName=" + bytes(70) + "\n");

    GKeyFilePtr truncated = load(input);
    truncate_profile_fields(truncated.get());
    EXPECT_EQ(text_of(truncated.get()), "[a]\nName=" + bytes(64) + "\n\n[b]\nName=" + bytes(64) + "\n");
}

// The duplicate pass as it would be written plainly: each duplicate removed
// where it stands. The real pass must leave exactly the same key file and
// print exactly the same notices.
void discard_duplicates_in_place(GKeyFile *key_file)
{
    GHashTable *seen = g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr);
    gchar **groups = g_key_file_get_groups(key_file, nullptr);
    for (gchar **group = groups; *group; ++group) {
        // Names that are not UTF-8 count too; the fixtures' escapes have
        // one form only, so equal texts have equal stored values.
        gchar *name = g_key_file_get_string(key_file, *group, "Name", nullptr);
        if (!name) name = g_key_file_get_value(key_file, *group, "Name", nullptr);
        if (name && !g_hash_table_add(seen, g_strdup(name))) {
            g_printerr("<6>discarding duplicate profile: %s", morvane::log_text(name).get());
            g_key_file_remove_group(key_file, *group, nullptr);
        }
        g_free(name);
    }
    g_strfreev(groups);
    g_hash_table_unref(seen);
}

// Random profiles, so that duplicates come early, late and in runs; some
// groups have no Name, one that is not UTF-8, or no keys. With few distinct names
// most profiles repeat one; otherwise a name repeats only now and then.
enum class Names { few, rare_repeats, repeats_at_end, repeats_of_first };

std::string random_profiles(std::mt19937 &random, int max_groups, Names names_from)
{
    const bool few_names = names_from == Names::few;
    static const char *const names[] = {"A", "B", "", "caf\xc3\xa9", "x\\ny"};
    std::string text;
    const int n_groups = std::uniform_int_distribution<int>(0, max_groups)(random);
    for (int g = 0; g < n_groups; ++g) {
        text += "[g" + std::to_string(g) + "]\n";
        const int shape = std::uniform_int_distribution<int>(0, 9)(random);
        if (shape == 0) continue;  // no keys at all
        if (shape == 1) text += "Other=" + std::to_string(g) + "\n";
        if (shape == 2) text += random() % 2 ? "Name=\xff\n" : "Name=\xfe\n";
        if (shape >= 3 && few_names) text += std::string("Name=") + names[random() % std::size(names)] + "\n";
        if (shape >= 3 && names_from == Names::rare_repeats)
            text += "Name=n" + std::to_string(random() % 50 == 0 ? random() % (g + 1) : g) + "\n";
        // Every repeat in the last tenth, or every repeat of the first name.
        if (shape >= 3 && names_from == Names::repeats_at_end)
            text += "Name=n" + std::to_string(g * 10 >= n_groups * 9 ? random() % (g + 1) : g) + "\n";
        if (shape >= 3 && names_from == Names::repeats_of_first)
            text += "Name=n" + std::to_string(random() % 10 == 0 ? 0 : g) + "\n";
        for (int k = std::uniform_int_distribution<int>(0, 3)(random); k > 0; --k)
            text += "K" + std::to_string(k) + "=v" + std::to_string(g) + "\\s\n";
    }
    return text;
}

// Small files, where walking to each duplicate is cheapest, and large ones
// with many duplicates, where the newest groups are taken off and put back,
// or with a few, where both are mixed; and the benchmark's placements, all
// repeats in the last tenth or all of the first name.
TEST(DuplicatePass, LeavesWhatRemovalInPlaceLeaves)
{
    struct Shape {
        int rounds, max_groups;
        Names names;
    };
    std::mt19937 random(20261223);
    for (const Shape shape : {Shape{500, 30, Names::few}, Shape{20, 1500, Names::few},
                              Shape{20, 3000, Names::rare_repeats}, Shape{20, 3000, Names::repeats_at_end},
                              Shape{20, 3000, Names::repeats_of_first}}) {
        for (int round = 0; round < shape.rounds; ++round) {
            const std::string input = random_profiles(random, shape.max_groups, shape.names);
            GKeyFilePtr expected = load(input);
            GKeyFilePtr actual = load(input);
            std::string expected_printed;
            {
                GlibCapture capture;
                discard_duplicates_in_place(expected.get());
                expected_printed = capture.printed;
            }
            GlibCapture capture;
            discard_duplicate_profiles(actual.get());
            ASSERT_EQ(text_of(actual.get()), text_of(expected.get())) << "input:\n" << input;
            ASSERT_EQ(capture.printed, expected_printed) << "input:\n" << input;
            // The key file stays fully usable: groups can still be added.
            g_key_file_set_string(actual.get(), "added", "Name", "A");
            g_key_file_set_string(expected.get(), "added", "Name", "A");
            ASSERT_EQ(text_of(actual.get()), text_of(expected.get())) << "input:\n" << input;
        }
    }
}

// What the passes tell an observer, an event and its texts each, null texts
// apart from empty ones.
struct Told {
    using Texts = std::array<std::optional<std::string>, 4>;
    std::vector<std::pair<morvane::Event, Texts>> events;
    static void note(morvane::Event event, const morvane::EventData &data, void *user_data)
    {
        Texts texts;
        std::size_t i = 0;
        for (const char *text : {data.group, data.key, data.value, data.other})
            if (const std::size_t at = i++; text) texts[at] = text;
        static_cast<Told *>(user_data)->events.emplace_back(event, texts);
    }
};

// Profiles whose names come close to the limit, so that some are cut and
// some become equal only by the cut, and whose descriptions cross theirs.
std::string long_profiles(std::mt19937 &random)
{
    std::string text = random_profiles(random, 40, Names::few);
    std::string out;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at) + 1;
        std::string line = text.substr(at, end - at);
        if (line.rfind("Name=", 0) == 0) line.insert(5, bytes(60 + random() % 4));
        if (line.rfind("Other=", 0) == 0) line = "Description=" + bytes(125 + random() % 6) + line.substr(6);
        out += line;
        at = end;
    }
    return out;
}

// The one pass over the groups that the tool runs does and tells what the two
// passes do and tell when run one after the other, and tells each group it
// leaves with the Name it is written with.
TEST(Passes, TogetherDoWhatEachDoesInTurn)
{
    std::vector<std::string> inputs;
    for (const PassCase &c : pass_cases()) inputs.push_back(c.input);
    std::mt19937 random(20270102);
    for (int round = 0; round < 300; ++round) inputs.push_back(long_profiles(random));
    for (const std::string &input : inputs) {
        GKeyFilePtr in_turn = load(input);
        GKeyFilePtr together = load(input);
        gsize n_before = 0;
        GStrvPtr before(g_key_file_get_groups(in_turn.get(), &n_before));
        Told told_in_turn, told_together;
        std::string printed_in_turn;
        {
            GlibCapture capture;
            const morvane::Observer observer{Told::note, &told_in_turn};
            morvane::discard_duplicate_profiles(in_turn.get(), &observer);
            morvane::truncate_profile_fields(in_turn.get(), &observer);
            printed_in_turn = capture.printed;
        }
        GlibCapture capture;
        const morvane::Observer observer{Told::note, &told_together};
        EXPECT_EQ(morvane::normalise_profiles(together.get(), &observer), n_before) << input;
        EXPECT_EQ(text_of(together.get()), text_of(in_turn.get())) << input;
        EXPECT_EQ(capture.printed, printed_in_turn) << input;
        EXPECT_TRUE(told_together.events == told_in_turn.events) << input;

        // The Names told are those the saved file holds, group by group.
        Told written, told_written;
        GStrvPtr groups(g_key_file_get_groups(together.get(), nullptr));
        for (gchar **group = groups.get(); *group; ++group) {
            GCharPtr name(morvane::stored_text(together.get(), *group, "Name"));
            Told::note(morvane::Event::profile_written, {*group, nullptr, name.get(), nullptr}, &written);
        }
        for (const auto &event : told_together.events)
            if (event.first == morvane::Event::profile_written) told_written.events.push_back(event);
        EXPECT_TRUE(told_written.events == written.events) << input;
    }
}

// The point the duplicate pass rebuilds from. Where survivors are few and
// close to the duplicates, removal in place wins; after a long run of
// duplicates, a long run of survivors makes the walks to them cost 2^32 list
// steps, which a 32-bit counter once wrapped to 0, choosing the walks.
TEST(DuplicatePass, RebuildPointBoundsTheWalks)
{
    const std::string one_duplicate_early = "\1" + std::string(10, '\0');
    EXPECT_EQ(morvane::rebuild_start(one_duplicate_early.data(), one_duplicate_early.size()),
              one_duplicate_early.size());

    const std::string runs = std::string(65536, '\1') + std::string(65536, '\0');
    EXPECT_EQ(morvane::rebuild_start(runs.data(), runs.size()), 0u);

    const std::string only_duplicates(1000, '\1');
    EXPECT_EQ(morvane::rebuild_start(only_duplicates.data(), only_duplicates.size()), 0u);
}

struct LogTextCase {
    std::string input;
    std::string expected;
};

void PrintTo(const LogTextCase &c, std::ostream *out) { *out << testing::PrintToString(c.input); }

class LogText : public testing::TestWithParam<LogTextCase> {};

TEST_P(LogText, EscapesOnlyControlCharacters)
{
    EXPECT_STREQ(morvane::log_text(GetParam().input).get(), GetParam().expected.c_str());
}

INSTANTIATE_TEST_SUITE_P(Cases, LogText,
                         testing::Values(LogTextCase{"Quality 1080p", "Quality 1080p"},
                                         LogTextCase{"a\nb\tc\rd", "a\\nb\\tc\\rd"},
                                         LogTextCase{std::string("\x00\x01\x1f\x7f", 4), "\\000\\001\\037\\177"},
                                         LogTextCase{"caf\xc3\xa9 \\n \xff", "caf\xc3\xa9 \\n \xff"},
                                         LogTextCase{" <3>x", " <3>x"}));

// Every byte, alone, between others and in a run, against printf's octal.
TEST(LogText, EveryByteAsPrintfWritesIt)
{
    std::string text, expected;
    for (int b = 0; b < 256; ++b) {
        const auto byte = static_cast<unsigned char>(b);
        std::string escaped(1, static_cast<char>(byte));
        if (byte == '\n' || byte == '\t' || byte == '\r')
            escaped = byte == '\n' ? "\\n" : byte == '\t' ? "\\t" : "\\r";
        else if (byte < 0x20 || byte == 0x7f)
            escaped = GCharPtr(g_strdup_printf("\\%03o", byte)).get();
        EXPECT_STREQ(morvane::log_text(std::string(1, static_cast<char>(byte))).get(), escaped.c_str()) << b;
        text += std::string(1, static_cast<char>(byte)) + "ab" + std::string(2, static_cast<char>(byte));
        expected += escaped + "ab" + escaped + escaped;
    }
    EXPECT_EQ(morvane::log_text(text).get(), expected);
    std::string appended = "kept ";
    morvane::put_log_text(text, [&appended](const char *data, std::size_t length) { appended.append(data, length); });
    EXPECT_EQ(appended, "kept " + expected);
}

struct CutCase {
    std::string text;
    std::size_t limit;
    std::size_t expected;
};

void PrintTo(const CutCase &c, std::ostream *out)
{
    *out << testing::PrintToString(c.text) << " at " << c.limit;
}

class Utf8Cut : public testing::TestWithParam<CutCase> {};

TEST_P(Utf8Cut, NeverEndsInsideASequence)
{
    const CutCase &c = GetParam();
    const std::size_t kept = morvane::utf8_cut_length(c.text, c.limit);
    EXPECT_EQ(kept, c.expected);
    if (g_utf8_validate(c.text.data(), static_cast<gssize>(c.text.size()), nullptr)) {
        EXPECT_TRUE(g_utf8_validate(c.text.data(), static_cast<gssize>(kept), nullptr));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Cut,
                         testing::Values(CutCase{"", 4, 0}, CutCase{"abcd", 4, 4}, CutCase{"abcde", 4, 4},
                                         CutCase{"abc\xc3\xa9", 4, 3}, CutCase{"ab\xe2\x82\xac", 4, 2},
                                         CutCase{"a\xf0\x9f\x8e\xa5", 4, 1}, CutCase{"a\xf0\x9f\x8e\xa5", 5, 5},
                                         CutCase{"\xf0\x9f\x8e\xa5\xf0\x9f\x8e\xa5", 3, 0},
                                         // Not UTF-8: stray continuation bytes are no sequence,
                                         // and a lead byte without its continuations goes.
                                         CutCase{"\x80\x80\x80\x80\x80\x80", 4, 4},
                                         CutCase{"a\x80\x80\x80\x80\x80", 4, 4},
                                         CutCase{"abc\xc3" "d", 4, 3}, CutCase{"ab\xe2\x82" "d", 4, 2},
                                         CutCase{"abc\xff" "d", 4, 4}, CutCase{"ab\xc3\xa9\xa9", 4, 4}));

}  // namespace
