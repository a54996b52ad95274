#pragma once
// The process-wide TLS engine: a shared library ("SSL", on Windows from the program's own
// folder by its full path) loaded on first use, whose export CreateSSLInterface fills the
// table. A missing library or export leaves every slot empty, and sessions then fail to start.
#include "platform/os/DynamicLibrary.h"
#include "tls/SSLTable.h"

struct TSSLInterface {
  TLibraryHandle Module = nullptr;
  TCreateSSLInterface Entry = nullptr;
  TSSLTable Table{};
};

// The record; read it after InitSSLInterface.
const TSSLInterface& SSLInterface();

// Loads once per process, whichever thread comes first; later calls only wait for that.
void LoadSSLInterface();
// LoadSSLInterface, then the engine's LibraryInit when it has one.
void InitSSLInterface();
// At program end: releases the library when it was loaded.
void UnloadSSLInterface();
