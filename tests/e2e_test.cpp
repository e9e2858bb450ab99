// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The built morvane, run as a process against the real absolute paths inside
// a private mount namespace: messages, exit status and every file afterwards.

#include "glib_ptr.h"
#include "sandbox.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

namespace fs = std::filesystem;

namespace {

const std::string output = "/etc/streamprofile-service/streamprofiles.conf";
const std::string output_dir = "/etc/streamprofile-service";
const std::string vostel1 = "/etc/dynamic/streamprofile.conf";
const std::string vostel2 = "/etc/dynamic/param/streamprofile.conf";
// The tool gets prior_root as its argument and appends the path of the first vostel file to it,
// which gives prior_file.
const std::string prior_root = scratch_dir + "/prior";
const std::string prior_file = prior_root + "/etc/dynamic/streamprofile.conf";

// The two files differ in their text, so expect_files would notice if one had been overwritten
// with the other or with the prior file.
const std::string vostel1_text = "[vostel]\nName = running system, first\n";
const std::string vostel2_text = "[vostel]\nName = running system, second\n";
const std::string earlier_output = "[Earlier]\nName=from an earlier run\n";

// A prior file with a duplicate, an over-long name, a valueless entry and a
// group spread over the file, and what it becomes.
const std::string long_name(66, 'b');
// S1 repeats the Name of S0 and is discarded whole. The Name of S2 is 66 bytes long and is cut to
// 64. "Audio" has no value and is stored as an empty one. The second [S0] section joins the first,
// so its Description ends up before S2.
const std::string prior_text = "# prior firmware\n"
                               "[S0]\nName = Quality\nParameters = fps=30\n"
                               "[S1]\nName = Quality\nParameters = fps=5\n"
                               "[S2]\nName = \"" + long_name + "\"\nAudio\n"
                               "[S0]\nDescription = \"  first\\tprofile\"\n";
// GLib escapes blanks just at the start of a value: the two leading spaces become \s\s, while the
// tab after "first" is written as it is.
const std::string migrated_text = "[S0]\nName=Quality\nParameters=fps=30\nDescription=\\s\\sfirst\tprofile\n\n"
                                  "[S2]\nName=" + std::string(64, 'b') + "\nAudio=\n";
const std::string started = "<7>migration started";
const std::string duplicate_notice = "<6>discarding duplicate profile: Quality";
// The messages follow each other with no line break, since most of them don't end in one when
// stderr is a pipe; the parts must be joined exactly as they are printed.
const std::string migrated_err = started + duplicate_notice + "<7>migration finished";
const std::string not_needed = "<6>migration not needed, prior firmware did not have /etc/dynamic/streamprofile.conf\n";
// The start of a pattern to which a scenario adds the reason. The duplicate notice is in it
// because the duplicates are dealt with before the save is tried.
const std::string write_failed = started + duplicate_notice + "<3>failed to write config '" + output + "': ";
// No duplicate notice here: a prior file that can't be loaded ends the run before duplicates are
// looked for.
const std::string conversion_failed = started + "<3>could not open file '" + prior_file +
                                      "'<3>migration failed, could not migrate to keyfile";

// The text has a meaning just for a file. It stays empty for the other kinds, so that two states
// can be compared by both fields without a special case.
struct FileState {
    enum Kind { absent, file, directory } kind;
    std::string text;
};
FileState absent() { return {FileState::absent, {}}; }
FileState file(const std::string &text) { return {FileState::file, text}; }
FileState directory() { return {FileState::directory, {}}; }

FileState state_of(const std::string &path)
{
    struct stat st;
    // lstat looks at a link itself and does not follow it, so a dangling link counts as something
    // that is there. If lstat fails for whatever reason, the path counts as absent.
    if (lstat(path.c_str(), &st) != 0) return absent();
    if (S_ISDIR(st.st_mode)) return directory();
    return file(read_file(path));
}

std::string describe(const FileState &s)
{
    switch (s.kind) {
    case FileState::absent: return "absent";
    case FileState::directory: return "a directory";
    case FileState::file: return "a file holding " + testing::PrintToString(s.text);
    }
    // Not reached for the three kinds; it gives the function a return value on the path after the
    // switch.
    return {};
}

// Gives each test the same starting point and holds the checks that apply to whichever run it
// makes. A test changes the prepared files, calls run(), and then compares the paths it cares
// about with expect_files().
class Sandboxed : public testing::Test {
protected:
    void SetUp() override
    {
        // Each test starts from an empty running system and prior tree.
        MORVANE_ENTER_EMPTY_SANDBOX();
        // These are the absolute paths of the running system, so nothing may be written before the
        // sandbox has been entered. The output's directory is made but not the output, which lets
        // a test tell whether a run created it.
        make_dirs(output_dir);
        write_text(vostel1, vostel1_text);
        write_text(vostel2, vostel2_text);
        write_text(prior_file, prior_text);
    }

    void TearDown() override
    {
        // MNT_DETACH takes a mount away even while something still uses it, so a test that failed
        // half-way doesn't block the clean-up.
        for (const auto &m : mounts_) umount2(m.c_str(), MNT_DETACH);
    }

    // Mounts that the test adds; undone in reverse order afterwards.
    void add_mount(const char *source, const std::string &target, const char *type, unsigned long flags,
                   const char *data = nullptr)
    {
        mount_or_throw(source, target.c_str(), type, flags, data);
        // Recorded after the mount has succeeded, because mount_or_throw leaves by an exception
        // otherwise. The newest goes to the front: a mount below another one, such as
        // /etc/dynamic/param below /etc/dynamic, has to go first.
        mounts_.insert(mounts_.begin(), target);
    }
    void bind_read_only(const std::string &path)
    {
        // Two steps are needed, as Linux ignores MS_RDONLY in the call that makes a bind mount.
        // The path is first bound onto itself, then that mount alone is made read-only. The
        // remount adds no mount, so one entry in mounts_ is enough.
        add_mount(path.c_str(), path, nullptr, MS_BIND);
        mount_or_throw(nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr);
    }

    // For runs of morvane that should print nothing on stdout. The tests of --help and --version
    // and the runs of the preview call run_tool directly instead.
    RunResult run(const std::vector<std::string> &args, const RunOptions &options = {})
    {
        RunResult r = run_tool(args, options);
        EXPECT_EQ(r.out, "") << "nothing goes to standard output";
        EXPECT_EQ(r.valgrind_log, "") << "valgrind found errors";
        // However a save ends, GLib's temporary file must not be left over.
        if (state_of(output_dir).kind == FileState::directory) {
            // rfind with position 0 matches at the start of the name alone. The dot at the end of
            // the prefix leaves out the output itself, streamprofiles.conf, and catches the name
            // with a suffix that GLib gives its temporary file.
            for (const auto &name : list_dir(output_dir))
                EXPECT_EQ(name.rfind("streamprofiles.conf.", 0), std::string::npos) << "left behind: " << name;
        }
        return r;
    }

    // Looks at the listed paths and no others, so a scenario that leaves a path out makes no
    // statement about it.
    void expect_files(const std::map<std::string, FileState> &expected)
    {
        for (const auto &[path, want] : expected) {
            const FileState got = state_of(path);
            EXPECT_TRUE(got.kind == want.kind && got.text == want.text)
                << path << " is " << describe(got) << ", expected " << describe(want);
        }
    }

private:
    std::vector<std::string> mounts_;
};

// One run of the tool, with what is changed beforehand and what must be found afterwards. A null
// setup leaves the files as SetUp made them.
struct Scenario {
    const char *name;
    std::function<void(Sandboxed &)> setup;
    std::vector<std::string> args;
    std::string expected_err;  // a pattern: "{any}" matches within a line
    int expected_status;
    std::map<std::string, FileState> expected_files;
    // Needed where file permissions are to count: a process with root's capabilities can read a
    // file that has no permission bits set.
    bool drop_capabilities = false;
    std::vector<std::string> env = {};
    // The prior file is an absolute link, which the preview follows inside
    // the prior tree, and morvane against the running system's root.
    bool absolute_link = false;
};

void PrintTo(const Scenario &s, std::ostream *out) { *out << s.name; }

// Made public for the scenario table's set-up steps.
class Scenarios : public Sandboxed, public testing::WithParamInterface<Scenario> {
public:
    using Sandboxed::add_mount;
    using Sandboxed::bind_read_only;
};

// For runs that end before the save: no output appears and both vostel files keep their text.
const std::map<std::string, FileState> untouched = {
    {output, absent()}, {vostel1, file(vostel1_text)}, {vostel2, file(vostel2_text)}};
// The prior file is listed too, as a migration reads it and must leave it as it was.
const std::map<std::string, FileState> migrated = {
    {output, file(migrated_text)}, {vostel1, absent()}, {vostel2, absent()}, {prior_file, file(prior_text)}};
// A failed save must leave the earlier output whole, not cut short or empty, and must not go on to
// remove the vostel files.
const std::map<std::string, FileState> save_failed_earlier_kept = {
    {output, file(earlier_output)}, {vostel1, file(vostel1_text)}, {vostel2, file(vostel2_text)}};

// Leaves the output out on purpose. When the sync of the directory fails, the rename has already
// taken place, so the new output may be there although the run reports a failure.
const std::map<std::string, FileState> vostel_kept = {
    {vostel1, file(vostel1_text)}, {vostel2, file(vostel2_text)}};

// The set-up steps take a Sandboxed, since Scenarios is declared after the table's row type. The
// cast holds because the steps are called from the Scenarios test alone; an EndToEnd object must
// not be passed.
auto as_scenarios(Sandboxed &s) -> Scenarios & { return static_cast<Scenarios &>(s); }

void replace_with_directory(const std::string &path)
{
    // The file has to go first, as a directory can't be created under a name that is taken.
    fs::remove(path);
    make_dirs(path);
}

std::string delete_failed(const std::string &path, const std::string &reason)
{
    // The removal comes after the save, so the text has the same beginning as a successful run,
    // but the final "migration finished" is absent. The rows that use this expect the new output
    // to be in place.
    return started + duplicate_notice + "<3>failed to delete vostel config '" + path + "': " + reason + "\n";
}

void small_output_fs(Sandboxed &s, const char *options)
{
    // The mount covers what was in the directory, so the earlier output is written after it;
    // written before, it would be hidden. It also takes up part of the limit: with nr_inodes=2,
    // the root directory and this file use both inodes, and none is left for the temporary file.
    as_scenarios(s).add_mount("tmpfs", output_dir, "tmpfs", 0, options);
    write_text(output, earlier_output);
}

// A library in LD_PRELOAD is searched before the C library, so its functions are the ones the tool
// gets. MORVANE_FAIL_FSYNC, set in the rows that use it, selects whether the sync of the file or
// of the directory fails.
const std::string shim_preload = std::string("LD_PRELOAD=") + FSYNC_SHIM;
// The shim is not built with the sanitizers, so it cannot come after their
// runtime in the load order.
const std::string shim_asan = "ASAN_OPTIONS=verify_asan_link_order=0";

// The rows run through the possible ends of a run in order: success, nothing to migrate, a prior
// file that can't be converted, a save that fails and a removal that fails. The first two end with
// status 0, the others with 1. A setup runs after SetUp, so it starts from the full prior tree.
// The error text is a pattern just where it holds {any}; elsewhere it must match as it stands.
const std::vector<Scenario> scenarios = {
    {"migrates_and_removes_vostel_files", nullptr, {prior_root}, migrated_err, 0, migrated},
    {"trailing_slash_doubles_separator", nullptr, {prior_root + "/"}, migrated_err, 0, migrated},
    {"extra_arguments_ignored", nullptr, {prior_root, "/nonexistent"}, migrated_err, 0, migrated},
    // stderr is a pipe here, so a JOURNAL_STREAM inherited from a service
    // changes nothing.
    {"journal_stream_of_another_file_ignored", nullptr, {prior_root}, migrated_err, 0, migrated, false,
     {"JOURNAL_STREAM=1:1"}},
    {"journal_stream_malformed_ignored", nullptr, {prior_root}, migrated_err, 0, migrated, false,
     {"JOURNAL_STREAM=garbage"}},
    {"replaces_earlier_output", [](Sandboxed &) { write_text(output, earlier_output); }, {prior_root},
     migrated_err, 0, migrated},
    {"vostel_files_already_absent",
     [](Sandboxed &) { fs::remove(vostel1), fs::remove(vostel2); },
     {prior_root}, migrated_err, 0, migrated},
    {"prior_symlink_to_regular_file_counts",
     [](Sandboxed &) {
         // The file is moved, not rewritten, so the link leads to the same contents and the usual
         // migrated text is expected.
         fs::rename(prior_file, scratch_dir + "/real.conf");
         fs::create_symlink(scratch_dir + "/real.conf", prior_file);
     },
     {prior_root}, migrated_err, 0, {{output, file(migrated_text)}, {vostel1, absent()}, {vostel2, absent()}},
     false, {}, true},
    {"prior_without_entries_gives_empty_output", [](Sandboxed &) { write_text(prior_file, "# nothing\n"); },
     {prior_root}, started + "<7>migration finished", 0,
     {{output, file("")}, {vostel1, absent()}, {vostel2, absent()}}},

    {"duplicate_notice_shows_utf8_and_escapes_controls",
     [](Sandboxed &) {
         // The parser turns the \n inside the quotes into a real line break. The notice has to
         // show it escaped, or the rest of the name would appear as a message of its own with the
         // level <3>.
         write_text(prior_file, "[a]\nName = Caf\xc3\xa9\n[b]\nName = Caf\xc3\xa9\n"
                                "[c]\nName = \"x\\n<3>forged\"\n[d]\nName = \"x\\n<3>forged\"\n");
     },
     {prior_root},
     started + "<6>discarding duplicate profile: Caf\xc3\xa9<6>discarding duplicate profile: x\\n<3>forged"
                   "<7>migration finished",
     0, {{output, file("[a]\nName=Caf\xc3\xa9\n\n[c]\nName=x\\n<3>forged\n")}}},

    {"names_not_utf8_deduplicated_and_cut",
     [](Sandboxed &) {
         // A name of 100 bytes whose first byte is not valid UTF-8. The notice shows it in full
         // while the output has 64 bytes, \xff and 63 times n, so duplicates are found before
         // names are cut.
         const std::string name = "\xff" + std::string(99, 'n');
         write_text(prior_file, "[a]\nName = " + name + "\n[b]\nName = " + name + "\n");
     },
     {prior_root}, started + "<6>discarding duplicate profile: \xff" + std::string(99, 'n') + "<7>migration finished",
     0, {{output, file("[a]\nName=\xff" + std::string(63, 'n') + "\n")}}},

    {"name_glib_refuses_is_left_to_glib",
     [](Sandboxed &) { write_text(prior_file, "[a]\n\"k=v\" = 1\nk = 2\n"); },
     {prior_root},
     started + "\n(process:{any}): GLib-CRITICAL **: {any}: g_key_file_set_value: assertion {any} failed\n"
               "<7>migration finished",
     0, {{output, file("[a]\nk=2\n")}, {vostel1, absent()}}},

    {"prior_missing", [](Sandboxed &) { fs::remove(prior_file); }, {prior_root}, not_needed, 0, untouched},
    {"prior_is_directory", [](Sandboxed &) { replace_with_directory(prior_file); },
     {prior_root}, not_needed, 0, untouched},
    {"prior_dangling_symlink",
     [](Sandboxed &) {
         // The target is never created; a link that leads nowhere is treated like a missing prior
         // file.
         fs::remove(prior_file);
         fs::create_symlink(scratch_dir + "/nowhere.conf", prior_file);
     },
     {prior_root}, not_needed, 0, untouched},
    {"mount_point_missing", nullptr, {scratch_dir + "/no-such-root"}, not_needed, 0, untouched},
    // Only --help and --version, each as the one argument, are options;
    // every other argument is a mount point, as it always was.
    {"short_help_is_a_mount_point", nullptr, {"-h"}, not_needed, 0, untouched},
    {"short_version_is_a_mount_point", nullptr, {"-V"}, not_needed, 0, untouched},
    {"help_with_a_value_is_a_mount_point", nullptr, {"--help=x"}, not_needed, 0, untouched},
    {"help_before_another_argument_is_a_mount_point", nullptr, {"--help", prior_root}, not_needed, 0, untouched},
    {"version_before_another_argument_is_a_mount_point", nullptr, {"--version", prior_root}, not_needed, 0,
     untouched},

    {"malformed_prior", [](Sandboxed &) { write_text(prior_file, "[S0]\nName = \"never closed\n"); },
     {prior_root}, conversion_failed, 1, untouched},
    {"unreadable_prior", [](Sandboxed &) { fs::permissions(prior_file, fs::perms::none); }, {prior_root},
     conversion_failed, 1, untouched, true},

    {"output_directory_missing", [](Sandboxed &) { fs::remove(output_dir); }, {prior_root},
     write_failed + "Failed to create file \xe2\x80\x9c{any}\xe2\x80\x9d: No such file or directory\n", 1,
     {{output_dir, absent()}, {vostel1, file(vostel1_text)}, {vostel2, file(vostel2_text)}}},
    {"output_path_is_directory", [](Sandboxed &) { make_dirs(output); }, {prior_root},
     write_failed + "{any}: Is a directory\n", 1,
     {{output, directory()}, {vostel1, file(vostel1_text)}, {vostel2, file(vostel2_text)}}},
    {"output_filesystem_out_of_space",
     [](Sandboxed &s) {
         // The value of 20000 bytes can't fit into 8k, even without the earlier output, so it is
         // the writing of the data that fails and not the creation of the file.
         small_output_fs(s, "size=8k");
         write_text(prior_file, "[big]\nName = big\nData = " + std::string(20000, 'x') + "\n");
     },
     {prior_root}, started + "<3>failed to write config '" + output + "': {any}: No space left on device\n", 1,
     save_failed_earlier_kept},
    {"output_filesystem_out_of_inodes", [](Sandboxed &s) { small_output_fs(s, "nr_inodes=2"); }, {prior_root},
     write_failed + "{any}: No space left on device\n", 1, save_failed_earlier_kept},
    {"output_directory_read_only",
     [](Sandboxed &s) {
         // Must come before the bind, as the directory takes no more writes afterwards.
         write_text(output, earlier_output);
         as_scenarios(s).bind_read_only(output_dir);
     },
     {prior_root}, write_failed + "{any}: Read-only file system\n", 1, save_failed_earlier_kept},
    {"output_file_fsync_fails", nullptr, {prior_root}, write_failed + "Input/output error\n", 1,
     vostel_kept, false, {shim_preload, shim_asan, "MORVANE_FAIL_FSYNC=file"}},
    {"output_directory_fsync_fails", nullptr, {prior_root}, write_failed + "Input/output error\n", 1,
     vostel_kept, false, {shim_preload, shim_asan, "MORVANE_FAIL_FSYNC=dir"}},

    {"first_vostel_file_is_directory", [](Sandboxed &) { replace_with_directory(vostel1); }, {prior_root},
     delete_failed(vostel1, "Is a directory"), 1,
     {{output, file(migrated_text)}, {vostel1, directory()}, {vostel2, file(vostel2_text)}}},
    {"first_vostel_directory_read_only",
     [](Sandboxed &s) {
         as_scenarios(s).bind_read_only("/etc/dynamic");
         // A writable mount below, so that an attempt on the second file
         // would succeed and show.
         as_scenarios(s).add_mount("tmpfs", "/etc/dynamic/param", "tmpfs", 0);
         // The new mount hides the file that SetUp wrote at this path, so it is written again. If
         // it is still there after the run, the tool stopped at the first failure.
         write_text(vostel2, vostel2_text);
     },
     {prior_root}, delete_failed(vostel1, "Read-only file system"), 1,
     {{output, file(migrated_text)}, {vostel1, file(vostel1_text)}, {vostel2, file(vostel2_text)}}},
    {"second_vostel_file_is_directory", [](Sandboxed &) { replace_with_directory(vostel2); }, {prior_root},
     delete_failed(vostel2, "Is a directory"), 1,
     {{output, file(migrated_text)}, {vostel1, absent()}, {vostel2, directory()}}},
};

// Runs one row and compares messages, status and files; after a successful migration, the preview
// is held against the result.
TEST_P(Scenarios, MessagesStatusAndFiles)
{
    const Scenario &s = GetParam();
    if (s.setup) s.setup(*this);
    RunOptions options;
    options.drop_capabilities = s.drop_capabilities;
    options.env = s.env;
    const RunResult r = run(s.args, options);
    EXPECT_TRUE(matches_pattern(s.expected_err, r.err))
        << "stderr:   " << testing::PrintToString(r.err) << "\nexpected: " << testing::PrintToString(s.expected_err);
    EXPECT_EQ(r.status, s.expected_status);
    expect_files(s.expected_files);

    // morvane-preview shows the very bytes that morvane wrote.
    if (r.status == 0 && state_of(output).kind == FileState::file && !s.absolute_link) {
        // The prior file is still in place after a migration, so the preview can work from the
        // same input. Runs that found nothing to migrate have no output and are skipped by the
        // condition above.
        RunOptions preview;
        preview.program = MORVANE_PREVIEW;
        // The preview is given the mount point alone, without the further arguments that morvane
        // ignores. It prints the result on stdout, which run() would report as an error.
        const RunResult p = run_tool({s.args.front()}, preview);
        EXPECT_EQ(p.status, 0) << p.err;
        EXPECT_EQ(p.out, read_file(output)) << "the preview differs from what morvane wrote";
        EXPECT_EQ(p.valgrind_log, "") << "valgrind found errors in the preview";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, Scenarios, testing::ValuesIn(scenarios),
                         [](const auto &info) { return std::string(info.param.name); });

using EndToEnd = Sandboxed;

TEST_F(EndToEnd, NoArgumentPrintsUsageWithInvokedName)
{
    // The first line of the usage repeats argv[0] as it was passed, even when it is empty, which
    // gives "<3> requires an argument."; the second line has a fixed name.
    for (const std::string &argv0 : {std::string(MORVANE_BINARY), std::string("morvane"), std::string()}) {
        RunOptions options;
        options.argv0 = argv0;
        options.under_valgrind = false;  // valgrind hands the client its own argv[0]
        const RunResult r = run({}, options);
        EXPECT_EQ(r.err, "<3>" + argv0 + " requires an argument.\nmorvane OLD_FS_MOUNT_POINT\n");
        EXPECT_EQ(r.status, 1);
    }
    expect_files(untouched);
    EXPECT_TRUE(list_dir(output_dir).empty());
}

// The only output on stdout, for package checks and help2man: nothing else
// is written or removed.
TEST_F(EndToEnd, HelpAndVersionAsTheOneArgument)
{
    // Calls run_tool directly, as run() fails a test that finds text on stdout.
    const RunResult help = run_tool({"--help"});
    EXPECT_EQ(help.status, 0);
    EXPECT_EQ(help.out.rfind("Usage: morvane OLD_FS_MOUNT_POINT\n       morvane --help | --version\n", 0), 0u)
        << help.out;
    EXPECT_NE(help.out.find("  --version  print the version and exit\n"), std::string::npos) << help.out;
    EXPECT_EQ(help.err, "");
    EXPECT_EQ(help.valgrind_log, "");
    const RunResult version = run_tool({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_EQ(version.out, "morvane " MORVANE_VERSION "\n");
    EXPECT_EQ(version.err, "");
    EXPECT_EQ(version.valgrind_log, "");
    expect_files(untouched);
    EXPECT_TRUE(list_dir(output_dir).empty());

    // A text cut off by a full stdout is a failure, never a success.
    for (const char *option : {"--help", "--version"}) {
        RunOptions options;
        // sh takes the tool's path as $0 and the option as "$@". With exec the tool replaces the
        // shell, so the status is the tool's own. Writing to /dev/full fails with "No space left
        // on device".
        options.prefix = {"sh", "-c", "exec \"$0\" \"$@\" > /dev/full"};
        const RunResult full = run_tool({option}, options);
        EXPECT_EQ(full.status, 1) << option;
        EXPECT_EQ(full.err, "<3>cannot write standard output: No space left on device\n") << option;
    }
}

TEST_F(EndToEnd, NoArgumentUnderValgrind)
{
    // Leaves the options at their defaults, so that the path without arguments is also run under
    // valgrind. The name in the message is then the full path of the binary.
    const RunResult r = run({});
    EXPECT_EQ(r.err, std::string("<3>") + MORVANE_BINARY + " requires an argument.\nmorvane OLD_FS_MOUNT_POINT\n");
    EXPECT_EQ(r.status, 1);
}

// An empty argument, or "/", makes the running system its own prior
// firmware: the file read is the first file removed, so a second run finds
// nothing to do.
TEST_F(EndToEnd, RunningSystemAsMountPointMigratesOnce)
{
    // With an empty root the prior path is vostel1 itself; with "/" it starts with two slashes and
    // names the same file.
    for (const std::string &root : {std::string(), std::string("/")}) {
        // Written anew for each root, since the first run removes both files. The output is
        // removed as well, so that the second round can't pass on what the first one left.
        write_text(vostel1, prior_text);
        write_text(vostel2, vostel2_text);
        fs::remove(output);

        const RunResult first = run({root});
        EXPECT_EQ(first.err, migrated_err) << "root " << testing::PrintToString(root);
        EXPECT_EQ(first.status, 0);
        expect_files({{output, file(migrated_text)}, {vostel1, absent()}, {vostel2, absent()}});

        // The first run removed the file it had read, so this one finds no prior file. It must end
        // with status 0 and leave the output from the first run alone.
        const RunResult second = run({root});
        EXPECT_EQ(second.err, not_needed);
        EXPECT_EQ(second.status, 0);
        expect_files({{output, file(migrated_text)}});
    }
}

TEST_F(EndToEnd, OutputLoadsBackWithSameContents)
{
    // Four of the entries would not read back: a key starting with "#", one starting with a tab,
    // one with a line break in it, and the value of v, which starts with a form feed. The Name of
    // a holds a line break and is kept, because GLib escapes that in a value.
    write_text(prior_file, "[a]\nName = \"x\\ny\"\n\"#k\" = 1\n\"\\tk\" = 2\n\"k\\nl\" = 3\nv = \"\\x0c\"\n"
                           "Name[de] = \"  lead\"\n[b]\nName = \"" + std::string(70, 'z') + "\"\n");
    const RunResult r = run({prior_root});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, started +
                         "<3>refusing key '#k' of group 'a': it would not read back from the saved file\n"
                         "<3>refusing key '\\tk' of group 'a': it would not read back from the saved file\n"
                         "<3>refusing key 'k\\nl' of group 'a': it would not read back from the saved file\n"
                         "<3>refusing key 'v' of group 'a': it would not read back from the saved file\n"
                         "<7>migration finished");
    const std::string expected = "[a]\nName=x\\ny\nName[de]=\\s\\slead\n\n[b]\nName=" + std::string(64, 'z') + "\n";
    ASSERT_EQ(read_file(output), expected);

    morvane::GKeyFilePtr reloaded(g_key_file_new());
    GError *raw_error = nullptr;
    ASSERT_TRUE(g_key_file_load_from_file(reloaded.get(), output.c_str(), G_KEY_FILE_KEEP_TRANSLATIONS, &raw_error))
        << raw_error->message;
    // g_key_file_get_string undoes the escapes, so the two characters \n in the file must come
    // back as a real line break, and \s\s as two spaces.
    morvane::GCharPtr name(g_key_file_get_string(reloaded.get(), "a", "Name", nullptr));
    ASSERT_TRUE(name);
    EXPECT_STREQ(name.get(), "x\ny");
    morvane::GCharPtr translated(g_key_file_get_string(reloaded.get(), "a", "Name[de]", nullptr));
    ASSERT_TRUE(translated);
    EXPECT_STREQ(translated.get(), "  lead");
}

// The save writes the output beside its name and replaces it by a rename;
// until the data, then the rename in its directory, are synced, a power cut
// may lose it, so the prior file must stay until then. The directory's
// sync syncs its file system first: without a journal, only that writes
// what says the output's new inode is in use.
TEST_F(EndToEnd, DurabilityOrderOutputSyncedBeforeRemoval)
{
    const std::string log = scratch_dir + "/strace.log";
    RunOptions options;
    // -f follows child processes, and -y adds the path behind each file descriptor in angle
    // brackets. The searches below depend on that, as fsync is passed a descriptor and no name.
    options.prefix = {"strace", "-f", "-qq", "-y", "-o", log, "-e",
                      "trace=fsync,fdatasync,syncfs,rename,renameat,renameat2,unlink,unlinkat"};
    options.under_valgrind = false;
    options.env = {"ASAN_OPTIONS=detect_leaks=0"};  // LeakSanitizer cannot run under ptrace
    const RunResult r = run({prior_root}, options);
    // The order of calls says something only for a complete migration, so the test ends here if
    // the run failed or took another course.
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.err, migrated_err);

    std::vector<std::string> calls;
    std::istringstream lines(read_file(log));
    for (std::string line; std::getline(lines, line);) calls.push_back(line);
    // Gives the index of the first line, from the given one on, that holds both texts, or
    // calls.size() if there is none. A search that starts at calls.size() returns it again, so
    // once a step is missing, the steps searched for after it count as missing too.
    const auto find = [&](std::size_t from, const std::string &call, const std::string &needle) {
        for (std::size_t i = from; i < calls.size(); ++i)
            if (calls[i].find(call) != std::string::npos && calls[i].find(needle) != std::string::npos) return i;
        return calls.size();
    };
    // The dot after the output's name matches the temporary file beside it, not the output itself.
    const std::size_t file_synced = find(0, "fsync(", "<" + output + ".");
    // Starts where the data was synced, so a rename made before that isn't accepted. "rename"
    // matches the renameat variants too, and ") = 0" asks for the output as the last argument and
    // for success.
    const std::size_t renamed = find(file_synced, "rename", "\"" + output + "\") = 0");
    const std::size_t fs_synced = find(renamed, "syncfs(", "<" + output_dir + ">) = 0");
    const std::size_t dir_synced = find(fs_synced, "fsync(", "<" + output_dir + ">) = 0");
    // Searched from the first line, not from dir_synced: a removal that came too early must be
    // found, so that the comparisons at the end can fail on it. "unlink" covers unlinkat as well.
    const std::size_t removed = find(0, "unlink", "\"" + vostel1 + "\"");
    const std::string trace = testing::PrintToString(calls);
    ASSERT_LT(file_synced, calls.size()) << "the output's data not synced beside it: " << trace;
    ASSERT_LT(renamed, calls.size()) << "no rename onto the output after its data was synced: " << trace;
    ASSERT_LT(fs_synced, calls.size()) << "output's file system not synced after the rename: " << trace;
    EXPECT_LT(dir_synced, calls.size()) << "output directory not synced after its file system: " << trace;
    ASSERT_LT(removed, calls.size()) << "first vostel file not removed: " << trace;
    EXPECT_LT(file_synced, removed) << trace;
    // The sync of the directory is the last step of the save, so comparing the removal with it
    // covers the rename and the file system sync too, as each was searched for after the one
    // before.
    EXPECT_LT(dir_synced, removed) << trace;
}

}  // namespace
