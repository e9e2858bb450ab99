// The conversion of parser entries into the key file, against a scripted
// parser.

#include "fake_quarnparser.h"
#include "glib_capture.h"
#include "glib_ptr.h"
#include "morvane.h"

#include <gtest/gtest.h>

using morvane::GCharPtr;
using morvane::GKeyFilePtr;

namespace {

std::string key_file_text(GKeyFile *key_file)
{
    gsize length = 0;
    GCharPtr data(g_key_file_to_data(key_file, &length, nullptr));
    return std::string(data.get(), length);
}

struct ConvertCase {
    const char *name;
    std::vector<FakeEntry> entries;
    std::string expected_text;
    std::string expected_printed = {};
    std::size_t expected_criticals = 0;
};

void PrintTo(const ConvertCase &c, std::ostream *out) { *out << c.name; }

std::string refusal(const std::string &key, const std::string &group)
{
    return "<3>refusing key '" + key + "' of group '" + group +
           "': it would not read back from the saved file\n";
}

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
    {"key_starting_with_tab_refused", {{"a", "\tk", "1"}}, "", refusal("\\tk", "a")},
    {"key_ending_with_tab_refused", {{"a", "k\t", "1"}}, "", refusal("k\\t", "a")},
    {"value_starting_with_form_feed_refused", {{"a", "k", "\fx"}, {"a", "j", "x\f"}}, "[a]\nj=x\f\n",
     refusal("k", "a")},
    {"refused_entry_creates_no_group",
     {{"b", "#x", "1"}, {"a", "k", "1"}, {"b", "k", "2"}},
     "[a]\nk=1\n\n[b]\nk=2\n",
     refusal("#x", "b")},
    {"refusal_message_escapes_control_characters",
     {{"cam", "#\x1b(31m\n<3>forged\r\x7f", "1"}},
     "",
     refusal("#\\033(31m\\n<3>forged\\r\\177", "cam")},
    {"glib_rejects_key_with_equals_sign", {{"a", "k=v", "1"}, {"a", "k", "2"}}, "[a]\nk=2\n", "", 1},
    {"glib_rejects_group_with_bracket", {{"a]b", "k", "1"}}, "", "", 1},
    {"glib_rejects_key_with_trailing_space", {{"a", "k ", "1"}}, "", "", 1},
};

class ConvertTable : public testing::TestWithParam<ConvertCase> {};

TEST_P(ConvertTable, StoresWhatReadsBack)
{
    const ConvertCase &c = GetParam();
    fake_parser_script({true, c.entries});
    GKeyFilePtr key_file(g_key_file_new());
    GlibCapture capture;

    EXPECT_EQ(migrate_quarnparse_to_keyfile("/prior/etc/dynamic/streamprofile.conf", key_file.get()), 1);

    EXPECT_EQ(key_file_text(key_file.get()), c.expected_text);
    EXPECT_EQ(capture.printed, c.expected_printed);
    EXPECT_EQ(capture.criticals.size(), c.expected_criticals) << testing::PrintToString(capture.criticals);
    EXPECT_EQ(fake_parsers_alive(), 0);

    // What is stored must survive the save: reload the text and compare.
    const std::string text = key_file_text(key_file.get());
    GKeyFilePtr reloaded(g_key_file_new());
    ASSERT_TRUE(g_key_file_load_from_data(reloaded.get(), text.data(), text.size(),
                                          G_KEY_FILE_KEEP_TRANSLATIONS, nullptr));
    EXPECT_EQ(key_file_text(reloaded.get()), text);
}

INSTANTIATE_TEST_SUITE_P(Cases, ConvertTable, testing::ValuesIn(convert_cases),
                         [](const auto &info) { return std::string(info.param.name); });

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
