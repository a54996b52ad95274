#pragma once
// Objects that copy their content into one another by Assign rather than by C++ copies: each
// class knows the sources it can take (Assign) and the targets it can fill (AssignTo).
#include <string>

#include "platform/os/Exception.h"
#include "platform/os/Object.h"

// An Assign between two classes that know nothing of each other.
class EAssignError : public Exception {
 public:
  using Exception::Exception;
};

class TPersistent : public TObject {
 public:
  TPersistent() = default;
  TPersistent(const TPersistent&) = delete;
  TPersistent& operator=(const TPersistent&) = delete;

  virtual std::u16string ClassName() const = 0;

  // Makes this object a copy of Source. The base asks Source to fill this object through its
  // AssignTo, and refuses none.
  virtual void Assign(TPersistent* Source);
  // Fills Dest from this object. The base refuses: "Cannot assign a TX to a TY".
  virtual void AssignTo(TPersistent* Dest);
};
