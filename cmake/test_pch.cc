// The translation unit that builds the precompiled header every test binary reuses.
