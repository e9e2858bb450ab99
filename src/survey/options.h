// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The run's options (options.cpp): read once from the command line into one
// value that main passes down, read-only, to every part of the run and to
// each of its threads.
#pragma once

#include "summary.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace morvane::survey {

// The largest prior file read from an archive, unless --max-member-size
// says otherwise.
inline constexpr std::size_t default_max_member_size = 64u << 20;

// Each dump's file (DumpFile) in the run's order, packed: a varint of the
// size and one of the change of time from the dump before, some 3 bytes a
// dump where 16 would make the survey's memory grow with the fleet. A mark
// every 64 dumps keeps reading one a short walk.
class DumpFiles {
public:
    void push_back(const DumpFile &file);
    std::size_t size() const { return count_; }
    DumpFile operator[](std::size_t index) const;
    // Gives each in order to each.
    template <typename Each> void for_each(Each each) const
    {
        Reader reader{this, 0, 0};
        for (std::size_t i = 0; i < count_; ++i) each(reader.next());
    }

private:
    static constexpr std::size_t stride = 64;
    struct Mark {
        std::size_t offset;
        gint64 mtime;  // of the dump before the mark's
    };
    struct Reader {
        const DumpFiles *files;
        std::size_t offset;
        gint64 mtime;
        DumpFile next();
    };
    std::vector<unsigned char> bytes_;
    std::vector<Mark> marks_;
    std::size_t count_ = 0;
    gint64 last_mtime_ = 0;
};

struct Options {
    const char *self = "morvane-survey";  // argv[0], for messages

    // What decides every line of the run, and so the run's identity.
    bool key_is_path = false;                             // --key=path
    std::size_t max_member_size = default_max_member_size;  // --max-member-size
    std::string shard;                                    // "K/N" of a sharded run, or empty
    std::size_t shard_k = 0, shard_n = 1;                 // the dumps at positions K modulo N
    // The whole run that a line belongs to, whichever shard makes it: its
    // identity and its number of dumps, set once the list is read, before
    // any dump is surveyed.
    std::string run;
    std::size_t run_size = 0;
    DumpFiles dump_files;  // each dump's, in the run's order

    // What the run reads and writes: the operands, then the list's names,
    // from --from or, each ended by a NUL, from --from0 (from_nul).
    std::vector<std::string> operands;
    std::optional<std::string> from, jsonl, csv, html, baseline;
    bool from_nul = false;
    bool json = false, merge = false;
    unsigned jobs = 1;
    Gate gate;
};

// A name option's text, or null when it was not given.
inline const char *given(const std::optional<std::string> &option) { return option ? option->c_str() : nullptr; }

// Reads the command line into options, the operands among them. The exit
// status to end with (after --help, --version or a usage error), or nothing
// to go on.
std::optional<int> read_options(int argc, char **argv, Options *options);

// The most shards a run is cut into: more than a CI system runs jobs of one
// pipeline, few enough that a merge opens each shard's file at once.
inline constexpr std::size_t max_shards = 4096;

// Reads a shard's "K/N", 0 <= K < N <= max_shards, in decimal digits, into
// k and n.
bool parse_shard(const std::string &text, long *k, long *n);

}  // namespace morvane::survey
