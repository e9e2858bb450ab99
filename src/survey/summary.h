// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The fleet in counts, the gate, and the verdict (summary.cpp).
#pragma once

#include "report.h"
#include "result.h"

#include <glib.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::survey {

// A set of dumps, as an order-free digest of their keys: two groups of the
// same dumps have the same one, in whatever order the dumps came, so that a
// merge of shards folds as the whole run does.
struct DumpSet {
    std::uint64_t sum[2] = {};
    bool operator==(const DumpSet &o) const { return sum[0] == o.sum[0] && sum[1] == o.sum[1]; }
};
struct Group {
    std::size_t dumps = 0;
    std::vector<std::string> examples;  // keys, sorted, bounded
    DumpSet set;
};
// How many dumps a list names by key, before "and N more".
inline constexpr std::size_t failing_named = 10;
// Dumps that fail something, by key: how many, the first few in sorted
// order, and, when asked, all of them.
struct Failing {
    std::size_t count = 0;
    // Key and its reason, if it has one; by key, sorted, bounded.
    std::vector<std::pair<std::string, std::string>> first;
    bool keep_all = false;
    std::vector<std::string> all;  // every key, when keep_all
};
void add_failing(Failing *f, const std::string &key, std::string reason = {});
// " 'a' 'b' and 3 more": the first keys, and how many more there are.
std::string failing_text(const Failing &f);
struct Summary {
    std::size_t dumps = 0;
    std::map<std::string, std::size_t> by_status;
    std::map<std::string, std::size_t> by_kind;  // dumps with the kind
    std::map<std::pair<std::string, std::string>, Group> common;
    // How many dumps that migrate write each number of profiles: a count
    // for each number, which does not grow with the fleet.
    std::map<gint64, std::size_t> profiles;
    std::size_t findings[kind_count] = {};  // findings of each kind, over all dumps
    Failing losing, not_loading, unreadable;
};
void add_to(Summary *s, const DumpResult &r);
// Keeps the first few keys of a group in sorted order, so that a summary
// does not depend on the order the results came in: a merge of shards gives
// the whole's.
void keep_example(Group *g, const std::string &key);
// "1 dump", "2 dumps".
std::string plural(std::size_t n, const char *one, const char *many);
// A group for the text summary: "2 dumps ('a', 'b')", with ", ..." when it
// has more than its examples.
std::string group_text(const Group &g);
// Its first keys alone: "('a', 'b', ...)".
std::string examples_text(const Group &g);
// A line of the text cut to limit characters, the last an ellipsis.
inline constexpr std::size_t line_limit = 100;
std::string cut_line(const std::string &line, std::size_t limit);
// Why a dump does not migrate, in one line of words: its error (with the
// line and column of one that does not load), or for one with nothing to
// migrate what it holds instead. Empty for one that migrates.
std::string reason_of(const DumpResult &r);
// Whether a comes before b with the numbers in them taken as numbers:
// "Auto 2" before "Auto 10".
bool natural_less(std::string_view a, std::string_view b);

// The finding groups folded for a reader: by kind, the most severe first;
// within a kind, the concerns that hit exactly the same dumps as one line,
// the lines by dumps and then in natural order. The text, --json and the
// page show lines_shown lines of a kind, then how many concerns are left.
inline constexpr std::size_t lines_shown = 10;
struct GroupLine {
    std::vector<const std::string *> concerns;  // in natural order
    const Group *group;                         // the dumps all its concerns hit
};
struct KindGroups {
    Kind kind;
    std::size_t dumps = 0, findings = 0, groups = 0;
    std::vector<GroupLine> lines;
    // The concerns after the lines shown.
    std::size_t more() const;
};
std::vector<KindGroups> folded_groups(const Summary &s);
// A line of several concerns in words: "197 names, each in the same 6 dumps".
std::string fold_text(const KindGroups &kg, const GroupLine &l);

// The totals of what the fleet loses: the findings of each loss kind, by
// their --json member and their words.
struct Total {
    Kind kind;
    const char *member, *one, *many;
};
inline constexpr Total totals[] = {
    {Kind::duplicate_dropped, "profiles_dropped", "profile dropped", "profiles dropped"},
    {Kind::value_replaced, "values_replaced", "value replaced", "values replaced"},
    {Kind::field_cut, "fields_cut", "field cut", "fields cut"},
    {Kind::entry_refused, "entries_refused", "entry refused", "entries refused"},
};
std::size_t count_in(const std::map<std::string, std::size_t> &counts, const char *name);
inline constexpr const char *statuses[] = {"migrates", "nothing-to-migrate", "does-not-load", "prior-error"};

// One word of --fail-on.
struct GateWord {
    std::string word;
    enum class On { outcome, changed, new_loss } on = On::outcome;
    bool kinds[kind_count] = {};  // the kinds it names, by kind or severity
    std::string status;           // or the status it names
    bool loss = false;            // "loss", which also takes a dump that does not load
};
// What --fail-on matches.
struct Gate {
    std::string list;  // as given
    std::vector<GateWord> words;  // each once, in the list's order
    bool changed = false, new_loss = false;
    bool any() const { return !words.empty(); }
};
bool parse_gate(const std::string &list, Gate *gate, std::string *bad);
// The words parse_gate takes beyond the kinds and severities, ended by a
// null: the statuses, and the changes since a baseline.
inline constexpr const char *gate_words[] = {"does-not-load", "prior-error", "nothing-to-migrate", "changed",
                                             "new-loss", nullptr};
// Whether one dump's own result matches a word on outcomes.
bool word_matches(const GateWord &word, const DumpResult &r);
bool is_loss(const std::string &kind);

struct Comparison;

// The gate's outcome, when a gate was given: the dumps that match any word,
// and those of each word.
struct GateResult {
    std::string list;
    bool passes = true;
    std::size_t dumps_matching = 0;
    std::vector<std::pair<std::string, Failing>> words;  // in the gate's order
};
// An outcome with no dump yet; keep_all keeps every key of each word.
GateResult gate_start(const Gate &gate, bool keep_all);
// Takes one dump's result into the words on outcomes.
void gate_take(const Gate &gate, const DumpResult &r, GateResult *g);
// Takes the comparison into changed and new-loss, and counts the dumps
// that match any word: results are the run's, kept when a word is on
// changes.
void gate_finish(const Gate &gate, const Comparison *c, const std::vector<DumpResult> &results, GateResult *g);
// The gate's lines at the end of the text summary.
std::string gate_text(const GateResult &g);
void gate_json(JsonBuilder *b, const GateResult &g);

// The verdict, on one line without its newline: the dumps, those that lose
// data, do not load or cannot be read, and the gate's result.
std::string verdict(const Summary &s, const GateResult *gate);
std::string summary_text(const Summary &s, const GateResult *gate);
// The summary's members, for --json, totals among them.
void summary_json(JsonBuilder *b, const Summary &s);

// What the run was: the facts that make it this run and no other, kept in
// one member so that a merge of all shards equals the whole run but for it.
struct RunFacts {
    std::string tool_version, library_path;
    std::optional<std::string> library_version;
    std::string date;  // ISO 8601, UTC
    std::size_t inputs = 0;
    bool merge = false;
    std::string baseline;  // the baseline's file name, or empty
};
RunFacts run_facts(std::size_t inputs, bool merge, const char *baseline);
void run_json(JsonBuilder *b, const RunFacts &run);
void add_string(JsonBuilder *b, const char *name, const std::string &text);
void add_int(JsonBuilder *b, const char *name, gint64 n);

}  // namespace morvane::survey
