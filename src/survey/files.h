// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// What the survey reads and writes (files.cpp): the list of inputs, the
// outputs where their names lead, and the check that no output is an input.
#pragma once

#include "result.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace morvane::survey {

struct Options;

// Gives each line of file ("-" for stdin) to each with its number, one at
// a time, until each returns false. False with error set if the file cannot
// be read.
bool for_each_line(const std::string &file, const std::function<bool(const std::string &, std::size_t)> &each,
                   std::string *error);

// The dumps, or the runs to merge, as given: the operands, then the names of
// the list, one a line (--from) or each ended by a NUL (--from0), as find
// -print0 writes them, so that a name may hold a newline. A fleet's list is
// read again for each pass over it instead of held in memory (standard input
// is kept in an anonymous file for that), so that the survey's memory does
// not grow with the fleet.
class Inputs {
public:
    Inputs() = default;
    Inputs(const Inputs &) = delete;
    Inputs &operator=(const Inputs &) = delete;
    ~Inputs();
    // False with error set if the list cannot be read. end is what ends a
    // name in the list: '\n' or '\0'.
    bool open(std::vector<std::string> operands, const char *from, char end, std::string *error);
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
    char end_ = '\n';   // what ends each name in it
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
// or stays empty. files, unless null, gets each dump's file from the same
// stat, in order.
std::string check_files(const Options &options, const Inputs &inputs, const std::vector<Output> &outputs,
                        const std::vector<const char *> &other_inputs, bool merge, std::string *missing,
                        DumpFiles *files = nullptr);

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
    // Written 64 KiB at a time, where stdio's own 4 KiB would cost a call
    // for every line or two; a terminal keeps its lines as they come.
    void buffer();
    std::string name_, path_, temp_;
    FILE *file_ = nullptr;
    std::unique_ptr<char[]> buffer_;  // file_'s, freed after it is closed
    bool direct_ = false;
};

}  // namespace morvane::survey
