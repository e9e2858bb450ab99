// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The survey's run: every dump on jobs threads, each line and result taken
// in input order, with a bounded window of finished results waiting, so that
// memory does not grow with the fleet and a slow dump holds the workers
// back instead of a pile of results behind it.

#include "run.h"

#include "dump.h"
#include "options.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace morvane::survey {

bool run_dumps(const Options &options, const NextDump &next_dump, std::size_t count, Keep keep, const Take &take,
               std::string *failed)
{
    const unsigned jobs = options.jobs;
    struct Slot {
        std::string name, line;
        DumpResult result;
        bool ok = false, ready = false;
    };
    // Only the results not yet taken: a slot for every dump would grow with
    // the fleet.
    std::unordered_map<std::size_t, Slot> slots;
    std::mutex mutex;
    std::condition_variable ready, room;
    // The dumps are handed out in order, under a lock of their own: the list
    // is read as the run goes.
    std::mutex list_mutex;
    std::size_t handed = 0;
    bool list_ended = false;
    // Results wait only a window of dumps ahead of the one being taken: 16
    // a job, 256 at least.
    const std::size_t window = std::max<std::size_t>(256, 16 * static_cast<std::size_t>(jobs));
    std::size_t written = 0, waiting = 0;
    auto work = [&] {
        for (;;) {
            std::size_t i, position = 0;
            std::string name;
            {
                const std::lock_guard<std::mutex> lock(list_mutex);
                if (list_ended || handed >= count) return;
                if (!next_dump(&name, &position)) {
                    list_ended = true;
                    // The list ended before its count: the taker waits for
                    // a dump that will not come.
                    {
                        const std::lock_guard<std::mutex> slots_lock(mutex);
                        Slot &slot = slots[handed];
                        slot.ready = true;
                        slot.ok = false;
                    }
                    ready.notify_one();
                    return;
                }
                i = handed++;
            }
            {
                std::unique_lock<std::mutex> lock(mutex);
                if (i >= written + window) {
                    ++waiting;
                    room.wait(lock, [&] { return i < written + window; });
                    --waiting;
                }
                if (written >= count) return;
            }
            std::string layout, line;
            std::string inner;
            const Report report = survey_one(options, name, layout, inner);
            DumpResult result;
            const bool ok = line_and_result(options, report, name, layout, inner, position, keep, &line, &result);
            {
                const std::lock_guard<std::mutex> lock(mutex);
                Slot &slot = slots[i];
                slot.name = std::move(name);
                slot.line = std::move(line);
                slot.result = std::move(result);
                slot.ok = ok;
                slot.ready = true;
            }
            ready.notify_one();
        }
    };
    std::vector<std::thread> threads;
    for (unsigned t = 0; t < jobs && t < count; ++t) threads.emplace_back(work);
    const bool progress = isatty(STDERR_FILENO);
    const auto start = std::chrono::steady_clock::now();
    auto last_shown = start;
    bool ok = true;
    for (std::size_t w = 0; w < count; ++w) {
        Slot slot;
        {
            std::unique_lock<std::mutex> lock(mutex);
            ready.wait(lock, [&] {
                const auto it = slots.find(w);
                return it != slots.end() && it->second.ready;
            });
            const auto it = slots.find(w);
            slot = std::move(it->second);
            slots.erase(it);
            written = w + 1;
            // Wake the workers held back only in batches: a wake-up for
            // every line taken would have them fight the taker for the lock.
            if (waiting && written % (window / 4) == 0) room.notify_all();
        }
        if (!slot.ok) {
            *failed = slot.name;  // empty when the list ended early
            ok = false;
            {
                const std::lock_guard<std::mutex> lock(mutex);
                written = count;
            }
            room.notify_all();
            break;
        }
        take(slot.line, std::move(slot.result));
        const auto now = std::chrono::steady_clock::now();
        if (progress && now - last_shown > std::chrono::milliseconds(200)) {
            last_shown = now;
            const double seconds = std::chrono::duration<double>(now - start).count();
            const double rate = seconds > 0 ? double(w + 1) / seconds : 0;
            const double left = rate > 0 ? double(count - w - 1) / rate : 0;
            std::fprintf(stderr, "\r%zu/%zu dumps, %.0f/s, %.0f s left   ", w + 1, count, rate, left);
        }
    }
    // Workers still running after a failure finish their dump and stop.
    {
        const std::lock_guard<std::mutex> lock(list_mutex);
        list_ended = true;
    }
    for (std::thread &t : threads) t.join();
    if (progress) std::fputs("\r\033[K", stderr);
    return ok;
}

}  // namespace morvane::survey
