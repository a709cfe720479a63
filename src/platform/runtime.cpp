#include "platform/runtime.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <csignal>

#include "platform/crypto.h"

namespace runtime {

namespace {

constexpr std::string_view openssl_failed_text = "OpenSSL could not be initialised";

// OpenSSL frees its process-wide state from an atexit handler unless its first initialisation
// says otherwise. Threads we do not own (GStreamer's streaming threads, pooled by GLib, which
// ran the DTLS elements) still hold OpenSSL's per-thread state then, and one that ends after
// that handler finds its thread-exit hook removed: its state is lost and everything it still
// uses is freed under it. So the library's state lives as long as the process and each
// thread releases its own share whenever it ends.
bool initialise_openssl() {
    return OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr) == 1;
}

}  // namespace

error::Status build() {
    std::signal(SIGPIPE, SIG_IGN);
    if (!crypto::initialise()) return error::fail("libsodium could not be initialised");
    // First, before libcurl or GStreamer initialise OpenSSL with its defaults.
    if (!initialise_openssl()) return error::fail(std::string(openssl_failed_text));
    if (CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        return error::fail(std::string("libcurl could not be initialised: ") + curl_easy_strerror(code));
    return {};
}

}  // namespace runtime
