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
#include <ctime>
#include <memory>
#include <set>

namespace morvane::survey {

using namespace report;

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

namespace {

// "68 bytes, modified 2027-01-02 02:35:51 UTC", or that it has none.
std::string file_text(const DumpFile &f)
{
    if (f.size < 0) return "no prior file";
    char when[64] = "?";
    const auto t = static_cast<time_t>(f.mtime);
    struct tm tm;
    if (gmtime_r(&t, &tm)) std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", &tm);
    return plural(static_cast<std::size_t>(f.size), "byte", "bytes") + ", modified " + when;
}

}  // namespace

std::string read_lines(const Options &options, const Inputs &inputs, Keep keep, const Take &take, bool *usage,
                       Purpose purpose)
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
            // No run has no line, and a shard that surveyed no dump has
            // nothing to give: taken in silence, an empty file would pass
            // for a fleet that nobody surveyed.
            return file + " holds no line: no run is empty" +
                   (purpose == Purpose::merge ? "; leave out a shard that surveyed no dump" : "");
        }
        part.shard = part.first.shard;
        if (!part.shard.empty()) parse_shard(part.shard, &part.k, &part.n);  // checked when read
        if (purpose == Purpose::baseline && !part.shard.empty()) {
            *usage = true;
            return file + " is shard " + part.shard + " of a run, not a whole run: a baseline is a whole run or a " +
                   "whole merge; merge the shards (--merge ... --jsonl FILE), then compare with that";
        }
        if (part.first.position < 0) {
            if (purpose == Purpose::merge)
                return part.reader->where() +
                       ": a line without its run and position (of an earlier morvane-survey): a merge cannot tell "
                       "whether it is whole; survey again";
            // A baseline of a survey before lines said their place: each
            // device once is all it can prove.
            std::set<std::string> keys;
            DumpResult r = std::move(part.first);
            std::string line = std::move(part.first_line);
            do {
                if (r.position >= 0)
                    return part.reader->where() + ": a line with its run and position among lines of an earlier "
                                                  "survey without them: lines of two runs";
                if (!keys.insert(r.key).second)
                    return part.reader->where() + ": the device " + quoted_text(r.key) + " again: lines of two runs";
                take(line, std::move(r));
            } while (part.reader->next(keep, &r, &line, &error));
            return error;
        }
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
    // Shards of one list, options and version whose runs still differ saw
    // other dumps: the files their lines hold name one.
    bool other_dumps = false;
    for (const Part &p : parts) {
        if (parts.size() > 1 && !p.first.files)
            return p.reader->where() +
                   ": a line of an earlier morvane-survey, whose run does not hold its dumps' sizes and times: a "
                   "merge cannot tell whether its shards saw the same dumps; survey the shards again";
        if (p.first.run != run || p.first.run_size != one.first.run_size) {
            if (p.first.run_size != one.first.run_size || parts.size() < 2)
                return p.reader->name() + " is of another run than " + one.reader->name() +
                       ": another list of dumps, other options (--key, --max-member-size) or another version";
            other_dumps = true;
        }
    }
    auto another_run = [&](const Part &p) {
        return p.reader->name() + " is of another run than " + one.reader->name() +
               ": another list of dumps, other options (--key, --max-member-size), another version, or dumps that "
               "changed between the shards' runs";
    };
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

    // Each dump's file as the first shard to hold it saw it, and its name
    // once its own line is read, to name a dump that shards saw otherwise.
    struct Seen {
        DumpFile file;
        const Part *by = nullptr;
        std::string name;
    };
    std::vector<Seen> seen(other_dumps ? size : 0);
    std::optional<std::size_t> differs;  // the first position two shards saw otherwise
    const Part *differs_by = nullptr;
    DumpFile differs_file;
    auto other_dump = [&]() {
        const Seen &s = seen[*differs];
        return differs_by->reader->name() + " and " + s.by->reader->name() + " are of runs over other dumps: " +
               quoted_text(s.name) + ": " + differs_by->reader->name() + " (" + differs_by->what() + ") saw " +
               file_text(differs_file) + ", " + s.by->reader->name() + " (" + s.by->what() + ") " +
               file_text(s.file) +
               "; a dump changed between the shards' runs, or they surveyed other fleets: survey every shard again "
               "over the same dumps";
    };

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
        if (other_dumps) {
            if (!r.files || r.run_size != static_cast<gint64>(size)) return another_run(part);
            const auto [from, to] = files_held(p, n, size);
            for (std::size_t q = from; q < to && q - from < r.files->size(); ++q) {
                Seen &s = seen[q];
                const DumpFile &f = (*r.files)[q - from];
                if (!s.by) {
                    s.file = f;
                    s.by = &part;
                } else if (!(s.file == f) && !differs) {
                    differs = q;
                    differs_by = &part;
                    differs_file = f;
                }
            }
            seen[p].name = r.dump;
            if (differs && *differs <= p) return other_dump();
        } else if (r.run != run || r.run_size != static_cast<gint64>(size)) {
            return where + ": a line of another run";
        }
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
            if (other_dumps) return another_run(part);
            *usage = purpose == Purpose::merge;
            return quoted_text(known->second) + " and " + quoted_text(r.dump) + " are both the device " +
                   quoted_text(r.key) + (purpose == Purpose::merge ? " in the runs merged; merge each once, or --key=path"
                                                                   : " in " + part.reader->name());
        }
        ++part.taken;
        take(line, std::move(r));
    }
    if (other_dumps) return differs ? other_dump() : another_run(parts.back());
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
