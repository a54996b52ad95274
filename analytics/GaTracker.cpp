#include "analytics/GaTracker.h"

#include <vector>

#include "analytics/UploadThread.h"
#include "net/transport/NetEncoding.h"
#include "platform/os/Exception.h"
#include "platform/os/Guid.h"
#include "platform/os/SystemInfo.h"
#include "platform/os/Text.h"

namespace {

// Written only by Start, on the main thread before other threads exist; read afterwards.
struct TTrackerValues {
  std::u16string TrackingID, ClientID, AppID, AppName, AppVersion;
};

// Never destroyed, only emptied at exit, so that nothing reads freed text while the process
// ends.
TTrackerValues& Values() {
  static TTrackerValues* const values = new TTrackerValues;
  return *values;
}

TGATracker* gTracker = nullptr;

// The exit step: a tracker that still exists sends its stop hit, then the values are emptied.
struct TTrackerExit {
  ~TTrackerExit() {
    FreeGATracker();
    Values() = TTrackerValues{};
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

TGATracker::~TGATracker() {
  try {
    SendEvent(u"User_State", u"Stop", u"", 0);
  } catch (...) {
  }
}

void TGATracker::Start(const std::u16string& TrackingID, const std::u16string& AppID,
                       const std::u16string& AppName, const std::u16string& AppVersion) {
  CheckStart(TrackingID, AppName);
  std::u16string clientID = NewClientID();
  TTrackerValues& values = Values();
  values.TrackingID = TrackingID;
  values.ClientID = std::move(clientID);
  values.AppName = AppName;
  values.AppID = AppID;
  values.AppVersion = AppVersion;

  SendEvent(u"PC", u"SysOS", OSVersionLabel(), 0);
  SendEvent(u"PC", u"SysLanguage", SystemLanguageName(), 0);
  SendEvent(u"PC", u"SysCountry", SystemCountryName(), 0);
  SendEvent(u"User_State", u"Start", u"", 0);
}

void TGATracker::SendEvent(const std::u16string& Category, const std::u16string& Action,
                           const std::u16string& Label, int32_t Value) {
  CheckEvent(Category, Action);
  const TTrackerValues& values = Values();
  THitParameters list = {u"v=1",     u"tid=" + values.TrackingID, u"cid=" + values.ClientID,
                         u"t=event", u"ec=" + Category,           u"ea=" + Action};
  AddIfPresent(list, u"el", Label);
  list.push_back(u"ev=" + IntToText(Value));
  AddIfPresent(list, u"aid", values.AppID);
  AddIfPresent(list, u"an", values.AppName);
  AddIfPresent(list, u"av", values.AppVersion);
  try {
    new TUploadThread(std::move(list));  // frees itself
  } catch (...) {
    // No thread for it: the hit is lost, as when the network fails.
  }
}

std::u16string TGATracker::ClientID() const { return Values().ClientID; }

TGATracker* GATracker() {
  if (!gTracker) gTracker = new TGATracker;
  return gTracker;
}

void FreeGATracker() {
  if (!gTracker) return;
  TGATracker* const tracker = gTracker;
  gTracker = nullptr;
  delete tracker;
}
