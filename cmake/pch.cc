// The translation unit that builds the precompiled header the libraries, programs and benchmarks reuse.
