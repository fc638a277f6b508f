/*
 * Makes HTTP requests through libcurl and judges which addresses may serve as an origin. get
 * streams a body: it builds one Transfer per hop, puts each redirect to the caller's policy, and
 * returns the last Transfer, whose read then drives the network on the caller's thread. exchange
 * is the simple path, one blocking request whose whole body is gathered up to a limit. Both
 * initialise libcurl first, refuse schemes other than http and https, check certificates, leave
 * redirects unfollowed by curl, and report failures as NetworkError.
 */
#include "server/base/https_client.h"

#include <curl/curl.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <utility>

#include "shared/text.h"

namespace kelvarn::https {

namespace {

// Most body bytes held between two reads of the caller; curl is paused beyond it.
constexpr std::size_t BUFFER_LIMIT = 65536;

// The outcome is kept in a static, so after a failed initialisation every later call throws the
// same error instead of trying again.
void init_curl_once() {
    static std::once_flag once;
    static CURLcode result = CURLE_OK;
    std::call_once(once, [] {
        // A detached update check may still be inside OpenSSL when the process exits: without
        // the exit-time clean-up its state stays valid until the process is gone.
        OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
        result = curl_global_init(CURL_GLOBAL_DEFAULT);
    });
    if (result != CURLE_OK) {
        throw NetworkError(std::string("libcurl initialisation failed: ") +
                           curl_easy_strerror(result));
    }
}

// One GET driven through a private multi handle on the calling thread, so the body can be
// pulled in pieces: the write callback pauses the transfer while the buffer is full.
class Transfer final : public Response {
  public:
    // A constructor that throws gets no destructor call, so each failure path calls release()
    // itself. curl copies the string options, which lets `agent` and `address` end with the
    // constructor.
    Transfer(const std::string& address, double timeout_seconds, AbortCheck aborted,
             std::string_view user_agent)
        : aborted_(std::move(aborted)) {
        multi_ = curl_multi_init();
        easy_ = curl_easy_init();
        if (multi_ == nullptr || easy_ == nullptr) {
            release();
            throw NetworkError("cannot create an HTTP request");
        }
        // A time-out that is zero, negative or not finite becomes one second, and the cap of a day
        // keeps the casts to long in range. 2.5 gives a connect time-out of 2500 ms and a stall
        // limit of 3 whole seconds.
        const double seconds = std::isfinite(timeout_seconds) && timeout_seconds > 0.0
                                   ? std::min(timeout_seconds, 86400.0)
                                   : 1.0;
        // curl keeps the pointer to this list and does not copy it, so the list lives until
        // release().
        headers_ = curl_slist_append(nullptr, "Cache-Control: no-cache");
        const std::string agent(user_agent);
        bool ok = headers_ != nullptr;
        ok = ok && curl_easy_setopt(easy_, CURLOPT_URL, address.c_str()) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
        ok = ok && curl_easy_setopt(easy_, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_) == CURLE_OK;
        // Redirects must come back to get(), where the caller's policy decides on them; curl
        // following them itself would pass it by.
        ok = ok && curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
        // Makes a status of 400 or more end the transfer with CURLE_HTTP_RETURNED_ERROR, which
        // failure_text turns into the status number.
        ok = ok && curl_easy_setopt(easy_, CURLOPT_FAILONERROR, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy_, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
        // Without this, the blank line after a proxy's CONNECT reply would reach on_header and
        // pass for the end of the real headers.
        ok = ok && curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS,
                                    static_cast<long>(seconds * 1000.0)) == CURLE_OK;
        // A stall of the whole time-out aborts; a slow but steady download goes on.
        ok = ok && curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME,
                                    static_cast<long>(std::ceil(seconds))) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, error_) == CURLE_OK;
        ok =
            ok && curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &Transfer::on_header) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &Transfer::on_body) == CURLE_OK;
        ok = ok && curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this) == CURLE_OK;
        ok = ok && curl_multi_add_handle(multi_, easy_) == CURLM_OK;
        if (!ok) {
            release();
            throw NetworkError("cannot set up the HTTP request for " + address);
        }
        added_ = true;
    }

    ~Transfer() override { release(); }
    // curl holds `this` and the address of error_, so a Transfer has to stay where it was built.
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    // Drives the transfer until the final response's headers arrived or it ended.
    void wait_for_headers() {
        drive([this] { return headers_done_; });
    }

    bool is_redirect() const { return redirect_; }
    long status() const { return status_; }

    // Throws the transfer's failure, if it has one by now.
    void raise_failure() const {
        if (done_ && result_ != CURLE_OK) throw NetworkError(failure_text());
    }

    // curl gives the target as an absolute URL, resolved against the current address, in memory of
    // its own; it is copied here. Empty when the response named no location.
    std::string redirect_target() const {
        char* target = nullptr;
        if (curl_easy_getinfo(easy_, CURLINFO_REDIRECT_URL, &target) != CURLE_OK ||
            target == nullptr) {
            return {};
        }
        return target;
    }

    // Blocks until at least one byte is there and may return fewer than `size`. With 10 bytes
    // buffered and a size of 4, calls return 4, 4 and 2, and the last one empties the buffer.
    // Buffered bytes are handed out before a failure is thrown; 0 for a nonzero size means the
    // body ended without error.
    std::size_t read(char* buffer, std::size_t size) override {
        if (size == 0) return 0;
        drive([this] { return pending() > 0; });
        if (pending() > 0) {
            const std::size_t count = std::min(size, pending());
            std::memcpy(buffer, buffer_.data() + offset_, count);
            offset_ += count;
            if (offset_ == buffer_.size()) {
                buffer_.clear();
                offset_ = 0;
            }
            return count;
        }
        raise_failure();
        return 0;
    }

  private:
    // offset_ never passes buffer_.size(), so the subtraction cannot wrap.
    std::size_t pending() const { return buffer_.size() - offset_; }

    template <typename Condition>
    void drive(Condition satisfied) {
        // The abort check runs once per pass, and a pass waits at most 1000 ms in the poll, so an
        // abort is noticed within about a second even on a silent connection. When the condition
        // already holds, neither the check nor the network is touched.
        while (!satisfied() && !done_) {
            if (aborted_ && aborted_()) throw NetworkError("interrupted");
            if (paused_ && pending() == 0) {
                // Cleared before the call, because on_body may run inside curl_easy_pause and set
                // it again; clearing it afterwards would lose that pause and leave the transfer
                // stuck.
                paused_ = false;
                // May deliver held-back bytes through on_body at once.
                if (curl_easy_pause(easy_, CURLPAUSE_CONT) != CURLE_OK) {
                    throw NetworkError("cannot resume the HTTP transfer");
                }
                if (satisfied()) return;
            }
            int running = 0;
            const CURLMcode code = curl_multi_perform(multi_, &running);
            if (code != CURLM_OK) throw NetworkError(curl_multi_strerror(code));
            int queued = 0;
            // curl_multi_perform's own code speaks only of the multi handle; how the transfer
            // itself ended arrives here as a message.
            while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
                if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
                    done_ = true;
                    result_ = message->data.result;
                }
            }
            // A paused transfer has no socket activity to wait for, so polling would waste up to a
            // second; the next pass resumes it.
            if (satisfied() || done_ || paused_) continue;
            const CURLMcode waited = curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
            if (waited != CURLM_OK) throw NetworkError(curl_multi_strerror(waited));
        }
    }

    // The status comes first, then curl's detailed text in error_, and the general text for the
    // code only when that buffer is empty.
    std::string failure_text() const {
        if (result_ == CURLE_HTTP_RETURNED_ERROR) {
            long code = 0;
            curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
            return "HTTP status " + std::to_string(code);
        }
        if (error_[0] != '\0') return std::string(error_);
        return curl_easy_strerror(result_);
    }

    // curl calls this once per header line, and a blank line closes a block. After "100 Continue"
    // the code is 100 and the block is skipped; the blank line after "200 OK" then sets
    // headers_done_. Returning anything but the full length would abort the transfer.
    static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        const std::string_view line(data, length);
        if (line == "\r\n" || line == "\n") {
            long code = 0;
            curl_easy_getinfo(transfer->easy_, CURLINFO_RESPONSE_CODE, &code);
            // Interim 1xx blocks precede the real response.
            if (code >= 200 || code == 0) {
                transfer->status_ = code;
                transfer->headers_done_ = true;
                // The whole 3xx range counts, so a 304 is a redirect too and get() refuses it for
                // having no location.
                transfer->redirect_ = code >= 300 && code < 400;
            }
        }
        return length;
    }

    static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* self) {
        auto* transfer = static_cast<Transfer*>(self);
        const std::size_t length = size * count;
        // A body means the headers are over, even if no blank line was seen.
        transfer->headers_done_ = true;
        // The body of a redirect is never wanted; stop receiving it.
        if (transfer->redirect_) return 0;
        // The limit is tested before a piece is added: with 65535 bytes pending a whole piece
        // still goes in, with 65536 the transfer pauses. curl keeps the refused piece and delivers
        // it again after the resume.
        if (transfer->pending() >= BUFFER_LIMIT) {
            transfer->paused_ = true;
            return CURL_WRITEFUNC_PAUSE;
        }
        // Bytes already read are dropped only when new ones arrive, which spares read() from
        // moving the rest of the buffer each time.
        if (transfer->offset_ > 0) {
            transfer->buffer_.erase(0, transfer->offset_);
            transfer->offset_ = 0;
        }
        transfer->buffer_.append(data, length);
        return length;
    }

    // The easy handle leaves the multi handle before either is cleaned up, and the header list
    // goes last because the easy handle points to it. The null pointers make a second call
    // harmless.
    void release() {
        if (multi_ != nullptr && easy_ != nullptr && added_)
            curl_multi_remove_handle(multi_, easy_);
        if (easy_ != nullptr) curl_easy_cleanup(easy_);
        if (multi_ != nullptr) curl_multi_cleanup(multi_);
        if (headers_ != nullptr) curl_slist_free_all(headers_);
        easy_ = nullptr;
        multi_ = nullptr;
        headers_ = nullptr;
        added_ = false;
    }

    AbortCheck aborted_;
    CURLM* multi_ = nullptr;
    CURL* easy_ = nullptr;
    curl_slist* headers_ = nullptr;
    bool added_ = false;
    std::string buffer_;
    // Start of the unread part of buffer_.
    std::size_t offset_ = 0;
    bool paused_ = false;
    bool done_ = false;
    bool headers_done_ = false;
    bool redirect_ = false;
    long status_ = 0;
    CURLcode result_ = CURLE_OK;
    char error_[CURL_ERROR_SIZE] = {};
};

}  // namespace

// Accepts https to any host and http only to the three loopback names. Refuses user information, a
// query or a fragment with content, and a malformed port; a path is allowed, and so is a bare
// trailing "?" or "#".
bool acceptable_origin(std::string_view url) {
    const auto digits = [](std::string_view t) {
        return !t.empty() &&
               std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return false;
    const std::string scheme = text::to_lower(url.substr(0, scheme_end));
    std::string_view rest = url.substr(scheme_end + 3);
    const auto netloc_end = rest.find_first_of("/?#");
    const std::string_view netloc = rest.substr(0, netloc_end);
    const std::string_view tail =
        netloc_end == std::string_view::npos ? std::string_view{} : rest.substr(netloc_end);
    // The fragment is split off first, since a "?" after "#" belongs to the fragment and starts no
    // query.
    const auto hash = tail.find('#');
    const std::string_view before_fragment = tail.substr(0, hash);
    if (hash != std::string_view::npos && hash + 1 < tail.size()) return false;
    const auto question = before_fragment.find('?');
    if (question != std::string_view::npos && question + 1 < before_fragment.size()) return false;
    if (netloc.find('@') != std::string_view::npos) return false;
    std::string_view host;
    std::string_view port;
    // An IPv6 address needs its brackets, as its colons would otherwise read as the port
    // separator: "[::1]:8080" gives host "::1" and port "8080", while a bare "::1" gives an empty
    // host and is refused.
    if (!netloc.empty() && netloc.front() == '[') {
        const auto close = netloc.find(']');
        if (close == std::string_view::npos) return false;
        host = netloc.substr(1, close - 1);
        const auto after = netloc.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return false;
            port = after.substr(1);
        }
    } else {
        const auto colon = netloc.find(':');
        host = netloc.substr(0, colon);
        if (colon != std::string_view::npos) port = netloc.substr(colon + 1);
    }
    if (host.empty()) return false;
    // The digit and length tests come before std::stoi, which therefore sees at most 99999 and
    // cannot throw.
    if (!port.empty() && (!digits(port) || port.size() > 5 || std::stoi(std::string(port)) > 65535))
        return false;
    const std::string lower_host = text::to_lower(host);
    if (scheme == "https") return true;
    return scheme == "http" &&
           (lower_host == "::1" || lower_host == "localhost" || lower_host == "127.0.0.1");
}

std::unique_ptr<Response> get(const std::string& address, double timeout_seconds,
                              const RedirectPolicy& allow_redirect, AbortCheck aborted,
                              std::string_view user_agent) {
    init_curl_once();
    std::string current = address;
    for (int redirects = 0;; ++redirects) {
        // Each hop gets a new handle, with the time-outs starting afresh; replacing the pointer at
        // the end of a pass closes the earlier connection.
        auto transfer = std::make_unique<Transfer>(current, timeout_seconds, aborted, user_agent);
        transfer->wait_for_headers();
        // Redirects are sorted out before raise_failure, because on_body ends a redirect's body
        // with a write error that is no real failure.
        if (!transfer->is_redirect()) {
            const long status = transfer->status();
            // Status 0 means no status arrived, as when the connection failed; raise_failure then
            // gives the cause. A failure later in the body comes out of read().
            if (status != 0 && (status < 200 || status >= 300)) {
                throw NetworkError("HTTP status " + std::to_string(status));
            }
            transfer->raise_failure();
            return transfer;
        }
        const std::string target = transfer->redirect_target();
        const std::string status = std::to_string(transfer->status());
        if (target.empty()) throw NetworkError("HTTP " + status + " without a redirect location");
        if (!allow_redirect || !allow_redirect(target)) {
            throw NetworkError("redirect to a refused address: " + target);
        }
        // Tested after the policy, so MAX_REDIRECTS redirects are followed and the next one
        // throws.
        if (redirects == MAX_REDIRECTS) throw NetworkError("too many redirects from " + address);
        current = target;
    }
}

namespace {

struct ExchangeState {
    std::string body;
    std::size_t max_body = 0;
    bool too_large = false;
};

// A body of exactly max_body bytes passes: with a limit of 10 and 8 bytes held, 2 more are taken
// and 3 are refused.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
    auto* state = static_cast<ExchangeState*>(user);
    const std::size_t n = size * count;
    if (state->body.size() + n > state->max_body) {
        state->too_large = true;
        return 0;  // aborts the transfer
    }
    state->body.append(data, n);
    return n;
}

}  // namespace

// Any HTTP status, an error or a redirect included, is returned in the result and not thrown. A
// body that is present, even an empty one, makes the request a POST.
Exchange exchange(const std::string& address, const std::vector<std::string>& headers,
                  const std::optional<std::string>& body, double timeout_seconds,
                  std::size_t max_body) {
    init_curl_once();
    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) throw NetworkError("cannot create an HTTP request");
    curl_slist* list = nullptr;
    for (const std::string& header : headers) list = curl_slist_append(list, header.c_str());
    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> owned(list, curl_slist_free_all);
    const double seconds = std::isfinite(timeout_seconds) && timeout_seconds > 0.0
                               ? std::min(timeout_seconds, 3600.0)
                               : 1.0;
    ExchangeState state;
    state.max_body = max_body;
    char error[CURL_ERROR_SIZE] = {};
    CURL* h = easy.get();
    bool ok = curl_easy_setopt(h, CURLOPT_URL, address.c_str()) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_HTTPHEADER, list) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L) == CURLE_OK;
    // This limit covers the whole request, unlike the stall limit in Transfer. Rounding up matters
    // for tiny values: 0.0004 s becomes 1 ms, where 0 would tell curl to use no limit.
    ok = ok && curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                                static_cast<long>(std::ceil(seconds * 1000.0))) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &collect) == CURLE_OK;
    ok = ok && curl_easy_setopt(h, CURLOPT_WRITEDATA, &state) == CURLE_OK;
    if (body) {
        ok = ok && curl_easy_setopt(h, CURLOPT_POST, 1L) == CURLE_OK;
        // The explicit size lets the body contain zero bytes. curl does not copy the data, so
        // `body` must stay unchanged until the transfer is over.
        ok = ok && curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE,
                                    static_cast<curl_off_t>(body->size())) == CURLE_OK;
        ok = ok && curl_easy_setopt(h, CURLOPT_POSTFIELDS, body->data()) == CURLE_OK;
    }
    if (!ok) throw NetworkError("cannot configure an HTTP request");
    const CURLcode result = curl_easy_perform(h);
    // Looked at before `result`, since the abort by collect also shows up there as a plain write
    // error.
    if (state.too_large) throw NetworkError("response body too large");
    if (result != CURLE_OK) {
        throw NetworkError(error[0] != '\0' ? std::string(error) : curl_easy_strerror(result));
    }
    Exchange out;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.status);
    out.body = std::move(state.body);
    return out;
}

}  // namespace kelvarn::https
