// Vector code paths chosen when the program loads.
#pragma once

// The hot loops marked CHROMAV_VECTOR_CLONES are compiled twice on x86-64, for the baseline
// instruction set and for AVX2 (eight 32-bit lanes: a whole block row per register), and the
// loader picks the one the processor runs. Integer arithmetic only, so both give the same results. Sanitizer builds
// keep the baseline alone (the loader's choice runs before the sanitizer's set-up), so their
// test runs cover that one and the release build's the AVX2 one.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(undefined_behavior_sanitizer)
#define CHROMAV_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
#define CHROMAV_SANITIZED 1
#endif
#if defined(__x86_64__) && defined(__ELF__) && (defined(__GNUC__) || defined(__clang__)) && \
    !defined(CHROMAV_SANITIZED)
#define CHROMAV_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define CHROMAV_VECTOR_CLONES
#endif
