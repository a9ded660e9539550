// Loaded at run time by the library tests.
extern "C" __attribute__((visibility("default"))) int plat_testlib_answer() { return 42; }
