// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// What a migration of one prior tree would do, found by the core's own
// conversion and passes: the one room of the report layer that makes
// findings.

#include "kinds.h"

#include "glib_ptr.h"
#include "morvane.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <string_view>

namespace morvane::report {

namespace {

constexpr char prior_config[] = "/etc/dynamic/streamprofile.conf";
constexpr char as_root_hint[] = "morvane runs as root and might read it";

std::string text_or_empty(const char *text) { return text ? text : ""; }

Finding make_finding(Kind kind, std::optional<std::string> group = {}, std::optional<std::string> key = {})
{
    Finding f;
    f.kind = kind;
    f.group = std::move(group);
    f.key = std::move(key);
    return f;
}

void count(Report *report)
{
    std::fill(std::begin(report->counts), std::end(report->counts), 0);
    for (const Finding &f : report->findings) ++report->counts[index_of(f.kind)];
}

// The written groups' names as the cut pass tells them, so that the check
// for names made equal by a cut reads no Name again: each as "text\0" in
// texts, starting at name_at[i] for the i-th written group (none for a group
// without a name).
struct Collector {
    Report *report;
    GKeyFile *key_file;
    std::string texts;
    std::vector<std::size_t> name_at;
};

constexpr std::size_t none = std::string::npos;

// The keys of group, in order, with their texts.
std::vector<std::pair<std::string, std::string>> entries_of(GKeyFile *key_file, const char *group)
{
    std::vector<std::pair<std::string, std::string>> entries;
    GStrvPtr keys(g_key_file_get_keys(key_file, group, nullptr, nullptr));
    for (gchar **key = keys.get(); key && *key; ++key) {
        GCharPtr text(stored_text(key_file, group, *key));
        entries.emplace_back(*key, text_or_empty(text.get()));
    }
    return entries;
}

void collect(Event event, const EventData &data, void *user_data)
{
    auto &c = *static_cast<Collector *>(user_data);
    Report &report = *c.report;
    if (event == Event::entry_read) {
        ++report.entries_read;
        return;
    }
    if (event == Event::load_failed) {
        report.error = text_or_empty(data.value);
        return;
    }
    if (event == Event::profile_written) {
        c.name_at.push_back(data.value ? c.texts.size() : none);
        if (data.value) c.texts.append(data.value, std::strlen(data.value) + 1);
        return;
    }
    Finding f;
    switch (event) {
    case Event::entry_read:
    case Event::load_failed:
    case Event::profile_written: return;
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
    case Event::duplicate_dropped: {
        f.kind = Kind::duplicate_dropped;
        f.group = data.group;
        f.name = text_or_empty(data.value);
        f.kept_by = text_or_empty(data.other);
        f.dropped = entries_of(c.key_file, data.group);
        for (const auto &[key, text] : f.dropped) {
            GCharPtr kept(stored_text(c.key_file, data.other, key.c_str()));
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
        f.bytes_after = std::strlen(data.value);
        f.bytes_before = f.bytes_after + std::strlen(data.other);
        f.cut_off = data.other;
        break;
    }
    report.findings.push_back(std::move(f));
}

// Whether text is all ASCII, looked at eight bytes at a time.
bool is_ascii(std::string_view text)
{
    const char *p = text.data();
    const char *const end = p + text.size();
    guint64 bits = 0;
    for (; end - p >= 8; p += 8) {
        guint64 word;
        std::memcpy(&word, p, sizeof word);
        bits |= word;
    }
    for (; p < end; ++p) bits |= static_cast<unsigned char>(*p);
    return (bits & G_GUINT64_CONSTANT(0x8080808080808080)) == 0;
}

// The groups, as indices into groups, whose lines in output hold bytes that
// are not UTF-8, the first of them at bad. The text holds each group as its
// "[name]" line and then a line for each key: no key starts with '[', and
// neither a key nor a stored value holds a line feed. Should the text ever
// not be laid out so, every group is listed.
std::vector<gsize> groups_not_utf8(std::string_view output, const char *bad, gchar **groups, gsize n_groups)
{
    std::vector<gsize> found;
    const char *const end = output.data() + output.size();
    gsize headers = 0;
    for (const char *line = output.data(); line < end;) {
        const auto *feed = static_cast<const char *>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
        const char *const next = feed ? feed + 1 : end;
        if (*line == '[') {
            const std::string_view name = headers < n_groups ? groups[headers] : "";
            const std::string_view header(line, static_cast<std::size_t>(next - line));
            if (headers == n_groups || header.size() != name.size() + 3 || header.substr(1, name.size()) != name ||
                header.substr(name.size() + 1) != "]\n") {
                found.clear();
                for (gsize g = 0; g < n_groups; ++g) found.push_back(g);
                return found;
            }
            ++headers;
        }
        if (bad && bad < next && headers > 0) {
            found.push_back(headers - 1);
            // On to the next group's header, and the next such byte from there.
            line = next;
            while (line < end && *line != '[') {
                feed = static_cast<const char *>(std::memchr(line, '\n', static_cast<std::size_t>(end - line)));
                line = feed ? feed + 1 : end;
            }
            if (g_utf8_validate(line, end - line, &bad)) bad = nullptr;
            continue;
        }
        line = next;
    }
    if (headers != n_groups) {
        found.clear();
        for (gsize g = 0; g < n_groups; ++g) found.push_back(g);
    }
    return found;
}

// What the service will stumble on in the key file as it would be written,
// whose text is output.
void check_output(const Collector &c, std::string_view output, Report *report)
{
    GKeyFile *key_file = c.key_file;
    if (report->profiles_written == 0) report->findings.push_back(make_finding(Kind::empty_output));
    // Fetched only for a check that names groups.
    GStrvPtr groups;
    // GLib's escapes are ASCII, so a value reads back as UTF-8 exactly when
    // its stored form is UTF-8, and when the whole text is, every value is.
    const char *bad = nullptr;
    report->output_utf8 = is_ascii(output) || g_utf8_validate(output.data(), static_cast<gssize>(output.size()), &bad);
    if (!*report->output_utf8) {
        gsize n_groups = 0;
        groups.reset(g_key_file_get_groups(key_file, &n_groups));
        for (const gsize g : groups_not_utf8(output, bad, groups.get(), n_groups)) {
            const char *group = groups.get()[g];
            GStrvPtr keys(g_key_file_get_keys(key_file, group, nullptr, nullptr));
            for (gchar **key = keys.get(); key && *key; ++key) {
                GCharPtr stored(g_key_file_get_value(key_file, group, *key, nullptr));
                if (!stored || g_utf8_validate(stored.get(), -1, nullptr)) continue;
                Finding f = make_finding(Kind::not_utf8, group, *key);
                GCharPtr text(stored_text(key_file, group, *key));
                f.value = text_or_empty(text.get());
                report->findings.push_back(std::move(f));
            }
        }
    }
    // The duplicate pass left every Name once, so only a cut can make two
    // equal, and only names as long as a cut one can equal it.
    std::vector<bool> cut_length(name_limit + 1);
    for (const Finding &f : report->findings)
        if (f.kind == Kind::field_cut && f.key && *f.key == "Name" && f.bytes_after <= name_limit)
            cut_length[f.bytes_after] = true;
    if (std::find(cut_length.begin(), cut_length.end(), true) == cut_length.end()) return;
    if (!groups) groups.reset(g_key_file_get_groups(key_file, nullptr));
    // Keyed by the names as the cut pass told them: the key file stores each
    // text in one escaped form, so equal texts are equal stored values.
    // Each name maps to the index of its first group; a repeat opens a list.
    GHashTablePtr first_of(g_hash_table_new(g_str_hash, g_str_equal));
    std::map<gsize, std::vector<std::string>> repeats;
    for (gsize g = 0; g < c.name_at.size(); ++g) {
        if (c.name_at[g] == none) continue;
        const char *name = c.texts.data() + c.name_at[g];
        const std::size_t length = std::strlen(name);
        if (length > name_limit || !cut_length[length]) continue;
        gpointer first = nullptr;
        if (!g_hash_table_lookup_extended(first_of.get(), name, nullptr, &first)) {
            g_hash_table_insert(first_of.get(), const_cast<char *>(name), GSIZE_TO_POINTER(g));
            continue;
        }
        auto &list = repeats[GPOINTER_TO_SIZE(first)];
        if (list.empty()) list.push_back(groups.get()[GPOINTER_TO_SIZE(first)]);
        list.push_back(groups.get()[g]);
    }
    for (const auto &[first, list] : repeats) {
        Finding f = make_finding(Kind::name_collides_after_cut, {}, std::string("Name"));
        f.name = c.texts.data() + c.name_at[first];
        f.groups = list;
        report->findings.push_back(std::move(f));
    }
}

// Splits the parser's "line L, column C: reason" into its parts.
void split_error(Report *report)
{
    long line = 0, column = 0;
    int used = 0;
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

void convert(const std::string &path, Report *report)
{
    report->file = path;
    GKeyFilePtr key_file(g_key_file_new());
    Collector collector{report, key_file.get(), {}, {}};
    const Observer observer{collect, &collector};
    if (!migrate_quarnparse_to_keyfile(path.c_str(), key_file.get(), &observer)) {
        report->status = Status::does_not_load;
        // A file that cannot be read is reported as "path: reason" already.
        const std::string prefix = path + ": ";
        if (report->error.rfind(prefix, 0) == 0) report->error.erase(0, prefix.size());
        if (report->error.empty()) report->error = "the parser did not load it";
        split_error(report);
        report->error = clean(report->error);
        count(report);
        return;
    }
    report->status = Status::migrates;
    report->groups = normalise_profiles(key_file.get(), &observer);
    // The cut pass tells each group it leaves.
    report->profiles_written = collector.name_at.size();
    gsize length = 0;
    GCharPtr data(g_key_file_to_data(key_file.get(), &length, nullptr));
    check_output(collector, std::string_view(data.get(), length), report);
    // Freed before the text is copied: the key file is by far the larger.
    key_file.reset();
    report->output.reset(data.release(), g_free);
    report->output_size = length;
    count(report);
}

void fail_prior(Report *report, std::string why, bool as_root)
{
    report->status = Status::prior_error;
    report->error = std::move(why);
    if (as_root) report->hint = as_root_hint;
    count(report);
}

namespace {

// Converts the regular file at path in tree, or makes report a prior-error.
void convert_in(const Tree &tree, const std::string &path, Report *report)
{
    OpenedFile file;
    std::string why;
    bool as_root = false;
    if (!tree.open_file(path, &file, &why, &as_root)) {
        report->file = file.shown;
        fail_prior(report, std::move(why), as_root);
        return;
    }
    convert(file.path, report);
    report->file = file.shown;
}

}  // namespace

bool leaves_tree(const Tree &tree, const Walk &walk)
{
    return !walk.left_at.empty() && !tree.is_running_system();
}

Report analyse_tree(const Tree &tree, const std::string &path, const std::string &prior)
{
    Report report;
    report.prior = prior;
    std::string resolved;
    Walk walk;
    const int error = resolve(tree, path, &resolved, &walk);
    for (auto &[at, target] : walk.links) {
        Finding link = make_finding(Kind::link);
        link.at = std::move(at);
        link.absolute = !target.empty() && target[0] == '/';
        link.target = std::move(target);
        report.findings.push_back(std::move(link));
    }
    if (!walk.loop_at.empty()) {
        Finding loop = make_finding(Kind::link_loop);
        loop.at = std::move(walk.loop_at);
        report.findings.push_back(std::move(loop));
    }
    const bool reached = error == 0 && tree.type(resolved) == 'f';
    if (!reached && error != EACCES && error != ELOOP && leaves_tree(tree, walk)) {
        // The device would read what lies outside the dump, which nobody
        // here has seen: never nothing to migrate.
        for (auto &[at, target] : walk.tried) {
            Finding link = make_finding(Kind::link);
            link.at = at;
            link.absolute = !target.empty() && target[0] == '/';
            link.target = target;
            report.findings.push_back(std::move(link));
        }
        fail_prior(&report, "the link " + quoted_text(walk.left_at) + " -> " + quoted_text(walk.left_target) +
                                " leads out of the dump on the way to the prior file: what the device reads there "
                                "is unknown");
    } else if (error == EACCES) {
        fail_prior(&report, std::strerror(error), true);
    } else if (reached) {
        convert_in(tree, resolved, &report);
    } else {
        report.status = Status::nothing_to_migrate;
        count(&report);
    }
    return report;
}

Report analyse(const std::string &prior)
{
    Report report;
    report.prior = prior;
    // The empty PRIOR is the running system, as it is to morvane.
    std::string root;
    if (!prior.empty()) {
        struct stat st;
        if (stat(prior.c_str(), &st) != 0) {
            const int error = errno;
            fail_prior(&report, std::strerror(error), error == EACCES);
            return report;
        }
        if (S_ISREG(st.st_mode)) {
            convert_in(DirectoryTree(""), prior, &report);
            return report;
        }
        if (!S_ISDIR(st.st_mode)) {
            fail_prior(&report, "neither a directory nor a regular file");
            return report;
        }
        root = prior;
        while (!root.empty() && root.back() == '/') root.pop_back();
    }
    report = analyse_tree(DirectoryTree(root), prior_config, prior);
    if (report.status == Status::nothing_to_migrate && !prior.empty()) report.hint = layout_hint(root);
    return report;
}

}  // namespace morvane::report
