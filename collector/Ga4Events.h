#pragma once
// Stored hits as GA4 Measurement Protocol events: the event name made from the action, the
// request body for one client's events, and the wait before the next try after a failure.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What a GA4 request carries at most, and what one event may carry.
constexpr size_t kGa4EventsPerRequest = 25;
constexpr size_t kGa4NameLength = 40;
constexpr size_t kGa4ValueLength = 100;

// A stored hit as the forwarder reads it from the outbox; absent parameters are nullopt.
struct TOutboxHit {
  int64_t Id = 0;
  int64_t ArrivedUs = 0;
  std::string Cid;
  std::optional<std::string> Category, Action, Label, Value, AppId, AppName, AppVersion;
};

// The event names GA4 keeps for itself (Measurement Protocol). An event sent under one of them
// is answered 2xx and dropped, so it must not go out under that name.
inline constexpr std::string_view kGa4ReservedNames[] = {
    "ad_activeview",
    "ad_click",
    "ad_exposure",
    "ad_impression",
    "ad_query",
    "ad_reward",
    "adunit_exposure",
    "app_background",
    "app_clear_data",
    "app_exception",
    "app_remove",
    "app_store_refund",
    "app_store_subscription_cancel",
    "app_store_subscription_convert",
    "app_store_subscription_renew",
    "app_update",
    "app_upgrade",
    "dynamic_link_app_open",
    "dynamic_link_app_update",
    "dynamic_link_first_open",
    "error",
    "firebase_campaign",
    "firebase_in_app_message_action",
    "firebase_in_app_message_dismiss",
    "firebase_in_app_message_impression",
    "first_open",
    "first_visit",
    "in_app_purchase",
    "notification_dismiss",
    "notification_foreground",
    "notification_open",
    "notification_receive",
    "notification_send",
    "os_update",
    "screen_view",
    "session_start",
    "user_engagement",
};

// A valid GA4 event name: every byte other than an ASCII letter, digit or underscore becomes
// an underscore; "e_" goes in front of a name that does not start with a letter, that starts
// with a prefix GA4 keeps for itself (ga_, google_, firebase_, in any case) or that is one of
// kGa4ReservedNames (exactly: GA4's names are case-sensitive, so "Error" stays); the result is
// cut to 40 characters. An empty action gives "event".
std::string Ga4EventName(std::string_view action);

// The JSON body of one request: {"client_id":..., "timestamp_micros":..., "events":[...]}
// for hits of one client (at most 25). Each event has its own timestamp_micros and the
// parameters event_category, event_label, value (a number when ev is one), app_id, app_name
// and app_version, each only when the hit has it, texts cut to 100 characters. All ASCII:
// other characters are \u escapes.
std::string Ga4RequestBody(const std::vector<TOutboxHit>& hits);

// The wait after the n-th failure in a row (n from 1): base * 2^(n-1), at most max, of which
// a random part (jitter from 0 to 1) takes up to half, so many services do not try in step.
int64_t BackoffMs(int failures, int64_t baseMs, int64_t maxMs, double jitter);
