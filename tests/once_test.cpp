// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// morvane-once's state machine: each transition of its table taken on real
// files below a scratch directory, from each state and event it holds
// (first match), and the table itself complete, with no row that no state
// reaches. The table is also morvane-once(8)'s: the page must list each row.

#include "once.h"
#include "test_files.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

using namespace morvane;

namespace {

// Crosses each verb with the six states and that verb's events, drops the combinations a device
// cannot show, and runs one parameterised test for each case left. A case writes the files that
// stand for its state and event, reads the state back to confirm the layout, runs the verb, and
// compares exit status, new state and files with the row once_transition chose. The same case list
// shows which rows are ever chosen. The manual page test rebuilds each row as text, taking the
// order of state names from this array and of event names from events_of.
const OnceState all_states[] = {OnceState::idle,       OnceState::noted,           OnceState::unknown,
                                OnceState::incomplete, OnceState::noted_incomplete, OnceState::unknown_incomplete};

// Feeds both the case list and the manual page line, so an event left out here is neither tested
// nor expected on the page. The order matters too, because event names are joined in it.
std::vector<OnceEvent> events_of(OnceVerb verb)
{
    switch (verb) {
    case OnceVerb::check:
        return {OnceEvent::prior_gone_removed, OnceEvent::prior_absent, OnceEvent::prior_not_regular,
                OnceEvent::prior_migrated, OnceEvent::prior_new};
    case OnceVerb::finish: return {OnceEvent::saved, OnceEvent::removed, OnceEvent::nothing};
    case OnceVerb::restore: return {OnceEvent::copy, OnceEvent::no_copy};
    }
    return {};
}

// The states for which lay_out writes a pending file; idle and incomplete have none.
bool has_run(OnceState s)
{
    return s == OnceState::noted || s == OnceState::unknown || s == OnceState::noted_incomplete ||
           s == OnceState::unknown_incomplete;
}

// The subset of has_run whose pending file is written with contents. The two unknown states get an
// empty one, which is how a record that cannot be read is produced.
bool run_read(OnceState s) { return s == OnceState::noted || s == OnceState::noted_incomplete; }

// Whether a device can be in state and see event: check sees a removed
// vostel file with the prior file gone only when it takes up a run (with
// none, backup.new is a cut's leftover and goes first); finish tells how
// morvane's run went only from a record it can read.
bool feasible(OnceVerb verb, OnceState state, OnceEvent event)
{
    if (verb == OnceVerb::check && event == OnceEvent::prior_gone_removed) return has_run(state);
    if (verb == OnceVerb::finish && !run_read(state)) return event == OnceEvent::nothing;
    return true;
}

const char prior_text[] = "[S0]\nName = Quality\n";
// The two vostel texts differ so that a copy stored under the wrong name fails the content checks.
const char vostel1_text[] = "[vostel]\nName=first\n";
const char vostel2_text[] = "[vostel]\nName=second\n";

// Hex digest, two spaces and a dash, the form sha256sum prints for standard input. No newline is
// included, so callers add it. The length -1 makes GLib hash up to the terminating null byte.
std::string sha256_line(const char *text)
{
    GCharPtr sum(g_compute_checksum_for_string(G_CHECKSUM_SHA256, text, -1));
    return std::string(sum.get()) + "  -";
}

// lstat does not follow links, so a dangling symbolic link still counts as existing. Any lstat
// error reads as absent.
bool exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A file that cannot be opened gives an empty string, the same as an empty file. Tests that must
// tell the two apart ask exists first.
std::string contents(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void put(const std::string &path, const std::string &text)
{
    GCharPtr dir(g_path_get_dirname(path.c_str()));
    // ASSERT_EQ returns from put alone, not from its caller. lay_out therefore carries on, and the
    // test body stops at its HasFatalFailure check.
    ASSERT_EQ(g_mkdir_with_parents(dir.get(), 0755), 0) << dir.get();
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(path, std::ios::binary) << text;
}

// One device below a scratch directory, laid out in a state, with an event
// about to happen.
struct Device {
    // Default initialisers run in declaration order and use the members above them: root needs
    // dir, state_dir needs root, and paths needs both. Reordering these members would read ones
    // not yet constructed.
    TempDir dir;
    std::string root = dir.path();
    std::string state_dir = root + "/var/lib/morvane/mnt-prior";
    std::string prior = root + "/mnt/prior/etc/dynamic/streamprofile.conf";
    OncePaths paths = once_paths(root.c_str(), state_dir.c_str());
    std::string vostel1 = paths.vostels[0].get();
    std::string vostel2 = paths.vostels[1].get();

    // Works in layers: both vostel files first, then the state, then the event, which may delete
    // what the first layer wrote. The state comes from two files: pending is missing, filled or
    // empty, and incomplete is missing or present, giving the six states. For example,
    // unknown_incomplete is an empty pending file beside an incomplete file holding the digest.
    void lay_out(OnceVerb verb, OnceState state, OnceEvent event)
    {
        ASSERT_EQ(g_mkdir_with_parents(state_dir.c_str(), 0755), 0);
        ASSERT_EQ(g_mkdir_with_parents(paths.output_dir.get(), 0755), 0);
        put(vostel1, vostel1_text);
        put(vostel2, vostel2_text);
        const std::string sum = sha256_line(prior_text);
        if (run_read(state))
            put(paths.pending.get(), sum + "\nabsent\n" + vostel1 + " " + vostel2 + "\n\n");
        else if (has_run(state))
            put(paths.pending.get(), "");
        if (state == OnceState::incomplete || state == OnceState::noted_incomplete ||
            state == OnceState::unknown_incomplete)
            put(paths.incomplete.get(), sum + "\n");
        // The prior file gone and a vostel file removed is the "/"
        // instance's cut run, whose prior file is the first vostel file.
        if (event == OnceEvent::prior_gone_removed) prior = vostel1;
        switch (event) {
        case OnceEvent::prior_gone_removed:
            // The vostel file's whole path is appended to the copy directory, so copies form a
            // mirrored tree below it. Both copies exist but only the first original is removed, as
            // if the run stopped between the two removals.
            put(std::string(paths.backup_new.get()) + vostel1, vostel1_text);
            put(std::string(paths.backup_new.get()) + vostel2, vostel2_text);
            ASSERT_EQ(unlink(vostel1.c_str()), 0);
            break;
        // Nothing above creates a file at prior, so the base layout already shows this event.
        case OnceEvent::prior_absent: break;
        // A directory at the prior path serves as the thing that is not a regular file.
        case OnceEvent::prior_not_regular: ASSERT_EQ(g_mkdir_with_parents(prior.c_str(), 0755), 0); break;
        case OnceEvent::prior_migrated:
            put(prior, prior_text);
            // The digest matches the prior file just written. This record is the only difference
            // from prior_new.
            put(paths.migrated.get(), sum + "\n");
            break;
        case OnceEvent::prior_new: put(prior, prior_text); break;
        case OnceEvent::saved: put(paths.output.get(), "[S0]\nName=Quality\n"); break;
        // Differs from saved by both vostel files being gone while the output is present.
        case OnceEvent::removed:
            put(paths.output.get(), "[S0]\nName=Quality\n");
            ASSERT_EQ(unlink(vostel1.c_str()), 0);
            ASSERT_EQ(unlink(vostel2.c_str()), 0);
            break;
        case OnceEvent::nothing: break;
        case OnceEvent::copy:
            put(std::string(paths.backup.get()) + vostel1, vostel1_text);
            // Removing the original makes a later restore visible: the file can only come back
            // from the copy.
            ASSERT_EQ(unlink(vostel1.c_str()), 0);
            break;
        case OnceEvent::no_copy: break;
        }
        (void)verb;
    }

    int take(OnceVerb verb, OnceEvent event, std::string *message)
    {
        GError *error = nullptr;
        int status = 0;
        switch (verb) {
        case OnceVerb::check: status = once_check(paths, prior.c_str(), &error); break;
        // The flag is false for both removed and nothing, so once_finish has to tell those two
        // apart by the files lay_out left.
        case OnceVerb::finish: status = once_finish(paths, event == OnceEvent::saved, &error); break;
        case OnceVerb::restore: status = once_restore(paths, &error); break;
        }
        // Takes over the error so it is released on return; the message is copied into the
        // caller's string before that.
        GErrorPtr owned(error);
        *message = error ? error->message : "";
        return status;
    }
};

struct Case {
    OnceVerb verb;
    OnceState state;
    OnceEvent event;
    // Points into once_transitions, which lets EveryRowIsReached compare addresses. Null means no
    // row matched, and the test asserts against that before using it.
    const OnceTransition *row;
};

// googletest finds this through the argument's namespace and prints it in place of the raw bytes
// of Case.
void PrintTo(const Case &c, std::ostream *out)
{
    *out << once_verb_name(c.verb) << " in " << once_state_name(c.state) << " on " << once_event_name(c.event);
}

// Yields 50 cases. check has 6 states by 5 events less the 2 states without a run, 28; finish has
// 3 events for each of 2 readable states and 1 for each of the other 4, 10; restore has 6 by 2,
// 12.
std::vector<Case> cases()
{
    std::vector<Case> out;
    for (const OnceVerb verb : {OnceVerb::check, OnceVerb::finish, OnceVerb::restore})
        for (const OnceState state : all_states)
            for (const OnceEvent event : events_of(verb))
                if (feasible(verb, state, event)) out.push_back({verb, state, event, once_transition(verb, state, event)});
    return out;
}

// googletest accepts only letters, digits and underscores in a parameter name and requires names
// to be unique, hence all three parts and the replacement of other characters.
std::string name_of(const testing::TestParamInfo<Case> &info)
{
    std::string name = std::string(once_verb_name(info.param.verb)) + "_" + once_state_name(info.param.state) + "_" +
                       once_event_name(info.param.event);
    for (char &c : name)
        if (!g_ascii_isalnum(c)) c = '_';
    return name;
}

bool does(const OnceTransition &row, OnceAction action)
{
    for (const OnceAction a : row.actions)
        if (a == action) return true;
    return false;
}

class Transitions : public testing::TestWithParam<Case> {};

TEST_P(Transitions, TakesItsRowOnRealFiles)
{
    const Case &c = GetParam();
    ASSERT_NE(c.row, nullptr) << "no row";
    Device device;
    device.lay_out(c.verb, c.state, c.event);
    if (HasFatalFailure()) return;
    OnceState before;
    GError *error = nullptr;
    ASSERT_TRUE(once_read_state(device.paths, &before, &error));
    // Checks the layout itself. Without this a wrong layout would test a transition from some
    // other state and blame the verb.
    ASSERT_EQ(before, c.state) << once_state_name(before);
    // The marker text keeps a missing file distinct from an empty one.
    const std::string vostel1_before = exists(device.vostel1) ? contents(device.vostel1) : "(absent)";

    std::string message;
    const int status = device.take(c.verb, c.event, &message);
    EXPECT_EQ(status, c.row->exit_status) << message;

    OnceState after;
    ASSERT_TRUE(once_read_state(device.paths, &after, &error));
    // A row whose target is unchanged expects the starting state, so noted must still read as
    // noted.
    const OnceState expected = c.row->to == OnceState::unchanged ? c.state : c.row->to;
    EXPECT_EQ(after, expected) << once_state_name(after) << ", not " << once_state_name(expected);

    // What the row's actions leave on disk.
    if (c.row->exit_status == 255) {
        EXPECT_FALSE(message.empty());
        // Compared with the earlier contents instead of expecting presence, because
        // prior_gone_removed starts with this file already gone.
        EXPECT_EQ(exists(device.vostel1) ? contents(device.vostel1) : "(absent)", vostel1_before)
            << "a failed check removes nothing";
        EXPECT_TRUE(exists(device.vostel2));
    }
    if (does(*c.row, OnceAction::finish_removals)) {
        EXPECT_FALSE(exists(device.vostel1));
        EXPECT_FALSE(exists(device.vostel2));
    }
    if (does(*c.row, OnceAction::copy_vostels)) {
        const std::string copies = device.paths.backup_new.get();
        EXPECT_EQ(contents(copies + device.vostel1), vostel1_text);
        EXPECT_EQ(contents(copies + device.vostel2), vostel2_text);
        EXPECT_TRUE(exists(device.vostel1)) << "check removes no vostel file";
    }
    if (does(*c.row, OnceAction::record_cut_run) || does(*c.row, OnceAction::settle_complete) ||
        does(*c.row, OnceAction::settle_incomplete)) {
        // With the run's record unreadable, the SHA-256 of its copy.
        EXPECT_EQ(contents(device.paths.migrated.get()),
                  sha256_line(run_read(c.state) ? prior_text : vostel1_text) + "\n");
    }
    if (does(*c.row, OnceAction::restore_copy)) {
        EXPECT_EQ(contents(device.vostel1), vostel1_text);
        EXPECT_FALSE(exists(device.paths.migrated.get()));
        EXPECT_FALSE(exists(device.paths.incomplete.get()));
    }
    if (does(*c.row, OnceAction::drop_run) || does(*c.row, OnceAction::settle_complete)) {
        EXPECT_FALSE(exists(device.paths.backup_new.get()));
    }
    // No temporary state file is left by any transition.
    for (const char *name : {"pending.new", "migrated.new", "incomplete.new"})
        EXPECT_FALSE(exists(device.state_dir + "/" + name)) << name;
}

INSTANTIATE_TEST_SUITE_P(Table, Transitions, testing::ValuesIn(cases()), name_of);

TEST(TransitionTable, EveryRowIsReached)
{
    const std::vector<Case> all = cases();
    for (gsize i = 0; i < once_transition_count; ++i) {
        bool reached = false;
        // Compares addresses, so two rows with equal contents still count separately. A row hidden
        // behind earlier matches is never returned by once_transition and is reported here.
        for (const Case &c : all) reached = reached || c.row == &once_transitions[i];
        EXPECT_TRUE(reached) << "row " << i << " (" << once_verb_name(once_transitions[i].verb)
                             << ") is reached by no state and event";
    }
}

// Adds word to a list joined by commas.
void append_word(std::string &list, const char *word)
{
    if (!list.empty()) list += ',';
    list += word;
}

// The page's table: one line a row, in the table's order, as
// "VERB STATES EVENTS ACTIONS TO EXIT" with names joined by commas.
TEST(TransitionTable, ManualPageListsEachRow)
{
    // An unreadable page comes back empty, so each row is then reported as lacking.
    const std::string page = contents(SOURCE_DIR "/man/morvane-once.8");
    // Each search starts after the previous match, which enforces the table's order and stops one
    // line of the page from serving two rows.
    std::string::size_type at = 0;
    for (gsize i = 0; i < once_transition_count; ++i) {
        const OnceTransition &t = once_transitions[i];
        std::string line = std::string(once_verb_name(t.verb)) + " ";
        std::string states, events, actions;
        for (const OnceState s : all_states)
            if (t.states & static_cast<unsigned>(s)) append_word(states, once_state_name(s));
        // A mask with all bits set would have listed all six names above; the page writes one word
        // for it.
        if (t.states == ~0u) states = "any";
        for (const OnceVerb verb : {OnceVerb::check, OnceVerb::finish, OnceVerb::restore})
            for (const OnceEvent e : events_of(verb))
                if (t.events & static_cast<unsigned>(e)) append_word(events, once_event_name(e));
        for (const OnceAction a : t.actions)
            if (a != OnceAction::none) append_word(actions, once_action_name(a));
        // none entries are skipped in the list, so they never appear beside real actions. A row
        // with nothing else still needs a word in that column.
        if (actions.empty()) actions = once_action_name(OnceAction::none);
        line += states + " " + events + " " + actions + " " + once_state_name(t.to) + " " +
                std::to_string(t.exit_status);
        const std::string::size_type found = page.find(line, at);
        EXPECT_NE(found, std::string::npos) << "morvane-once(8) lacks, after row " << i << ":\n" << line;
        // After a miss the position stays put, so one lacking row does not make the later ones
        // fail too.
        if (found != std::string::npos) at = found + line.size();
    }
}

}  // namespace
