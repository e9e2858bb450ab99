// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The trees a prior file is read from, and a path resolved in one as the
// kernel would resolve it inside a chroot.

#include "report.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace morvane::report {

namespace {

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
    // "a/" names a directory: the kernel resolves it as "a/.".
    if (!path.empty() && path.back() == '/') parts.push_back(".");
    return parts;
}

// lstat's answer as Tree::type gives it, for name in the directory dir.
char type_at(int dir, const char *name)
{
    struct stat st;
    if (fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (S_ISREG(st.st_mode)) return 'f';
    if (S_ISDIR(st.st_mode)) return 'd';
    if (S_ISLNK(st.st_mode)) return 'l';
    return 'o';
}

std::optional<std::string> link_at(int dir, const char *name)
{
    std::string target(PATH_MAX, '\0');
    const ssize_t n = readlinkat(dir, name, target.data(), target.size());
    if (n < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// The tree's own cursor, kept at the prefix: links resolve inside it.
struct SubCursor : Tree::Cursor {
    SubCursor(const SubTree &sub) : inner(sub.tree.cursor()), parts(split_path(sub.prefix)) { to_root(); }
    char look(const std::string &name) override { return inner->look(name); }
    std::optional<std::string> link(const std::string &name) override { return inner->link(name); }
    bool enter(const std::string &name) override { return inner->enter(name); }
    void up() override { inner->up(); }
    void to_root() override
    {
        inner->to_root();
        for (const std::string &part : parts) inner->enter(part);
    }
    std::unique_ptr<Tree::Cursor> inner;
    std::vector<std::string> parts;
};

// A directory of this machine, walked one name a step, never through a
// link (the walk follows those itself). Each step looks its name up from a
// path of at most a few KB: from the root while the path is short, as
// lstat of the whole path would, and from a directory opened on the way
// once it grows longer, so that a step never costs the path before it.
struct DirectoryCursor : Tree::Cursor {
    static constexpr std::size_t longest = 1024;
    explicit DirectoryCursor(std::string root) : root(std::move(root)), rel(this->root) {}
    ~DirectoryCursor() override { set_base(AT_FDCWD); }
    DirectoryCursor(const DirectoryCursor &) = delete;
    DirectoryCursor &operator=(const DirectoryCursor &) = delete;
    std::string path_to(const std::string &name) const
    {
        if (base != AT_FDCWD && rel.empty()) return name;
        return rel + "/" + name;
    }
    char look(const std::string &name) override { return type_at(base, path_to(name).c_str()); }
    std::optional<std::string> link(const std::string &name) override { return link_at(base, path_to(name).c_str()); }
    bool enter(const std::string &name) override
    {
        rel = path_to(name);
        if (rel.size() <= longest) return true;
        const int next = openat(base, rel.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return false;
        set_base(next);
        rel.clear();
        return true;
    }
    // The walk entered each directory by its own name, never through a
    // link, so the one above it is its parent on disk.
    void up() override
    {
        if (!rel.empty() && (base != AT_FDCWD || rel.size() > root.size())) {
            const std::size_t slash = rel.rfind('/');
            rel.resize(slash == std::string::npos ? 0 : slash);
            return;
        }
        const int next = openat(base, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (next >= 0) set_base(next);
    }
    void to_root() override
    {
        set_base(AT_FDCWD);
        rel = root;
    }
    // The directory the cursor is at, opened; -1 with errno set if it
    // cannot be.
    int open_here() const
    {
        if (base != AT_FDCWD && rel.empty()) return fcntl(base, F_DUPFD_CLOEXEC, 0);
        return openat(base, rel.empty() ? "/" : rel.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    }
    void set_base(int next)
    {
        if (base != AT_FDCWD) close(base);
        base = next;
    }
    const std::string root;
    int base = AT_FDCWD;
    std::string rel;  // from base to where the cursor is
};

// Where a path resolved in a directory tree is: the directory that holds
// it, opened, and its last component. Links resolve to paths longer than
// the kernel takes in one call (PATH_MAX), which the kernel still follows
// one link at a time; such a path is opened one component a step.
struct Place {
    Place(const std::string &root, const std::string &path)
    {
        if (root.size() + path.size() < PATH_MAX) {
            whole = root + path;
            name = whole.c_str();
            return;
        }
        std::vector<std::string> parts = split_path(path);
        DirectoryCursor cursor(root);
        if (parts.empty()) return;
        for (std::size_t i = 0; i + 1 < parts.size(); ++i)
            if (!cursor.enter(parts[i])) return;
        if ((dir = cursor.open_here()) < 0) return;
        last = std::move(parts.back());
        name = last.c_str();
    }
    ~Place()
    {
        if (dir >= 0) close(dir);
    }
    Place(const Place &) = delete;
    Place &operator=(const Place &) = delete;
    bool ok() const { return name != nullptr; }
    int at() const { return dir >= 0 ? dir : AT_FDCWD; }
    std::string whole, last;
    int dir = -1;
    const char *name = nullptr;
};

}  // namespace

char DirectoryTree::type(const std::string &path) const
{
    const Place place(root, path);
    return place.ok() ? type_at(place.at(), place.name) : 0;
}

std::optional<std::string> DirectoryTree::read_link(const std::string &path) const
{
    const Place place(root, path);
    if (!place.ok()) return std::nullopt;
    return link_at(place.at(), place.name);
}

int resolve(const Tree &tree, const std::string &path, std::string *resolved, Walk *walk)
{
    std::vector<std::string> todo = split_path(path);
    std::reverse(todo.begin(), todo.end());
    // Where the walk is, as the cursor in the tree and as a path, with where
    // each component starts in it, so that ".." costs no new path.
    const std::unique_ptr<Tree::Cursor> cursor = tree.cursor();
    std::string done;
    std::vector<std::size_t> starts;
    // What done names: the root, and what follows a "..", is a directory.
    char here = 'd';
    int error = 0;
    int followed = 0;
    while (!todo.empty()) {
        // Only a directory has anything below it.
        if (here == 0) return error;
        if (here != 'd') return ENOTDIR;
        const std::string part = std::move(todo.back());
        todo.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            if (!starts.empty()) {
                done.resize(starts.back());
                starts.pop_back();
                cursor->up();
            } else if (!walk->tried.empty() && walk->left_at.empty()) {
                // A link that climbs above the dump's root, where the
                // device has whatever lies above its mount point.
                walk->left_at = walk->tried.back().first;
                walk->left_target = walk->tried.back().second;
            }
            continue;
        }
        errno = 0;
        here = cursor->look(part);
        error = errno ? errno : ENOENT;
        if (here == 'l') {
            const std::string at = done + "/" + part;
            if (++followed > max_links) {
                walk->loop_at = at;
                return ELOOP;
            }
            errno = 0;
            const std::optional<std::string> target = cursor->link(part);
            if (!target) return errno ? errno : ENOENT;
            if (!target->empty() && (*target)[0] == '/') {
                done.clear();
                starts.clear();
                cursor->to_root();
                // From the device's own root, which the dump is not.
                if (walk->left_at.empty()) {
                    walk->left_at = at;
                    walk->left_target = *target;
                }
            }
            here = 'd';
            std::vector<std::string> more = split_path(*target);
            for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(std::move(*it));
            walk->tried.emplace_back(at, *target);
            continue;
        }
        if (here == 'd' && !cursor->enter(part)) {
            here = 0;
            error = errno ? errno : ENOENT;
        }
        starts.push_back(done.size());
        done += "/" + part;
    }
    walk->links = walk->tried;
    if (here == 0) return error;
    *resolved = done.empty() ? "/" : done;
    return 0;
}

std::unique_ptr<Tree::Cursor> DirectoryTree::cursor() const { return std::make_unique<DirectoryCursor>(root); }

std::unique_ptr<Tree::Cursor> SubTree::cursor() const { return std::make_unique<SubCursor>(*this); }

OpenedFile::~OpenedFile()
{
    if (fd >= 0) close(fd);
}

bool DirectoryTree::open_file(const std::string &path, OpenedFile *file, std::string *why, bool *as_root) const
{
    file->path = file->shown = root + path;
    Place place(root, path);
    if (!place.ok() || (faccessat(place.at(), place.name, R_OK, 0) != 0 && errno == EACCES)) {
        *why = std::strerror(place.ok() ? EACCES : errno);
        *as_root = place.ok();
        return false;
    }
    if (place.dir >= 0) {
        file->path = "/proc/self/fd/" + std::to_string(place.dir) + "/" + place.last;
        file->fd = place.dir;
        place.dir = -1;
    }
    return true;
}

}  // namespace morvane::report
