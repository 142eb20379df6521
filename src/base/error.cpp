#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace veltrane::base {

Error Error::FromErrno(std::string_view what, int err) {
  ErrorKind kind = ErrorKind::kOther;
  switch (err) {
    case ENOENT:
      kind = ErrorKind::kNotFound;
      break;
    case EEXIST:
      kind = ErrorKind::kExists;
      break;
    case EXDEV:
      kind = ErrorKind::kCrossDevice;
      break;
    default:
      break;
  }
  std::string text(what);
  text += ": ";
  text += std::strerror(err);
  return Error(std::move(text), kind, err);
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

Error Error::Wrap(std::string_view context) const {
  Error out;
  out.text_ = std::string(context) + ": " + text_;
  out.kind_ = kind_;
  out.errno_ = errno_;
  out.cause_ = std::make_shared<const Error>(*this);
  return out;
}

}  // namespace veltrane::base
