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

// curl_global_init with memory functions that clear every block curl frees:
// each request's text, which carries the access key, is built and freed by
// curl itself. Call it where curl_global_init would be called.
CURLcode initCurlClearingFreedMemory();

// One transport for the life of the process: its multi handle keeps the
// connection pool, its easy handle the TLS sessions and every option that is
// the same for each request, set once.
class CurlTransport final : public HttpTransport {
 public:
  ~CurlTransport() override;
  // deadline: for the whole request and its body (shorter in the tests).
  static Result<std::unique_ptr<CurlTransport>> create(std::string userAgent, TrustSettings trust,
                                                       std::chrono::milliseconds deadline = std::chrono::seconds(30));
  // Set up, pumped until done or cancelled, the outcome classified.
  Result<HttpResponse> send(const Context& ctx, const HttpRequest& req) override;

 private:
  struct MultiDeleter {
    void operator()(CURLM* m) const { curl_multi_cleanup(m); }
  };
  struct EasyDeleter {
    void operator()(CURL* e) const { curl_easy_cleanup(e); }
  };
  // What the handle's options point at, kept with the handle: the callbacks'
  // state, the error text and the header list.
  struct State;
  CurlTransport();
  Status setUpOnce();
  void headersFor(const HttpRequest& req);

  std::string userAgent_;
  TrustSettings trust_;
  std::chrono::milliseconds deadline_{30'000};
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<State> state_;
  // The access key's header line, made once for the key it was made for.
  std::shared_ptr<const SecretText> authorizationFor_;
  std::unique_ptr<SecretText> authorizationLine_;
};

}  // namespace velquor::posix
