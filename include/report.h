// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The report layer over the core: what a migration of one prior tree would
// do, as findings, and that report as text for a person or as a JSON
// document. Shared by morvane-preview and morvane-survey. Unlike the core it
// uses the C++ runtime and json-glib.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

typedef struct _JsonNode JsonNode;
typedef struct _JsonBuilder JsonBuilder;

namespace morvane::report {

enum class Status { migrates, nothing_to_migrate, does_not_load, prior_error };

enum class Severity { loss, warning, info };

enum class Kind {
    duplicate_dropped,
    value_replaced,
    field_cut,
    entry_refused,
    name_collides_after_cut,
    not_utf8,
    without_name,
    empty_output,
    link,
    link_loop,
    unknown_layout,
};
inline constexpr std::size_t kind_count = 11;

// The stable names, as in the JSON document: "duplicate-dropped", "loss".
const char *kind_name(Kind kind);
const char *status_name(Status status);
const char *severity_name(Severity severity);
Severity severity_of(Kind kind);
// The kind of that name ("field-cut"), if there is one.
std::optional<Kind> kind_named(std::string_view name);

// One finding. Which members hold something depends on the kind; the JSON
// document and the man page list them.
struct Finding {
    Kind kind = Kind::link;
    std::optional<std::string> group, key;
    std::string name, kept_by;                                 // duplicate-dropped, name-collides-after-cut
    std::vector<std::pair<std::string, std::string>> dropped;  // duplicate-dropped
    std::vector<std::string> differs;                          // duplicate-dropped
    std::string old_text, new_text;                            // value-replaced
    std::size_t bytes_before = 0, bytes_after = 0;             // field-cut
    std::string cut_off;                                       // field-cut
    std::string reason;                                        // entry-refused
    std::vector<std::string> groups;                           // name-collides-after-cut
    std::string value;                                         // not-utf8
    std::string at, target;                                    // link, link-loop
    bool absolute = false;                                     // link
    std::vector<std::string> found;                            // unknown-layout, with its reason
};

struct Report {
    std::string prior;  // as given
    std::string file;   // the prior file on this machine, once found
    Status status = Status::nothing_to_migrate;
    // does-not-load and prior-error: why, with the line and column where the
    // parser gave them.
    std::string error;
    std::optional<long> line, column;
    std::string hint;  // advice for a PRIOR that looks mistaken, or empty
    std::vector<Finding> findings;
    std::size_t entries_read = 0, groups = 0, profiles_written = 0;
    // The bytes morvane would write, in the buffer GLib made them in: a
    // copy would add its size to the peak, since the key file's freed
    // memory is not handed back in time.
    std::shared_ptr<const char> output;
    std::size_t output_size = 0;
    // Whether the output is valid UTF-8, as the analysis found it: its
    // writers need not check again.
    std::optional<bool> output_utf8;
    std::string_view output_text() const { return output ? std::string_view(output.get(), output_size) : ""; }
    std::size_t counts[kind_count] = {};
};

// Which libquarnparser this process runs with: the file loaded, and its
// version where the file name tells it.
struct Library {
    std::string path;
    std::optional<std::string> version;
};
Library loaded_library();

// A regular file of a tree, opened for the parser, which reads files by
// name.
struct OpenedFile {
    OpenedFile() = default;
    OpenedFile(const OpenedFile &) = delete;
    OpenedFile &operator=(const OpenedFile &) = delete;
    ~OpenedFile();
    std::string path;   // the name the parser opens
    std::string shown;  // the file, as the report names it
    int fd = -1;        // an anonymous file holding the data, or -1; closed here
};

// A prior file found inside a tree, by a name relative to the tree's root,
// and a way to read what the tree holds there. The preview's tree is a
// directory of this machine; the survey's may be an archive.
struct Tree {
    virtual ~Tree() = default;
    // lstat-like: 'f' regular file, 'd' directory, 'l' link, 'o' other, or
    // 0 with errno set (ENOENT, EACCES, ...).
    virtual char type(const std::string &path) const = 0;
    virtual std::optional<std::string> read_link(const std::string &path) const = 0;
    // Opens the regular file at path for the parser, setting file->shown
    // whatever happens. False with why set if it cannot be read; as_root
    // then says whether morvane, as root, might read it.
    virtual bool open_file(const std::string &path, OpenedFile *file, std::string *why, bool *as_root) const = 0;

    // A walk through the tree's names, one component at a time from the
    // root, each step costing its component and not the path before it.
    struct Cursor {
        virtual ~Cursor() = default;
        // What name is in the directory the cursor is at, as type() says.
        virtual char look(const std::string &name) = 0;
        // The target of the link name there, or nothing with errno set.
        virtual std::optional<std::string> link(const std::string &name) = 0;
        // Into the directory name there; false with errno set if it cannot.
        virtual bool enter(const std::string &name) = 0;
        // Back to the directory above; never called at the root.
        virtual void up() = 0;
        virtual void to_root() = 0;
    };
    virtual std::unique_ptr<Cursor> cursor() const = 0;
    // Whether the tree is the running system's own root, where a link that
    // leads to "/" leads where the kernel leads it; a dump's "/" is not the
    // device's.
    virtual bool is_running_system() const { return false; }
};

// Where a dump keeps its prior file, tried in this order: a prior root, an
// /etc, an /etc/dynamic.
struct Layout {
    const char *name;
    const char *path;
};
inline constexpr Layout layouts[] = {
    {"root", "/etc/dynamic/streamprofile.conf"},
    {"etc", "/dynamic/streamprofile.conf"},
    {"etc-dynamic", "/streamprofile.conf"},
};

// Whether name is longer than suffix and ends with it.
inline bool has_suffix(std::string_view name, std::string_view suffix)
{
    return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

// The first layout whose prior file the tree holds, or where resolving it
// ends in a way worth reporting (a loop, a permission error).
const Layout *find_layout(const Tree &tree);

// The suffixes of dumps' names, each once: a compression, an archive's
// own, or a prior file's. A dump's name is a stem, then perhaps an
// archive's or a prior file's suffix, then perhaps a compression's
// (SN1.tar.gz, SN1.tgz, SN1.cpio.zst, SN1.conf.gz, SN1.gz). What says a name
// is an archive and what a key leaves off both come from here.
enum class SuffixKind { compression, archive, prior };
struct Suffix {
    const char *text;
    SuffixKind kind;
};
inline constexpr Suffix suffixes[] = {
    {".gz", SuffixKind::compression},  {".xz", SuffixKind::compression},   {".zst", SuffixKind::compression},
    {".bz2", SuffixKind::compression}, {".lzma", SuffixKind::compression}, {".lz4", SuffixKind::compression},
    {".Z", SuffixKind::compression},   {".tar", SuffixKind::archive},      {".tgz", SuffixKind::archive},
    {".txz", SuffixKind::archive},     {".tzst", SuffixKind::archive},     {".tbz2", SuffixKind::archive},
    {".zip", SuffixKind::archive},     {".cpio", SuffixKind::archive},     {".conf", SuffixKind::prior},
};
// The name without its suffixes: "SN1" for SN1.tar.gz, SN1.tzst or SN1.conf.
std::string_view stem_of(std::string_view name);

// Names that say "archive": such a file is one, or a damaged one.
bool looks_like_archive(std::string_view name);

// What archivers and desktops put beside a dump's one folder, which must not
// hide it: macOS's resource forks and folder settings, Windows' thumbnails,
// and any plain file at the top (a README, a checksum). type as Tree::type.
bool is_junk_at_top(const std::string &name, char type);

// A directory dump's root, without trailing slashes.
std::string dump_root(const std::string &dir);

// "/name" when the directory at root holds one folder, beside what archivers
// and desktops add ("tar -C /tmp -c dump-1" makes one), otherwise empty.
std::string one_folder_of(const std::string &root, const Tree &tree);

// A folder of dumps given as one dump: no layout in it, but two or more
// entries that are dumps themselves (a folder with a layout, an archive, a
// prior file). Taken for one, it would read as one device with nothing to
// migrate.
bool is_folder_of_dumps(const std::string &dir);

// The tree of this machine's directory root ("" for the running system).
struct DirectoryTree : Tree {
    explicit DirectoryTree(std::string root) : root(std::move(root)) {}
    char type(const std::string &path) const override;
    std::optional<std::string> read_link(const std::string &path) const override;
    bool open_file(const std::string &path, OpenedFile *file, std::string *why, bool *as_root) const override;
    std::unique_ptr<Cursor> cursor() const override;
    bool is_running_system() const override { return root.empty(); }
    std::string root;
};

// The part of another tree below its directory prefix ("/dump-1"), as a
// tree of its own: links resolve inside it.
struct SubTree : Tree {
    SubTree(const Tree &tree, std::string prefix) : tree(tree), prefix(std::move(prefix)) {}
    char type(const std::string &path) const override { return tree.type(prefix + path); }
    std::optional<std::string> read_link(const std::string &path) const override
    {
        return tree.read_link(prefix + path);
    }
    bool open_file(const std::string &path, OpenedFile *file, std::string *why, bool *as_root) const override
    {
        return tree.open_file(prefix + path, file, why, as_root);
    }
    std::unique_ptr<Cursor> cursor() const override;
    const Tree &tree;
    std::string prefix;
};

// Links the kernel follows in one lookup before it gives ELOOP (its
// MAXSYMLINKS): a walk of a dump's tree and the path to an output stop where
// the kernel would.
inline constexpr int max_links = 40;

// What resolving a path went through: each link followed, as where it is
// and what it says, and where links ran on past the kernel's limit (a
// loop), if they did. tried has the links followed however the walk ended;
// left_at and left_target the first link that leads out of the tree: an
// absolute one, or one that climbs above its root.
struct Walk {
    std::vector<std::pair<std::string, std::string>> links, tried;
    std::string loop_at;
    std::string left_at, left_target;
};

// Resolves path (from the tree's root) as the kernel would inside a chroot
// at the root: links followed, an absolute one from the root, ".." stopping
// at the root, a missing part or a non-directory before "/" ending it. On
// success returns 0 and the resolved path; otherwise an errno value (ENOENT,
// ENOTDIR, ELOOP, EACCES). walk gets the links followed when the walk
// reached its end, and where a loop was found.
int resolve(const Tree &tree, const std::string &path, std::string *resolved, Walk *walk);

// Whether the walk left the tree (Walk::left_at) where that matters: in a
// dump, whose root is not the device's.
bool leaves_tree(const Tree &tree, const Walk &walk);

// Runs the conversion and both passes on the prior file at path, as morvane
// would, and fills in the rest of report: status migrates or does-not-load,
// findings, counts and output. The caller keeps GLib's printerr handler and
// its critical messages away from the terminal.
void convert(const std::string &path, Report *report);

// The whole preview of PRIOR, a directory (a prior root; "" for the running
// system) or a prior file: resolve, then convert.
Report analyse(const std::string &prior);

// The preview of the prior file at path inside tree: resolve, then convert;
// nothing to migrate if it is not there. prior is what the report names.
Report analyse_tree(const Tree &tree, const std::string &path, const std::string &prior);

// The JSON document's format_version: the one this build writes.
inline constexpr int report_format = 2;

// The JSON document (format 2) for report, ending in a newline: pretty, or
// on one line. extra is added as members after "prior": name and text (UTF-8
// or not) pairs.
std::string to_json(const Report &report, const std::vector<std::pair<std::string, std::string>> &extra = {},
                    bool pretty = true);

class JsonWriter;

// The same document's members, from "format_version" to "output", written
// into the object that writer has open, so that a caller may add its own
// after them. Whether the output was valid UTF-8 (a string in the document,
// not its hex); false for none.
bool write_document(JsonWriter &writer, const Report &report,
                    const std::vector<std::pair<std::string, std::string>> &extra = {});

// One finding's object, as the document holds it.
void write_finding(JsonWriter &writer, const Finding &finding);

// json-glib's text of node, pretty or on one line, from this thread's own
// generator; 0x1f stays raw, as json-glib writes it.
std::string json_text(JsonNode *node, bool pretty);

// The bytes of text in hexadecimal, two lower-case digits each.
std::string hex_of(std::string_view text);
// The same, added to the end of out.
void append_hex(std::string &out, std::string_view text);

// Adds a text as the documents hold one: a string when it is valid UTF-8,
// otherwise {"hex": ...} of its bytes, so that the JSON is strict for any
// bytes.
void add_text(JsonBuilder *builder, const std::string &text);

// A text for one line of a report, whatever its bytes: control characters
// and bytes that are not UTF-8 escaped, quoted, and when long cut with its
// size. What the preview and the survey print of a value or a name.
std::string quoted_text(const std::string &text);

// Makes report a prior-error for why; as_root adds the hint that morvane,
// which runs as root, might read what this process may not.
void fail_prior(Report *report, std::string why, bool as_root = false);

// The text json-glib generated, made strict JSON: json-glib writes the byte
// 0x1f raw inside strings.
std::string strict_json(const char *generated);

// Each finding as compact JSON, as it stands in the document's findings
// (json-glib writes 0x1f raw here too; these are for comparing and showing).
std::vector<std::string> finding_texts(const Report &report);
// One finding's compact JSON, the same way.
std::string finding_text(const Finding &finding);

// The bytes of a text member as the documents hold one: a string, or
// {"hex": ...} of pairs of lower-case hex digits. False for anything else.
bool text_from_json(JsonNode *node, std::string *bytes);

// A finding read back from its JSON object, every member of its kind
// checked; nothing, with why set, for one that is not a finding.
std::optional<Finding> finding_from_json(JsonNode *node, std::string *why);

// What a finding concerns, for grouping like ones across dumps: the Name
// dropped, the key cut, the reason refused, the link's target.
std::string concern_of(const Finding &f);

// What a finding of the kind concerns, in words: "name" or "names" for a
// duplicate dropped, "key" or "keys" for a field cut.
const char *concern_word(Kind kind, bool many);

// A text for one line, whatever its bytes: control characters and bytes
// that are not UTF-8 escaped, neither quoted nor cut.
std::string clean_text(const std::string &text);

// The finding in words, as the preview's report lines it, ending in a
// newline.
std::string finding_words(const Finding &f);

// The report for a person: a header, one bounded line per finding, a
// summary line. quiet: only the summary line.
std::string to_text(const Report &report, bool quiet);

// The summary line alone, without its newline.
std::string summary_line(const Report &report);

// Parses --fail-on's comma-separated kinds and severities into one flag per
// kind. False for an unknown name, which bad then holds.
bool parse_fail_on(const std::string &list, bool (&kinds)[kind_count], std::string *bad);

// Whether any finding of report is of a kind flagged in kinds.
bool fails_on(const Report &report, const bool (&kinds)[kind_count]);

}  // namespace morvane::report
