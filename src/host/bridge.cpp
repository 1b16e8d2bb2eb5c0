/*
 * Takes the messages the page posts, runs the command each one names and answers through a
 * PendingReply, while events and channel messages go to the page as queued script. Log and window
 * size requests are answered inside handle_call; other commands go first to the registered
 * builtins, then to the builder's invoke. Work from other threads passes through enqueue, whose
 * first item schedules flush on the main loop. mutex_ guards the queue, the page counter and the
 * live channels, which together keep calls meant for one document out of the next.
 */
#include "host/desktop.hpp"

#include "host/protocol.hpp"
#include "log/log.hpp"

// The page bridge: calls from the page and their answers, events and channel messages to it,
// all written into the page on the main thread in the order they were posted.
namespace quorvel::host {

namespace {

std::map<std::string, BuiltinCommand>& builtins() {
    static std::map<std::string, BuiltinCommand> table;
    return table;
}

// Takes ownership of a GLib-allocated string and frees it; null becomes an empty string.
std::string to_string_free(char* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

}  // namespace

// A second registration under the same name replaces the first. The table has no lock, so
// registering must not overlap with a lookup in handle_call.
void register_builtin(std::string name, BuiltinCommand command) {
    builtins()[std::move(name)] = std::move(command);
}

// A call of the page waiting for its answer. The answer is written on the main thread,
// exactly once; a call dropped unanswered is rejected rather than left pending forever.
struct Desktop::PendingReply {
    Desktop* desktop;
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    bool sent = false;

    void send(const std::string& text) {
        // A later answer is ignored, so the closing rejection in make_reply's deleter does nothing
        // once a real answer has gone out.
        if (sent) return;
        sent = true;
        JSCValue* v = jsc_value_new_string(js, text.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    }
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(js);
    }
};

// ---- marshalling: everything for the page goes through one queue ---------------------------

bool Desktop::enqueue(Item item) {
    // The caller holds mutex_. Once an exit code is set nothing more is accepted, and false tells
    // the caller so.
    if (exit_code_) return false;
    queue_.push_back(std::move(item));
    if (!flush_scheduled_) {
        flush_scheduled_ = true;
        // The default priority puts the flush ahead of redraws and ordinary idle work. One
        // scheduled callback serves all items added before it runs.
        g_idle_add_full(G_PRIORITY_DEFAULT, &Desktop::flush_cb, this, nullptr);
    }
    return true;
}

void Desktop::post(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    enqueue(Item{std::move(fn), {}, page_});
}

void Desktop::post_call(std::string call) {
    std::lock_guard lock(mutex_);
    enqueue(Item{{}, std::move(call), page_});
}

gboolean Desktop::flush_cb(gpointer self) {
    static_cast<Desktop*>(self)->flush();
    return G_SOURCE_REMOVE;
}

void Desktop::flush() {
    std::deque<Item> items;
    std::uint64_t page;
    {
        std::lock_guard lock(mutex_);
        items.swap(queue_);
        // Cleared under the same lock as the swap, so an item posted from now on schedules a flush
        // of its own. The lock is then let go, because the functions run below may post again.
        flush_scheduled_ = false;
        page = page_;
    }
    // Consecutive page calls go out as one script; everything keeps its posting order.
    std::vector<std::string> calls;
    for (auto& item : items) {
        if (item.fn) {
            // Calls gathered so far must reach the page before the function runs: for call a, call
            // b, function f, call c, the page gets a and b in one script, then f runs, then c goes
            // out.
            evaluate(calls);
            calls.clear();
            item.fn();
            std::lock_guard lock(mutex_);
            if (exit_code_) return;
            // The function may have let a new document commit or asked for the exit, so both are
            // read again. A call stamped with page 3 is dropped once the counter stands at 4,
            // whereas functions run whatever page they were posted under.
            page = page_;
        } else if (item.page == page) {
            calls.push_back(std::move(item.call));
        }
    }
    evaluate(calls);
}

void Desktop::evaluate(const std::vector<std::string>& calls) {
    // view_ is null once the window is destroyed.
    if (calls.empty() || !view_) return;
    std::string script = batch_script(calls);
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                        nullptr, nullptr, nullptr, nullptr);
}

// Success means that the window was open, not that the page received the event: a new document or
// the exit can still drop it.
Status Desktop::emit_event(const std::string& event, const Json& payload) {
    if (!window_open_) return fail("window \"main\" is not open");
    post_call(emit_call(event, payload));
    return {};
}

bool Desktop::channel_send(const std::string& window, std::uint64_t id, std::uint64_t index,
                           std::string message) {
    if (!is_main(window) || !window_open_) return false;
    std::string call = channel_call(id, index, message);
    std::lock_guard lock(mutex_);
    // Checked under the same lock that stamps the page number, so a document change cannot slip
    // between the two and let an old channel's message into the new page.
    if (!live_channels_.contains(id)) return false;
    return enqueue(Item{{}, std::move(call), page_});
}

// ---- bridge --------------------------------------------------------------------------------

std::shared_ptr<Desktop::PendingReply> Desktop::make_reply(JSCValue* value, WebKitScriptMessageReply* reply) {
    // Takes its own references to the reply and the script context, since the answer may come long
    // after the signal handler has returned; the destructor releases them.
    auto* p = new PendingReply{this, webkit_script_message_reply_ref(reply),
                               JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)))};
    // The last owner may be a worker thread; the answer and the release happen on the main one.
    return std::shared_ptr<PendingReply>(p, [](PendingReply* r) {
        Desktop* d = r->desktop;
        auto finish = [r] {
            r->send(encode_reply(commands::Answer::reject("the command ended without an answer")));
            delete r;
        };
        // On the main thread the rejection and the release happen at once; elsewhere they are
        // queued.
        if (g_main_context_is_owner(g_main_context_default())) finish();
        else d->post(finish);
    });
}

gboolean Desktop::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self) {
    auto* d = static_cast<Desktop*>(self);
    auto pending = d->make_reply(value, reply);
    if (!jsc_value_is_string(value)) {
        pending->send(encode_reply(commands::Answer::reject("invalid IPC message: not a string")));
        return TRUE;
    }
    d->handle_call(to_string_free(jsc_value_to_string(value)), std::move(pending));
    // TRUE marks the message as handled even when the answer is still to come; the reference kept
    // in pending allows that.
    return TRUE;
}

void Desktop::handle_call(const std::string& text, std::shared_ptr<PendingReply> reply) {
    auto request = parse_request(text);
    if (!request) {
        reply->send(encode_reply(commands::Answer::reject(request.error())));
        return;
    }
    const std::string& cmd = request->cmd;

    if (cmd == kLogCommand) {
        auto call = parse_log_call(request->args);
        if (!call) return reply->send(encode_reply(commands::Answer::reject(call.error())));
        log::write(call->level, call->target, call->message);
        // The requests handled up to here answer directly, without the queue, as this already runs
        // on the main thread.
        return reply->send(encode_reply(commands::Answer::null()));
    }
    if (cmd == kSetSizeCommand) {
        auto call = parse_set_size(request->args);
        if (!call) return reply->send(encode_reply(commands::Answer::reject(call.error())));
        if (!is_main(call->label) || !window_) {
            return reply->send(encode_reply(commands::Answer::reject("window not found: " + call->label)));
        }
        set_size(call->width, call->height);
        return reply->send(encode_reply(commands::Answer::null()));
    }
    if (cmd == kAvailableSizeCommand) {
        auto label = parse_window_label(request->args, "available_size");
        if (!label) return reply->send(encode_reply(commands::Answer::reject(label.error())));
        if (!is_main(*label) || !window_) {
            return reply->send(encode_reply(commands::Answer::reject("window not found: " + *label)));
        }
        auto [width, height] = available_size();
        Json size = Json::object();
        size["width"] = width;
        size["height"] = height;
        return reply->send(encode_reply(commands::Answer::resolve(std::move(size))));
    }

    // Channels the page hands over live until its document goes.
    {
        std::lock_guard lock(mutex_);
        // Registered before the command starts, so that its very first channel message is accepted
        // by channel_send.
        for (auto id : channel_refs(request->args)) live_channels_.insert(id);
    }
    // May be called from any thread: the text is encoded there and sent from the queue, after
    // whatever was posted earlier. Each copy keeps the reply alive, and dropping the last one
    // unanswered rejects the call.
    auto respond = [this, reply](commands::Answer answer) {
        post([reply, text = encode_reply(answer)] { reply->send(text); });
    };
    if (auto it = builtins().find(cmd); it != builtins().end()) {
        it->second(handle(), request->args, respond);
        return;
    }

    commands::CallContext ctx{handle(), builder_.state, context_.window.label};
    bool taken = builder_.invoke && builder_.invoke(cmd, std::move(request->args), std::move(ctx), respond);
    // Reached when there is no invoke or it declines the command. The arguments have been moved by
    // then, so only the name is used.
    if (!taken) reply->send(encode_reply(commands::Answer::reject(commands::not_found_text(cmd))));
}

}  // namespace quorvel::host
