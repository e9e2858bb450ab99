// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The survey's run: every dump on jobs threads, each line and result taken
// in input order, with a bounded window of finished results waiting, so that
// memory does not grow with the fleet and a slow dump holds the workers
// back instead of a pile of results behind it. One job runs on the calling
// thread: a worker would only add a wake-up for every dump.

#include "run.h"

#include "dump.h"
#include "options.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <thread>
#include <vector>

namespace morvane::survey {

namespace {

// The line shown on a terminal as the run goes, at most five times a second.
class Progress {
public:
    explicit Progress(std::size_t count) : count_(count) {}
    ~Progress()
    {
        if (shown_) std::fputs("\r\033[K", stderr);
    }
    Progress(const Progress &) = delete;
    Progress &operator=(const Progress &) = delete;
    void taken(std::size_t taken)
    {
        if (!shown_) return;
        const auto now = std::chrono::steady_clock::now();
        if (now - last_ <= std::chrono::milliseconds(200)) return;
        last_ = now;
        const double seconds = std::chrono::duration<double>(now - start_).count();
        const double rate = seconds > 0 ? double(taken) / seconds : 0;
        const double left = rate > 0 ? double(count_ - taken) / rate : 0;
        std::fprintf(stderr, "\r%zu/%zu dumps, %.0f/s, %.0f s left   ", taken, count_, rate, left);
    }

private:
    const std::size_t count_;
    const bool shown_ = isatty(STDERR_FILENO);
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point last_ = start_;
};

bool survey_dump(const Options &options, const std::string &name, std::size_t position, Keep keep, std::string *line,
                 DumpResult *result)
{
    std::string layout, inner;
    const Report report = survey_one(options, name, layout, inner);
    return line_and_result(options, report, name, layout, inner, position, keep, line, result);
}

bool run_inline(const Options &options, const NextDump &next_dump, std::size_t count, Keep keep, const Take &take,
                std::string *failed)
{
    Progress progress(count);
    std::string name, line;
    for (std::size_t w = 0; w < count; ++w) {
        std::size_t position = 0;
        if (!next_dump(&name, &position)) {
            failed->clear();  // the list ended before its count
            return false;
        }
        DumpResult result;
        line.clear();
        if (!survey_dump(options, name, position, keep, &line, &result)) {
            *failed = name;
            return false;
        }
        take(line, std::move(result));
        progress.taken(w + 1);
    }
    return true;
}

}  // namespace

bool run_dumps(const Options &options, const NextDump &next_dump, std::size_t count, Keep keep, const Take &take,
               std::string *failed)
{
    const unsigned jobs = options.jobs;
    if (jobs <= 1 || count <= 1) return run_inline(options, next_dump, count, keep, take, failed);
    struct Slot {
        std::string name, line;
        DumpResult result;
        bool ok = false, ready = false;
        unsigned job = 0;  // the worker that made it
    };
    // Results wait only a window of dumps ahead of the one being taken: 4
    // a job, 64 at least. Dump i waits in slot i modulo the window. A
    // result holds some 15 KB: a wider window is memory that the run's
    // peak takes more of the longer it runs, each time the taker falls
    // behind, and buys nothing once every job has a few dumps ahead.
    const std::size_t window = std::max<std::size_t>(64, 4 * static_cast<std::size_t>(jobs));
    // The taker is woken for a batch of results in order, not for each: a
    // wake-up for every dump would have the threads fight for the lock.
    const std::size_t batch = window / 4;
    std::vector<Slot> slots(window);
    // Each taken slot goes back to the worker that made it, which frees it
    // before its next dump. Freed on the taker's thread, a result's memory
    // went back to its maker's heap only by the allocator's slow path, and
    // the run's peak grew with its length (some 10 bytes a dump).
    std::vector<std::vector<Slot>> spent(jobs);
    std::mutex mutex;
    std::condition_variable ready, room;
    // Under mutex: the next dump to take (changed by the taker alone), the
    // end of the results ready in order from it, where the list ended
    // (count if it did not), the first dump whose result could not be made,
    // and who waits.
    std::size_t written = 0, ready_to = 0, end = count;
    std::size_t first_failed = std::numeric_limits<std::size_t>::max();
    std::size_t waiting = 0;
    bool taker_waits = false, stopped = false;
    auto can_take = [&] { return ready_to - written >= batch || ready_to == end || first_failed < ready_to; };
    auto advance = [&] {
        // Only within the window: past it, slot i modulo the window is
        // still an earlier dump's.
        while (ready_to < end && ready_to < written + window && slots[ready_to % window].ready) ++ready_to;
        return taker_waits && can_take();
    };
    // The dumps are handed out in order, under a lock of their own: the list
    // is read as the run goes.
    std::mutex list_mutex;
    std::size_t handed = 0;
    bool list_ended = false;
    auto work = [&](unsigned job) {
        std::string name;
        std::vector<Slot> freed;
        for (;;) {
            std::size_t i, position = 0;
            {
                const std::lock_guard<std::mutex> lock(list_mutex);
                if (list_ended || handed >= count) return;
                if (!next_dump(&name, &position)) {
                    list_ended = true;
                    // The list ended before its count: the taker takes what
                    // came before and stops there.
                    bool wake;
                    {
                        const std::lock_guard<std::mutex> slots_lock(mutex);
                        end = handed;
                        wake = advance();
                    }
                    if (wake) ready.notify_one();
                    return;
                }
                i = handed++;
            }
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (i >= written + window) {
                    ++waiting;
                    room.wait(lock, [&] { return stopped || i < written + window; });
                    --waiting;
                }
                if (stopped) return;
                freed.swap(spent[job]);
            }
            freed.clear();
            std::string line;
            DumpResult result;
            const bool ok = survey_dump(options, name, position, keep, &line, &result);
            bool wake;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                Slot &slot = slots[i % window];
                slot.name = std::move(name);
                slot.line = std::move(line);
                slot.result = std::move(result);
                slot.ok = ok;
                slot.ready = true;
                slot.job = job;
                if (!ok) first_failed = std::min(first_failed, i);
                wake = advance();
            }
            if (wake) ready.notify_one();
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < jobs && t < count; ++t) threads.emplace_back(work, t);
    bool ok = true;
    {
        Progress progress(count);
        while (ok && written < count) {
            std::size_t to;
            bool list_ended_here;
            {
                std::unique_lock<std::mutex> lock(mutex);
                taker_waits = true;
                ready.wait(lock, can_take);
                taker_waits = false;
                to = ready_to;
                list_ended_here = to == end && end < count;
            }
            // Taken outside the lock: no worker touches the slots of dumps
            // before ready_to, nor, until written passes them, the window's
            // next use of them. written stays behind until they are taken,
            // so that no more than the window's results are held at once.
            std::size_t i = written;
            for (; i < to; ++i) {
                Slot &slot = slots[i % window];
                if (!slot.ok) {
                    *failed = slot.name;
                    ok = false;
                    break;
                }
                take(slot.line, std::move(slot.result));
                progress.taken(i + 1);
            }
            if (ok && list_ended_here) {
                failed->clear();  // the list ended before its count
                ok = false;
            }
            if (!ok) break;
            bool held_back;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                for (std::size_t t = written; t < to; ++t) {
                    Slot &slot = slots[t % window];
                    spent[slot.job].push_back(std::move(slot));
                    slot = Slot();
                }
                written = to;
                held_back = waiting > 0;
            }
            if (held_back) room.notify_all();
        }
    }
    // Workers still running after a failure finish their dump and stop.
    {
        const std::lock_guard<std::mutex> lock(list_mutex);
        list_ended = true;
    }
    {
        const std::lock_guard<std::mutex> lock(mutex);
        stopped = true;
    }
    room.notify_all();
    for (std::thread &t : threads) t.join();
    return ok;
}

}  // namespace morvane::survey
