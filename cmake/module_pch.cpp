// Compiles the precompiled header that the modules of a unity build reuse (the
// object itself is linked into nothing).
