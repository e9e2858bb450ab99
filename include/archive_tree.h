// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// An archive of a dump (tar, plain or compressed, zip, cpio) as a tree, read
// in memory: the survey's other Tree beside DirectoryTree.
#pragma once

#include "report.h"

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace morvane::report {

// What reading one dump's archive may cost, whatever it holds, declared
// here once and named in morvane-survey(1). Reading stops as soon as one is
// met, and the dump is a prior-error that names it. Real dumps stay far
// below each: a camera's whole root file system is some thousands of files
// in some hundreds of MB, and Linux's own paths are at most 4096 bytes.
struct Budget {
    const char *name;
    std::uint64_t most;
};
// The budgets that cost time to meet can be set lower by a build: the fuzz
// build's fast archive target does, so that its inputs explore shapes
// instead of decompressing gigabytes. Every other build keeps these.
#ifndef MORVANE_MEMBERS_BUDGET
#define MORVANE_MEMBERS_BUDGET 200000
#endif
#ifndef MORVANE_BYTES_BUDGET
#define MORVANE_BYTES_BUDGET 4294967296  // 4 GiB
#endif
#ifndef MORVANE_ZIP_BUDGET
#define MORVANE_ZIP_BUDGET 67108864  // 64 MiB
#endif
// Members read from the index, nested ones included.
inline constexpr Budget members_budget{"members indexed", MORVANE_MEMBERS_BUDGET};
// Bytes that decompression yields: the archive's stream after its filter
// (all of a plain tar), the members that zip compresses one by one, and
// those of a nested archive.
inline constexpr Budget bytes_budget{"bytes decompressed", MORVANE_BYTES_BUDGET};
// Components of a member's name, and bytes of a name or a link's target.
inline constexpr Budget depth_budget{"path depth", 256};
inline constexpr Budget length_budget{"path length", 4096};
// Archives inside the dump's archive, one inside another: a support case's
// archive around a customer's around the device's dump, and one more.
inline constexpr Budget nesting_budget{"archives nested", 3};
// Bytes of a zip that is compressed whole or inside another archive, which
// is read into memory: its central directory, which alone tells a link from
// a file, comes last.
inline constexpr Budget zip_budget{"bytes of a zip in a stream", MORVANE_ZIP_BUDGET};

// Whether path ("/etc/dynamic/streamprofile.conf") may be where a layout
// looks for the prior file: at the top, or below a top folder.
bool at_layout_place(const std::string &path);
// Whether a layout looked at path: at the top, or below top, the dump's one
// top folder ("/dump-1"; empty for none). What lies there was looked at,
// whatever it is.
bool looked_at(const std::string &path, const std::string &top);

// The message of a dump that met a budget with the figure reached.
std::string budget_met(const Budget &budget, std::uint64_t reached, const std::string &where = {});

struct ArchiveTree : Tree {
    // The top-level entries but what archivers add beside a dump.
    virtual std::vector<std::string> tops() const = 0;
    // "/name" when the archive holds one top-level directory, beside what
    // archivers add, otherwise empty.
    virtual std::string only_top_folder() const = 0;
    // Up to limit members named streamprofile.conf where no layout looks
    // into found, by path, and how many in all.
    virtual std::size_t named_prior(std::vector<std::string> *found, std::size_t limit) const = 0;
    // Up to limit members that are archives themselves (by their name or
    // their first bytes) into found, by path, and how many in all.
    virtual std::size_t archives(std::vector<std::string> *found, std::size_t limit) const = 0;
    // How many archives this one is inside: 0 for the dump's own.
    virtual std::size_t depth() const = 0;
    // The archive inside this one at path (one that archives() gives), read
    // with what this one spent counted against the same budgets; nothing,
    // with error set, as load_archive says.
    virtual std::unique_ptr<ArchiveTree> nested(const std::string &path, std::string *error,
                                                bool *not_archive) const = 0;
};

// A dump's file, opened once for reading and closed with its last holder.
// Every pass over it (a second one for a member, an archive inside it, a
// zip's directory, the parser's reading of a bare prior file) reads through
// this descriptor at its own offset, never by the name again: what the
// caller checked the name to be is what is read.
class ReadFile {
public:
    // name opened for reading, or nothing with errno set. The caller has
    // found it a regular file; should the name lead elsewhere by now, the
    // open waits for no FIFO's writer and makes no terminal the process's,
    // and a FIFO's reading by offset fails.
    static std::shared_ptr<const ReadFile> open(const std::string &name);
    ReadFile(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
    ~ReadFile();
    ReadFile(const ReadFile &) = delete;
    ReadFile &operator=(const ReadFile &) = delete;
    int fd() const { return fd_; }
    // Up to n bytes from offset, as pread gives them (0 at the end, -1 with
    // errno set), read again when a signal cuts the read short.
    ssize_t read_at(void *buffer, std::size_t n, std::uint64_t offset) const;
    // As it was opened, for libarchive's words about it.
    const std::string &name() const { return name_; }
    // The path by which the parser reads it: "/proc/self/fd/N".
    std::string path() const { return "/proc/self/fd/" + std::to_string(fd_); }

private:
    int fd_;
    std::string name_;
};

// Reads the archive's index, and the data of each member named
// streamprofile.conf at a layout's place, none over max_member_size bytes.
// Nothing, with error set, if it is empty or no archive libarchive reads
// (not_archive then true), it is damaged (its compression's checks made to
// the stream's end, as gzip -t makes them), it is compressed with anything
// but gzip, bzip2, xz, lzma, zstd, lz4 or compress (which are decompressed in
// process: nothing is ever run), or it meets a budget.
// The archive is file, known by the name it was opened by.
std::unique_ptr<ArchiveTree> load_archive(const std::shared_ptr<const ReadFile> &file, std::size_t max_member_size,
                                          std::string *error, bool *not_archive);

// The data of a file compressed with one of the compressions load_archive
// reads, up to most bytes, checked as load_archive checks it. False with
// error set otherwise.
bool read_compressed(const ReadFile &file, std::size_t most, std::string *data, std::string *error);

// An anonymous file in memory holding data, for the parser, which reads
// files by name ("/proc/self/fd/N"): its descriptor, or -1 with errno set
// and step naming the call that failed. It is one of the calling thread's
// own, which a later call may rewrite, closed when the thread ends: the
// caller does not close it.
int memory_file(const std::string &data, const char **step);

}  // namespace morvane::report
