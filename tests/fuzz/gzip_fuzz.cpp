// SPDX-FileCopyrightText: 2026 morvane maintainers
//
// SPDX-License-Identifier: MIT

// The survey's gzip reader against zlib checking each member itself
// (tests/gzip_reference.h), on any bytes: the first two say the size of the
// chunks that the rest comes in (1 to 65,536 bytes), so that a trailer or
// a header falls across a chunk's end in inputs of a few bytes. Both must
// give the same chunks and the same end.

#include "../../src/archive_tree.cpp"

#include "../gzip_reference.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 2) return 0;
    const std::size_t chunk = 1 + (std::size_t(data[0]) | std::size_t(data[1]) << 8);
    const std::string_view bytes(reinterpret_cast<const char *>(data) + 2, size - 2);
    morvane::report::MemoryStream a(bytes, chunk), b(bytes, chunk);
    // 64 chunks: a bomb of a few bytes stops at 4 MiB.
    const std::string ours = morvane::report::gzip_reading(a, false, 64), zlib = morvane::report::gzip_reading(b, true, 64);
    if (ours == zlib) return 0;
    std::fprintf(stderr, "in chunks of %zu, the reader gives\n%s\nzlib checking itself gives\n%s\n", chunk,
                 ours.c_str(), zlib.c_str());
    std::abort();
}
