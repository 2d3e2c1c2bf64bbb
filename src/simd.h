// Vector code chosen at run time, one way throughout: a routine marked
// LAYERGROUP_CLONES("avx2") (or another instruction set) is built once for
// it and once plain, and the loader picks the copy this processor runs.
// Every copy makes the same operations in the same order (the build
// contracts no a * b + c), so every copy gives the same bits. Internal to
// the core and the samplers. Only GCC: clang (the fuzz build) wants the
// attribute on every declaration too, and takes the plain copy here.
#ifndef LAYERGROUP_SIMD_H
#define LAYERGROUP_SIMD_H

#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define LAYERGROUP_CLONES(...) __attribute__((target_clones(__VA_ARGS__, "default")))
#else
#define LAYERGROUP_CLONES(...)
#endif

// The sums of lik.cpp: four-lane additions with AVX.
#define LAYERGROUP_AVX_CLONES LAYERGROUP_CLONES("avx")

#endif
