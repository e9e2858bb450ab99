// What the survey reads and writes: its input lists, the checks that no
// output is an input and no dump comes twice, and outputs put in place only
// by a run that succeeded.

#include "survey.h"

#include "glib_ptr.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>
#include <unordered_map>

namespace morvane::survey {

using namespace report;

namespace {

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

}  // namespace

bool read_lines(const std::string &file, std::vector<std::string> *lines, std::string *error, bool keep_empty)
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


std::string check_files(const std::vector<std::string> &inputs, const std::vector<const char *> &output_names,
                        const std::vector<const char *> &other_inputs, bool merge)
{
    std::vector<std::pair<std::string, std::string>> outputs;  // identity, name
    for (const char *o : output_names) {
        // /dev/null and pipes are nothing a run reads back.
        struct stat st;
        if (o && !(stat(o, &st) == 0 && !S_ISREG(st.st_mode))) {
            const std::string id = file_identity(o, true);
            for (const auto &[other_id, other] : outputs)
                if (!id.empty() && id == other_id) return "'" + other + "' and '" + o + "' are the same output";
            outputs.push_back({id, o});
        }
    }
    auto is_output = [&](const std::string &id, const std::string &name) -> std::string {
        for (const auto &[out_id, out_name] : outputs)
            if (!id.empty() && out_id == id) return "the output '" + out_name + "' is the input '" + name + "'";
        return "";
    };
    std::string clash;
    for (const char *other : other_inputs)
        if (other && std::strcmp(other, "-") != 0 && !(clash = is_output(file_identity(other, false), other)).empty())
            return clash;
    // Over a fleet's inputs, by index and by hash, not by copies of names:
    // these maps must not cost more than the list itself.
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
            if (!fresh) return "'" + inputs[at->second] + "' and '" + input + "' are the same " + (merge ? "file" : "dump");
            if (!(clash = is_output(id, input)).empty()) return clash;
        }
        if (merge) continue;
        if (exists && S_ISDIR(st.st_mode) && is_folder_of_dumps(input))
            return quoted_text(input) + " is a folder of dumps, not one: give them as " + quoted_text(input + "/*") +
                   ", or list them for --from";
        // One device, one dump: two of one key would make the comparison
        // and the totals wrong. Checked over all of them, so that every
        // shard says so.
        const std::string key = key_of(input);
        const std::size_t h = hash(key);
        const auto [first, last] = keys.equal_range(h);
        for (auto it = first; it != last; ++it)
            if (key_of(inputs[it->second]) == key)
                return quoted_text(inputs[it->second]) + " and " + quoted_text(input) + " are both the device " +
                       quoted_text(key) + "; give one, or --key=path";
        keys.emplace(h, i);
    }
    return "";
}

PendingFile::~PendingFile()
{
    if (file_) std::fclose(file_);
    if (!temp_.empty()) unlink(temp_.c_str());
}

bool PendingFile::open(const std::string &name, std::string *error)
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
    if (std::rename(temp_.c_str(), name_.c_str()) != 0) {
        *error = std::strerror(errno);
        return false;
    }
    temp_.clear();
    return true;
}

}  // namespace morvane::survey
