// The least a client of the workspace can do, to set the program's own cost
// beside: one keep-alive HTTPS connection through libcurl, the same register,
// list and posts, each digest signed with libcrypto. No clearing of memory, no
// checks beyond the answer's status. Once the pass is done it prints
// "done documents=N" and waits for the end of its input, so that its CPU can
// be read from /proc as the program's is.
//
//   minimal_client BASE-URL ACCESS-KEY CA-FILE CERT-PEM KEY-PEM
#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace {

// libcurl may hand over one body in several pieces, so this appends. A return value below size * n
// would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// EVP_EncodeBlock writes four characters for every three bytes or part of three, then a NUL, hence
// the + 1. A 256-byte signature needs 4 * 86 = 344 characters in a buffer of 345, and the resize
// drops the NUL.
std::string b64(const unsigned char* p, std::size_t n) {
  std::string out(4 * ((n + 2) / 3) + 1, '\0');
  out.resize(static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), p, static_cast<int>(n))));
  return out;
}

// A 32-byte digest is 44 base64 characters with one '='. EVP_DecodeBlock counts that padding as a
// zero byte and returns 33, so the array has 33 places and the caller signs the first 32.
bool unb64(const std::string& s, unsigned char (&out)[33]) {
  return s.size() == 44 && EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(s.data()), 44) == 33;
}

struct Client {
  CURL* h = curl_easy_init();
  std::string answer;
  bool send(const char* method, const std::string& url, const std::string* body) {
    answer.clear();
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    if (body) {
      // libcurl keeps this pointer and does not copy the bytes, so the body must live until
      // curl_easy_perform returns.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    } else {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
      // The handle keeps its options between calls. Without this reset the list request would
      // still go out as the PUT before it.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
    }
    long status = 0;
    // Redirects are not followed, so a 3xx answer counts as a failure too.
    return curl_easy_perform(h) == CURLE_OK && curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK &&
           status < 300;
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s BASE-URL ACCESS-KEY CA-FILE CERT-PEM KEY-PEM\n", argv[0]);
    return 2;
  }
  const std::string base = std::string(argv[1]) + "/api/v1/invoicing/signer";
  FILE* cf = std::fopen(argv[4], "r");
  FILE* kf = std::fopen(argv[5], "r");
  X509* cert = cf ? PEM_read_X509(cf, nullptr, nullptr, nullptr) : nullptr;
  EVP_PKEY* key = kf ? PEM_read_PrivateKey(kf, nullptr, nullptr, nullptr) : nullptr;
  if (!cert || !key) {
    std::fprintf(stderr, "minimal_client: cannot read the certificate or the key\n");
    return 1;
  }
  unsigned char* der = nullptr;
  // With der null, i2d_X509 allocates the buffer itself and returns its length.
  const int derLen = i2d_X509(cert, &der);

  curl_global_init(CURL_GLOBAL_DEFAULT);
  Client c;
  curl_slist* headers = nullptr;
  const std::string auth = std::string("Authorization: Bearer ") + argv[2];
  // "Expect:" with no value stops libcurl from sending that header and waiting for a 100 answer
  // before a larger body.
  for (const char* line : {auth.c_str(), "Accept: application/json", "Content-Type: application/json", "Expect:"})
    headers = curl_slist_append(headers, line);
  curl_easy_setopt(c.h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c.h, CURLOPT_CAINFO, argv[3]);
  curl_easy_setopt(c.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c.h, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c.h, CURLOPT_WRITEDATA, &c.answer);

  const std::string registration = "{\"certificate\":\"" + b64(der, static_cast<std::size_t>(derLen)) + "\"}";
  // The && keeps the order: the certificate is registered before the list is read into c.answer.
  if (!c.send("PUT", base + "/certificate", &registration) || !c.send("GET", base + "/requests", nullptr)) {
    std::fprintf(stderr, "minimal_client: the workspace did not answer\n");
    return 1;
  }
  // With exceptions off, bad JSON gives a discarded value, which is_array() turns down. The parsed
  // list owns its data, so the posts below may overwrite c.answer.
  const auto list = nlohmann::json::parse(c.answer, nullptr, false);
  if (!list.is_array()) return 1;
  int documents = 0;
  for (const auto& item : list) {
    unsigned char digest[33];
    if (!unb64(item.at("digest").get<std::string>(), digest)) return 1;
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(key, nullptr), EVP_PKEY_CTX_free);
    unsigned char sig[1024];
    std::size_t len = sizeof sig;
    if (EVP_PKEY_sign_init(ctx.get()) != 1 ||
        (EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1) ||
        EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_sha256()) != 1 ||
        EVP_PKEY_sign(ctx.get(), sig, &len, digest, 32) != 1)
      return 1;
    const std::string body = "{\"signature\":\"" + b64(sig, len) + "\"}";
    if (!c.send("POST", base + "/requests/" + item.at("id").get<std::string>(), &body)) return 1;
    ++documents;
  }
  // Into a pipe stdout is fully buffered, so without the flush the waiting benchmark would not see
  // this line.
  std::printf("done documents=%d\n", documents);
  std::fflush(stdout);
  while (std::fgetc(stdin) != EOF) {
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(c.h);
  return 0;
}
