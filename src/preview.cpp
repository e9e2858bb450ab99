// morvane-preview [--json] PRIOR: shows what morvane would make of a prior
// firmware's stream profiles, and why, without changing any file.
//
// It runs the tool's own conversion and passes on the prior file and prints
// on stdout the bytes morvane would write (or, with --json, a report), and on
// stderr a report built from what the conversion and the passes tell their
// observer as they work.

#include "glib_ptr.h"
#include "morvane.h"

#include <json-glib/json-glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

using namespace morvane;

namespace {

constexpr char prior_config[] = "/etc/dynamic/streamprofile.conf";
constexpr char not_needed[] = "migration not needed, prior firmware did not have /etc/dynamic/streamprofile.conf";
constexpr char usage[] =
    "usage: %s [--json] PRIOR\n"
    "Shows what morvane would migrate from PRIOR, a prior firmware's root or its\n"
    "etc/dynamic/streamprofile.conf, without changing any file. The key file that\n"
    "morvane would write goes to stdout (a JSON report with --json), and a report\n"
    "of every profile dropped, field cut and entry refused to stderr.\n";

struct Link {
    std::string at;      // inside PRIOR, from its root
    std::string target;  // as the link holds it
};

struct Change {
    Event event;
    std::string group, key, value, other;
};

struct Report {
    std::string prior;  // as given
    std::string file;   // the file read, on this machine
    std::vector<Link> links;
    std::vector<Change> changes;
    gsize entries_read = 0, groups = 0, profiles_written = 0;
    gsize duplicates = 0, cuts = 0, refused = 0;
    std::string load_error;
};

void collect(Event event, const EventData &data, void *user_data)
{
    auto &report = *static_cast<Report *>(user_data);
    auto text = [](const char *s) { return s ? std::string(s) : std::string(); };
    switch (event) {
    case Event::entry_read: ++report.entries_read; return;
    case Event::load_failed: report.load_error = text(data.value); return;
    case Event::entry_refused_by_glib:
    case Event::entry_not_read_back: ++report.refused; break;
    case Event::duplicate_dropped: ++report.duplicates; break;
    case Event::field_cut: ++report.cuts; break;
    case Event::kept_without_name: break;
    }
    report.changes.push_back({event, text(data.group), text(data.key), text(data.value), text(data.other)});
}

std::vector<std::string> split_path(const std::string &path)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (start <= path.size()) {
        const std::size_t slash = path.find('/', start);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        if (end > start) parts.push_back(path.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

// Resolves relative, a path below the root directory root, the way it
// resolves on a device whose root root is: every link is followed inside
// root, an absolute one from root itself, and ".." stops at root. Returns
// the path on this machine, or an empty string after too many links.
std::string resolve_below(const std::string &root, const std::string &relative, std::vector<Link> *links)
{
    std::vector<std::string> todo = split_path(relative);
    std::vector<std::string> done;
    std::reverse(todo.begin(), todo.end());
    int followed = 0;
    auto inside = [&done] {
        std::string path;
        for (const auto &part : done) path += "/" + part;
        return path;
    };
    while (!todo.empty()) {
        const std::string part = todo.back();
        todo.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            if (!done.empty()) done.pop_back();
            continue;
        }
        done.push_back(part);
        const std::string here = root + inside();
        struct stat st;
        // A missing part is left for the final test to find missing.
        if (lstat(here.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) continue;
        if (++followed > 40) return {};
        std::string target(PATH_MAX, '\0');
        const ssize_t n = readlink(here.c_str(), target.data(), target.size());
        if (n < 0) continue;
        target.resize(static_cast<std::size_t>(n));
        links->push_back({inside(), target});
        done.pop_back();
        if (!target.empty() && target[0] == '/') done.clear();
        std::vector<std::string> more = split_path(target);
        for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(*it);
    }
    return root + inside();
}

std::string quoted(const std::string &text)
{
    // Built up piece by piece: "'" + ... + "'" trips a false -Wrestrict in
    // GCC 12 at -O3.
    std::string out = "'";
    out += log_text(text).get();
    out += '\'';
    return out;
}

void print_report(const Report &report, bool loaded, bool found)
{
    std::string out;
    for (const Link &link : report.links) {
        out += "link " + quoted(link.at) + " -> " + quoted(link.target);
        if (!link.target.empty() && link.target[0] == '/')
            out += ": absolute, so followed inside PRIOR here; on a device morvane follows it against the"
                   " running system's root";
        out += "\n";
    }
    if (!found) {
        out += std::string(not_needed) + "\n";
    } else if (!loaded) {
        out += "could not load " + quoted(report.file) + ": " + log_text(report.load_error).get() + "\n";
    } else {
        out += "reading " + quoted(report.file) + "\n";
        for (const Change &c : report.changes) {
            switch (c.event) {
            case Event::entry_refused_by_glib:
                out += "refused key " + quoted(c.key) + " of group " + quoted(c.group) +
                       ": GLib does not take it as a group or key name\n";
                break;
            case Event::entry_not_read_back:
                out += "refused key " + quoted(c.key) + " of group " + quoted(c.group) +
                       ": it would not read back from the saved file\n";
                break;
            case Event::kept_without_name:
                out += "kept profile " + quoted(c.group) +
                       ": it has no readable Name, so it takes part in no duplicate check\n";
                break;
            case Event::duplicate_dropped:
                out += "dropped profile " + quoted(c.group) + ": its Name " + quoted(c.value) +
                       " repeats that of profile " + quoted(c.other) + "\n";
                break;
            case Event::field_cut:
                out += "cut " + c.key + " of profile " + quoted(c.group) + " from " +
                       std::to_string(c.value.size() + c.other.size()) + " to " + std::to_string(c.value.size()) +
                       " bytes, cutting off " + quoted(c.other) + "\n";
                break;
            case Event::entry_read:
            case Event::load_failed: break;
            }
        }
        out += "entries read: " + std::to_string(report.entries_read) +
               ", groups: " + std::to_string(report.groups) +
               ", profiles written: " + std::to_string(report.profiles_written) +
               ", duplicates dropped: " + std::to_string(report.duplicates) +
               ", fields cut: " + std::to_string(report.cuts) +
               ", entries refused: " + std::to_string(report.refused) + "\n";
    }
    std::fputs(out.c_str(), stderr);
}

// A text from the file: a JSON string when it is valid UTF-8, otherwise
// {"hex": "..."} with its bytes, since a JSON string holds only Unicode.
void add_text(JsonBuilder *builder, const char *member, const std::string &text)
{
    json_builder_set_member_name(builder, member);
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) {
        json_builder_add_string_value(builder, text.c_str());
        return;
    }
    std::string hex;
    for (const unsigned char byte : text) {
        static const char digits[] = "0123456789abcdef";
        hex += digits[byte >> 4];
        hex += digits[byte & 15];
    }
    json_builder_begin_object(builder);
    json_builder_set_member_name(builder, "hex");
    json_builder_add_string_value(builder, hex.c_str());
    json_builder_end_object(builder);
}

void add_number(JsonBuilder *builder, const char *member, gsize n)
{
    json_builder_set_member_name(builder, member);
    json_builder_add_int_value(builder, static_cast<gint64>(n));
}

void print_json(const Report &report, bool loaded, bool found, const std::string &output)
{
    JsonBuilder *builder = json_builder_new();
    json_builder_begin_object(builder);
    add_text(builder, "prior", report.prior);
    add_text(builder, "file", report.file);
    json_builder_set_member_name(builder, "status");
    json_builder_add_string_value(builder, !found ? "nothing to migrate" : !loaded ? "does not load" : "migrates");
    if (!found) add_text(builder, "message", not_needed);
    if (found && !loaded) add_text(builder, "error", report.load_error);

    json_builder_set_member_name(builder, "links");
    json_builder_begin_array(builder);
    for (const Link &link : report.links) {
        json_builder_begin_object(builder);
        add_text(builder, "at", link.at);
        add_text(builder, "target", link.target);
        json_builder_set_member_name(builder, "absolute");
        json_builder_add_boolean_value(builder, !link.target.empty() && link.target[0] == '/');
        json_builder_end_object(builder);
    }
    json_builder_end_array(builder);

    struct Section {
        const char *name;
        bool (*holds)(Event);
    };
    const Section sections[] = {
        {"refused", [](Event e) { return e == Event::entry_refused_by_glib || e == Event::entry_not_read_back; }},
        {"without_name", [](Event e) { return e == Event::kept_without_name; }},
        {"duplicates", [](Event e) { return e == Event::duplicate_dropped; }},
        {"cuts", [](Event e) { return e == Event::field_cut; }},
    };
    for (const Section &section : sections) {
        json_builder_set_member_name(builder, section.name);
        json_builder_begin_array(builder);
        for (const Change &c : report.changes) {
            if (!section.holds(c.event)) continue;
            json_builder_begin_object(builder);
            add_text(builder, "group", c.group);
            switch (c.event) {
            case Event::entry_refused_by_glib:
            case Event::entry_not_read_back:
                add_text(builder, "key", c.key);
                add_text(builder, "reason", c.event == Event::entry_not_read_back
                                                ? "it would not read back from the saved file"
                                                : "GLib does not take it as a group or key name");
                break;
            case Event::duplicate_dropped:
                add_text(builder, "name", c.value);
                add_text(builder, "kept_by", c.other);
                break;
            case Event::field_cut:
                add_text(builder, "key", c.key);
                add_number(builder, "bytes_before", c.value.size() + c.other.size());
                add_number(builder, "bytes_after", c.value.size());
                add_text(builder, "cut_off", c.other);
                break;
            default: break;
            }
            json_builder_end_object(builder);
        }
        json_builder_end_array(builder);
    }

    json_builder_set_member_name(builder, "summary");
    json_builder_begin_object(builder);
    add_number(builder, "entries_read", report.entries_read);
    add_number(builder, "groups", report.groups);
    add_number(builder, "profiles_written", report.profiles_written);
    add_number(builder, "duplicates_dropped", report.duplicates);
    add_number(builder, "fields_cut", report.cuts);
    add_number(builder, "entries_refused", report.refused);
    json_builder_end_object(builder);
    if (found && loaded) add_text(builder, "output", output);
    json_builder_end_object(builder);

    JsonNode *root = json_builder_get_root(builder);
    JsonGenerator *generator = json_generator_new();
    json_generator_set_root(generator, root);
    json_generator_set_pretty(generator, TRUE);
    GCharPtr text(json_generator_to_data(generator, nullptr));
    std::fputs(text.get(), stdout);
    std::fputc('\n', stdout);
    g_object_unref(generator);
    json_node_unref(root);
    g_object_unref(builder);
}

gsize count_groups(GKeyFile *key_file)
{
    gsize n = 0;
    GStrvPtr groups(g_key_file_get_groups(key_file, &n));
    return n;
}

void ignore_print(const gchar *) {}
void ignore_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

int preview(const std::string &prior, bool json)
{
    Report report;
    report.prior = prior;
    struct stat st;
    if (stat(prior.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        std::string root = prior;
        while (root.size() > 1 && root.back() == '/') root.pop_back();
        if (root == "/") root.clear();
        report.file = resolve_below(root, prior_config, &report.links);
        if (report.file.empty()) {
            std::fprintf(stderr, "morvane-preview: too many symbolic links below %s\n", prior.c_str());
            return 1;
        }
    } else {
        report.file = prior;
    }

    std::string output;
    const bool found = g_file_test(report.file.c_str(), G_FILE_TEST_IS_REGULAR);
    bool loaded = false;
    if (found) {
        GKeyFilePtr key_file(g_key_file_new());
        const Observer observer{collect, &report};
        // Through the observer instead: the tool's own messages, and GLib's
        // for names it refuses.
        g_set_printerr_handler(ignore_print);
        const guint handler = g_log_set_handler("GLib", G_LOG_LEVEL_CRITICAL, ignore_log, nullptr);
        loaded = migrate_quarnparse_to_keyfile(report.file.c_str(), key_file.get(), &observer);
        if (loaded) {
            report.groups = count_groups(key_file.get());
            discard_duplicate_profiles(key_file.get(), &observer);
            truncate_profile_fields(key_file.get(), &observer);
            report.profiles_written = count_groups(key_file.get());
            gsize length = 0;
            GCharPtr data(g_key_file_to_data(key_file.get(), &length, nullptr));
            output.assign(data.get(), length);
        }
        g_log_remove_handler("GLib", handler);
        // A file that cannot be read is reported as "path: reason" already.
        const std::string prefix = report.file + ": ";
        if (report.load_error.rfind(prefix, 0) == 0) report.load_error.erase(0, prefix.size());
    }

    print_report(report, loaded, found);
    if (json)
        print_json(report, loaded, found, output);
    else
        std::fwrite(output.data(), 1, output.size(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "morvane-preview: cannot write standard output: %s\n", std::strerror(errno));
        return 1;
    }
    return found && !loaded ? 1 : 0;
}

}  // namespace

int main(int argc, char **argv)
{
    const char *self = argc > 0 && argv[0] ? argv[0] : "morvane-preview";
    bool json = false;
    int i = 1;
    for (; i < argc && argv[i][0] == '-' && argv[i][1] != '\0'; ++i) {
        const std::string option = argv[i];
        if (option == "--") {
            ++i;
            break;
        }
        if (option == "--json") {
            json = true;
        } else if (option == "--help") {
            std::printf(usage, self);
            return 0;
        } else if (option == "--version") {
            std::printf("morvane-preview %s\n", MORVANE_VERSION);
            return 0;
        } else {
            std::fprintf(stderr, "%s: unknown option %s\n", self, argv[i]);
            std::fprintf(stderr, usage, self);
            return 2;
        }
    }
    if (argc - i != 1) {
        std::fprintf(stderr, "%s: %s\n", self, argc - i == 0 ? "PRIOR is missing" : "only one PRIOR");
        std::fprintf(stderr, usage, self);
        return 2;
    }
    return preview(argv[i], json);
}
