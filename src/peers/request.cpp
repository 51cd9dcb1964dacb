#include "peers/request.h"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <boost/json.hpp>
#include <boost/url.hpp>
#include <mutex>

#include "peers/detail/curl_handles.h"
#include "peers/detail/handle_pool.h"

namespace customer::peers {
namespace {

using Clock = std::chrono::steady_clock;

// Answers larger than this are refused rather than held in memory.
constexpr std::size_t kMaxBodyBytes = 64u << 20;
// How often a call in flight looks at its context and its TLS handshake.
constexpr std::chrono::milliseconds kPollInterval{50};
constexpr const char* kUserAgent = "customer-service";

// Whether libcurl's process-wide state is ready; set up once, on the first call.
bool EnsureCurlGlobal() {
  static const bool ready = curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK;
  return ready;
}

// What one call collects while libcurl runs it.
struct CallState {
  std::string body;
  bool body_too_large = false;
  // Start of the TLS handshake in progress, if any.
  std::optional<Clock::time_point> handshake_started;
};

std::size_t WriteBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* state = static_cast<CallState*>(user);
  // Neither the product nor the sum may wrap before it is compared with the limit.
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(size, count, &bytes) || bytes > kMaxBodyBytes - state->body.size()) {
    state->body_too_large = true;
    return 0;  // makes libcurl end the transfer with a write error
  }
  state->body.append(data, bytes);
  return bytes;
}

int CallStateIndex() {
  static const int index = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void TrackHandshake(const SSL* ssl, int where, int /*ret*/) {
  // The connection may serve a later call than the one that opened it: the slot of its
  // handle names the call in flight, if any.
  auto* slot = static_cast<void**>(SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), CallStateIndex()));
  if (slot == nullptr || *slot == nullptr) return;
  auto* state = static_cast<CallState*>(*slot);
  if ((where & SSL_CB_HANDSHAKE_START) != 0 && !state->handshake_started) {
    state->handshake_started = Clock::now();
  }
  if ((where & SSL_CB_HANDSHAKE_DONE) != 0) state->handshake_started.reset();
}

// libcurl hands over each connection's TLS context before the handshake; the handshake is
// timed through it, since libcurl's own limit covers the whole connection phase.
CURLcode PrepareTLS(CURL* /*easy*/, void* ssl_ctx, void* user) {
  auto* context = static_cast<SSL_CTX*>(ssl_ctx);
  // Without its state the handshake could not be timed; the call fails instead.
  const int index = CallStateIndex();
  if (index < 0 || SSL_CTX_set_ex_data(context, index, user) != 1) return CURLE_SSL_CONNECT_ERROR;
  SSL_CTX_set_info_callback(context, TrackHandshake);
  return CURLE_OK;
}

bool IsTokenChar(char c) {
  if (std::isalnum(static_cast<unsigned char>(c)) != 0) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

core::Status CheckHeader(std::string_view name, std::string_view value) {
  if (name.empty() || !std::ranges::all_of(name, IsTokenChar)) {
    return core::Fail(core::Error::Plain(fmt::format("invalid header field name \"{}\"", name)));
  }
  if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
    return core::Fail(
        core::Error::Plain(fmt::format("invalid header field value for \"{}\"", name)));
  }
  return {};
}

// Form encoding of one query component: unreserved characters stay, a space becomes "+",
// every other byte is percent-encoded.
std::string QueryEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

// The peer a URL names, as the key of its pooled handles: scheme, host and port.
std::string PeerOf(std::string_view url) {
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) return std::string(url);
  return std::string(parsed->scheme()) + "://" + std::string(parsed->encoded_host_and_port());
}

core::Result<std::string> BuildURL(const RequestSettings& settings) {
  auto parsed = boost::urls::parse_uri(settings.URL);
  if (!parsed) {
    return core::Fail(core::Error::Plain(
        fmt::format("parse \"{}\": {}", settings.URL, parsed.error().message())));
  }
  boost::urls::url url(*parsed);
  if (!settings.QueryParams.empty()) {
    // std::map already orders the parameters by name.
    std::string query;
    for (const auto& [name, value] : settings.QueryParams) {
      if (!query.empty()) query += '&';
      query += QueryEscape(name);
      query += '=';
      query += QueryEscape(value);
    }
    if (url.has_query() && !url.encoded_query().empty()) {
      query = std::string(url.encoded_query()) + "&" + query;
    }
    url.set_encoded_query(query);
  }
  return std::string(url.buffer());
}

core::Error VerbError(std::string_view verb, std::string_view url, std::string_view cause) {
  return core::Error::Plain(fmt::format("{} \"{}\": {}", verb, url, cause));
}

// The form as a libcurl MIME body; nothing when a part cannot be built.
detail::MimePtr BuildForm(CURL* easy, const std::vector<FormPart>& form) {
  detail::MimePtr mime(curl_mime_init(easy));
  if (!mime) return nullptr;
  for (const auto& part : form) {
    curl_mimepart* p = curl_mime_addpart(mime.get());
    if (p == nullptr || curl_mime_name(p, part.Name.c_str()) != CURLE_OK ||
        curl_mime_data(p, part.Data.data(), part.Data.size()) != CURLE_OK) {
      return nullptr;
    }
    if (!part.FileName.empty() && curl_mime_filename(p, part.FileName.c_str()) != CURLE_OK) {
      return nullptr;
    }
    if (!part.ContentType.empty() && curl_mime_type(p, part.ContentType.c_str()) != CURLE_OK) {
      return nullptr;
    }
  }
  return mime;
}

template <typename Value>
bool Set(CURL* easy, CURLoption option, Value value) {
  return curl_easy_setopt(easy, option, value) == CURLE_OK;
}

// One call's verb and URL, which every error of the call names.
struct Call {
  std::string_view verb;
  const std::string& url;
  [[nodiscard]] core::Error Error(std::string_view cause) const {
    return VerbError(verb, url, cause);
  }
};

// The header lines, each checked so that no value can start a header or a request of its own.
// The header lines, each checked so that no value can start a header or a request of its own,
// then the trace the call belongs to, with a parent id of this call's own.
core::Result<detail::SListPtr> BuildHeaders(const core::Context& ctx, const Call& call,
                                            const RequestSettings& settings) {
  detail::SListPtr headers;
  const auto append = [&](const std::string& line) {
    curl_slist* extended = curl_slist_append(headers.get(), line.c_str());
    if (extended == nullptr) return false;
    (void)headers.release();
    headers.reset(extended);
    return true;
  };
  for (const auto& [name, value] : settings.Headers) {
    if (auto ok = CheckHeader(name, value); !ok) return core::Fail(ok.error());
    // "Name;" is libcurl's way to send a header with an empty value.
    if (!append(value.empty() ? name + ";" : name + ": " + value)) {
      return core::Fail(call.Error("out of memory"));
    }
  }
  if (const core::TraceContext* trace = core::TraceOf(ctx)) {
    if (!append("traceparent: " + core::OutgoingTraceparent(*trace)) ||
        (trace->state && !append("tracestate: " + *trace->state))) {
      return core::Fail(call.Error("out of memory"));
    }
  }
  return headers;
}

// What one call hands to libcurl and must outlive the transfer.
struct Transfer {
  const RequestSettings& settings;
  const std::string& body;  // the JSON body, serialised
  curl_slist* headers;
  CallState& state;
  char* error_text;       // CURL_ERROR_SIZE bytes
  detail::MimePtr& form;  // filled for a form post
};

// Sets every option the call relies on: a pooled handle comes back reset to fresh.
core::Status Configure(const Call& call, detail::PooledHandle& handle, Transfer& transfer) {
  CURL* e = handle.Easy();
  const bool post = !transfer.settings.Form.empty();
  bool ok =
      Set(e, CURLOPT_URL, call.url.c_str()) &&
      (post || (Set(e, CURLOPT_HTTPGET, 1L) && Set(e, CURLOPT_FOLLOWLOCATION, 1L) &&
                Set(e, CURLOPT_MAXREDIRS, 10L))) &&
      Set(e, CURLOPT_PROTOCOLS_STR, "http,https") &&
      Set(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") &&
      Set(e, CURLOPT_CONNECTTIMEOUT_MS,
          static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count())) &&
      Set(e, CURLOPT_NOSIGNAL, 1L) && Set(e, CURLOPT_USERAGENT, kUserAgent) &&
      Set(e, CURLOPT_ACCEPT_ENCODING, "") && Set(e, CURLOPT_ERRORBUFFER, transfer.error_text) &&
      Set(e, CURLOPT_WRITEFUNCTION, WriteBody) && Set(e, CURLOPT_WRITEDATA, &transfer.state) &&
      Set(e, CURLOPT_HTTPHEADER, transfer.headers);
  if (ok && post) {
    // A request that died on a reused connection before any answer is sent again by
    // libcurl; a form post is not safe to send twice, so it has a connection of its own.
    ok = Set(e, CURLOPT_FRESH_CONNECT, 1L) && Set(e, CURLOPT_FORBID_REUSE, 1L);
    transfer.form = ok ? BuildForm(e, transfer.settings.Form) : nullptr;
    ok = transfer.form != nullptr && Set(e, CURLOPT_MIMEPOST, transfer.form.get());
  } else if (ok && transfer.settings.Body) {
    ok = Set(e, CURLOPT_POSTFIELDS, transfer.body.c_str()) &&
         Set(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.body.size())) &&
         Set(e, CURLOPT_CUSTOMREQUEST, "GET");
  }
  if (!ok) return core::Fail(call.Error("cannot configure the HTTP client"));
  // Without an OpenSSL-backed libcurl the handshake is bounded by the connect limit alone.
  if (Set(e, CURLOPT_SSL_CTX_FUNCTION, PrepareTLS) &&
      !Set(e, CURLOPT_SSL_CTX_DATA, &handle.TLSSlot())) {
    return core::Fail(call.Error("cannot configure the HTTP client"));
  }
  return {};
}

// Drives the transfer until it ends, the context ends or the TLS handshake takes too long.
core::Status Perform(const core::Context& ctx, const Call& call, CURLM* multi,
                     const CallState& state) {
  int running = 1;
  while (running != 0) {
    if (const CURLMcode code = curl_multi_perform(multi, &running); code != CURLM_OK) {
      return core::Fail(call.Error(curl_multi_strerror(code)));
    }
    if (running == 0) break;
    if (auto ended = ctx.Err()) return core::Fail(call.Error(*ended));
    if (state.handshake_started && Clock::now() - *state.handshake_started > kTLSHandshakeTimeout) {
      return core::Fail(call.Error("TLS handshake timeout"));
    }
    auto wait = kPollInterval;
    if (auto left = ctx.Remaining()) wait = std::clamp(*left, std::chrono::milliseconds(1), wait);
    if (const CURLMcode code =
            curl_multi_poll(multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
        code != CURLM_OK) {
      return core::Fail(call.Error(curl_multi_strerror(code)));
    }
  }
  return {};
}

// The answer of a finished transfer, or why there is none.
core::Result<RawResponse> ReadAnswer(const Call& call, CURL* e, CURLM* multi, CallState& state,
                                     const char* error_text) {
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  if (state.body_too_large) {
    return core::Fail(call.Error(fmt::format("response body exceeds {} bytes", kMaxBodyBytes)));
  }
  if (result != CURLE_OK) {
    return core::Fail(call.Error(error_text[0] != '\0' ? error_text : curl_easy_strerror(result)));
  }
  RawResponse response;
  long status = 0;
  char* content_type = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK ||
      curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &content_type) != CURLE_OK) {
    return core::Fail(call.Error("cannot read the response"));
  }
  response.StatusCode = static_cast<int>(status);
  if (content_type != nullptr) response.ContentType = content_type;
  response.Body = std::move(state.body);
  return response;
}

}  // namespace

core::Result<RawResponse> MakeRequest(const core::Context& ctx, const RequestSettings& settings) {
  auto url = BuildURL(settings);
  if (!url) return core::Fail(url.error());
  const Call call{settings.Form.empty() ? "Get" : "Post", *url};
  if (!EnsureCurlGlobal()) return core::Fail(call.Error("cannot initialise the HTTP client"));
  if (auto ended = ctx.Err()) return core::Fail(call.Error(*ended));

  auto headers = BuildHeaders(ctx, call, settings);
  if (!headers) return core::Fail(headers.error());
  std::string body;
  if (settings.Body) body = boost::json::serialize(*settings.Body);

  // Declared before the handles: libcurl may still report into them while it closes a
  // connection, which happens when a handle whose call failed is freed.
  CallState state;
  char error_text[CURL_ERROR_SIZE] = {};
  // The form outlives the easy handle's reference to it.
  detail::MimePtr form;
  // A borrowed handle, reset to fresh when it was given back; it goes back to the pool only
  // after a call that got an answer.
  detail::HandleLease lease(PeerOf(*url));
  detail::PooledHandle* handle = lease.Get();
  if (handle == nullptr) return core::Fail(call.Error("cannot create an HTTP client"));
  handle->TLSSlot() = &state;
  Transfer transfer{settings, body, headers->get(), state, error_text, form};
  if (auto configured = Configure(call, *handle, transfer); !configured) {
    return core::Fail(configured.error());
  }

  detail::Attachment attachment(handle->Multi(), handle->Easy());
  if (!attachment.Attached()) return core::Fail(call.Error("cannot start the HTTP client"));
  if (auto performed = Perform(ctx, call, handle->Multi(), state); !performed) {
    return core::Fail(performed.error());
  }
  auto response = ReadAnswer(call, handle->Easy(), handle->Multi(), state, error_text);
  if (response) lease.KeepForReuse();
  return response;
}

core::Result<boost::json::value> Parse(std::string_view body) {
  boost::json::stream_parser parser;
  boost::system::error_code ec;
  parser.write_some(body.data(), body.size(), ec);
  if (!ec && !parser.done()) parser.finish(ec);
  if (ec) return core::Fail(core::Error::Plain(ec.message()));
  return parser.release();
}

core::Result<boost::json::value> Unmarshal(std::string_view body) {
  boost::system::error_code ec;
  auto value = boost::json::parse(body, ec);
  if (ec) return core::Fail(core::Error::Plain(ec.message()));
  return value;
}

core::Result<boost::json::value> DecodeBody(const RawResponse& response) {
  if (response.ContentType == "application/json") return Parse(response.Body);
  return Unmarshal(response.Body);
}

core::Result<std::string> JoinPath(std::string_view base_url, std::string_view id) {
  auto parsed = boost::urls::parse_uri(base_url);
  if (!parsed) {
    return core::Fail(
        core::Error::Plain(fmt::format("parse \"{}\": {}", base_url, parsed.error().message())));
  }
  boost::urls::url url(*parsed);
  std::string path(url.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  path += '/';
  // A segment made of dots only would climb or stay, so its dots are encoded too.
  const bool only_dots = !id.empty() && id.find_first_not_of('.') == std::string_view::npos;
  for (const char c : id) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '_' || c == '~' || (c == '.' && !only_dots)) {
      path.push_back(c);
    } else {
      path += fmt::format("%{:02X}", byte);
    }
  }
  url.set_encoded_path(path);
  return std::string(url.buffer());
}

}  // namespace customer::peers
