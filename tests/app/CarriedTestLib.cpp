// A library for the carried-library tests to carry, write out and load.
extern "C" __declspec(dllexport) int CarriedTestValue() { return 4711; }
