#pragma once
// The process-wide analytics tracker: it turns program events into Measurement Protocol
// (version 1) event hits, each posted by an upload thread of its own. Callers go on at once;
// there is no queue, no retry and no result.
#include <cstdint>
#include <string>

#include "platform/os/Object.h"

class TGATracker : public TObject {
 public:
  TGATracker() = default;
  TGATracker(const TGATracker&) = delete;
  TGATracker& operator=(const TGATracker&) = delete;

  // Stores the identity of this run with a new client ID, then sends "PC" / "SysOS",
  // "SysLanguage", "SysCountry" and "User_State" / "Start". Raises "Invalid tracking ID" or
  // "Invalid app name" for a blank value, before anything is stored or sent. Once the tracker
  // has ended it stores and sends nothing.
  void Start(const std::u16string& TrackingID, const std::u16string& AppID,
             const std::u16string& AppName, const std::u16string& AppVersion);
  // One event hit; none once the tracker has ended. Raises "Invalid Category" or "Invalid
  // Action" for a blank value. Any thread may call it.
  void SendEvent(const std::u16string& Category, const std::u16string& Action,
                 const std::u16string& Label, int32_t Value);

  // The client ID of this run (empty before Start), so that tools can find their hits.
  std::u16string ClientID() const;

 private:
  friend void FreeGATracker();
  // The hit itself, under the tracker's lock.
  void SendLocked(const std::u16string& Category, const std::u16string& Action,
                  const std::u16string& Label, int32_t Value);
};

// The process's one tracker, from any thread. It lives until the process ends, also after
// FreeGATracker, so a pointer a thread holds stays good.
TGATracker* GATracker();
// Ends the tracker for the rest of the process: the stop hit ("User_State" / "Stop") when a
// tracker was asked for, then no hit at all, whichever thread calls. Only the first call
// does anything.
void FreeGATracker();

// The checks of Start and of SendEvent alone, with the same messages: for a caller that must
// know its values will be taken before it makes the tracker (whose exit step sends a stop
// hit in every run that made one).
void CheckStart(const std::u16string& TrackingID, const std::u16string& AppName);
void CheckEvent(const std::u16string& Category, const std::u16string& Action);

// A client ID: a new GUID in registry form without dashes and braces (32 hex digits),
// Base64-encoded: 44 characters ending in "=". New for every Start.
std::u16string NewClientID();
