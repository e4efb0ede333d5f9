// A library for the DLL services tests to load through the platform layer.
extern "C" __attribute__((visibility("default"))) int DllServicesTestValue() { return 53; }
