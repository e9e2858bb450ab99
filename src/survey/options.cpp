// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The survey's options: its table for GLib's parser, and each value checked
// and set once into the one Options value the run is given.

#include "options.h"

#include "front_end.h"
#include "glib_ptr.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>

namespace morvane::survey {

using namespace report;

namespace {

// Turns the command line into a filled Options value, and holds the compact store of dump files'
// sizes and times. read_options lets GLib's parser fill plain C locals, takes ownership of their
// strings, then checks each value before it reaches Options; a returned status ends the run, and
// nothing returned means go on. parse_shard reads the K/N form both here and for merge_runs.
// DumpFiles packs its entries into one byte string as differences, with a mark at intervals, so
// that Reader can walk them in order and operator[] can start near an index.
constexpr char summary_help[] =
    "Surveys what morvane would do to each DUMP: a prior root, an /etc or\n"
    "/etc/dynamic directory, a prior file (or SERIAL.conf.gz), or an archive\n"
    "(tar, plain or compressed, zip, cpio) of one, read in memory. Each dump's\n"
    "result is the preview's JSON report; stdout gets a summary of them all,\n"
    "whose first line is the verdict. Dumps are known by their device's name\n"
    "(--key) across runs.";
// The rules told here are kept by code elsewhere, so a change must be made in both: read_options
// refuses changed, gone and new-loss without --baseline, and survey_fleet returns 3 when the gate
// does not pass.
constexpr char description_help[] =
    " Here loss also takes a dump that does not\n"
    "load. A dump that cannot be judged, one that cannot be read or whose prior\n"
    "files lie where no layout looks, matches loss and warning and each of\n"
    "their kinds: what it would lose is unknown. LIST also takes the statuses\n"
    "does-not-load, prior-error and nothing-to-migrate; and, with --baseline,\n"
    "'changed' (any change since it), 'gone' (a device of it missing) and\n"
    "'new-loss' (a loss it did not have, known by its kind, concern, profile,\n"
    "key and size: a new one, one in another profile, a larger cut, another key\n"
    "refused; a dump that no longer loads, that migrated and has nothing to\n"
    "migrate or cannot be judged, a new device with a loss; a loss that was\n"
    "fixed is none). The gate counts the dumps that match any word, and the\n"
    "summary names those of each.\n"
    "\n"
    "A merge takes the shards of one run, in any order, or the whole run, and\n"
    "refuses anything less or else: an empty input, another run, shards over\n"
    "other dumps (a dump's size and time differ), a shard cut short or missing,\n"
    "a line given twice. A baseline is one whole run, read alike. A shard\n"
    "compares with no baseline: merge the shards,\n"
    "then compare the merge.\n"
    "\n"
    "Outputs are written where their names lead, through links: a regular file\n"
    "is written beside it and put in place only when the run succeeds, and a\n"
    "link stays a link; a pipe, a terminal or /dev/stdout is written as it is.\n"
    "An output that is a file the run reads (a dump, a name inside a directory\n"
    "dump, the list, standard input as the list, the baseline, a merge input),\n"
    "or the same file as another output is a usage error; so is any option that\n"
    "takes a value given twice (--fail-on too: one LIST holds every word).\n"
    "\n"
    "Exit status: 0 surveyed; 1 the survey could not run (a dump that does not\n"
    "exist, an output that cannot be written, an input list or run that cannot\n"
    "be read, a merge that is not whole); 2 a usage error (no dump given, among\n"
    "others); 3 a dump or change matched --fail-on.";

// A file option's name, taken from GLib's parser.
std::optional<std::string> file_name(gchar *value)
{
    // Owned from here on, so the parser's string is freed on both returns. Null means the option
    // was not given; an empty name is still a name and comes back as an empty string.
    const GCharPtr owned(value);
    if (!owned) return std::nullopt;
    return std::string(owned.get());
}

// Bounds both a given --jobs and the core count used in its place.
constexpr gint max_jobs = 1024;

}  // namespace

namespace {

// Signed numbers as varints, small ones of either sign in few bytes; in
// unsigned arithmetic, which wraps, so that any difference reads back.
void put_varint(std::vector<unsigned char> *bytes, std::uint64_t v)
{
    // Seven bits a byte, lowest first, with the high bit set on all but the last: 300 becomes AC
    // 02. The cast drops the bits above the byte, which later turns write.
    for (; v >= 0x80; v >>= 7) bytes->push_back(static_cast<unsigned char>(v | 0x80));
    bytes->push_back(static_cast<unsigned char>(v));
}
// The sign moves to the lowest bit, so 0, -1, 1, -2 become 0, 1, 2, 3; without it a small negative
// difference would take ten bytes.
std::uint64_t zigzag(std::uint64_t v) { return (v << 1) ^ (0 - (v >> 63)); }
std::uint64_t unzigzag(std::uint64_t v) { return (v >> 1) ^ (0 - (v & 1)); }

}  // namespace

// Appends a file as its size, then its time less the previous file's time. Reader::next must read
// the two in this same order.
void DumpFiles::push_back(const DumpFile &file)
{
    // Taken before the file's bytes are added: the mark holds where they start and the time their
    // difference counts from, which is all a Reader needs to begin here.
    if (count_ % stride == 0) marks_.push_back({bytes_.size(), last_mtime_});
    put_varint(&bytes_, zigzag(static_cast<std::uint64_t>(file.size)));
    put_varint(&bytes_, zigzag(static_cast<std::uint64_t>(file.mtime) - static_cast<std::uint64_t>(last_mtime_)));
    last_mtime_ = file.mtime;
    ++count_;
}

// Decodes one file and moves on. The reader carries the running time, so files can only be read in
// sequence from a mark. It does not know where the bytes end: the caller must stop at the last
// file.
DumpFile DumpFiles::Reader::next()
{
    auto varint = [this] {
        std::uint64_t v = 0;
        for (int shift = 0;; shift += 7) {
            const unsigned char b = files->bytes_[offset++];
            v |= std::uint64_t(b & 0x7f) << shift;
            if (!(b & 0x80)) return v;
        }
    };
    DumpFile file;
    file.size = static_cast<gint64>(unzigzag(varint()));
    mtime = static_cast<gint64>(static_cast<std::uint64_t>(mtime) + unzigzag(varint()));
    file.mtime = mtime;
    return file;
}

// Starts at the nearest mark at or before index and decodes up to it, fewer than stride files
// skipped. With a stride of 4, index 6 would start at mark 1, skip files 4 and 5 and return the
// next. The index must be below the number of files stored.
DumpFile DumpFiles::operator[](std::size_t index) const
{
    const Mark &mark = marks_[index / stride];
    Reader reader{this, mark.offset, mark.mtime};
    for (std::size_t i = index - index % stride; i < index; ++i) reader.next();
    return reader.next();
}

// True for K/N with K below N and N from 1 to max_shards: 3/8 passes, 8/8 and 1/2/3 do not. On
// false, k and n may already have been overwritten.
bool parse_shard(const std::string &text, long *k, long *n)
{
    // Digits alone, and few enough of them that no count overflows: a sign,
    // a space or a number too large for its type is no shard.
    const std::size_t slash = text.find('/');
    auto number = [&](std::size_t from, std::size_t to, long *value) {
        // Nine digits reach at most 999999999, which fits a long even where it has 32 bits.
        if (from == to || to - from > 9) return false;
        *value = 0;
        for (std::size_t i = from; i < to; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            *value = *value * 10 + (text[i] - '0');
        }
        return true;
    };
    // The slash is tested first, because the calls after it use its position.
    return slash != std::string::npos && number(0, slash, k) && number(slash + 1, text.size(), n) && *n >= 1 &&
           *n <= static_cast<long>(max_shards) && *k < *n;
}

// Returns the exit status to end with, or nothing when the run should go on with o filled in.
std::optional<int> read_options(int argc, char **argv, Options *o)
{
    const char *self = o->self = argc > 0 && argv[0] ? argv[0] : "morvane-survey";
    // What GLib's parser fills in, each value once (parse_command_line),
    // then checked below into o.
    gchar *shard = nullptr, *key = nullptr, *from = nullptr, *from0 = nullptr, *jsonl = nullptr, *csv = nullptr,
          *html = nullptr, *baseline = nullptr;
    // Also tells below that --jobs was not given.
    gint jobs = -1;  // every core
    // Starts from the default in o, so an absent option writes the same value back; signed, so
    // that a negative one can be seen and refused.
    gint64 max_member = static_cast<gint64>(o->max_member_size);
    gboolean json = FALSE, merge = FALSE;
    // The table holds the addresses of the locals above, which the parser writes through.
    const GOptionEntry entries[] = {
        {"from", 0, 0, G_OPTION_ARG_FILENAME, &from,
         "Read more dumps from FILE, one a line (- for stdin)", "FILE"},
        {"from0", 0, 0, G_OPTION_ARG_FILENAME, &from0,
         "Read more dumps from FILE, each ended by NUL (find -print0)", "FILE"},
        {"jobs", 'j', 0, G_OPTION_ARG_INT, &jobs, "Survey N dumps at once (default: every core)", "N"},
        {"jsonl", 0, 0, G_OPTION_ARG_FILENAME, &jsonl,
         "Write each dump's report to FILE, one a line", "FILE"},
        {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print the summary as a JSON document", nullptr},
        {"csv", 0, 0, G_OPTION_ARG_FILENAME, &csv,
         "Write a row for each dump to FILE, as CSV", "FILE"},
        {"html", 0, 0, G_OPTION_ARG_FILENAME, &html,
         "Write a self-contained page to FILE", "FILE"},
        {"baseline", 0, 0, G_OPTION_ARG_FILENAME, &baseline,
         "Compare with an earlier run's --jsonl", "OLD.jsonl"},
        {"shard", 0, 0, G_OPTION_ARG_STRING, &shard,
         "Survey only the dumps at positions K modulo N", "K/N"},
        {"merge", 0, 0, G_OPTION_ARG_NONE, &merge,
         "Take the arguments as the --jsonl files of one run", nullptr},
        {"key", 0, 0, G_OPTION_ARG_STRING, &key, "Know a dump by its name (default) or by its path as given",
         "name|path"},
        {"max-member-size", 0, 0, G_OPTION_ARG_INT64, &max_member, "Largest prior file read from an archive (bytes)",
         "BYTES"},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    CommandLine cl{self, "morvane-survey", "DUMP...", summary_help, description_help, 1,
                   "Exit with 3 when a finding or change matches LIST", gate_words};
    // Not returned at once: the strings the parser set are first given owners below, so that an
    // early end frees them too.
    const std::optional<int> ended = parse_command_line(&cl, entries, &argc, &argv);
    GCharPtr shard_text(shard), key_text(key);
    o->from = file_name(from);
    const std::optional<std::string> nul_list = file_name(from0);
    o->jsonl = file_name(jsonl);
    o->csv = file_name(csv);
    o->html = file_name(html);
    o->baseline = file_name(baseline);
    if (ended) return ended;
    // A run's dumps are its operands, then the names of one list.
    if (o->from && nul_list) return usage_error(self, "--from and --from0 both give a list of dumps: give one");
    // From here on both list options are one, and only from_nul tells which byte ends a name.
    if (nul_list) {
        o->from = nul_list;
        o->from_nul = true;
    }
    o->json = json;
    o->merge = merge;

    // Must come before the cast to an unsigned size, which would turn -1 into an enormous limit.
    if (max_member < 0) return usage_error(self, "--max-member-size must not be negative");
    if (key_text) {
        if (std::strcmp(key_text.get(), "path") == 0)
            o->key_is_path = true;
        else if (std::strcmp(key_text.get(), "name") != 0)
            return usage_error(self, "--key takes name or path");
    }
    o->max_member_size = static_cast<std::size_t>(max_member);
    if (cl.fail_on) {
        std::string bad;
        // An empty LIST is refused before parse_gate sees it, with bad left empty.
        if (!*cl.fail_on || !parse_gate(cl.fail_on, &o->gate, &bad))
            return fail_on_error(cl, "kind, severity or status", bad);
        // These words match only against an earlier run. The message names one of them, in the
        // order changed, new-loss, gone.
        if ((o->gate.changed || o->gate.new_loss || o->gate.gone) && !o->baseline)
            return usage_error(self, std::string("--fail-on=") +
                                         (o->gate.changed ? "changed" : o->gate.new_loss ? "new-loss" : "gone") +
                                         " needs --baseline");
    }
    if (shard_text) {
        long k = 0, n = 1;
        if (!parse_shard(shard_text.get(), &k, &n))
            return usage_error(self, "--shard takes K/N with 0 <= K < N <= " + std::to_string(max_shards));
        o->shard_k = static_cast<std::size_t>(k);
        o->shard_n = static_cast<std::size_t>(n);
        // Written again from the numbers, so that 03/08 and 3/8 give one text; merge_runs compares
        // shards by their text.
        o->shard = std::to_string(k) + "/" + std::to_string(n);
        // A shard's own comparison would call every device of the other
        // shards gone; the whole run's, made from the shards merged, does
        // not.
        if (o->baseline)
            return usage_error(self, "--shard compares no baseline: merge the shards, then compare them "
                                     "(--merge SHARD.jsonl... --baseline " +
                                         *o->baseline + ")");
    }
    if (jobs != -1 && (jobs < 1 || jobs > max_jobs))
        return usage_error(self, "--jobs takes 1 to " + std::to_string(max_jobs));
    // hardware_concurrency may return 0 when the count is unknown, which the clamp makes 1.
    o->jobs = jobs != -1 ? static_cast<unsigned>(jobs)
                         : std::clamp(std::thread::hardware_concurrency(), 1u, unsigned(max_jobs));

    // What GLib leaves in argv: the program, perhaps "--", then the operands.
    int first = 1;
    // Only a leading "--" is dropped; a later one stays an operand.
    if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
    // Having no operand is no error here, as a list may name the dumps; check_inputs refuses a run
    // with neither.
    for (int i = first; i < argc; ++i) o->operands.push_back(argv[i]);
    return std::nullopt;
}

}  // namespace morvane::survey
