// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// What the survey reads and writes: its input lists, the checks that no
// output is an input and no dump comes twice, and outputs put in place only
// by a run that succeeded.

#include "files.h"

#include "dump.h"
#include "options.h"
#include "summary.h"

#include "glib_ptr.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <new>

namespace morvane::survey {

using namespace report;

namespace {

// A file's device and inode, as text.
std::string identity_of(const struct stat &st) { return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino); }

}  // namespace

bool for_each_line(const std::string &file, const std::function<bool(const std::string &, std::size_t)> &each,
                   std::string *error)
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
    for (std::size_t number = 1; std::getline(*stream, line); ++number)
        if (!each(line, number)) return true;
    if (stream->bad()) {
        *error = std::strerror(errno);
        return false;
    }
    return true;
}

namespace {

// Copies what can be read from in to out; false with error set.
bool copy_all(int in, int out, std::string *error)
{
    char buffer[65536];
    for (;;) {
        const ssize_t n = read(in, buffer, sizeof buffer);
        if (n == 0) return true;
        if (n < 0) {
            if (errno == EINTR) continue;
            *error = std::strerror(errno);
            return false;
        }
        for (ssize_t done = 0; done < n;) {
            const ssize_t w = write(out, buffer + done, static_cast<std::size_t>(n - done));
            if (w <= 0) {
                *error = std::strerror(errno);
                return false;
            }
            done += w;
        }
    }
}

}  // namespace

Inputs::~Inputs()
{
    if (spool_ >= 0) close(spool_);
}

FILE *Inputs::reopen() const
{
    if (from_.empty()) return nullptr;
    // A kept list is opened anew, with an offset of its own for each pass.
    return std::fopen(spool_ < 0 ? from_.c_str() : ("/proc/self/fd/" + std::to_string(spool_)).c_str(), "rb");
}

bool Inputs::open(std::vector<std::string> operands, const char *from, char end, std::string *error)
{
    operands_ = std::move(operands);
    end_ = end;
    count_ = operands_.size();
    if (from) from_ = from;
    struct stat st{};
    if (from && from_ != "-" && stat(from, &st) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    // Standard input, a pipe or a process substitution can be read only
    // once: kept whole, so that each pass can read it again.
    if (from && (from_ == "-" || !S_ISREG(st.st_mode))) {
        const int in = from_ == "-" ? STDIN_FILENO : ::open(from, O_RDONLY | O_CLOEXEC);
        if (in < 0 || (spool_ = memfd_create("morvane-survey-list", MFD_CLOEXEC)) < 0) {
            *error = std::strerror(errno);
            if (in > STDIN_FILENO) close(in);
            return false;
        }
        const bool copied = copy_all(in, spool_, error);
        if (in != STDIN_FILENO) close(in);
        if (!copied) return false;
    }
    Cursor cursor(*this);
    std::string name;
    GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA256);
    for (std::size_t i = 0; cursor.next(&name); ++i) {
        // Each name with its length, so that no two lists give one stream.
        const std::string size = std::to_string(name.size()) + ":";
        g_checksum_update(sum, reinterpret_cast<const guchar *>(size.data()), static_cast<gssize>(size.size()));
        g_checksum_update(sum, reinterpret_cast<const guchar *>(name.data()), static_cast<gssize>(name.size()));
        if (i >= operands_.size()) ++count_;
    }
    gsize length = digest_.size();
    g_checksum_get_digest(sum, digest_.data(), &length);
    g_checksum_free(sum);
    if (cursor.failed()) {
        *error = std::strerror(errno ? errno : EIO);
        return false;
    }
    return true;
}

Inputs::Cursor::Cursor(const Inputs &inputs) : inputs_(inputs) {}

Inputs::Cursor::~Cursor()
{
    if (file_) std::fclose(file_);
    std::free(line_);
}

bool Inputs::Cursor::next(std::string *name)
{
    if (operand_ < inputs_.operands_.size()) {
        *name = inputs_.operands_[operand_++];
        return true;
    }
    if (inputs_.from_.empty() || failed_) return false;
    if (!file_ && operand_++ == inputs_.operands_.size() && !(file_ = inputs_.reopen())) {
        failed_ = true;
        return false;
    }
    if (!file_) return false;
    for (;;) {
        errno = 0;
        const ssize_t n = getdelim(&line_, &capacity_, inputs_.end_, file_);
        if (n < 0) {
            failed_ = std::ferror(file_) != 0;
            return false;
        }
        std::size_t size = static_cast<std::size_t>(n);
        if (size && line_[size - 1] == inputs_.end_) --size;
        // A list written on Windows ends its lines in CRLF; no dump's name
        // ends in CR. A list of names ended by NUL holds each name exactly.
        if (inputs_.end_ == '\n' && size && line_[size - 1] == '\r') --size;
        if (size == 0) continue;
        name->assign(line_, size);
        return true;
    }
}

std::string Inputs::at(std::size_t index) const
{
    Cursor cursor(*this);
    std::string name;
    for (std::size_t i = 0; i <= index; ++i)
        if (!cursor.next(&name)) return "";
    return name;
}

namespace {

// FNV-1a, 64 bits on every machine: std::hash is 32 on a 32-bit one.
std::uint64_t hash_of(std::string_view text)
{
    std::uint64_t h = 14695981039346656037ull;
    for (const char c : text) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return h;
}

// Pages of their own for the index below, unmapped as soon as the check
// ends: the allocator would keep them for the main thread, which asks for
// little after the check, and the survey's peak memory would grow with the
// fleet by the index's size.
template <typename T>
struct MappedAllocator {
    using value_type = T;
    MappedAllocator() = default;
    template <typename U>
    MappedAllocator(const MappedAllocator<U> &)
    {
    }
    T *allocate(std::size_t n)
    {
        void *p = mmap(nullptr, n * sizeof(T), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T *>(p);
    }
    void deallocate(T *p, std::size_t n) { munmap(p, n * sizeof(T)); }
    bool operator==(const MappedAllocator &) const { return true; }
};

// Inputs by hash, to find two of one file or one device: each input's hash
// and index in one word, 8 bytes a dump. The index takes the low bits, as
// many as the list needs, and the hash the rest; two inputs that share
// those bits of hash are told apart by what they are.
class HashIndex {
public:
    explicit HashIndex(std::size_t count)
    {
        while (bits_ < 32 && (std::size_t{1} << bits_) < count) ++bits_;
        entries_.reserve(count);
    }
    void add(std::uint64_t hash, std::uint32_t index) { entries_.push_back(hash << bits_ | index); }

    // The earliest input that repeats one before it: of the pairs (earlier,
    // later) for which same holds, the least later, then the least earlier;
    // or none. Only inputs of one hash are compared, each later one tried
    // with the names of its group fetched in one pass over the list.
    std::optional<std::pair<std::uint32_t, std::uint32_t>> first_repeat(
        const Inputs &inputs, const std::function<bool(const std::string &, const std::string &)> &same)
    {
        std::sort(entries_.begin(), entries_.end());
        const std::uint64_t mask = (std::uint64_t{1} << bits_) - 1;
        auto index = [&](std::size_t at) { return static_cast<std::uint32_t>(entries_[at] & mask); };
        // Each input that shares its hash with an earlier one, and where
        // its group begins.
        std::vector<std::pair<std::uint32_t, std::size_t>> laters;
        for (std::size_t start = 0; start < entries_.size();) {
            std::size_t end = start + 1;
            while (end < entries_.size() && entries_[end] >> bits_ == entries_[start] >> bits_) ++end;
            for (std::size_t at = start + 1; at < end; ++at) laters.emplace_back(index(at), start);
            start = end;
        }
        std::sort(laters.begin(), laters.end());
        for (const auto &[later, start] : laters) {
            std::vector<std::uint32_t> wanted;
            for (std::size_t at = start; index(at) != later; ++at) wanted.push_back(index(at));
            wanted.push_back(later);
            std::vector<std::string> names(wanted.size());
            Inputs::Cursor cursor(inputs);
            std::string name;
            for (std::size_t i = 0, next = 0; next < wanted.size() && cursor.next(&name); ++i)
                if (i == wanted[next]) names[next++] = name;
            for (std::size_t earlier = 0; earlier + 1 < wanted.size(); ++earlier)
                if (same(names[earlier], names.back())) return std::pair{wanted[earlier], later};
        }
        return std::nullopt;
    }

private:
    unsigned bits_ = 0;
    std::vector<std::uint64_t, MappedAllocator<std::uint64_t>> entries_;
};

std::uint64_t identity_hash(const struct stat &st)
{
    const std::string id = identity_of(st);
    return hash_of(id);
}

}  // namespace

namespace {

// Whether dir is a process's descriptor directory, /proc/PID/fd or
// /proc/PID/task/TID/fd, as realpath gives it; pid gets the PID.
bool is_fd_directory(const std::string &dir, long *pid)
{
    char task[16] = "", rest = 0;
    long tid = 0;
    int used = 0;
    if (std::sscanf(dir.c_str(), "/proc/%ld/fd%n", pid, &used) == 1 && used == static_cast<int>(dir.size())) return true;
    return std::sscanf(dir.c_str(), "/proc/%ld/%15[a-z]/%ld/fd%c", pid, task, &tid, &rest) == 3 &&
           std::strcmp(task, "task") == 0;
}

bool descriptor_number(const std::string &name, int *fd)
{
    if (name.empty() || name.size() > 9 || name.find_first_not_of("0123456789") != std::string::npos) return false;
    *fd = std::atoi(name.c_str());
    return true;
}

void found(const struct stat &st, OutputTarget *target)
{
    target->exists = true;
    target->dev = st.st_dev;
    target->ino = st.st_ino;
    target->regular = S_ISREG(st.st_mode);
    target->directory = S_ISDIR(st.st_mode);
}

}  // namespace

bool resolve_output(const std::string &name, OutputTarget *target, std::string *error)
{
    *target = OutputTarget();
    std::string path = name;
    for (int followed = 0;; ++followed) {
        if (followed > max_links) {
            *error = std::strerror(ELOOP);
            return false;
        }
        // The directory's links by realpath; the last component by hand,
        // since it may not exist yet, and a link there must stay one.
        GCharPtr dir(g_path_get_dirname(path.c_str()));
        GCharPtr base(g_path_get_basename(path.c_str()));
        char *real = realpath(dir.get(), nullptr);
        if (!real) {
            *error = std::strerror(errno);
            return false;
        }
        const std::string real_dir = real;
        std::free(real);
        const std::string last = base.get();
        const bool is_dir_name = path.back() == '/' || last == "." || last == ".." || last == "/";
        target->path = is_dir_name ? real_dir : (real_dir == "/" ? "" : real_dir) + "/" + last;
        long pid = 0;
        int fd = -1;
        if (!is_dir_name && is_fd_directory(real_dir, &pid) && descriptor_number(last, &fd)) {
            // A process's descriptor: its link names the open file, which
            // only the descriptor reaches (a pipe, a socket), or which must
            // be written at its own offset. This process's own is written
            // through it, another's opened through the kernel's link.
            struct stat st;
            const bool own = pid == getpid();
            if ((own ? fstat(fd, &st) : stat(target->path.c_str(), &st)) != 0) {
                *error = std::strerror(errno);
                return false;
            }
            if (own) target->own_fd = fd;
            target->direct = true;
            found(st, target);
            return true;
        }
        struct stat st;
        if (lstat(target->path.c_str(), &st) != 0) {
            if (errno != ENOENT) {
                *error = std::strerror(errno);
                return false;
            }
            return true;  // a file still to be made
        }
        if (S_ISLNK(st.st_mode)) {
            std::string link(PATH_MAX, '\0');
            const ssize_t n = readlink(target->path.c_str(), link.data(), link.size());
            if (n < 0) {
                *error = std::strerror(errno);
                return false;
            }
            link.resize(static_cast<std::size_t>(n));
            path = !link.empty() && link[0] == '/' ? link : real_dir + "/" + link;
            continue;
        }
        found(st, target);
        target->direct = !target->regular;
        return true;
    }
}

namespace {

bool same_file(const struct stat &st, const OutputTarget &t) { return t.exists && t.dev == st.st_dev && t.ino == st.st_ino; }

// Whether path is root or below it.
bool is_below(const std::string &path, const std::string &root)
{
    if (root == "/") return true;
    return path.compare(0, root.size(), root) == 0 && (path.size() == root.size() || path[root.size()] == '/');
}

}  // namespace

std::string check_files(const Options &options, const Inputs &inputs, const std::vector<Output> &output_list,
                        const std::vector<const char *> &other_inputs, bool merge, std::string *missing,
                        DumpFiles *dump_files)
{
    // Files, directories and names still to be made: a device or a pipe
    // is nothing a run reads back, and two outputs may share one.
    std::vector<Output> outputs;
    for (const Output &o : output_list) {
        if (!o.name || !o.target || (o.target->exists && !o.target->regular && !o.target->directory)) continue;
        for (const Output &other : outputs) {
            const OutputTarget &a = *other.target, &b = *o.target;
            if (a.exists ? a.dev == b.dev && a.ino == b.ino && b.exists : (!b.exists && a.path == b.path))
                return quoted_text(other.name) + " and " + quoted_text(o.name) + " are the same output";
        }
        outputs.push_back(o);
    }
    auto is_output = [&](const struct stat &st, const std::string &name) -> std::string {
        for (const Output &o : outputs)
            if (same_file(st, *o.target)) return "the output " + quoted_text(o.name) + " is the input " + quoted_text(name);
        return "";
    };
    std::string clash;
    for (const char *other : other_inputs) {
        if (!other) continue;
        // The list read from standard input is the file behind it.
        struct stat st;
        const bool known = std::strcmp(other, "-") == 0 ? fstat(STDIN_FILENO, &st) == 0 : stat(other, &st) == 0;
        if (!known) continue;
        for (const Output &o : outputs)
            if (same_file(st, *o.target))
                return "the output " + quoted_text(o.name) + " is " +
                       (std::strcmp(other, "-") == 0 ? "standard input, the list of dumps"
                                                     : "the input " + quoted_text(other));
    }
    // What a directory dump reads: any name below it (a new file there
    // could become its prior file, or a found one), and its prior file,
    // which a hard link may give another name.
    auto in_directory = [&](const std::string &dir, const std::string &prior, const struct stat *prior_st) -> std::string {
        if (outputs.empty()) return "";
        char *real = realpath(dir.c_str(), nullptr);
        const std::string root = real ? real : "";
        std::free(real);
        if (prior_st)
            for (const Output &o : outputs)
                if (same_file(*prior_st, *o.target))
                    return "the output " + quoted_text(o.name) + " is " + quoted_text(prior) +
                           ", the prior file of the dump " + quoted_text(dir);
        for (const Output &o : outputs)
            if (!root.empty() && is_below(o.target->path, root))
                return "the output " + quoted_text(o.name) + " is inside the dump " + quoted_text(dir);
        return "";
    };
    // One pass: the errors an input makes by itself are found as it comes,
    // those of two inputs (the same file, one device) by hashes after it.
    // Whichever an input-by-input check would meet first is the one said.
    // The devices' index is made after the files' one is gone, in a pass
    // of its own over the names, so that the check holds one at a time.
    std::optional<HashIndex> files(std::in_place, inputs.size());
    std::size_t n_keys = 0;  // the inputs whose device is checked
    std::optional<std::pair<std::size_t, std::string>> own;  // the first input's own error
    // Dumps that do not exist, the first few by name: a gate cannot pass a
    // device that nobody surveyed.
    constexpr std::size_t missing_named = 3;
    std::vector<std::string> absent;
    std::size_t n_absent = 0;
    Inputs::Cursor cursor(inputs);
    std::string input;
    for (std::uint32_t i = 0; !own && cursor.next(&input); ++i) {
        struct stat st;
        const bool exists = stat(input.c_str(), &st) == 0;
        if (!exists && !merge && (errno == ENOENT || errno == ENOTDIR) && n_absent++ < missing_named)
            absent.push_back(input);
        // What a directory dump reads: its prior file, whose edits leave
        // the directory's own times as they were.
        const bool directory = exists && !merge && S_ISDIR(st.st_mode);
        const std::string prior = directory ? prior_file_in(input) : std::string();
        struct stat prior_st;
        const bool has_prior = !prior.empty() && stat(prior.c_str(), &prior_st) == 0;
        if (dump_files && !merge) {
            DumpFile file;
            if (exists && !directory)
                file = {static_cast<gint64>(st.st_size), static_cast<gint64>(st.st_mtime)};
            else if (has_prior)
                file = {static_cast<gint64>(prior_st.st_size), static_cast<gint64>(prior_st.st_mtime)};
            dump_files->push_back(file);
        }
        if (exists) {
            files->add(identity_hash(st), i);
            if (!(clash = is_output(st, input)).empty()) own = {i, clash};
        }
        if (merge || own) continue;
        if (directory && !(clash = in_directory(input, prior, has_prior ? &prior_st : nullptr)).empty())
            own = {i, clash};
        if (!own && exists && S_ISDIR(st.st_mode) && is_folder_of_dumps(input))
            own = {i, quoted_text(input) + " is a folder of dumps, not one: give them as " +
                          quoted_text(input + "/*") + ", or list them for --from"};
        n_keys = i + 1;
    }
    if (cursor.failed()) return std::string("cannot read ") + inputs.list() + " again";
    const auto same_file = files->first_repeat(inputs, [&](const std::string &a, const std::string &b) {
        struct stat sa, sb;
        return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev &&
               sa.st_ino == sb.st_ino;
    });
    files.reset();
    // One device, one dump: two of one key would make the comparison and
    // the totals wrong. Checked over all of them, so that every shard says
    // so.
    HashIndex keys(n_keys);
    Inputs::Cursor names(inputs);
    for (std::uint32_t i = 0; i < n_keys && names.next(&input); ++i) keys.add(hash_of(key_of(options, input)), i);
    if (names.failed()) return std::string("cannot read ") + inputs.list() + " again";
    const auto same_key = keys.first_repeat(inputs, [&](const std::string &a, const std::string &b) {
        return key_of(options, a) == key_of(options, b);
    });
    // At one input, the same file is said before its own error, and that
    // before its device.
    std::size_t best = inputs.size();
    int best_rank = 3;
    std::string error;
    auto consider = [&](std::size_t at, int rank, const std::function<std::string()> &text) {
        if (at < best || (at == best && rank < best_rank)) {
            best = at;
            best_rank = rank;
            error = text();
        }
    };
    if (same_file)
        consider(same_file->second, 0, [&] {
            std::string text = "'";
            text.append(inputs.at(same_file->first)).append("' and '").append(inputs.at(same_file->second));
            return text.append("' are the same ").append(merge ? "file" : "dump");
        });
    if (own) consider(own->first, 1, [&] { return own->second; });
    if (same_key)
        consider(same_key->second, 2, [&] {
            const std::string a = inputs.at(same_key->first), b = inputs.at(same_key->second);
            return quoted_text(a) + " and " + quoted_text(b) + " are both the device " + quoted_text(key_of(options, b)) +
                   "; give one, or --key=path";
        });
    if (n_absent) {
        *missing = plural(n_absent, "dump does", "dumps do") + " not exist:";
        for (const std::string &name : absent) missing->append(" ").append(quoted_text(name));
        if (n_absent > absent.size()) *missing += " and " + std::to_string(n_absent - absent.size()) + " more";
    }
    return error;
}

PendingFile::~PendingFile()
{
    if (file_) std::fclose(file_);
    if (!temp_.empty()) unlink(temp_.c_str());
}

bool PendingFile::open(const std::string &name, const OutputTarget &target, std::string *error)
{
    name_ = name;
    path_ = target.path;
    if (target.direct) {
        // Through the process's own descriptor, at its offset, as a shell's
        // redirection would write; anything else opened as it is.
        const int fd = target.own_fd >= 0 ? fcntl(target.own_fd, F_DUPFD_CLOEXEC, 3) : -1;
        if (target.own_fd >= 0 ? fd < 0 || !(file_ = fdopen(fd, "wb")) : !(file_ = std::fopen(path_.c_str(), "wb"))) {
            *error = std::strerror(errno);
            if (fd >= 0) close(fd);
            return false;
        }
        direct_ = true;
        buffer();
        return true;
    }
    std::string temp = path_ + ".new-XXXXXX";
    const int fd = mkstemp(temp.data());
    if (fd < 0 || !(file_ = fdopen(fd, "wb"))) {
        *error = std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    temp_ = temp;
    buffer();
    // mkstemp makes it 0600; the output gets what any new file would.
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    return true;
}

void PendingFile::buffer()
{
    // glibc takes a size only with the buffer to go with it.
    constexpr std::size_t size = 64 << 10;
    if (isatty(fileno(file_))) return;
    buffer_ = std::make_unique<char[]>(size);
    setvbuf(file_, buffer_.get(), _IOFBF, size);
}

bool PendingFile::finish(std::string *error)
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

bool PendingFile::commit(std::string *error)
{
    if (!finish(error)) return false;
    if (direct_) return true;
    if (std::rename(temp_.c_str(), path_.c_str()) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    temp_.clear();
    return true;
}

}  // namespace morvane::survey
