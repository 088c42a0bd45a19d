/*
 * Builds error values that can carry a cause and renders the whole chain as one line, outermost
 * message first: wrapping "b" with the message "a" reads "a: b".
 */
#include "internal/errors/errors.h"

#include <cerrno>
#include <cstring>

namespace quorvane::errors {

std::string Error::Text() const {
  if (cause_ == nullptr) {
    return message_;
  }
  std::string out = message_;
  out += ": ";
  out += cause_->Text();
  return out;
}

Error New(std::string message) { return Error(std::move(message)); }

Error Wrap(Error cause, std::string message) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string ErrnoText(int code) {
  char buf[256];
  // strerror_r of glibc (GNU form) may return a static string instead of filling buf.
  std::string reason = ::strerror_r(code, buf, sizeof buf);
  // Lowers a leading capital so that the reason reads on inside a longer message, "No such file"
  // becoming "no such file"; two capitals in a row are left as an acronym.
  if (!reason.empty() && reason[0] >= 'A' && reason[0] <= 'Z' &&
      !(reason.size() > 1 && reason[1] >= 'A' && reason[1] <= 'Z')) {
    reason[0] = static_cast<char>(reason[0] - 'A' + 'a');
  }
  return reason;
}

Error PathError(std::string_view op, std::string_view path, int code) {
  return Typed(SystemError{code}, text::Sprintf("%s %s: %s", op, path, ErrnoText(code)));
}

bool IsNotExist(const Error& err) {
  const SystemError* sys = Find<SystemError>(err);
  return sys != nullptr && sys->code == ENOENT;
}

}  // namespace quorvane::errors
