// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// morvane-preview, run as a process: the same bytes as morvane for every
// input we keep, the report a person reads, and the JSON report.

#include "parser_cases.h"
#include "report.h"
#include "sandbox.h"
#include "test_files.h"

#include <gtest/gtest.h>
#include <json-glib/json-glib.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <map>

namespace fs = std::filesystem;

namespace {

// The tests that follow run the morvane-preview binary as a process and check its exit status,
// stdout and stderr. The paths here are shared state: a test writes prior_file below prior_root,
// passes prior_root as PRIOR, and compares what the preview prints with what morvane leaves at
// this output path. The path is absolute, so it means the intended file only once SetUp has
// entered the sandbox.
const std::string output = "/etc/streamprofile-service/streamprofiles.conf";
// The order of definition matters: prior_file is built from prior_root, and the case tables
// further down copy both into their own strings while they are initialised, so those tables have
// to stay below these lines.
const std::string prior_root = scratch_dir + "/prior";
const std::string prior_file = prior_root + "/etc/dynamic/streamprofile.conf";

class Preview : public testing::Test {
protected:
    // The sandbox has to be entered before anything else, because the next step creates a
    // directory at an absolute path under /etc.
    void SetUp() override
    {
        MORVANE_ENTER_EMPTY_SANDBOX();
        make_dirs("/etc/streamprofile-service");
        make_dirs(prior_root + "/etc/dynamic");
    }

    // Runs the preview through the same run_tool that the tests call without options to run
    // morvane, so both give the same kind of RunResult. Cases that rely on file modes set
    // drop_capabilities: a root process with its capabilities reads files whatever their mode bits
    // say, and a permission error would not come up.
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
    // Pairs of a name and the input text. The name serves only the failure messages, which need it
    // because the loop runs all inputs within one test.
    std::vector<std::pair<std::string, std::string>> inputs;
    for (const ParseCase &c : parse_cases()) {
        // Each parser case goes in twice, with LF and with CRLF line ends, so a difference in how
        // line ends are treated shows up under its own name.
        inputs.emplace_back(std::string(c.name) + "_lf", std::string(c.input));
        inputs.emplace_back(std::string(c.name) + "_crlf", with_crlf(c.input));
    }
    inputs.emplace_back("sample", read_file(SOURCE_DIR "/examples/prior-firmware/etc/dynamic/streamprofile.conf"));
    inputs.emplace_back("broken", read_file(SOURCE_DIR "/examples/broken.conf"));
    // The iterator gives the files in no fixed order, so a failure has to be found by its file
    // name and not by its position. A missing corpus directory throws here, which fails the test.
    for (const auto &entry : fs::directory_iterator(SOURCE_DIR "/tests/fuzz/corpus/convert"))
        inputs.emplace_back(entry.path().filename().string(), read_file(entry.path().string()));

    int compared = 0, failed_loads = 0;
    for (const auto &[name, text] : inputs) {
        write_text(prior_file, text);
        // Removes the key file of the previous input. Without this, a run that wrote nothing would
        // still pass the exists check and be compared with stale bytes. Removing a file that is
        // not there is no error.
        fs::remove(output);
        const RunResult tool = run_tool({prior_root});
        const RunResult p = preview({prior_root});
        // morvane's own result decides what is expected of the preview. If it succeeded, its file
        // must equal the preview's stdout byte for byte; if it failed with whatever status, the
        // preview must exit with 1 and print nothing on stdout.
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
    // These floors keep the test from passing on next to nothing, for example with a corpus that
    // has shrunk: at least 31 key files and 11 failed loads must have been compared.
    EXPECT_GT(compared, 30);
    EXPECT_GT(failed_loads, 10);
}

// Every JSON document the suite sees: strict JSON (raw control characters
// refused) and valid against the installed schema, checked by Python's json
// and jsonschema.
std::string schema_faults(const std::string &text)
{
    // An empty result means the document is valid; otherwise it holds the validator's words, so
    // callers compare with "" and get the reason printed. The same file is overwritten on each
    // call.
    const std::string path = scratch_dir + "/document.json";
    write_text(path, text);
    // popen in read mode passes on only stdout, so stderr is joined to it; a Python traceback then
    // reaches the failure message too.
    const std::string command = "/usr/bin/python3 " SOURCE_DIR "/tests/validate_report.py " SOURCE_DIR
                                "/share/report.schema.json " + path + " 2>&1";
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe) return "cannot run the validator";
    std::string out;
    char buffer[4096];
    // Reads until the end of the pipe before pclose waits for the child, so a long message cannot
    // leave the validator blocked on a full pipe.
    for (std::size_t n; (n = fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
    const int status = pclose(pipe);
    // A validator that fails without a word still has to give a text, since the empty string is
    // kept for success.
    return status == 0 ? std::string() : out.empty() ? "validator failed" : out;
}

// A JSON document read back by json-glib's parser, which lives as long as
// the document is used.
struct JsonDocument {
    struct Unref {
        void operator()(JsonParser *parser) const { g_object_unref(parser); }
    };
    // The parser owns the node tree, and root only points into it. Moving a JsonDocument moves the
    // pointer and not the parser object, so root stays good after a return by value, but it must
    // not be used once the document is gone.
    std::unique_ptr<JsonParser, Unref> parser{json_parser_new()};
    // Stays null when the text did not load, which is what callers test before they read members.
    JsonObject *root = nullptr;
};

// Uses only EXPECT_ and ADD_FAILURE, because the fatal ASSERT_ macros cannot be used in a function
// that returns a value. A bad document therefore does not stop the test here; the caller has to
// check root itself. The schema check runs first, on the same text.
JsonDocument parse_json(const std::string &text)
{
    JsonDocument doc;
    EXPECT_EQ(schema_faults(text), "") << text;
    // GLib wants the error pointer to be null on entry. It is filled only when loading fails, so
    // it is freed only in that branch.
    GError *error = nullptr;
    if (json_parser_load_from_data(doc.parser.get(), text.data(), static_cast<gssize>(text.size()), &error)) {
        doc.root = json_node_get_object(json_parser_get_root(doc.parser.get()));
    } else {
        ADD_FAILURE() << error->message << "\n" << text;
        g_error_free(error);
    }
    return doc;
}

// The search goes on behind the inserted text, so a replacement that itself holds the searched
// text is not replaced again. The searched text must not be empty: it would be found at every step
// and the loop would not end.
std::string replace_all(std::string text, const std::string &from, const std::string &to)
{
    for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size())
        text.replace(at, from.size(), to);
    return text;
}

// Gives two lower-case digits per byte, as in the "hex" members of the JSON report: "Caf\xe9"
// becomes 436166e9.
std::string hex(const std::string &bytes)
{
    std::string h;
    char digits[3];
    // The loop variable has to be unsigned. With a signed char, 0xe9 would widen to a negative int
    // and print as ffffffe9, of which the three-byte buffer keeps only "ff".
    for (const unsigned char b : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", b);
        h += digits;
    }
    return h;
}

// A finding, or a member of one, as compact JSON, for exact comparison.
std::string compact(JsonNode *node)
{
    JsonGenerator *generator = json_generator_new();
    json_generator_set_root(generator, node);
    gchar *text = json_generator_to_data(generator, nullptr);
    std::string out = text;
    g_free(text);
    g_object_unref(generator);
    return out;
}

// Keeps the order of the array and, through compact, the order of members in each finding.
// Comparing the result with a list of strings therefore fixes both orders as well as the values. A
// null array gives an empty list.
std::vector<std::string> findings_of(JsonObject *doc)
{
    std::vector<std::string> out;
    JsonArray *findings = json_object_get_array_member(doc, "findings");
    for (guint i = 0; findings && i < json_array_get_length(findings); ++i)
        out.push_back(compact(json_array_get_element(findings, i)));
    return out;
}

// The opening lines of the human report when there is a file to read. {prior} stays a placeholder
// here and is filled in by the test when it compares. The expected text of the --quiet case leaves
// these lines out.
const std::string header = "reading '{prior}/etc/dynamic/streamprofile.conf'\n"
                           "would write '/etc/streamprofile-service/streamprofiles.conf'\n"
                           "would remove the running system's '/etc/dynamic/streamprofile.conf' and "
                           "'/etc/dynamic/param/streamprofile.conf' (the second is never read)\n";

// The report a person reads: the same text for the same findings, every
// line bounded, and the key file on stdout untouched.
struct ReportCase {
    // A field left out of a case takes its default: no setup, PRIOR as the only argument, status 0
    // and empty streams.
    const char *name;
    // An empty string means that no file is written at all, so a case with an empty prior file
    // cannot be expressed through this field alone.
    std::string prior;  // written to the prior file, unless setup does it
    // Runs after prior has been written, so it can remove the file or change its mode. It is a
    // plain function pointer, which only lambdas without captures convert to.
    void (*setup)() = nullptr;
    std::vector<std::string> args = {prior_root};
    int status = 0;
    std::string out;
    std::string err;  // with {prior} for the prior root
    bool drop_capabilities = false;
};

// GoogleTest finds this by argument lookup and prints the name for a failed case instead of
// dumping the bytes of the struct.
void PrintTo(const ReportCase &c, std::ostream *out) { *out << c.name; }

// Only the beginning of the help text; the help test checks that stdout starts with it and does
// not fix the rest.
const std::string usage_start = "Usage:\n  morvane-preview [OPTION\u2026] PRIOR\n";
const std::string try_help = "Try '" MORVANE_PREVIEW " --help' for more information.\n";

// The cut cases turn on a limit of 64 bytes for Name. 63 letters and a two-byte é make 65 bytes; a
// cut at 64 would split the é, so 63 remain and both its bytes go. 200 letters and a backslash
// make 201 bytes; 64 stay and 137 go, of which the report quotes 48 and then gives the count.
// Columns count from 1: in the malformed case the opening quote is the eighth character of its
// line.
const std::vector<ReportCase> report_cases = {
    {"duplicate", "[a]\nName = Q\n[b]\nName = Q\nX = 1\n", nullptr, {prior_root}, 0, "[a]\nName=Q\n",
     header +
         "loss: dropped profile 'b': its Name 'Q' repeats that of profile 'a'; with it go the entries that profile "
         "lacks or holds otherwise:\n    'X' = '1'\n"
         "migrates: entries read 3, groups 2, profiles written 1; losses 1, warnings 0 (duplicate-dropped 1)\n"},
    {"cut_inside_utf8_character", "[a]\nName = " + std::string(63, 'n') + "\xc3\xa9\n", nullptr, {prior_root}, 0,
     "[a]\nName=" + std::string(63, 'n') + "\n",
     header + "loss: cut 'Name' of profile 'a' from 65 to 63 bytes, cutting off '\xc3\xa9'\n"
              "migrates: entries read 1, groups 1, profiles written 1; losses 1, warnings 0 (field-cut 1)\n"},
    {"refused_keys", "[a]\n\"#k\" = 1\n\"k=v\" = 2\nk = 3\n", nullptr, {prior_root}, 0, "[a]\nk=3\n",
     header + "loss: refused key '#k' of group 'a': it would not read back from the saved file\n"
              "loss: refused key 'k=v' of group 'a': GLib does not take it as a group or key name\n"
              "warning: kept profile 'a': it has no readable Name, so it takes part in no duplicate check\n"
              "migrates: entries read 3, groups 1, profiles written 1; losses 2, warnings 1 (entry-refused 2, "
              "without-name 1)\n"},
    {"long_texts_are_bounded", "[a]\nName = " + std::string(200, 'x') + "\\\n", nullptr, {prior_root}, 0,
     "[a]\nName=" + std::string(64, 'x') + "\n",
     header + "loss: cut 'Name' of profile 'a' from 201 to 64 bytes, cutting off '" + std::string(48, 'x') +
         "\u2026' (137 bytes)\n"
         "migrates: entries read 1, groups 1, profiles written 1; losses 1, warnings 0 (field-cut 1)\n"},
    {"quiet", "[a]\nName = Q\n[b]\nName = Q\n", nullptr, {"--quiet", prior_root}, 0, "[a]\nName=Q\n",
     "migrates: entries read 2, groups 2, profiles written 1; losses 1, warnings 0 (duplicate-dropped 1)\n"},
    {"directory_without_prior_file", "", [] { fs::remove(prior_file); }, {prior_root}, 0, "",
     "migration not needed, prior firmware did not have /etc/dynamic/streamprofile.conf\n"
     "nothing-to-migrate: entries read 0, groups 0, profiles written 0; losses 0, warnings 0\n"},
    {"prior_file_given_itself", "[a]\nName = n\n", nullptr, {prior_file}, 0, "[a]\nName=n\n",
     header + "migrates: entries read 1, groups 1, profiles written 1; losses 0, warnings 0\n"},
    {"malformed", "[a]\nName = \"never closed\n", nullptr, {prior_root}, 1, "",
     "could not load '{prior}/etc/dynamic/streamprofile.conf': line 2, column 8: unterminated quoted value\n"
     "does-not-load: entries read 0, groups 0, profiles written 0; losses 0, warnings 0\n"},
    // The parser quotes the byte after a backslash; the message stays UTF-8.
    {"diagnostic_with_raw_byte", "[a]\nk = \"\\\xc3\xa9\"\n", nullptr, {prior_root}, 1, "",
     "could not load '{prior}/etc/dynamic/streamprofile.conf': line 2, column 6: unknown escape sequence "
     "'\\\\303'\n"
     "does-not-load: entries read 0, groups 0, profiles written 0; losses 0, warnings 0\n"},
    {"unreadable", "[a]\nName = n\n", [] { fs::permissions(prior_file, fs::perms::none); }, {prior_root}, 1, "",
     "cannot use PRIOR '{prior}' ('{prior}/etc/dynamic/streamprofile.conf'): Permission denied\n"
     "hint: morvane runs as root and might read it\n"
     "prior-error: entries read 0, groups 0, profiles written 0; losses 0, warnings 0\n",
     true},
    {"missing_argument", "", nullptr, {}, 2, "", MORVANE_PREVIEW ": PRIOR is missing\n" + try_help},
    {"two_arguments", "", nullptr, {"a", "b"}, 2, "", MORVANE_PREVIEW ": only one PRIOR; 'b' is one too many\n" + try_help},
    {"unknown_option", "", nullptr, {"--jsn", "a"}, 2, "", MORVANE_PREVIEW ": Unknown option --jsn\n" + try_help},
    {"unknown_fail_on", "", nullptr, {"--fail-on=loss,dupes", "a"}, 2, "",
     MORVANE_PREVIEW ": unknown kind or severity in --fail-on: 'dupes' (it takes loss, warning, info, "
                     "duplicate-dropped, value-replaced, field-cut, entry-refused, name-collides-after-cut, not-utf8, "
                     "without-name, empty-output, link, link-loop, unknown-layout)\n" + try_help},
    {"version", "", nullptr, {"--version"}, 0, "morvane-preview " MORVANE_VERSION "\n", ""},
};

class PreviewReport : public Preview, public testing::WithParamInterface<ReportCase> {};

// Each case is a test of its own with a fresh SetUp, so files and modes changed by one setup do
// not have to be undone for the next.
TEST_P(PreviewReport, SaysWhatMorvaneWouldDo)
{
    const ReportCase &c = GetParam();
    // The file has to exist before setup runs, because setups such as the one for "unreadable"
    // change the file just written.
    if (!c.prior.empty()) write_text(prior_file, c.prior);
    if (c.setup) c.setup();
    const RunResult r = preview(c.args, c.drop_capabilities);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, replace_all(c.err, "{prior}", prior_root));
    EXPECT_EQ(r.valgrind_log, "");
    // Holds even where the input has raw or split bytes, such as the backslash case, whose message
    // shows the byte as an octal escape.
    EXPECT_TRUE(g_utf8_validate(r.err.data(), static_cast<gssize>(r.err.size()), nullptr));
}

// The case name becomes part of the test name, so names must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, PreviewReport, testing::ValuesIn(report_cases),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Preview, HelpTakesOptionsAnywhereAndFailsOnAFullStdout)
{
    for (const char *option : {"--help", "-h"}) {
        const RunResult r = preview({option});
        EXPECT_EQ(r.status, 0);
        // rfind with position 0 can match only at the start, so this is a test for a prefix.
        EXPECT_EQ(r.out.rfind(usage_start, 0), 0u) << r.out;
        EXPECT_NE(r.out.find("--fail-on=LIST"), std::string::npos);
        EXPECT_EQ(r.err, "");
    }
    // Options after PRIOR, as in every GLib program.
    write_text(prior_file, "[a]\nName = n\n");
    // With --json the document goes to stdout while the human report still goes to stderr, and -q
    // shortens that report to its summary line.
    const RunResult late = preview({prior_root, "--json", "-q"});
    EXPECT_EQ(late.status, 0);
    EXPECT_EQ(late.err, "migrates: entries read 1, groups 1, profiles written 1; losses 0, warnings 0\n");
    EXPECT_NE(parse_json(late.out).root, nullptr);

    // One run for each kind of stdout: the help, the version, the key file and the JSON document.
    // Each has to notice a failed write and exit with 4.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"--help"}, {"--version"}, {prior_root}, {"--json", prior_root}}) {
        RunOptions options;
        options.program = MORVANE_PREVIEW;
        // The shell gets the program as $0 and its arguments as "$@", and only adds the
        // redirection. Writes to /dev/full fail with "no space left on device". Because of exec,
        // the status seen by the test is the preview's and not one made up by the shell.
        options.prefix = {"sh", "-c", "exec \"$0\" \"$@\" > /dev/full"};
        const RunResult full = run_tool(args, options);
        EXPECT_EQ(full.status, 4) << args.front();
        EXPECT_NE(full.err.find("cannot write standard output"), std::string::npos) << full.err;
    }
}

// One planted case per kind, each with its exact finding.
struct FindingCase {
    const char *name;
    std::string prior;
    void (*setup)();
    // The complete list in the order the preview gives it, so a finding too many fails a case just
    // as a missing one does.
    std::vector<std::string> findings;  // compact JSON, {prior} for the root
};

void PrintTo(const FindingCase &c, std::ostream *out) { *out << c.name; }

// A case can plant more than one finding where one brings another with it. A Description of 130
// bytes is cut to 128, losing "dd", and its group has no Name, so without-name comes along. Two
// names of 64 equal letters plus "a" and "b" differ as read, so neither is a duplicate, but both
// are cut to the same 64 bytes; that gives two field-cut losses and then one
// name-collides-after-cut warning naming both groups.
const std::vector<FindingCase> finding_cases = {
    {"duplicate_dropped", "[S0]\nName = A\nX = 1\n[S1]\nName = A\nX = 2\nY = 3\n", nullptr,
     {R"({"kind":"duplicate-dropped","severity":"loss","group":"S1","key":null,"name":"A","kept_by":"S0",)"
      R"("dropped":[["Name","A"],["X","2"],["Y","3"]],"differs":["X","Y"]})"}},
    {"value_replaced", "[S0]\nName = A\nParameters = fps=30\nParameters = fps=5\n", nullptr,
     {R"({"kind":"value-replaced","severity":"loss","group":"S0","key":"Parameters","old":"fps=30","new":"fps=5"})"}},
    {"field_cut", "[S0]\nDescription = " + std::string(130, 'd') + "\n", nullptr,
     {R"({"kind":"without-name","severity":"warning","group":"S0","key":null})",
      R"({"kind":"field-cut","severity":"loss","group":"S0","key":"Description","bytes_before":130,)"
      R"("bytes_after":128,"cut_off":"dd"})"}},
    {"entry_refused", "[S0]\nName = A\n\"#note\" = x\n", nullptr,
     {R"({"kind":"entry-refused","severity":"loss","group":"S0","key":"#note",)"
      R"("reason":"it would not read back from the saved file"})"}},
    {"name_collides_after_cut",
     "[S0]\nName = " + std::string(64, 'n') + "a\n[S1]\nName = " + std::string(64, 'n') + "b\n", nullptr,
     {R"({"kind":"field-cut","severity":"loss","group":"S0","key":"Name","bytes_before":65,"bytes_after":64,"cut_off":"a"})",
      R"({"kind":"field-cut","severity":"loss","group":"S1","key":"Name","bytes_before":65,"bytes_after":64,"cut_off":"b"})",
      R"({"kind":"name-collides-after-cut","severity":"warning","group":null,"key":"Name","name":")" +
          std::string(64, 'n') + R"(","groups":["S0","S1"]})"}},
    {"not_utf8", "[S0]\nName = Caf\xe9\n", nullptr,
     {R"({"kind":"not-utf8","severity":"warning","group":"S0","key":"Name","value":{"hex":"436166e9"}})"}},
    // Across a group without a name, and with one that is not cut.
    {"name_collides_after_cut_with_uncut_name",
     "[S0]\nName = " + std::string(64, 'n') + "a\n[S1]\nX = 1\n[S2]\nName = " + std::string(64, 'n') +
         "\n[S3]\nName = " + std::string(64, 'n') + "b\n",
     nullptr,
     {R"({"kind":"without-name","severity":"warning","group":"S1","key":null})",
      R"({"kind":"field-cut","severity":"loss","group":"S0","key":"Name","bytes_before":65,"bytes_after":64,"cut_off":"a"})",
      R"({"kind":"field-cut","severity":"loss","group":"S3","key":"Name","bytes_before":65,"bytes_after":64,"cut_off":"b"})",
      R"({"kind":"name-collides-after-cut","severity":"warning","group":null,"key":"Name","name":")" +
          std::string(64, 'n') + R"(","groups":["S0","S2","S3"]})"}},
    // Groups whose entries are all UTF-8 between them, one of them with a
    // name that is not.
    {"not_utf8_in_several_groups",
     "[S0]\nName = A\n[S1]\nName = B\nX = \"caf\\xe9\"\nY = ok\nZ = \"\\xff\"\n[S2]\nName = C\n"
     "[\"S\\xe93\"]\nName = D\n[S4]\nName = \"\\xfe\"\n",
     nullptr,
     {R"({"kind":"not-utf8","severity":"warning","group":"S1","key":"X","value":{"hex":"636166e9"}})",
      R"({"kind":"not-utf8","severity":"warning","group":"S1","key":"Z","value":{"hex":"ff"}})",
      R"({"kind":"not-utf8","severity":"warning","group":"S4","key":"Name","value":{"hex":"fe"}})"}},
    {"without_name", "[S0]\nX = 1\n", nullptr,
     {R"({"kind":"without-name","severity":"warning","group":"S0","key":null})"}},
    {"empty_output", "# nothing but a comment\n", nullptr,
     {R"({"kind":"empty-output","severity":"warning","group":null,"key":null})"}},
    {"link", "",
     [] {
         // The link is absolute but means a place below PRIOR, so the target file is written under
         // prior_root. The finding gives both paths as seen from inside PRIOR.
         write_text(prior_root + "/data/profiles.conf", "[S0]\nName = A\n");
         fs::create_symlink("/data/profiles.conf", prior_file);
     },
     {R"({"kind":"link","severity":"info","group":null,"key":null,"at":"/etc/dynamic/streamprofile.conf",)"
      R"("target":"/data/profiles.conf","absolute":true})"}},
    {"link_loop", "",
     [] {
         // Two links that point at each other: streamprofile.conf leads to a, and a leads back.
         // Links may be made before their target exists, so the order of the two lines does not
         // matter.
         fs::create_symlink("a", prior_file);
         fs::create_symlink("streamprofile.conf", prior_root + "/etc/dynamic/a");
     },
     {R"({"kind":"link-loop","severity":"warning","group":null,"key":null,"at":"/etc/dynamic/streamprofile.conf"})"}},
};

class PreviewFinding : public Preview, public testing::WithParamInterface<FindingCase> {};

// Checks one run from several sides: the findings array, the counts in the summary, the human
// report on stderr, and the way back from JSON to a finding. --quiet is left out because the last
// steps need the full text on stderr.
TEST_P(PreviewFinding, ReportsExactlyThePlantedFinding)
{
    const FindingCase &c = GetParam();
    if (!c.prior.empty()) write_text(prior_file, c.prior);
    if (c.setup) c.setup();
    const RunResult r = preview({"--json", prior_root});
    EXPECT_EQ(r.status, 0) << r.err;
    const JsonDocument json = parse_json(r.out);
    ASSERT_NE(json.root, nullptr);
    EXPECT_EQ(findings_of(json.root), c.findings);
    // Every finding is counted under its kind.
    JsonObject *summary = json_object_get_object_member(json.root, "summary");
    std::map<std::string, gint64> counted;
    // Takes the kind out of the expected string by position. The opening {"kind":" is 9 characters
    // long, so the kind starts at index 9 and ends before the next quote; for {"kind":"link", that
    // quote is at 13 and the length is 4. The expected strings must therefore keep kind as their
    // first member.
    for (const std::string &f : c.findings) ++counted[f.substr(9, f.find('"', 9) - 9)];
    for (const auto &[kind, n] : counted) EXPECT_EQ(json_object_get_int_member(summary, kind.c_str()), n) << kind;
    // The human report has a line for each.
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n') >= static_cast<long>(c.findings.size()), true) << r.err;
    // Each finding reads back from its JSON, as the survey reads its lines,
    // to the same JSON and to the preview's own words.
    JsonArray *array = json_object_get_array_member(json.root, "findings");
    // Collects the findings read back, in order, so that they can be written out again together
    // and compared with the same expected list.
    morvane::report::Report back;
    for (guint i = 0; i < json_array_get_length(array); ++i) {
        std::string why;
        auto f = morvane::report::finding_from_json(json_array_get_element(array, i), &why);
        ASSERT_TRUE(f.has_value()) << why;
        // The words are looked up before the finding is moved into the report, since a moved-from
        // finding can no longer be relied on.
        EXPECT_NE(r.err.find(morvane::report::finding_words(*f)), std::string::npos)
            << morvane::report::finding_words(*f) << "\nnot in\n" << r.err;
        back.findings.push_back(std::move(*f));
    }
    // Closes the circle: text to finding to text must give the very same JSON, so a member lost or
    // altered in reading shows up here.
    EXPECT_EQ(morvane::report::finding_texts(back), c.findings);
}

// A finding from a line made elsewhere is read only when every member its
// kind fills is there with its type.
TEST(FindingFromJson, RefusesWhatIsNoFinding)
{
    // Each case pairs a faulty value with the exact reason expected. Some faults are subtle: a
    // text given as a hex object with digits that are not hex, a negative byte count, a boolean
    // given as "yes", and a dropped entry of one element where the pair of key and value is
    // needed.
    const struct {
        const char *json, *why;
    } cases[] = {
        {R"([1])", "a finding that is not an object"},
        {R"({"kind":"no-such-kind"})", "a finding of no known kind"},
        {R"({"kind":7})", "a finding of no known kind"},
        {R"({"kind":"link-loop","group":null,"key":null})", "a link-loop finding without a valid 'at'"},
        {R"({"kind":"link-loop","group":null,"key":null,"at":{"hex":"zz"}})", "a link-loop finding without a valid 'at'"},
        {R"({"kind":"field-cut","group":"S0","key":"Name","bytes_before":-1,"bytes_after":64,"cut_off":"a"})",
         "a field-cut finding without a valid 'bytes_before'"},
        {R"({"kind":"link","group":null,"key":null,"at":"/a","target":"/b","absolute":"yes"})",
         "a link finding without a valid 'absolute'"},
        {R"({"kind":"duplicate-dropped","group":"S1","key":null,"name":"A","kept_by":"S0","dropped":[["Name"]],)"
         R"("differs":[]})",
         "a duplicate-dropped finding without a valid 'dropped'"},
        {R"({"kind":"without-name","group":1,"key":null})", "a finding's 'group' is neither a text nor null"},
    };
    for (const auto &c : cases) {
        JsonParser *parser = json_parser_new();
        // All the cases are well-formed JSON, so a failure to parse means a mistake in the table
        // and not a refused finding. The length -1 tells json-glib that the text ends at its null
        // byte.
        ASSERT_TRUE(json_parser_load_from_data(parser, c.json, -1, nullptr)) << c.json;
        std::string why;
        EXPECT_FALSE(morvane::report::finding_from_json(json_parser_get_root(parser), &why).has_value()) << c.json;
        EXPECT_EQ(why, c.why) << c.json;
        g_object_unref(parser);
    }
}

INSTANTIATE_TEST_SUITE_P(Kinds, PreviewFinding, testing::ValuesIn(finding_cases),
                         [](const auto &info) { return std::string(info.param.name); });

// The issue's own example: profile "A" vanishes through a replaced value and
// a duplicate; both losses show.
TEST_F(Preview, ReplacedValueThenDuplicateShowsBothLosses)
{
    // The second [S0] continues the first group, so its Name replaces A with B. S0 comes before S1
    // in the file and now holds S1's name, so S1 is the one dropped. It has no entry that S0 holds
    // otherwise, hence the empty "differs".
    write_text(prior_file, "[S0]\nName = A\nParameters = fps=30\nParameters = fps=5\n[S1]\nName = B\n[S0]\nName = B\n");
    const RunResult r = preview({"--json", prior_root});
    const JsonDocument json = parse_json(r.out);
    ASSERT_NE(json.root, nullptr);
    EXPECT_EQ(findings_of(json.root),
              (std::vector<std::string>{
                  R"({"kind":"value-replaced","severity":"loss","group":"S0","key":"Parameters","old":"fps=30","new":"fps=5"})",
                  R"({"kind":"value-replaced","severity":"loss","group":"S0","key":"Name","old":"A","new":"B"})",
                  R"({"kind":"duplicate-dropped","severity":"loss","group":"S1","key":null,"name":"B","kept_by":"S0",)"
                  R"("dropped":[["Name","B"]],"differs":[]})"}));
}

// Exit status for every state, and --fail-on by kind and by severity.
TEST_F(Preview, ExitStatusForEveryStateAndFailOn)
{
    // The expected status is the same with and without --json, so a case states it once.
    struct Case {
        const char *name;
        const char *prior;  // null: no prior file
        std::vector<std::string> args;
        int status;
    };
    const std::string root = prior_root;
    // Status 3 is given only to a run that would otherwise end with 0: a file that does not load
    // stays at 1 even with --fail-on=loss. The severity is matched as named, so a file with only a
    // warning passes --fail-on=loss. An empty prior string differs from null here: it writes an
    // empty file, which gives empty-output, while null writes none.
    const std::vector<Case> cases = {
        {"migrates", "[a]\nName = n\n", {root}, 0},
        {"nothing_to_migrate", nullptr, {root}, 0},
        {"does_not_load", "[a\n", {root}, 1},
        {"prior_error", nullptr, {root + "/none"}, 1},
        {"loss_fails", "[a]\nName = n\n[b]\nName = n\n", {"--fail-on=loss", root}, 3},
        {"kind_fails", "[a]\nName = n\n[b]\nName = n\n", {"--fail-on", "duplicate-dropped", root}, 3},
        {"other_kind_passes", "[a]\nName = n\n[b]\nName = n\n", {"--fail-on=field-cut,not-utf8", root}, 0},
        {"warning_fails", "[a]\nX = 1\n", {"--fail-on=warning", root}, 3},
        {"loss_passes_on_warning", "[a]\nX = 1\n", {"--fail-on=loss", root}, 0},
        {"link_loop_fails_as_warning", nullptr, {"--fail-on=warning", root}, 3},
        {"empty_output_fails", "", {"--fail-on=empty-output", root}, 3},
        {"load_failure_stays_1", "[a\n", {"--fail-on=loss", root}, 1},
    };
    for (const Case &c : cases) {
        // The whole directory is made anew for each case, since SetUp ran only once for the loop.
        // A file left over would spoil the cases that expect none.
        fs::remove_all(prior_root + "/etc/dynamic");
        make_dirs(prior_root + "/etc/dynamic");
        if (c.prior) write_text(prior_file, c.prior);
        // A link to itself, the shortest loop. It is chosen by the case's name, so renaming that
        // case means changing this comparison too.
        if (std::string(c.name) == "link_loop_fails_as_warning") fs::create_symlink("streamprofile.conf", prior_file);
        for (bool json : {false, true}) {
            std::vector<std::string> args = c.args;
            // The option goes in front, so PRIOR stays last and a separate value after --fail-on
            // stays next to it.
            if (json) args.insert(args.begin(), "--json");
            const RunResult r = preview(args);
            EXPECT_EQ(r.status, c.status) << c.name << (json ? " --json" : "") << ": " << r.err;
            if (json) {
                EXPECT_NE(parse_json(r.out).root, nullptr) << c.name;
            }
        }
    }
}

// PRIOR as a user means it.
TEST_F(Preview, PriorAsAUserMeansIt)
{
    // state is the expected "status" member of the JSON document, and err_holds is a part of
    // stderr that must appear, not the whole of it.
    struct Case {
        const char *name;
        void (*setup)();
        std::string arg;
        bool drop_capabilities;
        int status;
        const char *state;
        std::string err_holds;
    };
    // An empty arg stands for the running system, read from /etc of the sandbox. The two dump
    // cases put the file where a copy of /etc or of /etc/dynamic would have it; the preview finds
    // nothing to migrate and exits with 0, but its hint names the misplaced file.
    const std::vector<Case> cases = {
        {"typo", nullptr, "/nonexistent/typo", false, 1, "prior-error",
         "cannot use PRIOR '/nonexistent/typo': No such file or directory\n"},
        {"dash", nullptr, "-", false, 1, "prior-error", "cannot use PRIOR '-': No such file or directory\n"},
        {"dump_of_etc", [] { write_text(prior_root + "/dynamic/streamprofile.conf", "[a]\nName = n\n"); },
         prior_root, false, 0, "nothing-to-migrate", "hint: PRIOR holds dynamic/streamprofile.conf, as an /etc does"},
        {"dump_of_etc_dynamic", [] { write_text(prior_root + "/streamprofile.conf", "[a]\nName = n\n"); },
         prior_root, false, 0, "nothing-to-migrate", "hint: PRIOR holds streamprofile.conf, as an /etc/dynamic does"},
        {"etc_not_searchable",
         [] {
             // The file is written while the directory can still be entered. Read permission alone
             // on a directory lets its names be listed but not looked up, so the preview cannot
             // reach the file below it.
             write_text(prior_file, "[a]\nName = n\n");
             fs::permissions(prior_root + "/etc", fs::perms::owner_read);
         },
         prior_root, true, 1, "prior-error", "Permission denied\nhint: morvane runs as root and might read it\n"},
        {"prior_not_searchable",
         [] {
             write_text(prior_file, "[a]\nName = n\n");
             fs::permissions(prior_root, fs::perms::owner_read);
         },
         prior_root + "/", true, 1, "prior-error", "Permission denied\n"},
        {"running_system", [] { write_text("/etc/dynamic/streamprofile.conf", "[a]\nName = own\n"); }, "", false, 0,
         "migrates", "reading '/etc/dynamic/streamprofile.conf'\n"},
        {"running_system_without_file", nullptr, "", false, 0, "nothing-to-migrate", "migration not needed"},
    };
    // qemu-user with QEMU_LD_PREFIX (the cross build's tests) opens "/" as
    // the target's library root, so there the running system's root cannot
    // be read through it.
    const char *qemu_prefix = std::getenv("QEMU_LD_PREFIX");
    const bool root_is_emulated = qemu_prefix != nullptr && *qemu_prefix != '\0';
    for (const Case &c : cases) {
        // Only the cases for the running system are left out under emulation; those with a PRIOR
        // of their own do not depend on how "/" is opened.
        if (c.arg.empty() && root_is_emulated) {
            std::printf("%s: not run: \"/\" is QEMU_LD_PREFIX (%s) under qemu-user\n", c.name, qemu_prefix);
            continue;
        }
        empty_etc();
        // One test runs all the cases, so the directories that SetUp made have to be put back
        // before each of them.
        make_dirs(prior_root + "/etc/dynamic");
        make_dirs("/etc/streamprofile-service");
        if (c.setup) c.setup();
        const RunResult r = preview({"--json", c.arg}, c.drop_capabilities);
        EXPECT_EQ(r.status, c.status) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.err_holds), std::string::npos) << c.name << ": " << r.err;
        const JsonDocument json = parse_json(r.out);
        ASSERT_NE(json.root, nullptr) << c.name;
        EXPECT_STREQ(json_object_get_string_member(json.root, "status"), c.state) << c.name;
        if (c.arg.empty()) {
            // morvane, given the same empty argument, agrees.
            const RunResult tool = run_tool({""});
            // The two sides are compared as truth values: morvane must leave out "migration not
            // needed" exactly when the preview says migrates. It runs after the preview because it
            // may change /etc, and the preview has to see the state from before.
            EXPECT_EQ(tool.err.find("migration not needed") == std::string::npos, std::string(c.state) == "migrates")
                << c.name << ": " << tool.err;
        }
        // Gives the modes back so that the next case can write below PRIOR again. PRIOR itself
        // comes first, since looking up etc inside it needs search permission there.
        fs::permissions(prior_root, fs::perms::owner_all);
        if (fs::exists(prior_root + "/etc")) fs::permissions(prior_root + "/etc", fs::perms::owner_all);
    }
}

// What open() gives inside a chroot at PRIOR: 0 for a regular file, or the
// errno, ELOOP included.
int open_in_chroot(const std::string &root)
{
    // The change of root happens in a child, because it cannot simply be taken back and the test
    // process still needs its own view of the files. The answer comes home as the exit status.
    const pid_t pid = fork();
    if (pid == 0) {
        // 100 is kept for a chroot that could not be set up, and the caller checks for it before
        // comparing. Without chdir the working directory would still lie outside the new root.
        if (chroot(root.c_str()) != 0 || chdir("/") != 0) _exit(100);
        // O_NONBLOCK keeps the open from waiting, as it would on a FIFO without a writer.
        const int fd = open("/etc/dynamic/streamprofile.conf", O_RDONLY | O_NONBLOCK);
        // _exit leaves at once, without running the exit handlers or flushing the stdio buffers
        // that the child copied from the test process. An exit status keeps 8 bits, which is
        // enough for the errors expected here, ENOENT and ELOOP among them.
        if (fd < 0) _exit(errno);
        struct stat st;
        // Opening a directory for reading succeeds, so the type is checked as well; 99 stands for
        // something that opened but is no regular file.
        _exit(fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? 0 : 99);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 100;
}

// Links below PRIOR resolve as the kernel resolves them in a chroot there:
// for each shape, the preview's answer against open()'s, and for relative
// links, which need no chroot to mean the same, morvane's own.
TEST_F(Preview, LinksResolveAsTheKernelResolvesThem)
{
    struct Shape {
        const char *name;
        const char *target;  // of etc/dynamic/streamprofile.conf
        // True if the link means the same inside and outside a chroot, so that morvane, which runs
        // without one, can be compared too. above_the_root has a relative target and is still
        // false, because it climbs past PRIOR.
        bool relative;
    };
    // Several shapes fail if ".." is resolved on the text alone. missing/../real.conf would shrink
    // to real.conf, but the kernel first has to enter missing and gives up. Behind sublink, ".."
    // means the parent of sub, the directory it points to. From /etc/dynamic, the first two ".."
    // of ../../../../real-top.conf reach the root and the other two stay there, so the file at the
    // top of PRIOR is found.
    const std::vector<Shape> shapes = {
        {"plain", "real.conf", true},
        {"missing_then_dotdot", "missing/../real.conf", true},
        {"file_then_dotdot", "real.conf/../real.conf", true},
        {"trailing_slash_on_file", "real.conf/", true},
        {"dot_on_file", "real.conf/.", true},
        {"dir_then_dotdot", "sub/../real.conf", true},
        {"through_dir_link", "sublink/../real.conf", true},
        {"up_and_back", "../dynamic/real.conf", true},
        {"above_the_root", "../../../../real-top.conf", false},
        {"absolute", "/etc/dynamic/real.conf", false},
        {"absolute_through_link", "/etc/dynamic/sublink/../real.conf", false},
        {"to_directory", "sub", true},
        {"dangling", "nowhere.conf", true},
        {"self_loop", "streamprofile.conf", true},
        {"two_step_loop", "loop-a", true},
    };
    int compared = 0;
    for (const Shape &shape : shapes) {
        const std::string dynamic = prior_root + "/etc/dynamic";
        // Removes links themselves and not what they point to, so the previous shape's link goes
        // and the new one can be created under the same name.
        fs::remove_all(prior_root);
        make_dirs(dynamic + "/sub");
        write_text(dynamic + "/real.conf", "[a]\nName = real\n");
        write_text(prior_root + "/real-top.conf", "[a]\nName = top\n");
        fs::create_symlink("sub", dynamic + "/sublink");
        // Harmless for the other shapes; for two_step_loop, whose link targets loop-a, it closes
        // the circle.
        fs::create_symlink("streamprofile.conf", dynamic + "/loop-a");
        fs::create_symlink(shape.target, prior_file);

        const int kernel = open_in_chroot(prior_root);
        ASSERT_NE(kernel, 100) << "chroot failed";
        const RunResult r = preview({"--json", prior_root});
        const JsonDocument json = parse_json(r.out);
        ASSERT_NE(json.root, nullptr) << shape.name;
        const std::string state = json_object_get_string_member(json.root, "status");
        JsonObject *summary = json_object_get_object_member(json.root, "summary");
        const bool loop = json_object_get_int_member(summary, "link-loop") > 0;
        // Only the yes or no is compared: the preview migrates exactly when the kernel opens a
        // regular file. The reason for a refusal may differ, apart from ELOOP, which the next
        // check ties to the link-loop finding.
        EXPECT_EQ(state == "migrates", kernel == 0) << shape.name << ": kernel " << kernel << ", preview " << state;
        EXPECT_EQ(loop, kernel == ELOOP) << shape.name;
        // Dangling and looping links end with 0 as well: they leave nothing to migrate, and
        // without --fail-on a warning does not change the status.
        EXPECT_EQ(r.status, 0) << shape.name;
        if (shape.relative) {
            const RunResult tool = run_tool({prior_root});
            EXPECT_EQ(tool.err.find("migration not needed") == std::string::npos, kernel == 0)
                << shape.name << ": " << tool.err;
        }
        ++compared;
    }
    std::printf("compared %d link shapes with the kernel\n", compared);
}

// The JSON document holds every member in every state.
TEST_F(Preview, JsonHoldsEveryMemberInEveryState)
{
    // Each Name is the byte 0xff and 70 letters, 71 bytes in all: over the 64 that a Name keeps,
    // and not UTF-8. The second profile repeats the first one's name.
    write_text(prior_file, "[a]\nName = \"\\xff" + std::string(70, 'n') + "\"\n[b]\nName = \"\\xff" +
                               std::string(70, 'n') + "\"\n");
    const RunResult r = preview({"--json", prior_root});
    const JsonDocument json = parse_json(r.out);
    ASSERT_NE(json.root, nullptr);
    JsonObject *doc = json.root;
    EXPECT_EQ(json_object_get_int_member(doc, "format_version"), 2);
    EXPECT_STREQ(json_object_get_string_member(json_object_get_object_member(doc, "tool"), "version"),
                 MORVANE_VERSION);
    JsonObject *library = json_object_get_object_member(doc, "library");
    EXPECT_NE(std::string(json_object_get_string_member(library, "path")).find("libquarnparser.so"),
              std::string::npos);
    JsonArray *written = json_object_get_array_member(json_object_get_object_member(doc, "files"), "written");
    // Fatal, because the next line reads element 0.
    ASSERT_EQ(json_array_get_length(written), 1u);
    EXPECT_EQ(json_array_get_string_element(written, 0), output);
    // A key file that is not UTF-8 comes as its bytes.
    EXPECT_EQ(json_object_get_string_member(json_object_get_object_member(doc, "output"), "hex"),
              hex(preview({prior_root}).out));

    write_text(prior_file, "[a]\nk = \"x\n");
    const RunResult failed = preview({"--json", prior_root});
    const JsonDocument failed_json = parse_json(failed.out);
    ASSERT_NE(failed_json.root, nullptr);
    JsonObject *error = json_object_get_object_member(failed_json.root, "error");
    ASSERT_NE(error, nullptr);
    EXPECT_STREQ(json_object_get_string_member(error, "message"), "unterminated quoted value");
    EXPECT_EQ(json_object_get_int_member(error, "line"), 2);
    EXPECT_EQ(json_object_get_int_member(error, "column"), 5);
    // After a failed load the member is still there, with the value null, so a reader does not
    // have to tell a missing member from an empty one.
    EXPECT_TRUE(json_object_get_null_member(failed_json.root, "output"));
}

// Control bytes in every text member, 0x1f among them, still give strict JSON.
TEST_F(Preview, JsonIsStrictForControlBytes)
{
    std::string text = "[G]\n";
    // Covers 0x01 to 0x1f, each once in a key and once in a value; the null byte is left out. The
    // bytes are written as \x escapes in quoted text, so the prior file itself holds none of them
    // apart from its line ends.
    for (int byte = 1; byte < 0x20; ++byte) {
        char line[64];
        std::snprintf(line, sizeof line, "\"k\\x%02x\" = \"a\\x%02xb\"\n", byte, byte);
        text += line;
    }
    // A group name with a control byte too, so that the "group" members are covered as well as
    // keys and values.
    text += "[\"H\\x1f\"]\nName = x\n";
    write_text(prior_file, text);
    const RunResult r = preview({"--json", prior_root});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(parse_json(r.out).root, nullptr);
}

// A UTF-8 key file comes as a plain string.
TEST_F(Preview, JsonOutputIsTheKeyFile)
{
    write_text(prior_file, "[a]\nName = Caf\xc3\xa9\nDescription = \"  two\\tthree\"\n");
    // The run without --json supplies the expected text, so the test does not repeat how the key
    // file writes the leading spaces and the tab.
    const RunResult plain = preview({prior_root});
    const RunResult r = preview({"--json", prior_root});
    const JsonDocument json = parse_json(r.out);
    JsonObject *doc = json.root;
    ASSERT_NE(doc, nullptr);
    // The type is checked first because "output" is an object with a "hex" member for bytes that
    // are not UTF-8. It is fatal because reading such an object as a string would give a null
    // pointer to the comparison below.
    ASSERT_EQ(json_node_get_value_type(json_object_get_member(doc, "output")), G_TYPE_STRING);
    EXPECT_EQ(json_object_get_string_member(doc, "output"), plain.out);
}

}  // namespace
