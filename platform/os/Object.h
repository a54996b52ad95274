#pragma once
// The plain root of the component classes, and the notify event: a callable that is given
// the sender. An empty event is skipped.
#include <functional>

class TObject {
 public:
  virtual ~TObject() = default;
};

using TNotifyEvent = std::function<void(TObject* Sender)>;
