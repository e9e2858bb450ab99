// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The finding kinds, declared once, and a report in words: each finding's
// line, the summary line, and what --fail-on matches.

#include "kinds.h"

#include "morvane.h"

#include <glib.h>

#include <algorithm>
#include <cstring>

namespace morvane::report {

namespace {

constexpr char not_needed[] = "migration not needed, prior firmware did not have /etc/dynamic/streamprofile.conf";

// A text for one line of the report: cleaned, quoted, and, when long, its
// start, an ellipsis and its size.
std::string shown(const std::string &text)
{
    // Both numbers count bytes of the cleaned text: 60 bytes are shown whole, while 61 are cut to
    // 48 at most before the ellipsis and the size are added.
    constexpr std::size_t limit = 60, kept = 48;
    const std::string c = clean(text);
    std::string out = "'";
    if (c.size() <= limit) {
        out += c;
        out += '\'';
        return out;
    }
    out.append(c, 0, utf8_cut_length(c, kept));
    // The size is that of the text as given, not of its cleaned form. Twenty bytes of 0xFF clean
    // to 80 characters, so they are cut, yet the line ends in "(20 bytes)".
    out += "\u2026' (" + std::to_string(text.size()) + " bytes)";
    return out;
}

// A finding without a group gives nothing at all, not even quotes, while a group whose name is
// empty gives ''.
std::string group_of(const Finding &f) { return f.group ? shown(*f.group) : ""; }
std::string key_of(const Finding &f) { return f.key ? shown(*f.key) : ""; }

}  // namespace

// Splits the text into runs of valid UTF-8, which go through put_log_text, and single bytes
// between them, which are escaped here. Each pass takes a run, one bad byte or both, so the loop
// ends for any input, and an empty text gives an empty string.
std::string clean(const std::string &text)
{
    std::string out;
    const char *p = text.data();
    const char *end = p + text.size();
    while (p < end) {
        const char *valid_end = nullptr;
        // The result is not needed, since valid_end tells where the valid run stops. With a length
        // given, GLib also stops at a NUL byte, so a NUL inside the text takes the escape below
        // instead of ending the text.
        g_utf8_validate(p, end - p, &valid_end);
        put_log_text(std::string_view(p, static_cast<std::size_t>(valid_end - p)),
                     [&out](const char *data, std::size_t length) { out.append(data, length); });
        p = valid_end;
        if (p < end) {
            // A byte that starts no valid UTF-8 is escaped as a control byte is.
            char escape[4];
            // The cast keeps bytes from 0x80 up from turning negative where char is signed.
            octal_escape(static_cast<unsigned char>(*p++), escape);
            // The length is given because the four characters carry no terminating NUL.
            out.append(escape, sizeof escape);
        }
    }
    return out;
}

// Rows are found by index_of(kind), and kind_named turns a row number back into a Kind, so their
// order must be that of the enum. The third column names what a finding is grouped by: either
// "key", which concern_of takes from the finding itself, or a name that the row's members function
// passes to text(). A new word there also needs an entry in concern_word.
const KindInfo kinds[kind_count] = {
    {"duplicate-dropped", Severity::loss, "name",
     [](Members &m, Finding &f) {
         m.text("name", f.name);
         m.text("kept_by", f.kept_by);
         m.pairs("dropped", f.dropped);
         m.texts("differs", f.differs);
     },
     [](const Finding &f) {
         std::string line = std::string("dropped profile ") + group_of(f) + ": its Name " + shown(f.name) +
                            " repeats that of profile " + shown(f.kept_by);
         if (!f.differs.empty()) line += "; with it go the entries that profile lacks or holds otherwise:";
         for (const std::string &lost : f.differs) {
             // differs holds only keys, so the value comes from the dropped pairs. A key that is
             // not among them is shown with an empty value.
             const auto entry = std::find_if(f.dropped.begin(), f.dropped.end(),
                                             [&lost](const auto &e) { return e.first == lost; });
             line.append("\n    ").append(shown(lost)).append(" = ").append(shown(entry != f.dropped.end() ? entry->second : ""));
         }
         return line;
     }},
    {"value-replaced", Severity::loss, "key",
     [](Members &m, Finding &f) {
         m.text("old", f.old_text);
         m.text("new", f.new_text);
     },
     [](const Finding &f) {
         return std::string("replaced ") + key_of(f) + " of profile " + group_of(f) + ": " + shown(f.old_text) + " by the later " +
                shown(f.new_text);
     }},
    {"field-cut", Severity::loss, "key",
     [](Members &m, Finding &f) {
         m.number("bytes_before", f.bytes_before);
         m.number("bytes_after", f.bytes_after);
         m.text("cut_off", f.cut_off);
     },
     [](const Finding &f) {
         return std::string("cut ") + key_of(f) + " of profile " + group_of(f) + " from " + std::to_string(f.bytes_before) +
                " to " + std::to_string(f.bytes_after) + " bytes, cutting off " + shown(f.cut_off);
     }},
    {"entry-refused", Severity::loss, "reason", [](Members &m, Finding &f) { m.text("reason", f.reason); },
     [](const Finding &f) {
         // The reason goes in whole, cleaned but neither quoted nor shortened, unlike the key and
         // group before it.
         return std::string("refused key ") + key_of(f) + " of group " + group_of(f) + ": " + clean(f.reason);
     }},
    {"name-collides-after-cut", Severity::warning, "name",
     [](Members &m, Finding &f) {
         m.text("name", f.name);
         m.texts("groups", f.groups);
     },
     [](const Finding &f) {
         std::string line = std::string("profiles");
         constexpr std::size_t listed = 4;
         // At most four groups are named. Six give "profiles 'a', 'b', 'c', 'd' and 2 more have
         // the same Name".
         for (std::size_t i = 0; i < f.groups.size() && i < listed; ++i) line.append(i ? ", " : " ").append(shown(f.groups[i]));
         if (f.groups.size() > listed) line += " and " + std::to_string(f.groups.size() - listed) + " more";
         return line + " have the same Name " + shown(f.name) + " after the cut";
     }},
    {"not-utf8", Severity::warning, "key", [](Members &m, Finding &f) { m.text("value", f.value); },
     [](const Finding &f) {
         return std::string("value of ") + key_of(f) + " in profile " + group_of(f) +
                " is not UTF-8, which the service does not read: " + shown(f.value);
     }},
    {"without-name", Severity::warning, "key", [](Members &, Finding &) {},
     [](const Finding &f) {
         return std::string("kept profile ") + group_of(f) + ": it has no readable Name, so it takes part in no duplicate check";
     }},
    {"empty-output", Severity::warning, "key", [](Members &, Finding &) {},
     [](const Finding &) {
         return std::string("the key file would hold no profile: on a device the prior files are removed and every "
                            "profile is gone");
     }},
    {"link", Severity::info, "target",
     [](Members &m, Finding &f) {
         m.text("at", f.at);
         m.text("target", f.target);
         m.flag("absolute", f.absolute);
     },
     [](const Finding &f) {
         std::string line = std::string("link ") + shown(f.at) + " -> " + shown(f.target);
         if (f.absolute)
             line += ": absolute, so followed inside PRIOR here; on a device morvane follows it against the running "
                     "system's root";
         return line;
     }},
    {"link-loop", Severity::warning, "at", [](Members &m, Finding &f) { m.text("at", f.at); },
     [](const Finding &f) { return std::string("too many links at ") + shown(f.at) + ": a loop, so morvane finds nothing to migrate"; }},
    {"unknown-layout", Severity::warning, "reason",
     [](Members &m, Finding &f) {
         m.text("reason", f.reason);
         m.texts("found", f.found);
     },
     [](const Finding &f) {
         std::string line = std::string("no layout morvane knows: ") + clean(f.reason) + ":";
         // Each place brings its own leading space, so with none found the line ends at the colon.
         for (const std::string &place : f.found) line.append(" ").append(shown(place));
         return line;
     }},
};

namespace {

// A path for the report's header, whole.
// Appended, not "'" + clean(path): GCC 12 at -O3 warns of an overlap in
// that operator+ that cannot happen.
std::string quoted_path(const std::string &path)
{
    std::string out = "'";
    out += clean(path);
    out += '\'';
    return out;
}

// Finds the text of one member by name.
struct MemberFinder : Members {
    explicit MemberFinder(const char *wanted) : wanted(wanted) {}
    void text(const char *name, std::string &text) override
    {
        // Should a row visit the same name twice, the later text wins. With no match, found stays
        // empty.
        if (std::strcmp(name, wanted) == 0) found = text;
    }
    // The other shapes are ignored, so a row's concern has to be a member visited through text().
    void texts(const char *, std::vector<std::string> &) override {}
    void pairs(const char *, std::vector<std::pair<std::string, std::string>> &) override {}
    void number(const char *, std::size_t &) override {}
    void flag(const char *, bool &) override {}
    // Borrowed, not copied: the string must outlive the finder. concern_of passes one from the
    // kinds table, which lasts as long as the program.
    const char *wanted;
    std::string found;
};

std::string finding_line(const Finding &f)
{
    const Severity severity = severity_of(f.kind);
    // The colon belongs to the second branch only: a loss reads "loss: dropped profile ...", while
    // an info finding starts straight with its own words.
    return std::string(severity == Severity::info ? "" : std::string(severity_name(severity)) + ": ") +
           kinds[index_of(f.kind)].line(f) + "\n";
}

}  // namespace

// The names are also written out in survey.cpp, in all_kinds and in concern(), so a kind renamed
// in the table has to be renamed there too.
const char *kind_name(Kind kind) { return kinds[index_of(kind)].name; }
Severity severity_of(Kind kind) { return kinds[index_of(kind)].severity; }

const char *status_name(Status status)
{
    // With no default, a compiler that checks switches over enums can point out a status added
    // without a name. survey.cpp keeps its own copies of these words and compares against them.
    switch (status) {
    case Status::migrates: return "migrates";
    case Status::nothing_to_migrate: return "nothing-to-migrate";
    case Status::does_not_load: return "does-not-load";
    case Status::prior_error: return "prior-error";
    }
    return "";
}

const char *severity_name(Severity severity)
{
    switch (severity) {
    case Severity::loss: return "loss";
    case Severity::warning: return "warning";
    case Severity::info: return "info";
    }
    return "";
}

std::string quoted_text(const std::string &text) { return shown(text); }

std::optional<Kind> kind_named(std::string_view name)
{
    // The match is exact and takes names of kinds only. A severity such as "loss" gives nothing
    // here, though parse_fail_on accepts it.
    for (std::size_t k = 0; k < kind_count; ++k)
        if (name == kinds[k].name) return static_cast<Kind>(k);
    return std::nullopt;
}

std::string concern_of(const Finding &f)
{
    const char *concerns = kinds[index_of(f.kind)].concerns;
    // The key is a field of the finding that no row's members function visits, so a finder would
    // come back empty. A finding without a key gives "".
    if (std::strcmp(concerns, "key") == 0) return f.key.value_or("");
    MemberFinder finder(concerns);
    // The members functions take a finding they may change, hence the cast. MemberFinder only
    // copies out of what it is handed, so the finding stays as it was.
    kinds[index_of(f.kind)].members(finder, const_cast<Finding &>(f));
    return finder.found;
}

const char *concern_word(Kind kind, bool many)
{
    // The columns are the concern as the kinds table spells it, its singular and its plural. Only
    // "at" is worded differently, as a place.
    static const char *const words[][3] = {
        {"name", "name", "names"},       {"key", "key", "keys"}, {"reason", "reason", "reasons"},
        {"target", "target", "targets"}, {"at", "place", "places"},
    };
    for (const auto &w : words)
        if (std::strcmp(kinds[index_of(kind)].concerns, w[0]) == 0) return w[many ? 2 : 1];
    return many ? "concerns" : "concern";
}

std::string clean_text(const std::string &text) { return clean(text); }

std::string finding_words(const Finding &f) { return finding_line(f); }

std::string summary_line(const Report &report)
{
    std::string line = std::string(status_name(report.status)) + ": entries read " +
                       std::to_string(report.entries_read) + ", groups " + std::to_string(report.groups) +
                       ", profiles written " + std::to_string(report.profiles_written);
    // Indexed by the value of Severity, and read below with losses at 0 and warnings at 1, so the
    // enum's order matters. Infos are added up too but get no total of their own.
    std::size_t by_severity[3] = {};
    std::string kinds_seen;
    for (std::size_t k = 0; k < kind_count; ++k) {
        if (!report.counts[k]) continue;
        by_severity[static_cast<std::size_t>(kinds[k].severity)] += report.counts[k];
        // Two dropped duplicates and one link end the line with "; losses 2, warnings 0
        // (duplicate-dropped 2, link 1)".
        kinds_seen += (kinds_seen.empty() ? "" : ", ") + std::string(kinds[k].name) + " " +
                      std::to_string(report.counts[k]);
    }
    line += "; losses " + std::to_string(by_severity[0]) + ", warnings " + std::to_string(by_severity[1]);
    if (!kinds_seen.empty()) line += " (" + kinds_seen + ")";
    return line;
}

std::string to_text(const Report &report, bool quiet)
{
    if (quiet) return summary_line(report) + "\n";
    std::string out;
    // Called with true for every status, but with false only for one that migrates. Under the
    // other statuses, findings that are not about links show only in the summary's counts.
    auto findings_of = [&](bool links) {
        for (const Finding &f : report.findings)
            if ((f.kind == Kind::link || f.kind == Kind::link_loop) == links) out += finding_line(f);
    };
    // The links lead to the file, so they come first.
    findings_of(true);
    switch (report.status) {
    case Status::prior_error:
        out += "cannot use PRIOR " + quoted_path(report.prior) +
               (report.file.empty() ? "" : " (" + quoted_path(report.file) + ")") +
               ": " + clean(report.error) + "\n";
        break;
    case Status::nothing_to_migrate: out += std::string(not_needed) + "\n"; break;
    case Status::does_not_load:
        out += "could not load " + quoted_path(report.file) + ": ";
        if (report.line)
            out += "line " + std::to_string(*report.line) + ", column " + std::to_string(report.column.value_or(0)) + ": ";
        out += report.error + "\n";
        break;
    case Status::migrates:
        out += "reading " + quoted_path(report.file) + "\n";
        out += "would write " + quoted_path(output_config) + "\n";
        out += "would remove the running system's " + quoted_path(vostel_configs[0]) + " and " +
               quoted_path(vostel_configs[1]) + " (the second is never read)\n";
        findings_of(false);
        break;
    }
    if (!report.hint.empty()) out += "hint: " + report.hint + "\n";
    return out + summary_line(report) + "\n";
}

bool parse_fail_on(const std::string &list, bool (&flags)[kind_count], std::string *bad)
{
    // Cleared first, so the flags reflect this list alone. After a failure the items before the
    // bad one remain set, so a caller must go by the result.
    std::fill(std::begin(flags), std::end(flags), false);
    std::size_t start = 0;
    // The end itself is included, so an empty list or a trailing comma yields an empty item, which
    // matches nothing and is refused with bad set to "". For "loss," the second pass starts at 4 +
    // 1 = 5, the list's size.
    while (start <= list.size()) {
        // Without a further comma, find gives npos, which min turns into the list's size. The next
        // start then lies one past it and ends the loop.
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string item = list.substr(start, comma - start);
        start = comma + 1;
        bool known = false;
        // The search does not stop at the first match, because a severity stands for all its
        // kinds: "loss" sets four flags, "field-cut" one.
        for (std::size_t k = 0; k < kind_count; ++k) {
            if (item == kinds[k].name || item == severity_name(kinds[k].severity)) {
                flags[k] = true;
                known = true;
            }
        }
        if (!known) {
            *bad = item;
            return false;
        }
    }
    return true;
}

bool fails_on(const Report &report, const bool (&flags)[kind_count])
{
    // Goes by the counts alone: the status plays no part, so a report that does not load matches
    // only through kinds it has counted.
    for (std::size_t k = 0; k < kind_count; ++k)
        if (flags[k] && report.counts[k]) return true;
    return false;
}

}  // namespace morvane::report
