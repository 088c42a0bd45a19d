/*
 * Builds chains of errors and writes them out as text. Wrap puts a new node over its cause, and
 * Text and TerminalText go from the outermost message inwards, joining with ": ". PathError
 * attaches the errno value as a typed detail, which IsNotExist then finds at any depth.
 */
#include "platform/errors/errors.h"

#include <cerrno>
#include <cstring>

#include "platform/text/utf8.h"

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

Error KeepLines(Error err) {
  err.own_lines_ = true;
  return err;
}

Error NewLines(std::string message) { return KeepLines(New(std::move(message))); }

std::string EscapedLine(std::string_view outside) { return text::TerminalSafe(outside, text::Controls::kEscape); }

std::string TerminalText(const Error& err, text::Controls controls) {
  std::string out;
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (e != &err) {
      out += ": ";
    }
    std::string_view rest = e->Message();
    // The flag is read for each node, so a message may keep its line breaks while its cause
    // doesn't.
    if (!e->OwnLines()) {
      out += text::TerminalSafe(rest, controls);
      continue;
    }
    // The program's own line breaks stay; each line between them is made safe.
    for (std::size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
      out += text::TerminalSafe(rest.substr(0, nl), controls);
      out += '\n';
    }
    // Adds what follows the last line break, or the whole message if it has none.
    out += text::TerminalSafe(rest, controls);
  }
  return out;
}

Error Wrap(Error cause, std::string message) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

std::string ErrnoText(int code) {
  char buf[256];
  // strerror_r of glibc (GNU form) may return a static string instead of filling buf.
  std::string reason = ::strerror_r(code, buf, sizeof buf);
  // Lowers a leading capital unless another follows: "No such file" becomes "no such file", while
  // a word such as "RPC" stays.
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
