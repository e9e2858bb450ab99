// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// morvane-once, the helper of morvane@.service: its state machine and its
// verbs, over paths given as a value so that the tests can run it below a
// directory of their own.
#pragma once

#include "glib_ptr.h"

#include <glib.h>

namespace morvane {

// Where the helper looks: the unit's files, and its state directory.
struct OncePaths {
    GCharPtr output_dir;  // /etc/streamprofile-service
    GCharPtr output;      // its streamprofiles.conf
    GCharPtr vostels[2];  // /etc/dynamic/streamprofile.conf, /etc/dynamic/param/streamprofile.conf
    GCharPtr state;       // $STATE_DIRECTORY
    GCharPtr pending, migrated, incomplete, backup, backup_new, backup_old;
};

// The paths below root ("" for the running system), with state as the
// state directory.
OncePaths once_paths(const char *root, const char *state);

// The state on disk: whether a run is noted as pending (its record read,
// or in a form that cannot be read: its end unknown), and whether removals
// of an incomplete migration are still to do.
enum class OnceState : unsigned {
    idle = 1u << 0,
    noted = 1u << 1,
    unknown = 1u << 2,
    incomplete = 1u << 3,
    noted_incomplete = 1u << 4,
    unknown_incomplete = 1u << 5,
    unchanged = 0,  // as a transition's target: the state it started in
};

// What a verb finds, beside the state: for check, the prior file and the
// vostel files; for finish, how morvane's run went; for restore, the copy.
enum class OnceEvent : unsigned {
    // check PRIOR_FILE
    prior_gone_removed = 1u << 0,  // a run resumed; the prior file gone, a copied vostel file removed
    prior_absent = 1u << 1,
    prior_not_regular = 1u << 2,
    prior_migrated = 1u << 3,  // its SHA-256 is the one recorded last
    prior_new = 1u << 4,
    // finish
    saved = 1u << 5,    // morvane succeeded and replaced the output
    removed = 1u << 6,  // morvane failed after it removed a vostel file it found
    nothing = 1u << 7,  // anything else: nothing known to be on disk
    // restore
    copy = 1u << 8,
    no_copy = 1u << 9,
};

enum class OnceVerb { check, finish, restore };

// What a transition does, in its order.
enum class OnceAction {
    none,
    remove_strays,        // GLib's temporary files that the noted run left beside the output
    finish_removals,      // remove the vostel files, sync their directories, forget "incomplete"
    record_cut_run,       // note the cut run's prior file as migrated
    drop_run,             // the run's copy becomes backup/, forget "pending"
    forget_incomplete,    // forget "incomplete"
    copy_vostels,         // copy the vostel files into backup.new/ (a resumed run's copy stays)
    note_pending,         // note the run as pending
    say_migrated_before,  // <6> the prior file was migrated before
    fail_not_regular,     // <3> the prior file is not a regular file
    settle_complete,      // record the prior file migrated, keep the copy, forget the run
    settle_incomplete,    // the same, and note "incomplete"
    settle_nothing,       // forget the run and its copy
    say_unknown,          // <4> the record of the run cannot be read
    restore_copy,         // put the copies back, forget the migration
    say_no_copy,          // <3> no copy to restore
};

struct OnceTransition {
    OnceVerb verb;
    unsigned states;  // OnceState bits
    unsigned events;  // OnceEvent bits
    OnceAction actions[4];
    OnceState to;
    int exit_status;  // 255: the helper failed
};

// The helper's whole state machine: for a verb, a state and an event, the
// first row that holds them. morvane-once(8) has the same table.
extern const OnceTransition once_transitions[];
extern const gsize once_transition_count;

const OnceTransition *once_transition(OnceVerb verb, OnceState state, OnceEvent event);

const char *once_state_name(OnceState state);
const char *once_event_name(OnceEvent event);
const char *once_action_name(OnceAction action);
const char *once_verb_name(OnceVerb verb);

// The state that the files in paths.state show. False with *error on an
// I/O error.
bool once_read_state(const OncePaths &paths, OnceState *state, GError **error);

// The verbs. Each returns its exit status (0 or 1), or 255 with *error set
// to the message for the journal. service_succeeded: $SERVICE_RESULT is
// "success".
int once_check(const OncePaths &paths, const char *prior, GError **error);
int once_finish(const OncePaths &paths, bool service_succeeded, GError **error);
int once_restore(const OncePaths &paths, GError **error);

}  // namespace morvane
