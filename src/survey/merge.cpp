// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Runs made elsewhere, read back: a baseline's lines, or the shards of one
// survey merged into the whole run: every line of one run, each once, in
// the run's own order, each device once.

#include "merge.h"

#include "options.h"
#include "summary.h"

#include <sys/resource.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>

namespace morvane::survey {

using namespace report;

std::string read_run(const Options &options, const std::string &file, Keep keep, const RunLine &take)
{
    // A line at a time: a merge of a fleet's runs holds no run whole.
    std::string error, why;
    const bool read = for_each_line(
        file,
        [&](const std::string &line, std::size_t n) {
            if (line.empty()) return true;
            std::optional<DumpResult> r = result_from_line(options, line, &why, keep);
            if (!r) {
                error = file + ":" + std::to_string(n) + ": not a survey line: " + why;
                return false;
            }
            error = take(line, std::move(*r), n);
            return error.empty();
        },
        &why);
    if (!error.empty()) return error;
    if (!read) return "cannot read " + file + ": " + why;
    return "";
}

namespace {

// A run's lines, read one at a time.
class RunReader {
public:
    RunReader(const Options &options, std::string name) : options_(options), name_(std::move(name)) {}
    bool open(std::string *error)
    {
        if (name_ == "-") return true;
        file_.open(name_, std::ios::binary);
        if (file_) {
            in_ = &file_;
            return true;
        }
        *error = "cannot read " + name_ + ": " + std::strerror(errno);
        return false;
    }
    // The next line's result, and the line as the whole run writes it; false
    // at the end, or with error set.
    bool next(Keep keep, DumpResult *r, std::string *line, std::string *error)
    {
        for (std::string text; std::getline(*in_, text);) {
            ++number_;
            if (text.empty()) continue;
            std::string why;
            std::optional<DumpResult> result = result_from_line(options_, text, &why, keep, line);
            if (!result) {
                *error = where() + ": not a survey line: " + why;
                return false;
            }
            *r = std::move(*result);
            return true;
        }
        if (in_->bad()) *error = "cannot read " + name_ + ": " + std::strerror(errno);
        return false;
    }
    const std::string &name() const { return name_; }
    // FILE:LINE of the last line read.
    std::string where() const { return name_ + ":" + std::to_string(number_); }

private:
    const Options &options_;
    std::string name_;
    std::ifstream file_;
    std::istream *in_ = &std::cin;
    std::size_t number_ = 0;
};

struct Part {
    std::unique_ptr<RunReader> reader;
    DumpResult first;  // read ahead, to know what the part is
    std::string first_line;
    bool ahead = true;
    std::string shard;  // "K/N", or empty for a whole run
    long k = 0, n = 1;  // 0/1 for a whole run
    std::size_t taken = 0;
    std::size_t expected(std::size_t size) const
    {
        const auto uk = static_cast<std::size_t>(k), un = static_cast<std::size_t>(n);
        return size / un + (uk < size % un ? 1 : 0);
    }
    std::string what() const { return shard.empty() ? "the run" : "shard " + shard; }
};

// A merge of many shards opens each at once: as many as the system lets.
void allow_open_files()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

}  // namespace

std::string merge_runs(const Options &options, const Inputs &inputs, Keep keep, const Take &take, bool *usage)
{
    // Each part read ahead by one line, which says the run, its size, and
    // the part's shard.
    allow_open_files();
    std::vector<Part> parts;
    std::string error;
    Inputs::Cursor cursor(inputs);
    for (std::string file; cursor.next(&file);) {
        Part part;
        part.reader = std::make_unique<RunReader>(options, file);
        if (!part.reader->open(&error)) return error;
        if (!part.reader->next(keep, &part.first, &part.first_line, &error)) {
            if (!error.empty()) return error;
            continue;  // no line: a shard with no dump, or nothing to say
        }
        if (part.first.position < 0)
            return part.reader->where() +
                   ": a line without its run and position (of an earlier morvane-survey): a merge cannot tell "
                   "whether it is whole; survey again";
        part.shard = part.first.shard;
        if (!part.shard.empty()) parse_shard(part.shard, &part.k, &part.n);  // checked when read
        parts.push_back(std::move(part));
    }
    if (cursor.failed()) return std::string("cannot read ") + inputs.list() + " again";
    if (parts.empty()) return "";
    const Part &one = parts[0];
    const std::string run = one.first.run;
    const auto size = static_cast<std::size_t>(one.first.run_size);
    // A slot for each shard that can hold a line: those past the run's last
    // dump hold none, so that the merge's memory follows the run, not N.
    const auto n = static_cast<std::size_t>(one.n);
    std::vector<const Part *> by_shard(std::min(n, size));
    for (const Part &p : parts)
        if (p.first.run != run || p.first.run_size != one.first.run_size)
            return p.reader->name() + " is of another run than " + one.reader->name() +
                   ": another list of dumps, other options (--key, --max-member-size) or another version";
    for (const Part &p : parts) {
        if (parts.size() > 1 && p.shard.empty())
            return p.reader->name() + " holds a whole run, not a shard: it merges alone, not with " +
                   parts[&p == &one ? 1 : 0].reader->name();
        if (p.n != one.n)
            return p.reader->name() + ": shard " + p.shard + " of a survey in " + std::to_string(p.n) +
                   " shards, not " + std::to_string(one.n);
        if (static_cast<std::size_t>(p.k) >= by_shard.size())
            return p.reader->where() + ": a line of shard " + p.shard + ", which holds no dump of a run of " +
                   plural(size, "dump", "dumps");
        const Part *&slot = by_shard[static_cast<std::size_t>(p.k)];
        if (slot) return "shard " + p.shard + " is both in " + slot->reader->name() + " and in " + p.reader->name();
        slot = &p;
    }
    std::string missing;
    for (std::size_t k = 0; k < by_shard.size(); ++k) {
        Part want;
        want.k = static_cast<long>(k);
        want.n = one.n;
        if (!by_shard[k] && want.expected(size))
            missing.append(missing.empty() ? "" : ", ")
                .append(std::to_string(k) + "/" + std::to_string(one.n) + " (" +
                        plural(want.expected(size), "line", "lines") + ")");
    }
    if (!missing.empty()) return "the merge lacks shard " + missing + ": its summary would be a part's";

    // The lines in the whole run's order: position p is shard p mod N's.
    std::map<std::string, std::string> dumps_by_key;
    for (std::size_t p = 0; p < size; ++p) {
        Part &part = const_cast<Part &>(*by_shard[p % n]);
        DumpResult r;
        std::string line;
        if (part.ahead) {
            r = std::move(part.first);
            line = std::move(part.first_line);
            part.ahead = false;
        } else if (!part.reader->next(keep, &r, &line, &error)) {
            if (!error.empty()) return error;
            const std::size_t want = part.expected(size);
            return part.reader->name() + ": " + part.what() + " lacks " + std::to_string(want - part.taken) + " of its " +
                   plural(want, "line", "lines") + ": a part of it, or cut short";
        }
        const std::string where = part.reader->where();
        if (r.run != run || r.run_size != static_cast<gint64>(size)) return where + ": a line of another run";
        if (r.shard != part.shard)
            return where + ": a line of shard " + (r.shard.empty() ? "none" : r.shard) + " among those of " + part.what();
        const auto at = static_cast<std::size_t>(r.position);
        if (at < p)
            return where + ": the line at position " + std::to_string(at) + " again, where " + std::to_string(p) +
                   " was due: each line once, in the run's order";
        if (at > p)
            return where + ": the line at position " + std::to_string(at) + " where " + std::to_string(p) +
                   " was due: " + part.what() + " lacks " +
                   plural((at - p) / n, "line", "lines") + " before it";
        const auto [known, fresh] = dumps_by_key.insert({r.key, r.dump});
        if (!fresh) {
            *usage = true;
            return quoted_text(known->second) + " and " + quoted_text(r.dump) + " are both the device " +
                   quoted_text(r.key) + " in the runs merged; merge each once, or --key=path";
        }
        ++part.taken;
        take(line, std::move(r));
    }
    for (Part &part : parts) {
        DumpResult r;
        std::string line;
        if (part.reader->next(keep, &r, &line, &error))
            return part.reader->where() +
                   (r.run != run || r.run_size != static_cast<gint64>(size)
                        ? std::string(": a line of another run")
                        : ": the line at position " + std::to_string(r.position) + " again, after the " +
                              plural(part.expected(size), "line", "lines") + " of " + part.what() +
                              ": each line once, in the run's order");
        if (!error.empty()) return error;
    }
    return "";
}

}  // namespace morvane::survey
