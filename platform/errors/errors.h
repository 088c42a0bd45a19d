// The system's one error value: a message with an optional cause, carried in std::expected.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <typeinfo>
#include <utility>

#include "platform/text/format.h"
#include "platform/text/utf8.h"

namespace quorvane::errors {

class Error {
 public:
  // Message is what failed: lower case, no closing full stop.
  const std::string& Message() const { return message_; }
  // Text is the message alone, or the message, ": " and the cause's text.
  std::string Text() const;
  // Cause is the wrapped failure, or null.
  const Error* Cause() const { return cause_.get(); }
  // OwnLines tells that the program broke this message into lines itself (a failure and the explanation
  // under it), every outside value in it escaped where it was composed (EscapedLine), so a terminal shows
  // its line breaks. Any other message is shown on one line, since a line break in it came from a name.
  bool OwnLines() const { return own_lines_; }

  // Detail gives the typed value this node carries when it is a T, else null.
  template <class T>
  const T* Detail() const {
    if (detail_ == nullptr || *detail_type_ != typeid(T)) {
      return nullptr;
    }
    return static_cast<const T*>(detail_.get());
  }

 private:
  friend Error New(std::string message);
  friend Error Wrap(Error cause, std::string message);
  friend Error KeepLines(Error err);
  template <class T>
  friend Error Typed(T detail, std::string message);
  template <class T>
  friend Error TypedWrap(T detail, Error cause, std::string message);

  explicit Error(std::string message) : message_(std::move(message)) {}

  std::string message_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const void> detail_;
  const std::type_info* detail_type_ = nullptr;
  bool own_lines_ = false;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// New makes an error without cause.
Error New(std::string message);
// Newf formats the message with text::Sprintf.
template <class... Args>
Error Newf(std::string_view format, const Args&... args) {
  return New(text::Sprintf(format, args...));
}
// KeepLines marks the message of `err` (not its cause's) as broken into lines by the program (OwnLines).
Error KeepLines(Error err);
// NewLines makes an error of several lines (OwnLines).
Error NewLines(std::string message);
template <class... Args>
std::unexpected<Error> FailLinesf(std::string_view format, const Args&... args) {
  return std::unexpected(NewLines(text::Sprintf(format, args...)));
}
// EscapedLine is an outside value as an error of several lines carries it: its controls written escaped.
std::string EscapedLine(std::string_view outside);
// TerminalText is the error's text as a terminal may show it: every control made safe as `controls` says
// (escaped unless told otherwise), but for the line breaks of the messages the program broke into lines
// itself (OwnLines).
std::string TerminalText(const Error& err, text::Controls controls = text::Controls::kEscape);
// Wrap makes an error whose cause is `cause`; its text is "message: cause".
Error Wrap(Error cause, std::string message);
template <class... Args>
Error Wrapf(Error cause, std::string_view format, const Args&... args) {
  return Wrap(std::move(cause), text::Sprintf(format, args...));
}

// Typed makes an error that carries `detail`, found again with Find<T> anywhere in a chain.
template <class T>
Error Typed(T detail, std::string message) {
  Error e(std::move(message));
  e.detail_ = std::make_shared<const T>(std::move(detail));
  e.detail_type_ = &typeid(T);
  return e;
}
template <class T>
Error TypedWrap(T detail, Error cause, std::string message) {
  Error e = Typed(std::move(detail), std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

// Find walks the error and its causes and gives the first detail of type T, or null.
template <class T>
const T* Find(const Error& err) {
  for (const Error* e = &err; e != nullptr; e = e->Cause()) {
    if (const T* d = e->Detail<T>()) {
      return d;
    }
  }
  return nullptr;
}

// SystemError is the detail of a failed system call: the errno value.
struct SystemError {
  int code = 0;
};
// PathError gives "op path: reason" for a failed call on a file, with the errno as detail.
Error PathError(std::string_view op, std::string_view path, int code);
// ErrnoText is the lower-case reason for an errno value ("no such file or directory").
std::string ErrnoText(int code);
// IsNotExist tells whether the chain holds a system error for a missing file.
bool IsNotExist(const Error& err);

// Fail wraps an error value for returning from a function that gives std::expected.
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }
inline std::unexpected<Error> Fail(std::string message) { return std::unexpected(New(std::move(message))); }
template <class... Args>
std::unexpected<Error> Failf(std::string_view format, const Args&... args) {
  return std::unexpected(Newf(format, args...));
}
inline std::unexpected<Error> FailWrap(Error cause, std::string message) {
  return std::unexpected(Wrap(std::move(cause), std::move(message)));
}

}  // namespace quorvane::errors
