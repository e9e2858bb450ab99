// morvane-preview, run as a process: the same bytes as morvane for every
// input we keep, the report a person reads, and the JSON report.

#include "parser_cases.h"
#include "sandbox.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace fs = std::filesystem;

namespace {

const std::string output = "/etc/streamprofile-service/streamprofiles.conf";
const std::string prior_root = scratch_dir + "/prior";
const std::string prior_file = prior_root + "/etc/dynamic/streamprofile.conf";

class Preview : public testing::Test {
protected:
    void SetUp() override
    {
        MORVANE_ENTER_EMPTY_SANDBOX();
        make_dirs("/etc/streamprofile-service");
        make_dirs(prior_root + "/etc/dynamic");
    }

    static RunResult preview(const std::vector<std::string> &args, bool drop_capabilities = false)
    {
        RunOptions options;
        options.program = MORVANE_PREVIEW;
        options.drop_capabilities = drop_capabilities;
        return run_tool(args, options);
    }
};

// Every input the tests and the fuzzer keep, through morvane in the sandbox
// and through the preview: the same key file, byte for byte, or a failed
// load for both.
TEST_F(Preview, WritesWhatMorvaneWrites)
{
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const ParseCase &c : parse_cases()) {
        inputs.emplace_back(std::string(c.name) + "_lf", std::string(c.input));
        inputs.emplace_back(std::string(c.name) + "_crlf", with_crlf(c.input));
    }
    inputs.emplace_back("sample", read_file(SOURCE_DIR "/examples/prior-firmware/etc/dynamic/streamprofile.conf"));
    inputs.emplace_back("broken", read_file(SOURCE_DIR "/examples/broken.conf"));
    for (const auto &entry : fs::directory_iterator(SOURCE_DIR "/tests/fuzz/corpus/convert"))
        inputs.emplace_back(entry.path().filename().string(), read_file(entry.path().string()));

    int compared = 0, failed_loads = 0;
    for (const auto &[name, text] : inputs) {
        write_text(prior_file, text);
        fs::remove(output);
        const RunResult tool = run_tool({prior_root});
        const RunResult p = preview({prior_root});
        if (tool.status == 0) {
            ASSERT_TRUE(fs::exists(output)) << name;
            EXPECT_EQ(p.status, 0) << name << ": " << p.err;
            EXPECT_EQ(p.out, read_file(output)) << name;
            ++compared;
        } else {
            EXPECT_EQ(p.status, 1) << name << ": " << p.err;
            EXPECT_EQ(p.out, "") << name;
            ++failed_loads;
        }
        EXPECT_EQ(p.valgrind_log, "") << name;
    }
    std::printf("compared %d key files and %d failed loads, of %zu inputs\n", compared, failed_loads,
                inputs.size());
    EXPECT_GT(compared, 30);
    EXPECT_GT(failed_loads, 10);
}

struct ReportCase {
    const char *name;
    std::string prior;  // written to the prior file, unless setup does it
    void (*setup)() = nullptr;
    std::vector<std::string> args = {prior_root};
    int status = 0;
    std::string out;
    std::string err;  // with {prior} for the prior root
    bool drop_capabilities = false;
};

void PrintTo(const ReportCase &c, std::ostream *out) { *out << c.name; }

std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

const std::string reading = "reading '{prior}/etc/dynamic/streamprofile.conf'\n";
std::string summary(int read, int groups, int written, int duplicates, int cuts, int refused)
{
    return "entries read: " + std::to_string(read) + ", groups: " + std::to_string(groups) +
           ", profiles written: " + std::to_string(written) + ", duplicates dropped: " +
           std::to_string(duplicates) + ", fields cut: " + std::to_string(cuts) +
           ", entries refused: " + std::to_string(refused) + "\n";
}
const std::string usage_text =
    "usage: " MORVANE_PREVIEW " [--json] PRIOR\n"
    "Shows what morvane would migrate from PRIOR, a prior firmware's root or its\n"
    "etc/dynamic/streamprofile.conf, without changing any file. The key file that\n"
    "morvane would write goes to stdout (a JSON report with --json), and a report\n"
    "of every profile dropped, field cut and entry refused to stderr.\n";

const std::vector<ReportCase> report_cases = {
    {"duplicate", "[a]\nName = Q\n[b]\nName = Q\nX = 1\n", nullptr, {prior_root}, 0, "[a]\nName=Q\n",
     reading + "dropped profile 'b': its Name 'Q' repeats that of profile 'a'\n" + summary(3, 2, 1, 1, 0, 0)},
    {"cut_inside_utf8_character", "[a]\nName = " + std::string(63, 'n') + "\xc3\xa9\n", nullptr, {prior_root}, 0,
     "[a]\nName=" + std::string(63, 'n') + "\n",
     reading + "cut Name of profile 'a' from 65 to 63 bytes, cutting off '\xc3\xa9'\n" + summary(1, 1, 1, 0, 1, 0)},
    {"refused_keys", "[a]\n\"#k\" = 1\n\"k=v\" = 2\nk = 3\n", nullptr, {prior_root}, 0, "[a]\nk=3\n",
     reading + "refused key '#k' of group 'a': it would not read back from the saved file\n"
               "refused key 'k=v' of group 'a': GLib does not take it as a group or key name\n"
               "kept profile 'a': it has no readable Name, so it takes part in no duplicate check\n" +
         summary(3, 1, 1, 0, 0, 2)},
    {"group_without_name", "[a]\nX = 1\n[b]\nName = n\n", nullptr, {prior_root}, 0, "[a]\nX=1\n\n[b]\nName=n\n",
     reading + "kept profile 'a': it has no readable Name, so it takes part in no duplicate check\n" +
         summary(2, 2, 2, 0, 0, 0)},
    {"directory_without_prior_file", "", [] { fs::remove(prior_file); }, {prior_root}, 0, "",
     "migration not needed, prior firmware did not have /etc/dynamic/streamprofile.conf\n"},
    {"prior_file_given_itself", "[a]\nName = n\n", nullptr, {prior_file}, 0, "[a]\nName=n\n",
     reading + summary(1, 1, 1, 0, 0, 0)},
    {"malformed", "[a]\nName = \"never closed\n", nullptr, {prior_root}, 1, "",
     "could not load '{prior}/etc/dynamic/streamprofile.conf': line 2, column 8: unterminated quoted value\n"},
    {"unreadable", "[a]\nName = n\n", [] { fs::permissions(prior_file, fs::perms::none); }, {prior_root}, 1, "",
     "could not load '{prior}/etc/dynamic/streamprofile.conf': Permission denied\n", true},
    // Firmware trees link etc/dynamic elsewhere: the link resolves inside
    // PRIOR, never into this machine's /data.
    {"absolute_link_inside_prior", "",
     [] {
         write_text(prior_root + "/data/dynamic/streamprofile.conf", "[a]\nName = from data\n");
         fs::remove_all(prior_root + "/etc/dynamic");
         fs::create_symlink("/data/dynamic", prior_root + "/etc/dynamic");
     },
     {prior_root}, 0, "[a]\nName=from data\n",
     "link '/etc/dynamic' -> '/data/dynamic': absolute, so followed inside PRIOR here; on a device morvane "
     "follows it against the running system's root\n"
     "reading '{prior}/data/dynamic/streamprofile.conf'\n" +
         summary(1, 1, 1, 0, 0, 0)},
    {"relative_link_inside_prior", "",
     [] {
         write_text(prior_root + "/profiles.conf", "[a]\nName = relative\n");
         fs::create_symlink("../../profiles.conf", prior_file);
     },
     {prior_root}, 0, "[a]\nName=relative\n",
     "link '/etc/dynamic/streamprofile.conf' -> '../../profiles.conf'\nreading '{prior}/profiles.conf'\n" +
         summary(1, 1, 1, 0, 0, 0)},
    {"link_out_of_the_tree_stays_inside", "",
     [] {
         write_text(prior_root + "/conf", "[a]\nName = inside\n");
         fs::create_symlink("../../../../../../conf", prior_file);
     },
     {prior_root}, 0, "[a]\nName=inside\n",
     "link '/etc/dynamic/streamprofile.conf' -> '../../../../../../conf'\nreading '{prior}/conf'\n" +
         summary(1, 1, 1, 0, 0, 0)},
    {"missing_argument", "", nullptr, {}, 2, "", MORVANE_PREVIEW ": PRIOR is missing\n" + usage_text},
    {"two_arguments", "", nullptr, {"a", "b"}, 2, "", MORVANE_PREVIEW ": only one PRIOR\n" + usage_text},
    {"unknown_option", "", nullptr, {"--jsn", "a"}, 2, "", MORVANE_PREVIEW ": unknown option --jsn\n" + usage_text},
    {"help", "", nullptr, {"--help"}, 0, usage_text, ""},
    {"version", "", nullptr, {"--version"}, 0, "morvane-preview " MORVANE_VERSION "\n", ""},
};

class PreviewReport : public Preview, public testing::WithParamInterface<ReportCase> {};

TEST_P(PreviewReport, SaysWhatMorvaneWouldDo)
{
    const ReportCase &c = GetParam();
    if (!c.prior.empty()) write_text(prior_file, c.prior);
    if (c.setup) c.setup();
    const RunResult r = preview(c.args, c.drop_capabilities);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, replace_all(c.err, "{prior}", prior_root));
    EXPECT_EQ(r.valgrind_log, "");
}

INSTANTIATE_TEST_SUITE_P(Cases, PreviewReport, testing::ValuesIn(report_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// A JSON document read back by json-glib's parser, which lives as long as
// the document is used.
struct JsonDocument {
    struct Unref {
        void operator()(JsonParser *parser) const { g_object_unref(parser); }
    };
    std::unique_ptr<JsonParser, Unref> parser{json_parser_new()};
    JsonObject *root = nullptr;
};

JsonDocument parse_json(const std::string &text)
{
    JsonDocument doc;
    GError *error = nullptr;
    if (json_parser_load_from_data(doc.parser.get(), text.data(), static_cast<gssize>(text.size()), &error)) {
        doc.root = json_node_get_object(json_parser_get_root(doc.parser.get()));
    } else {
        ADD_FAILURE() << error->message << "\n" << text;
        g_error_free(error);
    }
    return doc;
}

// The JSON report, read back by json-glib's parser.
TEST_F(Preview, JsonReportHoldsEveryChange)
{
    write_text(prior_file, "[a]\nName = \"\\xff" + std::string(70, 'n') + "\"\n[b]\nName = \"\\xff" +
                               std::string(70, 'n') + "\"\n[c]\n\"#k\" = 1\nDescription = " +
                               std::string(130, 'd') + "\n");
    const RunResult plain = preview({prior_root});
    const RunResult r = preview({"--json", prior_root});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, plain.err) << "the same report on stderr";

    const JsonDocument json = parse_json(r.out);
    JsonObject *doc = json.root;
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(json_object_get_string_member(doc, "status"), "migrates");
    auto hex = [](const std::string &bytes) {
        std::string h;
        char digits[3];
        for (const unsigned char b : bytes) {
            std::snprintf(digits, sizeof digits, "%02x", b);
            h += digits;
        }
        return h;
    };
    // Texts that are not UTF-8, the key file among them, come as their bytes.
    JsonObject *output = json_object_get_object_member(doc, "output");
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(json_object_get_string_member(output, "hex"), hex(plain.out));

    const std::string hex_name = hex("\xff" + std::string(70, 'n'));
    JsonArray *duplicates = json_object_get_array_member(doc, "duplicates");
    ASSERT_EQ(json_array_get_length(duplicates), 1u);
    JsonObject *dup = json_array_get_object_element(duplicates, 0);
    EXPECT_STREQ(json_object_get_string_member(dup, "group"), "b");
    EXPECT_STREQ(json_object_get_string_member(dup, "kept_by"), "a");
    EXPECT_EQ(json_object_get_string_member(json_object_get_object_member(dup, "name"), "hex"), hex_name);

    JsonArray *cuts = json_object_get_array_member(doc, "cuts");
    ASSERT_EQ(json_array_get_length(cuts), 2u);
    JsonObject *name_cut = json_array_get_object_element(cuts, 0);
    EXPECT_STREQ(json_object_get_string_member(name_cut, "group"), "a");
    EXPECT_EQ(json_object_get_int_member(name_cut, "bytes_before"), 71);
    EXPECT_EQ(json_object_get_int_member(name_cut, "bytes_after"), 64);
    EXPECT_EQ(json_object_get_string_member(name_cut, "cut_off"), std::string(7, 'n'));
    JsonObject *description_cut = json_array_get_object_element(cuts, 1);
    EXPECT_STREQ(json_object_get_string_member(description_cut, "key"), "Description");
    EXPECT_EQ(json_object_get_int_member(description_cut, "bytes_after"), 128);

    JsonArray *refused = json_object_get_array_member(doc, "refused");
    ASSERT_EQ(json_array_get_length(refused), 1u);
    EXPECT_STREQ(json_object_get_string_member(json_array_get_object_element(refused, 0), "key"), "#k");
    EXPECT_EQ(json_array_get_length(json_object_get_array_member(doc, "without_name")), 1u);

    JsonObject *counts = json_object_get_object_member(doc, "summary");
    EXPECT_EQ(json_object_get_int_member(counts, "entries_read"), 4);
    EXPECT_EQ(json_object_get_int_member(counts, "groups"), 3);
    EXPECT_EQ(json_object_get_int_member(counts, "profiles_written"), 2);
    EXPECT_EQ(json_object_get_int_member(counts, "duplicates_dropped"), 1);
    EXPECT_EQ(json_object_get_int_member(counts, "fields_cut"), 2);
    EXPECT_EQ(json_object_get_int_member(counts, "entries_refused"), 1);
}

TEST_F(Preview, JsonReportOfFilesThatDoNotMigrate)
{
    struct Case {
        const char *prior;  // null: no prior file
        int status;
        const char *state;
        const char *member;
        const char *text;
    };
    for (const Case &c : {Case{nullptr, 0, "nothing to migrate", "message",
                               "migration not needed, prior firmware did not have /etc/dynamic/streamprofile.conf"},
                          Case{"[a]\nk = \"x\n", 1, "does not load", "error",
                               "line 2, column 5: unterminated quoted value"}}) {
        fs::remove(prior_file);
        if (c.prior) write_text(prior_file, c.prior);
        const RunResult r = preview({"--json", prior_root});
        EXPECT_EQ(r.status, c.status);
        const JsonDocument json = parse_json(r.out);
        JsonObject *doc = json.root;
        ASSERT_NE(doc, nullptr);
        EXPECT_STREQ(json_object_get_string_member(doc, "status"), c.state);
        EXPECT_STREQ(json_object_get_string_member(doc, c.member), c.text);
        EXPECT_FALSE(json_object_has_member(doc, "output"));
    }
}

// A UTF-8 key file comes as a plain string.
TEST_F(Preview, JsonOutputIsTheKeyFile)
{
    write_text(prior_file, "[a]\nName = Caf\xc3\xa9\nDescription = \"  two\\tthree\"\n");
    const RunResult plain = preview({prior_root});
    const RunResult r = preview({"--json", prior_root});
    const JsonDocument json = parse_json(r.out);
    JsonObject *doc = json.root;
    ASSERT_NE(doc, nullptr);
    ASSERT_EQ(json_node_get_value_type(json_object_get_member(doc, "output")), G_TYPE_STRING);
    EXPECT_EQ(json_object_get_string_member(doc, "output"), plain.out);
}

}  // namespace
