// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

#include "sandbox.h"

#include <fcntl.h>
#include <linux/securebits.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

// Runs a program under test and captures its output, exit status and optional valgrind log, with
// helpers that prepare the files it sees. enter_sandbox() moves the calling process into its own
// mount namespace with a tmpfs over /etc, and children forked by run_tool() inherit that view.
// Call it, and check that it returned an empty reason, before using empty_etc() or writing below
// /etc, since those act on whatever /etc is currently mounted.
extern char **environ;

namespace {

std::string errno_text(const std::string &what) { return what + ": " + std::strerror(errno); }

bool write_proc(const char *path, const std::string &text)
{
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

std::string try_enter()
{
    if (unshare(CLONE_NEWNS) != 0) {
        // Saved now because the second unshare() may overwrite errno.
        const std::string plain = errno_text("unshare(CLONE_NEWNS)");
        // Without root, a user namespace can still own a mount namespace.
        const uid_t uid = geteuid();
        // Both ids are read before entering the user namespace, where they show as the overflow id
        // until a map is written.
        const gid_t gid = getegid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return plain + "; " + errno_text("unshare(CLONE_NEWUSER | CLONE_NEWNS)");
        // The kernel refuses an unprivileged gid_map write until setgroups is denied. With uid
        // 1000 the uid map is "0 1000 1": one id, 0 inside and 1000 outside.
        if (!write_proc("/proc/self/setgroups", "deny") ||
            !write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return "cannot map root in the user namespace";
    }
    // A new namespace keeps the propagation type of the mounts it copies, so without this the
    // tmpfs could spread to the host's /etc.
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return errno_text("making the mounts private");
    if (mount("tmpfs", "/etc", "tmpfs", 0, "mode=0755") != 0) return errno_text("tmpfs on /etc");
    return {};
}

std::string slurp(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

}  // namespace

const std::string &enter_sandbox()
{
    // The static runs try_enter() once, so later calls return the first result, even a failure. An
    // empty string means success.
    static const std::string reason = try_enter();
    return reason;
}

RunResult run_tool(const std::vector<std::string> &args, const RunOptions &options)
{
    // The variable only has to exist; its value is not looked at.
    const bool valgrind = options.under_valgrind && std::getenv("MORVANE_TEST_VALGRIND");
    const std::string valgrind_log = scratch_dir + "/valgrind.log";
    std::vector<std::string> command = options.prefix;
    if (valgrind) {
        // A log left by an earlier run must not be read back as this run's result.
        std::remove(valgrind_log.c_str());
        command.insert(command.end(), {"valgrind", "-q", "--leak-check=full", "--show-leak-kinds=definite",
                                       "--errors-for-leak-kinds=definite", "--error-exitcode=99",
                                       "--log-file=" + valgrind_log});
    }
    // Taken before the binary is appended: true when neither a prefix nor valgrind wraps it.
    const bool direct = command.empty();
    const std::string binary = options.program.value_or(MORVANE_BINARY);
    command.push_back(binary);
    // Changes only what the program sees as argv[0]; the file executed is still binary.
    if (direct && options.argv0) command.back() = *options.argv0;
    command.insert(command.end(), args.begin(), args.end());

    // getenv() takes the first match, so an extra entry replaces any
    // inherited one of the same name.
    std::vector<std::string> env;
    for (char **e = environ; *e; ++e) {
        const std::string entry = *e;
        // The name keeps its "=", so an extra "PATH=/bin" replaces PATH but leaves an inherited
        // PATHS alone.
        const std::string name = entry.substr(0, entry.find('=') + 1);
        if (std::none_of(options.env.begin(), options.env.end(),
                         [&](const std::string &extra) { return extra.rfind(name, 0) == 0; }))
            env.push_back(entry);
    }
    env.insert(env.end(), options.env.begin(), options.env.end());

    // These point into the strings of command and env, so neither vector may change from here
    // until the exec.
    std::vector<char *> argv, envp;
    for (auto &a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto &e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string program = direct ? binary : command.front();

    int out_pipe[2], err_pipe[2];
    // Close-on-exec drops the original pipe ends in the new program; the dup2() copies on stdout
    // and stderr stay open.
    if (pipe2(out_pipe, O_CLOEXEC) != 0 || pipe2(err_pipe, O_CLOEXEC) != 0)
        throw std::runtime_error(errno_text("pipe2"));
    const pid_t pid = fork();
    if (pid < 0) throw std::runtime_error(errno_text("fork"));
    if (pid == 0) {
        dup2(out_pipe[1], STDOUT_FILENO);
        dup2(err_pipe[1], STDERR_FILENO);
        // uid 0 then gains no capabilities on exec, so file modes hold.
        if (options.drop_capabilities &&
            prctl(PR_SET_SECUREBITS, SECBIT_NOROOT | SECBIT_NOROOT_LOCKED, 0, 0, 0) != 0)
            _exit(126);
        if (direct)
            execve(program.c_str(), argv.data(), envp.data());
        else
            execvpe(program.c_str(), argv.data(), envp.data());
        // Reached only if the exec failed. _exit() skips the exit handlers and stdio buffers
        // inherited from the parent.
        _exit(127);
    }
    // While the parent held a write end, read() would never report end of file and the loop below
    // would not finish.
    close(out_pipe[1]);
    close(err_pipe[1]);

    RunResult result;
    // Drain both pipes together so neither fills up and blocks the child.
    pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
    std::string *sinks[2] = {&result.out, &result.err};
    int open_fds = 2;
    while (open_fds > 0) {
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            throw std::runtime_error(errno_text("poll"));
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
            char buffer[4096];
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n > 0) {
                sinks[i]->append(buffer, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                // poll() skips negative descriptors, so a finished pipe is no longer watched.
                fds[i].fd = -1;
                --open_fds;
            }
        }
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Death by a signal follows the shell convention: SIGKILL, 9, gives 137.
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (valgrind) result.valgrind_log = slurp(valgrind_log);
    return result;
}

void empty_etc()
{
    // Removes the entries but keeps /etc itself, which is a mount point in the sandbox.
    for (const auto &entry : std::filesystem::directory_iterator("/etc")) std::filesystem::remove_all(entry.path());
}

void write_text(const std::string &path, const std::string &text)
{
    make_dirs(std::filesystem::path(path).parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
    // Flushing first makes a delayed write error visible to the check below.
    out.flush();
    if (!out) throw std::runtime_error("cannot write " + path);
}

void make_dirs(const std::string &path) { std::filesystem::create_directories(path); }

void mount_or_throw(const char *source, const char *target, const char *type, unsigned long flags,
                    const char *data)
{
    if (mount(source, target, type, flags, data) != 0)
        throw std::runtime_error(errno_text(std::string("mount on ") + target));
}

std::vector<std::string> list_dir(const std::string &path)
{
    std::vector<std::string> names;
    for (const auto &entry : std::filesystem::directory_iterator(path))
        names.push_back(entry.path().filename().string());
    // Directory iteration order is unspecified, so sorting gives callers a stable list to compare.
    std::sort(names.begin(), names.end());
    return names;
}

// Translates the pattern to a regex in which {any} stands for a possibly empty run of characters
// within one line and everything else is literal. "v1.{any}" becomes "v1\.[^\n]*", which matches
// "v1.2" but not "v1x2". The whole text must match, including a trailing newline.
bool matches_pattern(const std::string &pattern, const std::string &text)
{
    static const std::string any = "{any}";
    std::string regex;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = pattern.find(any, start);
        for (char c : pattern.substr(start, at == std::string::npos ? std::string::npos : at - start)) {
            if (std::strchr("\\^$.|?*+()[]{}", c)) regex += '\\';
            regex += c;
        }
        if (at == std::string::npos) break;
        regex += "[^\\n]*";
        start = at + any.size();
    }
    return std::regex_match(text, std::regex(regex));
}
