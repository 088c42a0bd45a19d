/*
 * Plays an enrolment service on three loopback servers, two with TLS and one in plain HTTP, that
 * share one state. A request enters Handle, which finds its route in kEnrolRoutes, records it and
 * sends either a scripted answer or the one that Answer, BusinessRoute and MemberRoute work out
 * from the state a test has set. mu_ guards state, scripts and records; Handle holds it while an
 * answer is worked out, so those three rely on it and do not lock it themselves. The destructor
 * frees held answers before it stops the servers and joins their threads.
 */
#include "test/enrolment_double.h"

#include <algorithm>
#include <charconv>
#include <functional>

#include "platform/http/url.h"
#include "platform/json/reader.h"
#include "platform/json/value.h"
#include "platform/json/writer.h"
#include "platform/text/format.h"

namespace quorvane::test {
namespace {

using json::Value;

Value Str(std::string_view s) { return Value::String(std::string(s)); }
Value Obj(Value::Object members) { return Value::MakeObject(std::move(members)); }

// Error replies share this shape: {"reason":"not_found"}.
std::string ReasonBody(std::string_view reason) { return json::WriteCompact(Obj({{"reason", Str(reason)}})); }

// Splits first and decodes each piece afterwards, so an encoded slash stays inside its segment:
// "/api/user/u1/a%2Fb" gives "api", "user", "u1", "a/b". A trailing slash adds an empty last
// segment, which changes the count that Handle compares with the route table.
std::vector<std::string> Segments(std::string_view path) {
  std::vector<std::string> out;
  if (path.starts_with('/')) {
    path.remove_prefix(1);
  }
  for (;;) {
    std::size_t slash = path.find('/');
    out.push_back(http::PercentDecode(path.substr(0, slash)));
    if (slash == std::string_view::npos) {
      break;
    }
    path.remove_prefix(slash + 1);
  }
  return out;
}

Value MemberJson(const EnrolMember& m) {
  return Obj({{"uuid", Str(m.uuid)},
              {"email", Str(m.email)},
              {"display_name", Str(m.display_name)},
              {"slug", Str(m.slug)},
              {"did", Str(m.did)},
              {"visibility", Str(m.visibility)},
              {"status", Str(m.status)},
              {"is_admin", Value::Bool(m.is_admin)}});
}

Value RegistriesJson(const std::vector<EnrolRegistry>& registries) {
  Value::Array list;
  for (const auto& r : registries) {
    list.push_back(Obj({{"did", Str(r.did)},
                        {"name", Str(r.name)},
                        {"endpoint", Str(r.endpoint)},
                        {"query_token", Str(r.query_token)}}));
  }
  return Value::MakeArray(std::move(list));
}

// Text that is empty or does not parse becomes a default Value, so a grant whose documents were
// not set still gets a full reply.
Value DocumentOrNull(const std::string& text) {
  if (text.empty()) {
    return Value();
  }
  auto parsed = json::Parse(text);
  return parsed ? *parsed : Value();
}

Value StringList(const std::vector<std::string>& items) {
  Value::Array out;
  for (const auto& s : items) {
    out.push_back(Str(s));
  }
  return Value::MakeArray(std::move(out));
}

// The whole text must be a number that fits: "3" gives 3, while "3x", "+3", the empty text and one
// past the 64-bit range give nullopt.
std::optional<std::int64_t> ParseVersion(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

// The prefix is matched exactly, capitals and single space included. A missing header and another
// scheme both give the empty string, which callers must take as "no token" before they compare it
// with a stored one.
std::string Bearer(const EnrolRequest& request) {
  constexpr std::string_view kPrefix = "Bearer ";
  std::string value = request.Header("Authorization");
  return std::string_view(value).starts_with(kPrefix) ? value.substr(kPrefix.size()) : std::string();
}

}  // namespace

// Handle takes the first row whose method, segment count and fixed segments fit; each "{}" takes
// any one segment and adds it to the params in order. On business rows params[0] is therefore the
// business, and Answer relies on that for every route it does not handle itself: a new row without
// "{}" needs its own case there. The two rows of a document route differ in yielding one param or
// two, from which BusinessRoute derives the storage key.
const std::vector<EnrolRouteRow> kEnrolRoutes = {
    {EnrolRoute::kBusinessTokenInfo, "GET", {"api", "business", "{}", "token-info"}},
    {EnrolRoute::kIndividualTokenInfo, "GET", {"api", "token-info"}},
    {EnrolRoute::kInviteLookup, "GET", {"api", "business", "{}", "invite", "{}"}},
    {EnrolRoute::kInviteRedeem, "POST", {"api", "business", "{}", "invite", "{}", "redeem"}},
    {EnrolRoute::kTrustRegistries, "GET", {"api", "business", "{}", "trust-registries"}},
    {EnrolRoute::kMemberSync, "GET", {"api", "business", "{}", "member", "sync"}},
    {EnrolRoute::kMemberGrant, "GET", {"api", "business", "{}", "member", "grants", "{}", "{}"}},
    {EnrolRoute::kAckGrant, "POST", {"api", "business", "{}", "member", "grants", "{}", "{}", "ack"}},
    {EnrolRoute::kSharedContext, "GET", {"api", "business", "{}", "shared", "{}", "context"}},
    {EnrolRoute::kSharedPublish, "PUT", {"api", "business", "{}", "shared", "{}", "publish"}},
    {EnrolRoute::kPushDocument, "PUT", {"api", "business", "{}", ".well-known", "did.json"}},
    {EnrolRoute::kPushDocument, "PUT", {"api", "business", "{}", "public", "{}", "did.json"}},
    {EnrolRoute::kPullDocument, "GET", {"api", "business", "{}", ".well-known", "did.json"}},
    {EnrolRoute::kPullDocument, "GET", {"api", "business", "{}", "public", "{}", "did.json"}},
    {EnrolRoute::kPushUserFile, "PUT", {"api", "user", "{}", "{}"}},
    {EnrolRoute::kGaiaXKey, "PUT", {"api", "business", "{}", "gaia-x", "key"}},
    {EnrolRoute::kGaiaXCredentials, "PUT", {"api", "business", "{}", "gaia-x", "credentials"}},
    {EnrolRoute::kProfiles, "GET", {"api", "business", "{}", "profiles"}},
};

// A missing header reads as the empty string, so callers cannot tell it from an empty one.
std::string EnrolRequest::Header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

EnrolAnswer EnrolAnswer::Json(int status, std::string body) {
  EnrolAnswer a;
  a.status = status;
  a.body = std::move(body);
  return a;
}

EnrolAnswer EnrolAnswer::Reason(int status, std::string_view reason) { return Json(status, ReasonBody(reason)); }

// The body has exactly `bytes` characters, running through the alphabet again and again: 28 gives
// "a" to "z" and then "ab". A cut or shifted copy is thus easy to spot.
EnrolAnswer EnrolAnswer::Long(int status, std::size_t bytes) {
  EnrolAnswer a;
  a.status = status;
  a.content_type = "text/plain";
  a.body.reserve(bytes);
  for (std::size_t i = 0; i < bytes; ++i) {
    a.body += static_cast<char>('a' + i % 26);
  }
  return a;
}

EnrolAnswer EnrolAnswer::Empty(int status) {
  EnrolAnswer a;
  a.status = status;
  return a;
}

EnrolAnswer EnrolAnswer::NotJson() {
  EnrolAnswer a;
  a.content_type = "text/html";
  a.body = "<html><body>maintenance</body></html>";
  return a;
}

// The 504 is what the client gets once the hold ends, by Release or by the destructor; until then
// Handle keeps the request waiting.
EnrolAnswer EnrolAnswer::Hold() {
  EnrolAnswer a = Reason(504, "held");
  a.kind = Kind::kHold;
  return a;
}

// Carries no reply of its own: after the wait Handle drops it and answers from the state as it is
// then, including what the test changed during the hold.
EnrolAnswer EnrolAnswer::HoldThenAnswer() {
  EnrolAnswer a;
  a.kind = Kind::kHoldThenAnswer;
  return a;
}

// The Location header is missing here because the target depends on the request and on the
// double's ports; Handle adds it.
EnrolAnswer EnrolAnswer::Redirect(int status) {
  EnrolAnswer a;
  a.kind = Kind::kRedirect;
  a.status = status;
  return a;
}

EnrolAnswer EnrolAnswer::RedirectToPlain(int status) {
  EnrolAnswer a = Redirect(status);
  a.kind = Kind::kRedirectToPlain;
  return a;
}

// Brings the three servers up one after the other. The handlers keep a plain pointer to the
// double, which holds because it lives on the heap and only its unique_ptr moves. On an early
// return `d` goes out of scope, and its destructor stops whatever already runs.
errors::Result<std::unique_ptr<EnrolmentDouble>> EnrolmentDouble::Start(EnrolmentDoubleOptions options) {
  std::unique_ptr<EnrolmentDouble> d(new EnrolmentDouble());
  if (options.tls_files) {
    d->tls_ = *options.tls_files;
  } else {
    auto files = WriteTestTls(d->dir_.Path());
    if (!files) {
      return errors::FailWrap(std::move(files.error()), "enrolment double: test tls");
    }
    d->tls_ = std::move(*files);
  }
  // `which`: 0 the first port, 1 the second, 2 the plain-http one.
  auto make = [&d, &options](int* port, std::thread* thread,
                             int which) -> errors::Result<std::unique_ptr<httplib::Server>> {
    std::unique_ptr<httplib::Server> server;
    if (which == 2) {
      server = std::make_unique<httplib::Server>();
    } else {
      server = std::make_unique<httplib::SSLServer>(d->tls_.cert_file.c_str(), d->tls_.key_file.c_str());
    }
    if (!server->is_valid()) {
      return errors::Fail("enrolment double: server not valid (certificate files?)");
    }
    // A held request keeps its worker until the hold ends, and so does a connection left open, so
    // the pool must be larger than the number of these a test has at once. The server takes
    // ownership of the raw pointer.
    server->new_task_queue = [] { return new httplib::ThreadPool(16); };
    // A hosted service answers at once; without this an answer's second write waits for the client's
    // delayed acknowledgement (some 40 ms) on a connection the client keeps open.
    server->set_tcp_nodelay(true);
    // One request per connection: the server closes it after the answer.
    if (!options.keep_connections) {
      server->set_keep_alive_max_count(1);
    }
    EnrolmentDouble* self = d.get();
    // The port is read from the double at each request rather than captured, since it is known
    // only after the bind further down.
    auto handler = [self, which](const httplib::Request& req, httplib::Response& res) {
      self->Handle(req, res, which == 0 ? self->port_ : which == 1 ? self->second_port_ : self->plain_port_);
    };
    // Every method and path reaches Handle, which routes on the raw target itself.
    constexpr const char* kAll = R"([\s\S]*)";
    server->Get(kAll, handler);
    server->Post(kAll, handler);
    server->Put(kAll, handler);
    // No row of kEnrolRoutes has PATCH or DELETE, but with these handlers such a request still
    // reaches Handle and is recorded.
    server->Patch(kAll, handler);
    server->Delete(kAll, handler);
    *port = server->bind_to_any_port("127.0.0.1");
    if (*port <= 0) {
      return errors::Fail("enrolment double: cannot bind a port on 127.0.0.1");
    }
    // The unique_ptr is moved out of this function while the thread runs; the server it points to
    // stays where it is, so the thread uses the plain pointer.
    httplib::Server* raw = server.get();
    *thread = std::thread([raw] { raw->listen_after_bind(); });
    // stop() has no effect on a server that does not run yet. Without this wait, a double
    // destroyed at once could miss its chance to stop the server and then wait for the thread
    // without end.
    while (!raw->is_running()) {
      std::this_thread::yield();
    }
    return server;
  };
  auto first = make(&d->port_, &d->thread_, 0);
  if (!first) {
    return std::unexpected(std::move(first.error()));
  }
  // Stored before the next server is made: if that one fails, the destructor finds this one
  // through server_ and can stop it before joining its thread.
  d->server_ = std::move(*first);
  auto second = make(&d->second_port_, &d->second_thread_, 1);
  if (!second) {
    return std::unexpected(std::move(second.error()));
  }
  d->second_ = std::move(*second);
  auto plain = make(&d->plain_port_, &d->plain_thread_, 2);
  if (!plain) {
    return std::unexpected(std::move(plain.error()));
  }
  d->plain_ = std::move(*plain);
  return d;
}

EnrolmentDouble::~EnrolmentDouble() {
  {
    // Set under mu_, so that a waiter in Handle cannot test its condition, miss the change and
    // then sleep through the notification.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  released_cv_.notify_all();  // a held answer would keep its server from stopping
  // All servers are told to stop before any thread is joined. A pointer is null when Start failed
  // before that server was stored. The joins must end before the members go, as the handlers use
  // them.
  for (auto* server : {server_.get(), second_.get(), plain_.get()}) {
    if (server != nullptr) {
      server->stop();
    }
  }
  for (auto* thread : {&thread_, &second_thread_, &plain_thread_}) {
    if (thread->joinable()) {
      thread->join();
    }
  }
}

std::string EnrolmentDouble::Url(std::string_view path) const {
  return text::Sprintf("https://127.0.0.1:%d%s", port_, path);
}

// The second server shares the state but takes no scripts (see Handle), so it serves as the far
// end of a redirect to another origin.
std::string EnrolmentDouble::SecondUrl(std::string_view path) const {
  return text::Sprintf("https://127.0.0.1:%d%s", second_port_, path);
}

std::string EnrolmentDouble::PlainUrl(std::string_view path) const {
  return text::Sprintf("http://127.0.0.1:%d%s", plain_port_, path);
}

// Entries in NAME=value form for a client process: the first point it at the first port, the
// second names the CA file that OpenSSL reads its trusted certificates from.
std::vector<std::string> EnrolmentDouble::ClientEnv() const {
  return {"QUORVANE_API_URL=" + Url(), "SSL_CERT_FILE=" + CaFile().native()};
}

// --- State ---

void EnrolmentDouble::AddBusiness(EnrolBusiness business) {
  std::lock_guard lock(mu_);
  // Replaces only `info`; members, invites and documents already stored under this uuid stay, so
  // the Add and Set calls may come in any order. Until this call such an entry has an empty
  // info.uuid, and Answer reports it as not found.
  businesses_[business.uuid].info = std::move(business);
}

void EnrolmentDouble::AddProfessional(EnrolProfessional professional) {
  std::lock_guard lock(mu_);
  // Keyed by token, the only thing a request brings along; adding the same token again replaces
  // the entry.
  professionals_[professional.token] = std::move(professional);
}

void EnrolmentDouble::AddInvite(const std::string& business, EnrolInvite invite) {
  std::lock_guard lock(mu_);
  businesses_[business].invites[invite.token] = std::move(invite);
}

void EnrolmentDouble::AddMember(const std::string& business, EnrolMember member) {
  std::lock_guard lock(mu_);
  // A member added again is replaced as a whole, token included, while its grants and its expired
  // mark, kept in maps of their own, stay.
  businesses_[business].members[member.uuid] = std::move(member);
}

void EnrolmentDouble::SetMemberStatus(const std::string& business, const std::string& uuid, std::string status) {
  std::lock_guard lock(mu_);
  businesses_[business].members[uuid].status = std::move(status);
}

void EnrolmentDouble::ExpireMemberToken(const std::string& business, const std::string& uuid) {
  std::lock_guard lock(mu_);
  // The mark goes by uuid, not by token, so it outlasts a change of the member's token. Only
  // MemberRoute looks at it.
  businesses_[business].expired[uuid] = true;
}

// Uses find rather than [], which would create the entry asked about, and returns a copy that
// later requests cannot change.
std::optional<EnrolMember> EnrolmentDouble::Member(const std::string& business, const std::string& uuid) const {
  std::lock_guard lock(mu_);
  auto b = businesses_.find(business);
  if (b == businesses_.end()) {
    return std::nullopt;
  }
  auto m = b->second.members.find(uuid);
  if (m == b->second.members.end()) {
    return std::nullopt;
  }
  return m->second;
}

void EnrolmentDouble::SetTrustRegistries(const std::string& business, std::vector<EnrolRegistry> registries) {
  std::lock_guard lock(mu_);
  businesses_[business].registries = std::move(registries);
}

void EnrolmentDouble::AddGrant(const std::string& business, const std::string& member_uuid, EnrolGrant grant) {
  std::lock_guard lock(mu_);
  auto& list = businesses_[business].grants[member_uuid];
  // Only the same profile in the same version is replaced. With versions 1 and 2 held, adding 2
  // again leaves 1 followed by the new 2; kSharedPublish, by contrast, drops all versions of its
  // profile.
  std::erase_if(list, [&](const EnrolGrant& g) { return g.profile == grant.profile && g.version == grant.version; });
  list.push_back(std::move(grant));
}

std::vector<EnrolGrant> EnrolmentDouble::Grants(const std::string& business, const std::string& member_uuid) const {
  std::lock_guard lock(mu_);
  auto b = businesses_.find(business);
  if (b == businesses_.end()) {
    return {};
  }
  auto g = b->second.grants.find(member_uuid);
  return g == b->second.grants.end() ? std::vector<EnrolGrant>{} : g->second;
}

void EnrolmentDouble::ClearGrants(const std::string& business, const std::string& member_uuid) {
  std::lock_guard lock(mu_);
  businesses_[business].grants.erase(member_uuid);
}

void EnrolmentDouble::SetSharedContext(const std::string& business, const std::string& name,
                                       std::string context_json) {
  std::lock_guard lock(mu_);
  // Served as it stands, without a check that it is JSON.
  businesses_[business].shared_contexts[name] = std::move(context_json);
}

// `profile_path` is the key BusinessRoute derives: empty for the business's own document under
// .well-known, "public/sales" for the profile "sales". The body is not parsed, so a test can serve
// a broken document.
void EnrolmentDouble::SetDocument(const std::string& business, const std::string& profile_path, std::string body) {
  std::lock_guard lock(mu_);
  businesses_[business].documents[profile_path] = std::move(body);
}

void EnrolmentDouble::RemoveDocument(const std::string& business, const std::string& profile_path) {
  std::lock_guard lock(mu_);
  businesses_[business].documents.erase(profile_path);
}

std::optional<std::string> EnrolmentDouble::Document(const std::string& business,
                                                     const std::string& profile_path) const {
  std::lock_guard lock(mu_);
  auto b = businesses_.find(business);
  if (b == businesses_.end()) {
    return std::nullopt;
  }
  auto d = b->second.documents.find(profile_path);
  return d == b->second.documents.end() ? std::nullopt : std::optional(d->second);
}

std::optional<std::string> EnrolmentDouble::UserFile(const std::string& user, const std::string& file) const {
  std::lock_guard lock(mu_);
  auto u = user_files_.find(user);
  if (u == user_files_.end()) {
    return std::nullopt;
  }
  auto f = u->second.find(file);
  return f == u->second.end() ? std::nullopt : std::optional(f->second);
}

// Gives the document sent when the invite was redeemed. It was parsed and written again in compact
// form, so it may differ byte for byte from what the client sent.
std::optional<std::string> EnrolmentDouble::MemberDocument(const std::string& business,
                                                           const std::string& uuid) const {
  std::lock_guard lock(mu_);
  auto b = businesses_.find(business);
  if (b == businesses_.end()) {
    return std::nullopt;
  }
  auto d = b->second.member_documents.find(uuid);
  return d == b->second.member_documents.end() ? std::nullopt : std::optional(d->second);
}

std::vector<EnrolAck> EnrolmentDouble::Acks() const {
  std::lock_guard lock(mu_);
  return acks_;
}

// Gives the tag MemberRoute would send now: the hash of the sync body, in hex and quotes. The two
// formulas must stay the same. The tag moves with anything in that body, such as a grant's state
// after an acknowledgement. An unknown business or member gives the empty string.
std::string EnrolmentDouble::SyncETag(const std::string& business, const std::string& member_uuid) const {
  std::lock_guard lock(mu_);
  auto b = businesses_.find(business);
  if (b == businesses_.end()) {
    return "";
  }
  auto m = b->second.members.find(member_uuid);
  if (m == b->second.members.end()) {
    return "";
  }
  return text::Sprintf("\"%x\"", std::hash<std::string>{}(SyncBody(b->second, m->second)));
}

// --- Scripts and records ---

void EnrolmentDouble::Script(EnrolRoute route, EnrolAnswer answer) {
  std::lock_guard lock(mu_);
  // An earlier Release leaves released_ true, which would let the new hold through at once. The
  // flag is one for all routes: Release frees every waiting request, and later holds pass straight
  // through until another hold is scripted.
  if (answer.kind == EnrolAnswer::Kind::kHold || answer.kind == EnrolAnswer::Kind::kHoldThenAnswer) {
    released_ = false;
  }
  scripts_[route] = std::move(answer);
}

// These answers queue up and are used before the standing script. With Script(A), then
// ScriptOnce(B) and ScriptOnce(C), four requests get B, C, A, A.
void EnrolmentDouble::ScriptOnce(EnrolRoute route, EnrolAnswer answer) {
  std::lock_guard lock(mu_);
  if (answer.kind == EnrolAnswer::Kind::kHold || answer.kind == EnrolAnswer::Kind::kHoldThenAnswer) {
    released_ = false;
  }
  once_[route].push_back(std::move(answer));
}

// A request already held has taken its answer out of these maps, so it goes on waiting until
// Release.
void EnrolmentDouble::Unscript(EnrolRoute route) {
  std::lock_guard lock(mu_);
  scripts_.erase(route);
  once_.erase(route);
}

void EnrolmentDouble::Release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  released_cv_.notify_all();
}

// A request is listed as soon as Handle has taken mu_, before its answer is chosen, so a test can
// see here that a held request has arrived.
std::vector<EnrolRequest> EnrolmentDouble::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<EnrolRequest> EnrolmentDouble::Requests(EnrolRoute route) const {
  std::lock_guard lock(mu_);
  std::vector<EnrolRequest> out;
  for (const auto& r : requests_) {
    if (r.route == route) {
      out.push_back(r);
    }
  }
  return out;
}

void EnrolmentDouble::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

// --- Serving ---

void EnrolmentDouble::Handle(const httplib::Request& req, httplib::Response& res, int port) {
  EnrolRequest request;
  request.method = req.method;
  request.target = req.target;
  const std::size_t question = request.target.find('?');
  // Without a question mark `question` is npos, and substr then takes the whole target. The path
  // is kept as sent; only its segments are decoded.
  request.path = request.target.substr(0, question);
  if (question != std::string::npos) {
    request.query = request.target.substr(question + 1);
  }
  request.headers = req.headers;
  request.body = req.body;
  request.port = port;
  const std::vector<std::string> segments = Segments(request.path);
  for (const EnrolRouteRow& row : kEnrolRoutes) {
    // Equal counts are needed before the loop below, which uses one index for both lists.
    if (row.method != req.method || row.segments.size() != segments.size()) {
      continue;
    }
    // Fresh for each row, so that segments taken by a row that failed later on do not leak into
    // the next.
    std::vector<std::string> params;
    bool match = true;
    for (std::size_t i = 0; i < segments.size() && match; ++i) {
      if (row.segments[i] == "{}") {
        params.push_back(segments[i]);
      } else {
        match = row.segments[i] == segments[i];
      }
    }
    if (match) {
      request.route = row.route;
      request.params = std::move(params);
      break;
    }
  }

  // From here to the unlock, requests are dealt with one at a time. Only the waits of a hold give
  // mu_ up, which lets other requests and the test go on meanwhile.
  std::unique_lock lock(mu_);
  requests_.push_back(request);
  std::optional<EnrolAnswer> scripted;
  // Scripts count on the first port only. A redirect sends the client to another port with the
  // same target, and there it gets the regular answer instead of one more redirect.
  if (port == port_) {
    if (auto q = once_.find(request.route); q != once_.end() && !q->second.empty()) {
      scripted = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto s = scripts_.find(request.route); s != scripts_.end()) {
      scripted = s->second;
    }
  }
  Reply reply;
  if (scripted && scripted->kind == EnrolAnswer::Kind::kHoldThenAnswer) {
    released_cv_.wait(lock, [this] { return released_ || stopping_; });
    // With the script dropped, the request takes the regular path below and sees the state as it
    // is after the wait.
    scripted.reset();
  }
  if (!scripted) {
    reply = Answer(request);
  } else {
    switch (scripted->kind) {
      case EnrolAnswer::Kind::kHold:
      // Not reached, since the script was dropped above; the label keeps the switch covering every
      // kind.
      case EnrolAnswer::Kind::kHoldThenAnswer:
        released_cv_.wait(lock, [this] { return released_ || stopping_; });
        break;
      case EnrolAnswer::Kind::kRedirect:
        scripted->headers.emplace("Location", SecondUrl(request.target));
        break;
      case EnrolAnswer::Kind::kRedirectToPlain:
        scripted->headers.emplace("Location", PlainUrl(request.target));
        break;
      case EnrolAnswer::Kind::kReply:
        break;
    }
    reply = {scripted->status, scripted->body, scripted->content_type, scripted->headers};
  }
  // `reply` holds copies, so nothing below needs the lock.
  lock.unlock();

  res.status = reply.status;
  for (const auto& [name, value] : reply.headers) {
    res.set_header(name, value);
  }
  // An empty body sets no content type either, as for a 304.
  if (!reply.body.empty()) {
    res.set_content(reply.body, reply.content_type);
  }
}

// Needs mu_ held. The counter goes up first, so no two members redeemed from one double share a
// token.
std::string EnrolmentDouble::NewToken() { return text::Sprintf("qvd_member_token_%d", ++issued_tokens_); }

// Deals with the routes that belong to no business, then looks up the business for all the rest.
// Needs mu_ held, and the params that Handle took from the matched row.
EnrolmentDouble::Reply EnrolmentDouble::Answer(const EnrolRequest& request) {
  const auto reason = [](int status, std::string_view why) { return Reply{status, ReasonBody(why)}; };
  const std::string token = Bearer(request);
  switch (request.route) {
    case EnrolRoute::kUnknown:
      return reason(404, "not_found");
    case EnrolRoute::kIndividualTokenInfo: {
      auto p = professionals_.find(token);
      // The empty token is refused on its own: a professional added without one is stored under
      // the empty key, and a request without a token would otherwise find it.
      if (token.empty() || p == professionals_.end()) {
        return reason(401, "invalid_token");
      }
      return {200, json::WriteCompact(Obj({{"uuid", Str(p->second.uuid)},
                                           {"name", Str(p->second.name)},
                                           {"email", Str(p->second.email)},
                                           {"assurance_level", Str(p->second.assurance_level)}}))};
    }
    case EnrolRoute::kPushUserFile: {
      auto p = professionals_.find(token);
      if (token.empty() || p == professionals_.end()) {
        return reason(401, "invalid_token");
      }
      // The token is good but belongs to someone else, hence 403 and not 401.
      if (p->second.uuid != request.params[0]) {
        return reason(403, "forbidden");
      }
      user_files_[request.params[0]][request.params[1]] = request.body;
      return {200, json::WriteCompact(Obj({{"status", Str("stored")}}))};
    }
    default:
      break;
  }
  auto business = businesses_.find(request.params.front());
  // An entry without a uuid came from a call such as AddMember before AddBusiness; to clients that
  // business does not exist yet.
  if (business == businesses_.end() || business->second.info.uuid.empty()) {
    return reason(404, "business_not_found");
  }
  return BusinessRoute(request, business->second);
}

// Works out first who is calling, by the token alone: the organisation, one of its members, or
// neither. Routes that others than the organisation may use come in the first switch; what is left
// needs the organisation's token and comes in the second.
EnrolmentDouble::Reply EnrolmentDouble::BusinessRoute(const EnrolRequest& request, BusinessState& b) {
  const auto reason = [](int status, std::string_view why) { return Reply{status, ReasonBody(why)}; };
  const std::string token = Bearer(request);
  const bool org = !token.empty() && token == b.info.token;
  const EnrolMember* member = nullptr;
  for (const auto& [uuid, m] : b.members) {
    // A member without a token must not match a request without one, hence the test for empty.
    if (!token.empty() && m.token == token) {
      member = &m;
    }
  }

  switch (request.route) {
    case EnrolRoute::kBusinessTokenInfo:
      if (!org) {
        return reason(401, "invalid_token");
      }
      return {200, json::WriteCompact(Obj({{"business_uuid", Str(b.info.uuid)},
                                           {"business_name", Str(b.info.name)},
                                           {"org_did", Str(b.info.org_did)},
                                           {"contact_email", Str(b.info.contact_email)},
                                           {"contact_name", Str(b.info.contact_name)},
                                           {"domain", Str(b.info.domain)}}))};
    case EnrolRoute::kInviteLookup:
    case EnrolRoute::kInviteRedeem: {
      auto invite = b.invites.find(request.params[1]);
      // The invite's token stands in the path and must come as the bearer token too. An unknown
      // one in the path is 404 whatever the header says; a known one with another bearer is 401.
      if (invite == b.invites.end()) {
        return reason(404, "not_found");
      }
      if (token != invite->first) {
        return reason(401, "invalid_token");
      }
      if (request.route == EnrolRoute::kInviteLookup) {
        return {200, json::WriteCompact(Obj({{"type", Str("member_invite")},
                                             {"business_uuid", Str(b.info.uuid)},
                                             {"business_name", Str(b.info.name)},
                                             {"org_did", Str(b.info.org_did)},
                                             {"domain", Str(b.info.domain)},
                                             {"member", MemberJson(invite->second.member)},
                                             {"expires_at", Str(invite->second.expires_at)},
                                             {"api_url", Str(Url())},
                                             {"environment", Str(b.info.environment)}}))};
      }
      auto body = json::Parse(request.body);
      const Value* document = body && body->is_object() ? body->Find("did_document") : nullptr;
      // Refused before anything changes, so the invite stays usable for a second try.
      if (document == nullptr || !document->is_object()) {
        return reason(400, "bad_request");
      }
      // A copy, because the invite is erased below while the reply still needs its member. Erasing
      // makes the invite good for one use: a second redeem finds nothing and gets 404. A member
      // already stored under this uuid is replaced, and its old token stops working.
      EnrolMember redeemed = invite->second.member;
      redeemed.token = NewToken();
      b.member_documents[redeemed.uuid] = json::WriteCompact(*document);
      b.members[redeemed.uuid] = redeemed;
      b.invites.erase(invite);
      return {200, json::WriteCompact(Obj({{"token", Str(redeemed.token)},
                                           {"role", Str("member")},
                                           {"member", MemberJson(redeemed)},
                                           {"business_uuid", Str(b.info.uuid)},
                                           {"business_name", Str(b.info.name)},
                                           {"org_did", Str(b.info.org_did)},
                                           {"domain", Str(b.info.domain)},
                                           {"api_url", Str(Url())},
                                           {"environment", Str(b.info.environment)},
                                           {"vrfy_signed", Value::Bool(true)}}))};
    }
    case EnrolRoute::kTrustRegistries: {
      if (!org && member == nullptr) {
        return reason(401, "invalid_token");
      }
      return {200, json::WriteCompact(Obj({{"trust_registries", RegistriesJson(b.registries)}}))};
    }
    case EnrolRoute::kMemberSync:
    case EnrolRoute::kMemberGrant:
    case EnrolRoute::kAckGrant:
      // The organisation is known but has no member's view, hence 403; a token that fits nobody
      // gets 401.
      if (org) {
        return reason(403, "member_scope");
      }
      if (member == nullptr) {
        return reason(401, "invalid_token");
      }
      return MemberRoute(request, b, *member);
    default:
      break;
  }

  // The rest is the organisation's own: its shared profiles and its published documents.
  if (!org) {
    return member != nullptr ? reason(403, "forbidden") : reason(401, "invalid_token");
  }
  switch (request.route) {
    case EnrolRoute::kSharedContext: {
      auto context = b.shared_contexts.find(request.params[1]);
      if (context == b.shared_contexts.end()) {
        return reason(404, "not_found");
      }
      return {200, context->second};
    }
    case EnrolRoute::kSharedPublish: {
      auto body = json::Parse(request.body);
      if (!body || !body->is_object()) {
        return reason(400, "bad_request");
      }
      const std::string& name = request.params[1];
      const Value* new_keys = body->Find("new_keys");
      // A name seen for the first time starts at 0, and the reference writes the new version
      // straight back into the map.
      std::int64_t& version = b.shared_versions[name];
      // The first publish makes version 1 with or without new keys; after that only new_keys: true
      // raises it. Publishing without, without and with new keys gives 1, 1, 2.
      if ((new_keys != nullptr && new_keys->is_bool() && new_keys->bool_value()) || version == 0) {
        ++version;
      }
      std::int64_t stored = 0;
      if (const Value* grants = body->Find("grants"); grants != nullptr && grants->is_array()) {
        for (const Value& g : grants->items()) {
          // Entries for unknown members are passed over without an error; the client can tell only
          // from a grants_stored lower than the number it sent.
          if (!g.is_object() || !b.members.contains(std::string(g.StringAt("member_uuid")))) {
            continue;
          }
          const std::string uuid(g.StringAt("member_uuid"));
          EnrolGrant grant;
          grant.profile = name;
          grant.version = version;
          grant.enc = std::string(g.StringAt("enc"));
          grant.sha256 = std::string(g.StringAt("sha256"));
          // A size that is missing or no number leaves the field at its default, and a number that
          // does not convert to an integer gives 0.
          if (const Value* size = g.Find("size"); size != nullptr && size->is_number()) {
            grant.size = size->AsInt64().value_or(0);
          }
          grant.granted_by = b.info.org_did;
          grant.signer_did = std::string(body->StringAt("signer_did"));
          auto& list = b.grants[uuid];
          // A member holds one version per profile after a publish: the new grant replaces every
          // older one, even when the version has not changed.
          std::erase_if(list, [&](const EnrolGrant& old) { return old.profile == name; });
          list.push_back(std::move(grant));
          ++stored;
        }
      }
      return {200, json::WriteCompact(Obj({{"profile", Str(name)},
                                           {"key_version", Value::Int(version)},
                                           {"grants_stored", Value::Int(stored)},
                                           {"pending_encryption_remaining", Value::Int(0)}}))};
    }
    case EnrolRoute::kGaiaXKey:
    case EnrolRoute::kGaiaXCredentials:
      if (!org) {
        return reason(401, "invalid_token");
      }
      return GaiaXRoute(request, b);
    case EnrolRoute::kPushDocument:
    case EnrolRoute::kPullDocument: {
      // Two params mean a profile's document, one the business's own: /public/sales/did.json gives
      // "public/sales", /.well-known/did.json the empty key. SetDocument, RemoveDocument and
      // Document use the same keys.
      const std::string key = request.params.size() == 2 ? "public/" + request.params[1] : "";
      if (request.route == EnrolRoute::kPushDocument) {
        b.documents[key] = request.body;
        return {200, json::WriteCompact(Obj({{"status", Str("stored")}}))};
      }
      auto doc = b.documents.find(key);
      if (doc == b.documents.end()) {
        return reason(404, "not_found");
      }
      return {200, doc->second};
    }
    case EnrolRoute::kProfiles: {
      Value::Array profiles;
      for (const auto& [key, body] : b.documents) {
        // Leaves out the business's own document, which has the empty key.
        if (!key.starts_with("public/")) {
          continue;
        }
        auto doc = json::Parse(body);
        // A stored body that is not a JSON object still lists its profile, with an empty DID.
        const std::string did(doc && doc->is_object() ? doc->StringAt("id") : std::string_view());
        // 7 is the length of "public/", so "public/sales" gives "sales".
        profiles.push_back(Obj({{"name", Str(key.substr(7))}, {"did", Str(did)}}));
      }
      return {200, json::WriteCompact(Obj({{"profiles", Value::MakeArray(std::move(profiles))}}))};
    }
    default:
      return reason(404, "not_found");
  }
}

EnrolmentDouble::Reply EnrolmentDouble::MemberRoute(const EnrolRequest& request, BusinessState& b,
                                                    const EnrolMember& member) {
  const auto reason = [](int status, std::string_view why) { return Reply{status, ReasonBody(why)}; };
  // Checked before the suspension, so a member who is both expired and suspended gets 401 and not
  // 403.
  if (b.expired[member.uuid]) {
    return reason(401, "token_expired");
  }
  if (member.status == "suspended") {
    return reason(403, "member_suspended");
  }
  if (request.route == EnrolRoute::kMemberSync) {
    // As a strict front end does: a condition holding control characters is a bad request.
    if (std::ranges::any_of(request.Header("If-None-Match"),
                            [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
      return reason(400, "bad_request");
    }
    std::string body = SyncBody(b, member);
    // Must be taken before the body is moved into the reply, and in the same form as SyncETag,
    // which tests compare it with.
    const std::string etag = text::Sprintf("\"%x\"", std::hash<std::string>{}(body));
    Reply reply{200, std::move(body)};
    reply.headers.emplace("ETag", etag);
    // Compares the header as a whole: a list of tags, a weak tag or "*" does not match and gets
    // the full 200. A match keeps the ETag header and drops only the body.
    if (request.Header("If-None-Match") == etag) {
      reply.status = 304;
      reply.body.clear();
    }
    return reply;
  }
  auto& list = b.grants[member.uuid];
  // A version that is no number stays nullopt, which equals no grant's version, so it ends in the
  // same 404 as a version not held.
  const std::optional<std::int64_t> version = ParseVersion(request.params[2]);
  auto grant = std::ranges::find_if(
      list, [&](const EnrolGrant& g) { return g.profile == request.params[1] && version == g.version; });
  if (grant == list.end()) {
    return reason(404, "not_found");
  }
  // This is where the client gets `enc` and the documents; the sync body lists only a grant's
  // outline and the URL of this route. Reading a grant leaves its state alone.
  if (request.route == EnrolRoute::kMemberGrant) {
    return {200, json::WriteCompact(Obj({{"profile", Str(grant->profile)},
                                         {"display_name", Str(grant->display_name)},
                                         {"did", Str(grant->did)},
                                         {"emails", StringList(grant->emails)},
                                         {"version", Value::Int(grant->version)},
                                         {"state", Str(grant->state)},
                                         {"enc", Str(grant->enc)},
                                         {"sha256", Str(grant->sha256)},
                                         {"size", Value::Int(grant->size)},
                                         {"signer_did", Str(grant->signer_did)},
                                         {"signer_document", DocumentOrNull(grant->signer_document)},
                                         {"profile_document", DocumentOrNull(grant->profile_document)}}))};
  }
  auto body = json::Parse(request.body);
  if (!body || !body->is_object()) {
    return reason(400, "bad_request");
  }
  // Filled before the grant may be erased, which would leave the iterator invalid. The flag after
  // the error text tells an absent "error" from an empty one, as both give the same text.
  EnrolAck ack{b.info.uuid, member.uuid, grant->profile, grant->version, std::string(body->StringAt("state")),
               std::string(body->StringAt("error")), body->Find("error") != nullptr,
               std::string(body->StringAt("agent"))};
  // "removed" takes the grant away, "installed" and "failed" become its state, and any other state
  // changes nothing on it. All of them are recorded, and a changed grant changes the ETag of the
  // next sync.
  if (ack.state == "removed") {
    list.erase(grant);
  } else if (ack.state == "installed" || ack.state == "failed") {
    grant->state = ack.state;
  }
  acks_.push_back(std::move(ack));
  return {200, json::WriteCompact(Obj({{"status", Str("recorded")}}))};
}

// Needs mu_ held. The text must depend on the stored state alone, because its hash is the ETag: a
// clock or a counter in it would make every sync look changed, and a client would not get a 304.
// The expiry time is therefore a constant.
std::string EnrolmentDouble::SyncBody(const BusinessState& b, const EnrolMember& member) const {
  Value::Array grants;
  // `b` is const, so the lookup cannot create a list; a member without one gets an empty array.
  if (auto g = b.grants.find(member.uuid); g != b.grants.end()) {
    for (const EnrolGrant& grant : g->second) {
      // Grants keep the order of the stored list, so one that is added again moves to the end and
      // changes the ETag. The URL leads back to the kMemberGrant row, as in
      // /api/business/b1/member/grants/sales/2.
      grants.push_back(Obj({{"profile", Str(grant.profile)},
                            {"version", Value::Int(grant.version)},
                            {"state", Str(grant.state)},
                            {"sha256", Str(grant.sha256)},
                            {"size", Value::Int(grant.size)},
                            {"granted_by", Str(grant.granted_by)},
                            {"url", Str(Url(text::Sprintf("/api/business/%s/member/grants/%s/%d", b.info.uuid,
                                                          grant.profile, grant.version)))}}));
    }
  }
  return json::WriteCompact(Obj({{"member", MemberJson(member)},
                                 {"org", Obj({{"business_uuid", Str(b.info.uuid)},
                                              {"business_name", Str(b.info.name)},
                                              {"did", Str(b.info.org_did)},
                                              {"domain", Str(b.info.domain)}})},
                                 {"token", Obj({{"expires_at", Str("2099-01-01T00:00:00Z")}})},
                                 {"grants", Value::MakeArray(std::move(grants))},
                                 {"environment", Str(b.info.environment)},
                                 {"trust_registries", RegistriesJson(b.registries)}}));
}

}  // namespace quorvane::test
