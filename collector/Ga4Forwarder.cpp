/*
 * Works through the unforwarded rows of the hits table on a thread of its own, posting them as
 * JSON and marking them batch by batch. Run opens the database and the HTTP client afresh after a
 * failure, calls SendPending and paces it with an idle pause or a back-off. The forwarded_us
 * column is the progress that outlives the process, so a restart resumes from the rows still NULL.
 * Both pauses go through Wait, which the destructor cuts short by setting FStop under FLock.
 */
#include "collector/Ga4Forwarder.h"

#include <stdio.h>

#include <chrono>
#include <exception>
#include <map>
#include <random>
#include <vector>

#include "collector/Ga4Events.h"
#include "collector/Sqlite.h"
#include "net/http/HTTPClient.h"
#include "net/transport/NetEncoding.h"
#include "platform/os/Exception.h"
#include "platform/os/Text.h"

namespace {

// How many outbox rows one look takes; they go out grouped by client.
constexpr int kOutboxWindow = 250;

// Keeps a NULL column apart from an empty text; Text alone gives an empty string for both.
std::optional<std::string> Column(TSqlStatement& q, int column) {
  if (q.IsNull(column)) return std::nullopt;
  return q.Text(column);
}

int64_t NowUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string Ga4CollectUrl(const std::string& endpoint, const std::string& measurementId,
                          const std::string& apiSecret) {
  // An endpoint that ends in /collect gets "?", one that ends in /collect?x=1 already has a query
  // and gets "&".
  return endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") +
         "measurement_id=" + FormEncode(measurementId) + "&api_secret=" + FormEncode(apiSecret);
}

TGa4Forwarder::TGa4Forwarder(TGa4Options options) : FOptions(std::move(options)) {
  FThread = std::thread([this] { Run(); });
}

TGa4Forwarder::~TGa4Forwarder() {
  {
    // Set under the lock, so that the thread cannot test FStop, miss the notification and then
    // sleep out its whole pause.
    std::lock_guard<std::mutex> lock(FLock);
    FStop = true;
  }
  FWake.notify_all();
  FThread.join();
}

void TGa4Forwarder::Say(const std::string& note) const {
  if (FOptions.Say) {
    FOptions.Say(note);
  } else {
    fprintf(stderr, "tarvelo-collector: %s\n", note.c_str());
  }
}

bool TGa4Forwarder::Wait(int64_t ms) {
  std::unique_lock<std::mutex> lock(FLock);
  // wait_for returns the predicate's value: true once FStop is set, even before the wait began,
  // and false after the full time; hence the negation.
  return !FWake.wait_for(lock, std::chrono::milliseconds(ms), [&] { return FStop; });
}

void TGa4Forwarder::Run() {
  std::mt19937_64 random{std::random_device{}()};
  std::uniform_real_distribution<double> jitter(0.0, 1.0);
  const std::u16string url = Utf8ToText(FOptions.Url);
  TUrlParts parts;
  const bool known = SplitUrl(url, parts);
  for (;;) {
    try {
      // Raised inside the loop, so that an unusable URL is reported and backed off from like any
      // other failure.
      if (!known) throw Exception(u"the URL is not http:// or https://");
      TSqlDatabase db(FOptions.DbPath, false);
      THTTPClient client;
      client.Timeout = FOptions.TimeoutMs;
      client.AcceptEncoding = false;
      // GA4 reads the body as JSON only.
      client.ContentType = u"application/json";
      while (SendPending(db, client, url)) {
        // SendPending also returns true on a stop; Wait then returns false at once and ends the
        // thread.
        if (!Wait(FOptions.IdleMs)) return;
      }
    } catch (const std::exception& e) {
      // Neither the URL nor the request is printed: the URL holds the API secret.
      Say(std::string("forwarding to GA4: ") + e.what());
    }
    ++FFailures;
    const int64_t wait =
        BackoffMs(FFailures, FOptions.BackoffBaseMs, FOptions.BackoffMaxMs, jitter(random));
    // A refusal by status says this once per run of failures, while an exception is printed at
    // each try.
    if (FFailures == 1) {
      Say("forwarding to GA4 failed; trying again with back-off");
    }
    if (!Wait(wait)) return;
  }
}

bool TGa4Forwarder::SendPending(TSqlDatabase& db, THTTPClient& client, const std::u16string& url) {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(FLock);
      if (FStop) return true;
    }
    // The oldest rows of the outbox, grouped by client in the order each first appears.
    TSqlStatement pending(db,
                          "SELECT id, arrived_us, cid, ec, ea, el, ev, aid, an, av FROM hits"
                          " WHERE forwarded_us IS NULL ORDER BY id LIMIT ?");
    pending.Bind(1, int64_t(kOutboxWindow));
    std::vector<std::vector<TOutboxHit>> batches;
    std::map<std::string, size_t> open;  // client -> its batch that still has room
    while (pending.Step()) {
      TOutboxHit hit;
      hit.Id = pending.Int(0);
      hit.ArrivedUs = pending.Int(1);
      hit.Cid = pending.Text(2);
      hit.Category = Column(pending, 3);
      hit.Action = Column(pending, 4);
      hit.Label = Column(pending, 5);
      hit.Value = Column(pending, 6);
      hit.AppId = Column(pending, 7);
      hit.AppName = Column(pending, 8);
      hit.AppVersion = Column(pending, 9);
      auto at = open.find(hit.Cid);
      if (at == open.end() || batches[at->second].size() >= kGa4EventsPerRequest) {
        // The index is taken before the new batch is added. With a limit of 25, a client with 30
        // rows gets batches of 25 and 5, and the map then points at the second.
        at = open.insert_or_assign(hit.Cid, batches.size()).first;
        batches.emplace_back();
      }
      batches[at->second].push_back(std::move(hit));
    }
    if (batches.empty()) return true;

    for (const std::vector<TOutboxHit>& batch : batches) {
      // The answer's body says nothing GA4's status does not; it is read off the connection.
      std::string answer;
      client.Post(url, AsciiToText(Ga4RequestBody(batch)), answer);
      const int32_t status = client.StatusCode();
      // Batches sent earlier in this look are committed already; this one and those after it stay
      // NULL and are selected again at the next try.
      if (status < 200 || status > 299) return false;
      TSqlTransaction transaction(db);
      TSqlStatement mark(db, "UPDATE hits SET forwarded_us = ? WHERE id = ?");
      const int64_t now = NowUs();
      for (const TOutboxHit& hit : batch) {
        mark.Reset();
        mark.Bind(1, now);
        mark.Bind(2, hit.Id);
        mark.Step();
      }
      transaction.Commit();
      // Said at the first request that gets through: after an outage the outbox may take long.
      if (FFailures > 0) Say("forwarding to GA4 works again");
      FFailures = 0;
    }
  }
}
