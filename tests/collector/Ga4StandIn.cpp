/*
 * Runs a small HTTP server on loopback that takes event uploads and records what came in. One
 * thread polls the listening socket and starts a thread for each connection it serves, which cuts
 * requests out of the byte stream, has each checked, and answers before reading the next. The
 * check parses the body into a JSON tree, walks it and hands back either events or the first
 * problem found. Events and problems sit behind one mutex, while the counters, the mode and the
 * stop flag are atomics that the test's thread may touch at any moment.
 */
#include "tests/collector/Ga4StandIn.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>

#include "platform/os/Exception.h"
#include "platform/os/Text.h"

namespace {

using Clock = std::chrono::steady_clock;

// Just enough JSON for the requests: objects, arrays, strings, numbers, literals.
struct TJson {
  enum Kind { Null, Bool, Number, String, Array, Object } Type = Null;
  // For a literal this holds its spelling, which is what tells true from false, as both have the
  // type Bool.
  std::string Text;  // a string's text (UTF-8), a number's digits
  std::vector<TJson> Items;
  std::vector<std::pair<std::string, TJson>> Members;

  // Gives the first member of that name when there are duplicates. A value that isn't an object
  // has no members and gives null, so callers may ask without testing the type first. The pointer
  // lives only as long as this value stays unchanged.
  const TJson* Member(std::string_view name) const {
    for (const auto& [n, v] : Members) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

class TJsonParser {
 public:
  // Keeps a view, not a copy, so the text must outlive the parser; the tree it returns owns its
  // strings.
  explicit TJsonParser(std::string_view text) : FText(text) {}

  std::optional<TJson> Document() {
    std::optional<TJson> v = Value(0);
    Blank();
    // Anything but blanks after the value makes the whole document invalid, so `{} x` fails.
    if (!v || FAt != FText.size()) return std::nullopt;
    return v;
  }

 private:
  void Blank() {
    while (FAt < FText.size() &&
           (FText[FAt] == ' ' || FText[FAt] == '\n' || FText[FAt] == '\r' || FText[FAt] == '\t')) {
      ++FAt;
    }
  }
  bool Take(char c) {
    Blank();
    if (FAt < FText.size() && FText[FAt] == c) {
      ++FAt;
      return true;
    }
    return false;
  }
  std::optional<std::string> StringBody() {
    std::u16string out;
    while (FAt < FText.size()) {
      const char c = FText[FAt++];
      if (c == '"') return TextToUtf8(out);
      if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
      if (c != '\\') {
        out += char16_t(static_cast<unsigned char>(c));  // the forwarder sends ASCII only
        continue;
      }
      if (FAt >= FText.size()) return std::nullopt;
      const char e = FText[FAt++];
      if (e == 'u') {
        if (FAt + 4 > FText.size()) return std::nullopt;
        int code = 0;
        for (int i = 0; i < 4; ++i) {
          const int d = HexDigitValue(FText[FAt++]);
          if (d < 0) return std::nullopt;
          code = code * 16 + d;
        }
        out += char16_t(code);
      } else {
        // The two strings run in parallel: the escape letter n is at index 5 of the first, and
        // index 5 of the second is the line feed.
        const std::string_view from = "\"\\/bfnrt", to = "\"\\/\b\f\n\r\t";
        const size_t k = from.find(e);
        if (k == std::string_view::npos) return std::nullopt;
        out += char16_t(to[k]);
      }
    }
    // The text ended before a closing quote.
    return std::nullopt;
  }
  std::optional<TJson> Value(int depth) {
    // Bounds the recursion, so deeply nested input fails instead of exhausting the stack. The
    // outermost value has depth 0, so 21 levels pass.
    if (depth > 20) return std::nullopt;
    Blank();
    if (FAt >= FText.size()) return std::nullopt;
    TJson v;
    const char c = FText[FAt];
    if (c == '"') {
      ++FAt;
      std::optional<std::string> s = StringBody();
      if (!s) return std::nullopt;
      v.Type = TJson::String;
      v.Text = *s;
    } else if (c == '{') {
      ++FAt;
      v.Type = TJson::Object;
      if (Take('}')) return v;
      do {
        // After a comma another member must follow, so `{"a":1,}` fails here.
        if (!Take('"')) return std::nullopt;
        std::optional<std::string> name = StringBody();
        if (!name || !Take(':')) return std::nullopt;
        std::optional<TJson> member = Value(depth + 1);
        if (!member) return std::nullopt;
        v.Members.emplace_back(*name, std::move(*member));
      } while (Take(','));
      if (!Take('}')) return std::nullopt;
    } else if (c == '[') {
      ++FAt;
      v.Type = TJson::Array;
      if (Take(']')) return v;
      do {
        std::optional<TJson> item = Value(depth + 1);
        if (!item) return std::nullopt;
        v.Items.push_back(std::move(*item));
      } while (Take(','));
      if (!Take(']')) return std::nullopt;
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      v.Type = TJson::Number;
      while (FAt < FText.size() &&
             std::string_view("-+.eE0123456789").find(FText[FAt]) != std::string_view::npos) {
        // The number stays as spelled; whoever needs its value converts it.
        v.Text += FText[FAt++];
      }
    } else {
      for (const char* literal : {"true", "false", "null"}) {
        // Only the prefix is compared. In `truex` the literal is taken and the x left over then
        // fails in the caller, which expects a comma, a bracket or the end.
        if (FText.substr(FAt, strlen(literal)) == literal) {
          FAt += strlen(literal);
          v.Type = literal[0] == 'n' ? TJson::Null : TJson::Bool;
          v.Text = literal;
          return v;
        }
      }
      return std::nullopt;
    }
    return v;
  }

  std::string_view FText;
  size_t FAt = 0;
};

// GA4's rules for an event name: letters, digits and underscores, a letter first, at most 40.
bool ValidName(const std::string& name) {
  // Tested first because the next check reads name[0]. Parameter names go through this function as
  // well.
  if (name.empty() || name.size() > 40) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(name[0])) return false;
  for (const char c : name) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// Returns the decoded value of the first parameter with this name. A missing parameter and an
// empty one both give an empty string.
std::string QueryValue(const std::string& target, const std::string& name) {
  const size_t q = target.find('?');
  if (q == std::string::npos) return {};
  std::string_view query = std::string_view(target).substr(q + 1);
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    // The equals sign is part of the comparison, so a longer name that merely starts with this one
    // doesn't match.
    if (piece.substr(0, name.size() + 1) == name + "=") {
      std::string value;
      const std::string_view raw = piece.substr(name.size() + 1);
      for (size_t i = 0; i < raw.size(); ++i) {
        // An escape needs two hex digits after the percent sign: %41 gives 4 * 16 + 1 = 65, the
        // letter A. An incomplete or malformed one is kept as it stands.
        if (raw[i] == '%' && i + 2 < raw.size() && HexDigitValue(raw[i + 1]) >= 0 &&
            HexDigitValue(raw[i + 2]) >= 0) {
          value += char(HexDigitValue(raw[i + 1]) * 16 + HexDigitValue(raw[i + 2]));
          i += 2;
        } else {
          value += raw[i];
        }
      }
      return value;
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return {};
}

}  // namespace

TGa4StandIn::TGa4StandIn(std::string measurementId, std::string apiSecret, uint16_t port)
    : FMeasurementId(std::move(measurementId)), FApiSecret(std::move(apiSecret)) {
  FListener = SocketCreateTcp();
  SocketSetReuseAddress(FListener);
  TSocketAddress at{kLoopbackAddress, port};
  // The last address call overwrites the requested port with the bound one, which is how port 0
  // becomes a real port number.
  if (FListener == kInvalidSocket || SocketBind(FListener, at) != 0 ||
      SocketListen(FListener, 64) != 0 || SocketLocalAddress(FListener, at) != 0 ||
      SocketSetNonBlocking(FListener, true) != 0) {
    if (FListener != kInvalidSocket) SocketClose(FListener);
    throw Exception(u"stand-in: cannot listen");
  }
  FPort = at.Port;
  // Started last, since the thread uses the listening socket at once and a throw above must not
  // leave a thread running.
  FListenThread = std::thread([this] { Listen(); });
}

TGa4StandIn::~TGa4StandIn() {
  FStop = true;
  // The listening thread must end first: it alone adds to FConnections, so after this join the
  // list can be walked without a lock. The waits time out every 20 ms to look at FStop, which
  // bounds how long the joins take.
  FListenThread.join();
  for (std::thread& t : FConnections) t.join();
  SocketClose(FListener);
}

std::string TGa4StandIn::Endpoint() const {
  return "http://127.0.0.1:" + std::to_string(FPort) + "/mp/collect";
}

// Returns a copy made under the lock, so the caller can walk it while connections go on adding
// events.
std::vector<TStandInEvent> TGa4StandIn::Events() {
  std::lock_guard<std::mutex> lock(FLock);
  return FEvents;
}

std::vector<std::string> TGa4StandIn::Problems() {
  std::lock_guard<std::mutex> lock(FLock);
  return FProblems;
}

void TGa4StandIn::Listen() {
  while (!FStop) {
    bool readable = false;
    if (SocketSelect(FListener, &readable, nullptr, nullptr, 20) <= 0 || !readable) continue;
    const TSocket peer = SocketAccept(FListener);
    if (peer == kInvalidSocket) continue;
    ++FAccepted;
    // Refusal is decided once, at accept. Connections opened earlier stay open when the mode
    // changes to Refuse.
    if (FMode == TStandInMode::Refuse) {
      SocketClose(peer);
      continue;
    }
    FConnections.emplace_back([this, peer] {
      // An exception leaving a thread's function would end the process. A Content-Length that
      // isn't a number, for example, makes std::stoul throw; the connection is then closed without
      // an answer.
      try {
        Serve(peer);
      } catch (const std::exception&) {
      }
      SocketClose(peer);
    });
  }
}

void TGa4StandIn::Serve(TSocket peer) {
  // Bytes received and not yet used. It outlives each request, so the start of a following one
  // that arrived early isn't lost.
  std::string in;
  auto readMore = [&] {
    while (!FStop) {
      bool readable = false;
      if (SocketSelect(peer, &readable, nullptr, nullptr, 20) < 0) return false;
      if (!readable) continue;
      char buf[8192];
      const int n = SocketRecv(peer, buf, sizeof buf, 0);
      if (n <= 0) return false;
      in.append(buf, size_t(n));
      return true;
    }
    return false;
  };
  auto send = [&](const std::string& text) {
    return SocketSend(peer, text.data(), int(text.size())) == int(text.size());
  };
  for (;;) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      if (in.size() > 65536 || !readMore()) return;
    }
    // Keeps the line end of the last header, so every header line is closed by one and the loop
    // below can cut them all alike.
    const std::string head = in.substr(0, end + 2);
    size_t length = 0;
    std::string contentType;
    // Here at is the line end before the header being read; the loop stops when nothing follows
    // it.
    for (size_t at = head.find("\r\n"); at != std::string::npos && at + 2 < head.size();
         at = head.find("\r\n", at + 2)) {
      const std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      if (SameTextAscii(line.substr(0, 15), "Content-Length:"))
        length = std::stoul(line.substr(15));
      if (SameTextAscii(line.substr(0, 13), "Content-Type:")) contentType = line.substr(13);
    }
    while (in.size() < end + 4 + length) {
      if (!readMore()) return;
    }
    const std::string body = in.substr(end + 4, length);
    in.erase(0, end + 4 + length);
    const std::string requestLine = head.substr(0, head.find("\r\n"));
    const size_t sp1 = requestLine.find(' '), sp2 = requestLine.rfind(' ');
    const std::string target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    // Counted once the body is complete and before the mode is looked at, so failed and stalled
    // requests count too.
    ++FRequests;
    const TStandInMode mode = FMode;
    if (mode == TStandInMode::Stall) {
      while (!FStop && readMore()) {
      }
      return;
    }
    if (mode == TStandInMode::Fail) {
      // The zero length tells the client that the answer is complete, so the connection can carry
      // its next request.
      if (!send("HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n")) return;
      continue;
    }
    std::vector<TStandInEvent> events;
    const std::string problem = Check(target, contentType, body, events);
    // Taken after the check, which touches no shared lists. The record is made before the answer
    // goes out, so a client that has its 204 will find its events in Events().
    std::lock_guard<std::mutex> lock(FLock);
    if (problem.empty()) {
      // Events are kept only when the whole request passed; those gathered before a bad one are
      // dropped with it.
      FEvents.insert(FEvents.end(), events.begin(), events.end());
      if (!send("HTTP/1.1 204 No Content\r\n\r\n")) return;
    } else {
      ++FRejected;
      FProblems.push_back(problem);
      const std::string text = "{\"validationMessages\":[\"" + problem + "\"]}";
      if (!send("HTTP/1.1 400 Bad Request\r\nContent-Length: " + std::to_string(text.size()) +
                "\r\n\r\n" + text)) {
        return;
      }
    }
  }
}

std::string TGa4StandIn::Check(const std::string& target, const std::string& contentType,
                               const std::string& body, std::vector<TStandInEvent>& events) {
  if (target.rfind("/mp/collect?", 0) != 0) return "wrong path " + target;
  // The media type, without parameters (a charset may follow).
  const std::string_view media =
      Trim(std::string_view(contentType).substr(0, contentType.find(';')));
  if (!SameTextAscii(media, "application/json")) return "Content-Type " + contentType;
  if (QueryValue(target, "measurement_id") != FMeasurementId) return "wrong measurement_id";
  if (QueryValue(target, "api_secret") != FApiSecret) return "wrong api_secret";
  const std::optional<TJson> doc = TJsonParser(body).Document();
  if (!doc || doc->Type != TJson::Object) return "not a JSON object";
  const TJson* client = doc->Member("client_id");
  if (!client || client->Type != TJson::String || client->Text.empty()) return "no client_id";
  const TJson* list = doc->Member("events");
  if (!list || list->Type != TJson::Array || list->Items.empty()) return "no events";
  if (list->Items.size() > 25) return "more than 25 events";
  // The request's own stamp is only checked for its type; it isn't copied to the events, whose
  // TimestampMicros stays 0 unless they carry one themselves.
  const TJson* stamp = doc->Member("timestamp_micros");
  if (stamp && stamp->Type != TJson::Number) return "timestamp_micros not a number";
  for (const TJson& e : list->Items) {
    const TJson* name = e.Member("name");
    if (!name || name->Type != TJson::String || !ValidName(name->Text)) {
      return "invalid event name " + (name ? name->Text : std::string());
    }
    TStandInEvent event;
    event.ClientId = client->Text;
    event.Name = name->Text;
    if (const TJson* t = e.Member("timestamp_micros")) {
      if (t->Type != TJson::Number) return "event timestamp_micros not a number";
      event.TimestampMicros = std::stoll(t->Text);
    }
    if (const TJson* params = e.Member("params")) {
      if (params->Type != TJson::Object) return "params not an object";
      if (params->Members.size() > 25) return "more than 25 parameters";
      for (const auto& [n, v] : params->Members) {
        if (!ValidName(n)) return "invalid parameter name " + n;
        if (v.Type != TJson::String && v.Type != TJson::Number) return "parameter " + n;
        // The length is measured after conversion from UTF-8, so 100 letters é pass although they
        // take 200 bytes.
        if (v.Type == TJson::String && Utf8ToText(v.Text).size() > 100) {
          return "parameter " + n + " longer than 100";
        }
        event.Params.emplace_back(n, v.Text);
      }
    }
    events.push_back(std::move(event));
  }
  return {};
}
