// A stand-in engine library that lacks CreateSSLInterface.
extern "C" int SomethingElse() { return 1; }
