#pragma once

#include <curl/curl.h>

#include <memory>

// Owners of the libcurl handles of one peer call.
namespace customer::peers::detail {

struct EasyDeleter {
  void operator()(CURL* easy) const noexcept { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const noexcept { curl_multi_cleanup(multi); }
};
struct SListDeleter {
  void operator()(curl_slist* list) const noexcept { curl_slist_free_all(list); }
};

struct MimeDeleter {
  void operator()(curl_mime* mime) const noexcept { curl_mime_free(mime); }
};

using MimePtr = std::unique_ptr<curl_mime, MimeDeleter>;
using EasyPtr = std::unique_ptr<CURL, EasyDeleter>;
using MultiPtr = std::unique_ptr<CURLM, MultiDeleter>;
using SListPtr = std::unique_ptr<curl_slist, SListDeleter>;

// An easy handle attached to a multi handle; detached again before either is freed, which
// libcurl requires.
class Attachment {
 public:
  Attachment(CURLM* multi, CURL* easy) noexcept
      : multi_(multi), easy_(easy), attached_(curl_multi_add_handle(multi, easy) == CURLM_OK) {}
  ~Attachment() {
    if (attached_) curl_multi_remove_handle(multi_, easy_);
  }
  Attachment(const Attachment&) = delete;
  Attachment& operator=(const Attachment&) = delete;

  [[nodiscard]] bool Attached() const noexcept { return attached_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool attached_;
};

}  // namespace customer::peers::detail
