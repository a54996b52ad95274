#pragma once
// A local stand-in for GA4's Measurement Protocol endpoint, for the forwarding tests. It checks
// each request as GA4's validation endpoint does (measurement_id and api_secret in the query,
// Content-Type application/json, a JSON body with a client_id, at most 25 events, valid event
// names, at most 25 parameters per event), answers 204 to a good one and 400 to a bad one, and
// keeps the events it took. On request it fails (503), stalls (takes the request and never answers)
// or refuses (closes each connection at once).
#include <atomic>
#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/Socket.h"

enum class TStandInMode { Accept, Fail, Stall, Refuse };

struct TStandInEvent {
  std::string ClientId, Name;
  std::vector<std::pair<std::string, std::string>>
      Params;  // value: a JSON string's text or a number
  int64_t TimestampMicros = 0;
};

class TGa4StandIn {
 public:
  TGa4StandIn(std::string measurementId, std::string apiSecret, uint16_t port = 0);
  ~TGa4StandIn();

  uint16_t Port() const { return FPort; }
  std::string Endpoint() const;  // "http://127.0.0.1:<port>/mp/collect"
  void SetMode(TStandInMode mode) { FMode = mode; }

  std::vector<TStandInEvent> Events();
  int Connections() const { return FAccepted; }  // accepted, refused ones too
  int Requests() const { return FRequests; }     // read whole, whatever the answer
  int Rejected() const { return FRejected; }     // answered 400 (a fault of the forwarder)
  std::vector<std::string> Problems();           // why each rejected request was rejected

 private:
  void Listen();
  void Serve(TSocket peer);
  // Checks a request; empty when it is good, else why not.
  std::string Check(const std::string& target, const std::string& contentType,
                    const std::string& body, std::vector<TStandInEvent>& events);

  const std::string FMeasurementId, FApiSecret;
  TSocket FListener = kInvalidSocket;
  uint16_t FPort = 0;
  std::atomic<bool> FStop{false};
  std::atomic<TStandInMode> FMode{TStandInMode::Accept};
  std::atomic<int> FAccepted{0}, FRequests{0}, FRejected{0};
  std::mutex FLock;
  std::vector<TStandInEvent> FEvents;
  std::vector<std::string> FProblems;
  std::thread FListenThread;
  std::list<std::thread> FConnections;
};
