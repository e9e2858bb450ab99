// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// Google Benchmark cases for the parser, the conversion and each pass, with
// g_key_file_load_from_data on the same entries as the parser's peer.

#include "glib_ptr.h"
#include "morvane.h"
#include "profiles.h"
#include "quarnparser.h"

#include <benchmark/benchmark.h>
#include <glib/gstdio.h>

#include <string>

using namespace morvane;

namespace {

// Times the prior-file parser, the conversion into a key file and the two passes, each over
// synthetic profiles from write_profiles. Every case asks input_for for its data before its timed
// loop, so generating and writing the files is not measured. The parser and conversion cases read
// the prior file from disk, while the GLib peer parses the same entries from text held in memory.
// The pass cases start from the conversion's result.
struct Input {
    std::string prior_path;
    std::size_t prior_bytes;
    std::string keyfile_text;
};

gchar *scratch_dir = nullptr;
GPtrArray *scratch_files = nullptr;

void remove_scratch()
{
    // The files go first, since g_rmdir only removes an empty directory.
    for (guint i = 0; i < scratch_files->len; ++i) g_unlink(static_cast<gchar *>(scratch_files->pdata[i]));
    g_rmdir(scratch_dir);
}

// One input per shape, written once into a scratch directory that goes at exit.
const Input &input_for(std::size_t profiles, double duplicates)
{
    static GHashTable *inputs = g_hash_table_new(g_str_hash, g_str_equal);
    if (!scratch_dir) {
        scratch_dir = g_dir_make_tmp("morvane-bench-XXXXXX", nullptr);
        scratch_files = g_ptr_array_new();
        std::atexit(remove_scratch);
    }
    const gchar *dir = scratch_dir;
    // Shape and share form the cache key and the file name: 10000 profiles at 0.5 give
    // "10000-0.5".
    GCharPtr id(g_strdup_printf("%zu-%g", profiles, duplicates));
    if (auto *found = static_cast<Input *>(g_hash_table_lookup(inputs, id.get()))) return *found;

    // Seven keys are Name, Description and the five other_keys once each; about a tenth of the
    // profiles get over-long texts.
    const ProfileShape shape{profiles, 7, duplicates, 0.1};
    auto *input = new Input;
    input->prior_path = std::string(dir) + "/" + id.get() + ".conf";
    FILE *prior = std::fopen(input->prior_path.c_str(), "w");
    g_ptr_array_add(scratch_files, g_strdup(input->prior_path.c_str()));
    char *keyfile_data = nullptr;
    std::size_t keyfile_size = 0;
    FILE *keyfile = open_memstream(&keyfile_data, &keyfile_size);
    write_profiles(shape, prior, nullptr, keyfile);
    // The position after the last write is the file's size, so it is taken before the stream
    // closes.
    input->prior_bytes = static_cast<std::size_t>(std::ftell(prior));
    std::fclose(prior);
    // open_memstream guarantees the buffer and size only after a flush or close, so the text is
    // copied after this.
    std::fclose(keyfile);
    input->keyfile_text.assign(keyfile_data, keyfile_size);
    std::free(keyfile_data);
    // The key is duplicated because id is freed on return; entries are never removed, so returned
    // references stay valid.
    g_hash_table_insert(inputs, g_strdup(id.get()), input);
    return *input;
}

// Runs neither pass, so duplicates and over-long fields are still there for BM_Pass to work on.
GKeyFilePtr converted(const Input &input)
{
    GKeyFilePtr key_file(g_key_file_new());
    migrate_quarnparse_to_keyfile(input.prior_path.c_str(), key_file.get());
    return key_file;
}

void BM_ParserLoad(benchmark::State &state)
{
    const Input &input = input_for(state.range(0), 0);
    for (auto _ : state) {
        quarnparser *parser = quarnparser_new();
        benchmark::DoNotOptimize(quarnparser_load_cfg(parser, input.prior_path.c_str()));
        while (quarnparser_get_next_cfg(parser)) {}
        quarnparser_free(parser);
    }
    state.SetBytesProcessed(state.iterations() * input.prior_bytes);
}

void BM_GLibLoadFromData(benchmark::State &state)
{
    const Input &input = input_for(state.range(0), 0);
    for (auto _ : state) {
        GKeyFilePtr key_file(g_key_file_new());
        benchmark::DoNotOptimize(g_key_file_load_from_data(key_file.get(), input.keyfile_text.data(),
                                                           input.keyfile_text.size(), G_KEY_FILE_NONE, nullptr));
    }
    state.SetBytesProcessed(state.iterations() * input.keyfile_text.size());
}

void BM_Convert(benchmark::State &state)
{
    const Input &input = input_for(state.range(0), 0);
    // The temporary key file dies within the iteration, so freeing it is timed too.
    for (auto _ : state) benchmark::DoNotOptimize(converted(input));
}

// The passes change the key file, so each iteration gets a fresh one, made
// outside the timing.
template <void (*pass)(GKeyFile *)>
void BM_Pass(benchmark::State &state)
{
    // The second argument is a whole percentage: 50 becomes a share of 0.5.
    const Input &input = input_for(state.range(0), state.range(1) / 100.0);
    // The duplicate notices would drown the report.
    GPrintFunc old = g_set_printerr_handler([](const gchar *) {});
    for (auto _ : state) {
        state.PauseTiming();
        GKeyFilePtr key_file = converted(input);
        state.ResumeTiming();
        pass(key_file.get());
        state.PauseTiming();
        // Freed while the clock is stopped; left to the end of the scope, the destructor would run
        // after timing resumes.
        key_file.reset();
        state.ResumeTiming();
    }
    g_set_printerr_handler(old);
}

void sizes(benchmark::internal::Benchmark *b) { b->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond); }
void sizes_and_duplicates(benchmark::internal::Benchmark *b)
{
    b->Args({1000, 0})->Args({100000, 0})->Args({10000, 50})->Args({100000, 50})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_ParserLoad)->Apply(sizes);
BENCHMARK(BM_GLibLoadFromData)->Apply(sizes);
BENCHMARK(BM_Convert)->Apply(sizes);
// The template parameter's type selects the overload that takes only a key file, not the one with
// an observer.
BENCHMARK(BM_Pass<discard_duplicate_profiles>)->Name("BM_DiscardDuplicates")->Apply(sizes_and_duplicates);
BENCHMARK(BM_Pass<truncate_profile_fields>)->Name("BM_TruncateFields")->Apply(sizes_and_duplicates);

}  // namespace

BENCHMARK_MAIN();
