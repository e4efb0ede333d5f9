// A small shared object for the loader tests.
extern "C" __attribute__((visibility("default"))) int WinpalTestModuleAnswer() { return 42; }
