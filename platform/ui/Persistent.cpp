/*
 * Copying starts at the target, which asks the source to fill it; if neither class overrides its
 * part, EAssignError results.
 */
#include "platform/ui/Persistent.h"

void TPersistent::Assign(TPersistent* Source) {
  if (!Source) throw EAssignError(u"Cannot assign a nil to a " + ClassName());
  Source->AssignTo(this);
}

void TPersistent::AssignTo(TPersistent* Dest) {
  // A null Dest is tolerated here, to name it in the message.
  const std::u16string target = Dest ? Dest->ClassName() : u"nil";
  throw EAssignError(u"Cannot assign a " + ClassName() + u" to a " + target);
}
