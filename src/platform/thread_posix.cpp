/*
 * Runs a callable to its end on a new thread with a chosen stack size, the caller blocking until
 * it is done.
 */
#include <pthread.h>

#include "platform/platform.hpp"

namespace quorvel::platform {

namespace {

struct ThreadStart {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* arg) {
    auto* start = static_cast<ThreadStart*>(arg);
    // The kernel keeps at most 15 characters of a thread name.
    pthread_setname_np(pthread_self(), start->name.substr(0, 15).c_str());
    start->body();
    return nullptr;
}

}  // namespace

Status run_on_thread(const std::string& name, std::size_t stack_bytes, std::function<void()> body) {
    pthread_attr_t attr;
    // The pthread calls return their error number and leave errno alone, so rc supplies the text.
    if (int rc = pthread_attr_init(&attr); rc != 0) return fail(os_error_text(rc));
    if (int rc = pthread_attr_setstacksize(&attr, stack_bytes); rc != 0) {
        pthread_attr_destroy(&attr);
        return fail(os_error_text(rc));
    }
    // The thread gets a pointer into this stack frame, valid only because the join below outlasts
    // it.
    ThreadStart start{name, std::move(body)};
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, &thread_main, &start);
    pthread_attr_destroy(&attr);
    if (rc != 0) return fail(os_error_text(rc));
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace quorvel::platform
