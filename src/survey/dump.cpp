// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// One dump, analysed as morvane would migrate it: where its prior file is
// (a layout, below one top folder, or none), read from a directory, an
// archive or a bare file, and the device it is of.

#include "dump.h"

#include "options.h"

#include "archive_tree.h"
#include "glib_ptr.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace morvane::survey {

using namespace report;

namespace {

// How many places a finding of an unknown layout names.
constexpr std::size_t found_named = 10;

// A directory dump, whose prior file is read only within the size that an
// archive's may have: what converting it costs follows its size.
struct BoundedDirectory final : DirectoryTree {
    BoundedDirectory(std::string root, std::size_t most) : DirectoryTree(std::move(root)), most(most) {}
    bool open_file(const std::string &path, OpenedFile *file, std::string *why, bool *as_root) const override
    {
        if (!DirectoryTree::open_file(path, file, why, as_root)) return false;
        struct stat st;
        if (stat(file->path.c_str(), &st) == 0 && std::uint64_t(st.st_size) > most) {
            *why = "the prior file is " + std::to_string(st.st_size) + " bytes, over --max-member-size (" +
                   std::to_string(most) + ")";
            *as_root = false;
            return false;
        }
        return true;
    }
    std::size_t most;
};

// The file that tree's first layout resolves to, or empty for none.
std::string layout_file(const Tree &tree, const Layout &layout)
{
    std::string resolved;
    Walk walk;
    return resolve(tree, layout.path, &resolved, &walk) == 0 && tree.type(resolved) == 'f' ? resolved : "";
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
                       std::vector<std::string> *found, const std::string &top)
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
            prior_files_below(root, path, depth + 1, budget, found, top);
        else if (name == "streamprofile.conf" && !looked_at(path, top))
            found->push_back(path.substr(1));
    }
}

// A bare prior file compressed with gzip (SERIAL.conf.gz), read as the bare
// file would be, in memory.
Report analyse_gzipped_file(const ReadFile &file, const std::string &name, std::size_t max_member_size)
{
    Report report;
    std::string data, error;
    const bool ok = read_compressed(file, max_member_size, &data, &error);
    if (!ok) {
        fail_prior(&report, error);
        report.file = name;
        return report;
    }
    const char *step = nullptr;
    const int fd = memory_file(data, &step);
    if (fd < 0) {
        fail_prior(&report, std::string("memfd: ") + std::strerror(errno));
    } else {
        report = analyse("/proc/self/fd/" + std::to_string(fd));
    }
    report.file = name;
    return report;
}

// The dump in an archive: in a layout, or below its one folder; the prior
// files of several devices, or prior files where no layout looks, are an
// unknown layout. An archive that holds only one archive, as a support
// case's archive holds a device's dump, is read as that inner archive (its
// path into inner), as deep as the budget of nesting and within the same
// budgets; several are
// an unknown layout that names them.
Report analyse_archive(const ArchiveTree &tree, const std::string &name, std::string *layout, std::string &inner)
{
    Report report = analyse_dump(tree, tree.only_top_folder(), name, layout);
    if (*layout != "none") return report;
    std::vector<std::string> found;
    if (std::vector<std::string> devices = devices_in(tree); !devices.empty()) {
        note_unknown_layout(&report, "the prior files of more than one device", std::move(devices));
    } else if (tree.named_prior(&found, found_named) > 0) {
        note_unknown_layout(&report, "prior files where no layout looks", std::move(found));
    } else if (tree.archives(&found, found_named) > 1) {
        note_unknown_layout(&report, "archives inside the archive", std::move(found));
    } else if (found.size() == 1) {
        std::string error;
        bool not_archive = false;
        const std::string path = "/" + found.front();
        inner = found.front();
        report = Report();
        if (tree.depth() + 1 > nesting_budget.most) {
            fail_prior(&report, budget_met(nesting_budget, tree.depth() + 1, inner));
        } else if (const std::unique_ptr<ArchiveTree> nested = tree.nested(path, &error, &not_archive)) {
            report = analyse_archive(*nested, name, layout, inner);
        } else {
            fail_prior(&report, quoted_text(inner) + " inside: " + error);
        }
        *layout = "nested";
    }
    return report;
}

}  // namespace

std::string prior_file_in(const std::string &dir)
{
    // As survey_one looks: the tree's own layouts, or those below its one
    // folder when it has none.
    const std::string root = dump_root(dir);
    const DirectoryTree tree(root == "/" ? "" : root);
    if (const Layout *found = find_layout(tree)) {
        const std::string file = layout_file(tree, *found);
        return file.empty() ? "" : tree.root + file;
    }
    const std::string top = one_folder_of(root, tree);
    if (top.empty()) return "";
    const SubTree sub(tree, top);
    const Layout *found = find_layout(sub);
    const std::string file = found ? layout_file(sub, *found) : "";
    return file.empty() ? "" : tree.root + top + file;
}

// Surveys one dump; never fails: every problem is the dump's own result.
Report survey_one(const Options &options, const std::string &name, std::string &layout, std::string &inner)
{
    Report report;
    layout = "none";
    inner.clear();
    struct stat st;
    if (stat(name.c_str(), &st) != 0) {
        fail_prior(&report, std::strerror(errno));
    } else if (S_ISDIR(st.st_mode)) {
        const std::string root = dump_root(name);
        const BoundedDirectory tree(root == "/" ? "" : root, options.max_member_size);
        const std::string top = one_folder_of(root, tree);
        report = analyse_dump(tree, top, name, &layout);
        if (layout == "none") {
            std::vector<std::string> found;
            std::size_t budget = 20000;
            prior_files_below(root == "/" ? "" : root, "", 0, &budget, &found, top);
            note_unknown_layout(&report, "prior files where no layout looks", std::move(found));
        }
    } else if (S_ISREG(st.st_mode) && st.st_size == 0) {
        // No archive, and no prior file either: what was meant to be sent
        // never was.
        fail_prior(&report, "empty file");
    } else if (S_ISREG(st.st_mode)) {
        // Opened once, now that it is known to be no device whose open
        // would act; every later reading goes through this descriptor.
        const std::shared_ptr<const ReadFile> file = ReadFile::open(name);
        std::string error;
        bool not_archive = false;
        if (!file) {
            fail_prior(&report, std::strerror(errno));
        } else if (has_suffix(name, ".conf.gz")) {
            report = analyse_gzipped_file(*file, name, options.max_member_size);
            layout = "file";
        } else if (const std::unique_ptr<ArchiveTree> archive =
                       load_archive(file, options.max_member_size, &error, &not_archive)) {
            report = analyse_archive(*archive, name, &layout, inner);
        } else if (not_archive && !looks_like_archive(name)) {
            report = analyse(file->path());
            report.file = name;
            layout = "file";
        } else {
            fail_prior(&report, error);
        }
    } else {
        fail_prior(&report, "neither a directory nor a regular file");
    }
    report.prior = name;
    return report;
}

// What a dump is known by across runs: the device. By default the last
// component of DUMP as given, without trailing slashes and without its
// archive or prior-file suffixes, so that SN1/, SN1, dumps/SN1.tar.gz and
// SN1.tzst are one device; with --key=path, DUMP exactly as given. A nested
// dump is known by its inner archive's name, which names the device where
// the outer one names a support case, unless only the outer one holds a
// digit, as serial numbers do (SN9.zip holding dump.tar.gz).
std::string key_of(const Options &options, const std::string &dump, const std::string &inner)
{
    if (options.key_is_path) return dump;
    auto last = [](std::string name) {
        while (name.size() > 1 && name.back() == '/') name.pop_back();
        if (const std::size_t slash = name.rfind('/'); slash != std::string::npos && name.size() > 1)
            name = name.substr(slash + 1);
        return std::string(stem_of(name));
    };
    const std::string outer = last(dump);
    if (inner.empty()) return outer;
    const std::string nested = last(inner);
    auto has_digit = [](const std::string &text) { return text.find_first_of("0123456789") != std::string::npos; };
    return !has_digit(nested) && has_digit(outer) ? outer : nested;
}

}  // namespace morvane::survey
