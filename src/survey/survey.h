// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// morvane-survey's parts, one concern a file: a dump's analysis (dump.cpp),
// its result read from its line (result.cpp), the ordered run (run.cpp),
// the summary and gate (summary.cpp), the CSV (csv.cpp), the comparison
// with a baseline (compare.cpp), the page (page.cpp), and the files it
// reads and writes (files.cpp). main.cpp wires them together.
#pragma once

#include "report.h"

#include <glib.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

typedef struct _JsonObject JsonObject;

namespace morvane::survey {

using report::Kind;
using report::kind_count;
using report::Report;
using report::Severity;

// ---- dump.cpp: one dump, analysed as morvane would migrate it.

// Set once by main, before any thread starts.
extern std::size_t max_member_size;  // the largest prior file read from an archive
extern bool key_is_path;             // --key=path
extern std::string this_shard;       // "K/N" of a sharded run, or empty
// The whole run that a line belongs to, whichever shard makes it: its
// identity and its number of dumps.
extern std::string this_run;
extern std::size_t run_size;

// Reads a shard's "K/N", 0 <= K < N, into k and n.
bool parse_shard(const std::string &text, long *k, long *n);

// The file that a directory dump's prior file is, on this machine, as the
// survey would find it; empty for none.
std::string prior_file_in(const std::string &dir);
// Surveys one dump; never fails: every problem is the dump's own result.
// layout gets the layout its prior file was found in, "file", "nested" or
// "none"; inner the path of the archive inside it that a nested dump was
// read from, or nothing.
Report survey_one(const std::string &name, std::string &layout, std::string &inner);
// What a dump is known by across runs: the device; inner as survey_one
// gives it.
std::string key_of(const std::string &dump, const std::string &inner = {});

// ---- result.cpp: what the summary, the CSV, the page and the comparison
// need of one dump, read from its line and only from it, so that a run and a
// merge of lines made elsewhere cannot disagree.

enum class Level { none, info, warning, loss };

// A SHA-256 that tells two texts apart, kept instead of the texts: a survey
// of a fleet keeps two a dump.
using Digest = std::array<unsigned char, 32>;
std::string digest_text(const Digest &digest);
const char *level_name(Level level);

struct DumpResult {
    std::string dump;
    std::string key;    // key_of(dump), by this run's rule
    std::string shard;  // "K/N" of the run that made the line, if a shard's
    // The whole run the line belongs to, its number of dumps and the line's
    // place in it; none for a line of an earlier survey.
    std::string run;
    gint64 run_size = 0, position = -1;
    std::string status, layout;
    std::string error;  // the message, for a dump that does not migrate
    gint64 profiles = 0;
    std::optional<Digest> output;  // of the output's bytes; none for no output
    Digest findings{};             // of the findings' compact JSON
    // Each (kind, what it concerns) once, in order, for grouping, and how
    // many findings each has.
    std::vector<std::pair<std::string, std::string>> concerns;
    std::vector<std::uint32_t> concern_counts;
    // Each loss by what is lost: its kind and concern (an index into
    // concerns), its profile, its key and its size (the bytes a cut takes,
    // the entries a dropped profile takes), so that a loss moved to another
    // profile, a larger cut or another key refused is one the baseline lacks.
    struct Loss {
        std::size_t concern;
        std::string group, key;
        std::size_t size;
    };
    std::vector<Loss> loss_list;
    std::uint32_t counts[kind_count] = {};  // findings of each kind
    std::size_t n_findings = 0;
    std::vector<std::string> words;  // the findings in words, for the page
    std::optional<std::string> output_text;  // the output, for the page's change view

    // The findings of one severity.
    std::size_t of_severity(Severity severity) const;
    std::size_t losses() const { return of_severity(Severity::loss); }
    std::size_t warnings() const { return of_severity(Severity::warning); }
    // Whether nobody can say what the dump would lose: it cannot be read,
    // or no layout holds its prior file.
    bool unjudged() const
    {
        return status == "prior-error" || counts[static_cast<std::size_t>(Kind::unknown_layout)];
    }
    // The highest severity of the dump's: its findings', where a dump that
    // does not load loses every profile and one nobody can judge may lose
    // them all, as --fail-on=loss takes both.
    Level level() const;
};

// What a result keeps beyond what every use needs.
struct Keep {
    bool words = false;   // the findings in words
    bool output = false;  // the output's text
};

// A dump's result from its line's JSON. Every member read is checked, since
// a line may come from anywhere: nothing, with error set, never a crash.
std::optional<DumpResult> result_of(JsonObject *line, std::string *error, Keep keep);
// The same from the line's text. whole_line, if given, gets the line as the
// whole run writes it: without the member that names its shard.
std::optional<DumpResult> result_from_line(const std::string &line, std::string *error, Keep keep,
                                           std::string *whole_line = nullptr);
// A dump's line and its result, read from the one JSON tree the line is;
// inner as survey_one gives it, position the dump's in the whole run.
bool line_and_result(const Report &report, const std::string &name, const std::string &layout,
                     const std::string &inner, std::size_t position, Keep keep, std::string *line,
                     DumpResult *result);
// What makes a run this run and no other, whichever shard of it is made:
// the list of dumps, by its digest and count, and the options and versions
// that decide its lines. Lower-case hex.
std::string run_identity(const Digest &list, std::size_t count);

// A text as a result holds a member: itself when UTF-8, else "hex:" and its
// bytes.
std::string as_member(const std::string &text);

// ---- run.cpp: every dump surveyed on jobs threads, the lines taken in
// input order with only a bounded window of results waiting.

using Take = std::function<void(const std::string &line, DumpResult &&result)>;
// Gives the next dump of the run into name, with its position in the whole
// run, or false at its end.
using NextDump = std::function<bool(std::string *name, std::size_t *position)>;
// Surveys the count dumps that next gives. False with failed set to the
// dump whose result could not be made.
bool run_dumps(const NextDump &next, std::size_t count, unsigned jobs, Keep keep, const Take &take,
               std::string *failed);

// ---- merge.cpp: runs made elsewhere, read back.

// Takes one line of a run, with its number; an error's text, or empty.
using RunLine = std::function<std::string(const std::string &line, DumpResult &&result, std::size_t number)>;
// Reads a baseline's lines; the error, or empty.
std::string read_run(const std::string &file, Keep keep, const RunLine &take);
// Reads the shards of one run, or the whole run, and takes every line in the
// whole run's order, as the whole run writes it: each line once, none
// missing, each device once. The error, or empty; usage is set when the
// error is the command line's.
std::string merge_runs(const class Inputs &inputs, Keep keep, const Take &take, bool *usage);

// ---- summary.cpp: the fleet in counts, the gate, and the verdict.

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
    enum class On { outcome, changed, new_loss, gone } on = On::outcome;
    bool kinds[kind_count] = {};  // the kinds it names, by kind or severity
    std::string status;           // or the status it names
    bool loss = false;            // "loss", which also takes a dump that does not load
};
// What --fail-on matches.
struct Gate {
    std::string list;  // as given
    std::vector<GateWord> words;  // each once, in the list's order
    bool changed = false, new_loss = false, gone = false;
    bool any() const { return !words.empty(); }
};
bool parse_gate(const std::string &list, Gate *gate, std::string *bad);
// The words parse_gate takes beyond the kinds and severities, ended by a
// null: the statuses, and the changes since a baseline.
inline constexpr const char *gate_words[] = {"does-not-load", "prior-error", "nothing-to-migrate", "changed",
                                             "new-loss", "gone", nullptr};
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

// ---- csv.cpp: one row a dump, as RFC 4180 quotes it.

std::string csv_header();
std::string csv_row(const DumpResult &r);

// ---- compare.cpp: the run against a baseline run's lines, by key.

struct ChangedDump {
    std::string key, status_before, status_after;
    std::vector<std::pair<std::string, std::string>> added, gone;  // findings: kind, concern
    std::optional<Digest> output_before, output_after;
    std::optional<std::string> text_before, text_after;           // the outputs, when kept
    // What changed, in words: "+1 loss: field-cut 'Name'; output changed";
    // and, for a new loss, what it newly loses.
    std::string words, lost;
    bool new_loss = false;
};
// A device added since the baseline, or gone: its status and severity (the
// baseline's, for one gone), and for one added with a new loss, its losses
// in words.
struct Device {
    std::string key, status;
    Level level = Level::none;
    std::string lost;
    bool new_loss = false;
};
struct Comparison {
    std::vector<Device> added, gone;
    std::vector<ChangedDump> changed;
    // The keys of every device that changed (added and gone among them),
    // and of those with a new loss, sorted.
    std::vector<std::string> changed_keys, new_loss_keys;
    std::size_t changed_dumps = 0, new_loss_dumps = 0, matching_keys = 0;
    std::string text;  // for the text summary
};
Comparison compare_runs(const std::vector<DumpResult> &now, const std::vector<DumpResult> &before, bool new_loss);
// The devices with a new loss, by key, each with what it newly loses.
std::map<std::string, std::string> new_losses(const Comparison &c);
void changes_json(JsonBuilder *b, const Comparison &c);

// ---- page.cpp: the self-contained page.

std::string html_page(const Summary &s, const std::vector<DumpResult> &results, const Comparison *comparison,
                      const GateResult *gate, const RunFacts &run);

// ---- files.cpp: what the survey reads and writes.

// Gives each line of file ("-" for stdin) to each with its number, one at
// a time, until each returns false. False with error set if the file cannot
// be read.
bool for_each_line(const std::string &file, const std::function<bool(const std::string &, std::size_t)> &each,
                   std::string *error);

// The dumps, or the runs to merge, as given: the operands, then the lines of
// --from's list. A fleet's list is read again for each pass over it instead
// of held in memory (standard input is kept in an anonymous file for that),
// so that the survey's memory does not grow with the fleet.
class Inputs {
public:
    Inputs() = default;
    Inputs(const Inputs &) = delete;
    Inputs &operator=(const Inputs &) = delete;
    ~Inputs();
    // False with error set if the list cannot be read.
    bool open(std::vector<std::string> operands, const char *from, std::string *error);
    std::size_t size() const { return count_; }
    const char *list() const { return from_.c_str(); }
    // Of every input's name, in order.
    const Digest &digest() const { return digest_; }

    // Each input in order, one at a time.
    class Cursor {
    public:
        explicit Cursor(const Inputs &inputs);
        Cursor(const Cursor &) = delete;
        Cursor &operator=(const Cursor &) = delete;
        ~Cursor();
        // The next input into name; false at the end, or with failed() true
        // if the list could not be read again.
        bool next(std::string *name);
        bool failed() const { return failed_; }

    private:
        const Inputs &inputs_;
        std::size_t operand_ = 0;
        FILE *file_ = nullptr;
        char *line_ = nullptr;
        std::size_t capacity_ = 0;
        bool failed_ = false;
    };
    // The input at index; empty if the list cannot be read again.
    std::string at(std::size_t index) const;

private:
    FILE *reopen() const;
    std::vector<std::string> operands_;
    std::string from_;  // the list's name, or empty
    int spool_ = -1;    // standard input, kept
    std::size_t count_ = 0;
    Digest digest_{};
};

// Where an output's name leads, its links followed as the kernel follows
// them: a regular file, or none yet, is written beside that file and
// renamed over it, so that a link stays a link; anything else (a pipe, a
// terminal, /dev/null) is written as it is, and one of this process's own
// descriptors (/dev/stdout, /proc/self/fd/N) through that descriptor.
struct OutputTarget {
    std::string path;      // the file the name leads to
    int own_fd = -1;       // the descriptor of this process it leads to
    bool exists = false;   // and then its identity:
    dev_t dev = 0;
    ino_t ino = 0;
    bool regular = false;  // an existing regular file
    bool directory = false;
    bool direct = false;   // written as it is, not beside it

};
// False with error set if the name leads nowhere (a directory that does
// not exist, a link loop).
bool resolve_output(const std::string &name, OutputTarget *target, std::string *error);

struct Output {
    const char *name;            // as given
    const OutputTarget *target;  // none when it leads nowhere
};

// The usage error that the inputs and outputs make, or empty: an output
// that is a file the run reads (an input, the prior file a directory dump
// reads, a name inside a directory dump) or another output, the same dump
// twice, two dumps of one device, a folder of dumps given as one. Each
// input in order, as if checked one by one, with a few bytes a dump.
// missing gets the dumps that do not exist, the first few and their count,
// or stays empty.
std::string check_files(const Inputs &inputs, const std::vector<Output> &outputs,
                        const std::vector<const char *> &other_inputs, bool merge, std::string *missing);

// An output written beside the file its name leads to (FILE.new-XXXXXX) and
// renamed over it by commit(); removed if the run ends before that. An
// output that is no regular file is written as it is: a rename would
// replace it.
class PendingFile {
public:
    PendingFile() = default;
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    ~PendingFile();
    bool open(const std::string &name, const OutputTarget &target, std::string *error);
    FILE *file() const { return file_; }
    bool is_open() const { return !temp_.empty() || direct_; }
    const std::string &name() const { return name_; }
    // Flushes and closes the file; false with error set if that failed.
    bool finish(std::string *error);
    bool commit(std::string *error);

private:
    std::string name_, path_, temp_;
    FILE *file_ = nullptr;
    bool direct_ = false;
};

}  // namespace morvane::survey
