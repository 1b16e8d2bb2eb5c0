#include "runtime/http.hpp"

#include <curl/curl.h>

#include <fmt/format.h>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "runtime/net.hpp"

namespace quorvel::http {

void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

namespace {

struct Transfer {
    const StreamHandlers* handlers = nullptr;
    std::string* body = nullptr;
    CURL* curl = nullptr;
    bool started = false;
    bool stopped = false;
    long status = 0;
    std::optional<std::uint64_t> length;
    int head_status = 0;         // status line of the header block being read
    bool head_location = false;  // that block names a redirect target

    void start() {
        if (started) return;
        started = true;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_off_t cl = -1;
        if (curl_easy_getinfo(curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0)
            length = static_cast<std::uint64_t>(cl);
        if (handlers && handlers->on_start && !handlers->on_start(status, length)) stopped = true;
    }
};

// The head is complete at the blank line that ends a final response's header block (not an
// interim 1xx, not a redirect that will be followed), so a stream's handler learns the status
// before any body byte, and also when the body never comes.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t bytes = size * n;
    std::string_view line(data, bytes);
    if (line.starts_with("HTTP/")) {
        t->head_status = 0;
        t->head_location = false;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) t->head_status = std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line.size() > 9 && (line[0] == 'L' || line[0] == 'l')) {
        std::string key(line.substr(0, 9));
        for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (key == "location:") t->head_location = true;
    } else if (line == "\r\n" || line == "\n") {
        const bool interim = t->head_status >= 100 && t->head_status < 200;
        const bool followed = t->head_location && t->head_status >= 300 && t->head_status < 400;
        if (!interim && !followed) {
            t->start();
            if (t->stopped) return 0;
        }
    }
    return bytes;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<Transfer*>(user);
    size_t bytes = size * n;
    t->start();
    if (t->stopped) return CURL_WRITEFUNC_ERROR;
    if (t->body) t->body->append(data, bytes);
    if (t->handlers && t->handlers->on_data && !t->handlers->on_data(data, bytes)) {
        t->stopped = true;
        return CURL_WRITEFUNC_ERROR;
    }
    return bytes;
}

// libcurl opens its sockets inheritable; the programs we start must not get them.
int on_socket_open(void*, curl_socket_t fd, curlsocktype) {
    rt::keep_from_children(fd);
    return CURL_SOCKOPT_OK;
}

Result<long> perform(const Request& req, Transfer& t) {
    global_init();
    CURL* c = curl_easy_init();
    if (!c) return fail("curl_easy_init failed");
    t.curl = c;
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, on_socket_open);
    // A stream's handler writes every chunk it gets: 100 KiB chunks instead of the default
    // 16 KiB cut the calls and writes of a large download while memory stays bounded.
    if (t.handlers) curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 100L * 1024);
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
    // A proxy's CONNECT answer is not the response's head.
    curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    // Whole-body requests may arrive compressed; a stream is written as sent, so its announced
    // length and its progress stay those of the file itself.
    if (!t.handlers) curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
    if (req.no_proxy) curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
    if (req.total_timeout) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.total_timeout->count()));
    if (req.connect_timeout)
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connect_timeout->count()));
    if (req.stall_timeout) {
        // Below one byte per second for the whole window counts as stalled.
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.stall_timeout->count()));
    }
    curl_slist* headers = nullptr;
    if (req.content_type) headers = curl_slist_append(headers, ("Content-Type: " + *req.content_type).c_str());
    if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
    if (req.method == "POST") {
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        // libcurl keeps a pointer to the body, not a copy: it must outlive the transfer.
        static const std::string no_body;
        const std::string& b = req.body ? *req.body : no_body;
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, b.data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(b.size()));
    } else if (req.method != "GET") {
        curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
        if (req.body) {
            curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
            curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
        }
    }
    CURLcode rc = curl_easy_perform(c);
    if (rc == CURLE_OK) t.start();  // an empty body still has a status
    curl_slist_free_all(headers);
    curl_easy_cleanup(c);
    if (rc != CURLE_OK) {
        if (t.stopped) return fail("transfer stopped");
        std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
        return fail(detail);
    }
    return t.status;
}

}  // namespace

Result<Response> fetch(const Request& req) {
    Response r;
    Transfer t;
    t.body = &r.body;
    auto st = perform(req, t);
    if (!st) return fail(st.error());
    r.status = *st;
    r.content_length = t.length;
    return r;
}

Result<long> stream(const Request& req, const StreamHandlers& handlers) {
    Transfer t;
    t.handlers = &handlers;
    return perform(req, t);
}

}  // namespace quorvel::http
