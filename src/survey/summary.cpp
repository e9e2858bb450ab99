// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The fleet in counts: statuses, finding kinds and groups, what is lost,
// the gate, and the verdict that a release is decided from.

#include "summary.h"
#include "compare.h"

#include "glib_ptr.h"

#include <json-glib/json-glib.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <sstream>

namespace morvane::survey {

using namespace report;

namespace {

// The bound on Group::examples. examples_text compares the group's dump count with the number of
// keys kept, so a group of four dumps shows three keys and then an ellipsis.
constexpr std::size_t examples_kept = 3;


// The dump's key as one member of a set: the first 16 bytes of its SHA-256.
DumpSet set_of(const std::string &key)
{
    // The digest is cut into two 64-bit halves, high byte first: bytes 0 to 7 go to sum[0] and
    // bytes 8 to 15 to sum[1]. The remaining 16 bytes are not used. add_to adds these halves into
    // each group the dump belongs to.
    GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA256);
    g_checksum_update(sum, reinterpret_cast<const guchar *>(key.data()), static_cast<gssize>(key.size()));
    guint8 bytes[32];
    // GLib reads size as the room in bytes before it writes the digest's length back, so it must
    // be set before the call.
    gsize size = sizeof bytes;
    g_checksum_get_digest(sum, bytes, &size);
    g_checksum_free(sum);
    DumpSet set;
    for (std::size_t half = 0; half < 2; ++half)
        for (std::size_t i = 0; i < 8; ++i) set.sum[half] = set.sum[half] << 8 | bytes[half * 8 + i];
    return set;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The smallest, lower median and largest of a counted set of numbers. It stays all zero for an
// empty set, so callers test for emptiness first, or a spread of nothing would look like a real
// zero.
struct Spread {
    gint64 min = 0, median = 0, max = 0;
};

// Works on a histogram of value to count, whose map order already sorts the values, so no list of
// single values is built. For {2: 2, 9: 2} the total is 4 and the wanted index is 1; after the
// first entry seen is 2, which is above 1, so the median is 2 and not the mean of 2 and 9.
Spread spread_of(const std::map<gint64, std::size_t> &counts)
{
    Spread sp;
    if (counts.empty()) return sp;
    sp.min = counts.begin()->first;
    sp.max = counts.rbegin()->first;
    std::size_t total = 0;
    for (const auto &[value, n] : counts) total += n;
    // The lower median, as the sorted values' element (total - 1) / 2.
    std::size_t seen = 0;
    for (const auto &[value, n] : counts) {
        seen += n;
        if (seen > (total - 1) / 2) {
            sp.median = value;
            break;
        }
    }
    return sp;
}

// A percentage with one decimal: 1 of 3 gives "33.3%". A whole of zero gives "0.0%" instead of a
// division by zero.
std::string share(std::size_t part, std::size_t whole)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", whole ? 100.0 * double(part) / double(whole) : 0.0);
    return text;
}


// The sort key that puts the most severe kinds first in folded_groups: a lower number comes
// earlier, and a name that is no kind goes last with 3.
int rank(const std::string &kind)
{
    const std::optional<Kind> k = kind_named(kind);
    if (!k) return 3;
    switch (severity_of(*k)) {
    case Severity::loss: return 0;
    case Severity::warning: return 1;
    case Severity::info: return 2;
    }
    return 3;
}

}  // namespace

// Counts the dump in any case, but names only the failing_named smallest keys, so the list comes
// out the same for distinct keys in whatever order they arrive. keep_all must be set before the
// first call, since a key that is not kept cannot be recovered later.
void add_failing(Failing *f, const std::string &key, std::string reason)
{
    ++f->count;
    if (f->keep_all) f->all.push_back(key);
    // With a full list, a key that is not below the largest one kept would be inserted only to be
    // dropped again. The size test comes first, so back() is not reached on an empty list.
    if (f->first.size() == failing_named && !(key < f->first.back().first)) return;
    std::pair<std::string, std::string> named{key, std::move(reason)};
    // Inserting at the lower bound keeps the list sorted by key, then by reason. It may hold one
    // entry too many until the next line drops the largest.
    f->first.insert(std::lower_bound(f->first.begin(), f->first.end(), named), std::move(named));
    if (f->first.size() > failing_named) f->first.pop_back();
}

// Each key brings its own leading space, so callers write a colon directly before this text. With
// a count of 12 and ten keys kept, it ends in " and 2 more".
std::string failing_text(const Failing &f)
{
    std::string text;
    for (const auto &[key, reason] : f.first) text.append(" ").append(quoted_text(key));
    if (f.count > f.first.size()) text += " and " + std::to_string(f.count - f.first.size()) + " more";
    return text;
}

// A key already present is skipped, because a dump with several findings in one group must not
// fill the examples alone. With b, d and f kept, c goes in before d and f is dropped; g would go
// in last and be dropped at once.
void keep_example(Group *g, const std::string &key)
{
    auto at = std::lower_bound(g->examples.begin(), g->examples.end(), key);
    if (at != g->examples.end() && *at == key) return;
    g->examples.insert(at, key);
    if (g->examples.size() > examples_kept) g->examples.pop_back();
}

// Only exactly 1 takes the singular, so zero reads as "0 dumps".
std::string plural(std::size_t n, const char *one, const char *many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string group_text(const Group &g) { return plural(g.dumps, "dump", "dumps") + " " + examples_text(g); }

// The ellipsis depends on the dumps counted, not on a flag, so it appears as soon as the group has
// more dumps than keys kept.
std::string examples_text(const Group &g)
{
    std::string text = "(";
    for (std::size_t i = 0; i < g.examples.size(); ++i) text.append(i ? ", " : "").append(quoted_text(g.examples[i]));
    return text.append(g.dumps > g.examples.size() ? ", ...)" : ")");
}

// Here dumps is the size of the one set of dumps that the concerns share, not a sum over them. For
// a single dump the number is left out: "each in the same dump".
std::string fold_text(const KindGroups &kg, const GroupLine &l)
{
    return std::to_string(l.concerns.size()) + " " + concern_word(kg.kind, true) + ", each in the same " +
           (l.group->dumps == 1 ? std::string("dump") : plural(l.group->dumps, "dump", "dumps"));
}

// Uses find, so a name that was not counted gives 0 and the map gains no entry.
std::size_t count_in(const std::map<std::string, std::size_t> &counts, const char *name)
{
    const auto it = counts.find(name);
    return it == counts.end() ? 0 : it->second;
}

// Counts UTF-8 characters, not bytes, so a cut does not fall inside a character. A line of 101
// characters at limit 100 keeps 99 and gains the ellipsis, which makes 100 again. The limit must
// be at least 1, because limit - 1 is the offset to cut at.
std::string cut_line(const std::string &line, std::size_t limit)
{
    const glong length = g_utf8_strlen(line.c_str(), static_cast<gssize>(line.size()));
    if (length <= static_cast<glong>(limit)) return line;
    const char *end = g_utf8_offset_to_pointer(line.c_str(), static_cast<glong>(limit) - 1);
    return std::string(line.c_str(), end) + "\u2026";
}

std::string reason_of(const DumpResult &r)
{
    // An error text that is set wins over the status. The cases below therefore only see results
    // without one.
    if (!r.error.empty() || r.status == "migrates") return r.error;
    if (r.status == "nothing-to-migrate") {
        // What it holds instead: a loop, or a layout morvane does not know.
        // From the concerns, which every run keeps, so that a run with a
        // page and one without say the same.
        for (const auto &[kind, concern] : r.concerns) {
            // The first of these two kinds in the order of r.concerns decides. With neither
            // present the dump is described as having no prior file.
            if (kind == "unknown-layout") return "no layout morvane knows: " + concern;
            if (kind == "link-loop") return "a link loop at " + concern;
        }
        return "no prior file in any layout";
    }
    // With no error text to show, the status word itself is the reason.
    return r.status;
}

// Compares runs of digits as numbers and everything else byte by byte. For "Auto 2" and "Auto 10"
// the text up to the digits is equal, then the runs have lengths 1 and 2, so "Auto 2" comes first.
// It is the order for std::sort in folded_groups, so it has to remain a strict ordering in which
// no string comes before itself.
bool natural_less(std::string_view a, std::string_view b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (is_digit(a[i]) && is_digit(b[j])) {
            std::size_t i_end = i, j_end = j;
            while (i_end < a.size() && is_digit(a[i_end])) ++i_end;
            while (j_end < b.size() && is_digit(b[j_end])) ++j_end;
            // Leading zeros say nothing of the number.
            std::size_t i_from = i, j_from = j;
            while (i_from + 1 < i_end && a[i_from] == '0') ++i_from;
            while (j_from + 1 < j_end && b[j_from] == '0') ++j_from;
            // Without leading zeros, the longer run is the larger number. The digits are not
            // converted to an integer, so a run of any length cannot overflow. The loops above
            // leave at least one digit, so "000" is compared as "0".
            if (i_end - i_from != j_end - j_from) return i_end - i_from < j_end - j_from;
            // Runs of equal length compare as numbers in the same way as they compare as text.
            if (const int c = a.substr(i_from, i_end - i_from).compare(b.substr(j_from, j_end - j_from)); c != 0)
                return c < 0;
            // The numbers are equal, but their runs may differ in length through leading zeros, so
            // from here i and j can be at different positions.
            i = i_end;
            j = j_end;
        } else {
            // The unsigned comparison keeps bytes of 0x80 and above after ASCII, whether or not
            // char is signed on the platform.
            if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
            ++i;
            ++j;
        }
    }
    // One string is used up here. The rests are compared, not the full lengths, because leading
    // zeros may have made one string longer without changing its value.
    if (a.size() - i != b.size() - j) return a.size() - i < b.size() - j;
    // "Auto 02" and "Auto 2" are the same number: their bytes decide.
    return a < b;
}

// Counts concerns, not lines: with 12 lines whose last two hold 1 and 5 concerns, the result is 6.
// It is 0 when there are no more than lines_shown lines. The lines must already be in their final
// order.
std::size_t KindGroups::more() const
{
    std::size_t n = 0;
    for (std::size_t i = lines_shown; i < lines.size(); ++i) n += lines[i].concerns.size();
    return n;
}

// Builds one KindGroups for each kind that some dump has, sorts them, then folds the groups of
// each kind into lines. The result points into s.common for both the concerns and the groups, so
// the Summary must outlive it and must not lose entries meanwhile.
std::vector<KindGroups> folded_groups(const Summary &s)
{
    std::vector<KindGroups> kinds;
    for (std::size_t k = 0; k < kind_count; ++k) {
        KindGroups kg;
        kg.kind = static_cast<Kind>(k);
        kg.dumps = count_in(s.by_kind, kind_name(kg.kind));
        kg.findings = s.findings[k];
        if (kg.dumps) kinds.push_back(std::move(kg));
    }
    // The stable sort leaves kinds of equal severity and equal dump count in the order of the
    // enum, so the output does not vary between runs.
    std::stable_sort(kinds.begin(), kinds.end(), [](const KindGroups &a, const KindGroups &b) {
        const int ra = rank(kind_name(a.kind)), rb = rank(kind_name(b.kind));
        return ra != rb ? ra < rb : a.dumps > b.dumps;
    });
    for (KindGroups &kg : kinds) {
        const std::string kind = kind_name(kg.kind);
        // The concerns of one kind stand together in the map, by concern.
        for (auto it = s.common.lower_bound({kind, ""}); it != s.common.end() && it->first.first == kind; ++it) {
            ++kg.groups;
            const Group &g = it->second;
            // Two concerns share a line when their groups have the same dump count and the same
            // digest. The line keeps the first group found as its representative, which gives the
            // count and the examples shown for all its concerns.
            auto line = std::find_if(kg.lines.begin(), kg.lines.end(), [&g](const GroupLine &l) {
                return l.group->dumps == g.dumps && l.group->set == g.set;
            });
            if (line == kg.lines.end()) line = kg.lines.insert(kg.lines.end(), GroupLine{{}, &g});
            line->concerns.push_back(&it->first.second);
        }
        // This sort must come before that of the lines, which breaks ties by concerns[0] and needs
        // it to be the first in natural order. Each line holds at least one concern, as it is
        // filled as soon as it is made.
        for (GroupLine &l : kg.lines)
            std::sort(l.concerns.begin(), l.concerns.end(),
                      [](const std::string *a, const std::string *b) { return natural_less(*a, *b); });
        std::sort(kg.lines.begin(), kg.lines.end(), [](const GroupLine &a, const GroupLine &b) {
            if (a.group->dumps != b.group->dumps) return a.group->dumps > b.group->dumps;
            return natural_less(*a.concerns[0], *b.concerns[0]);
        });
    }
    return kinds;
}

// Takes one result into all counts. Call it once for each dump: a second call with the same result
// would count it again and change the digest of its groups.
void add_to(Summary *s, const DumpResult &r)
{
    ++s->dumps;
    ++s->by_status[r.status];
    // The key is hashed once for all the dump's concerns, and not at all when it has none.
    const DumpSet one = r.concerns.empty() ? DumpSet{} : set_of(r.key);
    for (const auto &[kind, text] : r.concerns) {
        Group &g = s->common[{kind, text}];
        ++g.dumps;
        keep_example(&g, r.key);
        // Unsigned addition wraps and does not depend on order, so groups of the same dumps reach
        // the same sums however the results arrive.
        g.set.sum[0] += one.sum[0];
        g.set.sum[1] += one.sum[1];
    }
    for (std::size_t k = 0; k < kind_count; ++k) {
        // by_kind grows by one for a dump with the kind, findings by the number of its findings. A
        // dump with five cut fields adds 1 to the first and 5 to the second.
        if (r.counts[k]) ++s->by_kind[kind_name(static_cast<Kind>(k))];
        s->findings[k] += r.counts[k];
    }
    if (r.status == "migrates") ++s->profiles[r.profiles];
    // Losing data is judged apart from the status, while the two lists below follow the status and
    // also store a reason.
    if (r.losses()) add_failing(&s->losing, r.key);
    if (r.status == "does-not-load") add_failing(&s->not_loading, r.key, reason_of(r));
    if (r.status == "prior-error") add_failing(&s->unreadable, r.key, reason_of(r));
}

// Splits the list at commas and turns each part into a GateWord. It appends to the gate and sets
// flags without clearing them, so it expects a new Gate. On false, bad holds the refused word and
// the gate is left partly filled.
bool parse_gate(const std::string &list, Gate *gate, std::string *bad)
{
    gate->list = list;
    std::size_t start = 0;
    // The test takes in start == size, so a trailing comma yields one more, empty word, which is
    // refused. For "changed,new-loss" the words start at 0 and 8; then start becomes 17, past the
    // size of 16, and the loop ends.
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        GateWord w;
        w.word = list.substr(start, comma - start);
        start = comma + 1;
        if (w.word == "changed") {
            w.on = GateWord::On::changed;
            gate->changed = true;
        } else if (w.word == "new-loss") {
            w.on = GateWord::On::new_loss;
            gate->new_loss = true;
        } else if (w.word == "does-not-load" || w.word == "prior-error" || w.word == "nothing-to-migrate") {
            w.status = w.word;
        } else {
            // "loss" is also read by parse_fail_on like the other words. The flag only adds the
            // dumps that do not load, which word_matches handles apart from the kinds.
            w.loss = w.word == "loss";
            if (w.word.empty() || !parse_fail_on(w.word, w.kinds, bad)) {
                *bad = w.word;
                return false;
            }
        }
        // A repeated word is dropped, since each word has one entry in the results and a second
        // would list the same dumps twice.
        if (std::none_of(gate->words.begin(), gate->words.end(), [&](const GateWord &o) { return o.word == w.word; }))
            gate->words.push_back(std::move(w));
    }
    return true;
}

// A dump that does not load loses all its profiles, so "loss" takes it in.
// One that cannot be judged (it cannot be read, or no layout holds its
// prior file) may lose anything: every loss and warning kind takes it in.
bool word_matches(const GateWord &w, const DumpResult &r)
{
    // Words on changes need a baseline and cannot be judged from one result; gate_finish fills
    // them.
    if (w.on != GateWord::On::outcome) return false;
    // A status word names no kinds, so its answer is final here.
    if (!w.status.empty()) return r.status == w.status;
    if (w.loss && r.status == "does-not-load") return true;
    // An unjudged dump does not match a word that names only info kinds unless it has such
    // findings.
    const bool unjudged = r.unjudged();
    for (std::size_t k = 0; k < kind_count; ++k)
        if (w.kinds[k] && (r.counts[k] || (unjudged && severity_of(static_cast<Kind>(k)) != Severity::info)))
            return true;
    return false;
}

// Makes one entry for each gate word in the same order. gate_take and gate_finish use one index
// for both lists, so the order must not change between the calls.
GateResult gate_start(const Gate &gate, bool keep_all)
{
    GateResult g;
    g.list = gate.list;
    for (const GateWord &w : gate.words) {
        Failing f;
        f.keep_all = keep_all;
        g.words.push_back({w.word, std::move(f)});
    }
    return g;
}

// The dump is listed under every outcome word it matches but counts once in dumps_matching. With
// words on changes and a comparison, that total is provisional until gate_finish.
void gate_take(const Gate &gate, const DumpResult &r, GateResult *g)
{
    bool matched = false;
    for (std::size_t i = 0; i < gate.words.size(); ++i)
        if (word_matches(gate.words[i], r)) {
            add_failing(&g->words[i].second, r.key);
            matched = true;
        }
    if (matched) ++g->dumps_matching;
    g->passes = g->dumps_matching == 0;
}

// Call this after the last gate_take. Without a comparison or a word on changes, the running total
// stands and only the key lists are sorted.
void gate_finish(const Gate &gate, const Comparison *c, const std::vector<DumpResult> &results, GateResult *g)
{
    if (c && (gate.changed || gate.new_loss)) {
        // A dump counts once, whichever words it matches; a gone one is
        // among the changed keys only.
        std::set<std::string> changed, new_loss;
        for (std::size_t i = 0; i < gate.words.size(); ++i) {
            const std::vector<std::string> *keys = gate.words[i].on == GateWord::On::changed    ? &c->changed_keys
                                                   : gate.words[i].on == GateWord::On::new_loss ? &c->new_loss_keys
                                                                                                : nullptr;
            if (!keys) continue;
            for (const std::string &key : *keys) add_failing(&g->words[i].second, key);
            (gate.words[i].on == GateWord::On::changed ? changed : new_loss).insert(keys->begin(), keys->end());
        }
        // The total is counted anew, replacing that of gate_take. If the changed keys are a and a
        // gone dump, b is a new loss and c matches a status word, it starts at 2, skips a among
        // the results, and adds b and c to reach 4.
        g->dumps_matching = changed.size();
        for (const DumpResult &r : results) {
            if (changed.count(r.key)) continue;
            bool matched = new_loss.count(r.key) > 0;
            for (std::size_t i = 0; !matched && i < gate.words.size(); ++i) matched = word_matches(gate.words[i], r);
            if (matched) ++g->dumps_matching;
        }
    }
    // add_failing appends to all in order of arrival, so sorting makes the key lists the same for
    // any order of results.
    for (auto &[word, f] : g->words) std::sort(f.all.begin(), f.all.end());
    g->passes = g->dumps_matching == 0;
}

// One line for the outcome, then one for each word. A word without dumps ends after "0 dumps",
// with no colon or keys.
std::string gate_text(const GateResult &g)
{
    std::string text = "gate --fail-on=" + g.list + ": " + (g.passes ? "passes" : "fails") + " (" +
                       plural(g.dumps_matching, "dump", "dumps") + " matching)\n";
    for (const auto &[word, f] : g.words)
        text += "  " + word + ": " + plural(f.count, "dump", "dumps") + (f.count ? ":" : "") + failing_text(f) + "\n";
    return text;
}

// Adds a member to an object the caller has already opened. The keys come from Failing::all and
// stay empty unless gate_start was given keep_all; the count is right either way.
void gate_json(JsonBuilder *b, const GateResult &g)
{
    json_builder_set_member_name(b, "gate");
    json_builder_begin_object(b);
    add_string(b, "fail_on", g.list);
    json_builder_set_member_name(b, "passes");
    json_builder_add_boolean_value(b, g.passes);
    add_int(b, "dumps_matching", static_cast<gint64>(g.dumps_matching));
    json_builder_set_member_name(b, "words");
    json_builder_begin_object(b);
    for (const auto &[word, f] : g.words) {
        json_builder_set_member_name(b, word.c_str());
        json_builder_begin_object(b);
        add_int(b, "dumps", static_cast<gint64>(f.count));
        json_builder_set_member_name(b, "keys");
        json_builder_begin_array(b);
        for (const std::string &key : f.all) add_text(b, key);
        json_builder_end_array(b);
        json_builder_end_object(b);
    }
    json_builder_end_object(b);
    json_builder_end_object(b);
}

// A name that is no kind is not a loss.
bool is_loss(const std::string &kind)
{
    const std::optional<Kind> k = kind_named(kind);
    return k && severity_of(*k) == Severity::loss;
}

// The three counts come from separate lists and need not add up to the number of dumps. A null
// gate leaves out its clause. For example: "3 dumps: 1 loses data, 2 do not load, 0 cannot be
// read".
std::string verdict(const Summary &s, const GateResult *gate)
{
    std::string line = plural(s.dumps, "dump", "dumps") + ": " + std::to_string(s.losing.count) + " lose" +
                       (s.losing.count == 1 ? "s" : "") + " data, " + std::to_string(s.not_loading.count) +
                       (s.not_loading.count == 1 ? " does" : " do") + " not load, " +
                       std::to_string(s.unreadable.count) + " cannot be read";
    if (gate)
        line += "; gate --fail-on=" + gate->list + " " + (gate->passes ? "passes" : "fails") + " (" +
                plural(gate->dumps_matching, "dump", "dumps") + " matching)";
    return line;
}

std::string summary_text(const Summary &s, const GateResult *gate)
{
    std::ostringstream out;
    out << verdict(s, gate) << "\n";
    out << "dumps: " << s.dumps;
    // Goes over the fixed list of statuses rather than the map, so a status no dump has still
    // prints with 0 and the order stays the same.
    for (std::size_t i = 0; i < std::size(statuses); ++i)
        out << (i == 0 ? " (" : ", ") << statuses[i] << " " << count_in(s.by_status, statuses[i]);
    out << ")\n";
    out << "lost across the fleet:";
    for (const Total &t : totals) {
        const std::size_t n = s.findings[static_cast<std::size_t>(t.kind)];
        // t refers to the array's own element, so its address tells the first total, which takes
        // no comma.
        out << (&t == totals ? " " : ", ") << plural(n, t.one, t.many);
    }
    out << "\n";
    // Kinds no dump has say nothing here; --json keeps them.
    const std::vector<KindGroups> kinds = folded_groups(s);
    if (!kinds.empty()) out << "findings by kind, the most severe first:\n";
    for (const KindGroups &kg : kinds) {
        out << "  " << kind_name(kg.kind) << ", " << severity_name(severity_of(kg.kind)) << ": "
            << plural(kg.dumps, "dump", "dumps") << " (" << share(kg.dumps, s.dumps) << "), "
            << plural(kg.findings, "finding", "findings") << "\n";
        for (std::size_t i = 0; i < kg.lines.size() && i < lines_shown; ++i) {
            const GroupLine &l = kg.lines[i];
            out << "    ";
            if (l.concerns.size() == 1) {
                // A finding may have an empty concern; its line then starts with the dump count.
                if (!l.concerns[0]->empty()) out << quoted_text(*l.concerns[0]) << ": ";
                out << group_text(*l.group) << "\n";
                continue;
            }
            // The first few and the last, in natural order, show what the
            // fold holds; --json lists them all.
            out << fold_text(kg, l) << " " << examples_text(*l.group) << ":";
            constexpr std::size_t named = 3;
            for (std::size_t c = 0; c < l.concerns.size(); ++c) {
                // Applies only when something is really left out. Of six concerns, the first three
                // are printed, then the ellipsis, and c jumps to 5 for the last one. Of four, c +
                // 1 equals the size at c = 3, so all four are printed.
                if (c == named && c + 1 < l.concerns.size()) {
                    out << " ...,";
                    c = l.concerns.size() - 1;
                }
                out << " " << quoted_text(*l.concerns[c]) << (c + 1 < l.concerns.size() ? "," : "");
            }
            out << "\n";
        }
        if (const std::size_t more = kg.more())
            out << "    and " << more << " more " << concern_word(kg.kind, more != 1) << "\n";
    }
    if (!s.profiles.empty()) {
        const Spread sp = spread_of(s.profiles);
        out << "profiles per dump that migrates: min " << sp.min << ", median " << sp.median << ", max " << sp.max
            << "\n";
    }
    auto name_failing = [&out](const char *what, const Failing &f) {
        if (f.count) out << what << ":" << failing_text(f) << "\n";
    };
    // A dump that does not migrate, one a line with its reason.
    auto name_with_reasons = [&out](const char *what, const Failing &f) {
        if (!f.count) return;
        out << what << ":\n";
        // The indent, key and reason are cut together, so the whole line stays within line_limit.
        for (const auto &[key, reason] : f.first)
            out << cut_line("  " + quoted_text(key) + ": " + clean_text(reason), line_limit) << "\n";
        if (f.count > f.first.size()) out << "  and " << f.count - f.first.size() << " more\n";
    };
    name_failing("lose data", s.losing);
    name_with_reasons("do not load", s.not_loading);
    name_with_reasons("cannot be read", s.unreadable);
    return out.str();
}

// Needs an open object in the builder, as add_int does. The text is passed as a C string and ends
// at its first zero byte.
void add_string(JsonBuilder *b, const char *name, const std::string &text)
{
    json_builder_set_member_name(b, name);
    json_builder_add_string_value(b, text.c_str());
}

void add_int(JsonBuilder *b, const char *name, gint64 n)
{
    json_builder_set_member_name(b, name);
    json_builder_add_int_value(b, n);
}

// Writes members into the caller's open object and does not open or close that object itself.
// Kinds, statuses and totals are written even when zero, so a reader finds the same members in
// each summary.
void summary_json(JsonBuilder *b, const Summary &s)
{
    add_int(b, "dumps", static_cast<gint64>(s.dumps));
    json_builder_set_member_name(b, "by_status");
    json_builder_begin_object(b);
    for (const char *status : statuses) add_int(b, status, static_cast<gint64>(count_in(s.by_status, status)));
    json_builder_end_object(b);
    json_builder_set_member_name(b, "by_kind");
    json_builder_begin_object(b);
    for (std::size_t k = 0; k < kind_count; ++k) {
        const char *kind = kind_name(static_cast<Kind>(k));
        add_int(b, kind, static_cast<gint64>(count_in(s.by_kind, kind)));
    }
    json_builder_end_object(b);
    json_builder_set_member_name(b, "totals");
    json_builder_begin_object(b);
    for (const Total &t : totals) add_int(b, t.member, static_cast<gint64>(s.findings[static_cast<std::size_t>(t.kind)]));
    add_int(b, "dumps_with_loss", static_cast<gint64>(s.losing.count));
    add_int(b, "dumps_not_loading", static_cast<gint64>(s.not_loading.count));
    add_int(b, "dumps_unreadable", static_cast<gint64>(s.unreadable.count));
    json_builder_end_object(b);
    // Every group, in the order of the fold, and the fold itself.
    const std::vector<KindGroups> kinds = folded_groups(s);
    auto examples = [b](const Group &g) {
        json_builder_set_member_name(b, "examples");
        json_builder_begin_array(b);
        for (const std::string &e : g.examples) add_text(b, e);
        json_builder_end_array(b);
    };
    json_builder_set_member_name(b, "common");
    json_builder_begin_array(b);
    // The fold is flattened to one object for each concern. Concerns on the same line repeat that
    // line's dump count and examples.
    for (const KindGroups &kg : kinds)
        for (const GroupLine &l : kg.lines)
            for (const std::string *concern : l.concerns) {
                json_builder_begin_object(b);
                add_string(b, "kind", kind_name(kg.kind));
                add_string(b, "concerns", *concern);
                add_int(b, "dumps", static_cast<gint64>(l.group->dumps));
                examples(*l.group);
                json_builder_end_object(b);
            }
    json_builder_end_array(b);
    json_builder_set_member_name(b, "findings_by_kind");
    json_builder_begin_array(b);
    for (const KindGroups &kg : kinds) {
        json_builder_begin_object(b);
        add_string(b, "kind", kind_name(kg.kind));
        add_string(b, "severity", severity_name(severity_of(kg.kind)));
        add_int(b, "dumps", static_cast<gint64>(kg.dumps));
        add_int(b, "findings", static_cast<gint64>(kg.findings));
        add_int(b, "groups", static_cast<gint64>(kg.groups));
        json_builder_set_member_name(b, "lines");
        json_builder_begin_array(b);
        // The loop writes each line of the kind, also those past lines_shown; "more" below still
        // counts the concerns after that limit.
        for (const GroupLine &l : kg.lines) {
            json_builder_begin_object(b);
            json_builder_set_member_name(b, "concerns");
            json_builder_begin_array(b);
            for (const std::string *concern : l.concerns) json_builder_add_string_value(b, concern->c_str());
            json_builder_end_array(b);
            add_int(b, "dumps", static_cast<gint64>(l.group->dumps));
            examples(*l.group);
            json_builder_end_object(b);
        }
        json_builder_end_array(b);
        add_int(b, "more", static_cast<gint64>(kg.more()));
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    // None when no dump migrates: a spread of nothing is no spread of 0.
    json_builder_set_member_name(b, "profiles_per_dump");
    if (s.profiles.empty()) {
        json_builder_add_null_value(b);
    } else {
        const Spread sp = spread_of(s.profiles);
        json_builder_begin_object(b);
        add_int(b, "min", sp.min);
        add_int(b, "median", sp.median);
        add_int(b, "max", sp.max);
        json_builder_end_object(b);
    }
}

// Collects what differs between runs. A null baseline leaves that name empty, which run_json
// writes as null.
RunFacts run_facts(std::size_t inputs, bool merge, const char *baseline)
{
    RunFacts run;
    run.tool_version = MORVANE_VERSION;
    const Library library = loaded_library();
    run.library_path = library.path;
    run.library_version = library.version;
    // A reproducible build's SOURCE_DATE_EPOCH, where set, dates the run.
    std::time_t now = std::time(nullptr);
    if (const char *epoch = g_getenv("SOURCE_DATE_EPOCH")) {
        char *end = nullptr;
        const long long t = std::strtoll(epoch, &end, 10);
        // The value replaces the clock only if the whole text was read as a number and it is not
        // negative; otherwise the current time stays. A value of 0 gives 1970-01-01T00:00:00Z.
        if (end && !*end && end != epoch && t >= 0) now = static_cast<std::time_t>(t);
    }
    char date[32];
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%SZ", &tm);
    run.date = date;
    run.inputs = inputs;
    run.merge = merge;
    if (baseline) {
        // Only the file name is kept, without its directories. GLib allocates it, and the
        // temporary pointer lives until the assignment has copied the text.
        run.baseline = GCharPtr(g_path_get_basename(baseline)).get();
    }
    return run;
}

void run_json(JsonBuilder *b, const RunFacts &run)
{
    json_builder_set_member_name(b, "run");
    json_builder_begin_object(b);
    add_string(b, "tool_version", run.tool_version);
    json_builder_set_member_name(b, "library");
    json_builder_begin_object(b);
    json_builder_set_member_name(b, "path");
    add_text(b, run.library_path);
    json_builder_set_member_name(b, "version");
    if (run.library_version)
        json_builder_add_string_value(b, run.library_version->c_str());
    else
        json_builder_add_null_value(b);
    json_builder_end_object(b);
    add_string(b, "date", run.date);
    // The member's name tells what the number counts: runs for a merge, inputs otherwise. Only one
    // of the two is written.
    add_int(b, run.merge ? "runs_merged" : "inputs", static_cast<gint64>(run.inputs));
    json_builder_set_member_name(b, "baseline");
    if (run.baseline.empty())
        json_builder_add_null_value(b);
    else
        add_text(b, run.baseline);
    json_builder_end_object(b);
}

}  // namespace morvane::survey
