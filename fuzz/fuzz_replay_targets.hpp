// The fuzz targets compiled into one replay program (the table is generated
// per program by fuzz/CMakeLists.txt).
#pragma once

#include <cstddef>
#include <cstdint>

struct fuzz_replay_target {
    const char *name;
    int (*run)(const uint8_t *data, size_t size);
};

extern const fuzz_replay_target fuzz_replay_targets[];
extern const size_t             fuzz_replay_target_count;
