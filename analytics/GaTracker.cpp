#include "analytics/GaTracker.h"

#include <mutex>
#include <vector>

#include "analytics/UploadThread.h"
#include "net/transport/NetEncoding.h"
#include "platform/os/Exception.h"
#include "platform/os/Guid.h"
#include "platform/os/SystemInfo.h"
#include "platform/os/Text.h"

namespace {

// The run's identity, and whether the tracker still makes hits. One lock for both, as the
// install thread sends hits while the main thread ends the tracker.
struct TTrackerState {
  std::mutex Lock;
  std::u16string TrackingID, ClientID, AppID, AppName, AppVersion;
  bool Made = false;
  bool Ended = false;
};

// Never destroyed, so that nothing reads freed text or a freed lock while the process ends.
TTrackerState& State() {
  static TTrackerState* const state = new TTrackerState;
  return *state;
}

// The one tracker of the process. It is never freed either: a thread may still hold the
// pointer after the tracker has ended, and its calls then make no hit.
TGATracker& Tracker() {
  static TGATracker* const tracker = new TGATracker;
  return *tracker;
}

// The exit step: a tracker that still runs sends its stop hit, then the values are emptied.
struct TTrackerExit {
  ~TTrackerExit() {
    FreeGATracker();
    TTrackerState& state = State();
    std::lock_guard<std::mutex> lock(state.Lock);
    state.TrackingID = state.ClientID = state.AppID = state.AppName = state.AppVersion = {};
  }
} gTrackerExit;

std::u16string OSVersionLabel() {
  uint32_t major = 0, minor = 0;
  if (!GetOSVersion(major, minor)) return {};
  return IntToText(major) + u"." + IntToText(minor);
}

void AddIfPresent(THitParameters& list, std::u16string_view name, const std::u16string& value) {
  if (!Trim(value).empty()) list.push_back(std::u16string(name) + u"=" + value);
}

}  // namespace

std::u16string NewClientID() {
  TGuid guid;
  if (!CreateGuid(guid)) throw Exception(u"Cannot create a client ID");
  std::u16string digits;
  for (const char16_t c : GuidToString(guid)) {
    if (c != u'-') digits += c;
  }
  // Without the braces: 32 hexadecimal digits.
  return Base64Encode(std::u16string_view(digits).substr(1, digits.size() - 2), false);
}

void CheckStart(const std::u16string& TrackingID, const std::u16string& AppName) {
  if (Trim(TrackingID).empty()) throw Exception(u"Invalid tracking ID");
  if (Trim(AppName).empty()) throw Exception(u"Invalid app name");
}

void CheckEvent(const std::u16string& Category, const std::u16string& Action) {
  if (Trim(Category).empty()) throw Exception(u"Invalid Category");
  if (Trim(Action).empty()) throw Exception(u"Invalid Action");
}

void TGATracker::Start(const std::u16string& TrackingID, const std::u16string& AppID,
                       const std::u16string& AppName, const std::u16string& AppVersion) {
  CheckStart(TrackingID, AppName);
  std::u16string clientID = NewClientID();
  {
    TTrackerState& state = State();
    std::lock_guard<std::mutex> lock(state.Lock);
    if (state.Ended) return;
    state.TrackingID = TrackingID;
    state.ClientID = std::move(clientID);
    state.AppName = AppName;
    state.AppID = AppID;
    state.AppVersion = AppVersion;
  }

  SendEvent(u"PC", u"SysOS", OSVersionLabel(), 0);
  SendEvent(u"PC", u"SysLanguage", SystemLanguageName(), 0);
  SendEvent(u"PC", u"SysCountry", SystemCountryName(), 0);
  SendEvent(u"User_State", u"Start", u"", 0);
}

void TGATracker::SendEvent(const std::u16string& Category, const std::u16string& Action,
                           const std::u16string& Label, int32_t Value) {
  CheckEvent(Category, Action);
  TTrackerState& state = State();
  std::lock_guard<std::mutex> lock(state.Lock);
  if (!state.Ended) SendLocked(Category, Action, Label, Value);
}

void TGATracker::SendLocked(const std::u16string& Category, const std::u16string& Action,
                            const std::u16string& Label, int32_t Value) {
  const TTrackerState& state = State();
  THitParameters list = {u"v=1",     u"tid=" + state.TrackingID, u"cid=" + state.ClientID,
                         u"t=event", u"ec=" + Category,          u"ea=" + Action};
  AddIfPresent(list, u"el", Label);
  list.push_back(u"ev=" + IntToText(Value));
  AddIfPresent(list, u"aid", state.AppID);
  AddIfPresent(list, u"an", state.AppName);
  AddIfPresent(list, u"av", state.AppVersion);
  try {
    new TUploadThread(std::move(list));  // frees itself
  } catch (...) {
    // No thread for it: the hit is lost, as when the network fails.
  }
}

std::u16string TGATracker::ClientID() const {
  TTrackerState& state = State();
  std::lock_guard<std::mutex> lock(state.Lock);
  return state.ClientID;
}

TGATracker* GATracker() {
  TGATracker& tracker = Tracker();
  TTrackerState& state = State();
  std::lock_guard<std::mutex> lock(state.Lock);
  state.Made = true;
  return &tracker;
}

void FreeGATracker() {
  TTrackerState& state = State();
  std::lock_guard<std::mutex> lock(state.Lock);
  if (state.Ended) return;
  state.Ended = true;
  // Made only if someone asked for the tracker: a run without one sends no stop hit.
  if (!state.Made) return;
  try {
    Tracker().SendLocked(u"User_State", u"Stop", u"", 0);
  } catch (...) {
  }
}
