// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// measure [--cpu] RUNS COMMAND_A COMMAND_B [SIZE_A SIZE_B]
//
// Runs two commands (each one argument, split at spaces) RUNS times each,
// alternating, so that both see the same machine. Prints, for each, the
// median wall time and CPU time in milliseconds and the largest peak RSS in
// KiB, then the ratios A/B:
//   wall_a cpu_a rss_a wall_b cpu_b rss_b wall_ratio cpu_ratio rss_ratio
// With sizes, a tenth figure is the wall time ratio per unit of size, for
// two commands that work on inputs of different sizes.
// With --cpu, the first time of each command and the first ratio are of CPU
// time (user and system), and that ratio is the median of each pair's, for
// a machine whose other work slows either side now and then.
// Standard output and error of the commands are discarded. A command that
// fails ends the measurement with status 1.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

extern char **environ;

namespace {

struct Sample {
    double wall_ms;
    double cpu_ms;
    long rss_kib;
};

double ms(const timeval &t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

Sample run_once(const std::vector<std::string> &words)
{
    std::vector<char *> argv;
    for (const std::string &w : words) argv.push_back(const_cast<char *>(w.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    timespec start{}, end{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) {
        std::perror(argv[0]);
        std::exit(1);
    }
    int status = 0;
    rusage usage{};
    wait4(pid, &status, 0, &usage);
    clock_gettime(CLOCK_MONOTONIC, &end);
    posix_spawn_file_actions_destroy(&actions);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "measure: %s failed with status %d\n", argv[0], status);
        std::exit(1);
    }
    const double wall = (end.tv_sec - start.tv_sec) * 1e3 + (end.tv_nsec - start.tv_nsec) / 1e6;
    return {wall, ms(usage.ru_utime) + ms(usage.ru_stime), usage.ru_maxrss};
}

std::vector<std::string> split(const char *command)
{
    std::istringstream in(command);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    return words;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char **argv)
{
    const bool cpu_first = argc > 1 && std::string(argv[1]) == "--cpu";
    if (cpu_first) {
        --argc;
        ++argv;
    }
    if (argc != 4 && argc != 6) {
        std::fprintf(stderr, "usage: %s [--cpu] RUNS COMMAND_A COMMAND_B [SIZE_A SIZE_B]\n", argv[0]);
        return 2;
    }
    const int runs = std::atoi(argv[1]);
    const std::vector<std::string> a = split(argv[2]), b = split(argv[3]);
    std::vector<double> wall[2], cpu[2], cpu_ratios;
    long rss[2] = {0, 0};
    run_once(a);  // warm the page cache and the dynamic loader's caches
    run_once(b);
    for (int r = 0; r < runs; ++r) {
        for (int which = 0; which < 2; ++which) {
            // Alternate which goes first, so neither always follows the other.
            const int side = (r % 2) ? 1 - which : which;
            const Sample s = run_once(side ? b : a);
            wall[side].push_back(s.wall_ms);
            cpu[side].push_back(s.cpu_ms);
            rss[side] = std::max(rss[side], s.rss_kib);
        }
        cpu_ratios.push_back(cpu[0].back() / cpu[1].back());
    }
    double wa = median(wall[0]), wb = median(wall[1]), ca = median(cpu[0]), cb = median(cpu[1]);
    if (cpu_first) {
        wa = ca;
        wb = cb;
    }
    std::printf("%.3f %.3f %ld %.3f %.3f %ld %.3f %.3f %.3f", wa, ca, rss[0], wb, cb, rss[1],
                cpu_first ? median(cpu_ratios) : wa / wb, ca / cb,
                static_cast<double>(rss[0]) / static_cast<double>(rss[1]));
    if (argc == 6) std::printf(" %.3f", (wa / std::atof(argv[4])) / (wb / std::atof(argv[5])));
    std::printf("\n");
    return 0;
}
