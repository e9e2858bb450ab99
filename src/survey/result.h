// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// What the summary, the CSV, the page and the comparison need of one dump,
// read from its line and only from it (result.cpp), so that a run and a
// merge of lines made elsewhere cannot disagree.
#pragma once

#include "report.h"

#include <glib.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _JsonObject JsonObject;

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
std::optional<DumpResult> result_of(const Options &options, JsonObject *line, std::string *error, Keep keep);
// The same from the line's text. whole_line, if given, gets the line as the
// whole run writes it: without the member that names its shard.
std::optional<DumpResult> result_from_line(const Options &options, const std::string &line, std::string *error,
                                           Keep keep, std::string *whole_line = nullptr);
// A dump's line and its result, read from the one JSON tree the line is;
// inner as survey_one gives it, position the dump's in the whole run; the
// run, its size and its shard as options say.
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
