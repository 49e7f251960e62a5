#pragma once
#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "service/http.hpp"

namespace velquor::posix {

struct TrustSettings {
  // Overrides of the system trust store, as OpenSSL programs honour them
  // (SSL_CERT_FILE, SSL_CERT_DIR); empty: the system's own.
  std::string caFile, caDir;
};

// One transport for the life of the process: its multi handle keeps the
// connection pool, its easy handle the TLS sessions.
class CurlTransport final : public HttpTransport {
 public:
  // deadline: for the whole request and its body (shorter in the tests).
  static Result<std::unique_ptr<CurlTransport>> create(std::string userAgent, TrustSettings trust,
                                                       std::chrono::milliseconds deadline = std::chrono::seconds(30));
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req) override;

  // A plain-HTTP peer must be on this machine.
  static bool isLoopback(std::string_view ip);

 private:
  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
  };
  struct ListDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
  };

  CurlTransport() = default;

  std::string userAgent_;
  TrustSettings trust_;
  std::chrono::milliseconds deadline_{30'000};
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
};

}  // namespace velquor::posix
