#pragma once

#include <cstdio>
#include <cstdlib>

// A property check inside a fuzz target: a failed check prints where and aborts, which the fuzzer
// reports as a crash and keeps the input.
#define LW_FUZZ_CHECK(Condition)                                                                                       \
    do {                                                                                                               \
        if (!(Condition)) {                                                                                            \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #Condition);                         \
            std::abort();                                                                                              \
        }                                                                                                              \
    } while (false)
