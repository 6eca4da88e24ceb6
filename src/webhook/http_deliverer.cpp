/*
 * Posts one webhook body over HTTP with libcurl and decides which addresses a request may reach.
 * Deliver builds a fresh easy handle for each call and sets the headers, the allowed protocols and
 * a timeout. It hands curl two callbacks that share a per-call transfer record: openChecked vets
 * each resolved address through RefusedAddressClass before any socket exists, and checkCancelled
 * polls the caller's context while the transfer runs. When the transfer fails, a recorded refusal
 * is reported ahead of curl's own error; a completed transfer yields the response code.
 */
#include "webhook/http_deliverer.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace velmo::webhook {
namespace {

// Accepts and drops every response byte. Returning the full size keeps curl from treating the
// unread body as a write error.
size_t discardBody(char*, size_t size, size_t n, void*) { return size * n; }

// Per-call state that both callbacks reach through their data pointers. It lives on Deliver's
// stack, which outlasts curl_easy_perform.
struct transfer {
  const Context* ctx;
  bool allow_private;
  std::string refused;  // "<address> (<class>)" once a connection was refused
};

// Aborts the transfer once the caller's context is cancelled.
int checkCancelled(void* data, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A nonzero return makes curl abort the transfer, which Deliver then reports as ErrDelivery.
  return static_cast<transfer*>(data)->ctx->Cancelled() ? 1 : 0;
}

// For a family other than IPv4 or IPv6 the text stays empty, and RefusedAddressClass refuses that
// as unspecified.
std::string addressText(const curl_sockaddr& a) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (a.family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.addr);
    inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
  } else if (a.family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.addr);
    inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  }
  return buf;
}

// Called for every connection curl makes, with the address it resolved: the socket is opened
// for that address only, so the check and the connection cannot disagree.
curl_socket_t openChecked(void* data, curlsocktype purpose, curl_sockaddr* address) {
  auto* t = static_cast<transfer*>(data);
  // Only ordinary IP connections get a socket; any other kind of socket curl asks for is refused.
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  if (!t->allow_private) {
    const std::string text = addressText(*address);
    if (std::optional<std::string_view> why = RefusedAddressClass(text)) {
      // Each refusal overwrites the previous one, so the record names the most recently refused
      // address.
      t->refused = text + " (" + std::string(*why) + ")";
      return CURL_SOCKET_BAD;
    }
  }
  // Returning CURL_SOCKET_BAD above fails only this address, which is why a name with several
  // addresses can still connect on another.
  return ::socket(address->family, address->socktype, address->protocol);
}

struct curlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct slistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::optional<std::string_view> classifyV4(const std::array<uint8_t, 4>& a) {
  if (a[0] == 0) return "unspecified";
  if (a[0] == 127) return "loopback";
  if (a[0] == 10 || (a[0] == 172 && (a[1] & 0xF0) == 16) || (a[0] == 192 && a[1] == 168)) {
    return "private";
  }
  if (a[0] == 169 && a[1] == 254) return "link-local";
  if (a[0] >= 224 && a[0] <= 239) return "multicast";
  if (a[0] == 255 && a[1] == 255 && a[2] == 255 && a[3] == 255) return "multicast";
  return std::nullopt;
}

}  // namespace

std::optional<std::string_view> RefusedAddressClass(std::string_view address) {
  const std::string text(address);
  std::array<uint8_t, 4> v4{};
  // Dotted IPv4 text is tried first. Only text that fails that parse is read as IPv6, and text
  // neither parse accepts is refused as unspecified.
  if (inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return classifyV4(v4);
  std::array<uint8_t, 16> v6{};
  if (inet_pton(AF_INET6, text.c_str(), v6.data()) != 1) return "unspecified";
  static constexpr std::array<uint8_t, 12> kMappedPrefix = {0, 0, 0, 0, 0,    0,
                                                            0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(v6.data(), kMappedPrefix.data(), kMappedPrefix.size()) == 0) {
    return classifyV4({v6[12], v6[13], v6[14], v6[15]});
  }
  bool zero_prefix = true;
  // This is true only when bytes 0 through 14 are all zero, so the last byte alone separates ::
  // from ::1.
  for (size_t i = 0; i < 15; ++i) zero_prefix = zero_prefix && v6[i] == 0;
  if (zero_prefix && v6[15] == 0) return "unspecified";
  if (zero_prefix && v6[15] == 1) return "loopback";
  // The 0xFE mask accepts both fc and fd. The next test covers fe80 through febf, while fec0 falls
  // outside it and is not refused.
  if ((v6[0] & 0xFE) == 0xFC) return "private";
  if (v6[0] == 0xFE && (v6[1] & 0xC0) == 0x80) return "link-local";
  if (v6[0] == 0xFF) return "multicast";
  return std::nullopt;
}

httpDeliverer::httpDeliverer(std::chrono::milliseconds timeout, bool allow_private_networks)
    : timeout_(timeout), allow_private_networks_(allow_private_networks) {
  // curl_global_init must run once per process and must not race, so every deliverer shares one
  // flag.
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<int> httpDeliverer::Deliver(const Context& ctx, const std::string& url,
                                   const std::map<std::string, std::string>& headers,
                                   const std::string& body) {
  std::unique_ptr<CURL, curlFree> handle(curl_easy_init());
  if (!handle) return Status::WithText(ErrDelivery, "webhook: no HTTP client");
  CURL* curl = handle.get();

  std::unique_ptr<curl_slist, slistFree> list;
  for (const auto& [name, value] : headers) {
    // For a non-empty list, append returns the same head pointer. The list is therefore released
    // before reset, because resetting a unique_ptr to the pointer it already holds would free the
    // list. If an append fails, the old list is still owned and is freed on return.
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

  // Points at ctx, so the record is usable only for the length of this call.
  transfer t{&ctx, allow_private_networks_, {}};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Only web addresses: a webhook URL must never reach file://, gopher:// and the like.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // A 3xx answer comes back as its status code and is not followed.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy from the environment would connect on our behalf, past the address check.
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, openChecked);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // POSTFIELDS does not copy the body, which works because body outlives curl_easy_perform. The
  // explicit size lets payloads that contain NUL bytes through.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list.get());
  // Bounds the whole transfer. In curl a value of zero would mean no limit at all.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  // Keeps curl from using signals for its timeouts, which matters when several threads deliver at
  // once.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, discardBody);
  // Progress callbacks are off by default; turning them on is what makes checkCancelled run.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, checkCancelled);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(curl);
  // A name with several addresses may have been refused on one and delivered on another.
  if (rc != CURLE_OK && !t.refused.empty()) {
    return Status::WithText(ErrRefusedAddress, "webhook: refused address " + t.refused);
  }
  // errbuf holds curl's detailed message when curl wrote one; otherwise the generic text for the
  // code is used.
  if (rc != CURLE_OK) {
    return Status::WithText(ErrDelivery, errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc));
  }
  long status = 0;
  // A completed transfer has a status line, so every code comes back, 3xx and 5xx included; the
  // caller decides what counts as success.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  return static_cast<int>(status);
}

}  // namespace velmo::webhook
