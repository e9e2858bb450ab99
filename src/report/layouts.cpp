// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Where a dump keeps its prior file, and what is no dump but a folder of
// them: shared by the survey, which reads many dumps, and the preview, which
// must refuse a folder of them as the survey does.

#include "report.h"

#include <glib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

namespace morvane::report {

namespace {

// The suffix that name ends with, or nothing.
const Suffix *suffix_of(std::string_view name)
{
    for (const Suffix &suffix : suffixes)
        if (has_suffix(name, suffix.text)) return &suffix;
    return nullptr;
}

}  // namespace

std::string_view stem_of(std::string_view name)
{
    const Suffix *last = suffix_of(name);
    if (!last) return name;
    name.remove_suffix(std::strlen(last->text));
    if (last->kind != SuffixKind::compression) return name;
    if (const Suffix *inner = suffix_of(name); inner && inner->kind != SuffixKind::compression)
        name.remove_suffix(std::strlen(inner->text));
    return name;
}

bool looks_like_archive(std::string_view name)
{
    const Suffix *suffix = suffix_of(name);
    return suffix && suffix->kind != SuffixKind::prior;
}

bool is_junk_at_top(const std::string &name, char type)
{
    return name == "__MACOSX" || name == ".DS_Store" || name == "Thumbs.db" || name.rfind("._", 0) == 0 ||
           type == 'f';
}

const Layout *find_layout(const Tree &tree)
{
    for (const Layout &layout : layouts) {
        std::string resolved;
        Walk walk;
        const int error = resolve(tree, layout.path, &resolved, &walk);
        const bool reached = error == 0 && tree.type(resolved) == 'f';
        if (reached || error == ELOOP || error == EACCES || leaves_tree(tree, walk)) return &layout;
    }
    return nullptr;
}

std::string dump_root(const std::string &dir)
{
    std::string root = dir;
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
}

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

namespace {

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

}  // namespace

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

}  // namespace morvane::report
