// health, plugins, cors and static_server: the service's small endpoints, read as a plug-in reads them.
#include "cmd/quorvane-test-local/checks.h"
#include "internal/console/safe_text.h"
#include "platform/json/lenient.h"
#include "platform/text/format.h"

namespace quorvane::testlocal {
namespace {

// Shared by TestHealth and TestPlugins, so both listings label a plugin's state alike. The view
// points at a string literal, so it stays valid after the plugin value is gone.
std::string_view EnabledText(const json::Value& plugin) { return json::TrueAt(plugin, "enabled") ? "enabled" : "disabled"; }

}  // namespace

// The verdict is the gate of the whole run: RunAll goes on to the endpoint tests only when this
// one is recorded as passed. A refused connection or a status other than 200 fails it.
bool TestHealth(const Run& run) {
  console::Report& r = run.report;
  r.Header("Health Check (/health)");
  auto answer = run.client.Get(run.ApiUrl("/health"));
  if (!answer) {
    r.Fail("Cannot connect to API service");
    return false;
  }
  if (answer->status != 200) {
    r.Fail(console::SprintfBlanked("HTTP %d", answer->status));
    return false;
  }
  // With the 200 in hand the test has passed. The body only feeds informational lines from here
  // on, and nothing read from it changes the result.
  const json::Value health = json::ObjectOrEmpty(answer->body);
  r.Ok(console::SprintfBlanked("Status: %d", answer->status));
  r.Info(console::SprintfBlanked("version       : %s", json::ValueText(health.Find("version"))));
  r.Info(console::SprintfBlanked("did_configured: %s", json::ValueText(health.Find("did_configured"))));
  // The list is left out when "plugins" is absent or not an object, so members() is reached only
  // on an object.
  if (const json::Value* plugins = health.Find("plugins"); plugins != nullptr && plugins->is_object()) {
    r.Info("plugins:");
    for (const auto& [name, plugin] : plugins->members()) {
      r.Info(console::SprintfBlanked("  %-15s %-20s [%s]", name, plugin.StringAt("type"), EnabledText(plugin)));
    }
  }
  return true;
}

// A 200 is enough to pass, however many plugins are registered: an empty registry prints "Returned
// 0 plugin(s)" and still gives true.
bool TestPlugins(const Run& run) {
  console::Report& r = run.report;
  r.Header("Plugin Registry (/plugins)");
  auto answer = run.client.Get(run.ApiUrl("/plugins"));
  if (!answer) {
    r.Fail(console::SprintfBlanked("Error: %v", answer.error()));
    return false;
  }
  if (answer->status != 200) {
    r.Fail(console::SprintfBlanked("HTTP %d", answer->status));
    return false;
  }
  const json::Value registry = json::ObjectOrEmpty(answer->body);
  r.Ok(console::SprintfBlanked("Returned %d plugin(s)", registry.members().size()));
  for (const auto& [name, plugin] : registry.members()) {
    // An empty static_url is how a plugin without pages of its own shows up here, and it is
    // printed as "(API only)".
    const std::string_view url = plugin.StringAt("static_url");
    r.Info(console::SprintfBlanked("  %-15s [%s]  %s", name, EnabledText(plugin), url.empty() ? "(API only)" : url));
  }
  return true;
}

// Sends the preflight a browser would send before a cross-origin POST. The verdict rests on
// Access-Control-Allow-Origin being present and not empty; the allowed methods and headers are
// printed when the answer has them and do not count.
bool TestCORS(const Run& run) {
  console::Report& r = run.report;
  r.Header("CORS Headers");
  http::Request req;
  req.method = "OPTIONS";
  req.url = run.ApiUrl("/health");
  // The origin a plug-in page of the static server has by default, whatever port this run names.
  req.headers = {{"Origin", "https://localhost:8000"}, {"Access-Control-Request-Method", "POST"}};
  auto answer = run.client.Do(std::move(req));
  if (!answer) {
    r.Fail(console::SprintfBlanked("Error: %v", answer.error()));
    return false;
  }
  const std::string_view origin = answer->Header("Access-Control-Allow-Origin");
  if (origin.empty()) {
    r.Fail("CORS headers missing from OPTIONS response");
    return false;
  }
  r.Ok(console::SprintfBlanked("Allow-Origin : %s", origin));
  if (auto methods = answer->Header("Access-Control-Allow-Methods"); !methods.empty()) {
    r.Info(console::SprintfBlanked("Allow-Methods: %s", methods));
  }
  if (auto headers = answer->Header("Access-Control-Allow-Headers"); !headers.empty()) {
    r.Info(console::SprintfBlanked("Allow-Headers: %s", headers));
  }
  return true;
}

// Probes three routes and passes when at least one gives a status that counts. Only the first
// request decides whether the server can be reached: if it gets no answer the test ends there,
// while a later request without an answer is passed over.
bool TestStaticServer(const Run& run) {
  console::Report& r = run.report;
  r.Header(console::SprintfBlanked("Static File Server (port %d)", run.static_port));
  bool any = false;
  auto compat = run.client.Get(run.StaticUrl("/commands.html"));
  if (!compat) {
    r.Fail(console::SprintfBlanked("Cannot connect to static server on port %d", run.static_port));
    return false;
  }
  // A 404 is reported but leaves `any` as it was, since the page may simply not be installed.
  // Another status, say 500, prints nothing and does not count either.
  if (compat->status == 200) {
    r.Ok(console::SprintfBlanked("/ compat route → commands.html  (%d bytes)", compat->body.size()));
    any = true;
  } else if (compat->status == 404) {
    r.Info("/ compat route: commands.html not found (Outlook plugin may not be installed)");
  }
  if (auto outlook = run.client.Get(run.StaticUrl("/plugin/outlook/commands.html"))) {
    if (outlook->status == 200) {
      r.Ok(console::SprintfBlanked("/plugin/outlook/ route → commands.html  (%d bytes)", outlook->body.size()));
      any = true;
    } else if (outlook->status == 404) {
      r.Info("/plugin/outlook/ route: commands.html not found");
    }
  }
  if (auto signed_route = run.client.Get(run.StaticUrl("/signed/nonexistent.vrfy"))) {
    // The name asked for is not meant to exist, so 404 counts here as well as 200. With 404 from
    // all three routes the test therefore still passes, through this one.
    if (signed_route->status == 200 || signed_route->status == 404) {
      r.Ok(console::SprintfBlanked("/signed/ route reachable  (HTTP %d — expected)", signed_route->status));
      any = true;
    }
  }
  if (!any) {
    r.Fail("Static server reachable but no routes returned 200");
  }
  return any;
}

}  // namespace quorvane::testlocal
