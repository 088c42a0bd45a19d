// The writers of the menu's operations. DevNull takes the installer's progress, which the menu never shows.
// MenuSink is where the operations that the menu shares with the command line write while the menu occupies the
// terminal: two streams, progress and warnings, that keep their lines in the order written (so that each
// warning stays under the line it belongs to) and remember which of them said what.
#pragma once

#include <ostream>
#include <streambuf>
#include <string>

#include "internal/console/progress.h"

namespace quorvane::setupcli {

// DevNull takes the installer's progress, which the menu never shows.
using DevNull = console::DiscardingStream;

class MenuSink {
 public:
  MenuSink() : out_buffer_(all_, out_text_), err_buffer_(all_, err_text_), out_(&out_buffer_), err_(&err_buffer_) {}
  MenuSink(const MenuSink&) = delete;
  MenuSink& operator=(const MenuSink&) = delete;

  std::ostream& Out() { return out_; }
  std::ostream& Err() { return err_; }

  // Lines is everything written to either stream, in order, without the last line end.
  std::string Lines() const {
    std::string lines = all_;
    while (!lines.empty() && lines.back() == '\n') {
      lines.pop_back();
    }
    return lines;
  }
  const std::string& OutText() const { return out_text_; }
  // Warned tells whether anything went to the warning stream.
  bool Warned() const { return !err_text_.empty(); }

 private:
  class Buffer : public std::streambuf {
   public:
    Buffer(std::string& all, std::string& own) : all_(all), own_(own) {}

   protected:
    int_type overflow(int_type c) override {
      if (!traits_type::eq_int_type(c, traits_type::eof())) {
        const char ch = traits_type::to_char_type(c);
        all_ += ch;
        own_ += ch;
      }
      return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* s, std::streamsize n) override {
      all_.append(s, static_cast<std::size_t>(n));
      own_.append(s, static_cast<std::size_t>(n));
      return n;
    }

   private:
    std::string& all_;
    std::string& own_;
  };

  std::string all_;
  std::string out_text_;
  std::string err_text_;
  Buffer out_buffer_;
  Buffer err_buffer_;
  std::ostream out_;
  std::ostream err_;
};

}  // namespace quorvane::setupcli
