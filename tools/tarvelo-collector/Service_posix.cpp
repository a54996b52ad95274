#include "tools/tarvelo-collector/Service.h"

#include "tools/tarvelo-collector/HitStore.h"

namespace {

class TStoreService : public TService {
 public:
  explicit TStoreService(const TServiceOptions& options) : FStore(options.DbPath) {}
  THitSink& Sink() override { return FStore; }

 private:
  THitStore FStore;
};

}  // namespace

bool HasService() { return true; }

std::unique_ptr<TService> StartService(const TServiceOptions& options) {
  return std::make_unique<TStoreService>(options);
}

int RunReport(const std::vector<std::u16string>&) { return 2; }
