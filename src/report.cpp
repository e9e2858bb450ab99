// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// What a migration of one prior tree would do, found by the core's own
// conversion and passes, and told as findings: as text or as a JSON document.

#include "report.h"

#include "glib_ptr.h"
#include "morvane.h"
#include "quarnparser.h"

#include <dlfcn.h>
#include <json-glib/json-glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string_view>

namespace morvane::report {

namespace {

// Absolute within a tree: analyse_tree gets it as a path below PRIOR's root, not as a path of the
// running system, unless PRIOR is empty.
constexpr char prior_config[] = "/etc/dynamic/streamprofile.conf";
// Named in the reports only; nothing here opens it for writing.
constexpr char output_config[] = "/etc/streamprofile-service/streamprofiles.conf";
// What the reports list as removed after a migration. Only the first is ever looked up, through
// prior_config.
constexpr const char *vostel_configs[] = {"/etc/dynamic/streamprofile.conf", "/etc/dynamic/param/streamprofile.conf"};
constexpr char not_needed[] = "migration not needed, prior firmware did not have /etc/dynamic/streamprofile.conf";
constexpr char as_root_hint[] = "morvane runs as root and might read it";
// Links the kernel follows in one lookup before it gives ELOOP.
constexpr int max_links = 40;

// A Kind's value is its index into kinds, Report::counts and the --fail-on flags alike, so all
// three follow the order of the enumerators.
std::size_t index_of(Kind kind) { return static_cast<std::size_t>(kind); }

// A std::string must not be built from a null pointer, and event texts and GLib's results may be
// null here, so null becomes the empty text.
std::string text_or_empty(const char *text) { return text ? text : ""; }

// Text safe for a message line and valid UTF-8, whatever its bytes: control
// characters escaped as log_text escapes them, and each byte that is not
// part of valid UTF-8 as a three-digit octal escape.
std::string clean(const std::string &text)
{
    // Works in runs: g_utf8_validate stops at the first byte it rejects, the valid run before it
    // goes through log_text, and that one byte is escaped by itself. The bytes "a", 0xff, "b"
    // become a\377b. Given a length, g_utf8_validate rejects a NUL too, so that comes out as \000
    // instead of ending the text.
    std::string out;
    const char *p = text.data();
    const char *end = p + text.size();
    while (p < end) {
        const char *valid_end = nullptr;
        g_utf8_validate(p, end - p, &valid_end);
        out += log_text(std::string_view(p, static_cast<std::size_t>(valid_end - p))).get();
        p = valid_end;
        if (p < end) {
            // The cast below keeps the value within 0 to 255, so the escape is four characters and
            // the terminator.
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\%03o", static_cast<unsigned char>(*p));
            out += escape;
            ++p;
        }
    }
    return out;
}

// A text for one line of the report: cleaned, quoted, and, when long, its
// start, an ellipsis and its size.
std::string shown(const std::string &text)
{
    // Two bounds, so that a text only just over 48 bytes is still shown whole. Both measure the
    // cleaned text, while the size printed is that of the original: twenty 0xff bytes clean to 80
    // characters, so they are cut, yet the line says (20 bytes).
    constexpr std::size_t limit = 60, kept = 48;
    const std::string c = clean(text);
    std::string out = "'";
    if (c.size() <= limit) {
        out += c;
        out += '\'';
        return out;
    }
    out.append(c, 0, utf8_cut_length(c, kept));
    out += "\u2026' (" + std::to_string(text.size()) + " bytes)";
    return out;
}


// Every member a finding of some kind holds beyond kind, severity, group and
// key, visited in the document's order: written to JSON, read back from it,
// or looked up by name.
struct Members {
    // The references are not const because one visit serves both directions: MemberWriter reads
    // through them, MemberReader fills them in. The names passed are the member names of the JSON
    // document, so renaming one changes the format.
    virtual ~Members() = default;
    virtual void text(const char *name, std::string &text) = 0;
    virtual void texts(const char *name, std::vector<std::string> &texts) = 0;
    virtual void pairs(const char *name, std::vector<std::pair<std::string, std::string>> &pairs) = 0;
    virtual void number(const char *name, std::size_t &n) = 0;
    virtual void flag(const char *name, bool &flag) = 0;
};

// A finding kind, declared once: its name and severity, its members, what a
// survey groups it by (a member's text; "key" for the finding's key), and
// its line in words.
struct KindInfo {
    // The functions are plain pointers, so the lambdas in the table cannot capture anything. The
    // text named by concerns must be "key" or a member visited with text(): MemberFinder ignores
    // the other types and would give an empty concern.
    const char *name;
    Severity severity;
    const char *concerns;
    void (*members)(Members &, Finding &);
    std::string (*line)(const Finding &);
};

// An unset group gives nothing at all, while a group whose name is empty gives a pair of quotes,
// so the two stay distinct in a line.
std::string group_of(const Finding &f) { return f.group ? shown(*f.group) : ""; }
std::string key_of(const Finding &f) { return f.key ? shown(*f.key) : ""; }

// The entries must stand in the order of the Kind enumerators, since index_of and kind_named
// convert between the two by position. The array has a fixed size, so a forgotten entry would
// compile and leave null pointers at the end. The names are also the words of --fail-on and the
// members of the JSON summary.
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
             // A finding made by collect takes differs from the keys of dropped, so the search
             // succeeds. One read back from JSON need not agree with itself, which is why a
             // missing entry is shown as empty text.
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
         return std::string("refused key ") + key_of(f) + " of group " + group_of(f) + ": " + clean(f.reason);
     }},
    {"name-collides-after-cut", Severity::warning, "name",
     [](Members &m, Finding &f) {
         m.text("name", f.name);
         m.texts("groups", f.groups);
     },
     [](const Finding &f) {
         std::string line = std::string("profiles");
         // Six groups give the first four, then "and 2 more", so that one very common Name cannot
         // fill the report.
         constexpr std::size_t listed = 4;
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
         // This kind has no key and no members of its own, so concern_of gives the empty text for
         // it, and the profile is told only by its group.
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
         for (const std::string &place : f.found) line.append(" ").append(shown(place));
         return line;
     }},
};

// A path for the report's header, whole.
std::string quoted_path(const std::string &path) { return "'" + clean(path) + "'"; }

std::vector<std::string> split_path(const std::string &path)
{
    // Empty parts are skipped, so repeated slashes count as one: "/etc//dynamic" gives etc and
    // dynamic. Both "" and a path without a leading slash are accepted; whether a path is absolute
    // is for the caller to note, as resolve does for link targets.
    std::vector<std::string> parts;
    std::size_t start = 0;
    // After the last part start is one past the size, which ends the loop; with <= the substr
    // above it is never reached out of range.
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    // "a/" names a directory: the kernel resolves it as "a/.".
    if (!path.empty() && path.back() == '/') parts.push_back(".");
    return parts;
}

// The inverse of split_path for paths from the root of a tree: etc and dynamic give
// "/etc/dynamic", and no parts give "/", never the empty text.
std::string joined(const std::vector<std::string> &parts)
{
    std::string path;
    for (const auto &part : parts) path += "/" + part;
    return path.empty() ? "/" : path;
}

Finding make_finding(Kind kind, std::optional<std::string> group = {}, std::optional<std::string> key = {})
{
    Finding f;
    f.kind = kind;
    f.group = std::move(group);
    f.key = std::move(key);
    return f;
}

// Counts afresh from the findings, so calling it twice does no harm, but it must come after the
// last finding is added. Each way out of an analysis calls it; summary_line and fails_on look at
// the counts, not at the findings.
void count(Report *report)
{
    std::fill(std::begin(report->counts), std::end(report->counts), 0);
    for (const Finding &f : report->findings) ++report->counts[index_of(f.kind)];
}

// What collect gets as its user data. Both pointers are borrowed and must outlive the conversion
// and the passes that send events.
struct Collector {
    Report *report;
    GKeyFile *key_file;
};

// The keys of group, in order, with their texts.
std::vector<std::pair<std::string, std::string>> entries_of(GKeyFile *key_file, const char *group)
{
    std::vector<std::pair<std::string, std::string>> entries;
    // GLib gives null for a group that does not exist, which the loop takes as no keys.
    GStrvPtr keys(g_key_file_get_keys(key_file, group, nullptr, nullptr));
    for (gchar **key = keys.get(); key && *key; ++key) {
        GCharPtr text(stored_text(key_file, group, *key));
        entries.emplace_back(*key, text_or_empty(text.get()));
    }
    return entries;
}

// The observer for the load and for both passes after it: each event becomes one finding, except
// that entries read are only counted and a failed load only sets the error text.
void collect(Event event, const EventData &data, void *user_data)
{
    auto &c = *static_cast<Collector *>(user_data);
    Report &report = *c.report;
    // Comes for each entry read, so it is dealt with before a Finding is built.
    if (event == Event::entry_read) {
        ++report.entries_read;
        return;
    }
    if (event == Event::load_failed) {
        report.error = text_or_empty(data.value);
        return;
    }
    Finding f;
    switch (event) {
    // Already handled above. They are named here so that the switch can do without a default,
    // which lets the compiler warn about an event it does not list.
    case Event::entry_read:
    case Event::load_failed: return;
    case Event::entry_refused_by_glib:
    case Event::entry_not_read_back:
        f.kind = Kind::entry_refused;
        f.group = data.group;
        f.key = data.key;
        f.reason = event == Event::entry_not_read_back ? "it would not read back from the saved file"
                                                        : "GLib does not take it as a group or key name";
        break;
    case Event::value_replaced:
        f.kind = Kind::value_replaced;
        f.group = data.group;
        f.key = data.key;
        f.new_text = text_or_empty(data.value);
        f.old_text = text_or_empty(data.other);
        break;
    // The event must arrive while the dropped group is still in the key file: its entries are read
    // from there, and afterwards they would be gone. Here value is the shared Name, group the
    // profile that goes and other the one that stays.
    case Event::duplicate_dropped: {
        f.kind = Kind::duplicate_dropped;
        f.group = data.group;
        f.name = text_or_empty(data.value);
        f.kept_by = text_or_empty(data.other);
        f.dropped = entries_of(c.key_file, data.group);
        for (const auto &[key, text] : f.dropped) {
            GCharPtr kept(stored_text(c.key_file, data.other, key.c_str()));
            // An entry is lost when the kept profile has no such key or another text for it. If
            // the dropped profile holds Name=a, Rate=5 and the kept one Name=a, Rate=6, only Rate
            // is listed.
            if (!kept || text != kept.get()) f.differs.push_back(key);
        }
        break;
    }
    case Event::kept_without_name:
        f.kind = Kind::without_name;
        f.group = data.group;
        break;
    case Event::field_cut:
        f.kind = Kind::field_cut;
        f.group = data.group;
        f.key = data.key;
        // The event carries the part kept in value and the part removed in other, so the old
        // length is their sum: 60 bytes kept and 5 cut off give 65 before. Neither may be null
        // here, unlike the texts of the other events.
        f.bytes_after = std::strlen(data.value);
        f.bytes_before = f.bytes_after + std::strlen(data.other);
        f.cut_off = data.other;
        break;
    }
    report.findings.push_back(std::move(f));
}

// What the service will stumble on in the key file as it would be written,
// whose text is output.
void check_output(GKeyFile *key_file, std::string_view output, Report *report)
{
    // Must run after both passes and while the key file still exists. It also reads the field-cut
    // findings that collect has already put in the report, so those have to be there first.
    gsize n_groups = 0;
    GStrvPtr groups(g_key_file_get_groups(key_file, &n_groups));
    if (n_groups == 0) report->findings.push_back(make_finding(Kind::empty_output));
    // GLib's escapes are ASCII, so a value reads back as UTF-8 exactly when
    // its stored form is UTF-8, and when the whole text is, every value is.
    const bool ascii = std::all_of(output.begin(), output.end(), [](char c) { return !(c & 0x80); });
    // The per-value walk below costs a lookup for each entry, so it is made only when the text as
    // a whole fails. The plain ASCII scan settles the common case before GLib is asked.
    if (!ascii && !g_utf8_validate(output.data(), static_cast<gssize>(output.size()), nullptr)) {
        for (gsize g = 0; g < n_groups; ++g) {
            const char *group = groups.get()[g];
            GStrvPtr keys(g_key_file_get_keys(key_file, group, nullptr, nullptr));
            for (gchar **key = keys.get(); key && *key; ++key) {
                GCharPtr stored(g_key_file_get_value(key_file, group, *key, nullptr));
                // The stored form decides, but the finding holds the text that stored_text gives,
                // as the other findings do.
                if (!stored || g_utf8_validate(stored.get(), -1, nullptr)) continue;
                Finding f = make_finding(Kind::not_utf8, group, *key);
                GCharPtr text(stored_text(key_file, group, *key));
                f.value = text_or_empty(text.get());
                report->findings.push_back(std::move(f));
            }
        }
    }
    // The duplicate pass left every Name once, so only a cut can make two
    // equal.
    const bool names_cut = std::any_of(report->findings.begin(), report->findings.end(), [](const Finding &f) {
        return f.kind == Kind::field_cut && f.key && *f.key == "Name";
    });
    if (!names_cut) return;
    // Keyed by the stored form: GLib stores each text in one escaped form.
    // Each name maps to the index of its first group; a repeat opens a list.
    GHashTablePtr first_of(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, nullptr));
    // Ordered by the index of the first group, so the findings come out in the order of the key
    // file. With Names x, y, x in groups A, B, C, the entry for index 0 lists A and C.
    std::map<gsize, std::vector<std::string>> repeats;
    for (gsize g = 0; g < n_groups; ++g) {
        const char *group = groups.get()[g];
        // Owned by this loop until it is inserted; from then on the table frees it. A repeated
        // name is not inserted, so it is freed by hand below.
        gchar *stored = g_key_file_get_value(key_file, group, "Name", nullptr);
        // A profile without a Name collides with nothing.
        if (!stored) continue;
        gpointer first = nullptr;
        // The extended lookup is needed because index 0 is stored as a null pointer: a plain
        // lookup could not tell the first group from a name not seen yet.
        if (!g_hash_table_lookup_extended(first_of.get(), stored, nullptr, &first)) {
            g_hash_table_insert(first_of.get(), stored, GSIZE_TO_POINTER(g));
            continue;
        }
        g_free(stored);
        auto &list = repeats[GPOINTER_TO_SIZE(first)];
        // The first repeat also brings in the group that held the name before, so a list has at
        // least two groups.
        if (list.empty()) list.push_back(groups.get()[GPOINTER_TO_SIZE(first)]);
        list.push_back(group);
    }
    for (const auto &[first, list] : repeats) {
        // No group is set, since the finding is about several; they are in groups.
        Finding f = make_finding(Kind::name_collides_after_cut, {}, std::string("Name"));
        GCharPtr name(stored_text(key_file, groups.get()[first], "Name"));
        f.name = text_or_empty(name.get());
        f.groups = list;
        report->findings.push_back(std::move(f));
    }
}

// Splits the parser's "line L, column C: reason" into its parts.
void split_error(Report *report)
{
    long line = 0, column = 0;
    int used = 0;
    // The %n is not counted in sscanf's result, and it is set only once the colon has matched. So
    // a text that stops after the second number gives 2 with used still 0, and stays whole.
    if (std::sscanf(report->error.c_str(), "line %ld, column %ld: %n", &line, &column, &used) == 2 && used > 0) {
        report->line = line;
        report->column = column;
        report->error.erase(0, static_cast<std::size_t>(used));
    }
}

// The hint for a directory that holds a prior file, but not where morvane
// looks for it: a dump of /etc or of /etc/dynamic.
std::string layout_hint(const std::string &root)
{
    // The type is that of the entry itself, so a prior file that is a symbolic link gives no hint.
    // An empty result means that there is nothing to suggest.
    const DirectoryTree tree(root);
    if (tree.type("/dynamic/streamprofile.conf") == 'f')
        return "PRIOR holds dynamic/streamprofile.conf, as an /etc does; morvane expects a prior root, with "
               "etc/dynamic/streamprofile.conf: give the directory above etc";
    if (tree.type("/streamprofile.conf") == 'f')
        return "PRIOR holds streamprofile.conf, as an /etc/dynamic does; morvane expects a prior root, with "
               "etc/dynamic/streamprofile.conf";
    return {};
}

}  // namespace

// The table gives the name and the severity, so both are fixed by the kind and cannot differ
// between two findings of one kind.
const char *kind_name(Kind kind) { return kinds[index_of(kind)].name; }
Severity severity_of(Kind kind) { return kinds[index_of(kind)].severity; }

// These words go into the JSON document and the summary line, where other programs may match them.
const char *status_name(Status status)
{
    switch (status) {
    case Status::migrates: return "migrates";
    case Status::nothing_to_migrate: return "nothing-to-migrate";
    case Status::does_not_load: return "does-not-load";
    case Status::prior_error: return "prior-error";
    }
    return "";
}

// Also the words that --fail-on takes in place of a kind's name, to mean each kind of that
// severity.
const char *severity_name(Severity severity)
{
    switch (severity) {
    case Severity::loss: return "loss";
    case Severity::warning: return "warning";
    case Severity::info: return "info";
    }
    return "";
}

// Finds the parser in use by asking the dynamic loader which object holds the address of one of
// its functions. The path stays empty when the loader cannot tell, and the version stays unset
// when the file's name does not show one.
Library loaded_library()
{
    Library library;
    Dl_info info{};
    if (dladdr(reinterpret_cast<void *>(&quarnparser_new), &info) && info.dli_fname) {
        library.path = info.dli_fname;
        // The installed file's name carries its version: libquarnparser.so.0.1.0.
        char real[PATH_MAX];
        // The loader usually opens the library by a shorter name that is a link; following it
        // leads to the file whose name has the full version.
        if (realpath(info.dli_fname, real)) {
            const char *base = std::strrchr(real, '/');
            base = base ? base + 1 : real;
            // The array's size includes the terminator, hence the - 1 wherever its length is
            // needed.
            constexpr char stem[] = "libquarnparser.so.";
            // A dot is required after the stem so that a name ending in so.0 is not taken for
            // version 0, while so.0.1.0 gives 0.1.0.
            if (std::strncmp(base, stem, sizeof stem - 1) == 0 && std::strchr(base + sizeof stem - 1, '.'))
                library.version = base + sizeof stem - 1;
        }
    }
    return library;
}

// Uses lstat, so a link is reported as 'l' and not as what it points to; resolve depends on that
// to follow links itself. On failure the result is 0 and errno holds the reason, which resolve
// reads.
char DirectoryTree::type(const std::string &path) const
{
    struct stat st;
    if (lstat((root + path).c_str(), &st) != 0) return 0;
    if (S_ISREG(st.st_mode)) return 'f';
    if (S_ISDIR(st.st_mode)) return 'd';
    if (S_ISLNK(st.st_mode)) return 'l';
    return 'o';
}

std::optional<std::string> DirectoryTree::read_link(const std::string &path) const
{
    std::string target(PATH_MAX, '\0');
    // readlink neither terminates the target nor says that it was cut, so the buffer has the
    // longest path's size and is then shrunk to the count returned. On failure errno is left for
    // resolve.
    const ssize_t n = readlink((root + path).c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// Walks the path one part at a time as the kernel would, but inside the tree, so that an absolute
// link or a ".." cannot lead out of its root. Gives 0 and sets resolved, or gives an errno value
// and leaves resolved alone. The links followed are added to links only if the walk gets through
// all parts; a loop adds just its own finding.
int resolve(const Tree &tree, const std::string &path, std::string *resolved, std::vector<Finding> *links)
{
    // Reversed to serve as a stack: the next part is at the back, and a link's target can be put
    // on top of what remains.
    std::vector<std::string> todo = split_path(path);
    std::reverse(todo.begin(), todo.end());
    std::vector<std::string> done;
    std::vector<Finding> found;
    // What done names: the root, and what follows a "..", is a directory.
    char here = 'd';
    // Kept from the latest type() call, and meaningful only while here is 0.
    int error = 0;
    int followed = 0;
    while (!todo.empty()) {
        // Only a directory has anything below it.
        if (here == 0) return error;
        // More parts remain below something that is not a directory. This check comes before "."
        // is skipped, so "file/", which split_path turns into file and ".", fails as it does in
        // the kernel.
        if (here != 'd') return ENOTDIR;
        const std::string part = todo.back();
        todo.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            // At the root ".." stays at the root, which keeps the walk inside the tree.
            if (!done.empty()) done.pop_back();
            continue;
        }
        done.push_back(part);
        const std::string at = joined(done);
        // Cleared so that a value left by an earlier call is not taken for this one's; a tree that
        // gives 0 without setting errno then counts as ENOENT.
        errno = 0;
        here = tree.type(at);
        error = errno ? errno : ENOENT;
        if (here != 'l') continue;
        // The 40th link is still followed and the 41st gives ELOOP, so a link to itself ends the
        // walk too.
        if (++followed > max_links) {
            Finding loop = make_finding(Kind::link_loop);
            loop.at = at;
            links->push_back(std::move(loop));
            return ELOOP;
        }
        const std::optional<std::string> target = tree.read_link(at);
        if (!target) return errno ? errno : ENOENT;
        Finding link = make_finding(Kind::link);
        link.at = at;
        link.target = *target;
        link.absolute = !target->empty() && (*target)[0] == '/';
        found.push_back(std::move(link));
        // The target takes the place of the link's own name, so a relative one starts from the
        // directory that holds the link, and an absolute one from the tree's root. If /etc/dynamic
        // points to ../data, done goes from etc, dynamic to etc, then the ".." empties it, and the
        // walk goes on at /data.
        done.pop_back();
        if (!target->empty() && (*target)[0] == '/') done.clear();
        // done names a directory again. Left at 'l', the next round would give ENOTDIR.
        here = 'd';
        std::vector<std::string> more = split_path(*target);
        // Pushed from last to first, so that the target's first part is the next one taken, ahead
        // of the rest of the path.
        for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(*it);
    }
    // Before the last check, so that the links leading to a missing file are reported as well:
    // they show where the search ended.
    for (Finding &f : found) links->push_back(std::move(f));
    if (here == 0) return error;
    *resolved = joined(done);
    return 0;
}

// Loads the file, then runs the passes on a key file in memory; nothing is written to disk.
// Findings are added to those already in the report, such as the links that led here.
void convert(const std::string &path, Report *report)
{
    report->file = path;
    GKeyFilePtr key_file(g_key_file_new());
    Collector collector{report, key_file.get()};
    const Observer observer{collect, &collector};
    // The observer has set the error text by the time this returns false, if the parser gave one.
    if (!migrate_quarnparse_to_keyfile(path.c_str(), key_file.get(), &observer)) {
        report->status = Status::does_not_load;
        // A file that cannot be read is reported as "path: reason" already.
        const std::string prefix = path + ": ";
        // The path is already in report->file and is printed in front of the error, so it would be
        // said twice. It also has to go before split_error, which looks for "line" at the very
        // start.
        if (report->error.rfind(prefix, 0) == 0) report->error.erase(0, prefix.size());
        if (report->error.empty()) report->error = "the parser did not load it";
        split_error(report);
        // The error is cleaned here, after the split, so to_text prints it as it stands when a
        // file does not load.
        report->error = clean(report->error);
        count(report);
        return;
    }
    report->status = Status::migrates;
    gsize n = 0;
    GStrvPtr before(g_key_file_get_groups(key_file.get(), &n));
    // Taken before the passes, and profiles_written after them, so the difference is the number of
    // duplicates dropped.
    report->groups = n;
    // The order matters: duplicates are judged by their full Names. Names that become equal only
    // through the cut are kept and reported by check_output, which relies on the Names being
    // distinct before it.
    discard_duplicate_profiles(key_file.get(), &observer);
    truncate_profile_fields(key_file.get(), &observer);
    GStrvPtr after(g_key_file_get_groups(key_file.get(), &n));
    report->profiles_written = n;
    gsize length = 0;
    GCharPtr data(g_key_file_to_data(key_file.get(), &length, nullptr));
    check_output(key_file.get(), std::string_view(data.get(), length), report);
    // Freed before the text is copied: the key file is by far the larger.
    key_file.reset();
    // Hands GLib's buffer over as it is, so it must be released with g_free. The length is kept
    // beside it.
    report->output.reset(data.release(), g_free);
    report->output_size = length;
    count(report);
}

// The error is stored uncleaned, as to_text cleans it for this status. With as_root the reader is
// told that a run as root might get further.
void fail_prior(Report *report, std::string why, bool as_root)
{
    report->status = Status::prior_error;
    report->error = std::move(why);
    if (as_root) report->hint = as_root_hint;
    count(report);
}

void DirectoryTree::convert_file(const std::string &path, Report *report) const
{
    const std::string file = root + path;
    // Without this test an unreadable file would be reported as one that does not load, which
    // would blame its contents. Other failures are left to convert.
    if (access(file.c_str(), R_OK) != 0 && errno == EACCES) {
        report->file = file;
        fail_prior(report, std::strerror(EACCES), true);
        return;
    }
    convert(file, report);
}

// Only a denied lookup is an error. A path that is missing, loops, or ends at something other than
// a regular file means that there is nothing to migrate.
Report analyse_tree(const Tree &tree, const std::string &path, const std::string &prior)
{
    Report report;
    report.prior = prior;
    std::string resolved;
    // The links go straight into the report's findings, so they stand before those of the
    // conversion.
    const int error = resolve(tree, path, &resolved, &report.findings);
    if (error == EACCES) {
        fail_prior(&report, std::strerror(error), true);
    } else if (error == 0 && tree.type(resolved) == 'f') {
        tree.convert_file(resolved, &report);
    } else {
        report.status = Status::nothing_to_migrate;
        count(&report);
    }
    return report;
}

// PRIOR may be empty, a root directory or a prior file itself. The latter two are told apart with
// stat, which follows links, so a link to either is accepted.
Report analyse(const std::string &prior)
{
    Report report;
    report.prior = prior;
    // The empty PRIOR is the running system, as it is to morvane.
    std::string root;
    if (!prior.empty()) {
        struct stat st;
        if (stat(prior.c_str(), &st) != 0) {
            // Saved at once, because the calls that build the message may change errno.
            const int error = errno;
            fail_prior(&report, std::strerror(error), error == EACCES);
            return report;
        }
        if (S_ISREG(st.st_mode)) {
            // An empty root leaves the path as it was given, relative or not. The file is
            // converted directly, without resolve, so no link findings are made.
            const DirectoryTree files("");
            files.convert_file(prior, &report);
            return report;
        }
        if (!S_ISDIR(st.st_mode)) {
            fail_prior(&report, "neither a directory nor a regular file");
            return report;
        }
        // Trailing slashes are dropped because paths in a tree begin with one. A PRIOR of "/" thus
        // becomes the empty root, the same as the running system.
        root = prior;
        while (!root.empty() && root.back() == '/') root.pop_back();
    }
    report = analyse_tree(DirectoryTree(root), prior_config, prior);
    // The hint explains a directory given one or two levels too deep, which for the running system
    // cannot be the case.
    if (report.status == Status::nothing_to_migrate && !prior.empty()) report.hint = layout_hint(root);
    return report;
}

std::string quoted_text(const std::string &text) { return shown(text); }

// Lowercase digits, high half first: the byte 0xe9 gives e9. text_from_json accepts no uppercase,
// so the two must change together.
std::string hex_of(std::string_view text)
{
    static const char digits[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(2 * text.size());
    for (const unsigned char byte : text) {
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    return hex;
}

// A JSON string holds only Unicode, so other bytes go as their hex.
void add_text(JsonBuilder *builder, const std::string &text)
{
    // Given a length, the check also fails for a text that holds a NUL, which then goes as hex. So
    // c_str() below cannot cut a text short.
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        json_builder_add_string_value(builder, text.c_str());
        return;
    }
    // An object with the single member hex, such as {"hex": "ff41"}, which no plain text can be
    // mistaken for; text_from_json turns it back into the bytes.
    json_builder_begin_object(builder);
    json_builder_set_member_name(builder, "hex");
    json_builder_add_string_value(builder, hex_of(text).c_str());
    json_builder_end_object(builder);
}

namespace {

// One builder and one generator for each thread, made once and reset for
// each document: every GObject made or changed takes a lock that all
// threads share, which would serialise a survey's threads.
struct JsonTools {
    JsonBuilder *builder = json_builder_new();
    JsonGenerator *generator = json_generator_new();
    ~JsonTools()
    {
        g_object_unref(generator);
        g_object_unref(builder);
    }
};

JsonTools &json_tools()
{
    // Made at a thread's first use and destroyed when it ends. Two documents cannot be built at
    // once in one thread, since both would use the same builder.
    thread_local JsonTools tools;
    return tools;
}

void member(JsonBuilder *builder, const char *name) { json_builder_set_member_name(builder, name); }

void add_text_member(JsonBuilder *builder, const char *name, const std::string &text)
{
    member(builder, name);
    add_text(builder, text);
}

// The member is written even when the text is absent, as null, so that a reader can tell absent
// from empty.
void add_optional_text(JsonBuilder *builder, const char *name, const std::optional<std::string> &text)
{
    member(builder, name);
    if (text)
        add_text(builder, *text);
    else
        json_builder_add_null_value(builder);
}

void add_number(JsonBuilder *builder, const char *name, std::size_t n)
{
    member(builder, name);
    // JSON integers are signed 64-bit values in json-glib, hence the cast.
    json_builder_add_int_value(builder, static_cast<gint64>(n));
}

void add_texts(JsonBuilder *builder, const char *name, const std::vector<std::string> &texts)
{
    member(builder, name);
    json_builder_begin_array(builder);
    for (const std::string &text : texts) add_text(builder, text);
    json_builder_end_array(builder);
}

// Writes each member visited to a builder.
struct MemberWriter : Members {
    explicit MemberWriter(JsonBuilder *builder) : builder(builder) {}
    void text(const char *name, std::string &text) override { add_text_member(builder, name, text); }
    void texts(const char *name, std::vector<std::string> &texts) override { add_texts(builder, name, texts); }
    void pairs(const char *name, std::vector<std::pair<std::string, std::string>> &pairs) override
    {
        // An array of two-element arrays and not an object: this keeps the order of the entries,
        // and a key that is not UTF-8 can go as a hex object, which a member name could not.
        member(builder, name);
        json_builder_begin_array(builder);
        for (const auto &[key, text] : pairs) {
            json_builder_begin_array(builder);
            add_text(builder, key);
            add_text(builder, text);
            json_builder_end_array(builder);
        }
        json_builder_end_array(builder);
    }
    void number(const char *name, std::size_t &n) override { add_number(builder, name, n); }
    void flag(const char *name, bool &flag) override
    {
        member(builder, name);
        json_builder_add_boolean_value(builder, flag);
    }
    JsonBuilder *builder;
};

// Adds one complete object at the builder's current place, so it serves both for an element of the
// findings array and for a document of its own.
void add_finding(JsonBuilder *builder, const Finding &f)
{
    json_builder_begin_object(builder);
    member(builder, "kind");
    json_builder_add_string_value(builder, kind_name(f.kind));
    member(builder, "severity");
    json_builder_add_string_value(builder, severity_name(severity_of(f.kind)));
    add_optional_text(builder, "group", f.group);
    add_optional_text(builder, "key", f.key);
    MemberWriter writer(builder);
    // The writer only reads; the visit is one for writing and reading.
    kinds[index_of(f.kind)].members(writer, const_cast<Finding &>(f));
    json_builder_end_object(builder);
}

}  // namespace

std::string strict_json(const char *generated)
{
    // json-glib (1.6 at least) escapes every control character in a string
    // but 0x1f, which it writes raw and which JSON forbids. Outside strings
    // the document holds no such byte, so each one is inside a string.
    std::string document;
    for (const char *c = generated;;) {
        const char *unit_separator = std::strchr(c, '\x1f');
        if (!unit_separator) {
            document += c;
            break;
        }
        document.append(c, static_cast<std::size_t>(unit_separator - c));
        document += "\\u001f";
        c = unit_separator + 1;
    }
    return document;
}

// The node stays the caller's. The generator belongs to the thread, so its settings last from one
// call to the next, and pretty has to be compared each time.
std::string json_text(JsonNode *node, bool pretty)
{
    JsonGenerator *generator = json_tools().generator;
    json_generator_set_root(generator, node);
    // Set only when it differs, as a change to a GObject has the cost described at JsonTools.
    if (json_generator_get_pretty(generator) != pretty) json_generator_set_pretty(generator, pretty);
    GCharPtr text(json_generator_to_data(generator, nullptr));
    // Lets go of the document, which the thread's generator would otherwise hold until the next
    // call.
    json_generator_set_root(generator, nullptr);
    return text ? text.get() : "";
}

// Builds the document in a fixed order, with the extra members directly after prior. The caller
// owns the node and must release it with json_node_unref.
JsonNode *to_json_node(const Report &report, const std::vector<std::pair<std::string, std::string>> &extra)
{
    JsonBuilder *builder = json_tools().builder;
    json_builder_reset(builder);
    json_builder_begin_object(builder);
    add_number(builder, "format_version", 2);
    member(builder, "tool");
    json_builder_begin_object(builder);
    add_text_member(builder, "name", "morvane");
    add_text_member(builder, "version", MORVANE_VERSION);
    json_builder_end_object(builder);
    // Once per process: dladdr takes the loader's lock, which every thread
    // of a survey would queue for.
    static const Library library = loaded_library();
    member(builder, "library");
    json_builder_begin_object(builder);
    add_text_member(builder, "path", library.path);
    add_optional_text(builder, "version", library.version);
    json_builder_end_object(builder);
    add_text_member(builder, "prior", report.prior);
    for (const auto &[name, text] : extra) add_text_member(builder, name.c_str(), text);
    // Empty until a file to convert has been found, which the document shows as null.
    add_optional_text(builder, "file", report.file.empty() ? std::nullopt : std::optional(report.file));
    add_text_member(builder, "status", status_name(report.status));

    member(builder, "error");
    // The object is there for the two failing statuses only, and null otherwise. Its line and
    // column are null unless split_error found them.
    if (report.status == Status::does_not_load || report.status == Status::prior_error) {
        json_builder_begin_object(builder);
        add_text_member(builder, "message", report.error);
        member(builder, "line");
        if (report.line)
            json_builder_add_int_value(builder, *report.line);
        else
            json_builder_add_null_value(builder);
        member(builder, "column");
        if (report.column)
            json_builder_add_int_value(builder, *report.column);
        else
            json_builder_add_null_value(builder);
        json_builder_end_object(builder);
    } else {
        json_builder_add_null_value(builder);
    }
    add_optional_text(builder, "hint", report.hint.empty() ? std::nullopt : std::optional(report.hint));

    // Says what a run on a device would write and remove, so both lists are empty unless the prior
    // file loads.
    const bool migrates = report.status == Status::migrates;
    member(builder, "files");
    json_builder_begin_object(builder);
    add_texts(builder, "written", migrates ? std::vector<std::string>{output_config} : std::vector<std::string>{});
    add_texts(builder, "removed",
              migrates ? std::vector<std::string>(std::begin(vostel_configs), std::end(vostel_configs))
                       : std::vector<std::string>{});
    json_builder_end_object(builder);

    member(builder, "findings");
    json_builder_begin_array(builder);
    for (const Finding &f : report.findings) add_finding(builder, f);
    json_builder_end_array(builder);

    member(builder, "summary");
    json_builder_begin_object(builder);
    add_number(builder, "entries_read", report.entries_read);
    add_number(builder, "groups", report.groups);
    add_number(builder, "profiles_written", report.profiles_written);
    // Kinds without findings are written too, with 0, so a reader need not test whether a member
    // is there.
    for (std::size_t k = 0; k < kind_count; ++k) add_number(builder, kinds[k].name, report.counts[k]);
    json_builder_end_object(builder);
    // Null when there was no conversion, which differs from a conversion whose text is empty.
    add_optional_text(builder, "output",
                      report.output ? std::optional<std::string>(report.output_text()) : std::nullopt);
    json_builder_end_object(builder);

    // Taken before the reset, which empties the thread's builder for the next document but leaves
    // this node to the caller.
    JsonNode *root = json_builder_get_root(builder);
    json_builder_reset(builder);
    return root;
}

std::string to_json(const Report &report, const std::vector<std::pair<std::string, std::string>> &extra,
                    bool pretty)
{
    JsonNode *root = to_json_node(report, extra);
    const std::string text = json_text(root, pretty);
    json_node_unref(root);
    return strict_json(text.c_str()) + "\n";
}

// Reads back both forms that add_text writes, a string or a hex object. A null node gives false,
// so a lookup can be passed in unchecked. On failure bytes keeps its old value, because it is
// touched only once the whole form has been checked.
bool text_from_json(JsonNode *node, std::string *bytes)
{
    if (!node) return false;
    if (JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == G_TYPE_STRING) {
        *bytes = json_node_get_string(node);
        return true;
    }
    if (!JSON_NODE_HOLDS_OBJECT(node)) return false;
    JsonObject *o = json_node_get_object(node);
    JsonNode *hex = json_object_get_member(o, "hex");
    // Exactly one member, as written; an object with more is something else and is refused.
    if (json_object_get_size(o) != 1 || !hex || !JSON_NODE_HOLDS_VALUE(hex) ||
        json_node_get_value_type(hex) != G_TYPE_STRING)
        return false;
    const std::string_view digits = json_node_get_string(hex);
    // Two digits make a byte, so an odd count is refused, and the check on the digits is what lets
    // the conversion below do without one.
    if (digits.size() % 2 != 0 || digits.find_first_not_of("0123456789abcdef") != std::string_view::npos) return false;
    bytes->clear();
    // Holds for checked digits only, where '0' to '9' sort before 'a' to 'f'. For "e9" it gives 14
    // and 9, and so 14 * 16 + 9 = 233.
    auto value = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
    for (std::size_t i = 0; i < digits.size(); i += 2)
        bytes->push_back(static_cast<char>(value(digits[i]) * 16 + value(digits[i + 1])));
    return true;
}

namespace {

// Reads each member visited from a finding's object; the first one missing
// or of the wrong type is named in bad.
struct MemberReader : Members {
    // The visit cannot be stopped, so reading goes on after a mistake and bad keeps the first
    // name. A caller must look at bad before it uses the finding.
    explicit MemberReader(JsonObject *object) : object(object) {}
    JsonNode *get(const char *name)
    {
        JsonNode *node = json_object_get_member(object, name);
        if (!node && bad.empty()) bad = name;
        return node;
    }
    void wrong(const char *name)
    {
        if (bad.empty()) bad = name;
    }
    void text(const char *name, std::string &text) override
    {
        if (!text_from_json(get(name), &text)) wrong(name);
    }
    JsonArray *array(const char *name)
    {
        JsonNode *node = get(name);
        if (node && JSON_NODE_HOLDS_ARRAY(node)) return json_node_get_array(node);
        wrong(name);
        return nullptr;
    }
    void texts(const char *name, std::vector<std::string> &texts) override
    {
        JsonArray *a = array(name);
        // A null array, already noted as wrong, ends the loop at once. An element that fails
        // leaves an empty text behind, which does no harm since the finding is then discarded.
        for (guint i = 0; a && i < json_array_get_length(a); ++i)
            if (!text_from_json(json_array_get_element(a, i), &texts.emplace_back())) wrong(name);
    }
    void pairs(const char *name, std::vector<std::pair<std::string, std::string>> &pairs) override
    {
        JsonArray *a = array(name);
        for (guint i = 0; a && i < json_array_get_length(a); ++i) {
            JsonNode *pair = json_array_get_element(a, i);
            JsonArray *two = JSON_NODE_HOLDS_ARRAY(pair) ? json_node_get_array(pair) : nullptr;
            // Added before the checks, so that the two texts are read straight into their place.
            auto &[key, text] = pairs.emplace_back();
            if (!two || json_array_get_length(two) != 2 || !text_from_json(json_array_get_element(two, 0), &key) ||
                !text_from_json(json_array_get_element(two, 1), &text))
                wrong(name);
        }
    }
    void number(const char *name, std::size_t &n) override
    {
        JsonNode *node = get(name);
        // A negative number is refused, because the cast to an unsigned type would turn -1 into
        // the largest value there is.
        if (node && JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == G_TYPE_INT64 &&
            json_node_get_int(node) >= 0)
            n = static_cast<std::size_t>(json_node_get_int(node));
        else
            wrong(name);
    }
    void flag(const char *name, bool &flag) override
    {
        JsonNode *node = get(name);
        if (node && JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == G_TYPE_BOOLEAN)
            flag = json_node_get_boolean(node);
        else
            wrong(name);
    }
    JsonObject *object;
    std::string bad;
};

// Finds the text of one member by name.
struct MemberFinder : Members {
    explicit MemberFinder(const char *wanted) : wanted(wanted) {}
    void text(const char *name, std::string &text) override
    {
        // Compares by content, not by pointer, since the name wanted comes from another literal in
        // the table.
        if (std::strcmp(name, wanted) == 0) found = text;
    }
    void texts(const char *, std::vector<std::string> &) override {}
    void pairs(const char *, std::vector<std::pair<std::string, std::string>> &) override {}
    void number(const char *, std::size_t &) override {}
    void flag(const char *, bool &) override {}
    const char *wanted;
    std::string found;
};

}  // namespace

// The inverse of kind_name, and like it tied to the order of the table. A name must match in full
// and in case.
std::optional<Kind> kind_named(std::string_view name)
{
    for (std::size_t k = 0; k < kind_count; ++k)
        if (name == kinds[k].name) return static_cast<Kind>(k);
    return std::nullopt;
}

// Reads what add_finding writes. The severity in the object is not looked at, as the kind
// determines it. On failure why says what was wrong and no finding is given.
std::optional<Finding> finding_from_json(JsonNode *node, std::string *why)
{
    if (!node || !JSON_NODE_HOLDS_OBJECT(node)) {
        *why = "a finding that is not an object";
        return std::nullopt;
    }
    JsonObject *object = json_node_get_object(node);
    std::string name;
    const std::optional<Kind> kind =
        text_from_json(json_object_get_member(object, "kind"), &name) ? kind_named(name) : std::nullopt;
    if (!kind) {
        *why = "a finding of no known kind";
        return std::nullopt;
    }
    Finding f;
    f.kind = *kind;
    // Both members must be present: null leaves the field unset, while a missing member is an
    // error, since text_from_json refuses a null node.
    for (auto [member_name, member] : {std::pair{"group", &f.group}, std::pair{"key", &f.key}}) {
        JsonNode *n = json_object_get_member(object, member_name);
        std::string text;
        if (n && JSON_NODE_HOLDS_NULL(n)) continue;
        if (!text_from_json(n, &text)) {
            *why = std::string("a finding's '") + member_name + "' is neither a text nor null";
            return std::nullopt;
        }
        *member = std::move(text);
    }
    MemberReader reader(object);
    // The same function that wrote the members reads them, so the names and types cannot drift
    // apart.
    kinds[index_of(f.kind)].members(reader, f);
    if (!reader.bad.empty()) {
        *why = "a " + name + " finding without a valid '" + reader.bad + "'";
        return std::nullopt;
    }
    return f;
}

// The text a survey groups findings by: for value-replaced it is the key, for entry-refused the
// reason. An unset key gives the empty text.
std::string concern_of(const Finding &f)
{
    const char *concerns = kinds[index_of(f.kind)].concerns;
    if (std::strcmp(concerns, "key") == 0) return f.key.value_or("");
    MemberFinder finder(concerns);
    // The finder copies a text and changes nothing, so the const_cast is harmless.
    kinds[index_of(f.kind)].members(finder, const_cast<Finding &>(f));
    return finder.found;
}

// One compact document for each finding, in the order of the findings. The reset at the top of the
// loop is needed because a builder makes a single root.
std::vector<std::string> finding_texts(const Report &report)
{
    JsonBuilder *builder = json_tools().builder;
    std::vector<std::string> texts;
    for (const Finding &f : report.findings) {
        json_builder_reset(builder);
        add_finding(builder, f);
        JsonNode *root = json_builder_get_root(builder);
        texts.push_back(json_text(root, false));
        json_node_unref(root);
    }
    json_builder_reset(builder);
    return texts;
}

namespace {

// An info line has no prefix, so that "loss: " and "warning: " stand out.
std::string finding_line(const Finding &f)
{
    const Severity severity = severity_of(f.kind);
    return std::string(severity == Severity::info ? "" : std::string(severity_name(severity)) + ": ") +
           kinds[index_of(f.kind)].line(f) + "\n";
}

}  // namespace

std::string finding_words(const Finding &f) { return finding_line(f); }

std::string summary_line(const Report &report)
{
    std::string line = std::string(status_name(report.status)) + ": entries read " +
                       std::to_string(report.entries_read) + ", groups " + std::to_string(report.groups) +
                       ", profiles written " + std::to_string(report.profiles_written);
    // Indexed by Severity; the line printed below takes slot 0 for losses and slot 1 for warnings,
    // so the enumerators must keep that order. Info findings appear only in the list of kinds: two
    // value-replaced and one link give "; losses 2, warnings 0 (value-replaced 2, link 1)".
    std::size_t by_severity[3] = {};
    std::string kinds_seen;
    for (std::size_t k = 0; k < kind_count; ++k) {
        if (!report.counts[k]) continue;
        by_severity[static_cast<std::size_t>(kinds[k].severity)] += report.counts[k];
        kinds_seen += (kinds_seen.empty() ? "" : ", ") + std::string(kinds[k].name) + " " +
                      std::to_string(report.counts[k]);
    }
    line += "; losses " + std::to_string(by_severity[0]) + ", warnings " + std::to_string(by_severity[1]);
    if (!kinds_seen.empty()) line += " (" + kinds_seen + ")";
    return line;
}

// The summary line is the last line in either form, so a reader can take it from the end.
std::string to_text(const Report &report, bool quiet)
{
    if (quiet) return summary_line(report) + "\n";
    std::string out;
    // With true it prints the links and loops, with false the rest.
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
        // The column is set together with the line, so the 0 is only a fallback.
        if (report.line)
            out += "line " + std::to_string(*report.line) + ", column " + std::to_string(report.column.value_or(0)) + ": ";
        out += report.error + "\n";
        break;
    case Status::migrates:
        out += "reading " + quoted_path(report.file) + "\n";
        out += "would write " + quoted_path(output_config) + "\n";
        out += "would remove the running system's " + quoted_path(vostel_configs[0]) + " and " +
               quoted_path(vostel_configs[1]) + " (the second is never read)\n";
        // The other findings are printed only for a file that migrates; with another status they
        // show just in the summary's counts.
        findings_of(false);
        break;
    }
    if (!report.hint.empty()) out += "hint: " + report.hint + "\n";
    return out + summary_line(report) + "\n";
}

// Takes kind names and severities, separated by commas. An empty item matches nothing, so "loss,"
// and the empty list are refused with an empty bad. After a failure flags may be partly set and
// should not be used.
bool parse_fail_on(const std::string &list, bool (&flags)[kind_count], std::string *bad)
{
    std::fill(std::begin(flags), std::end(flags), false);
    std::size_t start = 0;
    while (start <= list.size()) {
        // Without a further comma, find gives npos, which min turns into the end of the list;
        // start then moves past the size and the loop ends.
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string item = list.substr(start, comma - start);
        start = comma + 1;
        bool known = false;
        for (std::size_t k = 0; k < kind_count; ++k) {
            // The search goes on after a match because a severity covers several kinds: "loss"
            // sets the flags of duplicate-dropped, value-replaced, field-cut and entry-refused.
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

// Looks at the counts, so count must have run on the report. Flags that are all false, as without
// --fail-on, never match.
bool fails_on(const Report &report, const bool (&flags)[kind_count])
{
    for (std::size_t k = 0; k < kind_count; ++k)
        if (flags[k] && report.counts[k]) return true;
    return false;
}

}  // namespace morvane::report
