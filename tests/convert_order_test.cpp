// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The conversion against a reference written for plainness, over the fuzz
// corpus and random prior files read through the real parser: the same
// groups and keys in the same order with the same values, less the entries
// that would not read back.

#include "convert_reference.h"
#include "glib_capture.h"
#include "glib_ptr.h"
#include "morvane.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <random>
#include <string>

using morvane::GKeyFilePtr;
using namespace convert_reference;

namespace {

void collect_replacements(morvane::Event event, const morvane::EventData &data, void *user_data)
{
    if (event != morvane::Event::value_replaced) return;
    static_cast<std::vector<Replacement> *>(user_data)->push_back({data.group, data.key, data.other, data.value});
}

// Compares the conversion with the reference on the file at path, and the
// replacements it tells an observer with the reference's; false if the file
// does not load, so that it is not counted.
std::size_t replacements_compared = 0;

bool compare(const std::string &path)
{
    GlibCapture quiet;
    const auto entries = parse(path);
    if (!entries) return false;
    std::vector<Replacement> expected_replaced, replaced;
    const std::string expected = reference(*entries, &expected_replaced);
    GKeyFilePtr key_file(g_key_file_new());
    EXPECT_EQ(migrate_quarnparse_to_keyfile(path.c_str(), key_file.get()), 1) << path;
    EXPECT_EQ(text_of(key_file.get()), expected) << path;
    GKeyFilePtr observed(g_key_file_new());
    const morvane::Observer observer{collect_replacements, &replaced};
    EXPECT_EQ(morvane::migrate_quarnparse_to_keyfile(path.c_str(), observed.get(), &observer), 1) << path;
    EXPECT_EQ(text_of(observed.get()), expected) << path << ": an observer changes nothing";
    EXPECT_EQ(replaced, expected_replaced) << path;
    replacements_compared += expected_replaced.size();
    return true;
}

TEST(ConvertOrder, MatchesReferenceOnFuzzCorpus)
{
    const std::string dir = SOURCE_DIR "/tests/fuzz/corpus/convert";
    DIR *d = opendir(dir.c_str());
    ASSERT_NE(d, nullptr) << dir;
    int compared = 0;
    while (const dirent *ent = readdir(d))
        if (ent->d_name[0] != '.') compared += compare(dir + "/" + ent->d_name);
    closedir(d);
    std::printf("compared %d corpus files\n", compared);
    EXPECT_GT(compared, 0);
}

// Random files built from the pieces that decide refusals and order: groups
// that come back, keys that GLib takes but that would not read back, values
// with a leading form feed, "Encoding", names GLib refuses.
TEST(ConvertOrder, MatchesReferenceOnRandomFiles)
{
    static const char *const groups[] = {"A", "B", "C", "StreamProfile.S0", "\"a]b\"", "\"g\\x01\""};
    static const char *const keys[] = {"Name", "Description", "k", "Encoding", "\"#note\"", "\"\\tk\"",
                                       "\"k\\nl\"", "\"k=v\"", "Name[de]", "\"k \"", "k1", "k2", "k3", "k4",
                                       "k5", "k6", "k7", "k8", "k9", "k10", "k11", "k12", "k13", "k14", "k15",
                                       "k16", "k17", "k18", "k19", "k20", "k21", "k22", "k23", "k24", "k25",
                                       "k26", "k27", "k28", "k29", "k30", "k31", "k32", "k33", "k34", "k35"};
    static const char *const values[] = {"Same", "Other", "\"\\x0cOld\"", "latin1", "UTF-8", "",
                                         "\"a\\x1fb\"", "\"  lead\"", "\"caf\\xe9\"", "x\\y"};
    std::mt19937 random(1717);
    auto pick = [&](const auto &list) { return list[random() % std::size(list)]; };
    TempDir dir;
    int compared = 0;
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        for (int headers = std::uniform_int_distribution<int>(1, 6)(random); headers > 0; --headers) {
            text += std::string("[") + pick(groups) + "]\n";
            // Now and then a run longer than the conversion's list of keys.
            const int most = random() % 10 == 0 ? 60 : 5;
            for (int n = std::uniform_int_distribution<int>(0, most)(random); n > 0; --n) {
                text += pick(keys);
                if (random() % 6) text += std::string(" = ") + pick(values);
                text += "\n";
            }
        }
        compared += compare(dir.write("prior.conf", text));
    }
    std::printf("compared %d random files, %zu replaced values\n", compared, replacements_compared);
    EXPECT_EQ(compared, 3000);
    EXPECT_GT(replacements_compared, 1000u);
}

}  // namespace
