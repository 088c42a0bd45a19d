#include "platform/http/transfer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <array>
#include <memory>
#include <mutex>
#include <string_view>

#include "platform/handle/handle.h"
#include "platform/handle/openssl.h"
#include "platform/http/curl_handles.h"
#include "platform/http/url.h"
#include "platform/text/format.h"
#include "platform/text/strings.h"

namespace quorvane::http {
namespace {

using Clock = std::chrono::steady_clock;

// How often a running transfer looks at the cancel flag while it waits for the network.
constexpr int kPollMillis = 50;

using handle::BioPtr;
using handle::X509Ptr;

// ParsePinned gives the first certificate of the pinned PEM text.
errors::Result<X509Ptr> ParsePinned(std::string_view pem) {
  BioPtr in(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  X509Ptr cert(in ? PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr) : nullptr);
  if (!cert) {
    return errors::Fail("no certificate in the pinned PEM text");
  }
  return cert;
}

// VerifyOrPinned replaces OpenSSL's chain check for one handshake: a chain that leads to a trusted root
// passes, and so does a leaf that is exactly the pinned certificate.
int VerifyOrPinned(X509_STORE_CTX* store, void* pinned) {
  if (X509_verify_cert(store) == 1) {
    return 1;
  }
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr && X509_cmp(leaf, static_cast<X509*>(pinned)) == 0) {
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  return 0;
}

// SessionShare is the TLS session cache of the whole process: a later connection to a server resumes the
// session of an earlier one instead of repeating the full handshake, whose certificate check it then does not
// need. curl uses a cached session only for a request whose TLS settings (verification, trust store, version)
// match those it was made with. Made once and kept for the life of the process.
CURLSH* SessionShare() {
  static std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  static CURLSH* const share = [] {
    CURLSH* sh = curl_share_init();
    if (sh == nullptr) {
      return sh;
    }
    auto lock = [](CURL*, curl_lock_data data, curl_lock_access, void*) { locks[data].lock(); };
    auto unlock = [](CURL*, curl_lock_data data, void*) { locks[data].unlock(); };
    if (curl_share_setopt(sh, CURLSHOPT_LOCKFUNC, +lock) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_UNLOCKFUNC, +unlock) != CURLSHE_OK ||
        curl_share_setopt(sh, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION) != CURLSHE_OK) {
      curl_share_cleanup(sh);
      return static_cast<CURLSH*>(nullptr);
    }
    return sh;
  }();
  return share;
}

CURLcode OnSslContext(CURL*, void* ssl_ctx, void* pinned) {
  SSL_CTX_set_cert_verify_callback(static_cast<SSL_CTX*>(ssl_ctx), &VerifyOrPinned, pinned);
  return CURLE_OK;
}

// Sink is what curl's callbacks fill while one transfer runs.
struct Sink {
  std::string body;
  std::size_t max_body = 0;
  bool truncated = false;
  Headers headers;
  const std::function<bool(const sockaddr*, socklen_t)>* allow_address = nullptr;
  std::string refused_address;
};

// WithoutBlanks is a header value (or curl's reason) without the blanks around it, nor the line end that curl
// leaves after it ("v \r\n" gives "v").
std::string_view WithoutBlanks(std::string_view s) {
  for (s = text::TrimBlanks(s); s.ends_with('\n') || s.ends_with('\r'); s = text::TrimTrailingBlanks(s)) {
    s.remove_suffix(1);
  }
  return s;
}

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * count;
  const std::size_t room = sink->max_body - sink->body.size();
  if (len > room) {
    // Cut at the cap and stop reading: the rest is not wanted, and aborting saves receiving it.
    sink->body.append(data, room);
    sink->truncated = true;
    return 0;
  }
  sink->body.append(data, len);
  return len;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t len = size * count;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new status line: interim (1xx) answers came before; keep only the final answer's headers.
    sink->headers.clear();
    return len;
  }
  if ((line.starts_with(" ") || line.starts_with("\t")) && !sink->headers.empty()) {
    // Obsolete line folding continues the previous value.
    std::string_view more = WithoutBlanks(line);
    if (!more.empty()) {
      sink->headers.back().value.append(" ").append(more);
    }
    return len;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return len;
  }
  sink->headers.push_back(
      {std::string(line.substr(0, colon)), std::string(WithoutBlanks(line.substr(colon + 1)))});
  return len;
}

// OnOpenSocket asks the caller's check before every connection attempt, each address of a name included.
curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
  auto* sink = static_cast<Sink*>(user);
  if (purpose == CURLSOCKTYPE_IPCXN && sink->allow_address != nullptr &&
      !(*sink->allow_address)(&address->addr, static_cast<socklen_t>(address->addrlen))) {
    sink->refused_address = AddressText(&address->addr);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// WithoutTiming drops the " after 12 ms" curl puts into its reasons: the same failure then reads the same
// each time, so that callers can count it once however long each attempt took.
std::string WithoutTiming(std::string text) {
  constexpr std::string_view kAfter = " after ";
  for (std::size_t at = text.find(kAfter); at != std::string::npos; at = text.find(kAfter, at + 1)) {
    std::size_t end = at + kAfter.size();
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') {
      ++end;
    }
    if (end > at + kAfter.size() && text.compare(end, 3, " ms") == 0) {
      text.erase(at, end + 3 - at);
    }
  }
  return text;
}

// OneLine keeps curl's reason on one line and starts it in lower case, as the system's messages are.
std::string OneLine(std::string_view reason) {
  std::string out = WithoutTiming(std::string(WithoutBlanks(reason)));
  for (char& c : out) {
    if (c == '\n' || c == '\r') {
      c = ' ';
    }
  }
  if (out.size() > 1 && out[0] >= 'A' && out[0] <= 'Z' && !(out[1] >= 'A' && out[1] <= 'Z')) {
    out[0] = static_cast<char>(out[0] - 'A' + 'a');
  }
  return out;
}

errors::Error TimeoutError(const Url& url) {
  return errors::Typed(Timeout{}, text::Sprintf("request to %s timed out", url.HostPort()));
}

errors::Error TransferError(CURLcode rc, const char* errbuf, const Url& url, const Sink& sink) {
  const std::string host = url.HostPort();
  if (rc == CURLE_OPERATION_TIMEDOUT) {
    return TimeoutError(url);
  }
  if (!sink.refused_address.empty()) {
    return errors::TypedWrap(
        ConnectFailed{},
        errors::Typed(AddressNotAllowed{sink.refused_address},
                      text::Sprintf("address %s not allowed", sink.refused_address)),
        text::Sprintf("connecting to %s", host));
  }
  errors::Error reason = errors::New(OneLine(*errbuf != '\0' ? errbuf : curl_easy_strerror(rc)));
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      return errors::TypedWrap(ConnectFailed{}, std::move(reason), text::Sprintf("connecting to %s", host));
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
      return errors::TypedWrap(TlsFailed{}, std::move(reason), text::Sprintf("tls with %s", host));
    default:
      return errors::Wrap(std::move(reason), text::Sprintf("request to %s", host));
  }
}

errors::Error CanceledError(const Url& url) {
  return errors::Typed(Canceled{}, text::Sprintf("request to %s canceled", url.HostPort()));
}

// SendsBody: POST, PUT and PATCH always carry a body, if empty; other methods only when given one.
bool SendsBody(const Hop& hop) {
  if (hop.method == "HEAD") {
    return false;
  }
  return hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH" || !hop.body.empty();
}

bool IsCanceled(const Request& request) { return request.cancel != nullptr && request.cancel->load(); }

const char* EnvOrNull(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && *value != '\0') ? value : nullptr;
}

// BuildHeaders gives curl the caller's headers and removes the ones curl would add of its own accord.
errors::Result<SList> BuildHeaders(const Hop& hop, bool sends_body) {
  SList list;
  auto add = [&list](const std::string& line) -> bool {
    curl_slist* grown = curl_slist_append(list.get(), line.c_str());
    if (grown == nullptr) {
      return false;
    }
    list.release();
    list.reset(grown);
    return true;
  };
  for (const Header& h : hop.headers) {
    // curl sends "Name;" as a header with an empty value; "Name:" would remove it.
    if (!add(h.value.empty() ? h.name + ";" : h.name + ": " + h.value)) {
      return errors::Fail("curl_slist_append failed");
    }
  }
  // No "Expect: 100-continue" wait before a body, and no form content type the caller did not ask for.
  if (FindHeader(hop.headers, "Expect") == nullptr && !add("Expect:")) {
    return errors::Fail("curl_slist_append failed");
  }
  if (sends_body && FindHeader(hop.headers, "Content-Type") == nullptr && !add("Content-Type:")) {
    return errors::Fail("curl_slist_append failed");
  }
  return list;
}

// QV_SETOPT checks one curl_easy_setopt and names the option; a macro so that curl's compile-time type
// checks of the value still apply. Failures are only out of memory or an option this curl lacks.
#define QV_SETOPT(handle, option, value)                                                  \
  do {                                                                                    \
    if (CURLcode rc_ = curl_easy_setopt(handle, option, value); rc_ != CURLE_OK) {        \
      return errors::Failf("curl_easy_setopt %s: %s", #option, curl_easy_strerror(rc_)); \
    }                                                                                     \
  } while (0)

errors::Status Configure(CURL* easy, const Hop& hop, const Request& request, Sink& sink, curl_slist* headers,
                         char* errbuf, long timeout_ms, X509* pinned) {
  QV_SETOPT(easy, CURLOPT_URL, hop.url.text.c_str());
  QV_SETOPT(easy, CURLOPT_NOSIGNAL, 1L);
  QV_SETOPT(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  QV_SETOPT(easy, CURLOPT_FOLLOWLOCATION, 0L);
  QV_SETOPT(easy, CURLOPT_ERRORBUFFER, errbuf);
  QV_SETOPT(easy, CURLOPT_HTTPHEADER, headers);
  QV_SETOPT(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  QV_SETOPT(easy, CURLOPT_WRITEFUNCTION, &OnBody);
  QV_SETOPT(easy, CURLOPT_WRITEDATA, &sink);
  QV_SETOPT(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  QV_SETOPT(easy, CURLOPT_HEADERDATA, &sink);
  if (timeout_ms > 0) {
    QV_SETOPT(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  }

  // TLS is verified unless the caller asked otherwise for loopback (Do checked that); the trust store
  // follows the OpenSSL convention of SSL_CERT_FILE/SSL_CERT_DIR.
  const long verify = request.unverified_loopback_tls ? 0L : 1L;
  QV_SETOPT(easy, CURLOPT_SSL_VERIFYPEER, verify);
  QV_SETOPT(easy, CURLOPT_SSL_VERIFYHOST, verify * 2);
  if (pinned != nullptr && verify == 1L) {
    QV_SETOPT(easy, CURLOPT_SSL_CTX_FUNCTION, &OnSslContext);
    QV_SETOPT(easy, CURLOPT_SSL_CTX_DATA, static_cast<void*>(pinned));
  } else if (CURLSH* share = SessionShare()) {
    // A session that only a pinned certificate vouched for must never serve another request, so pinned
    // requests keep out of the shared cache.
    QV_SETOPT(easy, CURLOPT_SHARE, share);
  }
  QV_SETOPT(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  const char* ca_file = !request.ca_file.empty() ? request.ca_file.c_str() : EnvOrNull("SSL_CERT_FILE");
  if (ca_file != nullptr) {
    QV_SETOPT(easy, CURLOPT_CAINFO, ca_file);
  }
  if (const char* ca_dir = EnvOrNull("SSL_CERT_DIR")) {
    QV_SETOPT(easy, CURLOPT_CAPATH, ca_dir);
  }

  if (request.allow_address) {
    QV_SETOPT(easy, CURLOPT_OPENSOCKETFUNCTION, &OnOpenSocket);
    QV_SETOPT(easy, CURLOPT_OPENSOCKETDATA, &sink);
  }
  // A request whose peer is checked when its connection opens (its address, a pinned certificate) gets a
  // connection of its own, kept for nothing else: a kept connection would carry it past that check, and its
  // connection would carry another request past the ordinary one.
  if (request.allow_address || pinned != nullptr) {
    QV_SETOPT(easy, CURLOPT_FRESH_CONNECT, 1L);
    QV_SETOPT(easy, CURLOPT_FORBID_REUSE, 1L);
  }
  // Proxies come from the environment as curl reads them, with two exceptions: through a proxy the address
  // check would see the proxy's address, not the peer's; and a proxy cannot reach this machine's loopback.
  if (request.allow_address || IsLoopbackHost(hop.url.host)) {
    QV_SETOPT(easy, CURLOPT_PROXY, "");
  }

  if (hop.method == "HEAD") {
    QV_SETOPT(easy, CURLOPT_NOBODY, 1L);
  } else if (SendsBody(hop)) {
    QV_SETOPT(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    QV_SETOPT(easy, CURLOPT_POSTFIELDS, hop.body.data());
    if (hop.method != "POST") {
      QV_SETOPT(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
  } else {
    QV_SETOPT(easy, CURLOPT_HTTPGET, 1L);
    if (hop.method != "GET") {
      QV_SETOPT(easy, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    }
  }
  return {};
}

#undef QV_SETOPT

// Run drives the transfer through a multi handle so that the cancel flag is seen within kPollMillis even
// while nothing arrives; it gives curl's result, or nothing when canceled.
//
// Each thread keeps one multi handle for its transfers, and with it the connections they leave open: a
// thread's next request to the same server (same scheme, host, port and TLS settings) goes over one of them
// instead of a new connection and handshake, as a keep-alive client does. curl closes a kept connection
// that the server has closed or that has been idle for two minutes, and the thread's end closes the rest.
errors::Result<std::optional<CURLcode>> Run(CURL* easy, const Request& request) {
  thread_local MultiHandle multi(curl_multi_init());
  if (!multi) {
    return errors::Fail("curl_multi_init failed");
  }
  if (CURLMcode mc = curl_multi_add_handle(multi.get(), easy); mc != CURLM_OK) {
    return errors::Failf("curl_multi_add_handle: %s", curl_multi_strerror(mc));
  }
  struct Detach {
    CURLM* multi;
    CURL* easy;
    ~Detach() { curl_multi_remove_handle(multi, easy); }
  } detach{multi.get(), easy};

  for (;;) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi.get(), &running); mc != CURLM_OK) {
      return errors::Failf("curl_multi_perform: %s", curl_multi_strerror(mc));
    }
    if (running == 0) {
      break;
    }
    if (IsCanceled(request)) {
      return std::optional<CURLcode>();
    }
    if (CURLMcode mc = curl_multi_poll(multi.get(), nullptr, 0, kPollMillis, nullptr); mc != CURLM_OK) {
      return errors::Failf("curl_multi_poll: %s", curl_multi_strerror(mc));
    }
  }
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi.get(), &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
      return std::optional<CURLcode>(msg->data.result);
    }
  }
  return errors::Fail("curl finished without a result");
}

}  // namespace

std::string AddressText(const sockaddr* addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (addr->sa_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, buf, sizeof buf);
  } else if (addr->sa_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(addr)->sin6_addr, buf, sizeof buf);
  } else {
    return text::Sprintf("address of family %d", addr->sa_family);
  }
  return buf;
}

errors::Result<HopAnswer> Transfer(const Hop& hop, const Request& request,
                                   std::optional<Clock::time_point> deadline) {
  if (IsCanceled(request)) {
    return std::unexpected(CanceledError(hop.url));
  }
  long timeout_ms = 0;
  if (deadline) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    if (left.count() <= 0) {
      return std::unexpected(TimeoutError(hop.url));
    }
    timeout_ms = static_cast<long>(left.count());
  }

  auto headers = BuildHeaders(hop, SendsBody(hop));
  if (!headers) {
    return std::unexpected(std::move(headers.error()));
  }
  // What curl's callbacks and error text point into is declared before the handle, so it outlives it.
  Sink sink;
  sink.max_body = request.max_body_bytes;
  if (request.allow_address) {
    sink.allow_address = &request.allow_address;
  }
  X509Ptr pinned;
  if (!request.pinned_cert_pem.empty()) {
    auto read = ParsePinned(request.pinned_cert_pem);
    if (!read) {
      return std::unexpected(std::move(read.error()));
    }
    pinned = std::move(*read);
  }
  char errbuf[CURL_ERROR_SIZE] = {};
  EasyHandle easy(curl_easy_init());
  if (!easy) {
    return errors::Fail("curl_easy_init failed");
  }
  if (auto set = Configure(easy.get(), hop, request, sink, headers->get(), errbuf, timeout_ms, pinned.get()); !set) {
    return std::unexpected(std::move(set.error()));
  }

  auto ran = Run(easy.get(), request);
  if (!ran) {
    return std::unexpected(std::move(ran.error()));
  }
  if (!ran->has_value()) {
    return std::unexpected(CanceledError(hop.url));
  }
  const CURLcode rc = **ran;
  // A write error that the body cap caused is the cut the caller asked for, not a failure.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && sink.truncated)) {
    return std::unexpected(TransferError(rc, errbuf, hop.url, sink));
  }

  HopAnswer answer;
  long status = 0;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &status);
  answer.status = static_cast<int>(status);
  char* location = nullptr;
  if (curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr) {
    answer.redirect_url = location;
  }
  answer.headers = std::move(sink.headers);
  answer.body = std::move(sink.body);
  answer.truncated = sink.truncated;
  return answer;
}

}  // namespace quorvane::http
