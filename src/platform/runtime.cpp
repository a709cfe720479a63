#include "platform/runtime.h"

#include <curl/curl.h>

#include <csignal>

#include "platform/crypto.h"

namespace runtime {

error::Status build() {
    std::signal(SIGPIPE, SIG_IGN);
    if (!crypto::initialise()) return error::fail("libsodium could not be initialised");
    if (CURLcode code = curl_global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
        return error::fail(std::string("libcurl could not be initialised: ") + curl_easy_strerror(code));
    return {};
}

}  // namespace runtime
