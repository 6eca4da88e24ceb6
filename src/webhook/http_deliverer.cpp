#include "webhook/http_deliverer.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>
#include <string>

namespace velmo::webhook {
namespace {

size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

// Aborts the transfer once the caller's context is cancelled.
int checkCancelled(void* ctx, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(ctx)->Cancelled() ? 1 : 0;
}

struct slistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

httpDeliverer::httpDeliverer(std::chrono::milliseconds timeout) : timeout_(timeout) {
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  curl_ = curl_easy_init();
}

httpDeliverer::~httpDeliverer() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

Result<int> httpDeliverer::Deliver(const Context& ctx, const std::string& url,
                                   const std::map<std::string, std::string>& headers,
                                   const std::string& body) {
  std::lock_guard<std::mutex> lock(mu_);
  CURL* curl = static_cast<CURL*>(curl_);
  if (curl == nullptr) return Status::WithText(ErrDelivery, "webhook: no HTTP client");
  // A reset keeps the connection cache, so a receiver's connection is reused.
  curl_easy_reset(curl);

  std::unique_ptr<curl_slist, slistFree> list;
  for (const auto& [name, value] : headers) {
    curl_slist* next = curl_slist_append(list.get(), (name + ": " + value).c_str());
    if (next == nullptr) return Status::WithText(ErrDelivery, "webhook: out of memory");
    (void)list.release();
    list.reset(next);
  }
  // No "Expect: 100-continue" round trip before the body.
  curl_slist* next = curl_slist_append(list.get(), "Expect:");
  if (next == nullptr) return Status::WithText(ErrDelivery, "webhook: out of memory");
  (void)list.release();
  list.reset(next);

  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Only web addresses: a webhook URL must never reach file://, gopher:// and the like.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkCancelled);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<Context*>(&ctx));
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(curl);
  // The handle must not keep pointers to this call's header list and buffers.
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  if (rc != CURLE_OK) {
    return Status::WithText(ErrDelivery, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  }
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}

}  // namespace velmo::webhook
