#pragma once
// TGa4Forwarder: sends the service's stored hits on to GA4, from the outbox in the same
// database (the hits whose forwarded_us is NULL), oldest first. Each request carries up to 25
// hits of one client; the hits are marked forwarded only after a 2xx answer, so a hit is sent
// until GA4 has taken it: an upstream that is down, refuses or stalls costs time, never a hit,
// and so does a SIGKILL of the service (a kill between the answer and the mark sends those
// hits once more). After a failure the next try waits BackoffMs; a success resets it.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

struct TGa4Options {
  std::string DbPath;
  std::string Url;  // the endpoint with measurement_id and api_secret in the query
  int64_t BackoffBaseMs = 1000;
  int64_t BackoffMaxMs = 5 * 60 * 1000;
  int32_t TimeoutMs = 15000;  // each wait of a request for the upstream
  int32_t IdleMs = 500;       // how often an empty outbox is looked at again
  // Where the forwarder says that forwarding fails and works again (one line without its end,
  // on the forwarder's thread); empty: standard error, "tarvelo-collector: " in front.
  std::function<void(const std::string& note)> Say;
};

// The collect URL with the stream's measurement ID and API secret, both percent-encoded.
std::string Ga4CollectUrl(const std::string& endpoint, const std::string& measurementId,
                          const std::string& apiSecret);
// The default endpoint: GA4's Measurement Protocol over HTTPS.
inline constexpr const char* kGa4Endpoint = "https://www.google-analytics.com/mp/collect";

class TGa4Forwarder {
 public:
  explicit TGa4Forwarder(TGa4Options options);
  // Stops after the request in flight, if any (bounded by TimeoutMs).
  ~TGa4Forwarder();
  TGa4Forwarder(const TGa4Forwarder&) = delete;
  TGa4Forwarder& operator=(const TGa4Forwarder&) = delete;

 private:
  void Run();
  // Sends what the outbox holds; false after a failure.
  bool SendPending(class TSqlDatabase& db, class THTTPClient& client, const std::u16string& url);
  bool Wait(int64_t ms);  // false when told to stop
  void Say(const std::string& note) const;

  const TGa4Options FOptions;
  std::mutex FLock;
  std::condition_variable FWake;
  bool FStop = false;
  int FFailures = 0;  // in a row, up to the last request that got through; the thread's own
  std::thread FThread;
};
