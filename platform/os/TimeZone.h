#pragma once
// The local time zone as the system reports it at the moment of the call.
#include <cstdint>

enum class TZoneState {
  Error,     // the system could not say
  NoRules,   // the zone has no daylight saving
  Standard,  // standard time is in effect
  Daylight,  // daylight time is in effect
};

// Biases are in minutes, with UTC = local + bias (so zones east of UTC have negative biases).
struct TZoneInfo {
  TZoneState State;
  int32_t Bias;
  int32_t StandardBias;
  int32_t DaylightBias;
};

TZoneInfo LocalZoneInfo();
