/*
 * Runs each HTTPS request as one blocking call on a libcurl multi and easy handle pair. The shared
 * send path takes a pair from the pool, fills it in from the request and the client's options, and
 * drives it until it finishes or is stopped. Callbacks collect the reply in a Transfer on the
 * caller's stack, and end the transfer early when the body cap is passed. Pairs return to the pool
 * only after a success, so the pool's mutex guards just the idle list and is not held during
 * network work.
 */
#include "platform/https_client.h"

#include <curl/curl.h>

#include <charconv>
#include <mutex>

#include "platform/settings.h"

namespace https {

namespace {

// Limits the idle pairs only, not the requests in flight: a 33rd simultaneous request still gets a
// new pair, which is freed afterwards if 32 are already idle.
constexpr std::size_t idle_handles_kept = 32;
constexpr int wait_slice_ms = 1000;

// A multi handle with its one easy handle: the multi handle keeps the connection cache,
// so the pair is pooled together to reuse TLS sessions between requests.
struct Handle {
    CURLM* multi = nullptr;
    CURL* easy = nullptr;
    // The easy handle has to leave the multi handle before either is cleaned up. The null checks
    // cover a pair where one of the two could not be created.
    ~Handle() {
        if (multi && easy) curl_multi_remove_handle(multi, easy);
        if (easy) curl_easy_cleanup(easy);
        if (multi) curl_multi_cleanup(multi);
    }
};

// What the libcurl callbacks see of one request. It holds a pointer to the caller's request, so it
// must not outlive the call to send.
struct Transfer {
    const Request* request = nullptr;
    std::stop_token stop;
    Reply reply;
};

// call_once makes threads that build their first clients together wait until the global set-up is
// done.
void initialise_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl passes one header line per call. Returning anything but the full length makes it abort,
// so an oversized reply is dropped before its body arrives. With a cap of 2000000,
// "Content-Length: 2000001" aborts and 2000000 goes on.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::string_view line(data, size * count);
    constexpr std::string_view name = "content-length:";
    if (line.size() > name.size()) {
        std::string lower(line.substr(0, name.size()));
        for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        if (lower == name) {
            std::string_view value = line.substr(name.size());
            while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
            // Parsing stops at the line ending. A value that is not a number matches neither test
            // below and is let through, which leaves the cap to on_body.
            unsigned long long declared = 0;
            auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), declared);
            // A length too large to represent is above any cap too.
            if (ec == std::errc::result_out_of_range ||
                (ec == std::errc() && declared > transfer->request->body_cap)) {
                transfer->reply.overflow = Overflow::declared;
                return 0;
            }
        }
    }
    return size * count;
}

// A chunk that would cross the cap is refused whole: with a cap of 10 and 8 bytes held, 2 more are
// appended but 3 end the transfer.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    std::size_t got = size * count;
    if (transfer->reply.body.size() + got > transfer->request->body_cap) {
        transfer->reply.overflow = Overflow::streamed;
        return 0;
    }
    transfer->reply.body.append(data, got);
    return got;
}

// A non-zero return makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, the same code
// perform uses when it sees the stop itself.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(user)->stop.stop_requested() ? 1 : 0;
}

std::unique_ptr<Handle> new_handle() {
    auto handle = std::make_unique<Handle>();
    handle->multi = curl_multi_init();
    handle->easy = curl_easy_init();
    if (!handle->multi || !handle->easy) return nullptr;
    return handle;
}

// libcurl copies the URL but keeps bare pointers to the body, the header list and `transfer`, so
// all three must stay alive and in place until perform returns.
void configure(CURL* easy, const Options& options, Transfer& transfer, curl_slist* headers, bool post) {
    const Request& request = *transfer.request;
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "https");
    // Keeps libcurl from using signals for time-outs, which would be process-wide while other
    // threads run their own requests.
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    if (post) {
        curl_easy_setopt(easy, CURLOPT_POST, 1L);
        curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
        // The explicit size lets the body hold NUL bytes; without it libcurl would measure the
        // body with strlen.
        curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
        curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, options.follow_redirects ? 1L : 0L);
    curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(options.total_timeout.count()));
    if (options.connect_timeout)
        curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                         static_cast<long>(options.connect_timeout->count()));
    curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L);
    if (auto ca = settings::ca_file()) {
        // The bundle replaces the system roots rather than adding to them.
        curl_easy_setopt(easy, CURLOPT_CAINFO, ca->c_str());
        curl_easy_setopt(easy, CURLOPT_CAPATH, nullptr);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
    // libcurl leaves the progress callback uncalled unless this is switched off.
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &transfer);
}

// Runs the transfer on the handle's multi stack so that a stop request can wake the wait
// at once instead of at the next progress tick.
CURLcode perform(Handle& handle, const std::stop_token& stop) {
    if (curl_multi_add_handle(handle.multi, handle.easy) != CURLM_OK) return CURLE_FAILED_INIT;
    // curl_multi_wakeup is the one multi call allowed from another thread. A stop that came
    // earlier runs the callback right here, and the next poll then returns at once. The callback's
    // destructor waits for a running call, so none touches the handle after this function returns.
    std::stop_callback wake(stop, [&handle] { curl_multi_wakeup(handle.multi); });
    CURLcode result = CURLE_OK;
    bool done = false;
    while (!done) {
        int running = 0;
        if (curl_multi_perform(handle.multi, &running) != CURLM_OK) {
            result = CURLE_FAILED_INIT;
            break;
        }
        int queued = 0;
        while (CURLMsg* message = curl_multi_info_read(handle.multi, &queued)) {
            if (message->msg == CURLMSG_DONE) {
                // The message belongs to libcurl and is gone once the handle is removed, so the
                // result is copied out now.
                result = message->data.result;
                done = true;
            }
        }
        if (done) break;
        // Checked after the finished messages, so a transfer that has just ended keeps its own
        // result here.
        if (stop.stop_requested()) {
            result = CURLE_ABORTED_BY_CALLBACK;
            break;
        }
        curl_multi_poll(handle.multi, nullptr, 0, wait_slice_ms, nullptr);
    }
    // Needed on each way out of the loop: the easy handle must be detached before it can be reset
    // or added again.
    curl_multi_remove_handle(handle.multi, handle.easy);
    return result;
}

}  // namespace

// Idle pairs shared by a client and its copies. A pair in use belongs to its request alone, so no
// two threads drive the same one.
struct Client::Pool {
    std::mutex mutex;
    std::vector<std::unique_ptr<Handle>> idle;

    std::unique_ptr<Handle> take() {
        {
            std::lock_guard lock(mutex);
            if (!idle.empty()) {
                // The pair returned last goes out first, as its connections are the likeliest to
                // be still open.
                auto handle = std::move(idle.back());
                idle.pop_back();
                return handle;
            }
        }
        return new_handle();
    }

    void give_back(std::unique_ptr<Handle> handle) {
        // Clears the options, and with them the pointers into the finished request, but keeps open
        // connections and the TLS session cache.
        curl_easy_reset(handle->easy);
        std::lock_guard lock(mutex);
        if (idle.size() < idle_handles_kept) idle.push_back(std::move(handle));
    }
};

error::Result<Client> Client::build(Options options) {
    initialise_once();
    return Client(options, std::make_shared<Pool>());
}

error::Result<Reply> Client::post(const Request& request, std::stop_token stop) const {
    return send(request, true, std::move(stop));
}

error::Result<Reply> Client::get(const Request& request, std::stop_token stop) const {
    return send(request, false, std::move(stop));
}

// The order at the end matters: a broken cap is reported first, then a stop, then a transport
// failure, and only then a normal reply.
error::Result<Reply> Client::send(const Request& request, bool post, std::stop_token stop) const {
    if (stop.stop_requested()) return error::fail(std::string(cancelled));
    auto handle = pool_->take();
    if (!handle) return error::fail("HTTPS client unavailable");

    curl_slist* headers = nullptr;
    for (const auto& line : request.headers) headers = curl_slist_append(headers, line.c_str());
    // A POST body must not wait for a 100-continue round trip.
    if (post) headers = curl_slist_append(headers, "Expect:");

    Transfer transfer{&request, stop, {}};
    configure(handle->easy, options_, transfer, headers, post);
    CURLcode result = perform(*handle, stop);
    // Read before the pair goes back, since another thread may take and reset it straight after.
    long status = 0;
    curl_easy_getinfo(handle->easy, CURLINFO_RESPONSE_CODE, &status);
    curl_slist_free_all(headers);
    // A pair whose transfer failed, was stopped or broke the cap is destroyed with its
    // connections, so the next request does not inherit a half-read one.
    bool reusable = result == CURLE_OK;
    if (reusable) pool_->give_back(std::move(handle));

    // Refusing data makes libcurl report a write error, so this has to come before the result is
    // looked at. The caller gets the status and the kind of overflow with an empty body.
    if (transfer.reply.overflow != Overflow::none) {
        transfer.reply.status = status;
        transfer.reply.body.clear();
        return std::move(transfer.reply);
    }
    // A stop that arrives just as the transfer completes also counts as cancelled, and the
    // finished reply is dropped.
    if (result == CURLE_ABORTED_BY_CALLBACK || stop.stop_requested())
        return error::fail(std::string(cancelled));
    if (result != CURLE_OK) return error::fail(curl_easy_strerror(result));
    transfer.reply.status = status;
    return std::move(transfer.reply);
}

}  // namespace https
