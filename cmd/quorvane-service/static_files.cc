/*
 * Turns a request path into an open file or a 404. The handler picks a folder by the path's
 * prefix, and ServeFileFromDir then checks the name twice: first as text, before the file is
 * opened, and then by the real path of the open descriptor, which sees through links. The
 * descriptor that passed the check is the one handed to the response, so renaming the file in
 * between cannot swap what is sent.
 */
#include "cmd/quorvane-service/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <system_error>

#include "platform/files/files.h"
#include "platform/text/format.h"

namespace quorvane::service {
namespace {

namespace fs = std::filesystem;

struct MediaEntry {
  std::string_view ext;
  std::string_view type;
};

constexpr MediaEntry kMediaTypes[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
};

// RealPathOf gives the path the kernel has for an open descriptor: where the file really is, whatever
// links the name went through.
std::optional<fs::path> RealPathOf(int fd) {
  std::error_code ec;
  fs::path p = fs::read_symlink(text::Sprintf("/proc/self/fd/%d", fd), ec);
  if (ec) {
    return std::nullopt;
  }
  return p;
}

// Both paths must be canonical, since they are compared as text. With "/srv/signed" as the folder,
// "/srv/signed/a" passes, "/srv/signed2/a" fails because the byte after the prefix is "2" and not
// "/", and the folder itself fails on length.
bool Inside(const fs::path& real, const fs::path& real_dir) {
  const std::string& r = real.native();
  const std::string& d = real_dir.native();
  return r.size() > d.size() + 1 && r.compare(0, d.size(), d) == 0 && (d == "/" || r[d.size()] == '/');
}

}  // namespace

std::string_view MediaType(std::string_view name) {
  // In "dir.d/noext" the last dot is at 3 and the last slash at 5, so the dot belongs to the
  // folder and there is no extension.
  const std::size_t slash = name.find_last_of("/\\");
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) {
    return "application/octet-stream";
  }
  std::string ext(name.substr(dot));
  // Lowers ASCII letters only, whatever the locale, so "A.HTML" finds ".html"; the table's
  // extensions must stay in lower case.
  std::ranges::transform(ext, ext.begin(), [](char c) { return (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c; });
  for (const MediaEntry& e : kMediaTypes) {
    if (e.ext == ext) {
      return e.type;
    }
  }
  return "application/octet-stream";
}

void ServeFileFromDir(const fs::path& dir, std::string_view name, https::Response& res) {
  if (dir.empty() || name.find('\0') != std::string_view::npos) {
    https::NotFound(res);
    return;
  }
  std::error_code ec;
  const fs::path abs_dir = fs::absolute(dir, ec).lexically_normal();
  // Joined as text: a name that begins with "/" stays below the folder.
  const fs::path target = fs::path(abs_dir.native() + "/" + std::string(name)).lexically_normal();
  // For the folder "/srv/signed" the name "../x" becomes "/srv/x", whose relative path starts with
  // "..", and is refused here. The test on ec also covers the absolute() call above, before
  // canonical() reuses ec.
  const fs::path rel = target.lexically_relative(abs_dir);
  if (ec || rel.empty() || *rel.begin() == "..") {
    https::NotFound(res);
    return;
  }
  const fs::path real_dir = fs::canonical(abs_dir, ec);
  if (ec) {
    https::NotFound(res);
    return;
  }
  // Only a regular file, opened without waiting, and only one that really lies inside the folder.
  auto fd = files::OpenRegularFile(target);
  if (!fd) {
    https::NotFound(res);
    return;
  }
  struct stat st {};
  const auto real = RealPathOf(fd->get());
  if (::fstat(fd->get(), &st) != 0 || !real || !Inside(*real, real_dir)) {
    https::NotFound(res);
    return;
  }
  res.status = 200;
  // The type follows the requested name, so a link is typed by its own extension and not by its
  // target's.
  res.headers.Set("Content-Type", std::string(MediaType(target.native())));
  res.headers.Set("Cache-Control", "no-store, no-cache, must-revalidate, max-age=0");
  res.headers.Set("Pragma", "no-cache");
  res.headers.Set("Expires", "0");
  res.body.clear();
  res.file.emplace(fd->Release(), static_cast<std::uint64_t>(st.st_size));
}

https::Handler HandleStaticRequest(const fs::path& signed_dir, const PluginRegistry& plugins) {
  fs::path outlook;
  if (auto it = plugins.find("outlook"); it != plugins.end()) {
    outlook = it->second.static_dir;
  }
  // The lambda keeps copies of the folders and the registry, so it stays valid after the caller's
  // objects are gone and does not see later changes to them.
  return [signed_dir, plugins, outlook](https::Request& req, https::Response& res) {
    std::string_view path = req.path;
    if (path.starts_with("/signed/")) {
      ServeFileFromDir(signed_dir, path.substr(8), res);
      return;
    }
    if (path.starts_with("/plugin/")) {
      // "/plugin/outlook/assets/app.js" leaves "outlook/assets/app.js", which splits at 7 into the
      // key and the name "assets/app.js". A path under this prefix never falls through to the root
      // files.
      const std::string_view rest = path.substr(8);
      const std::size_t slash = rest.find('/');
      if (slash != std::string_view::npos) {
        auto it = plugins.find(std::string(rest.substr(0, slash)));
        if (it != plugins.end() && !it->second.static_dir.empty()) {
          ServeFileFromDir(it->second.static_dir, rest.substr(slash + 1), res);
          return;
        }
      }
      https::NotFound(res);
      return;
    }
    if (!outlook.empty() && (path == "/" || path.empty())) {
      ServeFileFromDir(outlook, "index.html", res);
      return;
    }
    if (!outlook.empty()) {
      const std::string_view rest = path.starts_with("/") ? path.substr(1) : path;
      if (files::EntryExists(outlook.native() + "/" + std::string(rest))) {
        ServeFileFromDir(outlook, rest, res);
        return;
      }
    }
    https::NotFound(res);
  };
}

}  // namespace quorvane::service
