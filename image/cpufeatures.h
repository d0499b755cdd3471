// The processor's vector extensions, for choosing kernels.
#pragma once

// Every module with vector kernels keeps a baseline (SSE2 on x86-64) and an AVX2 version of each
// and chooses between them once, when the kernels are first wanted, by asking here: a table or
// pointer of kernels set from cpuHasAvx2(). Both versions compute in the same integer arithmetic,
// so the choice changes speed only; the tests run both on the same inputs in one run.
bool cpuHasAvx2();
