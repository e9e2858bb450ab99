// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The trees a prior file is read from, and a path resolved in one as the
// kernel would resolve it inside a chroot.

#include "report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

namespace morvane::report {

namespace {

// Links the kernel follows in one lookup before it gives ELOOP.
constexpr int max_links = 40;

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

std::string joined(const std::vector<std::string> &parts)
{
    std::string path;
    for (const auto &part : parts) path += "/" + part;
    return path.empty() ? "/" : path;
}

}  // namespace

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
    const ssize_t n = readlink((root + path).c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    target.resize(static_cast<std::size_t>(n));
    return target;
}

int resolve(const Tree &tree, const std::string &path, std::string *resolved, Walk *walk)
{
    std::vector<std::string> todo = split_path(path);
    std::reverse(todo.begin(), todo.end());
    std::vector<std::string> done;
    std::vector<std::pair<std::string, std::string>> found;
    // What done names: the root, and what follows a "..", is a directory.
    char here = 'd';
    int error = 0;
    int followed = 0;
    while (!todo.empty()) {
        // Only a directory has anything below it.
        if (here == 0) return error;
        if (here != 'd') return ENOTDIR;
        const std::string part = todo.back();
        todo.pop_back();
        if (part == ".") continue;
        if (part == "..") {
            if (!done.empty()) done.pop_back();
            continue;
        }
        done.push_back(part);
        const std::string at = joined(done);
        errno = 0;
        here = tree.type(at);
        error = errno ? errno : ENOENT;
        if (here != 'l') continue;
        if (++followed > max_links) {
            walk->loop_at = at;
            return ELOOP;
        }
        const std::optional<std::string> target = tree.read_link(at);
        if (!target) return errno ? errno : ENOENT;
        found.emplace_back(at, *target);
        done.pop_back();
        if (!target->empty() && (*target)[0] == '/') done.clear();
        here = 'd';
        std::vector<std::string> more = split_path(*target);
        for (auto it = more.rbegin(); it != more.rend(); ++it) todo.push_back(*it);
    }
    walk->links = std::move(found);
    if (here == 0) return error;
    *resolved = joined(done);
    return 0;
}

OpenedFile::~OpenedFile()
{
    if (fd >= 0) close(fd);
}

bool DirectoryTree::open_file(const std::string &path, OpenedFile *file, std::string *why, bool *as_root) const
{
    file->path = file->shown = root + path;
    if (access(file->path.c_str(), R_OK) != 0 && errno == EACCES) {
        *why = std::strerror(EACCES);
        *as_root = true;
        return false;
    }
    return true;
}

}  // namespace morvane::report
