#pragma once
// What the tool has beyond the test collector, in the Linux build only: the durable store
// (--db), forwarding to GA4 and the funnel report. The Windows build answers every such
// option as unknown.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "collector/Collector.h"

struct TServiceOptions {
  std::string DbPath;  // UTF-8
  bool ForwardGa4 = false;
  std::string MeasurementId;
  std::string Ga4Url;      // empty: the Measurement Protocol's own endpoint
  std::string SecretFile;  // empty: the secret comes from TARVELO_GA4_API_SECRET
};

// The store and what runs beside it, for as long as the object lives.
class TService {
 public:
  virtual ~TService() = default;
  virtual THitSink& Sink() = 0;
};

// Whether this build has the service.
bool HasService();
// Opens the store and starts forwarding when asked; raises Exception when it cannot.
std::unique_ptr<TService> StartService(const TServiceOptions& options);
// `tarvelo-collector report ARGS`: returns the exit code.
int RunReport(const std::vector<std::u16string>& args);
