/* Sweep marks for the benchmark, loaded with LD_PRELOAD into an unchanged
 * layergroup binary (the current build and the reference alike).
 *
 * Every call of gsl_ran_gaussian is passed on to GSL and its time noted
 * (CLOCK_MONOTONIC, nanoseconds). The sampler makes the same number of these
 * calls in every sweep (one per prey cluster in each of the sweep's two
 * Gaussian steps), and none of GSL's own variates that layergroup draws calls
 * it, so every G-th call marks the same point of each sweep; bench.py finds G
 * from the calls made between the start line and "Done" and checks it.
 *
 * At exit the times go to the file named by LAYERGROUP_BENCH_MARKS, one
 * number a line, when the process made any such call (so the wrapper that
 * measures memory, which inherits the preload, writes nothing). A process
 * that makes more than kMax calls keeps the first kMax; the count on the
 * first line is the true one.
 *
 * Build: cc -O2 -shared -fPIC -o marks.so marks.c -ldl
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

typedef struct gsl_rng gsl_rng;
typedef double (*gaussian_fn)(const gsl_rng*, double);

enum { kMax = 1 << 20 };                  /* times kept: 8 MB reserved, touched only as used */

static gaussian_fn real_gaussian;         /* GSL's own function */
static long long stamps[kMax];            /* call times, ns */
static long calls;                        /* calls made */

double gsl_ran_gaussian(const gsl_rng* r, double sigma)
{
    struct timespec ts;
    if (!real_gaussian) {
        real_gaussian = (gaussian_fn)dlsym(RTLD_NEXT, "gsl_ran_gaussian");
        if (!real_gaussian) {
            fprintf(stderr, "marks.so: gsl_ran_gaussian not found\n");
            abort();
        }
    }
    clock_gettime(CLOCK_MONOTONIC, &ts);
    if (calls < kMax) stamps[calls] = (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
    calls++;
    return real_gaussian(r, sigma);
}

__attribute__((destructor)) static void write_marks(void)
{
    const char* path = getenv("LAYERGROUP_BENCH_MARKS");
    if (!path || calls == 0) return;
    FILE* f = fopen(path, "w");
    if (!f) return;
    fprintf(f, "%ld\n", calls);
    for (long i = 0; i < calls && i < kMax; i++) fprintf(f, "%lld\n", stamps[i]);
    fclose(f);
}
