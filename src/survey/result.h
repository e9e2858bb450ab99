// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// What the summary, the CSV, the page and the comparison need of one dump,
// read from its line (result.cpp), or made from the report the line is
// written from, which a test holds equal to reading the line back, so that
// a run and a merge of lines made elsewhere cannot disagree.
#pragma once

#include "report.h"

#include <glib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace morvane::survey {

struct Options;

using report::Kind;
using report::kind_count;
using report::Report;
using report::Severity;

enum class Level { none, info, warning, loss };

// A SHA-256 that tells two texts apart, kept instead of the texts: a survey
// of a fleet keeps two a dump.
using Digest = std::array<unsigned char, 32>;
std::string digest_text(const Digest &digest);
const char *level_name(Level level);

// What a run knows a dump by beside its name: the size and the
// modification time, in whole seconds, of the file it reads (a directory
// dump's prior file), as the input check finds them; size -1 for a
// directory without one. Copies made with their times kept (cp -a,
// rsync -t) are the same dumps; an inode, which differs between machines,
// is not part of it.
struct DumpFile {
    gint64 size = -1, mtime = 0;
    bool operator==(const DumpFile &o) const { return size == o.size && mtime == o.mtime; }
};

// The positions whose dump files the line at position holds in a run of
// size dumps in n shards: those of its row (the n positions from the
// first of its row), and, for the last line of a shard, all to the end of
// the run, so that every shard holds every dump's and a merge can name one
// that a shard saw otherwise.
std::pair<std::size_t, std::size_t> files_held(std::size_t position, std::size_t n, std::size_t size);

struct DumpResult {
    std::string dump;
    std::string key;    // key_of(dump), by this run's rule
    std::string shard;  // "K/N" of the run that made the line, if a shard's
    // The whole run the line belongs to, its number of dumps and the line's
    // place in it; none for a line of an earlier survey.
    std::string run;
    gint64 run_size = 0, position = -1;
    // The dump files of the positions files_held gives, from the first;
    // none in a line of a survey before them.
    std::optional<std::vector<DumpFile>> files;
    std::string status, layout;
    std::string error;  // the message, for a dump that does not migrate
    gint64 profiles = 0;
    // Of the output's bytes, none for no output, and of the findings'
    // compact JSON; all zeros unless Keep::digests asks for them.
    std::optional<Digest> output;
    Digest findings{};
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
        bool operator==(const Loss &) const = default;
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
    bool operator==(const DumpResult &) const = default;
};

// What a result keeps beyond what every use needs.
struct Keep {
    bool words = false;   // the findings in words
    bool output = false;  // the output's text
    // The digests of the output and of the findings, which only a
    // comparison with a baseline reads: two SHA-256 a dump otherwise spent.
    // Taken unless a caller says it does not need them, so that a new reader
    // of results compares digests rather than zeros.
    bool digests = true;
};

// A dump's result from its line's text (line_reader.cpp). Every member read
// is checked, since a line may come from anywhere: nothing, with error set,
// never a crash. whole_line, if given, gets the line as the whole run writes
// it: without the member that names its shard.
std::optional<DumpResult> result_from_line(const Options &options, const std::string &line, std::string *error,
                                           Keep keep, std::string *whole_line = nullptr);
// What a line must not hold, whatever JSON reader reads it: a member given
// twice in one object, a NUL in a text, a number beyond 2^53-1. False, with
// why set to the first in the line's order, if it holds one.
bool plain_line(std::string_view line, std::string *why);
// Shared by both readers.
Digest sha256_of(const std::string &text);
bool known_tool(const std::string &name);
bool known_status(const std::string &status);
// Each (kind, concern) of a result's findings, with its index in concerns.
using Concerns = std::map<std::pair<std::string, std::string>, std::size_t>;
// Counts one finding into a result, as both a report and a line give them:
// its concern, its loss, its kind, its words if kept.
void add_finding(DumpResult *result, Concerns *seen, const report::Finding &f, Keep keep);
// A dump's result made from its report, as result_from_line would read it
// from the line that line_and_result writes; output_utf8 whether the
// output is valid UTF-8, as writing the line found. Nothing for a report
// whose line would not read back (a count that its findings contradict, an
// output where its status has none).
std::optional<DumpResult> result_from_report(const Options &options, const Report &report, const std::string &name,
                                             const std::string &layout, const std::string &inner,
                                             std::size_t position, Keep keep, bool output_utf8);
// A dump's line, written once from its report, and its result, made from
// the same report (result_from_report); inner as survey_one gives it,
// position the dump's in the whole run; the run, its size and its shard as
// options say.
bool line_and_result(const Options &options, const Report &report, const std::string &name, const std::string &layout,
                     const std::string &inner, std::size_t position, Keep keep, std::string *line,
                     DumpResult *result);
// What makes a run this run and no other, whichever shard of it is made:
// the list of dumps, by its digest and count, each dump's file (its size
// and modification time), and the options and versions that decide its
// lines. Lower-case hex.
class DumpFiles;
std::string run_identity(const Options &options, const Digest &list, std::size_t count, const DumpFiles &files);

// A text as a result holds a member: itself when UTF-8, else "hex:" and its
// bytes.
std::string as_member(const std::string &text);

}  // namespace morvane::survey
