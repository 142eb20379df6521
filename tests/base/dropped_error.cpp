// Compiled, never run, by the ErrorTypes tests: a call whose Result or Status is
// dropped must not compile, and the same calls with their outcome used must.
#include "base/error.h"

namespace veltrane::base {

Status Save() {
  return Fail("disk full");
}
Result<int> Count() {
  return 3;
}

int Use() {
#if defined(DROP_STATUS)
  Save();
#elif defined(DROP_RESULT)
  Count();
#else
  if (auto st = Save(); !st) return st.error().Is(ErrorKind::kOther) ? 1 : 2;
  (void)Save();  // a deliberate discard says so
  auto n = Count();
  if (!n) return 0;
  return *n;
#endif
  return 0;
}

}  // namespace veltrane::base
