// morvane-survey [OPTION...] DUMP...: what the migration would do to a whole
// fleet's configuration dumps, in one run, in process, with the preview's
// own report layer. A dump is a prior root, /etc or /etc/dynamic directory,
// a prior file, or an archive of one of those, read in memory.

#include "glib_ptr.h"
#include "report.h"

#include <archive.h>
#include <archive_entry.h>
#include <glib.h>
#include <json-glib/json-glib.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace morvane;
using namespace morvane::report;

namespace {

// Where a dump keeps its prior file, tried in this order.
struct Layout {
    const char *name;
    const char *path;
};
constexpr Layout layouts[] = {
    {"root", "/etc/dynamic/streamprofile.conf"},
    {"etc", "/dynamic/streamprofile.conf"},
    {"etc-dynamic", "/streamprofile.conf"},
};

std::size_t max_member_size = 64u << 20;

// Whether name is longer than suffix and ends with it.
bool has_suffix(const std::string &name, const char *suffix)
{
    const std::size_t n = std::strlen(suffix);
    return name.size() > n && name.compare(name.size() - n, n, suffix) == 0;
}

// What archivers and desktops put beside a dump's one folder, which must not
// hide it: macOS's resource forks and folder settings, Windows' thumbnails,
// and any plain file at the top (a README, a checksum).
bool is_junk_at_top(const std::string &name, char type)
{
    return name == "__MACOSX" || name == ".DS_Store" || name == "Thumbs.db" || name.rfind("._", 0) == 0 ||
           type == 'f';
}

// How many places a finding of an unknown layout names.
constexpr std::size_t found_named = 10;

// ---------------------------------------------------------------------------
// Archives, read in memory.

struct Member {
    char type = 'f';
    std::string target;  // of a link
    std::int64_t size = 0;
    std::optional<std::string> data;
    // The member whose data this is: itself, or a hard link's target.
    std::string data_path;
};

// The members of an archive by their normalised path ("/etc/dynamic/x"),
// with the directories their paths imply.
class ArchiveTree : public Tree {
public:
    explicit ArchiveTree(std::string file) : file_(std::move(file)) {}

    // Reads the archive's index, and the data of each member named
    // streamprofile.conf. False with error set if it is no archive
    // libarchive reads (not_archive then true) or it is damaged.
    bool load(std::string *error, bool *not_archive)
    {
        *not_archive = false;
        Reader reader(file_);
        // libarchive keeps its error codes private; this text is what it
        // has said of every file it recognises as nothing.
        auto unrecognised = [&reader] { return reader.error().find("Unrecognized archive format") != std::string::npos; };
        if (!reader.ok()) {
            *error = reader.error();
            *not_archive = unrecognised();
            return false;
        }
        bool first = true;
        for (;;) {
            archive_entry *entry = nullptr;
            const int r = archive_read_next_header(reader.get(), &entry);
            if (r == ARCHIVE_EOF) break;
            if (r < ARCHIVE_WARN) {
                *not_archive = first && unrecognised();
                *error = reader.error();
                return false;
            }
            first = false;
            const std::optional<std::string> path = normalise(archive_entry_pathname(entry));
            if (!path) {
                archive_read_data_skip(reader.get());
                continue;
            }
            Member m;
            m.size = archive_entry_size(entry);
            m.data_path = *path;
            const char *hardlink = archive_entry_hardlink(entry);
            switch (archive_entry_filetype(entry)) {
            case AE_IFREG: m.type = 'f'; break;
            case AE_IFDIR: m.type = 'd'; break;
            case AE_IFLNK:
                m.type = 'l';
                m.target = archive_entry_symlink(entry) ? archive_entry_symlink(entry) : "";
                break;
            default: m.type = 'o'; break;
            }
            if (hardlink) {
                // A hard link shares its data with an earlier member, as
                // extraction leaves it: the target's last copy so far.
                if (const auto to = normalise(hardlink); to && members_.count(*to)) {
                    m = members_[*to];
                } else {
                    m.type = 'o';
                }
            } else if (m.type == 'f' && at_layout_place(*path) && (is_top_layout(*path) || !many_tops_) &&
                       m.size <= std::int64_t(max_member_size)) {
                // Read now, in the one pass, only where a layout looks:
                // anything else a link reaches is read when asked for.
                std::string data;
                // Its size is known: one allocation, not a doubling string.
                data.reserve(static_cast<std::size_t>(std::max<std::int64_t>(m.size, 0)));
                if (!read_data(reader.get(), &data, error)) return false;
                m.data = std::move(data);
                if (!is_top_layout(*path) && !note_data_top(*path)) m.data.reset();
            } else {
                archive_read_data_skip(reader.get());
            }
            add_parents(*path);
            // A name that comes again replaces the earlier copy, as on
            // extraction.
            members_[*path] = std::move(m);
        }
        if (first) {
            // libarchive takes an empty file for an empty tar.
            struct stat st;
            if (stat(file_.c_str(), &st) == 0 && st.st_size == 0) {
                *not_archive = true;
                *error = "empty file";
                return false;
            }
        }
        return true;
    }

    // The top-level entries but what archivers add beside a dump.
    std::vector<std::string> tops() const
    {
        std::set<std::string> all;
        for (const auto &[name, child] : nodes_[0].children) all.insert("/" + name);
        for (const auto &[path, member] : members_)
            if (path.find('/', 1) == std::string::npos) all.insert(path);
        std::vector<std::string> kept;
        for (const std::string &top : all)
            if (!is_junk_at_top(top.substr(1), type(top))) kept.push_back(top);
        return kept;
    }

    // "/name" when the archive holds one top-level directory, beside what
    // archivers add, otherwise empty.
    std::string only_top_folder() const
    {
        const std::vector<std::string> kept = tops();
        if (kept.size() != 1 || type(kept.front()) != 'd') return {};
        return kept.front();
    }

    // Up to limit members named streamprofile.conf, and how many in all.
    std::size_t named_prior(std::vector<std::string> *found, std::size_t limit) const
    {
        std::size_t n = 0;
        for (const auto &[path, member] : members_) {
            if (path != "/streamprofile.conf" && !has_suffix(path, "/streamprofile.conf")) continue;
            if (n++ < limit) found->push_back(path.substr(1));
        }
        return n;
    }

    char type(const std::string &path) const override
    {
        if (path == "/" || path.empty()) return 'd';
        const auto m = members_.find(path);
        if (m != members_.end()) return m->second.type;
        if (is_directory(path)) return 'd';
        errno = ENOENT;
        return 0;
    }

    std::optional<std::string> read_link(const std::string &path) const override
    {
        const auto m = members_.find(path);
        if (m == members_.end() || m->second.type != 'l') return std::nullopt;
        return m->second.target;
    }

    void convert_file(const std::string &path, Report *report) const override
    {
        const std::string shown = file_ + ":" + path.substr(1);
        auto fail = [&](const std::string &why) {
            report->file = shown;
            fail_prior(report, why);
        };
        const Member &m = members_.at(path);
        if (m.size > std::int64_t(max_member_size)) {
            fail("the prior file is " + std::to_string(m.size) + " bytes, over --max-member-size (" +
                 std::to_string(max_member_size) + ")");
            return;
        }
        std::string data;
        if (m.data) {
            data = *m.data;
        } else {
            std::string error;
            if (!fetch(m.data_path, &data, &error)) {
                fail(error);
                return;
            }
        }
        // The parser reads files by name: an anonymous file in memory.
        const int fd = memfd_create("morvane-survey", MFD_CLOEXEC);
        if (fd < 0) {
            fail(std::string("memfd_create: ") + std::strerror(errno));
            return;
        }
        for (std::size_t done = 0; done < data.size();) {
            const ssize_t n = write(fd, data.data() + done, data.size() - done);
            if (n <= 0) {
                close(fd);
                fail(std::string("memfd write: ") + std::strerror(errno));
                return;
            }
            done += static_cast<std::size_t>(n);
        }
        convert("/proc/self/fd/" + std::to_string(fd), report);
        close(fd);
        report->file = shown;
    }

private:
    // An archive opened for reading, with every filter and the formats
    // dumps come in.
    class Reader {
    public:
        explicit Reader(const std::string &file) : a_(archive_read_new())
        {
            archive_read_support_filter_all(a_);
            archive_read_support_format_tar(a_);
            archive_read_support_format_gnutar(a_);
            archive_read_support_format_zip(a_);
            archive_read_support_format_cpio(a_);
            ok_ = archive_read_open_filename(a_, file.c_str(), 65536) == ARCHIVE_OK;
        }
        ~Reader() { archive_read_free(a_); }
        Reader(const Reader &) = delete;
        Reader &operator=(const Reader &) = delete;
        archive *get() const { return a_; }
        bool ok() const { return ok_; }
        std::string error() const
        {
            const char *e = archive_error_string(a_);
            return e ? e : "unreadable archive";
        }

    private:
        archive *a_;
        bool ok_ = false;
    };

    // "/a/b" for "./a//b/", or nothing for a name with ".." in it, which can
    // lie nowhere inside the dump.
    static std::optional<std::string> normalise(const char *name)
    {
        if (!name) return std::nullopt;
        // Split by hand: a string stream copies the global locale, whose
        // shared count every thread would then fight over.
        std::string out;
        for (const char *p = name; *p;) {
            const char *end = std::strchr(p, '/');
            if (!end) end = p + std::strlen(p);
            const std::string_view part(p, static_cast<std::size_t>(end - p));
            if (part == "..") return std::nullopt;
            if (!part.empty() && part != ".") {
                out += '/';
                out.append(part);
            }
            p = *end ? end + 1 : end;
        }
        if (out.empty()) return std::nullopt;
        return out;
    }

    // The directories that members' paths imply, as a tree of names: a
    // path's prefixes kept as strings would cost the square of a deep
    // path's length.
    struct Node {
        std::map<std::string, std::size_t> children;
    };

    void add_parents(const std::string &path)
    {
        std::size_t node = 0;
        for (std::size_t start = 1, slash; (slash = path.find('/', start)) != std::string::npos; start = slash + 1) {
            std::string name = path.substr(start, slash - start);
            const auto found = nodes_[node].children.find(name);
            if (found != nodes_[node].children.end()) {
                node = found->second;
                continue;
            }
            nodes_.emplace_back();
            nodes_[node].children.emplace(std::move(name), nodes_.size() - 1);
            node = nodes_.size() - 1;
        }
    }

    bool is_directory(const std::string &path) const
    {
        std::size_t node = 0;
        for (std::size_t start = 1; start <= path.size();) {
            std::size_t slash = path.find('/', start);
            if (slash == std::string::npos) slash = path.size();
            const auto found = nodes_[node].children.find(path.substr(start, slash - start));
            if (found == nodes_[node].children.end()) return false;
            node = found->second;
            start = slash + 1;
        }
        return true;
    }

    // Where a layout looks for the prior file: at the top, or below one top
    // folder.
    static bool at_layout_place(const std::string &path)
    {
        for (const Layout &layout : layouts) {
            if (path == layout.path) return true;
            const std::size_t second = path.find('/', 1);
            if (second != std::string::npos && path.compare(second, std::string::npos, layout.path) == 0) return true;
        }
        return false;
    }

    // Data read below a top folder is kept for one folder only: with two,
    // no layout takes either, and a bomb of many must not fill memory.
    // What a link reaches is read again when asked for.
    // False when the data just read is to be dropped too.
    bool note_data_top(const std::string &path)
    {
        const std::string top = path.substr(0, path.find('/', 1));
        if (data_top_.empty()) data_top_ = top;
        if (top == data_top_) return true;
        if (!many_tops_) {
            many_tops_ = true;
            for (auto &[p, member] : members_)
                if (member.data && !is_top_layout(p)) member.data.reset();
        }
        return false;
    }

    static bool is_top_layout(const std::string &path)
    {
        for (const Layout &layout : layouts)
            if (path == layout.path) return true;
        return false;
    }

    static bool read_data(archive *a, std::string *data, std::string *error)
    {
        char buffer[65536];
        for (;;) {
            const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
            if (n == 0) return true;
            if (n < 0) {
                const char *e = archive_error_string(a);
                *error = e ? e : "unreadable archive member";
                return false;
            }
            if (data->size() + static_cast<std::size_t>(n) > max_member_size) {
                *error = "a member is over --max-member-size";
                return false;
            }
            data->append(buffer, static_cast<std::size_t>(n));
        }
    }

    // Reads the data of the member at path, by a second pass.
    bool fetch(const std::string &path, std::string *data, std::string *error) const
    {
        Reader reader(file_);
        if (!reader.ok()) {
            *error = reader.error();
            return false;
        }
        archive_entry *entry = nullptr;
        int r;
        bool found = false;
        // The last copy of the name is the one extraction leaves.
        while ((r = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || r == ARCHIVE_WARN) {
            const auto name = normalise(archive_entry_pathname(entry));
            if (name && *name == path && archive_entry_filetype(entry) == AE_IFREG && !archive_entry_hardlink(entry)) {
                data->clear();
                if (!read_data(reader.get(), data, error)) return false;
                found = true;
                continue;
            }
            archive_read_data_skip(reader.get());
        }
        if (r != ARCHIVE_EOF) {
            *error = reader.error();
            return false;
        }
        if (!found) *error = "the prior file's data is not in the archive";
        return found;
    }

    std::string file_;
    std::map<std::string, Member> members_;
    std::vector<Node> nodes_ = std::vector<Node>(1);
    std::string data_top_;
    bool many_tops_ = false;
};

// Names that say "archive": such a file is one, or a damaged one.
bool looks_like_archive(const std::string &name)
{
    static const char *const suffixes[] = {".tar", ".tar.gz", ".tgz", ".tar.xz", ".txz", ".tar.zst", ".tzst",
                                           ".tar.bz2", ".tbz2", ".zip", ".cpio", ".cpio.gz", ".gz", ".xz",
                                           ".zst", ".bz2"};
    return std::any_of(std::begin(suffixes), std::end(suffixes), [&](const char *s) { return has_suffix(name, s); });
}

// The first layout whose prior file the tree holds, or where resolving it
// ends in a way worth reporting (a loop, a permission error).
const Layout *find_layout(const Tree &tree)
{
    for (const Layout &layout : layouts) {
        std::string resolved;
        std::vector<Finding> links;
        const int error = resolve(tree, layout.path, &resolved, &links);
        if ((error == 0 && tree.type(resolved) == 'f') || error == ELOOP || error == EACCES) return &layout;
    }
    return nullptr;
}

// Analyses the dump in tree, in the first layout found in it or below its
// only top-level folder (top, "/name", or empty for none).
Report analyse_dump(const Tree &tree, const std::string &top, const std::string &name, std::string *layout)
{
    if (const Layout *found = find_layout(tree)) {
        *layout = found->name;
        return analyse_tree(tree, found->path, name);
    }
    if (!top.empty()) {
        const SubTree sub(tree, top);
        if (const Layout *found = find_layout(sub)) {
            *layout = found->name;
            return analyse_tree(sub, found->path, name);
        }
    }
    *layout = "none";
    return analyse_tree(tree, layouts[0].path, name);
}

// A dump that holds prior files where no layout looks, or those of more
// than one device, says so: it is no dump with nothing to migrate.
void note_unknown_layout(Report *report, std::string reason, std::vector<std::string> found)
{
    if (found.empty()) return;
    Finding f;
    f.kind = Kind::unknown_layout;
    f.reason = std::move(reason);
    f.found = std::move(found);
    report->findings.push_back(std::move(f));
    ++report->counts[static_cast<std::size_t>(Kind::unknown_layout)];
}

// The devices in an archive of several: each top folder with a layout of
// its own, by the path of its prior file.
std::vector<std::string> devices_in(const ArchiveTree &tree)
{
    std::vector<std::string> found;
    for (const std::string &top : tree.tops()) {
        if (tree.type(top) != 'd') continue;
        const SubTree sub(tree, top);
        if (const Layout *layout = find_layout(sub)) {
            if (found.size() < found_named) found.push_back(top.substr(1) + layout->path);
        }
    }
    return found.size() > 1 ? found : std::vector<std::string>{};
}

// Up to limit files named streamprofile.conf below root, not following links
// and looking at no more than a bounded number of entries.
void prior_files_below(const std::string &root, const std::string &relative, int depth, std::size_t *budget,
                       std::vector<std::string> *found)
{
    if (depth > 8 || found->size() >= found_named) return;
    GDir *dir = g_dir_open((root + relative).c_str(), 0, nullptr);
    if (!dir) return;
    std::vector<std::string> names;
    while (const char *entry = g_dir_read_name(dir)) names.push_back(entry);
    g_dir_close(dir);
    std::sort(names.begin(), names.end());
    for (const std::string &name : names) {
        if (*budget == 0 || found->size() >= found_named) return;
        --*budget;
        const std::string path = relative + "/" + name;
        struct stat st;
        if (lstat((root + path).c_str(), &st) != 0) continue;
        if (S_ISDIR(st.st_mode))
            prior_files_below(root, path, depth + 1, budget, found);
        else if (name == "streamprofile.conf")
            found->push_back(path.substr(1));
    }
}

// A bare prior file compressed with gzip (SERIAL.conf.gz), read as the bare
// file would be, in memory.
Report analyse_gzipped_file(const std::string &name)
{
    Report report;
    archive *a = archive_read_new();
    archive_read_support_filter_gzip(a);
    archive_read_support_format_raw(a);
    std::string data, error;
    archive_entry *entry = nullptr;
    bool ok = archive_read_open_filename(a, name.c_str(), 65536) == ARCHIVE_OK &&
              archive_read_next_header(a, &entry) == ARCHIVE_OK;
    if (ok) {
        char buffer[65536];
        for (la_ssize_t n; ok && (n = archive_read_data(a, buffer, sizeof buffer)) != 0;) {
            if (n < 0 || data.size() + static_cast<std::size_t>(n) > max_member_size) {
                error = n < 0 ? "" : "the prior file is over --max-member-size (" + std::to_string(max_member_size) + ")";
                ok = false;
            } else {
                data.append(buffer, static_cast<std::size_t>(n));
            }
        }
    }
    if (!ok && error.empty()) error = archive_error_string(a) ? archive_error_string(a) : "not gzip";
    archive_read_free(a);
    if (!ok) {
        fail_prior(&report, error);
        report.file = name;
        return report;
    }
    const int fd = memfd_create("morvane-survey", MFD_CLOEXEC);
    bool written = fd >= 0;
    for (std::size_t done = 0; written && done < data.size();) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    if (!written) {
        fail_prior(&report, std::string("memfd: ") + std::strerror(errno));
    } else {
        report = analyse("/proc/self/fd/" + std::to_string(fd));
    }
    if (fd >= 0) close(fd);
    report.file = name;
    return report;
}

// A directory dump's root, without trailing slashes.
std::string dump_root(const std::string &dir)
{
    std::string root = dir;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

// "/name" when the directory at root holds one folder, beside what archivers
// and desktops add ("tar -C /tmp -c dump-1" makes one), otherwise empty.
std::string one_folder_of(const std::string &root, const Tree &tree)
{
    std::vector<std::string> kept;
    if (GDir *dir = g_dir_open(root.c_str(), 0, nullptr)) {
        while (const char *entry = g_dir_read_name(dir))
            if (!is_junk_at_top(entry, tree.type(std::string("/") + entry))) kept.push_back(entry);
        g_dir_close(dir);
    }
    return kept.size() == 1 && tree.type("/" + kept[0]) == 'd' ? "/" + kept[0] : "";
}

// Whether a directory has a prior file in a layout, itself or below its one
// folder.
bool has_layout(const std::string &dir)
{
    const std::string root = dump_root(dir);
    const DirectoryTree tree(root == "/" ? "" : root);
    if (find_layout(tree)) return true;
    const std::string top = one_folder_of(root, tree);
    return !top.empty() && find_layout(SubTree(tree, top));
}

// A folder of dumps given as one dump: no layout in it, but two or more
// entries that are dumps themselves (a folder with a layout, an archive, a
// prior file). Surveyed, it would read as one device with nothing to
// migrate.
bool is_folder_of_dumps(const std::string &dir)
{
    if (has_layout(dir)) return false;
    std::size_t dumps = 0;
    if (GDir *d = g_dir_open(dir.c_str(), 0, nullptr)) {
        while (const char *entry = g_dir_read_name(d)) {
            const std::string path = dir + "/" + entry, name = entry;
            struct stat st;
            if (stat(path.c_str(), &st) != 0) continue;
            // A .conf.gz is taken as an archive name already.
            if ((S_ISDIR(st.st_mode) && has_layout(path)) ||
                (S_ISREG(st.st_mode) && (looks_like_archive(name) || has_suffix(name, ".conf"))))
                ++dumps;
        }
        g_dir_close(d);
    }
    return dumps >= 2;
}

// Surveys one dump; never fails: every problem is the dump's own result.
Report survey_one(const std::string &name, std::string &layout)
{
    Report report;
    layout = "none";
    struct stat st;
    if (stat(name.c_str(), &st) != 0) {
        fail_prior(&report, std::strerror(errno));
    } else if (S_ISDIR(st.st_mode)) {
        const std::string root = dump_root(name);
        const DirectoryTree tree(root == "/" ? "" : root);
        report = analyse_dump(tree, one_folder_of(root, tree), name, &layout);
        if (layout == "none") {
            std::vector<std::string> found;
            std::size_t budget = 20000;
            prior_files_below(root == "/" ? "" : root, "", 0, &budget, &found);
            note_unknown_layout(&report, "prior files where no layout looks", std::move(found));
        }
    } else if (S_ISREG(st.st_mode) && has_suffix(name, ".conf.gz")) {
        report = analyse_gzipped_file(name);
        layout = "file";
    } else if (S_ISREG(st.st_mode)) {
        ArchiveTree tree(name);
        std::string error;
        bool not_archive = false;
        if (tree.load(&error, &not_archive)) {
            report = analyse_dump(tree, tree.only_top_folder(), name, &layout);
            if (layout == "none") {
                std::vector<std::string> devices = devices_in(tree);
                if (!devices.empty()) {
                    note_unknown_layout(&report, "the prior files of more than one device", std::move(devices));
                } else {
                    std::vector<std::string> found;
                    tree.named_prior(&found, found_named);
                    note_unknown_layout(&report, "prior files where no layout looks", std::move(found));
                }
            }
        } else if (not_archive && !looks_like_archive(name)) {
            report = analyse(name);
            layout = "file";
        } else {
            fail_prior(&report, not_archive ? "not an archive libarchive reads: " + error : error);
        }
    } else {
        fail_prior(&report, "neither a directory nor a regular file");
    }
    report.prior = name;
    return report;
}

// What a dump is known by across runs: the device. By default the last
// component of DUMP as given, without trailing slashes and without a known
// archive or prior-file suffix, so that SN1/, SN1 and dumps/SN1.tar.gz are
// one device; with --key=path, DUMP exactly as given.
bool key_is_path = false;

std::string key_of(const std::string &dump)
{
    if (key_is_path) return dump;
    std::string name = dump;
    while (name.size() > 1 && name.back() == '/') name.pop_back();
    if (const std::size_t slash = name.rfind('/'); slash != std::string::npos && name.size() > 1)
        name = name.substr(slash + 1);
    // Longest first: .tar.gz before .gz would never match, but .conf.gz
    // before .conf must.
    static const char *const suffixes[] = {".tar.gz", ".tar.xz", ".tar.bz2", ".tar.zst", ".conf.gz", ".tbz2",
                                           ".tgz",    ".txz",    ".tar",     ".zip",     ".cpio",    ".conf"};
    for (const char *suffix : suffixes)
        if (has_suffix(name, suffix)) return name.substr(0, name.size() - std::strlen(suffix));
    return name;
}

// "K/N" when this run is one shard of a survey, which each line records so
// that a merge can tell a missing or repeated shard.
std::string this_shard;

// The dump's JSON line, without its newline.
std::string line_of(const Report &report, const std::string &name, const std::string &layout)
{
    std::vector<std::pair<std::string, std::string>> extra{{"dump", name}, {"key", key_of(name)}, {"layout", layout}};
    if (!this_shard.empty()) extra.push_back({"shard", this_shard});
    std::string json = to_json(report, extra, false);
    if (!json.empty() && json.back() == '\n') json.pop_back();
    return json;
}

// ---------------------------------------------------------------------------
// What the summary, the page and the comparison need of one dump, read back
// from its JSON line, so that a merge of lines made elsewhere sees the same.

struct DumpResult {
    std::string dump;
    std::string key;    // key_of(dump)
    std::string shard;  // "K/N" of the run that made the line, if a shard's
    std::string status;
    std::string error;  // the message, for a dump that does not migrate
    gint64 profiles = 0;
    std::string output;    // a digest of the member's compact JSON
    std::string findings;  // a digest of the member's compact JSON
    // Each (kind, text) once, in order: the finding kinds and what they
    // concern, for grouping.
    std::vector<std::pair<std::string, std::string>> concerns;
    std::vector<std::string> lines;  // the findings, for the page
    std::size_t n_findings = 0;
};

// One parser for each thread, made once: every GObject made takes a lock
// that all threads share.
JsonParser *thread_parser()
{
    struct Holder {
        JsonParser *parser = json_parser_new();
        ~Holder() { g_object_unref(parser); }
    };
    thread_local Holder holder;
    return holder.parser;
}

std::string compact(JsonNode *node) { return json_text(node, false); }

// A member that is a text: the string, or its hex form spelled out.
std::string text_member(JsonObject *object, const char *name)
{
    if (!object || !json_object_has_member(object, name)) return "";
    JsonNode *node = json_object_get_member(object, name);
    if (JSON_NODE_HOLDS_VALUE(node)) return json_node_get_string(node) ? json_node_get_string(node) : "";
    if (JSON_NODE_HOLDS_OBJECT(node)) return "hex:" + text_member(json_node_get_object(node), "hex");
    return "";
}

// What a finding concerns, for grouping: the Name dropped, the key cut, the
// reason refused.
std::string concern(JsonObject *f)
{
    const std::string kind = text_member(f, "kind");
    if (kind == "duplicate-dropped" || kind == "name-collides-after-cut") return text_member(f, "name");
    if (kind == "entry-refused") return text_member(f, "reason");
    if (kind == "link") return text_member(f, "target");
    if (kind == "link-loop") return text_member(f, "at");
    if (kind == "unknown-layout") return text_member(f, "reason");
    return text_member(f, "key");
}

// A digest that tells two texts apart, kept instead of the texts: a survey of
// a fleet keeps one per dump.
std::string digest(const std::string &text)
{
    GCharPtr sum(g_compute_checksum_for_string(G_CHECKSUM_SHA256, text.data(), static_cast<gssize>(text.size())));
    return sum.get();
}

// with_lines: keep each finding's JSON too, which only the page shows.
// A text as text_member reads it from a line: itself when UTF-8, else
// "hex:" and its bytes.
std::string as_member(const std::string &text)
{
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    return "hex:" + hex_of(text);
}

std::string concern_of(const Finding &f)
{
    switch (f.kind) {
    case Kind::duplicate_dropped:
    case Kind::name_collides_after_cut: return as_member(f.name);
    case Kind::entry_refused: return f.reason;
    case Kind::link: return as_member(f.target);
    case Kind::link_loop: return as_member(f.at);
    case Kind::unknown_layout: return f.reason;
    default: return f.key ? as_member(*f.key) : "";
    }
}

// The same result as result_from_line gives for the report's line, made
// without parsing the line again: json-glib's parser emits a signal for
// every member, and each emission takes a lock that all threads share.
DumpResult result_from_report(const Report &report, const std::string &name, bool with_lines)
{
    DumpResult r;
    r.dump = name;
    r.key = key_of(name);
    r.status = status_name(report.status);
    if (report.status == Status::does_not_load || report.status == Status::prior_error) r.error = report.error;
    r.profiles = static_cast<gint64>(report.profiles_written);
    if (report.output) r.output = digest("out:" + as_member(std::string(report.output_text())));
    std::vector<std::string> texts = finding_texts(report);
    std::string all;
    for (const std::string &t : texts) all += t + "\n";
    r.findings = digest(all);
    std::set<std::pair<std::string, std::string>> seen;
    for (const Finding &f : report.findings) {
        std::pair<std::string, std::string> c{kind_name(f.kind), concern_of(f)};
        if (seen.insert(c).second) r.concerns.push_back(c);
    }
    r.n_findings = report.findings.size();
    if (with_lines) r.lines = std::move(texts);
    return r;
}

// The bytes of a text member as a line holds it: a string, or {"hex": ...}
// of pairs of hex digits. False with why set for anything else.
bool text_bytes(JsonNode *node, std::string *bytes, std::string *why)
{
    if (JSON_NODE_HOLDS_VALUE(node) && json_node_get_value_type(node) == G_TYPE_STRING) {
        *bytes = json_node_get_string(node);
        return true;
    }
    if (JSON_NODE_HOLDS_OBJECT(node)) {
        JsonObject *o = json_node_get_object(node);
        JsonNode *hex = json_object_get_member(o, "hex");
        if (json_object_get_size(o) == 1 && hex && JSON_NODE_HOLDS_VALUE(hex) &&
            json_node_get_value_type(hex) == G_TYPE_STRING) {
            const std::string digits = json_node_get_string(hex);
            if (digits.size() % 2 == 0 &&
                digits.find_first_not_of("0123456789abcdef") == std::string::npos) {
                bytes->clear();
                for (std::size_t i = 0; i < digits.size(); i += 2)
                    bytes->push_back(static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16)));
                return true;
            }
            *why = "bad hex";
            return false;
        }
    }
    *why = "not a text";
    return false;
}

bool known_status(const std::string &status)
{
    for (const char *s : {"migrates", "nothing-to-migrate", "does-not-load", "prior-error"})
        if (status == s) return true;
    return false;
}

bool known_kind(const std::string &kind)
{
    for (std::size_t k = 0; k < kind_count; ++k)
        if (kind == kind_name(static_cast<Kind>(k))) return true;
    return false;
}

// A dump's result from its line. Every member the survey reads is checked,
// since a line may come from anywhere: false with error set, never a crash.
std::optional<DumpResult> result_from_line(const std::string &line, std::string *error, bool with_lines)
{
    JsonParser *parser = thread_parser();
    GError *raw = nullptr;
    if (!json_parser_load_from_data(parser, line.data(), static_cast<gssize>(line.size()), &raw)) {
        *error = std::string("not JSON: ") + (raw ? raw->message : "unreadable");
        if (raw) g_error_free(raw);
        return std::nullopt;
    }
    JsonNode *root = json_parser_get_root(parser);
    if (!root || !JSON_NODE_HOLDS_OBJECT(root)) {
        *error = "not a JSON object";
        return std::nullopt;
    }
    JsonObject *doc = json_node_get_object(root);
    auto member = [&](const char *name) -> JsonNode * {
        JsonNode *node = json_object_get_member(doc, name);
        if (!node) *error = std::string("no member '") + name + "'";
        return node;
    };
    auto wrong = [&](const char *name, const std::string &why) {
        *error = std::string("member '") + name + "': " + why;
        return std::nullopt;
    };
    DumpResult r;
    std::string why;
    JsonNode *node = member("dump");
    if (!node) return std::nullopt;
    if (!text_bytes(node, &r.dump, &why)) return wrong("dump", why);
    // By this run's rule, whatever rule made the line, so that both sides of
    // a comparison agree.
    r.key = key_of(r.dump);
    if (JsonNode *shard = json_object_get_member(doc, "shard")) {
        long k = -1, n = 0;
        char rest = 0;
        if (!text_bytes(shard, &r.shard, &why) || std::sscanf(r.shard.c_str(), "%ld/%ld%c", &k, &n, &rest) != 2 ||
            n < 1 || k < 0 || k >= n)
            return wrong("shard", "not K/N");
    }
    if (!(node = member("status"))) return std::nullopt;
    if (!text_bytes(node, &r.status, &why)) return wrong("status", why);
    if (!known_status(r.status)) return wrong("status", "unknown status");
    if (!(node = member("error"))) return std::nullopt;
    if (JSON_NODE_HOLDS_OBJECT(node)) {
        JsonNode *message = json_object_get_member(json_node_get_object(node), "message");
        if (!message || !text_bytes(message, &r.error, &why)) return wrong("error", "no message");
    } else if (!JSON_NODE_HOLDS_NULL(node)) {
        return wrong("error", "neither null nor an object");
    }
    if (!(node = member("summary"))) return std::nullopt;
    if (!JSON_NODE_HOLDS_OBJECT(node)) return wrong("summary", "not an object");
    JsonNode *profiles = json_object_get_member(json_node_get_object(node), "profiles_written");
    if (!profiles || !JSON_NODE_HOLDS_VALUE(profiles) || json_node_get_value_type(profiles) != G_TYPE_INT64 ||
        json_node_get_int(profiles) < 0)
        return wrong("summary", "no count of profiles written");
    r.profiles = json_node_get_int(profiles);
    if (!(node = member("output"))) return std::nullopt;
    if (!JSON_NODE_HOLDS_NULL(node)) {
        // The bytes, from the string or its hex form, as from a report.
        std::string bytes;
        if (!text_bytes(node, &bytes, &why)) return wrong("output", why);
        r.output = digest("out:" + as_member(bytes));
    }
    if (!(node = member("findings"))) return std::nullopt;
    if (!JSON_NODE_HOLDS_ARRAY(node)) return wrong("findings", "not an array");
    JsonArray *array = json_node_get_array(node);
    std::set<std::pair<std::string, std::string>> seen;
    std::string all;
    for (guint i = 0; i < json_array_get_length(array); ++i) {
        JsonNode *element = json_array_get_element(array, i);
        if (!JSON_NODE_HOLDS_OBJECT(element)) return wrong("findings", "a finding that is not an object");
        JsonObject *f = json_node_get_object(element);
        JsonNode *kind = json_object_get_member(f, "kind");
        std::string kind_text;
        if (!kind || !text_bytes(kind, &kind_text, &why) || !known_kind(kind_text))
            return wrong("findings", "a finding of no known kind");
        std::pair<std::string, std::string> c{kind_text, concern(f)};
        if (seen.insert(c).second) r.concerns.push_back(c);
        std::string text = compact(element);
        all += text + "\n";
        if (with_lines) r.lines.push_back(std::move(text));
        ++r.n_findings;
    }
    r.findings = digest(all);
    return r;
}

// ---------------------------------------------------------------------------
// The summary.

constexpr const char *statuses[] = {"migrates", "nothing-to-migrate", "does-not-load", "prior-error"};
constexpr std::size_t examples_kept = 3;

struct Group {
    std::size_t dumps = 0;
    std::vector<std::string> examples;
};

// The dumps that fail outright, named in the summary: the first few in
// sorted order, so that a merge of shards names the whole's, and how many in
// all.
constexpr std::size_t failing_named = 10;
struct Failing {
    std::size_t count = 0;
    std::vector<std::string> first;
};

struct Summary {
    std::size_t dumps = 0;
    std::map<std::string, std::size_t> by_status;
    std::map<std::string, std::size_t> by_kind;  // dumps with the kind
    std::map<std::pair<std::string, std::string>, Group> common;
    std::vector<gint64> profiles;  // of dumps that migrate
    Failing not_loading, unreadable;
};

void add_failing(Failing *f, const std::string &dump)
{
    ++f->count;
    f->first.insert(std::lower_bound(f->first.begin(), f->first.end(), dump), dump);
    if (f->first.size() > failing_named) f->first.pop_back();
}

// Keeps the first few dump names in sorted order, so that a summary does not
// depend on the order the results came in: a merge of shards gives the
// whole's.
void keep_example(Group *g, const std::string &dump)
{
    auto at = std::lower_bound(g->examples.begin(), g->examples.end(), dump);
    if (at != g->examples.end() && *at == dump) return;
    g->examples.insert(at, dump);
    if (g->examples.size() > examples_kept) g->examples.pop_back();
}

// How many the counts hold for name; none if it never came.
std::size_t count_in(const std::map<std::string, std::size_t> &counts, const char *name)
{
    const auto it = counts.find(name);
    return it == counts.end() ? 0 : it->second;
}

void add_to(Summary *s, const DumpResult &r)
{
    ++s->dumps;
    ++s->by_status[r.status];
    std::set<std::string> kinds;
    for (const auto &[kind, text] : r.concerns) {
        kinds.insert(kind);
        Group &g = s->common[{kind, text}];
        ++g.dumps;
        keep_example(&g, r.dump);
    }
    for (const std::string &k : kinds) ++s->by_kind[k];
    if (r.status == "migrates") s->profiles.push_back(r.profiles);
    if (r.status == "does-not-load") add_failing(&s->not_loading, r.key);
    if (r.status == "prior-error") add_failing(&s->unreadable, r.key);
}

// What --fail-on matches. A dump that does not load loses all its profiles,
// so "loss" takes it in; one that cannot be read is one the survey cannot
// judge, so "warning" does.
struct Gate {
    bool kinds[kind_count] = {};
    std::set<std::string> statuses;
    bool loss = false, warning = false;
    bool changed = false, new_loss = false;
    bool any() const
    {
        return !statuses.empty() || changed || new_loss || std::any_of(std::begin(kinds), std::end(kinds), [](bool k) { return k; });
    }
};

// Reads LIST into gate; false with the offending word in bad.
bool parse_gate(const std::string &list, Gate *gate, std::string *bad)
{
    std::string rest;
    std::size_t start = 0;
    while (start <= list.size()) {
        const std::size_t comma = std::min(list.find(',', start), list.size());
        const std::string item = list.substr(start, comma - start);
        start = comma + 1;
        if (item == "changed") {
            gate->changed = true;
        } else if (item == "new-loss") {
            gate->new_loss = true;
        } else if (item == "does-not-load" || item == "prior-error" || item == "nothing-to-migrate") {
            gate->statuses.insert(item);
        } else {
            if (item == "loss") gate->loss = true;
            if (item == "warning") gate->warning = true;
            rest += (rest.empty() ? "" : ",") + item;
            if (item.empty()) {
                *bad = item;
                return false;
            }
        }
    }
    return rest.empty() || parse_fail_on(rest, gate->kinds, bad);
}

bool kind_matches(const Gate &gate, const std::string &kind)
{
    for (std::size_t k = 0; k < kind_count; ++k)
        if (gate.kinds[k] && kind == kind_name(static_cast<Kind>(k))) return true;
    return false;
}

// Whether one dump's own result matches the gate (changes aside).
bool gate_matches(const Gate &gate, const DumpResult &r)
{
    if (gate.statuses.count(r.status)) return true;
    if (gate.loss && r.status == "does-not-load") return true;
    if (gate.warning && r.status == "prior-error") return true;
    return std::any_of(r.concerns.begin(), r.concerns.end(), [&](const auto &c) { return kind_matches(gate, c.first); });
}

bool is_loss(const std::string &kind)
{
    for (std::size_t k = 0; k < kind_count; ++k)
        if (kind == kind_name(static_cast<Kind>(k))) return severity_of(static_cast<Kind>(k)) == Severity::loss;
    return false;
}

std::vector<std::pair<std::pair<std::string, std::string>, const Group *>> most_common(const Summary &s, std::size_t n)
{
    std::vector<std::pair<std::pair<std::string, std::string>, const Group *>> all;
    for (const auto &[key, g] : s.common) all.push_back({key, &g});
    std::stable_sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.second->dumps > b.second->dumps; });
    if (all.size() > n) all.resize(n);
    return all;
}

struct Spread {
    gint64 min = 0, median = 0, max = 0;
};

Spread spread_of(std::vector<gint64> values)
{
    Spread sp;
    if (values.empty()) return sp;
    std::sort(values.begin(), values.end());
    sp.min = values.front();
    sp.max = values.back();
    sp.median = values[(values.size() - 1) / 2];
    return sp;
}

const char *all_kinds[] = {"duplicate-dropped", "value-replaced", "field-cut", "entry-refused",
                           "name-collides-after-cut", "not-utf8", "without-name", "empty-output", "link",
                           "link-loop", "unknown-layout"};

std::string share(std::size_t part, std::size_t whole)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f%%", whole ? 100.0 * double(part) / double(whole) : 0.0);
    return text;
}


constexpr std::size_t common_listed = 20;

std::string summary_text(const Summary &s)
{
    std::ostringstream out;
    out << "dumps: " << s.dumps;
    for (const char *status : statuses) {
        out << (status == statuses[0] ? " (" : ", ") << status << " " << count_in(s.by_status, status);
    }
    out << ")\n";
    out << "dumps by finding kind:\n";
    for (const char *kind : all_kinds) {
        const std::size_t n = count_in(s.by_kind, kind);
        char line[128];
        std::snprintf(line, sizeof line, "  %-24s %8zu  %6s\n", kind, n, share(n, s.dumps).c_str());
        out << line;
    }
    out << "most common findings:\n";
    for (const auto &[key, g] : most_common(s, common_listed)) {
        out << "  " << key.first;
        if (!key.second.empty()) out << " " << quoted_text(key.second);
        out << ": " << g->dumps << " dump" << (g->dumps == 1 ? "" : "s") << " (";
        for (std::size_t i = 0; i < g->examples.size(); ++i) out << (i ? ", " : "") << quoted_text(g->examples[i]);
        out << (g->dumps > g->examples.size() ? ", ...)\n" : ")\n");
    }
    const Spread sp = spread_of(s.profiles);
    out << "profiles per dump that migrates: min " << sp.min << ", median " << sp.median << ", max " << sp.max << "\n";
    auto name_failing = [&out](const char *what, const Failing &f) {
        if (!f.count) return;
        out << what << ":";
        for (const std::string &dump : f.first) out << " " << quoted_text(dump);
        if (f.count > f.first.size()) out << " and " << f.count - f.first.size() << " more";
        out << "\n";
    };
    name_failing("do not load", s.not_loading);
    name_failing("cannot be read", s.unreadable);
    return out.str();
}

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

std::string to_document(JsonBuilder *b)
{
    JsonNode *root = json_builder_get_root(b);
    const std::string text = json_text(root, true);
    json_node_unref(root);
    return strict_json(text.c_str()) + "\n";
}


void summary_json(JsonBuilder *b, const Summary &s)
{
    add_int(b, "dumps", static_cast<gint64>(s.dumps));
    json_builder_set_member_name(b, "by_status");
    json_builder_begin_object(b);
    for (const char *status : statuses) {
        add_int(b, status, static_cast<gint64>(count_in(s.by_status, status)));
    }
    json_builder_end_object(b);
    json_builder_set_member_name(b, "by_kind");
    json_builder_begin_object(b);
    for (const char *kind : all_kinds) {
        add_int(b, kind, static_cast<gint64>(count_in(s.by_kind, kind)));
    }
    json_builder_end_object(b);
    json_builder_set_member_name(b, "common");
    json_builder_begin_array(b);
    for (const auto &[key, g] : most_common(s, common_listed)) {
        json_builder_begin_object(b);
        add_string(b, "kind", key.first);
        add_string(b, "concerns", key.second);
        add_int(b, "dumps", static_cast<gint64>(g->dumps));
        json_builder_set_member_name(b, "examples");
        json_builder_begin_array(b);
        for (const std::string &e : g->examples) add_text(b, e);
        json_builder_end_array(b);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    const Spread sp = spread_of(s.profiles);
    json_builder_set_member_name(b, "profiles_per_dump");
    json_builder_begin_object(b);
    add_int(b, "min", sp.min);
    add_int(b, "median", sp.median);
    add_int(b, "max", sp.max);
    json_builder_end_object(b);
}

// ---------------------------------------------------------------------------
// The comparison with an earlier run.

struct Change {
    std::string what;  // "status migrates -> does-not-load", "output", "+duplicate-dropped 'Q'", "added", "gone"
    std::string dump;  // its key
};

// A device in both runs whose result changed, for --json.
struct ChangedDump {
    std::string key, status_before, status_after;
    std::vector<std::pair<std::string, std::string>> added, gone;  // findings: kind, concern
    std::string output_before, output_after;                      // digests
};

// Changes go by key: the same device in both runs, however its dump was
// given.
std::vector<Change> compare_runs(const std::vector<DumpResult> &now, const std::vector<DumpResult> &before,
                                 std::vector<ChangedDump> *changed)
{
    std::unordered_map<std::string, const DumpResult *> old;
    for (const DumpResult &r : before) old[r.key] = &r;
    std::set<std::string> seen;
    std::vector<Change> changes;
    for (const DumpResult &r : now) {
        seen.insert(r.key);
        const auto it = old.find(r.key);
        if (it == old.end()) {
            changes.push_back({"added", r.key});
            continue;
        }
        const DumpResult &o = *it->second;
        if (o.status == r.status && o.output == r.output && o.findings == r.findings) continue;
        ChangedDump d{r.key, o.status, r.status, {}, {}, o.output, r.output};
        if (o.status != r.status) changes.push_back({"status " + o.status + " -> " + r.status, r.key});
        if (o.output != r.output) changes.push_back({"output changed", r.key});
        if (o.findings != r.findings) {
            std::set<std::pair<std::string, std::string>> a(o.concerns.begin(), o.concerns.end());
            std::set<std::pair<std::string, std::string>> b(r.concerns.begin(), r.concerns.end());
            for (const auto &c : b)
                if (!a.count(c)) {
                    changes.push_back({"+" + c.first + (c.second.empty() ? "" : " " + quoted_text(c.second)), r.key});
                    d.added.push_back(c);
                }
            for (const auto &c : a)
                if (!b.count(c)) {
                    changes.push_back({"-" + c.first + (c.second.empty() ? "" : " " + quoted_text(c.second)), r.key});
                    d.gone.push_back(c);
                }
            if (d.added.empty() && d.gone.empty()) changes.push_back({"findings changed", r.key});
        }
        changed->push_back(std::move(d));
    }
    for (const DumpResult &o : before)
        if (!seen.count(o.key)) changes.push_back({"gone", o.key});
    return changes;
}

// How many keys the two runs share.
std::size_t matching_keys(const std::vector<DumpResult> &now, const std::vector<DumpResult> &before)
{
    std::set<std::string> b;
    for (const DumpResult &r : before) b.insert(r.key);
    std::size_t both = 0;
    for (const DumpResult &r : now) both += b.count(r.key);
    return both;
}

// The dumps that lose something their baseline line did not: a loss finding
// (kind and concern) it lacked, or a dump that no longer loads. A new dump
// counts with any loss. A loss that was fixed is none.
std::size_t count_new_losses(const std::vector<DumpResult> &now, const std::vector<DumpResult> &before)
{
    std::unordered_map<std::string, const DumpResult *> old;
    for (const DumpResult &r : before) old[r.key] = &r;
    std::size_t n = 0;
    for (const DumpResult &r : now) {
        const auto it = old.find(r.key);
        const DumpResult *o = it == old.end() ? nullptr : it->second;
        bool lost = r.status == "does-not-load" && (!o || o->status != "does-not-load");
        for (const auto &c : r.concerns) {
            if (lost) break;
            if (is_loss(c.first) && (!o || std::find(o->concerns.begin(), o->concerns.end(), c) == o->concerns.end()))
                lost = true;
        }
        if (lost) ++n;
    }
    return n;
}

// --json's complete account of the changes, by key: added, gone, and each
// changed device with its status, findings and output before and after.
void changes_json(JsonBuilder *b, const std::vector<std::string> &added, const std::vector<std::string> &gone,
                  const std::vector<ChangedDump> &changed)
{
    auto keys = [b](const char *name, const std::vector<std::string> &list) {
        json_builder_set_member_name(b, name);
        json_builder_begin_array(b);
        for (const std::string &k : list) add_text(b, k);
        json_builder_end_array(b);
    };
    auto findings = [b](const char *name, const std::vector<std::pair<std::string, std::string>> &list) {
        json_builder_set_member_name(b, name);
        json_builder_begin_array(b);
        for (const auto &[kind, concerns] : list) {
            json_builder_begin_object(b);
            add_string(b, "kind", kind);
            add_string(b, "concerns", concerns);
            json_builder_end_object(b);
        }
        json_builder_end_array(b);
    };
    auto digest_or_null = [b](const char *name, const std::string &digest) {
        json_builder_set_member_name(b, name);
        if (digest.empty())
            json_builder_add_null_value(b);
        else
            json_builder_add_string_value(b, digest.c_str());
    };
    json_builder_set_member_name(b, "changes");
    json_builder_begin_object(b);
    keys("added", added);
    keys("gone", gone);
    json_builder_set_member_name(b, "changed");
    json_builder_begin_array(b);
    for (const ChangedDump &d : changed) {
        json_builder_begin_object(b);
        json_builder_set_member_name(b, "key");
        add_text(b, d.key);
        add_string(b, "status_before", d.status_before);
        add_string(b, "status_after", d.status_after);
        findings("findings_added", d.added);
        findings("findings_gone", d.gone);
        digest_or_null("output_before", d.output_before);
        digest_or_null("output_after", d.output_after);
        json_builder_end_object(b);
    }
    json_builder_end_array(b);
    json_builder_end_object(b);
}

std::map<std::string, Group> group_changes(const std::vector<Change> &changes)
{
    std::map<std::string, Group> groups;
    for (const Change &c : changes) {
        Group &g = groups[c.what];
        ++g.dumps;
        keep_example(&g, c.dump);
    }
    return groups;
}

std::string changes_text(const std::map<std::string, Group> &groups, std::size_t changed_dumps)
{
    std::ostringstream out;
    out << "changed since the baseline: " << changed_dumps << " dump" << (changed_dumps == 1 ? "" : "s") << "\n";
    std::vector<std::pair<std::string, const Group *>> all;
    for (const auto &[what, g] : groups) all.push_back({what, &g});
    std::stable_sort(all.begin(), all.end(), [](const auto &a, const auto &b) { return a.second->dumps > b.second->dumps; });
    for (const auto &[what, g] : all) {
        out << "  " << what << ": " << g->dumps << " dump" << (g->dumps == 1 ? "" : "s") << " (";
        for (std::size_t i = 0; i < g->examples.size(); ++i) out << (i ? ", " : "") << quoted_text(g->examples[i]);
        out << (g->dumps > g->examples.size() ? ", ...)\n" : ")\n");
    }
    return out.str();
}

// ---------------------------------------------------------------------------
// The page.

std::string html_escape(const std::string &text)
{
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t')
                out += "\uFFFD";
            else
                out += c;
        }
    }
    // The page is UTF-8; a byte that is not becomes U+FFFD.
    std::string valid;
    const char *p = out.data(), *end = out.data() + out.size();
    while (p < end) {
        const char *valid_end = nullptr;
        g_utf8_validate(p, end - p, &valid_end);
        valid.append(p, static_cast<std::size_t>(valid_end - p));
        p = valid_end;
        if (p < end) {
            valid += "\uFFFD";
            ++p;
        }
    }
    return valid;
}

// A horizontal bar chart as inline SVG.
std::string bar_chart(const char *title, const std::vector<std::pair<std::string, std::size_t>> &bars)
{
    std::size_t most = 1;
    for (const auto &bar : bars) most = std::max(most, bar.second);
    const int row = 22, label = 190, width = 360;
    std::ostringstream svg;
    svg << "<figure><figcaption>" << html_escape(title) << "</figcaption><svg role=\"img\" width=\""
        << label + width + 80 << "\" height=\"" << row * bars.size() + 4 << "\">";
    int y = 2;
    for (const auto &[name, n] : bars) {
        const int w = static_cast<int>(double(width) * double(n) / double(most));
        svg << "<text x=\"" << label - 6 << "\" y=\"" << y + 15 << "\" text-anchor=\"end\">" << html_escape(name)
            << "</text><rect x=\"" << label << "\" y=\"" << y + 3 << "\" width=\"" << std::max(w, n ? 1 : 0)
            << "\" height=\"" << row - 6 << "\" fill=\"#3b6ea5\"/><text x=\"" << label + w + 6 << "\" y=\"" << y + 15
            << "\">" << n << "</text>";
        y += row;
    }
    svg << "</svg></figure>\n";
    return svg.str();
}

std::vector<std::pair<std::string, std::size_t>> histogram(const std::vector<gint64> &values)
{
    std::vector<std::pair<std::string, std::size_t>> bins;
    if (values.empty()) return bins;
    const gint64 lo = *std::min_element(values.begin(), values.end());
    const gint64 hi = *std::max_element(values.begin(), values.end());
    // At most ten bins of one width that cover lo..hi and no more.
    const gint64 span = hi - lo + 1;
    const gint64 step = (span + 9) / 10;
    const gint64 n_bins = (span + step - 1) / step;
    for (gint64 b = 0; b < n_bins; ++b) {
        const gint64 from = lo + b * step, to = std::min(hi, from + step - 1);
        const std::size_t count = static_cast<std::size_t>(std::count_if(
            values.begin(), values.end(), [&](gint64 v) { return v >= from && v <= to; }));
        bins.push_back({from == to ? std::to_string(from) : std::to_string(from) + "\u2013" + std::to_string(to), count});
    }
    return bins;
}

std::string html_page(const Summary &s, const std::vector<DumpResult> &results, const std::string &changes)
{
    std::ostringstream page;
    page << "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\"><title>morvane survey</title>\n"
            "<style>body{font:14px sans-serif;margin:2em;max-width:70em}table{border-collapse:collapse}"
            "td,th{border:1px solid #ccc;padding:2px 8px;text-align:left}figure{margin:1em 0}"
            "figcaption{font-weight:bold}svg text{font:12px sans-serif}details{margin:2px 0}"
            "pre{white-space:pre-wrap;margin:2px 0 6px 1em;font-size:12px}</style></head><body>\n";
    page << "<h1>morvane survey</h1>\n<p id=\"totals\">" << s.dumps << " dumps";
    for (const char *status : statuses) {
        page << ", <span class=\"status\" data-status=\"" << status << "\">" << status << " "
             << count_in(s.by_status, status) << "</span>";
    }
    page << "</p>\n";
    std::vector<std::pair<std::string, std::size_t>> bars;
    for (const char *status : statuses) {
        bars.push_back({status, count_in(s.by_status, status)});
    }
    page << bar_chart("Dumps by status", bars);
    bars.clear();
    for (const char *kind : all_kinds) {
        bars.push_back({kind, count_in(s.by_kind, kind)});
    }
    page << bar_chart("Dumps by finding kind", bars);
    page << bar_chart("Profiles per dump that migrates", histogram(s.profiles));
    page << "<h2>Most common findings</h2>\n<table><tr><th>kind</th><th>concerns</th><th>dumps</th><th>share</th>"
            "<th>examples</th></tr>\n";
    for (const auto &[key, g] : most_common(s, common_listed)) {
        page << "<tr><td>" << html_escape(key.first) << "</td><td>" << html_escape(key.second) << "</td><td>" << g->dumps
             << "</td><td>" << share(g->dumps, s.dumps) << "</td><td>";
        for (std::size_t i = 0; i < g->examples.size(); ++i) page << (i ? ", " : "") << html_escape(g->examples[i]);
        page << "</td></tr>\n";
    }
    page << "</table>\n";
    if (!changes.empty()) page << "<h2>Changes since the baseline</h2>\n<pre>" << html_escape(changes) << "</pre>\n";
    // Every dump with a problem, a collapsed entry each, in pages of a
    // thousand, so that a browser copes with a whole fleet.
    std::vector<const DumpResult *> problems;
    for (const DumpResult &r : results)
        if (r.status == "does-not-load" || r.status == "prior-error" || r.n_findings) problems.push_back(&r);
    page << "<h2>Dumps with problems: " << problems.size() << "</h2>\n";
    constexpr std::size_t per_page = 1000;
    for (std::size_t start = 0; start < problems.size(); start += per_page) {
        const std::size_t end = std::min(problems.size(), start + per_page);
        page << "<details" << (start == 0 ? " open" : "") << "><summary>dumps " << start + 1 << "\u2013" << end
             << "</summary>\n";
        for (std::size_t i = start; i < end; ++i) {
            const DumpResult &r = *problems[i];
            page << "<details><summary>" << html_escape(r.dump) << ": " << html_escape(r.status)
                 << (r.error.empty() ? "" : " (" + html_escape(r.error) + ")") << ", " << r.n_findings
                 << " finding" << (r.n_findings == 1 ? "" : "s") << "</summary><pre>";
            for (const std::string &line : r.lines) page << html_escape(line) << "\n";
            page << "</pre></details>\n";
        }
        page << "</details>\n";
    }
    page << "</body></html>\n";
    return page.str();
}

// ---------------------------------------------------------------------------

void ignore_print(const gchar *) {}
void ignore_log(const gchar *, GLogLevelFlags, const gchar *, gpointer) {}

// Reads file's lines into lines, empty ones too when keep_empty (so that a
// line's index tells its number).
bool read_lines(const std::string &file, std::vector<std::string> *lines, std::string *error, bool keep_empty = false)
{
    std::ifstream in;
    std::istream *stream = &std::cin;
    if (file != "-") {
        in.open(file, std::ios::binary);
        if (!in) {
            *error = std::string(std::strerror(errno));
            return false;
        }
        stream = &in;
    }
    std::string line;
    while (std::getline(*stream, line))
        if (keep_empty || !line.empty()) lines->push_back(line);
    if (stream->bad()) {
        *error = std::strerror(errno);
        return false;
    }
    return true;
}

// A file's device and inode, as text.
std::string identity_of(const struct stat &st) { return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino); }

// What names a file, however it is spelt: its device and inode, or for one
// that does not exist yet (an output), its directory's and its name. Empty
// when nothing can be told.
std::string file_identity(const std::string &path, bool may_be_new)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0) return identity_of(st);
    if (!may_be_new) return "";
    GCharPtr dir(g_path_get_dirname(path.c_str()));
    GCharPtr base(g_path_get_basename(path.c_str()));
    if (stat(dir.get(), &st) != 0) return "";
    return identity_of(st) + "/" + base.get();
}

// An output written beside its name (NAME.new-XXXXXX) and renamed over it
// by commit(); removed if the run ends before that. An output that is no
// regular file (/dev/null, a pipe) is written as it is: a rename would
// replace it.
class PendingFile {
public:
    PendingFile() = default;
    PendingFile(const PendingFile &) = delete;
    PendingFile &operator=(const PendingFile &) = delete;
    ~PendingFile()
    {
        if (file_) std::fclose(file_);
        if (!temp_.empty()) unlink(temp_.c_str());
    }
    bool open(const std::string &name, std::string *error)
    {
        name_ = name;
        struct stat st;
        if (stat(name.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
            if (!(file_ = std::fopen(name.c_str(), "wb"))) {
                *error = std::strerror(errno);
                return false;
            }
            direct_ = true;
            return true;
        }
        std::string temp = name + ".new-XXXXXX";
        const int fd = mkstemp(temp.data());
        if (fd < 0 || !(file_ = fdopen(fd, "wb"))) {
            *error = std::strerror(errno);
            if (fd >= 0) close(fd);
            return false;
        }
        temp_ = temp;
        // mkstemp makes it 0600; the output gets what any new file would.
        const mode_t mask = umask(0);
        umask(mask);
        fchmod(fd, 0666 & ~mask);
        return true;
    }
    FILE *file() const { return file_; }
    bool is_open() const { return !temp_.empty() || direct_; }
    const std::string &name() const { return name_; }
    // Flushes and closes the file; false with error set if that failed.
    bool finish(std::string *error)
    {
        if (!file_) return true;
        const bool ok = std::fflush(file_) == 0 && !std::ferror(file_);
        const int saved = errno;
        const bool closed = std::fclose(file_) == 0;
        file_ = nullptr;
        if (ok && closed) return true;
        *error = std::strerror(ok ? errno : saved);
        return false;
    }
    bool commit(std::string *error)
    {
        if (!finish(error)) return false;
        if (direct_) return true;
        if (std::rename(temp_.c_str(), name_.c_str()) != 0) {
            *error = std::strerror(errno);
            return false;
        }
        temp_.clear();
        return true;
    }

private:
    std::string name_, temp_;
    FILE *file_ = nullptr;
    bool direct_ = false;
};

int usage_error(const char *self, const std::string &message)
{
    std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", self, message.c_str(), self);
    return 2;
}

constexpr char summary_help[] =
    "Surveys what morvane would do to each DUMP: a prior root, an /etc or\n"
    "/etc/dynamic directory, a prior file (or SERIAL.conf.gz), or an archive\n"
    "(tar, plain or compressed, zip, cpio) of one, read in memory. Each dump's\n"
    "result is the preview's JSON report; stdout gets a summary of them all.\n"
    "Dumps are known by their device's name (--key) across runs.";
constexpr char description_help[] =
    "LIST is comma-separated: the preview's finding kinds and severities (loss,\n"
    "warning, info), where loss also takes a dump that does not load and warning\n"
    "one that cannot be read; the statuses does-not-load, prior-error and\n"
    "nothing-to-migrate; and, with --baseline, 'changed' (any change since it)\n"
    "and 'new-loss' (a dump that loses what it did not before, or no longer\n"
    "loads; a loss that was fixed is none).\n"
    "\n"
    "Outputs are written beside their names and put in place only when the run\n"
    "succeeds; an output that is also an input, or the same file given twice,\n"
    "is a usage error.\n"
    "\n"
    "Exit status: 0 surveyed; 1 the survey could not run (no dump, an output\n"
    "that cannot be written, an input list or run that cannot be read); 2 a\n"
    "usage error; 3 a dump or change matched --fail-on.";

}  // namespace

// Before 2.76, GLib's slice allocator, behind every GHashTable, GList and
// GKeyFile node, hands out memory under a lock that all threads share: with
// 15 jobs the survey did 0.6 of what 15 processes do. Its switch is read
// once, when GLib starts, so the survey starts again with it set; a failed
// exec only costs that speed.
void without_slices(char **argv)
{
    if (glib_check_version(2, 76, 0) == nullptr || g_getenv("G_SLICE")) return;
    if (!g_setenv("G_SLICE", "always-malloc", TRUE)) return;
    execv("/proc/self/exe", argv);
    g_unsetenv("G_SLICE");
}

int main(int argc, char **argv)
{
    if (argc > 0) without_slices(argv);
    const char *self = argc > 0 && argv[0] ? argv[0] : "morvane-survey";
    gchar *from = nullptr, *jsonl = nullptr, *html = nullptr, *baseline = nullptr, *fail_on_list = nullptr,
          *shard = nullptr, *key = nullptr;
    gint jobs = -1;  // every core
    gint64 max_member = static_cast<gint64>(max_member_size);
    gboolean json = FALSE, merge = FALSE, version = FALSE, help = FALSE;
    const GOptionEntry entries[] = {
        {"from", 0, 0, G_OPTION_ARG_FILENAME, &from, "Read more dumps from FILE, one a line (- for stdin)", "FILE"},
        {"jobs", 'j', 0, G_OPTION_ARG_INT, &jobs, "Survey N dumps at once (default: every core)", "N"},
        {"jsonl", 0, 0, G_OPTION_ARG_FILENAME, &jsonl, "Write each dump's report to FILE, one a line", "FILE"},
        {"json", 0, 0, G_OPTION_ARG_NONE, &json, "Print the summary as a JSON document", nullptr},
        {"html", 0, 0, G_OPTION_ARG_FILENAME, &html, "Write a self-contained page to FILE", "FILE"},
        {"baseline", 0, 0, G_OPTION_ARG_FILENAME, &baseline, "Compare with an earlier run's --jsonl", "OLD.jsonl"},
        {"fail-on", 0, 0, G_OPTION_ARG_STRING, &fail_on_list, "Exit with 3 when a finding or change matches LIST",
         "LIST"},
        {"shard", 0, 0, G_OPTION_ARG_STRING, &shard, "Survey only the dumps at positions K modulo N", "K/N"},
        {"merge", 0, 0, G_OPTION_ARG_NONE, &merge, "Take the arguments as --jsonl files made elsewhere", nullptr},
        {"key", 0, 0, G_OPTION_ARG_STRING, &key, "Know a dump by its name (default) or by its path as given",
         "name|path"},
        {"max-member-size", 0, 0, G_OPTION_ARG_INT64, &max_member, "Largest prior file read from an archive (bytes)",
         "BYTES"},
        {"version", 0, 0, G_OPTION_ARG_NONE, &version, "Print the version and exit", nullptr},
        {"help", 'h', 0, G_OPTION_ARG_NONE, &help, "Show this help and exit", nullptr},
        {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
    };
    GOptionContext *context = g_option_context_new("DUMP...");
    g_option_context_set_summary(context, summary_help);
    g_option_context_set_description(context, description_help);
    g_option_context_add_main_entries(context, entries, nullptr);
    g_option_context_set_help_enabled(context, FALSE);
    GError *raw_error = nullptr;
    const bool parsed = g_option_context_parse(context, &argc, &argv, &raw_error);
    GErrorPtr error(raw_error);
    GCharPtr from_text(from), jsonl_text(jsonl), html_text(html), baseline_text(baseline), fail_text(fail_on_list),
        shard_text(shard), key_text(key);
    if (help) {
        GCharPtr text(g_option_context_get_help(context, TRUE, nullptr));
        g_option_context_free(context);
        std::fputs(text.get(), stdout);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    g_option_context_free(context);
    if (!parsed) return usage_error(self, error->message);
    if (version) {
        std::printf("morvane-survey %s\n", MORVANE_VERSION);
        return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
    }
    if (max_member < 0) return usage_error(self, "--max-member-size must not be negative");
    if (key_text) {
        if (std::strcmp(key_text.get(), "path") == 0)
            key_is_path = true;
        else if (std::strcmp(key_text.get(), "name") != 0)
            return usage_error(self, "--key takes name or path");
    }
    max_member_size = static_cast<std::size_t>(max_member);
    Gate gate;
    if (fail_text) {
        std::string bad;
        if (!*fail_text.get()) return usage_error(self, "--fail-on needs a LIST");
        if (!parse_gate(fail_text.get(), &gate, &bad))
            return usage_error(self, "unknown kind, severity or status in --fail-on: '" + bad + "'");
        if ((gate.changed || gate.new_loss) && !baseline_text)
            return usage_error(self, std::string("--fail-on=") + (gate.changed ? "changed" : "new-loss") +
                                         " needs --baseline");
    }
    long shard_k = 0, shard_n = 1;
    if (shard_text) {
        char rest = 0;
        if (std::sscanf(shard_text.get(), "%ld/%ld%c", &shard_k, &shard_n, &rest) != 2 || shard_n < 1 ||
            shard_k < 0 || shard_k >= shard_n)
            return usage_error(self, "--shard takes K/N with 0 <= K < N");
        this_shard = std::to_string(shard_k) + "/" + std::to_string(shard_n);
    }
    constexpr gint max_jobs = 1024;
    if (jobs != -1 && (jobs < 1 || jobs > max_jobs))
        return usage_error(self, "--jobs takes 1 to " + std::to_string(max_jobs));
    if (jobs == -1) jobs = static_cast<gint>(std::clamp(std::thread::hardware_concurrency(), 1u, unsigned(max_jobs)));

    std::vector<std::string> inputs;
    int first = 1;
    if (first < argc && std::strcmp(argv[first], "--") == 0) ++first;
    for (int i = first; i < argc; ++i) inputs.push_back(argv[i]);
    std::string why;
    if (from_text && !read_lines(from_text.get(), &inputs, &why)) {
        std::fprintf(stderr, "%s: cannot read %s: %s\n", self, from_text.get(), why.c_str());
        return 1;
    }
    if (inputs.empty()) {
        std::fprintf(stderr, "%s: no %s given\n", self, merge ? "run to merge" : "dump");
        return 1;
    }
    // No output may be an input, or another output, whatever its spelling:
    // that would destroy what the run reads, or one output the other.
    {
        std::vector<std::pair<std::string, std::string>> outputs;  // identity, name
        for (const gchar *o : {jsonl_text.get(), html_text.get()}) {
            // /dev/null and pipes are nothing a run reads back.
            struct stat st;
            if (o && !(stat(o, &st) == 0 && !S_ISREG(st.st_mode))) outputs.push_back({file_identity(o, true), o});
        }
        if (outputs.size() == 2 && outputs[0].first == outputs[1].first)
            return usage_error(self, "--jsonl and --html name the same file");
        auto is_output = [&](const std::string &id, const std::string &name) -> std::string {
            for (const auto &[out_id, out_name] : outputs)
                if (!id.empty() && out_id == id) return "the output '" + out_name + "' is the input '" + name + "'";
            return "";
        };
        std::string clash;
        if (baseline_text) clash = is_output(file_identity(baseline_text.get(), false), baseline_text.get());
        if (clash.empty() && from_text && std::strcmp(from_text.get(), "-") != 0)
            clash = is_output(file_identity(from_text.get(), false), from_text.get());
        if (!clash.empty()) return usage_error(self, clash);
        // Over a fleet's inputs, by index and by hash, not by copies of
        // names: these maps must not cost more than the list itself.
        std::unordered_map<std::string, std::size_t> seen;  // identity, input
        std::unordered_multimap<std::size_t, std::size_t> keys;  // hash of the key, input
        seen.reserve(inputs.size());
        if (!merge) keys.reserve(inputs.size());
        const std::hash<std::string> hash;
        for (std::size_t i = 0; i < inputs.size(); ++i) {
            const std::string &input = inputs[i];
            struct stat st;
            const bool exists = stat(input.c_str(), &st) == 0;
            if (exists) {
                const std::string id = identity_of(st);
                const auto [at, fresh] = seen.emplace(id, i);
                if (!fresh)
                    return usage_error(self, "'" + inputs[at->second] + "' and '" + input + "' are the same " +
                                                 (merge ? "file" : "dump"));
                if (!(clash = is_output(id, input)).empty()) return usage_error(self, clash);
            }
            if (merge) continue;
            if (exists && S_ISDIR(st.st_mode) && is_folder_of_dumps(input))
                return usage_error(self, quoted_text(input) + " is a folder of dumps, not one: give them as " +
                                             quoted_text(input + "/*") + ", or list them for --from");
            // One device, one dump: two of one key would make the
            // comparison and the totals wrong. Checked over all of them, so
            // that every shard says so.
            const std::string key = key_of(input);
            const std::size_t h = hash(key);
            const auto [first, last] = keys.equal_range(h);
            for (auto it = first; it != last; ++it)
                if (key_of(inputs[it->second]) == key)
                    return usage_error(self, quoted_text(inputs[it->second]) + " and " + quoted_text(input) +
                                                 " are both the device " + quoted_text(key) +
                                                 "; give one, or --key=path");
            keys.emplace(h, i);
        }
    }

    // The report says what the tool's messages and GLib's critical messages
    // would say; both handlers are set once, before any thread starts.
    g_set_printerr_handler(ignore_print);
    g_log_set_handler("GLib", G_LOG_LEVEL_CRITICAL, ignore_log, nullptr);

    // The lines go out as they are ready, in input order; the file is
    // opened first, so that a survey never runs for an output it cannot
    // write.
    // Each output is written beside its name and renamed into place only
    // once the run has succeeded, so that a failed run leaves an earlier
    // one as it was.
    PendingFile lines_out, html_out;
    FILE *lines_file = nullptr;
    if (jsonl_text) {
        if (!lines_out.open(jsonl_text.get(), &why)) {
            std::fprintf(stderr, "%s: cannot write %s: %s\n", self, jsonl_text.get(), why.c_str());
            return 1;
        }
        lines_file = lines_out.file();
    }
    if (html_text && !html_out.open(html_text.get(), &why)) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", self, html_text.get(), why.c_str());
        return 1;
    }
    bool lines_ok = true;
    auto put_line = [&](const std::string &line) {
        if (lines_file) lines_ok = std::fputs(line.c_str(), lines_file) >= 0 && std::fputc('\n', lines_file) != EOF && lines_ok;
    };
    const bool with_lines = html_text != nullptr;
    // Each dump's result is kept only for the page and the comparison; the
    // summary takes them in as they come, so that a plain survey's memory
    // does not grow with the fleet.
    const bool keep_results = html_text || baseline_text;
    Summary summary;
    std::vector<DumpResult> results;
    std::size_t gate_dumps = 0;
    std::map<std::string, std::string> merged_keys;  // key, dump
    std::string duplicate;                           // two dumps of one key, in a merge
    auto take = [&](DumpResult &&r) {
        if (merge) {
            const auto [at, fresh] = merged_keys.insert({r.key, r.dump});
            if (!fresh && duplicate.empty())
                duplicate = quoted_text(at->second) + " and " + quoted_text(r.dump) + " are both the device " +
                            quoted_text(r.key);
        }
        add_to(&summary, r);
        if (gate_matches(gate, r)) ++gate_dumps;
        if (keep_results) results.push_back(std::move(r));
    };
    if (merge) {
        // Which file brought each shard, to tell a merge that lacks one or
        // has one twice.
        std::map<std::string, std::string> shard_files;
        long shards_of = 0;
        for (const std::string &file : inputs) {
            std::set<std::string> file_shards;
            std::vector<std::string> lines;
            if (!read_lines(file, &lines, &why, true)) {
                std::fprintf(stderr, "%s: cannot read %s: %s\n", self, file.c_str(), why.c_str());
                return 1;
            }
            for (std::size_t n = 0; n < lines.size(); ++n) {
                const std::string &line = lines[n];
                if (line.empty()) continue;
                auto r = result_from_line(line, &why, with_lines);
                if (!r) {
                    std::fprintf(stderr, "%s: %s:%zu: not a survey line: %s\n", self, file.c_str(), n + 1, why.c_str());
                    return 1;
                }
                if (!r->shard.empty()) {
                    const long count = std::atol(r->shard.c_str() + r->shard.find('/') + 1);
                    if (shards_of && count != shards_of) {
                        std::fprintf(stderr, "%s: %s:%zu: shard %s of a survey in %ld shards, not %ld\n", self,
                                     file.c_str(), n + 1, r->shard.c_str(), count, shards_of);
                        return 1;
                    }
                    shards_of = count;
                    file_shards.insert(r->shard);
                }
                take(std::move(*r));
                if (!duplicate.empty()) return usage_error(self, duplicate + " in the runs merged; merge each once, or --key=path");
                put_line(line);
            }
            for (const std::string &sh : file_shards) {
                const auto [at, fresh] = shard_files.insert({sh, file});
                if (!fresh) {
                    std::fprintf(stderr, "%s: shard %s is both in %s and in %s\n", self, sh.c_str(), at->second.c_str(),
                                 file.c_str());
                    return 1;
                }
            }
        }
        std::string missing;
        for (long k = 0; k < shards_of; ++k)
            if (!shard_files.count(std::to_string(k) + "/" + std::to_string(shards_of)))
                missing += (missing.empty() ? "" : ", ") + std::to_string(k) + "/" + std::to_string(shards_of);
        if (!missing.empty()) {
            std::fprintf(stderr, "%s: the merge lacks shard %s: its summary would be a part's\n", self, missing.c_str());
            return 1;
        }
    } else {
        std::vector<std::string> dumps;
        for (std::size_t i = 0; i < inputs.size(); ++i)
            if (static_cast<long>(i % static_cast<std::size_t>(shard_n)) == shard_k) dumps.push_back(inputs[i]);
        struct Slot {
            std::string line;
            std::optional<DumpResult> result;
            bool ready = false;
        };
        // Only the results not yet written: a slot for every dump would
        // grow with the fleet.
        std::unordered_map<std::size_t, Slot> slots;
        std::mutex mutex;
        std::condition_variable ready, room;
        std::atomic<std::size_t> next{0};
        // Results wait only a window of dumps ahead of the one being written
        // (16 a job, 256 at least): a slow dump then holds the workers back
        // instead of a pile of finished results behind it.
        const std::size_t window = std::max<std::size_t>(256, 16 * static_cast<std::size_t>(jobs));
        std::size_t written = 0, waiting = 0;
        auto work = [&] {
            for (std::size_t i; (i = next++) < dumps.size();) {
                {
                    std::unique_lock<std::mutex> lock(mutex);
                    if (i >= written + window) {
                        ++waiting;
                        room.wait(lock, [&] { return i < written + window; });
                        --waiting;
                    }
                }
                std::string layout;
                const Report report = survey_one(dumps[i], layout);
                std::string line = line_of(report, dumps[i], layout);
                std::optional<DumpResult> r = result_from_report(report, dumps[i], with_lines);
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    Slot &slot = slots[i];
                    slot.line = std::move(line);
                    slot.result = std::move(r);
                    slot.ready = true;
                }
                ready.notify_one();
            }
        };
        std::vector<std::thread> threads;
        for (gint t = 0; t < jobs && static_cast<std::size_t>(t) < dumps.size(); ++t) threads.emplace_back(work);
        const bool progress = isatty(STDERR_FILENO);
        const auto start = std::chrono::steady_clock::now();
        auto last_shown = start;
        if (keep_results) results.reserve(dumps.size());
        for (std::size_t w = 0; w < dumps.size(); ++w) {
            Slot slot;
            {
                std::unique_lock<std::mutex> lock(mutex);
                ready.wait(lock, [&] {
                    const auto it = slots.find(w);
                    return it != slots.end() && it->second.ready;
                });
                const auto it = slots.find(w);
                slot = std::move(it->second);
                slots.erase(it);
                written = w + 1;
                // Wake the workers held back only in batches: a wake-up for
                // every line written would have them fight the writer for
                // the lock.
                if (waiting && written % (window / 4) == 0) room.notify_all();
            }
            if (!slot.result) {
                std::fprintf(stderr, "%s: internal error on %s\n", self, dumps[w].c_str());
                {
                    const std::lock_guard<std::mutex> lock(mutex);
                    written = dumps.size();
                }
                room.notify_all();
                for (std::thread &t : threads) t.join();
                return 1;
            }
            put_line(slot.line);
            take(std::move(*slot.result));
            const auto now = std::chrono::steady_clock::now();
            if (progress && now - last_shown > std::chrono::milliseconds(200)) {
                last_shown = now;
                const double seconds = std::chrono::duration<double>(now - start).count();
                const double rate = seconds > 0 ? double(w + 1) / seconds : 0;
                const double left = rate > 0 ? double(dumps.size() - w - 1) / rate : 0;
                std::fprintf(stderr, "\r%zu/%zu dumps, %.0f/s, %.0f s left   ", w + 1, dumps.size(), rate, left);
            }
        }
        for (std::thread &t : threads) t.join();
        if (progress) std::fputs("\r\033[K", stderr);
    }
    if (lines_file && (!lines_ok || !lines_out.finish(&why))) {
        std::fprintf(stderr, "%s: cannot write %s: %s\n", self, jsonl_text.get(), lines_ok ? why.c_str() : std::strerror(errno));
        return 1;
    }

    std::string changes;
    std::size_t changed_dumps = 0, new_loss_dumps = 0;
    std::vector<ChangedDump> changed_list;
    std::vector<std::string> added_keys, gone_keys;
    if (baseline_text) {
        std::vector<std::string> old_lines;
        if (!read_lines(baseline_text.get(), &old_lines, &why, true)) {
            std::fprintf(stderr, "%s: cannot read %s: %s\n", self, baseline_text.get(), why.c_str());
            return 1;
        }
        std::vector<DumpResult> before;
        for (std::size_t n = 0; n < old_lines.size(); ++n) {
            if (old_lines[n].empty()) continue;
            auto r = result_from_line(old_lines[n], &why, false);
            if (!r) {
                std::fprintf(stderr, "%s: %s:%zu: not a survey line: %s\n", self, baseline_text.get(), n + 1,
                             why.c_str());
                return 1;
            }
            before.push_back(std::move(*r));
        }
        std::vector<ChangedDump> changed;
        const std::vector<Change> list = compare_runs(results, before, &changed);
        changed_list = std::move(changed);
        // A baseline of another fleet, or of dumps named another way, would
        // pass for a fleet of new and gone devices.
        const std::size_t both = matching_keys(results, before);
        if (both * 2 < results.size() || both * 2 < before.size())
            std::fprintf(stderr,
                         "%s: only %zu of the %zu dumps and of the %zu in %s are the same device by key; "
                         "compare runs of one fleet, named alike (or both with --key=path)\n",
                         self, both, results.size(), before.size(), baseline_text.get());
        for (const Change &c : list) {
            if (c.what == "added") added_keys.push_back(c.dump);
            if (c.what == "gone") gone_keys.push_back(c.dump);
        }
        std::set<std::string> dumps_changed;
        for (const Change &c : list) dumps_changed.insert(c.dump);
        changed_dumps = dumps_changed.size();
        changes = changes_text(group_changes(list), changed_dumps);
        new_loss_dumps = count_new_losses(results, before);
        if (gate.new_loss) changes += "new losses since the baseline: " + std::to_string(new_loss_dumps) + " dump" +
                                      (new_loss_dumps == 1 ? "" : "s") + "\n";
    }

    if (html_text) {
        const std::string page = html_page(summary, results, changes);
        if (std::fwrite(page.data(), 1, page.size(), html_out.file()) != page.size() || !html_out.finish(&why)) {
            std::fprintf(stderr, "%s: cannot write %s: %s\n", self, html_text.get(), why.c_str());
            return 1;
        }
    }
    const bool matched = gate_dumps > 0 || (gate.changed && changed_dumps > 0) || (gate.new_loss && new_loss_dumps > 0);
    std::string out;
    if (json) {
        JsonBuilder *b = json_builder_new();
        json_builder_begin_object(b);
        summary_json(b, summary);
        if (baseline_text) {
            add_int(b, "changed_dumps", static_cast<gint64>(changed_dumps));
            add_int(b, "new_loss_dumps", static_cast<gint64>(new_loss_dumps));
            changes_json(b, added_keys, gone_keys, changed_list);
        }
        if (gate.any()) {
            json_builder_set_member_name(b, "gate");
            json_builder_begin_object(b);
            add_string(b, "fail_on", fail_text.get());
            json_builder_set_member_name(b, "passes");
            json_builder_add_boolean_value(b, !matched);
            add_int(b, "dumps_matching", static_cast<gint64>(gate_dumps));
            json_builder_end_object(b);
        }
        json_builder_end_object(b);
        out = to_document(b);
        g_object_unref(b);
    } else {
        out = summary_text(summary) + changes;
        if (gate.any())
            out += "gate --fail-on=" + std::string(fail_text.get()) + ": " + (matched ? "fails" : "passes") + " (" +
                   std::to_string(gate_dumps) + " dump" + (gate_dumps == 1 ? "" : "s") + " matching)\n";
    }
    std::fwrite(out.data(), 1, out.size(), stdout);
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        std::fprintf(stderr, "%s: cannot write standard output: %s\n", self, std::strerror(errno));
        return 1;
    }
    // Only a run that succeeded puts its outputs in place.
    for (PendingFile *f : {&lines_out, &html_out}) {
        if (f->is_open() && !f->commit(&why)) {
            std::fprintf(stderr, "%s: cannot write %s: %s\n", self, f->name().c_str(), why.c_str());
            return 1;
        }
    }
    return matched ? 3 : 0;
}
