// The tracker and the hit upload against the local collector: the bodies byte for byte, the
// request head line by line, the start-up checks, many hits at once, and endpoints that fail.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "analytics/GaTracker.h"
#include "analytics/UploadThread.h"
#include "collector/Collector.h"
#include "net/http/CookieMgr.h"
#include "net/transport/NetEncoding.h"
#include "platform/os/SystemInfo.h"
#include "platform/os/Text.h"
#include "tests/support/ScriptServer.h"

namespace {

// Thread starts and connects are slow under Wine; these only bound a wait that should succeed.
constexpr int32_t kWaitMs = 30000;

const std::u16string kTid = u"UA-123456-7";

std::string U8(std::u16string_view text) { return TextToUtf8(text); }

TCollectorOptions Options(TCollectorMode mode, int32_t delayMs = 0) {
  TCollectorOptions options;
  options.Mode = mode;
  options.DelayMs = delayMs;
  return options;
}

// A client ID as a body carries it: Base64's "+" and "=" escaped, "/" as it is.
std::string CidInBody(const std::string& cid) {
  std::string out;
  for (const char c : cid) {
    if (c == '+') {
      out += "%2B";
    } else if (c == '=') {
      out += "%3D";
    } else {
      out += c;
    }
  }
  return out;
}

std::string Param(const TCollectedHit& hit, const std::string& name) {
  for (const auto& [n, v] : hit.Params) {
    if (n == name) return v;
  }
  return "<none>";
}

class TrackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FCollector = std::make_unique<TCollector>();
    SetCollectURL(FCollector->URL());
  }
  void TearDown() override { CookieManager().Clear(); }

  void StartTracker(const std::u16string& appID = u"80001",
                    const std::u16string& appName = u"Tarvelo Downloader",
                    const std::u16string& appVersion = u"1.0.0.1") {
    GATracker()->Start(kTid, appID, appName, appVersion);
  }

  // Waits for the hit of this run's client with the action, and returns it.
  TCollectedHit HitOf(const std::string& action) {
    const std::string cid = U8(GATracker()->ClientID());
    for (size_t seen = 1;; ++seen) {
      for (const TCollectedHit& hit : FCollector->Hits()) {
        if (Param(hit, "ea") == action && Param(hit, "cid") == cid) return hit;
      }
      if (!FCollector->WaitHits(seen, kWaitMs)) break;
    }
    ADD_FAILURE() << "no hit with ea=" << action;
    return {};
  }

  std::string Common() const {
    return "v=1&tid=" + U8(kTid) + "&cid=" + CidInBody(U8(GATracker()->ClientID())) + "&t=event";
  }

  std::unique_ptr<TCollector> FCollector;
};

TEST(HitEncoding, Values) {
  const struct {
    std::u16string text;
    std::u16string encoded;
  } cases[] = {
      {u"", u""},
      {u"Tarvelo Downloader", u"Tarvelo Downloader"},
      {u"\u00e9", u"%C3%A9"},
      {u"\x7f", u"%7F"},
      {u"~", u"~"},
      // Form syntax and controls are escaped; other printable ASCII, space and "/" included,
      // is not.
      {u"a&b=c+d%e#f/g h", u"a%26b%3Dc%2Bd%25e#f/g h"},
      {u"&tid=UA-1-1", u"%26tid%3DUA-1-1"},
      {u"\r\n\t\x01\x1f", u"%0D%0A%09%01%1F"},
      {std::u16string(u"a\0b", 3), u"a%00b"},
      {u"%41", u"%2541"},
      {u"Ab+/c9==", u"Ab%2B/c9%3D%3D"},
      {u" !\"#$'()*,-./09:;<>?@AZ[\\]^_`az{|}", u" !\"#$'()*,-./09:;<>?@AZ[\\]^_`az{|}"},
      {u"\u0080\u20ac", u"%C2%80%E2%82%AC"},
      {u"\U0001F600", u"%F0%9F%98%80"},
      // Unpaired surrogates, alone, in text, and a pair in the wrong order.
      {u"\xd800", u"%EF%BF%BD"},
      {u"a\xdc00z", u"a%EF%BF%BDz"},
      {u"\xde00\xd83d", u"%EF%BF%BD%EF%BF%BD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(U8(EncodeHitValue(c.text)), U8(c.encoded)) << U8(c.text);
  }
}

TEST(HitEncoding, Bodies) {
  const struct {
    THitParameters list;
    std::u16string body;
  } cases[] = {
      {{u"v=1", u"el=\u00e9", u"ev=0"}, u"v=1&el=%C3%A9&ev=0"},
      // Everything after the first "=" is the value.
      {{u"el=a=b", u"ev=0"}, u"el=a%3Db&ev=0"},
      {{u"el=&tid=UA-1-1", u"ev=0"}, u"el=%26tid%3DUA-1-1&ev=0"},
      // Only the joins become "&": a value's CR LF, CR or LF is escaped, also at the very end,
      // where the trim no longer reaches it.
      {{u"el=one\r\ntwo", u"x=a\rb\nc"}, u"el=one%0D%0Atwo&x=a%0Db%0Ac"},
      {{u"ev=0", u"el=x\r\n"}, u"ev=0&el=x%0D%0A"},
      // An entry without "=" is encoded whole.
      {{u"v=1", u"a&b"}, u"v=1&a%26b"},
      // Trailing blanks survive in the middle, not at the very end.
      {{u"el=x  ", u"av=1.0  "}, u"el=x  &av=1.0"},
      {{u"  ", u"ev=0"}, u"ev=0"},  // the blank entry goes with the trim
      {{}, u""},
  };
  for (const auto& c : cases) EXPECT_EQ(U8(HitBody(c.list)), U8(c.body));
}

TEST_F(TrackerTest, BodiesAsTheCollectorReceivesThem) {
  StartTracker();
  const std::string app = "&aid=80001&an=Tarvelo Downloader&av=1.0.0.1";
  const struct {
    std::u16string action, label;
    int32_t value;
    std::string rest;  // after the common part
  } cases[] = {
      {u"Spaces", u"   ", 0, "&ec=Cat&ea=Spaces&ev=0" + app},
      {u"Around", u"  two words ", 0, "&ec=Cat&ea=Around&el=  two words &ev=0" + app},
      {u"Negative", u"", -42, "&ec=Cat&ea=Negative&ev=-42" + app},
      {u"Escapes", u"\u00e9\x7f~", 0, "&ec=Cat&ea=Escapes&el=%C3%A9%7F~&ev=0" + app},
      {u"Syntax", u"a&b=c", 7, "&ec=Cat&ea=Syntax&el=a%26b%3Dc&ev=7" + app},
      {u"Lines", u"one\r\ntwo\rthree", 0, "&ec=Cat&ea=Lines&el=one%0D%0Atwo%0Dthree&ev=0" + app},
      {u"Surrogate", u"x\xd800", 0, "&ec=Cat&ea=Surrogate&el=x%EF%BF%BD&ev=0" + app},
  };
  for (const auto& c : cases) GATracker()->SendEvent(u"Cat", c.action, c.label, c.value);
  for (const auto& c : cases) {
    EXPECT_EQ(HitOf(U8(c.action)).Body, Common() + c.rest) << U8(c.action);
  }
}

// What the server decodes: a label is one "el" with exactly its bytes, whatever form syntax
// or controls it holds, and the hit keeps its own parameters, each once.
TEST_F(TrackerTest, LabelsArriveAsOneParameterWithTheirBytes) {
  StartTracker();
  const std::u16string labels[] = {
      u"&tid=UA-1-1",
      u"a+b",
      u"50%",
      u"%41",
      u"x=y",
      u"one\r\ntwo",
      u"bell\x07 del\x7f",
      u"all: &tid=UA-1-1&cid=x a+b 50% x=y\r\n\x01 \u00e9 /",
  };
  const std::vector<std::string> names = {"v",  "tid", "cid", "t",  "ec", "ea",
                                          "el", "ev",  "aid", "an", "av"};
  for (size_t i = 0; i < std::size(labels); ++i) {
    GATracker()->SendEvent(u"Cat", IntToText(int32_t(i)) + u"-Label", labels[i], 0);
  }
  // HitOf also finds each hit by its decoded client ID.
  for (size_t i = 0; i < std::size(labels); ++i) {
    const TCollectedHit hit = HitOf(std::to_string(i) + "-Label");
    std::vector<std::string> seen;
    for (const auto& [name, value] : hit.Params) seen.push_back(name);
    EXPECT_EQ(seen, names) << hit.Body;
    EXPECT_EQ(Param(hit, "el"), U8(labels[i])) << hit.Body;
    EXPECT_EQ(Param(hit, "tid"), U8(kTid)) << hit.Body;
  }
}

TEST_F(TrackerTest, ApplicationValuesOnlyWhenNotBlank) {
  // No aid, no av; and the trailing blanks of the last parameter go with the trim.
  StartTracker(u"", u"Name ", u" ");
  GATracker()->SendEvent(u"Cat", u"NoApp", u"", 0);
  EXPECT_EQ(HitOf("NoApp").Body, Common() + "&ec=Cat&ea=NoApp&ev=0&an=Name");

  StartTracker(u" 1 ", u"Name", u"");
  GATracker()->SendEvent(u"Cat", u"NoVersion", u"", 0);
  EXPECT_EQ(HitOf("NoVersion").Body, Common() + "&ec=Cat&ea=NoVersion&ev=0&aid= 1 &an=Name");
}

TEST_F(TrackerTest, RequestHeadOnTheWire) {
  StartTracker();
  GATracker()->SendEvent(u"MainFeature1", u"ClickDownload", u"", 0);
  const TCollectedHit plain = HitOf("ClickDownload");
  const std::string body = Common() +
                           "&ec=MainFeature1&ea=ClickDownload&ev=0&aid=80001"
                           "&an=Tarvelo Downloader&av=1.0.0.1";
  EXPECT_EQ(plain.Body, body);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(FCollector->Port());
  std::vector<std::string> head = {
      host,
      "Accept: */*",
      "Pragma: no-cache",
      "Cache-Control: no-cache",
      "User-Agent: Mozilla/4.0 (compatible; MSIE 6.00)",
      "Connection: Keep-Alive",
      "Accept-Encoding: gzip,deflate",
      "Content-Type:application/x-www-form-urlencoded; charset=UTF-8",
      "Content-Length: " + std::to_string(body.size()),
  };
  EXPECT_EQ(plain.RequestLine, "POST /collect HTTP/1.1");
  EXPECT_EQ(plain.HeadLines, head);

  // A cookie the store holds for the endpoint goes between User-Agent and Connection.
  CookieManager().SetCookie(AsciiToText("127.0.0.1:" + std::to_string(FCollector->Port())),
                            u"_ga=GA1.1; Path=/");
  GATracker()->SendEvent(u"MainFeature1", u"ClickLanch", u"", 0);
  const TCollectedHit withCookie = HitOf("ClickLanch");
  head.insert(head.begin() + 5, "Cookie: _ga=GA1.1");
  head.back() = "Content-Length: " + std::to_string(withCookie.Body.size());
  EXPECT_EQ(withCookie.HeadLines, head);
}

TEST_F(TrackerTest, StartSendsTheSystemEventsThenStart) {
  StartTracker();
  const TCollectedHit os = HitOf("SysOS");
  uint32_t major = 0, minor = 0;
  ASSERT_TRUE(GetOSVersion(major, minor));
  EXPECT_EQ(Param(os, "el"), std::to_string(major) + "." + std::to_string(minor));
  EXPECT_EQ(Param(os, "ec"), "PC");
  const struct {
    const char* action;
    std::u16string label;
  } names[] = {{"SysLanguage", SystemLanguageName()}, {"SysCountry", SystemCountryName()}};
  for (const auto& n : names) {
    const TCollectedHit hit = HitOf(n.action);
    EXPECT_EQ(Param(hit, "ec"), "PC");
    EXPECT_EQ(Param(hit, "el"), n.label.empty() ? "<none>" : U8(n.label)) << n.action;
  }
  const TCollectedHit start = HitOf("Start");
  EXPECT_EQ(start.Body, Common() +
                            "&ec=User_State&ea=Start&ev=0&aid=80001"
                            "&an=Tarvelo Downloader&av=1.0.0.1");
}

TEST_F(TrackerTest, RejectedCallsStoreAndSendNothing) {
  StartTracker();
  ASSERT_TRUE(FCollector->WaitHits(4, kWaitMs));
  const std::u16string cid = GATracker()->ClientID();

  const struct {
    std::u16string tid, name;
    const char* message;
  } starts[] = {
      {u"   ", u"Name", "Invalid tracking ID"},
      {u"", u"", "Invalid tracking ID"},  // the tracking ID is looked at first
      {u"\t\r\n", u"Name", "Invalid tracking ID"},
      {u"UA-1-1", u"  ", "Invalid app name"},
  };
  for (const auto& s : starts) {
    try {
      GATracker()->Start(s.tid, u"1", s.name, u"2");
      ADD_FAILURE() << "accepted: " << s.message;
    } catch (const Exception& e) {
      EXPECT_EQ(U8(e.Message), s.message);
    }
  }
  const struct {
    std::u16string category, action;
    const char* message;
  } events[] = {
      {u"", u"Action", "Invalid Category"},
      {u" ", u" ", "Invalid Category"},
      {u"Cat", u"\t", "Invalid Action"},
  };
  for (const auto& e : events) {
    try {
      GATracker()->SendEvent(e.category, e.action, u"label", 0);
      ADD_FAILURE() << "accepted: " << e.message;
    } catch (const Exception& x) {
      EXPECT_EQ(U8(x.Message), e.message);
    }
  }
  EXPECT_EQ(GATracker()->ClientID(), cid);
  GATracker()->SendEvent(u"Cat", u"Marker", u"", 0);
  EXPECT_EQ(Param(HitOf("Marker"), "tid"), U8(kTid));
  // A rejected call would have started its thread before the marker's.
  EXPECT_FALSE(FCollector->WaitHits(6, 1000));
}

TEST_F(TrackerTest, EachStartMakesANewClientID) {
  std::set<std::u16string> seen;
  for (int run = 0; run < 3; ++run) {
    StartTracker();
    const std::u16string cid = GATracker()->ClientID();
    ASSERT_EQ(cid.size(), 44u);
    EXPECT_EQ(cid.back(), u'=');
    EXPECT_NE(cid[42], u'=');
    seen.insert(cid);
  }
  EXPECT_EQ(seen.size(), 3u);
  // All four start-up hits of the last run carry its ID (HitOf finds them by the decoded ID),
  // with the Base64 padding escaped in the body.
  const std::string cid = U8(GATracker()->ClientID());
  for (const char* action : {"SysOS", "SysLanguage", "SysCountry", "Start"}) {
    EXPECT_NE(HitOf(action).Body.find("&cid=" + CidInBody(cid) + "&"), std::string::npos) << action;
  }
}

TEST(ClientID, IsTheBase64OfThirtyTwoHexDigits) {
  const std::u16string cid = NewClientID();
  // The layout on a known text, then a real ID decodes to 32 upper-case hex digits.
  EXPECT_EQ(U8(Base64Encode(u"00112233445566778899AABBCCDDEEFF", false)),
            "MDAxMTIyMzM0NDU1NjY3Nzg4OTlBQUJCQ0NEREVFRkY=");
  static const std::string kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string decoded;
  uint32_t bits = 0;
  int count = 0;
  for (const char16_t c : cid) {
    if (c == u'=') break;
    const size_t v = kAlphabet.find(char(c));
    ASSERT_NE(v, std::string::npos);
    bits = (bits << 6) | uint32_t(v);
    count += 6;
    if (count >= 8) {
      count -= 8;
      decoded += char((bits >> count) & 0xFF);
    }
  }
  ASSERT_EQ(decoded.size(), 32u);
  EXPECT_EQ(decoded.find_first_not_of("0123456789ABCDEF"), std::string::npos) << decoded;
}

TEST_F(TrackerTest, ManyHitsAtOnceAllArrive) {
  StartTracker();
  constexpr int kHits = 500;
  for (int i = 0; i < kHits; ++i) {
    GATracker()->SendEvent(u"Load", u"Hit", IntToText(i), i);
  }
  ASSERT_TRUE(FCollector->WaitHits(kHits + 4, 120000));
  std::vector<int> labels;
  for (const TCollectedHit& hit : FCollector->Hits()) {
    if (Param(hit, "ea") != "Hit") continue;
    labels.push_back(std::stoi(Param(hit, "el")));
    EXPECT_EQ(Param(hit, "el"), Param(hit, "ev"));
  }
  std::sort(labels.begin(), labels.end());
  ASSERT_EQ(labels.size(), size_t(kHits));
  for (int i = 0; i < kHits; ++i) EXPECT_EQ(labels[i], i);
}

// Endpoints that fail: SendEvent returns, raises nothing, and the next hit to a working
// endpoint still arrives.
TEST_F(TrackerTest, FailingEndpointsGoUnnoticed) {
  StartTracker();
  ASSERT_TRUE(FCollector->WaitHits(4, kWaitMs));

  SetCollectURL(AsciiToText("http://127.0.0.1:" + std::to_string(ClosedPort()) + "/collect"));
  for (int i = 0; i < 5; ++i) GATracker()->SendEvent(u"Cat", u"Unreachable", u"", 0);

  TCollector refusing(Options(TCollectorMode::Refuse));
  SetCollectURL(refusing.URL());
  GATracker()->SendEvent(u"Cat", u"Refused", u"", 0);
  ASSERT_TRUE(refusing.WaitHits(1, kWaitMs));
  EXPECT_EQ(Param(refusing.Hits()[0], "ea"), "Refused");

  TCollector closing(Options(TCollectorMode::Close));
  SetCollectURL(closing.URL());
  GATracker()->SendEvent(u"Cat", u"Closed", u"", 0);

  // An endpoint that takes the hit and never answers: the hit is there, unanswered, so the
  // call that sent it cannot have waited for the answer.
  TCollector silent(Options(TCollectorMode::Slow, 600000));
  SetCollectURL(silent.URL());
  GATracker()->SendEvent(u"Cat", u"Unanswered", u"", 0);
  ASSERT_TRUE(silent.WaitHits(1, kWaitMs));
  EXPECT_EQ(silent.Hits()[0].Status, 0);

  SetCollectURL(FCollector->URL());
  GATracker()->SendEvent(u"Cat", u"StillWorks", u"", 0);
  EXPECT_EQ(Param(HitOf("StillWorks"), "tid"), U8(kTid));
  for (int i = 0; i < 100 && closing.Accepted() == 0; ++i) closing.WaitHits(1, 100);
  EXPECT_GE(closing.Accepted(), 1);
  EXPECT_TRUE(closing.Hits().empty());
  for (const TCollectedHit& hit : FCollector->Hits()) {
    EXPECT_NE(Param(hit, "ea"), "Unreachable");
  }
}

}  // namespace

// Runs in a process of its own: the tracker has never been started there.
TEST(BeforeStart, HitHasEmptyIdentity) {
  TCollector collector;
  SetCollectURL(collector.URL());
  GATracker()->SendEvent(u"Cat", u"Early", u"", 0);
  ASSERT_TRUE(collector.WaitHits(1, kWaitMs));
  EXPECT_EQ(collector.Hits()[0].Body, "v=1&tid=&cid=&t=event&ec=Cat&ea=Early&ev=0");
}

// Runs in a process of its own: the tracker ends there, for good.
TEST(AfterFree, OneStopThenNoHitFromAnyThread) {
  TCollector collector;
  SetCollectURL(collector.URL());
  GATracker()->Start(kTid, u"80001", u"Tarvelo Downloader", u"1.0.0.1");
  ASSERT_TRUE(collector.WaitHits(4, kWaitMs));
  const std::string cid = U8(GATracker()->ClientID());
  TGATracker* const tracker = GATracker();

  // A second thread keeps sending while the main thread ends the tracker. Each call notes
  // whether the end had already returned when the call began: such a call must make no hit.
  enum { kBefore, kEnding, kEnded };
  std::atomic<int> phase{kBefore};
  std::atomic<bool> stop{false};
  std::atomic<int> sent{0};
  std::vector<int> beganAfter;
  std::thread sender([&] {
    for (int i = 0; !stop && i < 100000; ++i) {
      const bool after = phase == kEnded;
      GATracker()->SendEvent(u"Cat", u"Race", IntToText(i), 0);
      if (after) beganAfter.push_back(i);
      ++sent;
      if (after && beganAfter.size() >= 20) break;
    }
  });
  while (sent < 20) std::this_thread::yield();
  phase = kEnding;
  FreeGATracker();
  phase = kEnded;
  FreeGATracker();
  sender.join();
  ASSERT_GE(beganAfter.size(), 1u);

  // The same object as before, which now stores and sends nothing.
  EXPECT_EQ(GATracker(), tracker);
  tracker->SendEvent(u"Cat", u"After", u"", 0);
  GATracker()->Start(u"UA-9-9", u"1", u"Again", u"2");
  EXPECT_EQ(U8(GATracker()->ClientID()), cid);

  // The stop, then a second more for hits still on their way.
  size_t expected = 0;
  for (;;) {
    const std::vector<TCollectedHit> hits = collector.Hits();
    const bool haveStop = std::any_of(
        hits.begin(), hits.end(), [](const TCollectedHit& h) { return Param(h, "ea") == "Stop"; });
    if (haveStop) {
      expected = hits.size();
      break;
    }
    if (!collector.WaitHits(hits.size() + 1, kWaitMs)) break;
  }
  ASSERT_GT(expected, 0u) << "no stop hit";
  collector.WaitHits(expected + 1, 1000);
  int stops = 0;
  for (const TCollectedHit& hit : collector.Hits()) {
    const std::string action = Param(hit, "ea");
    stops += action == "Stop";
    EXPECT_NE(action, "After");
    EXPECT_NE(Param(hit, "tid"), "UA-9-9");
    if (action != "Race") continue;
    const int label = std::stoi(Param(hit, "el"));
    EXPECT_EQ(std::count(beganAfter.begin(), beganAfter.end(), label), 0)
        << "hit " << label << " began after the tracker had ended";
  }
  EXPECT_EQ(stops, 1);
}
