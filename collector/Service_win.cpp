// The Windows build keeps the test collector only.
#include "collector/Service.h"
#include "platform/os/Exception.h"

bool HasService() { return false; }

std::unique_ptr<TService> StartService(const TServiceOptions&) {
  throw Exception(u"the store needs the Linux build");
}

int RunReport(const std::vector<std::u16string>&) { return 2; }
