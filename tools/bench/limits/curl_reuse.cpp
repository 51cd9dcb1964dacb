// What an HTTP peer call costs with its connection kept against a connection per call: GET
// of one tariff from the stand-in catalogue, one call at a time, driven by a multi handle
// the way the service's peer calls are (perform, poll, look at the deadline), with:
//   fresh           a new easy and a new multi handle per call, as the service does today,
//                   so every call connects anew;
//   reused          one easy and one multi handle for the whole run;
//   shared_cache    a new easy and multi handle per call with their connections in a
//                   shared cache, which keeps the per-call handles and still reuses the
//                   connection.
#include <curl/curl.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "common.h"

namespace {

constexpr const char* kProgram = "bench-curl-reuse";
constexpr const char* kUsage =
    R"(usage: bench-curl-reuse --catalogue URL [--tariff ID] [--token TOKEN] [--duration S]
                        [--count N]

GETs <catalogue URL>/<tariff id> with "Authorization: Bearer <token>" from the stand-in
catalogue of tools/sandbox-peers, one call at a time, taking turns between a new easy and
multi handle per call (fresh), one reused pair (reused) and new handles over a shared
connection cache (shared_cache). Every answer must be 200. Prints one JSON object with, for
each, "requests_per_second", p50/p99 in microseconds and this process's CPU microseconds per
call.

  --catalogue  the catalogue's tariff URL as sandbox-peers announces it
               (http://127.0.0.1:PORT/tariff); loopback only
  --tariff     a seeded tariff id (default 6560f1a2b3c4d5e6f7a8d001)
  --token      the Bearer token (default "bench"; the stand-in wants one, of any value)
  --duration   seconds for all three together (default 5)
  --count      calls of each; ends a variant early when reached
)";

// The service's own settings for a peer call.
constexpr long kConnectTimeoutMs = 30'000;
// Longest single wait between looks at the deadline; curl_multi_poll returns sooner when a socket
// has something to do.
constexpr std::chrono::milliseconds kPollInterval{50};
// Covers the whole transfer, connecting included, so it runs out well before the 30 s connect
// timeout could.
constexpr std::chrono::seconds kDeadline{5};

// These deleters tie each libcurl handle to a unique_ptr, so early returns release it too.
struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiFree {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ShareFree {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
struct SListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Easy = std::unique_ptr<CURL, EasyFree>;
using Multi = std::unique_ptr<CURLM, MultiFree>;

// libcurl may deliver a body in several pieces, so each is appended. Returning fewer bytes than
// were offered makes libcurl fail the transfer, which caps a body at 1 MiB (1,048,576 bytes): with
// 1,048,000 held, a piece of 1,000 is refused whole.
std::size_t Collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t bytes = size * count;
  if (body->size() + bytes > (1u << 20)) return 0;
  body->append(data, bytes);
  return bytes;
}

// The options the service sets on every GET to a peer.
bool Configure(CURL* e, const std::string& url, curl_slist* headers, std::string* body,
               char* error_text) {
  // The chain stops at the first option libcurl rejects. libcurl copies the URL but keeps the
  // pointers to `headers`, `body` and `error_text`, so these three must outlive every transfer of
  // the handle.
  return curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_USERAGENT, "customer-service") == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "") == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error_text) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, Collect) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_WRITEDATA, body) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers) == CURLE_OK;
}

// One transfer of `e` on `multi`, bounded by a deadline as a request's context bounds it.
bool Perform(CURLM* multi, CURL* e, std::string& body, char* error_text, std::string& error) {
  // The callers reuse both buffers from call to call: Collect only appends, and an old error text
  // would otherwise be reported for a later failure.
  body.clear();
  error_text[0] = '\0';
  if (curl_multi_add_handle(multi, e) != CURLM_OK) {
    error = "cannot start the transfer";
    return false;
  }
  const auto deadline = bench::Clock::now() + kDeadline;
  // Starts nonzero only to enter the loop; curl_multi_perform then overwrites it with the number
  // of unfinished transfers.
  int running = 1;
  bool ok = true;
  while (running != 0) {
    if (curl_multi_perform(multi, &running) != CURLM_OK) {
      error = "curl_multi_perform failed";
      ok = false;
      break;
    }
    if (running == 0) break;
    // Looked at after the perform step, so a transfer that finishes in that step succeeds even if
    // the deadline has just passed.
    const auto left = deadline - bench::Clock::now();
    if (left <= bench::Clock::duration::zero()) {
      error = "deadline exceeded";
      ok = false;
      break;
    }
    const auto wait = std::min<bench::Clock::duration>(left, kPollInterval);
    // The cast to milliseconds truncates, hence the added 1: with 0.4 ms left the timeout would be
    // 0 and the loop would spin, whereas now it waits up to 1 ms. A full interval becomes 51 ms.
    curl_multi_poll(
        multi, nullptr, 0,
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(wait).count()) + 1,
        nullptr);
  }
  // curl_multi_perform reports only trouble with the multi handle itself; how the transfer ended
  // comes through this message queue. The result is copied out here because a message does not
  // survive the removal of its handle.
  CURLcode result = CURLE_OK;
  int queued = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
    if (message->msg == CURLMSG_DONE) result = message->data.result;
  }
  // Runs on the failure paths of the loop too, before `ok` is looked at: it abandons an unfinished
  // transfer and leaves the easy handle free to be added again, which the reused variant does on
  // every call.
  curl_multi_remove_handle(multi, e);
  if (!ok) return false;
  if (result != CURLE_OK) {
    error = error_text[0] != '\0' ? error_text : curl_easy_strerror(result);
    return false;
  }
  // An HTTP error such as 404 is still CURLE_OK to libcurl here, so the status needs its own
  // check. At most 200 bytes of the body go into the message.
  long status = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    error = "answered " + std::to_string(status) + ": " + body.substr(0, 200);
    return false;
  }
  return true;
}

// Host part of `url`, or an empty string when it cannot be parsed, as when it has no scheme. An
// IPv6 host keeps its brackets, which IsLoopback strips.
std::string HostOf(const std::string& url) {
  CURLU* parsed = curl_url();
  std::string host;
  char* text = nullptr;
  if (parsed != nullptr && curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &text, 0) == CURLUE_OK) {
    host = text;
    curl_free(text);
  }
  curl_url_cleanup(parsed);
  return host;
}

}  // namespace

int main(int argc, char** argv) {
  bench::Options options(kProgram, kUsage,
                         {{"--catalogue", ""},
                          {"--tariff", "6560f1a2b3c4d5e6f7a8d001"},
                          {"--token", "bench"},
                          {"--duration", "5"},
                          {"--count", ""}});
  options.Parse(argc, argv);
  if (options.Text("--catalogue").empty()) options.Usage("--catalogue is required");
  // Interleave splits this time among the three variants: the default 5 s gives each 1,666 ms, and
  // --count without --duration gives each up to 20 s.
  const bench::Bound bound = bench::BoundOf(options);
  // Trailing slashes go so that the join below yields exactly one: both ".../tariff" and
  // ".../tariff/" become ".../tariff/<id>".
  std::string base = options.Text("--catalogue");
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string url = base + "/" + options.Text("--tariff");
  if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    bench::Die(kProgram, "cannot start libcurl");
  const std::string host = HostOf(url);
  if (host.empty()) bench::Die(kProgram, "cannot read the host of " + url);
  if (!bench::IsLoopback(host))
    bench::Die(kProgram, "--catalogue must be on loopback, not " + host);

  // Declared ahead of the easy handles, which only point to this list, so it is destroyed after
  // them.
  std::unique_ptr<curl_slist, SListFree> headers(
      curl_slist_append(nullptr, ("Authorization: Bearer " + options.Text("--token")).c_str()));
  // One body and one error buffer serve all three variants, which works only because calls never
  // overlap.
  std::string body;
  char error_text[CURL_ERROR_SIZE] = {};

  // reused: one pair for the process's life; the connection stays in the multi's cache.
  Easy kept_easy(curl_easy_init());
  Multi kept_multi(curl_multi_init());
  if (!kept_easy || !kept_multi ||
      !Configure(kept_easy.get(), url, headers.get(), &body, error_text)) {
    bench::Die(kProgram, "cannot create an HTTP client");
  }
  // Holds connections and DNS results outside any multi handle, so they outlive the handles of a
  // single call. No lock callbacks are set, so its use must stay on one thread.
  std::unique_ptr<CURLSH, ShareFree> share(curl_share_init());
  if (!share ||
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) != CURLSHE_OK ||
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS) != CURLSHE_OK) {
    bench::Die(kProgram, "cannot create a shared connection cache");
  }

  // Creating, configuring and freeing both handles happens inside the timed call, so their cost is
  // part of the figures. Without `shared`, the connection is dropped along with the multi handle.
  const auto fresh_call = [&](CURLSH* shared, std::string& error) {
    Easy easy(curl_easy_init());
    Multi multi(curl_multi_init());
    if (!easy || !multi || !Configure(easy.get(), url, headers.get(), &body, error_text) ||
        (shared != nullptr && curl_easy_setopt(easy.get(), CURLOPT_SHARE, shared) != CURLE_OK)) {
      error = "cannot create an HTTP client";
      return false;
    }
    return Perform(multi.get(), easy.get(), body, error_text, error);
  };

  std::vector<bench::Variant> variants;
  variants.push_back({"fresh", [&](std::string& error) { return fresh_call(nullptr, error); }});
  variants.push_back({"reused", [&](std::string& error) {
                        return Perform(kept_multi.get(), kept_easy.get(), body, error_text, error);
                      }});
  variants.push_back(
      {"shared_cache", [&](std::string& error) { return fresh_call(share.get(), error); }});

  std::string error;
  // The 20 unmeasured calls per variant let reused and shared_cache open their connection before
  // timing starts. A single failed call ends the program without printing any figures.
  if (!bench::Interleave(variants, bound, 20, error)) bench::Die(kProgram, error);

  // The URL comes from the command line and needs escaping; the variant names are fixed plain
  // words and go in as they are.
  std::string out = "{\"name\":\"curl-reuse\",\"url\":" + bench::JSONString(url);
  for (auto& variant : variants) {
    out += ",\"" + variant.name +
           "\":" + variant.series.JSON("requests_per_second", variant.cpu_micros);
  }
  out += "}";
  std::puts(out.c_str());
  kept_easy.reset();
  kept_multi.reset();
  curl_global_cleanup();
  return 0;
}
