/*
 * Picks a request's handler from routes registered beforehand and sets the request's body limit
 * before that handler runs. A catch-all, once set, takes every request and the path table is not
 * consulted. Nothing here locks, so registration must be over before several threads serve.
 */
#include "platform/https/router.h"

#include <algorithm>

namespace quorvane::https {

void Router::Handle(std::string method, std::string path, Handler handler, std::size_t body_limit) {
  auto& list = routes_[std::move(path)];
  // Keeps one route per method and path; it must run before `method` is moved from below.
  std::erase_if(list, [&](const Route& r) { return r.method == method; });
  list.push_back(Route{std::move(method), std::move(handler), body_limit});
}

void Router::HandleAll(Handler handler, std::size_t body_limit) { all_ = Route{"", std::move(handler), body_limit}; }

std::vector<std::string> Router::Allowed(std::string_view path) const {
  std::vector<std::string> out;
  auto it = routes_.find(path);
  if (it == routes_.end()) {
    return out;
  }
  for (const Route& r : it->second) {
    out.push_back(r.method);
    if (r.method == "GET") {
      out.emplace_back("HEAD");
    }
  }
  return out;
}

void Router::Serve(Request& req, Response& res) const {
  if (all_) {
    req.body_limit = all_->body_limit;
    all_->handler(req, res);
    return;
  }
  auto it = routes_.find(req.path);
  if (it == routes_.end()) {
    NotFound(res);
    return;
  }
  const Route* get = nullptr;
  for (const Route& r : it->second) {
    if (r.method == req.method) {
      req.body_limit = r.body_limit;
      r.handler(req, res);
      return;
    }
    // Only remembered: a HEAD route of its own may come later in the list and takes precedence.
    if (r.method == "GET") {
      get = &r;
    }
  }
  if (req.method == "HEAD" && get != nullptr) {
    req.body_limit = get->body_limit;
    get->handler(req, res);
    return;
  }
  std::string allow;
  // Routes for GET, then POST, give "GET, HEAD, POST".
  for (const std::string& m : Allowed(req.path)) {
    allow += allow.empty() ? m : ", " + m;
  }
  Plain(res, 405, "405 method not allowed\n");
  res.headers.Set("Allow", std::move(allow));
}

Handler Router::AsHandler() const {
  // Captures the router itself, not a copy of its routes.
  return [this](Request& req, Response& res) { Serve(req, res); };
}

}  // namespace quorvane::https
