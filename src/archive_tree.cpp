// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The survey's archive dumps as trees: every member's index read once, the
// prior file's data in memory, nothing written to disk.

#include "archive_tree.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <set>

namespace morvane::report {

namespace {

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
class Archive final : public ArchiveTree {
public:
    Archive(std::string file, std::size_t max_member_size) : file_(std::move(file)), max_member_size(max_member_size) {}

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
            // A header that does not add up (ARCHIVE_RETRY) is damage too:
            // what follows it cannot be trusted.
            if (r != ARCHIVE_OK && r != ARCHIVE_WARN) {
                *not_archive = first && unrecognised();
                *error = reader.error();
                return false;
            }
            first = false;
            const std::optional<std::string> path = normalise(archive_entry_pathname(entry));
            if (!path) {
                if (!reader.skip()) {
                    *error = reader.error();
                    return false;
                }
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
            } else if (!reader.skip()) {
                *error = reader.error();
                return false;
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
    std::vector<std::string> tops() const override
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
    std::string only_top_folder() const override
    {
        const std::vector<std::string> kept = tops();
        if (kept.size() != 1 || type(kept.front()) != 'd') return {};
        return kept.front();
    }

    // Up to limit members named streamprofile.conf, and how many in all.
    std::size_t named_prior(std::vector<std::string> *found, std::size_t limit) const override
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

    bool open_file(const std::string &path, OpenedFile *file, std::string *why, bool *) const override
    {
        file->shown = file_ + ":" + path.substr(1);
        const Member &m = members_.at(path);
        if (m.size > std::int64_t(max_member_size)) {
            *why = "the prior file is " + std::to_string(m.size) + " bytes, over --max-member-size (" +
                   std::to_string(max_member_size) + ")";
            return false;
        }
        std::string data;
        if (m.data) {
            data = *m.data;
        } else if (!fetch(m.data_path, &data, why)) {
            return false;
        }
        const char *step = nullptr;
        file->fd = memory_file(data, &step);
        if (file->fd < 0) {
            *why = std::string(step) + ": " + std::strerror(errno);
            return false;
        }
        file->path = "/proc/self/fd/" + std::to_string(file->fd);
        return true;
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
            if (!ok_) open_errno_ = archive_errno(a_);
        }
        ~Reader() { archive_read_free(a_); }
        Reader(const Reader &) = delete;
        Reader &operator=(const Reader &) = delete;
        archive *get() const { return a_; }
        bool ok() const { return ok_; }
        std::string error() const
        {
            // A file that cannot be opened says why, as the system does
            // ("Permission denied"), not only that it failed. libarchive
            // gives its own errors as EILSEQ (a format) and EINVAL (a use).
            if (open_errno_ > 0 && open_errno_ != EILSEQ && open_errno_ != EINVAL)
                return std::strerror(open_errno_);
            const char *e = archive_error_string(a_);
            return e ? e : "unreadable archive";
        }
        // Skips the current member's data; false if that failed, with the
        // reason left for error().
        bool skip() const
        {
            const int r = archive_read_data_skip(a_);
            return r == ARCHIVE_OK || r == ARCHIVE_WARN;
        }

    private:
        archive *a_;
        bool ok_ = false;
        int open_errno_ = 0;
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

    bool read_data(archive *a, std::string *data, std::string *error) const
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
            if (!reader.skip()) break;
        }
        if (r != ARCHIVE_EOF) {
            *error = reader.error();
            return false;
        }
        if (!found) *error = "the prior file's data is not in the archive";
        return found;
    }

    std::string file_;
    std::size_t max_member_size;
    std::map<std::string, Member> members_;
    std::vector<Node> nodes_ = std::vector<Node>(1);
    std::string data_top_;
    bool many_tops_ = false;
};

}  // namespace

int memory_file(const std::string &data, const char **step)
{
    const int fd = memfd_create("morvane-survey", MFD_CLOEXEC);
    if (fd < 0) {
        *step = "memfd_create";
        return -1;
    }
    for (std::size_t done = 0; done < data.size();) {
        const ssize_t n = write(fd, data.data() + done, data.size() - done);
        if (n <= 0) {
            if (n == 0) errno = EIO;
            const int saved = errno;
            close(fd);
            errno = saved;
            *step = "memfd write";
            return -1;
        }
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

std::unique_ptr<ArchiveTree> load_archive(const std::string &file, std::size_t max_member_size, std::string *error,
                                          bool *not_archive)
{
    auto tree = std::make_unique<Archive>(file, max_member_size);
    if (!tree->load(error, not_archive)) return nullptr;
    return tree;
}

}  // namespace morvane::report
